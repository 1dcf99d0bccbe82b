// Tests of the colour choice: which descriptors count as a terminal, and
// auto, always, never and NO_COLOR.

#include "MpiConsole.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "test_support.h"

namespace {

// Sets or unsets NO_COLOR for the lifetime of the object.
class ScopedNoColor {
 public:
  explicit ScopedNoColor(const char *value) {
    const char *const old = std::getenv("NO_COLOR");
    // An unset NO_COLOR and an empty one are told apart here, so that the destructor can unset the
    // variable rather than leave it empty.
    had_ = old != nullptr;
    // The value is copied before the change below, since setenv() and unsetenv() may invalidate
    // the pointer getenv() returned.
    if (had_) saved_ = old;
    if (value != nullptr) {
      ::setenv("NO_COLOR", value, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
  }
  ~ScopedNoColor() {
    if (had_) {
      ::setenv("NO_COLOR", saved_.c_str(), 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
  }
  ScopedNoColor(const ScopedNoColor &) = delete;
  ScopedNoColor &operator=(const ScopedNoColor &) = delete;

 private:
  bool had_ = false;
  std::string saved_;
};

TEST(MpiConsole, OnlyTerminalDevicesCount) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(process_fd_is_terminal(::getpid(), fds[1])) << "pipe";
  // /dev/null is a character device like a terminal, but its path matches none of the accepted
  // prefixes, so it is refused without being opened.
  const int null = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  EXPECT_FALSE(process_fd_is_terminal(::getpid(), null)) << "/dev/null";
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(process_fd_is_terminal(::getpid(), slave)) << "pseudo-terminal";
  // No link exists under /proc for a descriptor that is not open, so readlink() fails and the
  // answer is false.
  EXPECT_FALSE(process_fd_is_terminal(::getpid(), 9999)) << "closed descriptor";
  for (const int fd : {fds[0], fds[1], null, master, slave}) ::close(fd);
}

TEST(MpiConsole, AlwaysAndNeverDecideAloneAutoNeedsBothTerminalsAndNoNoColor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    const ScopedNoColor no_color("1");
    EXPECT_TRUE(output_colored(ColorWhen::kAlways, fds[1]));
    EXPECT_FALSE(output_colored(ColorWhen::kNever, fds[1]));
    EXPECT_FALSE(output_colored(ColorWhen::kAuto, fds[1]));
  }
  {
    // With NO_COLOR unset, the pipe itself is what makes auto refuse.
    const ScopedNoColor no_color(nullptr);
    EXPECT_FALSE(output_colored(ColorWhen::kAuto, fds[1])) << "a pipe is no terminal";
  }
  ::close(fds[0]);
  ::close(fds[1]);
  // auto asks the parent process too: a child's terminal counts only
  // where the parent has a terminal at the same descriptor.
  int master = -1;
  int slave = -1;
  // Opened before the child starts, so that parent and child hold this terminal at the same
  // descriptor number.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  constexpr int kChildOnly = 200;  // open in the child alone
  const vmtest::RunResult child = vmtest::run_in_child([&] {
    const ScopedNoColor no_color(nullptr);
    int own_master = -1;
    int own_slave = -1;
    if (::openpty(&own_master, &own_slave, nullptr, nullptr, nullptr) != 0 ||
        ::dup2(own_slave, kChildOnly) != kChildOnly) {
      // Status 2 marks a failed setup, apart from the result bits 4 and 8 below.
      std::exit(2);
    }
    const bool shared = output_colored(ColorWhen::kAuto, slave);
    const bool child_only = output_colored(ColorWhen::kAuto, kChildOnly);
    // Both answers fit in one status: 0 when both are right, 12 (4 | 8) when both are wrong.
    std::exit((shared ? 0 : 4) | (child_only ? 8 : 0));
  });
  EXPECT_EQ(child.status, 0) << "4: the shared terminal was refused; 8: the child's own counted";
  ::close(master);
  ::close(slave);
}

}  // namespace
