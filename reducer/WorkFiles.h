// Work files of the map -> shuffle -> reduce chain: their names, record
// layouts and limits, and the recognition of those names.
//
// Every stage builds its file names and records through this header, so a
// name or a layout is defined here once. How the files are opened and
// written is FileIo.h (descriptor I/O) and WorkDir.h (the work directory);
// how their lines are scanned is LineScan.h. All names are relative to the
// current working directory; no stage creates tmp/ or the result directory.

#ifndef VERBAMILL_REDUCER_WORKFILES_H_
#define VERBAMILL_REDUCER_WORKFILES_H_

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

}  // namespace workfiles

#endif  // VERBAMILL_REDUCER_WORKFILES_H_
