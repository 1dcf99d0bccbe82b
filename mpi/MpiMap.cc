// The map side of VerbamillMPI: nominal pieces, split points found with
// pread, and the scan of a share, or of a whole input read in sequence,
// into a word table.

#include "MpiMap.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "Decompress.h"
#include "FileIo.h"
#include "Quoting.h"
#include "StageProgress.h"
#include "WorkFiles.h"

namespace {

// Bytes before a position that map_split_point may look at: the most any
// word rule needs.
constexpr std::size_t kLookBehind = kMaxCharBytes;

// Reads n bytes at off into buf, continuing short reads. Returns the bytes
// read (fewer than n only at the end of the file), or -1 with errno.
long long read_at(int fd, unsigned char *buf, std::size_t n, std::uint64_t off) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t k = workfiles::pread_some(fd, buf + got, n - got, static_cast<off_t>(off + got));
    if (k < 0) return -1;
    if (k == 0) break;
    got += static_cast<std::size_t>(k);
  }
  return static_cast<long long>(got);
}

// Sets *failure to the read of name at byte off that failed with errno,
// the run ending with that code. Returns -1.
int read_failure(const char *name, std::uint64_t off, StageFailure *failure) {
  const int code = errno;
  setFailure(failure, "cannot read %s at byte %llu: %s", shell_quoted(name).c_str(),
             static_cast<unsigned long long>(off), std::strerror(code));
  failure->code = code != 0 ? code : 1;
  return -1;
}

// Reads exactly n bytes at off, the input being size bytes long: a read
// that ends early means the input shrank since it was checked.
int read_exact(int fd, const char *name, unsigned char *buf, std::size_t n, std::uint64_t off,
               std::uint64_t size, StageFailure *failure) {
  const long long got = read_at(fd, buf, n, off);
  if (got < 0) return read_failure(name, off, failure);
  if (static_cast<std::size_t>(got) < n) {
    errno = 0;  // status 1
    return setFailure(failure, "%s ended at byte %llu, before the %llu bytes it had when checked",
                      shell_quoted(name).c_str(),
                      static_cast<unsigned long long>(off + static_cast<std::uint64_t>(got)),
                      static_cast<unsigned long long>(size));
  }
  return 0;
}

}  // namespace

std::uint64_t nominal_start(std::uint64_t total, int rank, int nranks) {
  const auto r = static_cast<std::uint64_t>(rank);
  const auto n = static_cast<std::uint64_t>(nranks);
  // total * rank / nranks, split so that no product exceeds 64 bits:
  // (q * n + m) * r / n = q * r + m * r / n, with m < n.
  return total / n * r + total % n * r / n;
}

ByteRange nominal_piece(std::uint64_t base, std::uint64_t size, std::uint64_t total, int rank,
                        int nranks) {
  const auto clamp = [&](std::uint64_t at) {
    if (at <= base) return std::uint64_t{0};
    return at - base >= size ? size : at - base;
  };
  return {clamp(nominal_start(total, rank, nranks)), clamp(nominal_start(total, rank + 1, nranks))};
}

int find_split_point(int fd, const char *name, std::uint64_t size, std::uint64_t at,
                     const ScanTables &tables, unsigned char *buf, std::size_t cap,
                     std::uint64_t *out, StageFailure *failure) {
  if (at == 0 || at >= size) {
    *out = at;
    return 0;
  }
  // buf holds the input's bytes from window on; position p of the input is
  // position p - window of buf. The window starts early enough for every
  // byte map_split_point looks at (map_split_point counts from the start
  // of buf, which is the input's start when the window is there).
  std::uint64_t window = at > kLookBehind ? at - kLookBehind : 0;
  std::uint64_t p = at;
  for (;;) {
    const std::uint64_t want = size - window < cap ? size - window : cap;
    if (read_exact(fd, name, buf, static_cast<std::size_t>(want), window, size, failure) != 0) {
      return -1;
    }
    const std::uint64_t window_end = window + want;
    for (; p <= window_end && p < size; ++p) {
      if (map_split_point(buf, static_cast<std::size_t>(p - window), tables)) {
        *out = p;
        return 0;
      }
    }
    if (p >= size) {
      *out = size;
      return 0;
    }
    window = window_end - kLookBehind;
  }
}

int share_of_piece(int fd, const char *name, std::uint64_t size, ByteRange piece,
                   const ScanTables &tables, unsigned char *buf, std::size_t cap, ByteRange *share,
                   StageFailure *failure) {
  if (piece.from == piece.to) {
    share->from = share->to = 0;  // no nominal bytes here: nothing to read
    return 0;
  }
  if (find_split_point(fd, name, size, piece.from, tables, buf, cap, &share->from, failure) != 0 ||
      find_split_point(fd, name, size, piece.to, tables, buf, cap, &share->to, failure) != 0) {
    return -1;
  }
  return 0;
}

