// Shuffle stage: hash partitioning of map records, sorted batch spills, the
// shared output buffer, the heap merge of each reducer's batch files and the
// stage driver that reads the map files round-robin.

#include "Suffle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Errors.h"
#include "StageTimer.h"

using workfiles::kBatchRecords;
using workfiles::kIoChunk;
using workfiles::kLineBytes;
using workfiles::kMaxBatchFiles;
using workfiles::kMaxLineBytes;
using workfiles::kMaxMapFiles;
using workfiles::kMaxReducers;
using workfiles::kStageNameBytes;

int num_reducers;
int nlines[kMaxReducers];
int batch_count[kMaxReducers];
char *buffer[kMaxReducers][kBatchRecords];

namespace {

constexpr unsigned int kHashSeed = 5381;
constexpr unsigned int kHashMultiplier = 33;
// A line goes into the output buffer while its newline lands at this index
// or lower, so the buffer never holds more than 65535 bytes.
constexpr int kOutLastIndex = kIoChunk - 2;

// Each reducer's batch keeps every distinct line once, with the number of
// records that carry it: equal bytes always collate equal, so a spill sorts
// the distinct lines and writes each one as often as it occurred. An entry
// of the pool is a header followed by the line and its NUL; entries stand
// one after the other, so a batch touches only the memory its distinct lines
// take. Zero-initialised static storage: untouched pages take no memory.
struct EntryHeader {
  unsigned int hash;   // hash of the whole line
  unsigned int len;    // bytes of the line
  unsigned int count;  // records of the batch with this line
  unsigned int slot;   // its place in the reducer's slot table
};
constexpr std::size_t kHeaderBytes = sizeof(EntryHeader);
constexpr std::size_t kEntryAlign = alignof(EntryHeader);
// A full batch of distinct lines of the longest length still fits.
constexpr std::size_t kPoolBytes =
    static_cast<std::size_t>(kBatchRecords) * (kHeaderBytes + kLineBytes);
alignas(EntryHeader) char line_pool[kMaxReducers][kPoolBytes];
std::size_t pool_used[kMaxReducers];

// Open-addressing table of each reducer's distinct lines: pool offset + 1,
// or 0 for a free slot. Twice as many slots as a batch has records.
constexpr unsigned int kSlotBits = 19;
constexpr unsigned int kSlots = 1u << kSlotBits;
static_assert(kSlots >= 2u * kBatchRecords);
unsigned int slots[kMaxReducers][kSlots];
int ndistinct[kMaxReducers];

EntryHeader *header_of(char *line) {
  return reinterpret_cast<EntryHeader *>(line - kHeaderBytes);
}

unsigned int home_slot(unsigned int hash) {
  return (hash * 0x9E3779B1u) >> (32 - kSlotBits);  // Fibonacci hashing
}

// The line of reducer r's batch equal to line (len bytes, hash h), entered
// as a new distinct line when the batch does not hold it yet.
char *intern_line(int r, const char *line, std::size_t len, unsigned int h) {
  unsigned int i = home_slot(h);
  for (;; i = (i + 1) & (kSlots - 1)) {
    const unsigned int at = slots[r][i];
    if (at == 0) break;
    char *const entry = line_pool[r] + (at - 1);
    EntryHeader *const head = reinterpret_cast<EntryHeader *>(entry);
    char *const text = entry + kHeaderBytes;
    if (head->hash == h && head->len == len && std::memcmp(text, line, len) == 0) {
      return text;
    }
  }
  const std::size_t offset = pool_used[r];
  char *const entry = line_pool[r] + offset;
  EntryHeader *const head = reinterpret_cast<EntryHeader *>(entry);
  head->hash = h;
  head->len = static_cast<unsigned int>(len);
  head->count = 0;
  head->slot = i;
  char *const text = entry + kHeaderBytes;
  std::memcpy(text, line, len);
  text[len] = '\0';
  const std::size_t size = kHeaderBytes + len + 1;
  pool_used[r] = offset + (size + kEntryAlign - 1) / kEntryAlign * kEntryAlign;
  slots[r][i] = static_cast<unsigned int>(offset) + 1;
  buffer[r][ndistinct[r]++] = text;
  return text;
}

// Forgets reducer r's batch.
void clear_batch(int r) {
  for (int d = 0; d < ndistinct[r]; ++d) slots[r][header_of(buffer[r][d])->slot] = 0;
  ndistinct[r] = 0;
  nlines[r] = 0;
  pool_used[r] = 0;
}

// The shared output buffer of batch and shuffle files.
char outbuf[kIoChunk];
int outpos;

// A word ends at a NUL or a blank: b & 0xDF is 0 exactly for those two.
bool is_word_end(char b) { return (static_cast<unsigned char>(b) & 0xDF) == 0; }

// One step of djb2 with the byte taken as signed: 0xC3 adds -61, modulo 2^32.
unsigned int djb2_step(unsigned int h, char b) {
  return h * kHashMultiplier + static_cast<unsigned int>(static_cast<signed char>(b));
}

constexpr const char *kWriteError =
    "[Suffle:write_line] Error writting suffle result (1).\n";

// Reads the next line from fd through buf/pos/end into line (at most 255
// bytes kept, the rest of a longer line skipped through its newline).
// Returns 1 for a line, 0 at the end of the file, -1 for a failed read.
int read_line(int fd, char *buf, int *pos, int *end, char *line) {
  int stored = 0;
  for (;;) {
    if (*pos >= *end) {
      const ssize_t n = workfiles::read_some(fd, buf, kIoChunk);
      if (n == 0) return 0;
      if (n < 0) return -1;
      *end = static_cast<int>(n);
      *pos = 0;
    }
    const char *const start = buf + *pos;
    const std::size_t avail = static_cast<std::size_t>(*end - *pos);
    const char *const nl =
        static_cast<const char *>(std::memchr(start, '\n', avail));
    const std::size_t seg = nl != nullptr ? static_cast<std::size_t>(nl - start) : avail;
    const std::size_t take =
        std::min(seg, static_cast<std::size_t>(kMaxLineBytes - stored));
    std::memcpy(line + stored, start, take);
    stored += static_cast<int>(take);
    if (nl != nullptr) {
      *pos = static_cast<int>(nl - buf) + 1;
      line[stored] = '\0';
      return 1;
    }
    *pos = *end;
  }
}

// Ends the run through Error when the counts do not fit the stage's tables.
void check_counts(int num_maps, int nreducers) {
  if (num_maps < 0 || num_maps > kMaxMapFiles) {
    errno = EINVAL;
    formatMessage(MsgError, sizeof MsgError,
                  "[Suffle:suffle_process_files] Invalid number of map files "
                  "(%d, 0 to %d allowed).\n",
                  num_maps, kMaxMapFiles);
    Error(MsgError);
  }
  if (nreducers < 1 || nreducers > kMaxReducers) {
    errno = EINVAL;
    formatMessage(MsgError, sizeof MsgError,
                  "[Suffle:suffle_process_files] Invalid number of reducers "
                  "(%d, 1 to %d allowed).\n",
                  nreducers, kMaxReducers);
    Error(MsgError);
  }
}

// Collation keys. strcmp of two strxfrm keys has the sign that strcoll gives
// the two lines, so lines are sorted and merged by keys computed once per
// distinct line instead of collating a pair at every comparison. When memory
// for keys cannot be had, the plain strcoll comparisons are used instead.
constexpr std::size_t kMaxKeyArena = std::size_t{64} << 20;

// A growable buffer for keys.
struct KeyBuffer {
  char *data = nullptr;
  std::size_t size = 0;
};

// Stores the key of line at offset at of *buf; returns the key's length, or
// -1 when the buffer cannot grow to hold it.
long store_key(KeyBuffer *buf, std::size_t at, const char *line) {
  for (;;) {
    const std::size_t room = buf->size - at;
    const std::size_t n = std::strxfrm(room > 0 ? buf->data + at : nullptr, line, room);
    if (n < room) return static_cast<long>(n);
    const std::size_t want = std::max(buf->size * 2, at + n + 1 + 4096);
    if (want > kMaxKeyArena) return -1;
    char *const grown = static_cast<char *>(std::realloc(buf->data, want));
    if (grown == nullptr) return -1;
    buf->data = grown;
    buf->size = want;
  }
}

// Sorts lines[0 .. n-1] by collation through their keys. Returns false, with
// lines untouched, when memory for the keys cannot be had.
bool sort_by_keys(char **lines, int n) {
  struct Keyed {
    std::size_t key;  // offset in the arena
    char *line;
  };
  static KeyBuffer arena;
  static Keyed *keyed = nullptr;
  static int keyed_cap = 0;
  if (n > keyed_cap) {
    Keyed *const grown =
        static_cast<Keyed *>(std::realloc(keyed, static_cast<std::size_t>(n) * sizeof(Keyed)));
    if (grown == nullptr) return false;
    keyed = grown;
    keyed_cap = n;
  }
  std::size_t used = 0;
  for (int i = 0; i < n; ++i) {
    const long len = store_key(&arena, used, lines[i]);
    if (len < 0) return false;
    keyed[i] = {used, lines[i]};
    used += static_cast<std::size_t>(len) + 1;
  }
  const char *const base = arena.data;
  std::sort(keyed, keyed + n, [base](const Keyed &a, const Keyed &b) {
    return std::strcmp(base + a.key, base + b.key) < 0;
  });
  for (int i = 0; i < n; ++i) lines[i] = keyed[i].line;
  return true;
}

// The heap's sift-down over any strict order of batch numbers: a child moves
// up only when it comes strictly first, the left one when both do and tie.
template <typename Before>
void sift_down(HeapNode *h, int size, int i, Before before) {
  for (;;) {
    const int l = 2 * i + 1;
    const int r = 2 * i + 2;
    int smallest = i;
    if (l < size && before(h[l].idx, h[i].idx)) smallest = l;
    if (r < size && before(h[r].idx, h[smallest].idx)) smallest = r;
    if (smallest == i) return;
    heap_swap(h, i, smallest);
    i = smallest;
  }
}

}  // namespace

