// Work files of the map -> shuffle -> reduce chain: their names, record
// layouts and limits, and the write loop every stage uses to store them.
//
// Every stage builds its file names and records through this header, so a
// name or a layout is defined here once. All names are relative to the
// current working directory; no stage creates tmp/ or the result directory.

#ifndef VERBAMILL_REDUCER_WORKFILES_H_
#define VERBAMILL_REDUCER_WORKFILES_H_

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <unistd.h>

namespace workfiles {

// Directory of all work files, and the parts their names are built from.
inline constexpr const char *kTmpDir = "tmp/";
inline constexpr const char *kMapPrefix = "_map";
inline constexpr const char *kBatchPrefix = "_batch";
inline constexpr const char *kSufflePrefix = "_suffle";
inline constexpr const char *kExt = ".tmp";

// The one map file that holds the records of all inputs.
inline constexpr const char *kSingleMapFile = "./tmp/_map.tmp";
// Result file used when no other path is given.
inline constexpr const char *kDefaultResultFile = "./Result/vm.txt";

// Files of the stand-alone mapper: "<dir>/_map_<index>.tmp" and
// "<dir>/_norm_<index>.tmp".
inline constexpr const char *kMapperMapPrefix = "_map_";
inline constexpr const char *kMapperNormPrefix = "_norm_";

// A map record is the word followed by these three bytes.
inline constexpr char kMapRecordSuffix[] = " 1\n";
inline constexpr int kMapRecordSuffixLen = sizeof(kMapRecordSuffix) - 1;

// Permission bits of every file the system creates (before the umask).
inline constexpr unsigned kFileMode = 0644;

// Limits shared by the stages.
inline constexpr int kMaxWordBytes = 255;             // map-stage word
inline constexpr int kLineBytes = 256;                // stored line + NUL
inline constexpr int kMaxLineBytes = kLineBytes - 1;  // text of a line
inline constexpr int kIoChunk = 65536;                // read/write block
inline constexpr int kMaxReducers = 16;
inline constexpr int kMaxMapFiles = 32;
inline constexpr int kBatchRecords = 262144;  // records in one spilled batch
inline constexpr int kMaxBatchFiles = 128;    // batch files one merge takes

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
  return std::snprintf(out, size, "%s%s_r%d_%d.tmp", kTmpDir, kBatchPrefix, r,
                       b);
}

// Name of the shuffle file of reducer r: "tmp/_suffle_<r>.tmp".
inline int suffle_file_name(char *out, std::size_t size, int r) {
  return std::snprintf(out, size, "%s%s_%d%s", kTmpDir, kSufflePrefix, r,
                       kExt);
}

// Writes all len bytes of buf to fd, continuing short writes and retrying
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

// Reads up to len bytes, retrying reads interrupted by a signal. Returns what
// read(2) returns otherwise.
inline ssize_t read_some(int fd, void *buf, std::size_t len) {
  ssize_t n;
  do {
    n = ::read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace workfiles

#endif  // VERBAMILL_REDUCER_WORKFILES_H_
