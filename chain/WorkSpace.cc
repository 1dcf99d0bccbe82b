// The check of a run's work files against the free space of its work
// directory.

#include "WorkSpace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "FileIo.h"
#include "InputKind.h"
#include "WordScan.h"

namespace {

// A map record's bytes besides its word: " 1\n".
constexpr std::uint64_t kRecordExtra = workfiles::kMapRecordSuffixLen;
// The most work-file bytes an input byte gives: a one-letter word and its
// separator give a record of four bytes in the map, a batch and the
// shuffle file (six per byte); and the last word of an input needs no
// separator (six more per input).
constexpr std::uint64_t kMostWorkBytesPerByte = 6;
constexpr std::uint64_t kMostWorkBytesPerInput = 6;
// ASCII bytes a word must have before it: a lead byte further back
// announces no character that reaches into the word.
constexpr std::size_t kAsciiBefore = kMaxCharBytes - 1;

// How the inputs are sampled: a budget of bytes for the whole run, shared
// among the inputs largest first (an input smaller than its share is read
// whole), each input's share read as up to kMostPieces pieces spread over
// it, each at least kLeastPieceBytes. Inputs past the budget prove nothing.
constexpr std::uint64_t kSampleBudget = 16 * 1024 * 1024;
constexpr std::uint64_t kMostPieces = 64;
constexpr std::uint64_t kLeastPieceBytes = 16 * 1024;
constexpr std::size_t kMostPieceBytes = kSampleBudget / kMostPieces;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = kKiB * 1024;
constexpr std::uint64_t kGiB = kMiB * 1024;

bool ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The free bytes of the file system of the directory open on fd: what this
// process may use (root may use the reserve too). False when it cannot tell.
bool free_bytes(int fd, std::uint64_t *avail) {
  struct statvfs vfs;
  if (workfiles::statvfs_of(fd, &vfs) != 0) return false;
  const std::uint64_t blocks = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
  *avail = blocks * vfs.f_frsize;
  return true;
}

// Bytes of the files in the directory open on fd that the run replaces or
// removes as it goes: work files and the hidden ones (partial and retired
// files). Counting all of them keeps the check on the safe side.
std::uint64_t replaced_bytes(int fd) {
  const int dup = workfiles::openat_path(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return 0;
  DIR *const d = ::fdopendir(dup);
  if (d == nullptr) {
    workfiles::close_fd(dup);
    return 0;
  }
  std::uint64_t total = 0;
  while (const dirent *e = ::readdir(d)) {
    int a = 0;
    int b = 0;
    if (e->d_name[0] != '.' &&
        workfiles::classify_work_file_name(e->d_name, &a, &b) == workfiles::WorkFileKind::kNone) {
      continue;
    }
    struct stat st;
    if (::fstatat(dup, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    total += std::max(static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::uint64_t>(st.st_blocks) * 512);
  }
  ::closedir(d);
  return total;
}

// A sample of one input: the bytes read and the work-file bytes they
// prove.
struct Sample {
  std::uint64_t bytes = 0;
  std::uint64_t work = 0;
  bool compressed = false;
};

// Reads about want bytes of the input name (size bytes) in pieces spread
// over it into buf (kMostPieceBytes). False when it cannot be read (the map
// says so later).
bool sample_input(const std::string &name, std::uint64_t size, std::uint64_t want,
                  unsigned char *buf, Sample *s) {
  const int fd = workfiles::open_path(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  want = std::min(want, size);
  const std::uint64_t pieces = std::clamp<std::uint64_t>(want / kLeastPieceBytes, 1, kMostPieces);
  const std::uint64_t piece =
      std::min<std::uint64_t>((want + pieces - 1) / pieces, kMostPieceBytes);
  bool ok = true;
  for (std::uint64_t i = 0; i < pieces && ok; ++i) {
    // Side by side when they cover the whole input; else spread evenly,
    // the first at the start, the last at the end, never overlapping.
    const std::uint64_t off =
        pieces * piece >= size ? i * piece : i * ((size - piece) / (pieces - 1));
    const long n =
        workfiles::pread_full(fd, buf, static_cast<std::size_t>(piece), static_cast<off_t>(off));
    if (n < 0) {
      ok = false;
      break;
    }
    if (i == 0) s->compressed = is_compressed(sniff_input(buf, static_cast<std::size_t>(n)));
    s->bytes += static_cast<std::uint64_t>(n);
    PieceEnds ends;
    ends.at_start = off == 0;
    ends.at_end = off + static_cast<std::uint64_t>(n) == size;
    s->work += work_bytes_at_least(buf, static_cast<std::size_t>(n), ends);
  }
  workfiles::close_fd(fd);
  return ok;
}

// The work-file bytes of one word of len letters: its map record, and
// that line, cut at 255 bytes, with its newline in a batch and a shuffle
// file.
std::uint64_t word_work_bytes(std::size_t len) {
  constexpr std::uint64_t kLineCopies = 2;
  const std::uint64_t word = std::min<std::uint64_t>(len, workfiles::kMaxWordBytes);
  const std::uint64_t line =
      std::min<std::uint64_t>(word + kRecordExtra - 1, workfiles::kMaxLineBytes) + 1;
  return word + kRecordExtra + kLineCopies * line;
}

}  // namespace

std::uint64_t work_bytes_at_least(const unsigned char *p, std::size_t n, PieceEnds ends) {
  std::uint64_t total = 0;
  // ASCII bytes in a row before i (at the input's start, as many as a word
  // needs), and whether the byte before i is an ASCII byte that
  // is no letter (or the input's start).
  std::size_t ascii = ends.at_start ? kAsciiBefore : 0;
  bool after_separator = ends.at_start;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (!ascii_letter(c)) {
      ascii = c < 0x80 ? ascii + 1 : 0;
      after_separator = c < 0x80;
      ++i;
      continue;
    }
    // A run of ASCII letters: a word when it begins where no character
    // before it can reach into, and ends at an ASCII byte or the input's end.
    const bool begins = after_separator && ascii >= kAsciiBefore;
    const std::size_t from = i;
    while (i < n && ascii_letter(p[i])) ++i;
    const bool ends_here = i < n ? p[i] < 0x80 : ends.at_end;
    if (begins && ends_here) total += word_work_bytes(i - from);
    ascii += i - from;
    after_separator = false;
  }
  return total;
}

bool work_files_fit(const std::vector<ChainInput> &inputs, bool decompress, std::uint64_t avail,
                    WorkSpace *space) {
  *space = WorkSpace{};
  std::vector<std::size_t> known;  // the inputs whose size tells their bytes
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].regular && inputs[i].size_known) known.push_back(i);
  }
  const std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kMostPieceBytes]);
  if (!buf) return true;
  // The largest inputs are sampled first, each its share of what is left
  // of the budget.
  std::stable_sort(known.begin(), known.end(),
                   [&](std::size_t a, std::size_t b) { return inputs[a].size > inputs[b].size; });
  std::uint64_t budget = kSampleBudget;
  std::uint64_t need = 0;
  for (std::size_t k = 0; k < known.size() && budget > 0; ++k) {
    const ChainInput &in = inputs[known[k]];
    const std::uint64_t share = std::max(budget / (known.size() - k), kLeastPieceBytes);
    Sample s;
    if (!sample_input(in.name, static_cast<std::uint64_t>(in.size), share, buf.get(), &s)) {
      continue;
    }
    budget -= std::min(budget, s.bytes);
    if (s.compressed && decompress) continue;  // what it holds is not known
    need += s.work;
  }
  space->checked = true;
  space->need = need;
  space->avail = avail;
  return space->avail >= space->need;
}

bool check_work_space(int dir_fd, const std::vector<ChainInput> &inputs, bool combine,
                      bool decompress, WorkSpace *space) {
  *space = WorkSpace{};
  if (combine) return true;
  std::uint64_t avail = 0;
  if (!free_bytes(dir_fd, &avail)) return true;
  // Room for the most work files the inputs can give: nothing to look at.
  std::uint64_t most = 0;
  for (const ChainInput &in : inputs) {
    if (!in.regular || !in.size_known) continue;
    most += static_cast<std::uint64_t>(in.size) * kMostWorkBytesPerByte + kMostWorkBytesPerInput;
  }
  if (avail >= most) return true;
  return work_files_fit(inputs, decompress, avail + replaced_bytes(dir_fd), space);
}

std::string shown_bytes(std::uint64_t bytes) {
  char text[64];
  if (bytes < kMiB) {
    std::snprintf(text, sizeof text, "%llu KiB",
                  static_cast<unsigned long long>((bytes + kKiB - 1) / kKiB));
  } else if (bytes < kGiB) {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / kMiB);
  } else {
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / kGiB);
  }
  return text;
}
