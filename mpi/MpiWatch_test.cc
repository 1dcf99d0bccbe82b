// Tests of rank 0's watch over the other ranks, in processes of this test
// (no MPI): a "rank" is a process the watching one forked, and the
// launcher is the watching process's parent. A rank that ends makes the
// watch name it and end the process with status 1; the launcher's SIGTERM
// makes it say that mpirun stopped the run; anyone else's SIGTERM ends it
// as always; after watch_stop nothing is reported; a rank that only
// ignores the launcher's SIGTERM goes on.

#include "MpiWatch.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "test_support.h"

namespace {

// A bound on how long a case may wait for what the watch does (it fails
// the case by SIGALRM when it is passed).
constexpr unsigned kLimitSeconds = 60;

// ThreadSanitizer holds an asynchronous signal back until its own points in
// the program, so the cases that send SIGTERM cannot see when the watch
// acts on it; they run in the other builds.
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

// A process that waits until it is killed: a rank to watch.
int start_rank() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return static_cast<int>(pid);
}

// What the launcher (the parent of the watching process) does once the
// watching process has said it is ready.
enum class Act {
  kKillRank,      // SIGKILL to the watched rank
  kLauncherTerm,  // SIGTERM from the launcher
  kOtherTerm,     // SIGTERM from another process
};

struct Outcome {
  int status = -1;  // exit status, or -1
  int signal = 0;   // the signal that ended it
};

// The status of a watching process that was released: it went on.
constexpr int kReleased = 7;

// Runs watching(rank) in a child of this process (whose parent stands for
// the launcher), acts once the child is ready, then, with release, lets it
// end with kReleased, and returns how the child ended.
Outcome run_watching(const std::function<void(int rank)> &watching, Act act, bool release) {
  int ready[2];
  int go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) return {};
  const int rank = start_rank();
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(kLimitSeconds);
    ::close(ready[0]);
    ::close(go[1]);
    watching(rank);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(99);
    // The watch or a signal may end it first. A read the watch's SIGTERM
    // handler interrupts goes on (SA_RESTART).
    ::_exit(::read(go[0], &byte, 1) == 1 ? kReleased : 98);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char byte = 0;
  if (::read(ready[0], &byte, 1) == 1) {
    switch (act) {
      case Act::kKillRank:
        ::kill(rank, SIGKILL);
        ::waitpid(rank, nullptr, 0);
        break;
      case Act::kLauncherTerm:
        ::kill(child, SIGTERM);
        break;
      case Act::kOtherTerm: {
        const pid_t other = ::fork();
        if (other == 0) {
          ::kill(child, SIGTERM);
          ::_exit(0);
        }
        ::waitpid(other, nullptr, 0);
        break;
      }
    }
    if (release) {
      [[maybe_unused]] const ssize_t n = ::write(go[1], &byte, 1);
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::kill(rank, SIGKILL);
  ::waitpid(rank, nullptr, 0);
  ::close(ready[0]);
  ::close(go[1]);
  Outcome out;
  if (WIFEXITED(status)) out.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

TEST(MpiWatch, TheEndOfARankOrTheLaunchersOrderIsOneLineAndStatus1) {
  const std::string ended =
      "VerbamillMPI: rank 3 (host node7) ended during the count; no result was written\n";
  const std::string stopped_remote =
      "VerbamillMPI: mpirun stopped the run during the count (it was interrupted, or a rank on "
      "another host ended); no result was written\n";
  const std::string stopped_local =
      "VerbamillMPI: mpirun stopped the run during the count; no result was written\n";
  const auto watch_rank = [](bool remote) {
    return [remote](int rank) {
      if (watch_start({{3, rank, "node7"}}, remote) != 0) ::_exit(97);
    };
  };
  const auto watch_then_stop = [](int rank) {
    if (watch_start({{3, rank, "node7"}}, false) != 0) ::_exit(97);
    watch_stop();
  };
  const auto ignore_launcher = [](int) {
    if (watch_ignore_launcher_term() != 0) ::_exit(97);
  };
  const struct {
    const char *label;
    std::function<void(int)> watching;
    Act act;
    bool release;
    Outcome want;
    std::string err;
  } cases[] = {
      {"a rank ended", watch_rank(false), Act::kKillRank, false, {1, 0}, ended},
      {"the launcher's SIGTERM, ranks elsewhere",
       watch_rank(true),
       Act::kLauncherTerm,
       false,
       {1, 0},
       stopped_remote},
      {"the launcher's SIGTERM, all ranks here",
       watch_rank(false),
       Act::kLauncherTerm,
       false,
       {1, 0},
       stopped_local},
      {"SIGTERM from another process",
       watch_rank(false),
       Act::kOtherTerm,
       false,
       {-1, SIGTERM},
       ""},
      // Once stopped, the watch reports nothing (its thread has ended) and
      // SIGTERM ends the process as always.
      {"a rank ended after the watch", watch_then_stop, Act::kKillRank, true, {kReleased, 0}, ""},
      {"the launcher's SIGTERM after the watch",
       watch_then_stop,
       Act::kLauncherTerm,
       false,
       {-1, SIGTERM},
       ""},
      {"a rank that ignores the launcher's SIGTERM",
       ignore_launcher,
       Act::kLauncherTerm,
       true,
       {kReleased, 0},
       ""},
      {"a rank that ignores only the launcher's SIGTERM",
       ignore_launcher,
       Act::kOtherTerm,
       false,
       {-1, SIGTERM},
       ""},
  };
  for (const auto &c : cases) {
    if (kUnderThreadSanitizer && c.act != Act::kKillRank) continue;
    // The watching process's standard error is this run's.
    const vmtest::RunResult r = vmtest::run_in_child([&] {
      const Outcome got = run_watching(c.watching, c.act, c.release);
      std::printf("%d %d", got.status, got.signal);
      std::fflush(stdout);
    });
    EXPECT_EQ(r.out, std::to_string(c.want.status) + " " + std::to_string(c.want.signal))
        << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
  }
}

}  // namespace
