// vmfault: a library the tests preload (LD_PRELOAD) into a program to make
// one chosen kind of system call fail, so that the program's error paths can
// be reached on purpose. It stands between the program and the C library for
// open, open64, openat, openat64 (and the fortified __open_2 family), read,
// pread, pread64 (and __read_chk, __pread_chk, __pread64_chk), write,
// pwrite, pwrite64, fsync, fdatasync, close, rename, renameat, renameat2 and
// fork; dup, dup2 and dup3 are passed through and only tracked.
//
// The environment chooses the fault:
//   VMFAULT_CALL   open|tmpfile|read|write|fsync|close|rename|fork: the class
//                  of calls that count (open = the open/openat family,
//                  tmpfile = those of them that make an unnamed file, read = read and
//                  pread, write = write and pwrite, fsync = fsync and
//                  fdatasync, rename = the rename family). Unset: the library
//                  does nothing.
//   VMFAULT_NTH    N (default 1): the Nth matching call is the first to fail.
//   VMFAULT_TIMES  K (default 1): that many matching calls fail from the Nth
//                  on; 0 means every one from the Nth on.
//   VMFAULT_ERRNO  a name (EIO, ENOSPC, EINTR, ...) or a number: the call is
//                  not performed and returns -1 with that errno (default EIO).
//   VMFAULT_SHORT  1: a read or write is performed with half of the requested
//                  count (at least 1 byte) and returns that short count. A
//                  request of 0 or 1 byte cannot be shortened: it is
//                  performed whole and does not count as a matching call.
//   VMFAULT_EOF    1: a read returns 0 (an end of file that comes early).
//   VMFAULT_PAUSE  1: the call never returns; the process waits for a signal
//                  (logged as "pause" first), so that a test can end it at
//                  that very point.
//   VMFAULT_GATE   a FIFO, with VMFAULT_PAUSE: the paused call waits only
//                  until no process holds the FIFO open for writing any more
//                  (the test holds it from before the run and closes it to
//                  open the gate), and is then made as if no fault were set.
//   VMFAULT_PATH   only calls that concern a path containing this text count:
//                  the path argument(s) of open and rename, the path a
//                  descriptor was opened with (through this library, as the
//                  program spelled it) for read, write, fsync and close.
//                  Without it every call of the class counts, except read,
//                  write and close on descriptors 0, 1 and 2 ...
//   VMFAULT_EXACT  1: the path must be VMFAULT_PATH itself, not only hold it.
//   VMFAULT_STDIO  1: ... unless this is set.
//   VMFAULT_EXE    only a process whose executable's file name is exactly
//                  this injects faults (e.g. the program under test, not the
//                  tools it runs, which inherit LD_PRELOAD).
//   VMFAULT_ENV    NAME=value: only a process whose environment holds
//                  NAME with that value injects faults (one rank of an MPI
//                  job: OMPI_COMM_WORLD_RANK=1).
//   VMFAULT_LOG    a file: each injected fault appends one line
//                  "<class> <path, or descriptor number, or -> <errno name|short>".
//
// A bad setting is reported on standard error and ends the process with
// status 125, so that a test can never pass on a fault that was not set up.
//
// close is the one call that is always performed: Linux releases the
// descriptor whatever close returns, so the fault only changes the result.
//
// Counters are atomic and belong to each process: a forked child goes on from
// the counts it inherited and never changes its parent's. The library keeps
// no locks and allocates with mmap only, so it also works in a forked child
// and when the program carries sanitizers (which then need
// ASAN_OPTIONS=verify_asan_link_order=0). It is built without sanitizers.

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

enum class CallClass { kNone, kOpen, kTmpfile, kRead, kWrite, kFsync, kClose, kRename, kFork };

struct ClassName {
  const char *name;
  CallClass cls;
};
constexpr ClassName kClassNames[] = {
    {"open", CallClass::kOpen},     {"tmpfile", CallClass::kTmpfile}, {"read", CallClass::kRead},
    {"write", CallClass::kWrite},   {"fsync", CallClass::kFsync},     {"close", CallClass::kClose},
    {"rename", CallClass::kRename}, {"fork", CallClass::kFork},
};