Status share_scan_init(ShareScan *scan, WordRule rule) {
  if (!build_scan_tables(&scan->tables, rule).ok()) {
    return Status::Failure(ENOMEM, "out of memory for the letter tables: %s",
                           std::strerror(ENOMEM));
  }
  scan->rules = count_rules(scan->tables);
  return Status::OK();
}

int map_buffers_init(MapBuffers *b, std::size_t block) {
  *b = MapBuffers{};
  b->block = block;
  b->in = static_cast<unsigned char *>(std::malloc(block));
  if (b->in == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

void map_buffers_free(MapBuffers *b) {
  std::free(b->in);
  *b = MapBuffers{};
}

namespace {

int out_of_memory(StageFailure *failure) {
  errno = ENOMEM;
  return setFailure(failure, "out of memory for the words' counts: %s", std::strerror(ENOMEM));
}

// Counts the words of one block of a scan; last: it ends the input.
int count_block(MapScanner *s, const ShareScan &scan, const unsigned char *data, std::size_t n,
                bool last, WordTable *table, std::uint64_t *words, StageFailure *failure) {
  std::uint64_t found = 0;
  const int rc = count_scan(s, scan.rules, data, n, last, table, &found);
  *words += found;
  return rc != 0 ? out_of_memory(failure) : 0;
}

}  // namespace

int map_share(int fd, const char *name, std::uint64_t size, ByteRange share, const ShareScan &scan,
              MapBuffers *buffers, WordTable *table, MapTally *tally, StageFailure *failure) {
  if (share.from >= share.to) return 0;
  MapScanner scanner;
  map_scan_begin(&scanner, &scan.tables);
  std::uint64_t words = 0;
  for (std::uint64_t at = share.from; at < share.to;) {
    const std::uint64_t left = share.to - at;
    const std::size_t n = left < buffers->block ? static_cast<std::size_t>(left) : buffers->block;
    if (read_exact(fd, name, buffers->in, n, at, size, failure) != 0) return -1;
    stage_progress::advance(n);
    at += n;
    if (count_block(&scanner, scan, buffers->in, n, at == size, table, &words, failure) != 0) {
      return -1;
    }
  }
  tally->words += words;
  tally->bytes += share.to - share.from;
  return 0;
}

int map_whole_input(int fd, const char *name, const ShareScan &scan, MapBuffers *buffers,
                    WordTable *table, MapTally *tally, StageFailure *failure) {
  MapScanner scanner;
  map_scan_begin(&scanner, &scan.tables);
  std::uint64_t words = 0;
  std::uint64_t at = 0;
  for (;;) {
    const ssize_t n = workfiles::read_some(fd, buffers->in, buffers->block);
    if (n < 0) return read_failure(name, at, failure);
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    stage_progress::advance(got);
    at += got;
    if (count_block(&scanner, scan, buffers->in, got, false, table, &words, failure) != 0) {
      return -1;
    }
  }
  // The end of the input: the word and the cut character the scan holds.
  if (count_block(&scanner, scan, buffers->in, 0, true, table, &words, failure) != 0) return -1;
  tally->words += words;
  tally->bytes += at;
  return 0;
}

int map_decoded_input(int fd, const char *name, const ShareScan &scan, MapBuffers *buffers,
                      WordTable *table, MapTally *tally, std::uint64_t *file_bytes,
                      StageFailure *failure) {
  // Enough of the first bytes to tell a magic number, unless the input
  // ends first.
  unsigned char head[kMaxMagicBytes];
  std::size_t head_len = 0;
  while (head_len < sizeof head) {
    const ssize_t n = workfiles::read_some(fd, head + head_len, sizeof head - head_len);
    if (n < 0) return read_failure(name, head_len, failure);
    if (n == 0) break;
    head_len += static_cast<std::size_t>(n);
  }
  const std::unique_ptr<Decoder> decoder(new (std::nothrow) Decoder);
  if (!decoder) return out_of_memory(failure);
  const auto decode_failure = [&]() {
    errno = decoder->error().code;
    setFailure(failure, "%s", decoder->error().message);
    failure->code = decoder->error().code != 0 ? decoder->error().code : 1;
    return -1;
  };
  if (decoder->open(sniff_input(head, head_len), fd, name, head, head_len) != 0) {
    return decode_failure();
  }
  MapScanner scanner;
  map_scan_begin(&scanner, &scan.tables);
  std::uint64_t words = 0;
  std::uint64_t shown = 0;  // bytes of the file the progress counters have had
  for (;;) {
    const long n = decoder->read(buffers->in, buffers->block);
    if (n < 0) return decode_failure();
    stage_progress::advance(decoder->input_offset() - shown);
    shown = decoder->input_offset();
    if (n == 0) break;
    if (count_block(&scanner, scan, buffers->in, static_cast<std::size_t>(n), false, table, &words,
                    failure) != 0) {
      return -1;
    }
  }
  if (count_block(&scanner, scan, buffers->in, 0, true, table, &words, failure) != 0) return -1;
  tally->words += words;
  tally->bytes += decoder->input_offset();
  if (file_bytes != nullptr) *file_bytes = decoder->input_offset();
  return 0;
}
