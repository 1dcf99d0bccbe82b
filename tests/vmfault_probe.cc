// vmfault_probe: a small program the tests of the fault library run under
// it. Each argument is one operation on a "current" descriptor; each prints
// one line "<op> <result>" to standard output, where the result is the
// return value or "-1 <errno name>" (and, for reads, the bytes read). The
// lines are written with the raw system call, so that the library never sees
// them. Operations:
//   open=PATH open64=PATH openat=PATH openat64=PATH open_2=PATH
//        open (read-write, created when missing) and make it current;
//        the result is "fd" rather than its number
//   read=N pread=N read_chk=N      read up to N bytes (pread at offset 0)
//   write=TEXT pwrite=TEXT         write TEXT (pwrite at offset 0)
//   stdout=TEXT                    write TEXT to descriptor 1
//   fsync fdatasync close dup      on the current descriptor (dup makes the
//                                  copy current)
//   rename=A,B renameat=A,B renameat2=A,B
//   fork                           fork a child that ends at once, wait
//   childread=N                    fork a child that reads N bytes, wait
//   threads=T,N                    T threads write 1 byte N times each;
//                                  the result is the number that failed

#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" int __open_2(const char *path, int flags);
extern "C" ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen);

namespace {

constexpr mode_t kMode = 0644;
constexpr int kUsageStatus = 2;
constexpr int kBufferBytes = 4096;

void say(const std::string &line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const long n = syscall(SYS_write, STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string errno_text(int err) {
  static const struct {
    int value;
    const char *name;
  } kNames[] = {{EIO, "EIO"},       {ENOSPC, "ENOSPC"}, {EINTR, "EINTR"},
                {EACCES, "EACCES"}, {EAGAIN, "EAGAIN"}, {EBADF, "EBADF"},
                {ENOENT, "ENOENT"}, {EXDEV, "EXDEV"},   {ENOMEM, "ENOMEM"}};
  for (const auto &n : kNames) {
    if (n.value == err) return n.name;
  }
  return std::to_string(err);
}

// "<op> <rc>" or "<op> -1 <errno>".
void report(const std::string &op, long rc, const std::string &extra = "") {
  if (rc < 0) {
    say(op + " -1 " + errno_text(errno));
  } else {
    say(op + " " + std::to_string(rc) + extra);
  }
}

std::pair<std::string, std::string> split(const std::string &s, char sep) {
  const auto at = s.find(sep);
  if (at == std::string::npos) return {s, ""};
  return {s.substr(0, at), s.substr(at + 1)};
}

void report_open(const std::string &op, int fd, int *current) {
  if (fd < 0) {
    say(op + " -1 " + errno_text(errno));
    return;
  }
  *current = fd;
  say(op + " fd");
}

void report_read(const std::string &op, ssize_t n, const char *buf) {
  report(op, n, n > 0 ? " " + std::string(buf, static_cast<std::size_t>(n)) : "");
}

}  // namespace

int main(int argc, char **argv) {
  int fd = -1;
  char buf[kBufferBytes];
  constexpr int kFlags = O_RDWR | O_CREAT;
  for (int i = 1; i < argc; ++i) {
    const auto [op, arg] = split(argv[i], '=');
    const std::size_t count =
        std::min<std::size_t>(std::strtoul(arg.c_str(), nullptr, 10), sizeof buf);
    if (op == "open") {
      report_open(op, open(arg.c_str(), kFlags, kMode), &fd);
    } else if (op == "open64") {
      report_open(op, open64(arg.c_str(), kFlags, kMode), &fd);
    } else if (op == "openat") {
      report_open(op, openat(AT_FDCWD, arg.c_str(), kFlags, kMode), &fd);
    } else if (op == "openat64") {
      report_open(op, openat64(AT_FDCWD, arg.c_str(), kFlags, kMode), &fd);
    } else if (op == "open_2") {
      report_open(op, __open_2(arg.c_str(), O_RDONLY), &fd);
    } else if (op == "read") {
      report_read(op, read(fd, buf, count), buf);
    } else if (op == "pread") {
      report_read(op, pread(fd, buf, count, 0), buf);
    } else if (op == "read_chk") {
      report_read(op, __read_chk(fd, buf, count, sizeof buf), buf);
    } else if (op == "write") {
      report(op, write(fd, arg.data(), arg.size()));
    } else if (op == "pwrite") {
      report(op, pwrite(fd, arg.data(), arg.size(), 0));
    } else if (op == "stdout") {
      report(op, write(STDOUT_FILENO, arg.data(), arg.size()));
    } else if (op == "fsync") {
      report(op, fsync(fd));
    } else if (op == "fdatasync") {
      report(op, fdatasync(fd));
    } else if (op == "close") {
      report(op, close(fd));
    } else if (op == "dup") {
      const int copy = dup(fd);
      if (copy >= 0) fd = copy;
      report(op, copy < 0 ? -1 : 0);
    } else if (op == "rename" || op == "renameat" || op == "renameat2") {
      const auto [from, to] = split(arg, ',');
      const int rc = op == "rename" ? rename(from.c_str(), to.c_str())
                     : op == "renameat"
                         ? renameat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str())
                         : renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0);
      report(op, rc);
    } else if (op == "fork" || op == "childread") {
      const pid_t pid = fork();
      if (pid == 0) {
        if (op == "childread") report_read("child read", read(fd, buf, count), buf);
        _exit(0);
      }
      if (pid > 0) waitpid(pid, nullptr, 0);
      report(op, pid < 0 ? -1 : 0);
    } else if (op == "threads") {
      const auto [threads, writes] = split(arg, ',');
      std::atomic<int> failed{0};
      std::vector<std::thread> pool;
      for (int t = 0; t < std::atoi(threads.c_str()); ++t) {
        pool.emplace_back([&, n = std::atoi(writes.c_str())] {
          for (int k = 0; k < n; ++k) {
            if (write(fd, "x", 1) != 1) ++failed;
          }
        });
      }
      for (std::thread &t : pool) t.join();
      report(op, failed.load());
    } else {
      say("unknown operation " + op);
      return kUsageStatus;
    }
  }
  return 0;
}
