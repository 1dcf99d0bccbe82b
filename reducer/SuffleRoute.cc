// Shuffle stage, routing and batches: reading map lines, hashing records to
// their reducer, each reducer's table of distinct lines, the shared output
// buffer and the sorted spill of a batch.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "Errors.h"
#include "FileIo.h"
#include "LineReader.h"
#include "LineScan.h"
#include "Map.h"
#include "Routing.h"
#include "Suffle.h"
#include "SuffleState.h"
#include "WorkDir.h"
#include "WorkFiles.h"

using workfiles::kBatchRecords;
using workfiles::kIoChunk;
using workfiles::kLineBytes;
using workfiles::kMaxLineBytes;
using workfiles::kMaxReducers;
using workfiles::kStageNameBytes;

int num_reducers;
int nlines[kMaxReducers];
int batch_count[kMaxReducers];
char *buffer[kMaxReducers][kBatchRecords];

// Storage of distinct lines: blocks that entries are appended to; an entry
// never spans two blocks, so a stored line never moves.
struct BatchBlock {
  BatchBlock *next;
  std::size_t used;
  std::size_t cap;
  // the entries follow
};

namespace {

// An entry of a batch table: this header, then the line and its NUL.
struct EntryHeader {
  unsigned int hash;             // hash of the whole line
  unsigned int len : 8;          // bytes of the line (at most 255)
  unsigned int count_high : 24;  // a counted table's sums: bits 32 and up
  unsigned int count;            // records of the batch with this line, or the
                                 //   low 32 bits of a counted table's sum
  unsigned int slot;             // its place in the slot table
};
constexpr int kCountLowBits = 32;
// The largest count a counted record adds at once (more than any piece of
// input holds), so that no batch's sum passes 56 bits.
constexpr std::uint64_t kMostRecordCount = std::uint64_t{1} << 24;
constexpr std::size_t kHeaderBytes = sizeof(EntryHeader);
constexpr std::size_t kEntryAlign = alignof(EntryHeader);
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
constexpr std::size_t kBlockHeaderBytes =
    (sizeof(BatchBlock) + kEntryAlign - 1) / kEntryAlign * kEntryAlign;
constexpr unsigned int kFirstSlots = 1024;
constexpr int kFirstLines = 1024;
static_assert((kFirstSlots & (kFirstSlots - 1)) == 0, "slot tables are powers of two");

EntryHeader *header_of(const char *text) {
  return reinterpret_cast<EntryHeader *>(const_cast<char *>(text) - kHeaderBytes);
}

char *block_data(BatchBlock *b) { return reinterpret_cast<char *>(b) + kBlockHeaderBytes; }

unsigned int home_slot(unsigned int hash, unsigned int nslots) {
  // Fibonacci hashing spreads the djb2 values over the table.
  return static_cast<unsigned int>(
      (static_cast<unsigned long long>(hash * routing::kFibonacciMultiplier) * nslots) >> 32);
}

// Room for an entry of size bytes, from the current block or a new one.
char *entry_room(BatchTable *t, std::size_t size) {
  BatchBlock *b = t->current;
  while (b != nullptr && b->used + size > b->cap) {
    b = b->next;
    if (b != nullptr) b->used = 0;  // a block kept from an earlier batch
  }
  if (b == nullptr) {
    const std::size_t cap = kBlockBytes - kBlockHeaderBytes;
    void *const mem = std::malloc(kBlockBytes);
    if (mem == nullptr) return nullptr;
    b = static_cast<BatchBlock *>(mem);
    b->next = nullptr;
    b->used = 0;
    b->cap = cap;
    if (t->current == nullptr) {
      t->blocks = b;
    } else {
      BatchBlock *last = t->current;
      while (last->next != nullptr) last = last->next;
      last->next = b;
    }
  }
  t->current = b;
  char *const at = block_data(b) + b->used;
  b->used += size;
  return at;
}

// Puts text into the first free slot of its chain and records where.
// Slots in a page of memory (the smallest page).
constexpr std::size_t kSlotsPerPage = 4096 / sizeof(std::uint64_t);
// How many lines ahead a spill fetches the line it will write.
constexpr int kPrefetchLines = 8;
constexpr int kSlotHashShift = 32;
constexpr std::uint64_t kSlotIndexMask = 0xFFFFFFFFu;

// Puts line d into the first free slot of its chain and records where.
void place(BatchTable *t, int d) {
  EntryHeader *const head = header_of(t->lines[d]);
  unsigned int i = home_slot(head->hash, t->nslots);
  while (t->slots[i] != 0) i = (i + 1) & (t->nslots - 1);
  t->slots[i] = (static_cast<std::uint64_t>(head->hash) << kSlotHashShift) |
                static_cast<std::uint64_t>(d + 1);
  head->slot = i;
}

// Doubles the slot table when another line would fill it past half.
bool grow_slots(BatchTable *t) {
  if (t->nslots != 0 && static_cast<unsigned int>(t->ndistinct + 1) * 2 <= t->nslots) return true;
  const unsigned int n = t->nslots == 0 ? kFirstSlots : t->nslots * 2;
  auto *const slots = static_cast<std::uint64_t *>(std::calloc(n, sizeof(std::uint64_t)));
  if (slots == nullptr) return false;
  // Each page written before any probe reads it: a page of calloc's that is
  // read first maps the shared zero page, and the write that follows
  // replaces it at the price of flushing it from every processor's TLB,
  // one interrupt each. (Volatile: the compiler would drop stores of zeros
  // into memory from calloc.)
  volatile std::uint64_t *const touch = slots;
  for (std::size_t i = 0; i < n; i += kSlotsPerPage) touch[i] = 0;
  std::free(t->slots);
  t->slots = slots;
  t->nslots = n;
  for (int d = 0; d < t->ndistinct; ++d) place(t, d);
  return true;
}

bool grow_lines(BatchTable *t) {
  if (t->ndistinct < t->lines_cap) return true;
  if (!t->owns_lines) return false;  // a fixed array is never outgrown
  const int n = t->lines_cap == 0 ? kFirstLines : t->lines_cap * 2;
  char **const lines =
      static_cast<char **>(std::realloc(t->lines, static_cast<std::size_t>(n) * sizeof(char *)));
  if (lines == nullptr) return false;
  t->lines = lines;
  t->lines_cap = n;
  return true;
}

constexpr const char kWriteError[] = "[Suffle:write_line] Error writting suffle result (1).\n";
// A line goes into the output buffer while its newline lands at this index
// or lower, so the buffer never holds more than 65535 bytes.
constexpr int kOutLastIndex = kIoChunk - 2;

int write_out(OutBuf *o, StageFailure *failure) {
  const std::size_t n = static_cast<std::size_t>(o->pos);
  const int rc = o->offset < 0 ? workfiles::write_full(o->fd, o->buf, n)
                               : workfiles::pwrite_full(o->fd, o->buf, n, o->offset);
  if (rc != 0) return setFailure(failure, "%s", kWriteError);
  if (o->offset >= 0) o->offset += static_cast<off_t>(n);
  o->written += static_cast<off_t>(n);
  o->pos = 0;
  return 0;
}

// The module's process-wide state: each reducer's table (its lines in
// buffer[r]), the sort scratch and the shared output buffer.
struct SequentialState {
  BatchTable tables[kMaxReducers];
  SortScratch sort;
  OutBuf out;
  bool ready = false;
};

SequentialState &state() {
  static SequentialState s;
  if (!s.ready) {
    for (int r = 0; r < kMaxReducers; ++r) batch_table_init(&s.tables[r], buffer[r], kBatchRecords);
    s.ready = true;
  }
  return s;
}

}  // namespace