int read_line_map(MapFile *mf, char *line) {
  // A failed read ends the file like its end does.
  return read_line(mf->fd, mf->buf, &mf->pos, &mf->end, line) == 1 ? 1 : 0;
}

void extract_word(const char *line, char *word) {
  int i = 0;
  while (!is_word_end(line[i])) {
    word[i] = line[i];
    ++i;
  }
  word[i] = '\0';
}

unsigned int hash_word(const char *str) {
  unsigned int h = kHashSeed;
  for (const char *p = str; *p != '\0'; ++p) h = djb2_step(h, *p);
  return h;
}

void add_line(const char *line) {
  // One pass over the line: hash_word of the word extract_word would take
  // (up to the first blank), then the same hash carried over the rest of the
  // line, which tells distinct lines apart.
  unsigned int word_hash = kHashSeed;
  std::size_t len = 0;
  for (; len < kMaxLineBytes && !is_word_end(line[len]); ++len) {
    word_hash = djb2_step(word_hash, line[len]);
  }
  const unsigned int r = word_hash % static_cast<unsigned int>(num_reducers);
  unsigned int line_hash = word_hash;
  for (; len < kMaxLineBytes && line[len] != '\0'; ++len) {
    line_hash = djb2_step(line_hash, line[len]);
  }
  char *const text = intern_line(static_cast<int>(r), line, len, line_hash);
  ++header_of(text)->count;
  ++nlines[r];
  if (nlines[r] >= kBatchRecords) flush_batch(static_cast<int>(r));
}

