// Tests of the end signals' handling, each in a forked child: a process
// that ends itself as if a signal had not been caught reports that signal
// to its parent (never an exit status), whether it ends from the signal's
// handler or from the main flow with the signal blocked; a signal the
// process has ignored stays ignored.

#include "EndSignals.h"

#include <signal.h>

#include <string>

#include "test_support.h"

namespace {

// The signals a program's handlers end it with.
constexpr struct {
  const char *name;
  int number;
} kSignals[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGPIPE", SIGPIPE}};

void end_from_handler(int sig) { end_as_if_uncaught(sig); }

// Installs end_from_handler for sig, the signal blocked while it runs.
void install_ending_handler(int sig) {
  struct sigaction sa = {};
  sa.sa_handler = end_from_handler;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

TEST(EndSignals, EndingAsIfUncaughtReportsTheSignal) {
  // Where the process ends itself: in the handler of the signal (which the
  // kernel blocks while it runs), or in the main flow with the signal
  // blocked and a handler still installed.
  for (const auto &s : kSignals) {
    const auto from_handler = vmtest::run_in_child([&] {
      install_ending_handler(s.number);
      ::raise(s.number);
    });
    EXPECT_EQ(from_handler.signal, s.number) << s.name << " from its handler";
    EXPECT_EQ(from_handler.status, -1) << s.name << " from its handler";

    const auto blocked = vmtest::run_in_child([&] {
      install_ending_handler(s.number);
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, s.number);
      ::sigprocmask(SIG_BLOCK, &set, nullptr);
      end_as_if_uncaught(s.number);
    });
    EXPECT_EQ(blocked.signal, s.number) << s.name << " blocked";
    EXPECT_EQ(blocked.status, -1) << s.name << " blocked";
  }
}

TEST(EndSignals, ASignalIgnoredStaysIgnored) {
  // The child reports through its exit status what it found: 0 when the
  // handler went in as expected (and the signal then ends it), 1 otherwise.
  for (const bool ignored : {true, false}) {
    const auto r = vmtest::run_in_child([&] {
      ::signal(SIGHUP, ignored ? SIG_IGN : SIG_DFL);
      struct sigaction sa = {};
      sa.sa_handler = end_from_handler;
      sigemptyset(&sa.sa_mask);
      const bool installed = catch_unless_ignored(SIGHUP, sa);
      struct sigaction now = {};
      ::sigaction(SIGHUP, nullptr, &now);
      const bool as_expected = ignored ? !installed && now.sa_handler == SIG_IGN
                                       : installed && now.sa_handler == end_from_handler;
      if (!as_expected) _exit(1);
      ::raise(SIGHUP);  // ignored: goes unnoticed; caught: ends the child
    });
    const std::string label = ignored ? "ignored at start" : "default at start";
    EXPECT_EQ(r.status, ignored ? 0 : -1) << label;
    EXPECT_EQ(r.signal, ignored ? 0 : SIGHUP) << label;
  }
}

}  // namespace
