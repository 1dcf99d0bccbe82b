// Map stage: the stage that turns input texts into map records, over
// process-wide state, and the pieces its drivers share (reading an input,
// writing and finishing map files, names, banners).

#include "Map.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "FileIo.h"
#include "MapDriver.h"
#include "StageProgress.h"
#include "WorkDir.h"
#include "WorkFiles.h"
#include "WorkerPool.h"

namespace {

using workfiles::kIoChunk;

// Shared by flush_out, which ends the process, and map_write_records, which reports to its caller,
// so that both ways of failing show the same text.
constexpr const char kWriteError[] = "[Map:flush_out] Error writting map result (final).\n";

}  // namespace

void flush_out(int fd_out, char *buf, int *pos) {
  if (*pos <= 0) return;
  if (workfiles::write_full(fd_out, buf, static_cast<std::size_t>(*pos)) != 0) {
    Error(kWriteError);
  }
  *pos = 0;
}

long map_read_input(int fd, const char *name, unsigned char *buf, std::size_t n,
                    StageFailure *failure) {
  const ssize_t got = workfiles::read_some(fd, buf, n);
  if (got < 0) {
    // map_process_file knows its input by descriptor alone and passes no name, so the message has
    // a form without one.
    if (name != nullptr) {
      return setFailure(failure, "[Map:map_process_file] Error reading mapper input file %s\n",
                        name);
    }
    return setFailure(failure, "[Map:map_process_file] Error reading mapper input file.\n");
  }
  // The end of the input advances the progress by 0, and a failed read has returned above, so the
  // progress counts bytes really read.
  stage_progress::advance(static_cast<std::uint64_t>(got));
  return static_cast<long>(got);
}

int map_write_records(int fd, const char *buf, std::size_t n, StageFailure *failure) {
  if (n == 0 || workfiles::write_full(fd, buf, n) == 0) return 0;
  // The text goes through "%s" because setFailure takes a format string.
  return setFailure(failure, "%s", kWriteError);
}

int map_begin_output(const workfiles::WorkDir &wd, const char *name, workfiles::WorkFileOut *out,
                     StageFailure *failure) {
  if (workfiles::begin_work_file(wd, name, out) != 0) {
    return setFailure(failure, "[Map:verbamill_map] Error opening mapper output file %s\n", name);
  }
  return 0;
}

int map_finish_output(const workfiles::WorkDir &wd, const char *name, workfiles::WorkFileOut *out,
                      StageFailure *failure) {
  if (workfiles::finish_work_file(wd, name, out) != 0) {
    return setFailure(failure, "[Map:verbamill_map] Error closing mapper output file %s\n", name);
  }
  return 0;
}

void map_output_name(char *out, std::size_t size, bool multiple_mappers, int i) {
  if (multiple_mappers) {
    workfiles::map_file_name(out, size, i);
  } else {
    std::snprintf(out, size, "%s", workfiles::kSingleMapFile);
  }
}

std::uint64_t counted_record_most(std::size_t len) {
  constexpr std::uint64_t kDecimal = 10;
  // The digits a record of this word has room for after its space, and the
  // largest count they hold.
  const std::size_t room =
      len < static_cast<std::size_t>(workfiles::kMaxLineBytes) ? workfiles::kMaxLineBytes - len : 0;
  const std::size_t digits = room > 1 ? room - 1 : 0;
  if (digits == 0) return 0;
  // Room for every digit of the largest count: the bound is that count.
  constexpr auto kCountDigits = static_cast<std::size_t>(std::numeric_limits<int>::digits10) + 1;
  static_assert(workfiles::kMaxRecordCount == std::numeric_limits<int>::max());
  if (digits >= kCountDigits) return static_cast<std::uint64_t>(workfiles::kMaxRecordCount);
  std::uint64_t most = 1;
  for (std::size_t d = 0; d < digits && most <= UINT64_MAX / kDecimal; ++d) most *= kDecimal;
  return std::min(most - 1, static_cast<std::uint64_t>(workfiles::kMaxRecordCount));
}

