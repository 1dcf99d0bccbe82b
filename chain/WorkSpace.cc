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

#include "InputKind.h"

namespace {

// Copies of the map records that stand in the work directory at the end of
// a run, at the least: the map files and the shuffle files (batch files
// come on top).
constexpr std::uint64_t kCopies = 2;
// The estimate is divided by this before it is compared: a sample may find
// more words than the rest of an input holds.
constexpr std::uint64_t kMargin = 2;
// A record's bytes besides its word: " 1\n".
constexpr std::uint64_t kRecordExtra = workfiles::kMapRecordSuffixLen;
// Map records hold at most this many bytes per input byte (a one-letter
// word and its separator give a four-byte record).
constexpr std::uint64_t kMostRecordBytesPerByte = 2;

// How an input is sampled: pieces spread over it, and a budget for the
// whole run, beyond which inputs take the ratio of those sampled.
constexpr std::size_t kPieces = 4;
constexpr std::size_t kPieceBytes = 16 * 1024;
constexpr std::uint64_t kSampleBudget = 16 * 1024 * 1024;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = kKiB * 1024;
constexpr std::uint64_t kGiB = kMiB * 1024;

bool ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The free bytes of the file system of the directory open on fd: what this
// process may use (root may use the reserve too). False when it cannot tell.
bool free_bytes(int fd, std::uint64_t *avail) {
  struct statvfs vfs;
  if (::fstatvfs(fd, &vfs) != 0) return false;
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

// A sample of one input: the bytes read and the record bytes they give.
struct Sample {
  std::uint64_t bytes = 0;
  std::uint64_t records = 0;
  bool compressed = false;
};

// Reads pieces of the input name (size bytes) into buf (kPieceBytes).
// False when it cannot be read (the map says so later).
bool sample_input(const std::string &name, std::uint64_t size, unsigned char *buf, Sample *s) {
  const int fd = workfiles::open_path(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const std::size_t pieces =
      size <= kPieces * kPieceBytes ? (size + kPieceBytes - 1) / kPieceBytes : kPieces;
  bool ok = true;
  for (std::size_t i = 0; i < pieces && ok; ++i) {
    // Spread evenly: the first at the start, the last at the end.
    const std::uint64_t off = size <= kPieces * kPieceBytes
                                  ? i * kPieceBytes
                                  : i * ((size - kPieceBytes) / (kPieces - 1));
    const long n = workfiles::pread_full(fd, buf, kPieceBytes, static_cast<off_t>(off));
    if (n < 0) {
      ok = false;
      break;
    }
    if (i == 0) s->compressed = is_compressed(sniff_input(buf, static_cast<std::size_t>(n)));
    s->bytes += static_cast<std::uint64_t>(n);
    s->records += map_bytes_at_least(buf, static_cast<std::size_t>(n));
  }
  workfiles::close_fd(fd);
  return ok;
}

}  // namespace

std::uint64_t map_bytes_at_least(const unsigned char *p, std::size_t n) {
  std::uint64_t total = 0;
  std::uint64_t letters = 0;  // ASCII letters of the run being read
  const auto end_run = [&] {
    if (letters > 0)
      total += std::min<std::uint64_t>(letters, workfiles::kMaxWordBytes) + kRecordExtra;
    letters = 0;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (ascii_letter(c)) {
      ++letters;
    } else if (c < 0x80) {
      end_run();
    }
  }
  end_run();
  return total;
}

bool check_work_space(int dir_fd, const std::vector<ChainInput> &inputs, bool combine,
                      bool decompress, WorkSpace *space) {
  *space = WorkSpace{};
  if (combine) return true;
  std::uint64_t avail = 0;
  if (!free_bytes(dir_fd, &avail)) return true;
  std::vector<std::size_t> known;  // the inputs whose size tells their bytes
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i].regular || !inputs[i].size_known) continue;
    known.push_back(i);
    total += static_cast<std::uint64_t>(inputs[i].size);
  }
  // Room for records of every byte: no need to look at the inputs.
  if (avail / kMostRecordBytesPerByte >= total * kCopies / kMargin + kMiB) return true;
  avail += replaced_bytes(dir_fd);

  const std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kPieceBytes]);
  if (!buf) return true;
  // The largest inputs are sampled first; those beyond the budget take the
  // ratio of the sampled ones.
  std::stable_sort(known.begin(), known.end(),
                   [&](std::size_t a, std::size_t b) { return inputs[a].size > inputs[b].size; });
  double estimate = 0;
  std::uint64_t sampled_bytes = 0;
  std::uint64_t sampled_records = 0;
  std::uint64_t rest = 0;  // bytes of the inputs not sampled
  for (const std::size_t i : known) {
    const ChainInput &in = inputs[i];
    const std::uint64_t size = static_cast<std::uint64_t>(in.size);
    if (sampled_bytes >= kSampleBudget) {
      rest += size;
      continue;
    }
    Sample s;
    if (!sample_input(in.name, size, buf.get(), &s) || s.bytes == 0) continue;
    if (s.compressed && decompress) continue;  // what it holds is not known
    sampled_bytes += s.bytes;
    sampled_records += s.records;
    estimate +=
        static_cast<double>(size) * static_cast<double>(s.records) / static_cast<double>(s.bytes);
  }
  if (rest > 0 && sampled_bytes > 0) {
    estimate += static_cast<double>(rest) * static_cast<double>(sampled_records) /
                static_cast<double>(sampled_bytes);
  }
  space->checked = true;
  space->need = static_cast<std::uint64_t>(estimate) * kCopies / kMargin;
  space->avail = avail;
  return space->avail >= space->need;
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
