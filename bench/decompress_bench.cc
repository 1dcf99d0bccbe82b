// Decompression speed, single-threaded: the chain's decoder (Decompress.h,
// over zlib, libbz2, liblzma and libzstd) against libarchive's raw-filter
// reading (archive_read_support_filter_all + archive_read_support_format_raw)
// on the same compressed files, side by side in one run:
//
//   decompress_bench [-r REPS] PLAIN FILE...
//
// Each FILE must decompress to the bytes of PLAIN; both readers are checked
// against it once, untimed, before they are timed. Both are given the file
// on a descriptor and asked for 1 MiB at a time, as the map stage's reader
// asks for its chunks. Each reader decodes each file REPS times (default 5),
// taking turns, and the median is kept. Prints one Markdown table row per
// file: its format, compressed size, output MB/s of each reader (10^6
// bytes of decompressed output per wall-clock second, and in parentheses
// per second of the process's CPU time, which a loaded machine disturbs
// less) and their ratios.

#include <archive.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Decompress.h"
#include "FileIo.h"
#include "WorkFiles.h"

namespace {

constexpr std::size_t kReadBytes = std::size_t{1} << 20;  // one map chunk
constexpr int kArchiveBlockBytes = 64 * 1024;             // libarchive's reads of the file
constexpr int kDefaultReps = 5;
constexpr double kMega = 1e6;
constexpr int kUsageStatus = 2;

// Seconds on clock.
double seconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Wall-clock and CPU seconds of each decoding.
struct Times {
  std::vector<double> wall;
  std::vector<double> cpu;
};

template <typename Decode>
void timed(Times *t, Decode decode) {
  const double wall0 = seconds(CLOCK_MONOTONIC);
  const double cpu0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
  decode();
  t->cpu.push_back(seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0);
  t->wall.push_back(seconds(CLOCK_MONOTONIC) - wall0);
}

// What one reader gives for a file: its bytes go to sink (or are dropped).
using Sink = void (*)(const unsigned char *data, std::size_t n, void *ctx);

// Decodes path with the chain's decoder. Returns the output bytes, or -1
// with a message on standard error.
long long decode_direct(const char *path, unsigned char *buf, Sink sink, void *ctx,
                        const char **kind_name) {
  const int fd = workfiles::open_path(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "cannot open '%s': %s\n", path, std::strerror(errno));
    return -1;
  }
  unsigned char head[kSniffBytes];
  const long got = workfiles::pread_full(fd, head, sizeof head, 0);
  if (got < 0 || ::lseek(fd, got, SEEK_SET) < 0) {
    std::fprintf(stderr, "cannot read '%s': %s\n", path, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  const InputKind kind = sniff_input(head, static_cast<std::size_t>(got));
  *kind_name = input_kind_name(kind);
  Decoder d;
  long long total = 0;
  if (d.open(kind, fd, path, head, static_cast<std::size_t>(got)) != 0) {
    total = -1;
  } else {
    for (;;) {
      const long n = d.read(buf, kReadBytes);
      if (n < 0) total = -1;
      if (n <= 0) break;
      if (sink != nullptr) sink(buf, static_cast<std::size_t>(n), ctx);
      total += n;
    }
  }
  if (total < 0) std::fprintf(stderr, "%s\n", d.error().message);
  ::close(fd);
  return total;
}

// Decodes path with libarchive's raw format over all its filters.
long long decode_archive(const char *path, unsigned char *buf, Sink sink, void *ctx) {
  const int fd = workfiles::open_path(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "cannot open '%s': %s\n", path, std::strerror(errno));
    return -1;
  }
  archive *const a = ::archive_read_new();
  long long total = -1;
  archive_entry *entry = nullptr;
  if (a != nullptr && ::archive_read_support_filter_all(a) == ARCHIVE_OK &&
      ::archive_read_support_format_raw(a) == ARCHIVE_OK &&
      ::archive_read_open_fd(a, fd, kArchiveBlockBytes) == ARCHIVE_OK &&
      ::archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    total = 0;
    for (;;) {
      const la_ssize_t n = ::archive_read_data(a, buf, kReadBytes);
      if (n < 0) total = -1;
      if (n <= 0) break;
      if (sink != nullptr) sink(buf, static_cast<std::size_t>(n), ctx);
      total += n;
    }
  }
  if (total < 0) {
    std::fprintf(stderr, "libarchive: '%s': %s\n", path,
                 a != nullptr ? ::archive_error_string(a) : "out of memory");
  }
  if (a != nullptr) ::archive_read_free(a);
  ::close(fd);
  return total;
}

// Compares a reader's output, block by block, with the plain bytes.
struct Check {
  const std::string *plain;
  std::size_t at = 0;
  bool same = true;
};

void compare(const unsigned char *data, std::size_t n, void *ctx) {
  Check *const c = static_cast<Check *>(ctx);
  if (c->at + n > c->plain->size() || std::memcmp(c->plain->data() + c->at, data, n) != 0) {
    c->same = false;
  }
  c->at += n;
}

bool read_whole(const char *path, std::string *out) {
  const int fd = workfiles::open_path(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[workfiles::kIoChunk];
  for (;;) {
    const ssize_t n = workfiles::read_some(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
  int reps = kDefaultReps;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "-r") == 0) {
    reps = std::atoi(argv[2]);
    first = 3;
  }
  if (reps < 1 || argc - first < 2) {
    std::fprintf(stderr, "usage: decompress_bench [-r REPS] PLAIN FILE...\n");
    return kUsageStatus;
  }
  std::string plain;
  if (!read_whole(argv[first], &plain)) {
    std::fprintf(stderr, "cannot read '%s': %s\n", argv[first], std::strerror(errno));
    return 1;
  }
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kReadBytes]);
  std::printf(
      "| format | compressed | output | direct libraries | libarchive raw | direct / "
      "libarchive |\n|---|---:|---:|---:|---:|---:|\n");
  int status = 0;
  for (int i = first + 1; i < argc; ++i) {
    const char *const path = argv[i];
    const char *kind = "?";
    Check direct_check{&plain};
    Check archive_check{&plain};
    const long long direct_bytes = decode_direct(path, buf.get(), compare, &direct_check, &kind);
    const long long archive_bytes = decode_archive(path, buf.get(), compare, &archive_check);
    const auto whole = static_cast<long long>(plain.size());
    if (direct_bytes != whole || !direct_check.same || archive_bytes != whole ||
        !archive_check.same) {
      std::fprintf(stderr, "%s: the readers do not give the plain bytes (%lld, %lld of %lld)\n",
                   path, direct_bytes, archive_bytes, whole);
      status = 1;
      continue;
    }
    Times direct;
    Times archive;
    const char *unused = nullptr;
    for (int r = 0; r < reps; ++r) {
      timed(&direct, [&] { decode_direct(path, buf.get(), nullptr, nullptr, &unused); });
      timed(&archive, [&] { decode_archive(path, buf.get(), nullptr, nullptr); });
    }
    struct stat st {};
    ::stat(path, &st);
    const double mb = static_cast<double>(plain.size()) / kMega;
    const double direct_rate = mb / median(direct.wall);
    const double archive_rate = mb / median(archive.wall);
    const double direct_cpu_rate = mb / median(direct.cpu);
    const double archive_cpu_rate = mb / median(archive.cpu);
    std::printf("| %s | %.1f MB | %.1f MB | %.0f MB/s (%.0f) | %.0f MB/s (%.0f) | %.2f (%.2f) |\n",
                kind, static_cast<double>(st.st_size) / kMega, mb, direct_rate, direct_cpu_rate,
                archive_rate, archive_cpu_rate, direct_rate / archive_rate,
                direct_cpu_rate / archive_cpu_rate);
    std::fflush(stdout);
  }
  return status;
}