std::size_t map_counted_records(const char *word, std::size_t len, std::uint64_t count, char *out,
                                std::uint64_t *records) {
  constexpr std::uint64_t kDecimal = 10;
  const std::uint64_t most = counted_record_most(len);
  char *p = out;
  *records = 0;
  // Each pass writes one record and takes its count off what remains. With 253 bytes and a count
  // of 20 the records carry 9, 9 and 2, and *records ends at 3.
  while (count > 0) {
    ++*records;
    std::memcpy(p, word, len);
    p += len;
    // No digit fits, so the word is written with the plain suffix, once per occurrence. This is
    // the case that needs the full count * (len + suffix) bytes of room in out.
    if (most == 0) {
      std::memcpy(p, workfiles::kMapRecordSuffix, workfiles::kMapRecordSuffixLen);
      p += workfiles::kMapRecordSuffixLen;
      --count;
      continue;
    }
    const std::uint64_t n = count < most ? count : most;
    // digits10 is 19 for this type, and one more makes room for the 20 digits of the largest
    // 64-bit value. The digits come out lowest first and are copied backwards below; n is at least
    // 1, so there is at least one.
    char digit_buf[std::numeric_limits<std::uint64_t>::digits10 + 1];
    int k = 0;
    for (std::uint64_t v = n; v > 0; v /= kDecimal) {
      digit_buf[k++] = static_cast<char>('0' + v % kDecimal);
    }
    *p++ = ' ';
    while (k > 0) *p++ = digit_buf[--k];
    *p++ = '\n';
    count -= n;
  }
  return static_cast<std::size_t>(p - out);
}

namespace {

// The stage's per-input lines, summed when there are many inputs.
FileLineSum input_lines;

}  // namespace

void map_banner_start(int n) {
  fileLineSumBegin(&input_lines, n);
  formatMessage(Msg, sizeof Msg, "[Map Stage]\tStart Mapper to process %d input files.\n", n);
  print(Msg);
}

void map_banner_input(long long words, const char *name) {
  // True means that the words went into the sum, which map_banner_end shows; the input then gets
  // no line of its own.
  if (fileLineSumAdd(&input_lines, words)) return;
  formatMessage(Msg, sizeof Msg, "\t\tMapper_%d processed %lld words from %s file.\n",
                static_cast<int>(getpid()), words, name);
  printMessage(Msg, COLOR_GREEN_L);
}

void map_banner_end(long long total, int n, float seconds) {
  // The summed line carries the worker's number as each input's line would.
  if (input_lines.on) {
    formatMessage(Msg, sizeof Msg, "\t\tMapper_%d processed %lld words from %d input files.\n",
                  static_cast<int>(getpid()), input_lines.count, input_lines.files);
    printMessage(Msg, COLOR_GREEN_L);
  }
  formatMessage(Msg, sizeof Msg,
                "[Map Stage]\tMapper Done. Processed %lld words from %d input "
                "files in %.3f secs.\n",
                total, n, static_cast<double>(seconds));
  print(Msg);
}

namespace {

// Scans the input on fd_in (named name in messages, or nullptr) into fd_out
// on this thread; a failed read or write ends the process through Error.
long long map_one(int fd_in, const char *name, int fd_out, routing::LocalLoad *load,
                  WordRule rule) {
  unsigned char inbuf[kIoChunk];
  char outbuf[kIoChunk];
  ScanTables tables;
  if (const Status s = build_scan_tables(&tables, rule); !s.ok()) raiseFailure(s);
  MapScanner scanner;
  map_scan_begin(&scanner, &tables);
  MapOut out;
  out.fd = fd_out;
  out.buf = outbuf;
  out.cap = sizeof outbuf;
  out.load = load;
  StageFailure failure;
  for (;;) {
    // A block of 64 KiB holds at most 32768 words: the 32-bit counts are
    // flushed before any of them could overflow.
    if (load != nullptr && routing::load_local_full(*load, kIoChunk)) routing::load_flush(load);
    const long n = map_read_input(fd_in, name, inbuf, sizeof inbuf, &failure);
    if (n < 0) raiseFailure(failure);
    map_scan(&scanner, inbuf, static_cast<std::size_t>(n), n == 0, &out);
    if (n == 0) break;
  }
  int pos = static_cast<int>(out.pos);
  flush_out(fd_out, outbuf, &pos);
  return out.words;
}

}  // namespace