struct ErrnoName {
  const char *name;
  int value;
};
constexpr ErrnoName kErrnoNames[] = {
    {"EPERM", EPERM},
    {"ENOENT", ENOENT},
    {"EINTR", EINTR},
    {"EIO", EIO},
    {"ENXIO", ENXIO},
    {"EBADF", EBADF},
    {"ECHILD", ECHILD},
    {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},
    {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},
    {"EEXIST", EEXIST},
    {"EXDEV", EXDEV},
    {"ENOTDIR", ENOTDIR},
    {"EISDIR", EISDIR},
    {"EINVAL", EINVAL},
    {"ENFILE", ENFILE},
    {"EMFILE", EMFILE},
    {"ETXTBSY", ETXTBSY},
    {"EFBIG", EFBIG},
    {"ENOSPC", ENOSPC},
    {"ESPIPE", ESPIPE},
    {"EROFS", EROFS},
    {"EMLINK", EMLINK},
    {"EPIPE", EPIPE},
    {"ENAMETOOLONG", ENAMETOOLONG},
    {"ENOSYS", ENOSYS},
    {"ELOOP", ELOOP},
    {"EDQUOT", EDQUOT},
    {"ETIMEDOUT", ETIMEDOUT},
    {"EOPNOTSUPP", EOPNOTSUPP},
};

constexpr int kConfigErrorStatus = 125;
constexpr int kMaxErrno = 4095;     // errno values the kernel can return
constexpr int kLabelBytes = 256;    // path kept per descriptor, for the log
constexpr int kFilterBytes = 1024;  // longest VMFAULT_PATH / VMFAULT_EXE
constexpr int kLogLineBytes = 512;
constexpr int kNumberBytes = 24;
constexpr int kChunkSlots = 1024;  // descriptors per lazily mapped chunk
constexpr int kChunks = 1024;      // covers Linux's largest default nr_open
constexpr int kDecimalBase = 10;

struct Config {
  CallClass cls = CallClass::kNone;
  long nth = 1;
  long times = 1;
  int err = EIO;
  bool shortio = false;
  bool eof = false;    // a read ends early: it returns 0
  bool pause = false;  // the call never returns: the thread waits for a signal
  bool stdio = false;
  bool has_path = false;
  bool exact = false;  // the path must be VMFAULT_PATH itself, not contain it
  char path[kFilterBytes] = {};
  bool has_log = false;
  char log[PATH_MAX] = {};
  bool has_gate = false;  // a paused call waits for the gate, then is made
  char gate[PATH_MAX] = {};
};

// Written once by the first interposed call, then only read.
Config g_config;
enum State : int { kUnread, kReading, kInactive, kActive };
std::atomic<int> g_state{kUnread};
std::atomic<long> g_calls{0};  // matching calls of the chosen class so far

// ---- the real functions -------------------------------------------------

// The next definition of name after this library (the C library's, or a
// sanitizer's interceptor), looked up once.
void *real_symbol(std::atomic<void *> *cache, const char *name) {
  void *fn = cache->load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = dlsym(RTLD_NEXT, name);
    cache->store(fn, std::memory_order_release);
  }
  return fn;
}

// Declares `real` as the next definition of the function name with type T;
// returns -1 with ENOSYS from the enclosing function when there is none.
#define VMFAULT_REAL(T, name)                                             \
  static std::atomic<void *> real_cache_{nullptr};                        \
  const auto real = reinterpret_cast<T>(real_symbol(&real_cache_, name)); \
  if (real == nullptr) {                                                  \
    errno = ENOSYS;                                                       \
    return -1;                                                            \
  }

using OpenFn = int (*)(const char *, int, ...);
using OpenAtFn = int (*)(int, const char *, int, ...);
using Open2Fn = int (*)(const char *, int);
using OpenAt2Fn = int (*)(int, const char *, int);
using ReadFn = ssize_t (*)(int, void *, size_t);
using ReadChkFn = ssize_t (*)(int, void *, size_t, size_t);
using PreadFn = ssize_t (*)(int, void *, size_t, off_t);
using PreadChkFn = ssize_t (*)(int, void *, size_t, off_t, size_t);
using WriteFn = ssize_t (*)(int, const void *, size_t);
using PwriteFn = ssize_t (*)(int, const void *, size_t, off_t);
using FdFn = int (*)(int);
using Dup2Fn = int (*)(int, int);
using Dup3Fn = int (*)(int, int, int);
using RenameFn = int (*)(const char *, const char *);
using RenameAtFn = int (*)(int, const char *, int, const char *);
using RenameAt2Fn = int (*)(int, const char *, int, const char *, unsigned);
using ForkFn = pid_t (*)();

