// Tests of the work-file names and of the write loop that every stage uses.

#include "WorkFiles.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "test_support.h"

namespace {

TEST(WorkFileNames, FollowTheirPatterns) {
  char buf[workfiles::kStageNameBytes];
  workfiles::map_file_name(buf, sizeof buf, 3);
  EXPECT_STREQ(buf, "tmp/_map_3.tmp");
  workfiles::batch_file_name(buf, sizeof buf, 15, 127);
  EXPECT_STREQ(buf, "tmp/_batch_r15_127.tmp");
  workfiles::suffle_file_name(buf, sizeof buf, 0);
  EXPECT_STREQ(buf, "tmp/_suffle_0.tmp");
}

TEST(WriteFull, ContinuesWritesCutShortBySignals) {
  // A timer interrupts the blocked write again and again (without restart),
  // so the pipe takes the data in pieces; every byte must still arrive.
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string data(4 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string received;
  std::thread reader([&] {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
      received.append(buf, static_cast<std::size_t>(n));
      usleep(50);
    }
  });
  itimerval timer{{0, 1000}, {0, 1000}};
  setitimer(ITIMER_REAL, &timer, nullptr);
  const int rc = workfiles::write_full(fds[1], data.data(), data.size());
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size();
}

TEST(WriteFull, ReportsAFailedWrite) {
  const int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(workfiles::write_full(fd, "abc", 3), -1);
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
}

}  // namespace