long long map_process_file(int fd_in, int fd_out) {
  return map_one(fd_in, nullptr, fd_out, nullptr, WordRule::kLatin1);
}

namespace {

// The inputs of the stage function: named as given, each opened when its
// turn comes (or open already) and read in sequence to its end.
class StageSource final : public MapSource {
 public:
  StageSource(const MapInput *inputs, int n) : inputs_(inputs), n_(n) {}
  ~StageSource() override { close(); }
  StageSource(const StageSource &) = delete;
  StageSource &operator=(const StageSource &) = delete;

  int count() const override { return n_; }
  std::string name(int i) const override { return inputs_[i].name; }
  std::string shown_name(int i) const override { return inputs_[i].name; }

  int open(int i, bool /*decompress*/, StageFailure *failure) override {
    name_ = inputs_[i].name;
    fd_ = inputs_[i].fd;
    if (fd_ < 0) fd_ = workfiles::open_path(name_, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      return setFailure(failure, "[Map:verbamill_map] Error opening mapper input file %s\n", name_);
    }
    return 0;
  }

  // Read in sequence to its end: an input that grows or shrinks while it
  // is mapped gives the bytes its reads find.
  bool positional(std::uint64_t * /*size*/, std::uint64_t * /*shown*/) const override {
    return false;
  }
  int release() override { return -1; }

  // In blocks of 64 KiB, as map_process_file reads.
  long read(unsigned char *buf, std::size_t n, StageFailure *failure) override {
    return map_read_input(fd_, name_, buf, std::min<std::size_t>(n, kIoChunk), failure);
  }

  bool changed() const override { return false; }

  void close() override {
    if (fd_ >= 0) workfiles::close_fd(fd_);
    fd_ = -1;
  }

 private:
  const MapInput *inputs_;
  const int n_;
  const char *name_ = nullptr;
  int fd_ = -1;
};

}  // namespace

long long map_inputs(const MapInput *inputs, int n, bool multiple_mappers, routing::LoadTable *load,
                     WordRule rule) {
  // The calling thread alone: every piece is read, scanned and committed
  // in turn, as a pool without threads runs its tasks.
  WorkerPool pool(0);
  StageSource source(inputs, n);
  MapSettings settings;
  settings.multiple = multiple_mappers;
  settings.rule = rule;
  settings.write_block = kIoChunk - 1;  // map_process_file's buffer holds 65535 bytes at most
  long long total = 0;
  StageFailure failure;
  if (map_run(&pool, MapTuning{}, workfiles::stage_work_dir(), &source, settings, 0, load, &total,
              nullptr, &failure) != 0) {
    raiseFailure(failure);
  }
  return total;
}

long long verbamill_mapper(int ninputfiles, const char *const *input_files, bool multiple_mappers) {
  // The size is at least 1, so a call without inputs gets an array too, and null is left to mean a
  // failed allocation.
  std::unique_ptr<MapInput[]> inputs(new (std::nothrow)
                                         MapInput[ninputfiles > 0 ? ninputfiles : 1]);
  if (!inputs) {
    errno = ENOMEM;
    Error("[Map:verbamill_map] Out of memory for the input list.\n");
  }
  // The descriptor -1 makes map_inputs open each name when its turn comes, so a long list does not
  // hold all its files open at once.
  for (int i = 0; i < ninputfiles; ++i) inputs[i] = {input_files[i], -1};
  return map_inputs(inputs.get(), ninputfiles, multiple_mappers, nullptr);
}