// The library's own writes and closes (the log, error reports) bypass it.
ssize_t plain_write(int fd, const void *buf, size_t len) {
  VMFAULT_REAL(WriteFn, "write");
  return real(fd, buf, len);
}

int plain_close(int fd) {
  VMFAULT_REAL(FdFn, "close");
  return real(fd);
}

int plain_open(const char *path, int flags, mode_t mode) {
  VMFAULT_REAL(OpenFn, "open");
  return real(path, flags, mode);
}

void write_whole(int fd, const char *buf, size_t len) {
  while (len > 0) {
    const ssize_t n = plain_write(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buf += n;
    len -= static_cast<size_t>(n);
  }
}

// ---- small text helpers (no allocation, no stdio) -------------------------

// Appends text to buf (capacity size, kept NUL-terminated), cutting it when
// full; returns the new length.
size_t append(char *buf, size_t used, size_t size, const char *text) {
  while (*text != '\0' && used + 1 < size) buf[used++] = *text++;
  buf[used] = '\0';
  return used;
}

// Decimal text of value into out (kNumberBytes).
void format_number(long value, char *out) {
  char digits[kNumberBytes];
  int n = 0;
  const bool negative = value < 0;
  unsigned long v =
      negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % kDecimalBase);
    v /= kDecimalBase;
  } while (v != 0);
  int k = 0;
  if (negative) out[k++] = '-';
  while (n > 0) out[k++] = digits[--n];
  out[k] = '\0';
}

// Reads a whole decimal number of at least min; false when text is not one.
bool parse_number(const char *text, long min, long *out) {
  if (text == nullptr || *text == '\0') return false;
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, kDecimalBase);
  if (errno != 0 || *end != '\0' || v < min) return false;
  *out = v;
  return true;
}

const char *errno_name(int value) {
  for (const ErrnoName &e : kErrnoNames) {
    if (e.value == value) return e.name;
  }
  return nullptr;
}

const char *class_name(CallClass cls) {
  for (const ClassName &c : kClassNames) {
    if (c.cls == cls) return c.name;
  }
  return "?";
}

// ---- configuration ----------------------------------------------------------

[[noreturn]] void config_error(const char *variable, const char *value) {
  char line[kLogLineBytes];
  size_t n = append(line, 0, sizeof line, "vmfault: bad ");
  n = append(line, n, sizeof line, variable);
  n = append(line, n, sizeof line, " '");
  n = append(line, n, sizeof line, value != nullptr ? value : "");
  n = append(line, n, sizeof line, "'\n");
  write_whole(STDERR_FILENO, line, n);
  _exit(kConfigErrorStatus);
}

// True when this process's executable is called exactly name.
bool executable_is(const char *name) {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 0) return false;
  exe[n] = '\0';
  const char *slash = std::strrchr(exe, '/');
  return std::strcmp(slash != nullptr ? slash + 1 : exe, name) == 0;
}

// True when the environment holds the entry entry ("NAME=value").
bool environment_holds(const char *entry) {
  const char *const eq = std::strchr(entry, '=');
  if (eq == nullptr || eq == entry) config_error("VMFAULT_ENV", entry);
  char name[kFilterBytes];
  const std::size_t len = static_cast<std::size_t>(eq - entry);
  if (len >= sizeof name) config_error("VMFAULT_ENV", entry);
  std::memcpy(name, entry, len);
  name[len] = '\0';
  const char *const value = std::getenv(name);
  return value != nullptr && std::strcmp(value, eq + 1) == 0;
}

