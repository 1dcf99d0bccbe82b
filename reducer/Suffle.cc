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

// Text of each reducer's batched records, stored one after the other (each
// line with its NUL), so that a batch touches only the memory its lines
// take. A full batch of the longest lines still fits. Zero-initialised
// static storage: untouched pages take no memory.
char line_pool[kMaxReducers][static_cast<std::size_t>(kBatchRecords) * kLineBytes];
std::size_t pool_used[kMaxReducers];

// The shared output buffer of batch and shuffle files.
char outbuf[kIoChunk];
int outpos;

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

}  // namespace

int read_line_map(MapFile *mf, char *line) {
  // A failed read ends the file like its end does.
  return read_line(mf->fd, mf->buf, &mf->pos, &mf->end, line) == 1 ? 1 : 0;
}

void extract_word(const char *line, char *word) {
  int i = 0;
  // b & 0xDF is 0 exactly for a NUL and a blank.
  while ((static_cast<unsigned char>(line[i]) & 0xDF) != 0) {
    word[i] = line[i];
    ++i;
  }
  word[i] = '\0';
}

unsigned int hash_word(const char *str) {
  unsigned int h = kHashSeed;
  for (const char *p = str; *p != '\0'; ++p) {
    // Bytes are signed: 0xC3 adds -61, taken modulo 2^32.
    h = h * kHashMultiplier + static_cast<unsigned int>(static_cast<signed char>(*p));
  }
  return h;
}

void add_line(const char *line) {
  char word[kLineBytes];
  extract_word(line, word);
  const unsigned int r = hash_word(word) % static_cast<unsigned int>(num_reducers);
  const int n = nlines[r];
  const std::size_t len = strnlen(line, kMaxLineBytes);
  char *const slot = line_pool[r] + pool_used[r];
  std::memcpy(slot, line, len);
  slot[len] = '\0';
  pool_used[r] += len + 1;
  buffer[r][n] = slot;
  nlines[r] = n + 1;
  if (nlines[r] >= kBatchRecords) flush_batch(static_cast<int>(r));
}

int cmp_lines(const void *a, const void *b) {
  return std::strcoll(*static_cast<char *const *>(a),
                      *static_cast<char *const *>(b));
}

void flush_batch(int r) {
  if (nlines[r] == 0) return;
  std::qsort(buffer[r], static_cast<std::size_t>(nlines[r]), sizeof(char *),
             cmp_lines);
  const int k = batch_count[r]++;
  char name[kStageNameBytes];
  workfiles::batch_file_name(name, sizeof name, r, k);
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, workfiles::kFileMode);
  if (fd < 0) {
    formatMessage(MsgError, sizeof MsgError,
                  "[Suffle:flush_batch] Error opening batch file %s.\n", name);
    Error(MsgError);
  }
  for (int i = 0; i < nlines[r]; ++i) write_line(fd, buffer[r][i]);
  flush_batch_out(fd);
  ::close(fd);
  nlines[r] = 0;
  pool_used[r] = 0;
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
  return std::strcoll(b[a].line, b[c].line);
}

void heap_swap(HeapNode *h, int i, int j) {
  const int t = h[i].idx;
  h[i].idx = h[j].idx;
  h[j].idx = t;
}

void heapify_down(HeapNode *h, int size, int i, const BatchFile *b) {
  for (;;) {
    const int l = 2 * i + 1;
    const int r = 2 * i + 2;
    int smallest = i;
    if (l < size && heap_cmp(b, h[l].idx, h[i].idx) < 0) smallest = l;
    if (r < size && heap_cmp(b, h[r].idx, h[smallest].idx) < 0) smallest = r;
    if (smallest == i) return;
    heap_swap(h, i, smallest);
    i = smallest;
  }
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
  for (int n = heap_size / 2 - 1; n >= 0; --n) heapify_down(heap, heap_size, n, batchs);

  char name[kStageNameBytes];
  workfiles::suffle_file_name(name, sizeof name, r);
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, workfiles::kFileMode);
  if (fd < 0) Error("[Suffle:merge_batchs] Error opening output batch file.\n");
  while (heap_size > 0) {
    BatchFile *const top = &batchs[heap[0].idx];
    write_line(fd, top->line);
    if (read_line_batch(top) != 1) {
      --heap_size;
      heap[0] = heap[heap_size];
    }
    heapify_down(heap, heap_size, 0, batchs);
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
    nlines[r] = 0;
    batch_count[r] = 0;
    pool_used[r] = 0;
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