void batch_table_init(BatchTable *t, char **fixed, int cap) {
  *t = BatchTable{};
  if (fixed != nullptr) {
    t->lines = fixed;
    t->lines_cap = cap;
    t->owns_lines = false;
  } else {
    t->owns_lines = true;
  }
}

void batch_table_free(BatchTable *t) {
  const bool counted = t->counted;
  BatchBlock *b = t->blocks;
  while (b != nullptr) {
    BatchBlock *const next = b->next;
    std::free(b);
    b = next;
  }
  std::free(t->slots);
  if (t->owns_lines) {
    std::free(t->lines);
    batch_table_init(t, nullptr, 0);
  } else {
    batch_table_init(t, t->lines, t->lines_cap);
  }
  t->counted = counted;
}

void batch_table_clear(BatchTable *t) {
  // Slot by slot while they are few; past that, the whole table at once
  // is cheaper than a write to a random place per line.
  constexpr unsigned int kClearAllShare = 16;
  if (static_cast<unsigned int>(t->ndistinct) > t->nslots / kClearAllShare) {
    std::memset(t->slots, 0, static_cast<std::size_t>(t->nslots) * sizeof(std::uint64_t));
  } else {
    for (int d = 0; d < t->ndistinct; ++d) t->slots[header_of(t->lines[d])->slot] = 0;
  }
  t->ndistinct = 0;
  t->records = 0;
  t->current = t->blocks;
  if (t->current != nullptr) t->current->used = 0;
}