// Fills g_config from the environment; returns kActive or kInactive.
int read_config() {
  const char *call = std::getenv("VMFAULT_CALL");
  if (call == nullptr || *call == '\0') return kInactive;
  const char *exe = std::getenv("VMFAULT_EXE");
  if (exe != nullptr && *exe != '\0' && !executable_is(exe)) return kInactive;
  const char *only = std::getenv("VMFAULT_ENV");
  if (only != nullptr && *only != '\0' && !environment_holds(only)) return kInactive;

  Config &c = g_config;
  for (const ClassName &k : kClassNames) {
    if (std::strcmp(k.name, call) == 0) c.cls = k.cls;
  }
  if (c.cls == CallClass::kNone) config_error("VMFAULT_CALL", call);
  const char *nth = std::getenv("VMFAULT_NTH");
  if (nth != nullptr && !parse_number(nth, 1, &c.nth)) config_error("VMFAULT_NTH", nth);
  const char *times = std::getenv("VMFAULT_TIMES");
  if (times != nullptr && !parse_number(times, 0, &c.times)) {
    config_error("VMFAULT_TIMES", times);
  }
  const char *err = std::getenv("VMFAULT_ERRNO");
  const char *shortio = std::getenv("VMFAULT_SHORT");
  if (shortio != nullptr && std::strcmp(shortio, "1") != 0 && std::strcmp(shortio, "0") != 0) {
    config_error("VMFAULT_SHORT", shortio);
  }
  c.shortio = shortio != nullptr && std::strcmp(shortio, "1") == 0;
  if (c.shortio && err != nullptr) config_error("VMFAULT_ERRNO (with VMFAULT_SHORT)", err);
  if (c.shortio && c.cls != CallClass::kRead && c.cls != CallClass::kWrite) {
    config_error("VMFAULT_SHORT (only for read or write)", call);
  }
  const char *eof = std::getenv("VMFAULT_EOF");
  if (eof != nullptr && std::strcmp(eof, "1") != 0 && std::strcmp(eof, "0") != 0) {
    config_error("VMFAULT_EOF", eof);
  }
  c.eof = eof != nullptr && std::strcmp(eof, "1") == 0;
  if (c.eof && (err != nullptr || c.shortio || c.cls != CallClass::kRead)) {
    config_error("VMFAULT_EOF (only for read, alone)", eof);
  }
  const char *pause_at = std::getenv("VMFAULT_PAUSE");
  if (pause_at != nullptr && std::strcmp(pause_at, "1") != 0 && std::strcmp(pause_at, "0") != 0) {
    config_error("VMFAULT_PAUSE", pause_at);
  }
  c.pause = pause_at != nullptr && std::strcmp(pause_at, "1") == 0;
  if (c.pause && (err != nullptr || c.shortio || c.eof)) {
    config_error("VMFAULT_PAUSE (alone)", pause_at);
  }
  if (err != nullptr) {
    long value = 0;
    bool known = false;
    for (const ErrnoName &e : kErrnoNames) {
      if (std::strcmp(e.name, err) == 0) {
        value = e.value;
        known = true;
      }
    }
    if (!known && (!parse_number(err, 1, &value) || value > kMaxErrno)) {
      config_error("VMFAULT_ERRNO", err);
    }
    c.err = static_cast<int>(value);
  }
  const char *path = std::getenv("VMFAULT_PATH");
  if (path != nullptr && *path != '\0') {
    if (c.cls == CallClass::kFork) config_error("VMFAULT_PATH (fork has no path)", path);
    if (std::strlen(path) >= sizeof c.path) config_error("VMFAULT_PATH", path);
    std::strcpy(c.path, path);
    c.has_path = true;
  }
  const char *exact = std::getenv("VMFAULT_EXACT");
  c.exact = exact != nullptr && std::strcmp(exact, "1") == 0;
  const char *stdio = std::getenv("VMFAULT_STDIO");
  c.stdio = stdio != nullptr && std::strcmp(stdio, "1") == 0;
  const char *gate = std::getenv("VMFAULT_GATE");
  if (gate != nullptr && *gate != '\0') {
    if (!c.pause) config_error("VMFAULT_GATE (only with VMFAULT_PAUSE)", gate);
    if (std::strlen(gate) >= sizeof c.gate) config_error("VMFAULT_GATE", gate);
    std::strcpy(c.gate, gate);
    c.has_gate = true;
  }
  const char *log = std::getenv("VMFAULT_LOG");
  if (log != nullptr && *log != '\0') {
    if (std::strlen(log) >= sizeof c.log) config_error("VMFAULT_LOG", log);
    std::strcpy(c.log, log);
    c.has_log = true;
  }
  return kActive;
}

