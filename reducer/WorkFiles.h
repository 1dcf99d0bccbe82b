// Work files of the map -> shuffle -> reduce chain: their names, record
// layouts and limits, and the write loop every stage uses to store them.
//
// Every stage builds its file names and records through this header, so a
// name or a layout is defined here once. All names are relative to the
// current working directory; no stage creates tmp/ or the result directory.

#ifndef VERBAMILL_REDUCER_WORKFILES_H_
#define VERBAMILL_REDUCER_WORKFILES_H_

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace workfiles {

// Directory of all work files, and the parts their names are built from.
inline constexpr const char *kTmpDir = "tmp/";
inline constexpr const char *kMapPrefix = "_map";
inline constexpr const char *kBatchPrefix = "_batch";
inline constexpr const char *kSufflePrefix = "_suffle";
inline constexpr const char *kRunPrefix = "_run";
inline constexpr const char *kExt = ".tmp";

// The one map file that holds the records of all inputs.
inline constexpr const char *kSingleMapFile = "./tmp/_map.tmp";
// Result file used when no other path is given.
inline constexpr const char *kDefaultResultFile = "./Result/vm.txt";

// The work directory itself.
inline constexpr const char *kTmpDirName = "tmp";
// A file written as a whole that is not finished yet has this in front of
// its name (the chain's map and shuffle files, the stand-alone mapper's map
// and normalized files, the tool pipeline's files); it is renamed to its own
// name once complete, so that no reader ever takes a part of one for the
// whole.
inline constexpr const char *kPartialPrefix = ".part.";
// An old work file the chain has moved aside to delete it is named
// kRetiredPrefix, a decimal serial, '.' and kRetiredRandomDigits hex digits
// of a random number (retired_file_name).
inline constexpr const char *kRetiredPrefix = ".retired.";
inline constexpr int kRetiredRandomDigits = 16;

// Writes the partial name of the bare file name base (kPartialPrefix, then
// base) into out, of size bytes. Returns 0, or -1 with ENAMETOOLONG when it
// does not fit: a cut name is never used.
// REQUIRES: size > 0.
inline int partial_name(char *out, std::size_t size, const char *base) {
  const int n = std::snprintf(out, size, "%s%s", kPartialPrefix, base);
  if (n < 0 || static_cast<std::size_t>(n) >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

// Files of the stand-alone mapper: "<dir>/_map_<index>.tmp" and
// "<dir>/_norm_<index>.tmp".
inline constexpr const char *kMapperMapPrefix = "_map_";
inline constexpr const char *kMapperNormPrefix = "_norm_";

// A map record is the word followed by these three bytes.
inline constexpr char kMapRecordSuffix[] = " 1\n";
inline constexpr int kMapRecordSuffixLen = sizeof(kMapRecordSuffix) - 1;

// Permission bits of every file and directory the system creates (before
// the umask).
inline constexpr unsigned kFileMode = 0644;
inline constexpr unsigned kDirMode = 0755;

// Symbolic links followed in one name before it counts as a loop (ELOOP).
inline constexpr int kMaxLinksFollowed = 40;

// Limits shared by the stages.
inline constexpr int kMaxWordBytes = 255;             // map-stage word
inline constexpr int kLineBytes = 256;                // stored line + NUL
inline constexpr int kMaxLineBytes = kLineBytes - 1;  // text of a line
inline constexpr int kIoChunk = 65536;                // read/write block
inline constexpr int kMaxReducers = 16;
inline constexpr int kMaxMapFiles = 32;
inline constexpr int kBatchRecords = 262144;  // records in one spilled batch
inline constexpr int kMaxBatchFiles = 128;    // batch files one merge takes
// The largest count one counted record "word N" of a work file carries:
// what every reduce reads, VerbamillReducer's too (an int). A larger sum
// is written as several records.
inline constexpr long long kMaxRecordCount = INT_MAX;

// Name buffers: each stage builds its names in buffers of these sizes.
inline constexpr int kStageNameBytes = 64;
inline constexpr int kMapStageNameBytes = 128;
inline constexpr int kMapperPathBytes = 512;

// Name of the per-input map file of input i: "tmp/_map_<i>.tmp".
// REQUIRES: out has room for size bytes. Returns snprintf's result.
inline int map_file_name(char *out, std::size_t size, int i) {
  return std::snprintf(out, size, "%s%s_%d%s", kTmpDir, kMapPrefix, i, kExt);
}

// Name of batch file b of reducer r: "tmp/_batch_r<r>_<b>.tmp".
inline int batch_file_name(char *out, std::size_t size, int r, int b) {
  return std::snprintf(out, size, "%s%s_r%d_%d.tmp", kTmpDir, kBatchPrefix, r, b);
}

// Name of the shuffle file of reducer r: "tmp/_suffle_<r>.tmp".
inline int suffle_file_name(char *out, std::size_t size, int r) {
  return std::snprintf(out, size, "%s%s_%d%s", kTmpDir, kSufflePrefix, r, kExt);
}

// Name of sorted run k of pass p of reducer r's merge in passes (a reducer
// with more batch files than one merge reads at once): "tmp/_run_r<r>_<p>_<k>.tmp".
// Pass 0 merges groups of batch files, each later pass groups of the runs of
// the pass before; a run is removed once the next pass (or the shuffle
// file) has taken it in.
inline int run_file_name(char *out, std::size_t size, int r, int p, int k) {
  return std::snprintf(out, size, "%s%s_r%d_%d_%d%s", kTmpDir, kRunPrefix, r, p, k, kExt);
}

// open(2) of path, repeated when a signal interrupts it. Returns the
// descriptor, or -1 with errno set.
inline int open_path(const char *path, int flags, unsigned mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// openat(2), repeated when a signal interrupts it.
inline int openat_path(int dir, const char *path, int flags, unsigned mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// close(2). Linux releases the descriptor whatever close returns, so an
// interrupted close is done and is never repeated (that could close a
// descriptor another thread has just been given). Returns 0, or -1 with
// errno for any other failure (an error of an earlier write, say).
inline int close_fd(int fd) {
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return -1;
}

// Kinds of work file a name can be (classify_work_file_name).
enum class WorkFileKind { kNone, kSingleMap, kMap, kBatch, kSuffle, kRun };

namespace detail {

// Reads a decimal number without sign or leading zeros from *p, advancing
// *p past it. Returns false when none is there or it does not fit an int.
inline bool take_number(const char **p, int *out) {
  const char *s = *p;
  if (*s < '0' || *s > '9' || (*s == '0' && s[1] >= '0' && s[1] <= '9')) {
    return false;
  }
  long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + (*s - '0');
    if (v > 0x7FFFFFFF) return false;
  }
  *out = static_cast<int>(v);
  *p = s;
  return true;
}

// True when *p starts with text; advances *p past it.
inline bool take(const char **p, const char *text) {
  const std::size_t n = std::strlen(text);
  if (std::strncmp(*p, text, n) != 0) return false;
  *p += n;
  return true;
}

}  // namespace detail

// Which work file the bare file name base (no directory part) names:
// "_map.tmp", "_map_<i>.tmp", "_batch_r<r>_<b>.tmp", "_suffle_<r>.tmp" or "_run_r<r>_<p>_<k>.tmp",
// with its first numbers in *a and *b (0 when it has none; a run's reducer and pass). Numbers are
// decimal without leading zeros, as the stages write them.
inline WorkFileKind classify_work_file_name(const char *base, int *a, int *b) {
  *a = 0;
  *b = 0;
  int c = 0;
  const char *p = base;
  if (detail::take(&p, kMapPrefix)) {
    if (std::strcmp(p, kExt) == 0) return WorkFileKind::kSingleMap;
    if (detail::take(&p, "_") && detail::take_number(&p, a) && std::strcmp(p, kExt) == 0) {
      return WorkFileKind::kMap;
    }
    return WorkFileKind::kNone;
  }
  p = base;
  if (detail::take(&p, kBatchPrefix)) {
    if (detail::take(&p, "_r") && detail::take_number(&p, a) && detail::take(&p, "_") &&
        detail::take_number(&p, b) && std::strcmp(p, kExt) == 0) {
      return WorkFileKind::kBatch;
    }
    return WorkFileKind::kNone;
  }
  p = base;
  if (detail::take(&p, kSufflePrefix) && detail::take(&p, "_") && detail::take_number(&p, a) &&
      std::strcmp(p, kExt) == 0) {
    return WorkFileKind::kSuffle;
  }
  p = base;
  if (detail::take(&p, kRunPrefix) && detail::take(&p, "_r") && detail::take_number(&p, a) &&
      detail::take(&p, "_") && detail::take_number(&p, b) && detail::take(&p, "_") &&
      detail::take_number(&p, &c) && std::strcmp(p, kExt) == 0) {
    return WorkFileKind::kRun;
  }
  *a = 0;
  *b = 0;
  return WorkFileKind::kNone;
}

// The name a retired file is given: ".retired.<serial>.<random, 16 hex
// digits>". REQUIRES: out has room for size bytes. Returns snprintf's result.
inline int retired_file_name(char *out, std::size_t size, unsigned long serial,
                             unsigned long long random) {
  return std::snprintf(out, size, "%s%lu.%0*llx", kRetiredPrefix, serial, kRetiredRandomDigits,
                       random);
}

// True when the bare file name base is one retired_file_name gives.
inline bool is_retired_file_name(const char *base) {
  const char *p = base;
  int serial = 0;
  if (!detail::take(&p, kRetiredPrefix) || !detail::take_number(&p, &serial) ||
      !detail::take(&p, ".")) {
    return false;
  }
  for (int i = 0; i < kRetiredRandomDigits; ++i, ++p) {
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  }
  return *p == '\0';
}

// The work file whose partial name is the bare file name base: the name
// after kPartialPrefix when that is a work file's (classify_work_file_name),
// else nullptr.
inline const char *partial_work_file_of(const char *base) {
  const char *p = base;
  int a = 0;
  int b = 0;
  if (!detail::take(&p, kPartialPrefix) ||
      classify_work_file_name(p, &a, &b) == WorkFileKind::kNone) {
    return nullptr;
  }
  return p;
}

// A work directory as the stages open its files: the directory's open
// descriptor, and the prefix of the names its files are built and shown
// with ("tmp/"). With partial set, the files a stage writes as a whole (map
// and shuffle files: begin_work_file) are written under a name with
// kPartialPrefix in front and take their own name only once finished, so
// that a run killed half-way never leaves a part of one under its name.
struct WorkDir {
  int fd = -1;                   // -1: "tmp" of the current directory, opened for each file
  const char *prefix = kTmpDir;  // every name of its files starts with this
  bool partial = false;
};

// The work directory of the stage functions that run over process-wide
// state (Map.h, Suffle.h, Reduce.h): ./tmp, opened for each file, unless a
// caller of those functions points them elsewhere.
inline WorkDir &stage_work_dir() {
  static WorkDir dir;
  return dir;
}

// The bare name of the work file name in wd: name without "./" and wd's
// prefix, or nullptr when name does not start with the prefix.
inline const char *work_file_base(const WorkDir &wd, const char *name) {
  const char *rest = name;
  if (!detail::take(&rest, "./")) rest = name;
  return detail::take(&rest, wd.prefix) ? rest : nullptr;
}

// Opens the work file name (wd's prefix, optionally after "./", then the
// file) of wd with flags, never through a symbolic link: neither the
// directory ("tmp" when wd.fd is -1) nor the file itself may be one (the
// open then fails with ELOOP or ENOTDIR). mode is used with O_CREAT. Any
// other name is opened as it is, also without following a final link.
// Returns the descriptor (close-on-exec), or -1 with errno set.
inline int open_work_file(const WorkDir &wd, const char *name, int flags,
                          unsigned mode = kFileMode) {
  const char *const rest = work_file_base(wd, name);
  if (rest == nullptr) return open_path(name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int dir = wd.fd;
  const bool own = dir < 0;
  if (own) {
    dir = open_path(kTmpDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return -1;
  }
  const int fd = openat_path(dir, rest, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (own) {
    const int saved = errno;
    ::close(dir);
    errno = saved;
  }
  return fd;
}

// A work file of wd opened for writing: created if missing (mode 0644
// before the umask), emptied if present. Returns the descriptor, or -1 with
// errno.
inline int create_work_file(const WorkDir &wd, const char *name) {
  return open_work_file(wd, name, O_WRONLY | O_CREAT | O_TRUNC, kFileMode);
}

// A work file written as a whole: its descriptor (open for reading and
// writing) and, while it stands under its partial name, its entry in the
// table of temporaries removed on a signal (Cleanup.h).
struct WorkFileOut {
  int fd = -1;
  int slot = -1;
};

// Starts writing the work file name of wd: with wd.partial as a new file
// under its partial name (an entry there already makes it fail with
// EEXIST), registered for removal should the process end first, and given
// its own name by finish_work_file; otherwise as create_work_file. Returns
// 0, or -1 with errno set.
int begin_work_file(const WorkDir &wd, const char *name, WorkFileOut *out);

// Closes the file begun with begin_work_file and, with wd.partial, gives it
// its own name, replacing the entry of that name (a file is never written
// into: a link to another file there loses only its name). Returns 0, or
// -1 with errno set by the close or the rename (the partial file is
// removed then).
int finish_work_file(const WorkDir &wd, const char *name, WorkFileOut *out);

// Closes and removes a file begun with begin_work_file that will not be
// finished (with wd.partial; otherwise it is only closed).
void abandon_work_file(const WorkDir &wd, const char *name, WorkFileOut *out);

// Removes the work file name of wd (a name under wd's prefix). Returns 0,
// or -1 with errno set (EINVAL for a name outside wd).
int remove_work_file(const WorkDir &wd, const char *name);

// True when the n bytes at a and at b are equal. For the short lines of
// work files: eight bytes at a time, then byte by byte, inline (a call of
// memcmp costs more than the comparison itself there).
inline bool equal_bytes(const char *a, const char *b, std::size_t n) {
  while (n >= 8) {
    unsigned long long x;
    unsigned long long y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    if (x != y) return false;
    a += 8;
    b += 8;
    n -= 8;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The end of the line that starts at p in [p, end): the address of its
// newline, or nullptr when there is none before end. *nul receives the
// address of the line's first NUL byte, or nullptr when it holds none (a
// NUL ends the line's text as a C string would read it). Looks at eight
// bytes at a time: lines are short and this runs once per record.
inline const char *find_line_end(const char *p, const char *end, const char **nul) {
  constexpr unsigned long long kOnes = 0x0101010101010101ULL;
  constexpr unsigned long long kHighs = 0x8080808080808080ULL;
  constexpr unsigned long long kNewlines = kOnes * '\n';
  const auto has_zero = [](unsigned long long v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  *nul = nullptr;
  while (end - p >= 8) {
    unsigned long long w;
    std::memcpy(&w, p, sizeof w);
    if (has_zero(w) || has_zero(w ^ kNewlines)) break;
    p += 8;
  }
  for (; p < end; ++p) {
    if (*p == '\n') return p;
    if (*p == '\0' && *nul == nullptr) *nul = p;
    if (*nul != nullptr) {
      const void *const nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      return static_cast<const char *>(nl);
    }
  }
  return nullptr;
}

// Writes all len bytes of buf to fd and retrying
// writes interrupted by a signal. Returns 0, or -1 with errno set by the
// write that failed.
inline int write_full(int fd, const void *buf, std::size_t len) {
  const char *p = static_cast<const char *>(buf);
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {  // no progress on a non-empty write: never spin
      errno = EIO;
      return -1;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

// fsync(2) of fd, repeated when a signal interrupts it. Returns 0, or -1
// with errno set.
inline int fsync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Reads up to len bytes, retrying reads interrupted by a signal. Returns what
// read(2) returns otherwise.
inline ssize_t read_some(int fd, void *buf, std::size_t len) {
  ssize_t n;
  do {
    n = ::read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Writes all len bytes of buf at offset off of fd, continuing short writes
// and retrying EINTR. Returns 0, or -1 with errno set.
inline int pwrite_full(int fd, const void *buf, std::size_t len, off_t off) {
  const char *p = static_cast<const char *>(buf);
  while (len > 0) {
    const ssize_t n = ::pwrite(fd, p, len, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    p += n;
    off += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Reads up to len bytes at offset off, retrying EINTR. Returns what
// pread(2) returns otherwise.
inline ssize_t pread_some(int fd, void *buf, std::size_t len, off_t off) {
  ssize_t n;
  do {
    n = ::pread(fd, buf, len, off);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Reads len bytes at offset off, continuing short reads: fewer only at the
// end of the file. Returns the count, or -1 with errno set.
inline long pread_full(int fd, void *buf, std::size_t len, off_t off) {
  char *const p = static_cast<char *>(buf);
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = pread_some(fd, p + got, len - got, off + static_cast<off_t>(got));
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<long>(got);
}

// The first line start at or after offset x of the file open on fd (size
// bytes): right after the first newline at or after x - 1; 0 for x <= 0,
// size when there is none. Returns 0, or -1 with errno set.
inline int line_start_at(int fd, off_t size, off_t x, off_t *at) {
  constexpr std::size_t kWindow = 2 * kLineBytes;
  if (x <= 0) {
    *at = 0;
    return 0;
  }
  char window[kWindow];
  for (off_t off = x - 1; off < size;) {
    const long n = pread_full(fd, window, sizeof window, off);
    if (n < 0) return -1;
    if (n == 0) break;
    const void *const nl = std::memchr(window, '\n', static_cast<std::size_t>(n));
    if (nl != nullptr) {
      *at = off + (static_cast<const char *>(nl) - window) + 1;
      return 0;
    }
    off += n;
  }
  *at = size;
  return 0;
}

}  // namespace workfiles

#endif  // VERBAMILL_REDUCER_WORKFILES_H_