int cmp_lines(const void *a, const void *b) {
  return std::strcoll(*static_cast<char *const *>(a),
                      *static_cast<char *const *>(b));
}

void flush_batch(int r) {
  if (nlines[r] == 0) return;
  // buffer[r] holds the batch's distinct lines; sorting them sorts the batch,
  // whose equal lines are then written together.
  if (!sort_by_keys(buffer[r], ndistinct[r])) {
    std::qsort(buffer[r], static_cast<std::size_t>(ndistinct[r]), sizeof(char *),
               cmp_lines);
  }
  const int k = batch_count[r]++;
  char name[kStageNameBytes];
  workfiles::batch_file_name(name, sizeof name, r, k);
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, workfiles::kFileMode);
  if (fd < 0) {
    formatMessage(MsgError, sizeof MsgError,
                  "[Suffle:flush_batch] Error opening batch file %s.\n", name);
    Error(MsgError);
  }
  for (int d = 0; d < ndistinct[r]; ++d) {
    const char *const text = buffer[r][d];
    for (unsigned int n = header_of(buffer[r][d])->count; n > 0; --n) write_line(fd, text);
  }
  flush_batch_out(fd);
  ::close(fd);
  clear_batch(r);
}

void write_line(int fd, const char *line) {
  const int len = static_cast<int>(strnlen(line, kMaxLineBytes));
  if (outpos > 0 && outpos + len > kOutLastIndex) {
    if (workfiles::write_full(fd, outbuf, static_cast<std::size_t>(outpos)) != 0) {
      Error(kWriteError);
    }
    outpos = 0;
  }
  std::memcpy(outbuf + outpos, line, static_cast<std::size_t>(len));
  outbuf[outpos + len] = '\n';
  outpos += len + 1;
}