// True when faults are configured in this process. The first caller reads
// the environment; a call made while that is under way (another thread, or
// a signal handler) passes through rather than wait.
bool active() {
  int state = g_state.load(std::memory_order_acquire);
  if (state == kUnread) {
    int expected = kUnread;
    if (g_state.compare_exchange_strong(expected, kReading, std::memory_order_acq_rel)) {
      const int saved = errno;
      state = read_config();
      errno = saved;
      g_state.store(state, std::memory_order_release);
    } else {
      state = expected;
    }
  }
  return state == kActive;
}

bool active_for(CallClass cls) { return active() && g_config.cls == cls; }

// Counts one matching call; true when it is to fail.
bool take_fault() {
  const long n = g_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  const Config &c = g_config;
  return n >= c.nth && (c.times == 0 || n - c.nth < c.times);
}

bool path_counts(const char *path) {
  if (!g_config.has_path) return true;
  if (path == nullptr) return false;
  return g_config.exact ? std::strcmp(path, g_config.path) == 0
                        : std::strstr(path, g_config.path) != nullptr;
}

// ---- descriptor -> path -------------------------------------------------

enum SlotState : int { kUnknown, kMatching, kOther };

struct Slot {
  std::atomic<int> state;
  char label[kLabelBytes];
};

std::atomic<Slot *> g_chunks[kChunks];

