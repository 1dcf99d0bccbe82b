// An Env for tests (Env.h) that passes every call to the kernel but the
// ones it is told to break: the nth call of a kind fails with an errno, or
// reads or writes only half of what it was asked; or, as a power cut, the
// process stops at a chosen call with only what was fsynced on disk.
//
// The power cut models a file system that keeps names and sizes as they
// are changed (a creation, a rename, a removal, a truncation is never
// undone) and the bytes written into a file only once the file is fsynced.
// At the cut every file written through the Env gets back the bytes it had
// at its last fsync (or when it was first written, if it never was), and
// the process ends at once with kPowerCutStatus: nothing runs after the
// cut. A test cuts the power in a forked child (vmtest::run_in_child) at
// each call in turn and looks at what is left.
//
// The counters live in memory shared with the parent of a forked child, so
// that a test reads them after the child has ended.

#ifndef VERBAMILL_REDUCER_FAULTENV_H_
#define VERBAMILL_REDUCER_FAULTENV_H_

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "Env.h"

namespace fileio {

// The kinds of call a fault is aimed at.
enum class CallKind {
  kOpen,   // open, openat
  kRead,   // read, pread
  kWrite,  // write, pwrite
  kFsync,
  kClose,    // performed whatever the fault: only its result changes
  kRename,   // renameat
  kUnlink,   // unlinkat
  kStatvfs,  // fstatvfs
};

// "open", "read", ...: the kind as tests name it.
const char *call_kind_name(CallKind kind);

// The kind call_kind_name gives name, in *kind. False for no kind's name.
bool call_kind_named(const char *name, CallKind *kind);

// A fault: the nth matching call of kind, and the times - 1 after it (every
// one from the nth on when times is 0), fail with err without being made;
// with shortio a read or write is made with half of its count instead (at
// least 1 byte; a call of 0 or 1 byte is made whole and does not match).
// Calls on descriptors 0, 1 and 2 never match (the console is no file);
// with path set, only calls on a path holding it match: the path of an
// open, either path of a rename, the path of an unlink, the path a
// descriptor was opened with (as the program spelled it) for the others.
struct Fault {
  CallKind kind = CallKind::kWrite;
  int nth = 1;
  int times = 1;
  int err = EIO;
  bool shortio = false;
  std::string path{};
};

class FaultEnv final : public Env {
 public:
  // The status of a process whose power was cut.
  static constexpr int kPowerCutStatus = 113;

  FaultEnv();
  ~FaultEnv() override;
  FaultEnv(const FaultEnv &) = delete;
  FaultEnv &operator=(const FaultEnv &) = delete;

  // Injects fault from now on (one fault at a time), counting its calls
  // afresh.
  void set_fault(const Fault &fault);
  // Watches every file written through this Env and cuts the power at the
  // step-th call of any kind (1-based) before making it; 0 only watches
  // (calls() then tells how many steps a run has).
  void cut_power_at(long step);

  // Calls of every kind made through this Env so far (in this process and
  // in forked children).
  long calls() const;
  // Faults injected so far.
  long injected() const;

  int open(const char *path, int flags, unsigned mode) override;
  int openat(int dir, const char *path, int flags, unsigned mode) override;
  int close(int fd) override;
  ssize_t read(int fd, void *buf, std::size_t len) override;
  ssize_t pread(int fd, void *buf, std::size_t len, off_t off) override;
  ssize_t write(int fd, const void *buf, std::size_t len) override;
  ssize_t pwrite(int fd, const void *buf, std::size_t len, off_t off) override;
  int fsync(int fd) override;
  int renameat(int from_dir, const char *from, int to_dir, const char *to) override;
  int unlinkat(int dir, const char *path, int flags) override;
  int fstatvfs(int fd, struct statvfs *out) override;

 private:
  // The counters shared with forked children.
  struct Shared {
    std::atomic<long> calls{0};
    std::atomic<long> matched{0};
    std::atomic<long> injected{0};
  };
  // A file written through this Env, as the power cut leaves it: a
  // descriptor of its own on it, and its bytes at the last fsync.
  struct Watched {
    int fd = -1;
    std::string durable;
  };
  // What a fault does to one call.
  enum class Verdict { kPass, kFail, kShort };

  // Counts a call; cuts the power when it is the chosen step.
  void step();
  // Whether the call of kind on fd (or on path, or paths) is broken.
  Verdict judge(CallKind kind, int fd, const char *path, const char *path2, std::size_t len);
  // A read (or write) of len bytes on fd, judged: read_n(n) makes the call
  // of n bytes; a write's file is watched for the power cut first.
  ssize_t read_through(int fd, std::size_t len, const std::function<ssize_t(std::size_t)> &read_n);
  ssize_t write_through(int fd, std::size_t len,
                        const std::function<ssize_t(std::size_t)> &write_n);
  // The name fd was opened with ("" when unknown).
  std::string path_of(int fd);
  // Starts watching the file open on fd before it is first written.
  void watch(int fd);
  // Takes the bytes of the file open on fd as what survives a cut.
  void made_durable(int fd);
  // Writes every watched file back to its durable bytes and ends the
  // process. REQUIRES: mutex_ held.
  [[noreturn]] void cut_power();

  Shared *shared_;
  Fault fault_;
  bool have_fault_ = false;
  std::atomic<long> cut_at_{-1};  // -1: no watching; 0: watching, no cut
  std::mutex mutex_;
  std::map<int, std::string> paths_;                    // guarded by mutex_
  std::map<std::pair<dev_t, ino_t>, Watched> watched_;  // guarded by mutex_
};

}  // namespace fileio

#endif  // VERBAMILL_REDUCER_FAULTENV_H_