void flush_batch_out(int fd) {
  if (outpos > 0) {
    if (workfiles::write_full(fd, outbuf, static_cast<std::size_t>(outpos)) != 0) {
      Error(kWriteError);
    }
    outpos = 0;
  }
}

int read_line_batch(BatchFile *bf) {
  const int rc = read_line(bf->fd, bf->buf, &bf->pos, &bf->end, bf->line);
  if (rc < 0) Error("[Suffle:read_line_batch] Error reading batch file.\n");
  return rc;
}

int heap_cmp(const BatchFile *b, int a, int c) {
  // Equal bytes collate equal: only lines that differ need the locale.
  if (std::strcmp(b[a].line, b[c].line) == 0) return 0;
  return std::strcoll(b[a].line, b[c].line);
}

void heap_swap(HeapNode *h, int i, int j) {
  const int t = h[i].idx;
  h[i].idx = h[j].idx;
  h[j].idx = t;
}

void heapify_down(HeapNode *h, int size, int i, const BatchFile *b) {
  sift_down(h, size, i, [b](int x, int y) { return heap_cmp(b, x, y) < 0; });
}

void merge_batchs(int r) {
  BatchFile *const batchs = new (std::nothrow) BatchFile[kMaxBatchFiles];
  HeapNode *const heap = new (std::nothrow) HeapNode[kMaxBatchFiles];
  if (batchs == nullptr || heap == nullptr) {
    errno = ENOMEM;
    Error("[Suffle:merge_batchs] Out of memory in merge_batchs");
  }
  int heap_size = 0;
  for (int i = 0; i < batch_count[r]; ++i) {
    if (batch_count[r] > kMaxBatchFiles) {
      errno = EMFILE;  // the stage's own limit: "Too many open files" fits it
      Error("[Suffle:merge_batchs] Too many batch files");
    }
    char name[kStageNameBytes];
    workfiles::batch_file_name(name, sizeof name, r, i);
    BatchFile *const bf = &batchs[i];
    bf->fd = ::open(name, O_RDONLY);
    if (bf->fd < 0) Error("[Suffle:merge_batchs] Error opening input batch file.\n");
    bf->pos = 0;
    bf->end = 0;
    if (read_line_batch(bf) == 1) {
      heap[heap_size++].idx = i;
      bf->active = 1;
    } else {
      bf->active = 0;  // no complete line: takes no part in the merge
    }
  }
  // The key of every batch's current line, kept up to date as lines change.
  static KeyBuffer keys[kMaxBatchFiles];
  bool keyed = true;
  auto rekey = [&keyed](const BatchFile *bf, int i) {
    if (keyed && store_key(&keys[i], 0, bf->line) < 0) keyed = false;
  };
  for (int n = 0; n < heap_size; ++n) rekey(&batchs[heap[n].idx], heap[n].idx);
  auto sift = [&](int from) {
    if (keyed) {
      sift_down(heap, heap_size, from, [](int x, int y) {
        return std::strcmp(keys[x].data, keys[y].data) < 0;
      });
    } else {
      heapify_down(heap, heap_size, from, batchs);
    }
  };
  for (int n = heap_size / 2 - 1; n >= 0; --n) sift(n);

  char name[kStageNameBytes];
  workfiles::suffle_file_name(name, sizeof name, r);
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, workfiles::kFileMode);
  if (fd < 0) Error("[Suffle:merge_batchs] Error opening output batch file.\n");
  char written[kLineBytes];
  while (heap_size > 0) {
    BatchFile *const top = &batchs[heap[0].idx];
    write_line(fd, top->line);
    std::memcpy(written, top->line, std::strlen(top->line) + 1);
    if (read_line_batch(top) != 1) {
      --heap_size;
      heap[0] = heap[heap_size];
    } else if (std::strcmp(top->line, written) == 0) {
      continue;  // same line as before: the heap order still holds, no sift
    } else {
      rekey(top, heap[0].idx);
    }
    sift(0);
  }
  flush_batch_out(fd);
  ::close(fd);
  for (int i = 0; i < batch_count[r]; ++i) ::close(batchs[i].fd);
  delete[] heap;
  delete[] batchs;
}