// The slot of fd, mapping its chunk when create; nullptr when fd is out of
// range or the chunk is missing.
Slot *slot_for(int fd, bool create) {
  if (fd < 0 || fd >= kChunks * kChunkSlots) return nullptr;
  std::atomic<Slot *> &chunk = g_chunks[fd / kChunkSlots];
  Slot *slots = chunk.load(std::memory_order_acquire);
  if (slots == nullptr && create) {
    void *mem = mmap(nullptr, sizeof(Slot) * kChunkSlots, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return nullptr;
    Slot *fresh = static_cast<Slot *>(mem);  // zero-filled: every slot kUnknown
    if (chunk.compare_exchange_strong(slots, fresh, std::memory_order_acq_rel)) {
      slots = fresh;
    } else {
      munmap(mem, sizeof(Slot) * kChunkSlots);
    }
  }
  return slots != nullptr ? &slots[fd % kChunkSlots] : nullptr;
}

void track(int fd, const char *path) {
  Slot *slot = slot_for(fd, true);
  if (slot == nullptr) return;
  slot->state.store(kUnknown, std::memory_order_relaxed);
  append(slot->label, 0, sizeof slot->label, path);
  slot->state.store(path_counts(path) ? kMatching : kOther, std::memory_order_release);
}

void forget(int fd) {
  Slot *slot = slot_for(fd, false);
  if (slot != nullptr) slot->state.store(kUnknown, std::memory_order_release);
}

// Gives to the descriptor copy what is known of the descriptor from.
void track_copy(int from, int copy) {
  Slot *source = slot_for(from, false);
  const int state = source != nullptr ? source->state.load(std::memory_order_acquire) : kUnknown;
  if (state == kUnknown) {
    forget(copy);
    return;
  }
  Slot *target = slot_for(copy, true);
  if (target == nullptr) return;
  target->state.store(kUnknown, std::memory_order_relaxed);
  std::memcpy(target->label, source->label, sizeof target->label);
  target->state.store(state, std::memory_order_release);
}

// True when a call of the chosen class on fd counts; stdio_rule: descriptors
// 0..2 count only with VMFAULT_STDIO when no path is given.
bool fd_counts(int fd, bool stdio_rule) {
  if (g_config.has_path) {
    Slot *slot = slot_for(fd, false);
    return slot != nullptr && slot->state.load(std::memory_order_acquire) == kMatching;
  }
  return !stdio_rule || fd > STDERR_FILENO || g_config.stdio;
}

// The path fd was opened with, or its number, into out (kLabelBytes).
void describe_fd(int fd, char *out) {
  Slot *slot = slot_for(fd, false);
  if (slot != nullptr && slot->state.load(std::memory_order_acquire) != kUnknown) {
    std::memcpy(out, slot->label, kLabelBytes);
    out[kLabelBytes - 1] = '\0';
    return;
  }
  format_number(fd, out);
}

// ---- the log ----------------------------------------------------------------

void log_fault(CallClass cls, const char *what, const char *outcome) {
  if (!g_config.has_log) return;
  const int saved = errno;
  char line[kLogLineBytes];
  size_t n = append(line, 0, sizeof line - 1, class_name(cls));
  n = append(line, n, sizeof line - 1, " ");
  n = append(line, n, sizeof line - 1, what);
  n = append(line, n, sizeof line - 1, " ");
  n = append(line, n, sizeof line - 1, outcome);
  line[n++] = '\n';
  const int fd = plain_open(g_config.log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    write_whole(fd, line, n);
    plain_close(fd);
  }
  errno = saved;
}

// Logs the configured errno as the outcome of a failed call.
void log_errno_fault(CallClass cls, const char *what) {
  char number[kNumberBytes];
  const char *name = errno_name(g_config.err);
  if (name == nullptr) {
    format_number(g_config.err, number);
    name = number;
  }
  log_fault(cls, what, name);
}

void log_fd_fault(CallClass cls, int fd, const char *outcome) {
  char label[kLabelBytes];
  describe_fd(fd, label);
  if (outcome != nullptr) {
    log_fault(cls, label, outcome);
  } else {
    log_errno_fault(cls, label);
  }
}

// ---- the shared bodies ------------------------------------------------------

ssize_t plain_read(int fd, void *buf, size_t len) {
  VMFAULT_REAL(ReadFn, "read");
  return real(fd, buf, len);
}

// The call of a paused fault: announces the pause with log(), then,
// without a gate, never returns: the process waits for a signal to end it
// (a caught signal's handler runs, and the wait goes on). With a gate it
// returns once the gate's FIFO has no writer left (its reads end), so that
// the call is then made. The FIFO is opened without waiting for a writer:
// one that has come and gone already leaves the gate open.
//
// Signals stay blocked from before the announcement until the wait takes
// them (sigsuspend): a test signals as soon as it reads the announcement,
// and a signal that came before the wait began would otherwise be taken
// outside it (ThreadSanitizer then defers the program's handler until the
// call returns, which a pause never does).
template <typename Log>
void hold_paused_call(Log log) {
  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &before);
  log();
  if (!g_config.has_gate) {
    for (;;) ::sigsuspend(&before);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  const int saved = errno;
  const int fd = plain_open(g_config.gate, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0 || ::fcntl(fd, F_SETFL, 0) != 0) {  // reads wait from here on
    static const char kMessage[] = "vmfault: cannot open the gate VMFAULT_GATE\n";
    write_whole(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    _exit(kConfigErrorStatus);
  }
  char byte = 0;
  for (;;) {
    const ssize_t n = plain_read(fd, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  plain_close(fd);
  errno = saved;
}

// An open of path that perform() carries out.
// True when the flags of an open make an unnamed file (O_TMPFILE).
bool is_tmpfile(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

template <typename Perform>
int open_call(const char *path, int flags, Perform perform) {
  const CallClass cls =
      is_tmpfile(flags) && active_for(CallClass::kTmpfile) ? CallClass::kTmpfile : CallClass::kOpen;
  if (active_for(cls) && path_counts(path) && take_fault()) {
    if (g_config.pause) {
      hold_paused_call([&] { log_fault(cls, path, "pause"); });
    } else {
      log_errno_fault(cls, path);
      errno = g_config.err;
      return -1;
    }
  }
  const int fd = perform();
  if (fd >= 0 && active()) track(fd, path);
  return fd;
}

// A read or write of count bytes on fd that perform(count) carries out.
template <typename Perform>
ssize_t io_call(CallClass cls, int fd, size_t count, Perform perform) {
  if (!active_for(cls) || !fd_counts(fd, true)) return perform(count);
  if (g_config.shortio) {
    if (count <= 1 || !take_fault()) return perform(count);
    log_fd_fault(cls, fd, "short");
    return perform(count / 2);
  }
  if (!take_fault()) return perform(count);
  if (g_config.pause) {
    hold_paused_call([&] { log_fd_fault(cls, fd, "pause"); });
    return perform(count);
  }
  if (g_config.eof) {
    log_fd_fault(cls, fd, "eof");
    return 0;
  }
  log_fd_fault(cls, fd, nullptr);
  errno = g_config.err;
  return -1;
}

template <typename Perform>
int sync_call(int fd, Perform perform) {
  if (active_for(CallClass::kFsync) && fd_counts(fd, false) && take_fault()) {
    if (g_config.pause) {
      hold_paused_call([&] { log_fd_fault(CallClass::kFsync, fd, "pause"); });
      return perform();
    }
    log_fd_fault(CallClass::kFsync, fd, nullptr);
    errno = g_config.err;
    return -1;
  }
  return perform();
}

template <typename Perform>
int rename_call(const char *from, const char *to, Perform perform) {
  if (active_for(CallClass::kRename) && (path_counts(from) || path_counts(to)) && take_fault()) {
    if (g_config.pause) {
      hold_paused_call(
          [&] { log_fault(CallClass::kRename, path_counts(from) ? from : to, "pause"); });
      return perform();
    }
    log_errno_fault(CallClass::kRename, path_counts(from) ? from : to);
    errno = g_config.err;
    return -1;
  }
  return perform();
}

// The mode argument of an open, present only when the flags create a file.
bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// In a variadic open function whose last named parameter is flags: declares
// mode, the mode argument after flags when takes_mode(flags), else 0.
#define VMFAULT_OPEN_MODE(mode, flags)                   \
  mode_t mode = 0;                                       \
  if (takes_mode(flags)) {                               \
    va_list mode_args_;                                  \
    va_start(mode_args_, flags);                         \
    mode = static_cast<mode_t>(va_arg(mode_args_, int)); \
    va_end(mode_args_);                                  \
  }

}  // namespace

// ---- the interposed functions ---------------------------------------------

extern "C" {

int open(const char *path, int flags, ...) {
  VMFAULT_OPEN_MODE(mode, flags);
  VMFAULT_REAL(OpenFn, "open");
  return open_call(path, flags, [&] { return real(path, flags, mode); });
}

int open64(const char *path, int flags, ...) {
  VMFAULT_OPEN_MODE(mode, flags);
  VMFAULT_REAL(OpenFn, "open64");
  return open_call(path, flags, [&] { return real(path, flags, mode); });
}

int openat(int dirfd, const char *path, int flags, ...) {
  VMFAULT_OPEN_MODE(mode, flags);
  VMFAULT_REAL(OpenAtFn, "openat");
  return open_call(path, flags, [&] { return real(dirfd, path, flags, mode); });
}

int openat64(int dirfd, const char *path, int flags, ...) {
  VMFAULT_OPEN_MODE(mode, flags);
  VMFAULT_REAL(OpenAtFn, "openat64");
  return open_call(path, flags, [&] { return real(dirfd, path, flags, mode); });
}

// The fortified entry points of programs built with _FORTIFY_SOURCE.
int __open_2(const char *path, int flags) {
  VMFAULT_REAL(Open2Fn, "__open_2");
  return open_call(path, flags, [&] { return real(path, flags); });
}

int __open64_2(const char *path, int flags) {
  VMFAULT_REAL(Open2Fn, "__open64_2");
  return open_call(path, flags, [&] { return real(path, flags); });
}

int __openat_2(int dirfd, const char *path, int flags) {
  VMFAULT_REAL(OpenAt2Fn, "__openat_2");
  return open_call(path, flags, [&] { return real(dirfd, path, flags); });
}

int __openat64_2(int dirfd, const char *path, int flags) {
  VMFAULT_REAL(OpenAt2Fn, "__openat64_2");
  return open_call(path, flags, [&] { return real(dirfd, path, flags); });
}

ssize_t read(int fd, void *buf, size_t count) {
  VMFAULT_REAL(ReadFn, "read");
  return io_call(CallClass::kRead, fd, count, [&](size_t n) { return real(fd, buf, n); });
}

ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen) {
  VMFAULT_REAL(ReadChkFn, "__read_chk");
  if (count > buflen) return real(fd, buf, count, buflen);  // its overflow report
  return io_call(CallClass::kRead, fd, count, [&](size_t n) { return real(fd, buf, n, buflen); });
}

ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
  VMFAULT_REAL(PreadFn, "pread");
  return io_call(CallClass::kRead, fd, count, [&](size_t n) { return real(fd, buf, n, offset); });
}

ssize_t pread64(int fd, void *buf, size_t count, off_t offset) {
  VMFAULT_REAL(PreadFn, "pread64");
  return io_call(CallClass::kRead, fd, count, [&](size_t n) { return real(fd, buf, n, offset); });
}

ssize_t __pread_chk(int fd, void *buf, size_t count, off_t offset, size_t buflen) {
  VMFAULT_REAL(PreadChkFn, "__pread_chk");
  if (count > buflen) return real(fd, buf, count, offset, buflen);
  return io_call(CallClass::kRead, fd, count,
                 [&](size_t n) { return real(fd, buf, n, offset, buflen); });
}

ssize_t __pread64_chk(int fd, void *buf, size_t count, off_t offset, size_t buflen) {
  VMFAULT_REAL(PreadChkFn, "__pread64_chk");
  if (count > buflen) return real(fd, buf, count, offset, buflen);
  return io_call(CallClass::kRead, fd, count,
                 [&](size_t n) { return real(fd, buf, n, offset, buflen); });
}

ssize_t write(int fd, const void *buf, size_t count) {
  VMFAULT_REAL(WriteFn, "write");
  return io_call(CallClass::kWrite, fd, count, [&](size_t n) { return real(fd, buf, n); });
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) {
  VMFAULT_REAL(PwriteFn, "pwrite");
  return io_call(CallClass::kWrite, fd, count, [&](size_t n) { return real(fd, buf, n, offset); });
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off_t offset) {
  VMFAULT_REAL(PwriteFn, "pwrite64");
  return io_call(CallClass::kWrite, fd, count, [&](size_t n) { return real(fd, buf, n, offset); });
}

int fsync(int fd) {
  VMFAULT_REAL(FdFn, "fsync");
  return sync_call(fd, [&] { return real(fd); });
}

int fdatasync(int fd) {
  VMFAULT_REAL(FdFn, "fdatasync");
  return sync_call(fd, [&] { return real(fd); });
}

int close(int fd) {
  VMFAULT_REAL(FdFn, "close");
  if (!active()) return real(fd);
  const bool fault = g_config.cls == CallClass::kClose && fd_counts(fd, true) && take_fault();
  char label[kLabelBytes];
  if (fault) describe_fd(fd, label);
  const int rc = real(fd);
  forget(fd);
  if (!fault || rc != 0) return rc;
  log_errno_fault(CallClass::kClose, label);
  errno = g_config.err;
  return -1;
}

int dup(int fd) noexcept {
  VMFAULT_REAL(FdFn, "dup");
  const int copy = real(fd);
  if (copy >= 0 && active()) track_copy(fd, copy);
  return copy;
}

int dup2(int fd, int copy) noexcept {
  VMFAULT_REAL(Dup2Fn, "dup2");
  const int rc = real(fd, copy);
  if (rc >= 0 && fd != copy && active()) track_copy(fd, copy);
  return rc;
}

int dup3(int fd, int copy, int flags) noexcept {
  VMFAULT_REAL(Dup3Fn, "dup3");
  const int rc = real(fd, copy, flags);
  if (rc >= 0 && active()) track_copy(fd, copy);
  return rc;
}

int rename(const char *from, const char *to) noexcept {
  VMFAULT_REAL(RenameFn, "rename");
  return rename_call(from, to, [&] { return real(from, to); });
}

int renameat(int fromdir, const char *from, int todir, const char *to) noexcept {
  VMFAULT_REAL(RenameAtFn, "renameat");
  return rename_call(from, to, [&] { return real(fromdir, from, todir, to); });
}

int renameat2(int fromdir, const char *from, int todir, const char *to, unsigned flags) noexcept {
  VMFAULT_REAL(RenameAt2Fn, "renameat2");
  return rename_call(from, to, [&] { return real(fromdir, from, todir, to, flags); });
}

pid_t fork() noexcept {
  VMFAULT_REAL(ForkFn, "fork");
  if (active_for(CallClass::kFork) && take_fault()) {
    log_errno_fault(CallClass::kFork, "-");
    errno = g_config.err;
    return -1;
  }
  return real();
}

}  // extern "C"