namespace {

void add_count(EntryHeader *head, std::uint64_t n) {
  const std::uint64_t sum =
      ((static_cast<std::uint64_t>(head->count_high) << kCountLowBits) | head->count) + n;
  head->count = static_cast<unsigned int>(sum);
  head->count_high = static_cast<unsigned int>(sum >> kCountLowBits);
}

}  // namespace

namespace {

// The record key "word 1" of a counted record of a counted table: its word
// (the word_len bytes at line) and the occurrences n it adds. False for a
// line the table keeps as it came.
bool counted_key(const char *line, std::size_t len, std::size_t *word_len, std::uint64_t *n) {
  return counted_record_parts(line, len, word_len, n) && *n <= kMostRecordCount;
}

// True when the entry text (klen bytes, record_key_length of word_len) is
// the record key of the word_len bytes at word.
bool is_key_of(const char *text, const char *word, std::size_t word_len) {
  return workfiles::equal_bytes(text, word, word_len) &&
         std::memcmp(text + word_len, workfiles::kMapRecordSuffix,
                     record_key_length(word_len) - word_len) == 0;
}

}  // namespace

unsigned int batch_table_hash(bool counted, const char *line, const LineHashes &h) {
  std::size_t word_len = 0;
  std::uint64_t n = 0;
  if (!counted || !counted_key(line, h.len, &word_len, &n)) return h.line;
  // The hash of "word 1" goes on from that of its word: the routing hash
  // when the word is the line's first.
  unsigned int k = h.word_len == word_len ? h.word : routing::djb2(line, word_len);
  for (std::size_t i = word_len; i < record_key_length(word_len); ++i) {
    k = routing::djb2_step(k, workfiles::kMapRecordSuffix[i - word_len]);
  }
  return k;
}

int batch_table_add(BatchTable *t, const char *line, const LineHashes &h) {
  return batch_table_add_hashed(t, line, h.len, batch_table_hash(t->counted, line, h));
}