int suffle_process_files(int num_maps, const char *const *map_files,
                         int nreducers) {
  check_counts(num_maps, nreducers);
  // Readers of all map files (64 KiB each), process-wide for their size.
  static MapFile maps[kMaxMapFiles];
  num_reducers = nreducers;
  for (int r = 0; r < nreducers; ++r) {
    clear_batch(r);
    batch_count[r] = 0;
  }
  for (int i = 0; i < num_maps; ++i) {
    const int fd = ::open(map_files[i], O_RDONLY);
    if (fd < 0) {
      formatMessage(MsgError, sizeof MsgError,
                    "[Suffle:suffle_process_files] Error opening suffle input "
                    "file %s.\n",
                    map_files[i]);
      Error(MsgError);
    }
    maps[i].fd = fd;
    maps[i].mapfile = i;
    maps[i].pos = 0;
    maps[i].end = 0;
    maps[i].active = 1;
    maps[i].tuples = 0;
  }
  // Passes over the map files, one record from each active file per pass.
  char line[kLineBytes];
  int active = num_maps;
  int total_tuples = 0;
  while (active > 0) {
    for (int i = 0; i < num_maps; ++i) {
      MapFile *const mf = &maps[i];
      if (mf->active == 0) continue;
      if (read_line_map(mf, line) == 1) {
        add_line(line);
        ++mf->tuples;
        continue;
      }
      mf->active = 0;
      --active;
      total_tuples += mf->tuples;
      formatMessage(Msg, sizeof Msg,
                    "\t\tSuflle_%d processed %d tuples from %s file.\n",
                    static_cast<int>(getpid()), mf->tuples,
                    map_files[mf->mapfile]);
      printMessage(Msg, COLOR_GREEN_L);
    }
  }
  for (int r = 0; r < num_reducers; ++r) flush_batch(r);
  for (int r = 0; r < num_reducers; ++r) merge_batchs(r);
  for (int i = 0; i < num_maps; ++i) ::close(maps[i].fd);
  return total_tuples;
}

void verbamill_suffle(int nmappers, int nreducers) {
  formatMessage(Msg, sizeof Msg,
                "[Suffle Stage]\tStart Suffle to process %d input files and "
                "generate %d output files.\n",
                nmappers, nreducers);
  print(Msg);
  const timespec start = stage_clock();
  check_counts(nmappers, nreducers);

  // Name table: one 64-byte block per map file.
  char (*const names)[kStageNameBytes] =
      new (std::nothrow) char[std::max(nmappers, 1)][kStageNameBytes];
  const char **const maps_files_names =
      new (std::nothrow) const char *[std::max(nmappers, 1)];
  if (names == nullptr || maps_files_names == nullptr) {
    errno = ENOMEM;
    Error("[Suffle:verbamill_suffle] Out of memory for the map file names.\n");
  }
  for (int i = 0; i < nmappers; ++i) {
    if (nmappers == 1) {
      std::snprintf(names[i], kStageNameBytes, "%s", workfiles::kSingleMapFile);
    } else {
      workfiles::map_file_name(names[i], kStageNameBytes, i);
    }
    maps_files_names[i] = names[i];
  }
  const int tuples = suffle_process_files(nmappers, maps_files_names, nreducers);
  delete[] maps_files_names;
  delete[] names;

  const float time = stage_seconds(start, stage_clock());
  formatMessage(Msg, sizeof Msg,
                "[Suffle Stage]\tEnd Suffle: Processed %d tupples in %.3f secs.\n",
                tuples, static_cast<double>(time));
  print(Msg);
}