int batch_table_add_hashed(BatchTable *t, const char *line, std::size_t len, unsigned int hash) {
  // A counted table keeps a word's records as its record key "word 1".
  std::size_t word_len = 0;
  std::uint64_t n = 1;
  const bool keyed = t->counted && counted_key(line, len, &word_len, &n);
  const std::size_t klen = keyed ? record_key_length(word_len) : len;
  if (t->nslots != 0) {
    for (unsigned int i = home_slot(hash, t->nslots);; i = (i + 1) & (t->nslots - 1)) {
      const std::uint64_t slot = t->slots[i];
      if (slot == 0) break;
      if (static_cast<unsigned int>(slot >> kSlotHashShift) != hash) continue;
      char *const text = t->lines[(slot & kSlotIndexMask) - 1];
      EntryHeader *const head = header_of(text);
      if (head->len != klen) continue;
      if (keyed ? is_key_of(text, line, word_len) : workfiles::equal_bytes(text, line, len)) {
        if (t->counted) {
          add_count(head, n);
        } else {
          ++head->count;
        }
        ++t->records;
        return 0;
      }
    }
  }
  if (!grow_slots(t) || !grow_lines(t)) {
    errno = ENOMEM;
    return -1;
  }
  const std::size_t size = (kHeaderBytes + klen + 1 + kEntryAlign - 1) / kEntryAlign * kEntryAlign;
  char *const entry = entry_room(t, size);
  if (entry == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  EntryHeader *const head = reinterpret_cast<EntryHeader *>(entry);
  head->hash = hash;
  head->len = static_cast<unsigned int>(klen);
  head->count = 0;
  head->count_high = 0;
  add_count(head, n);
  char *const text = entry + kHeaderBytes;
  if (keyed) {
    record_key_of(line, word_len, text);
  } else {
    std::memcpy(text, line, len);
    text[klen] = '\0';
  }
  t->lines[t->ndistinct] = text;
  place(t, t->ndistinct++);
  ++t->records;
  return 0;
}

void batch_table_prefetch(const BatchTable *t, unsigned int hash) {
  if (t->nslots != 0) __builtin_prefetch(t->slots + home_slot(hash, t->nslots));
}

unsigned int batch_line_records(const char *text) { return header_of(text)->count; }

std::uint64_t batch_line_count(const char *text) {
  const EntryHeader *const head = header_of(text);
  return (static_cast<std::uint64_t>(head->count_high) << kCountLowBits) | head->count;
}

std::size_t batch_line_length(const char *text) { return header_of(text)->len; }

int outbuf_line(OutBuf *o, const char *line, std::size_t len, StageFailure *failure) {
  const int n = static_cast<int>(len);
  if (o->pos > 0 && o->pos + n > kOutLastIndex && write_out(o, failure) != 0) return -1;
  std::memcpy(o->buf + o->pos, line, len);
  o->buf[o->pos + n] = '\n';
  o->pos += n + 1;
  return 0;
}

int outbuf_lines(OutBuf *o, const char *line, std::size_t len, unsigned long long count,
                 StageFailure *failure) {
  for (; count > 0; --count) {
    if (outbuf_line(o, line, len, failure) != 0) return -1;
  }
  return 0;
}

int outbuf_counted(OutBuf *o, const char *text, std::size_t len, std::uint64_t count,
                   StageFailure *failure) {
  // Only a record key "word 1" turns into counted records; any other line
  // (cut in its word) is written count times, as it came.
  const std::uint64_t most =
      is_record_key(text, len) ? counted_record_most(len - kRecordKeySuffixLen) : 0;
  if (most == 0) return outbuf_lines(o, text, len, count, failure);
  // One record at a time, as the combining map formats them.
  const std::size_t word = len - kRecordKeySuffixLen;
  char line[kLineBytes + std::numeric_limits<std::uint64_t>::digits10 + 2];
  while (count > 0) {
    const std::uint64_t n = std::min(count, most);
    std::uint64_t records = 0;
    const std::size_t k = map_counted_records(text, word, n, line, &records);
    if (outbuf_line(o, line, k - 1, failure) != 0) return -1;  // without its newline
    count -= n;
  }
  return 0;
}

int outbuf_flush(OutBuf *o, StageFailure *failure) {
  if (o->pos > 0) return write_out(o, failure);
  return 0;
}

namespace {

// Takes the samples of a table in line order, line by line: each line at
// which the lines written before it (a counted table's words, one each)
// pass another share of them all.
class Sampler {
 public:
  Sampler(const BatchTable &t, const OutBuf *out, BatchSamples *samples)
      : samples_(samples),
        out_(out),
        shares_(samples != nullptr && samples->shares > 0
                    ? static_cast<std::uint64_t>(samples->shares)
                    : 0),
        total_(t.counted ? static_cast<std::uint64_t>(t.ndistinct)
                         : static_cast<std::uint64_t>(t.records)),
        counted_(t.counted) {
    if (samples_ == nullptr) return;
    samples_->lines.clear();
    samples_->offsets.clear();
    samples_->taken = shares_ > 0;
  }

  // Line text, the next in line order, is about to be written.
  void see(const char *text) {
    if (next_ >= shares_) return;
    if (seen_ * shares_ >= total_ * next_) {
      try {
        samples_->lines.emplace_back(text, batch_line_length(text));
        samples_->offsets.push_back(out_->written + out_->pos);
      } catch (const std::bad_alloc &) {
        // Without memory for them the merge reads its samples itself.
        samples_->taken = false;
        next_ = shares_;
        return;
      }
      while (next_ < shares_ && seen_ * shares_ >= total_ * next_) ++next_;
    }
    seen_ += counted_ ? 1 : batch_line_records(text);
  }

 private:
  BatchSamples *samples_;
  const OutBuf *out_;  // where the lines go: the offset of the next one
  std::uint64_t shares_;
  std::uint64_t total_;
  bool counted_;
  std::uint64_t seen_ = 0;
  std::uint64_t next_ = 1;  // the share whose beginning is looked for
};

}  // namespace

int spill_batch(const workfiles::WorkDir &wd, BatchTable *t, int r, int b, SortScratch *sort,
                OutBuf *out, StageFailure *failure, BatchSamples *samples) {
  if (t->records == 0) return 0;
  sort_lines(t->lines, t->ndistinct, sort);

  char name[kStageNameBytes];
  workfiles::batch_file_name(name, sizeof name, r, b);
  // A work directory of partial files gets a new file, named once whole
  // (begin_work_file); the stage functions' own one is emptied in place.
  workfiles::WorkFileOut file;
  if (wd.partial) {
    workfiles::begin_work_file(wd, name, &file);
  } else {
    file.fd = workfiles::create_work_file(wd, name);
  }
  if (file.fd < 0) {
    return setFailure(failure, "[Suffle:flush_batch] Error opening batch file %s.\n", name);
  }
  const auto give_up = [&] {
    if (wd.partial) {
      workfiles::abandon_work_file(wd, name, &file);
    } else {
      workfiles::close_fd(file.fd);
    }
    return -1;
  };
  out->fd = file.fd;
  out->offset = -1;
  out->pos = 0;
  out->written = 0;
  Sampler sampler(*t, out, samples);
  for (int d = 0; d < t->ndistinct; ++d) {
    // In sorted order the lines lie anywhere in the table's blocks: those
    // a few lines ahead are fetched while this one is written.
    if (d + kPrefetchLines < t->ndistinct)
      __builtin_prefetch(header_of(t->lines[d + kPrefetchLines]));
    const char *const text = t->lines[d];
    sampler.see(text);
    const std::size_t len = batch_line_length(text);
    const int rc = t->counted ? outbuf_counted(out, text, len, batch_line_count(text), failure)
                              : outbuf_lines(out, text, len, batch_line_records(text), failure);
    if (rc != 0) return give_up();
  }
  if (outbuf_flush(out, failure) != 0) return give_up();
  if (wd.partial) {
    if (workfiles::finish_work_file(wd, name, &file) != 0) return close_failure(name, failure);
  } else if (close_written(file.fd, name, failure) != 0) {
    return -1;
  }
  batch_table_clear(t);
  return 0;
}

int close_failure(const char *name, StageFailure *failure) {
  return setFailure(failure, "[Suffle:close] Error closing suffle work file %s.\n", name);
}

int close_written(int fd, const char *name, StageFailure *failure) {
  if (workfiles::close_fd(fd) == 0) return 0;
  return close_failure(name, failure);
}

void suffle_reset(int n) {
  SequentialState &s = state();
  num_reducers = n;
  for (int r = 0; r < kMaxReducers; ++r) {
    batch_table_clear(&s.tables[r]);
    nlines[r] = 0;
    batch_count[r] = 0;
  }
  s.out.pos = 0;
}

int read_map_line(MapFile *mf, char *line, int *len, StageFailure *failure) {
  const int rc =
      linereader::read_next_line(mf->fd, mf->buf, kIoChunk, &mf->pos, &mf->end, line, len);
  if (rc < 0) return setFailure(failure, "%s", kMapReadError);
  return rc;
}

int read_line_map(MapFile *mf, char *line) {
  int len = 0;
  StageFailure failure;
  const int rc = read_map_line(mf, line, &len, &failure);
  if (rc < 0) raiseFailure(failure);
  return rc;
}

void extract_word(const char *line, char *word) {
  int i = 0;
  while (!ends_record_word(line[i])) {
    word[i] = line[i];
    ++i;
  }
  word[i] = '\0';
}

unsigned int hash_word(const char *str) { return routing::djb2(str, std::strlen(str)); }

// The module's process-wide state as a routing run.
RouteRun &suffle_route_run() {
  static RouteRun run;
  SequentialState &st = state();
  run.wd = workfiles::stage_work_dir();
  run.nreducers = num_reducers;
  run.tables = st.tables;
  run.nlines = nlines;
  run.batch_count = batch_count;
  run.routed = nullptr;
  run.sort = &st.sort;
  run.out = &st.out;
  return run;
}

int route_spill(RouteRun *run, int r, StageFailure *failure) {
  if (run->nlines[r] == 0) return 0;
  if (spill_batch(run->wd, &run->tables[r], r, run->batch_count[r]++, run->sort, run->out,
                  failure) != 0) {
    return -1;
  }
  run->nlines[r] = 0;
  return 0;
}

int route_line(RouteRun *run, const char *line, const LineHashes &h, StageFailure *failure) {
  const int r = routing::reducer_of(h.word, run->nreducers);
  if (batch_table_add(&run->tables[r], line, h) != 0) {
    return setFailure(failure, "[Suffle:add_line] Out of memory for the batch lines.\n");
  }
  if (run->routed != nullptr) ++run->routed[r];
  if (++run->nlines[r] >= kBatchRecords) return route_spill(run, r, failure);
  return 0;
}

void add_hashed_line(const char *line, const LineHashes &h) {
  StageFailure failure;
  if (route_line(&suffle_route_run(), line, h, &failure) != 0) raiseFailure(failure);
}

void add_line(const char *line) { add_hashed_line(line, hash_record_line(line, kMaxLineBytes)); }

int cmp_lines(const void *a, const void *b) {
  return line_order(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

void flush_batch(int r) {
  StageFailure failure;
  if (route_spill(&suffle_route_run(), r, &failure) != 0) raiseFailure(failure);
}

void write_line(int fd, const char *line) {
  OutBuf &out = state().out;
  out.fd = fd;
  out.offset = -1;
  StageFailure failure;
  if (outbuf_line(&out, line, strnlen(line, kMaxLineBytes), &failure) != 0) raiseFailure(failure);
}

void flush_batch_out(int fd) {
  OutBuf &out = state().out;
  out.fd = fd;
  out.offset = -1;
  StageFailure failure;
  if (outbuf_flush(&out, &failure) != 0) raiseFailure(failure);
}
