// Shuffle stage, merge: readers of byte ranges of sorted batch files, the
// min-heap merge of a reducer's batches into its shuffle file, and searches
// in sorted batch files.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Collate.h"
#include "Errors.h"
#include "FileIo.h"
#include "LineReader.h"
#include "LineScan.h"
#include "Suffle.h"
#include "SuffleState.h"
#include "WorkDir.h"
#include "WorkFiles.h"

using workfiles::kIoChunk;
using workfiles::kLineBytes;
using workfiles::kMaxBatchFiles;
using workfiles::kMaxLineBytes;
using workfiles::kStageNameBytes;

namespace {

constexpr const char kReadError[] = "[Suffle:read_line_batch] Error reading batch file.\n";
// A window large enough for a whole line and its newline.
constexpr std::size_t kLineWindow = 2 * kLineBytes;
// A lower-bound search reads the last stretch this long in one piece and
// walks its lines in memory, instead of probing it a line at a time.
constexpr std::size_t kSearchWindow = std::size_t{32} << 10;

// Reader of the lines that start in one span of a batch file.
struct Source {
  int fd = -1;
  off_t begin = 0;
  off_t end = -1;  // lines starting here or later are not delivered; -1: none
  off_t next = 0;  // file offset of the next byte to read into buf
  char *buf = nullptr;
  int cap = 0;
  int pos = 0;        // next byte of buf to deliver
  int len = 0;        // valid bytes in buf
  off_t buf_off = 0;  // file offset of buf[0]
  char line[kLineBytes];
  int line_len = 0;
  bool counted = false;        // lines are counted records: ordered by their record keys
  const char *keyp = nullptr;  // line, or its record key in keyline
  char keyline[kLineBytes];
  KeyArena key;  // strxfrm key of *keyp when merging by keys
};

// Delivers the source's next line into s->line: 1 for a line, 0 when the
// span has no further complete line, -1 with *failure set. Lines as every
// work-file reader takes them (LineReader.h), read from the span's offsets.
int next_line(Source *s, StageFailure *failure) {
  if (s->end >= 0 && s->buf_off + s->pos >= s->end) return 0;
  int stored = 0;
  int first_nul = -1;
  const int rc = linereader::next_line<true>(
      s->buf, &s->pos, &s->len, s->line, &stored,
      [s](char *into) {
        const ssize_t n =
            workfiles::pread_some(s->fd, into, static_cast<std::size_t>(s->cap), s->next);
        if (n >= 0) {
          s->buf_off = s->next;
          s->next += n;
        }
        return n;
      },
      &first_nul);
  if (rc < 0) return setFailure(failure, "%s", kReadError);
  if (rc == 0) return 0;
  // A NUL ends the line's text, as for a C string.
  s->line_len = first_nul >= 0 ? first_nul : stored;
  s->keyp = s->counted ? record_key(s->line, s->keyline) : s->line;
  return 1;
}

// Lines in the source's buffer, right after its current line, that are
// identical to it: they are taken from the buffer without further tests.
unsigned long long take_repeats(Source *s) {
  unsigned long long n = 0;
  const std::size_t len = static_cast<std::size_t>(s->line_len);
  // A line holding a NUL is stored cut at the NUL: it never repeats here.
  if (len >= kMaxLineBytes) return 0;
  for (;;) {
    if (s->end >= 0 && s->buf_off + s->pos >= s->end) return n;
    if (s->len - s->pos < static_cast<int>(len) + 1) return n;
    const char *const at = s->buf + s->pos;
    if (at[len] != '\n' || !workfiles::equal_bytes(at, s->line, len)) return n;
    s->pos += static_cast<int>(len) + 1;
    ++n;
  }
}

// How the merge orders the sources' current lines.
enum class Order { kBytes, kKeys, kExact };

}  // namespace

// The merge is a tournament of the sources (a tree of losers): each inner
// place keeps the source that lost the match there, and the winner, the
// source whose line comes first, is the one written next. After it moves
// on to its next line, only the matches on its way to the root are played
// again: one comparison per level.
struct MergeScratch {
  bool counted = false;
  Source *sources = nullptr;
  // Per leaf of the tournament (a source, or a place beyond the last
  // span's): the order_prefix of what the merge compares (a source's line,
  // record key or strxfrm key; the largest for a leaf without a line), and
  // whether it has no line left.
  std::uint64_t *prefixes = nullptr;
  bool *done = nullptr;
  int *losers = nullptr;   // inner places 1 .. leaves - 1 of the tournament
  int *winners = nullptr;  // the winners of every place, while it is built
  int nsources = 0;
  int nspans = 0;
  int leaves = 1;           // nspans rounded up to a power of two
  char *buffers = nullptr;  // mapped, buffer_bytes of them
  std::size_t buffer_bytes = 0;
};

MergeScratch *merge_scratch_new(int nsources, std::size_t buf_bytes) {
  MergeScratch *const m = new (std::nothrow) MergeScratch;
  if (m == nullptr) return nullptr;
  m->nsources = nsources;
  const int n = std::max(nsources, 1);
  int leaves = 1;
  while (leaves < n) leaves *= 2;
  m->sources = new (std::nothrow) Source[n];
  m->prefixes = new (std::nothrow) std::uint64_t[leaves];
  m->done = new (std::nothrow) bool[leaves];
  m->losers = new (std::nothrow) int[leaves];
  m->winners = new (std::nothrow) int[2 * leaves];
  // The read buffers (megabytes) are mapped on their own, so that they go
  // back to the system as soon as the scratch is freed.
  m->buffer_bytes = std::max<std::size_t>(1, buf_bytes * static_cast<std::size_t>(n));
  void *const mem =
      ::mmap(nullptr, m->buffer_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  m->buffers = mem == MAP_FAILED ? nullptr : static_cast<char *>(mem);
  if (m->sources == nullptr || m->prefixes == nullptr || m->done == nullptr ||
      m->losers == nullptr || m->winners == nullptr || m->buffers == nullptr) {
    merge_scratch_free(m);
    return nullptr;
  }
  for (int i = 0; i < nsources; ++i) {
    m->sources[i].buf = m->buffers + static_cast<std::size_t>(i) * buf_bytes;
    m->sources[i].cap = static_cast<int>(buf_bytes);
  }
  return m;
}

void merge_scratch_free(MergeScratch *m) {
  if (m == nullptr) return;
  if (m->sources != nullptr) {
    for (int i = 0; i < m->nsources; ++i) key_arena_free(&m->sources[i].key);
  }
  delete[] m->sources;
  delete[] m->prefixes;
  delete[] m->done;
  delete[] m->losers;
  delete[] m->winners;
  if (m->buffers != nullptr) ::munmap(m->buffers, m->buffer_bytes);
  delete m;
}

namespace {

// The heap's sift-down over any strict order of source numbers: a child
// moves up only when it comes strictly first, the left one when both do
// and tie.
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

// Keys the source's current line. Returns false when memory is short.
bool rekey(Source *s) {
  s->key.used = 0;
  return key_append(&s->key, s->keyp) >= 0;
}

// Reads the first line of every span; a span without one takes no part.
int prime(const MergeSpan *spans, int n, MergeScratch *m, StageFailure *failure) {
  m->nspans = n;
  for (int i = 0; i < n; ++i) {
    Source *const s = &m->sources[i];
    s->counted = m->counted;
    s->fd = spans[i].fd;
    s->begin = spans[i].begin;
    s->end = spans[i].end;
    s->next = spans[i].begin;
    s->buf_off = spans[i].begin;
    s->pos = 0;
    s->len = 0;
    const int rc = next_line(s, failure);
    if (rc < 0) return -1;
    m->done[i] = rc == 0;
  }
  return 0;
}

// The prefix the merge compares first for the source's current line.
std::uint64_t prefix_for(const Source &s, Order order) {
  switch (order) {
    case Order::kBytes:
      return order_prefix(s.keyp);
    case Order::kKeys:
      return order_prefix(s.key.data);
    case Order::kExact:
      break;
  }
  return 0;  // every comparison goes to strcoll
}

// The tournament over the sources in the current order: who comes first,
// the tree built from the primed sources, and the matches played again on
// the way of a source whose line changed.
template <typename Before>
class Tournament {
 public:
  Tournament(MergeScratch *m, Before before) : m_(m), before_(before) {}

  // Whether leaf a comes strictly before leaf b. A leaf without a line
  // comes after every one with a line; lines of equal prefixes are told
  // apart by before.
  bool wins(int a, int b) const {
    const std::uint64_t pa = m_->prefixes[a];
    const std::uint64_t pb = m_->prefixes[b];
    if (pa != pb) return pa < pb;
    if (m_->done[a]) return false;
    if (m_->done[b]) return true;
    return before_(a, b);
  }

  // Plays every match; returns the winner.
  int build() {
    int *const winners = m_->winners;
    const int leaves = m_->leaves;
    for (int i = 0; i < leaves; ++i) winners[leaves + i] = i;
    for (int p = leaves - 1; p >= 1; --p) {
      const int a = winners[2 * p];
      const int b = winners[2 * p + 1];
      const bool b_wins = wins(b, a);
      winners[p] = b_wins ? b : a;
      m_->losers[p] = b_wins ? a : b;
    }
    return winners[1];
  }

  // Leaf s, the last winner, holds a new line (or none): the matches on
  // its way to the root are played again. Returns the new winner.
  int replay(int s) const {
    int w = s;
    for (int p = (m_->leaves + s) / 2; p >= 1; p /= 2) {
      const int l = m_->losers[p];
      if (wins(l, w)) {
        m_->losers[p] = w;
        w = l;
      }
    }
    return w;
  }

 private:
  MergeScratch *m_;
  Before before_;
};

// The merge of the primed sources into out, in the given order. Returns
// 0, 1 when the keys turned out to disagree with strcoll (nothing is
// reliable then), or -1 with *failure set.
template <typename Before>
int run_tournament(MergeScratch *m, Order order, Before before, OutBuf *out,
                   StageFailure *failure) {
  Source *const src = m->sources;
  const bool counted = m->counted;
  m->leaves = 1;
  while (m->leaves < m->nspans) m->leaves *= 2;
  for (int i = 0; i < m->leaves; ++i) {
    if (i >= m->nspans) m->done[i] = true;
    m->prefixes[i] = m->done[i] ? UINT64_MAX : prefix_for(src[i], order);
  }
  Tournament<Before> tour(m, before);
  int winner = tour.build();
  char written[kLineBytes];
  bool any = false;
  while (!m->done[winner]) {
    Source *const top = &src[winner];
    const std::size_t len = static_cast<std::size_t>(top->line_len);
    if (order == Order::kKeys && any && std::strcmp(written, top->line) != 0 &&
        order_of(counted, written, top->line) >= 0) {
      return 1;  // keys and strcoll disagree: the merge starts again by strcoll
    }
    const unsigned long long copies = 1 + take_repeats(top);
    if (outbuf_lines(out, top->line, len, copies, failure) != 0) return -1;
    std::memcpy(written, top->line, len + 1);
    any = true;
    const int rc = next_line(top, failure);
    if (rc < 0) return -1;
    if (rc == 0) {
      m->done[winner] = true;
      m->prefixes[winner] = UINT64_MAX;
    } else if (std::strcmp(top->line, written) == 0) {
      continue;  // same line as before: it still comes first
    } else if (order == Order::kKeys && !rekey(top)) {
      return 1;  // no memory for keys: start again by strcoll
    } else {
      m->prefixes[winner] = prefix_for(*top, order);
    }
    winner = tour.replay(winner);
  }
  return 0;
}

// The merge of the primed sources into out, in the given order: run_tournament
// with the order's comparison for lines of equal prefixes.
int run_merge(MergeScratch *m, Order order, OutBuf *out, StageFailure *failure) {
  Source *const src = m->sources;
  if (order == Order::kKeys) {
    for (int i = 0; i < m->nspans; ++i) {
      if (!m->done[i] && !rekey(&src[i])) order = Order::kExact;
    }
  }
  const bool counted = m->counted;
  const std::uint64_t *const pre = m->prefixes;
  switch (order) {
    // Equal prefixes: the rest of the compared text, then the lines.
    case Order::kBytes:
      return run_tournament(
          m, order,
          [src, pre](int a, int b) {
            const int c = prefixed_compare(pre[a], src[a].keyp, pre[b], src[b].keyp);
            return c != 0 ? c < 0 : std::strcmp(src[a].line, src[b].line) < 0;
          },
          out, failure);
    case Order::kKeys:
      return run_tournament(
          m, order,
          [src, pre](int a, int b) {
            const int c = prefixed_compare(pre[a], src[a].key.data, pre[b], src[b].key.data);
            return c != 0 ? c < 0 : std::strcmp(src[a].line, src[b].line) < 0;
          },
          out, failure);
    case Order::kExact:
      break;
  }
  return run_tournament(
      m, order,
      [src, counted](int a, int b) { return order_of(counted, src[a].line, src[b].line) < 0; }, out,
      failure);
}

// Moves out back to where the merge began writing.
int rewind_out(OutBuf *out, off_t start, StageFailure *failure) {
  out->pos = 0;
  if (out->offset >= 0) {
    out->offset = start;
    return 0;
  }
  if (::ftruncate(out->fd, start) != 0 || ::lseek(out->fd, start, SEEK_SET) < 0) {
    return setFailure(failure, "[Suffle:merge_batchs] Error rewinding the shuffle file.\n");
  }
  return 0;
}

// The merge, primed already: by bytes when the locale collates by bytes,
// otherwise by keys, and again by strcoll alone when the keys disagree.
int merge_primed(const MergeSpan *spans, int n, MergeScratch *m, OutBuf *out,
                 StageFailure *failure) {
  if (collation_is_bytes()) return run_merge(m, Order::kBytes, out, failure) < 0 ? -1 : 0;
  const off_t start = out->offset >= 0 ? out->offset : ::lseek(out->fd, 0, SEEK_CUR);
  const int rc = run_merge(m, Order::kKeys, out, failure);
  if (rc <= 0) return rc;
  if (rewind_out(out, start < 0 ? 0 : start, failure) != 0) return -1;
  if (prime(spans, n, m, failure) != 0) return -1;
  return run_merge(m, Order::kExact, out, failure) < 0 ? -1 : 0;
}

// Reads up to len bytes at off into buf (less at the end of the file).
// Returns the count, or -1 with the batch read error in *failure.
long read_at(int fd, char *buf, std::size_t len, off_t off, StageFailure *failure) {
  const long n = workfiles::pread_full(fd, buf, len, off);
  if (n < 0) return setFailure(failure, "%s", kReadError);
  return n;
}

}  // namespace

int merge_spans(const MergeSpan *spans, int n, MergeScratch *m, OutBuf *out,
                StageFailure *failure) {
  if (prime(spans, n, m, failure) != 0) return -1;
  return merge_primed(spans, n, m, out, failure);
}

int merge_files(const workfiles::WorkDir &wd, const char *const *inputs, int n,
                const char *out_name, MergeScratch *m, OutBuf *out, StageFailure *failure) {
  if (check_batch_limit(n, failure) != 0) return -1;
  MergeSpan spans[kMaxBatchFiles];
  int opened = 0;
  workfiles::WorkFileOut file;
  int rc = 0;
  for (; opened < n; ++opened) {
    const int fd = open_merge_input(wd, inputs[opened], failure);
    if (fd < 0) {
      rc = -1;
      break;
    }
    spans[opened] = {fd, 0, -1};
  }
  // Every input is open and has delivered its first line before the
  // output is begun.
  if (rc == 0) rc = prime(spans, n, m, failure);
  if (rc == 0) rc = begin_merge_output(wd, out_name, &file, failure);
  if (rc == 0) {
    out->fd = file.fd;
    out->offset = -1;
    out->pos = 0;
    rc = merge_primed(spans, n, m, out, failure);
    if (rc == 0) rc = outbuf_flush(out, failure);
    if (rc == 0) {
      rc = finish_merge_output(wd, out_name, &file, failure);
    } else {
      workfiles::abandon_work_file(wd, out_name, &file);
    }
  }
  for (int i = 0; i < opened; ++i) workfiles::close_fd(spans[i].fd);
  return rc;
}

int merge_reducer_batches(const workfiles::WorkDir &wd, int r, int nbatches, MergeScratch *m,
                          OutBuf *out, StageFailure *failure) {
  if (check_batch_limit(nbatches, failure) != 0) return -1;
  char names[kMaxBatchFiles][kStageNameBytes];
  const char *inputs[kMaxBatchFiles];
  for (int i = 0; i < nbatches; ++i) {
    workfiles::batch_file_name(names[i], sizeof names[i], r, i);
    inputs[i] = names[i];
  }
  char name[kStageNameBytes];
  workfiles::suffle_file_name(name, sizeof name, r);
  return merge_files(wd, inputs, nbatches, name, m, out, failure);
}

int batch_next_line_start(int fd, off_t size, off_t at, off_t *start, StageFailure *failure) {
  if (workfiles::line_start_at(fd, size, at, start) != 0)
    return setFailure(failure, "%s", kReadError);
  return 0;
}

int batch_line_at(int fd, off_t size, off_t at, char *line, off_t *next, StageFailure *failure) {
  if (at >= size) return 0;
  char window[kLineWindow];
  const long n = read_at(fd, window, sizeof window, at, failure);
  if (n < 0) return -1;
  const char *const nl = linereader::cut_line(window, window + n, line);
  if (nl != nullptr) {
    *next = at + static_cast<off_t>(nl - window) + 1;
    return 1;
  }
  // A line longer than the window: its end is the next line's start.
  return batch_next_line_start(fd, size, at + n, next, failure) != 0 ? -1 : 1;
}

void merge_scratch_set_counted(MergeScratch *m, bool counted) { m->counted = counted; }

int batch_lower_bound(int fd, off_t size, const char *key, off_t *at, StageFailure *failure,
                      bool counted) {
  return batch_lower_bound_within(fd, size, 0, size, key, at, failure, counted);
}

int batch_lower_bound_within(int fd, off_t size, off_t lo, off_t hi, const char *key, off_t *at,
                             StageFailure *failure, bool counted) {
  // Lines starting before lo come before key; lines starting at or after hi
  // do not; lo is always a line start.
  char line[kLineBytes];
  while (hi - lo > static_cast<off_t>(kSearchWindow)) {
    const off_t mid = lo + (hi - lo) / 2;
    off_t probe = 0;
    if (batch_next_line_start(fd, size, mid, &probe, failure) != 0) return -1;
    if (probe >= hi) probe = lo;  // no line starts in [mid, hi): step from lo
    off_t next = 0;
    const int rc = batch_line_at(fd, size, probe, line, &next, failure);
    if (rc < 0) return -1;
    if (rc == 0 || order_of(counted, line, key) >= 0) {
      hi = probe;
    } else {
      lo = next;
    }
  }
  // Every line that starts in [lo, hi) ends before hi, which is a line
  // start or the end of the file: the first of them that does not come
  // before key is the answer, else hi.
  if (lo < hi) {
    char stretch[kSearchWindow];
    const long n = read_at(fd, stretch, static_cast<std::size_t>(hi - lo), lo, failure);
    if (n < 0) return -1;
    const char *const end = stretch + n;
    for (const char *p = stretch; p < end;) {
      const char *const nl = linereader::cut_line(p, end, line);
      if (order_of(counted, line, key) >= 0) {
        *at = lo + static_cast<off_t>(p - stretch);
        return 0;
      }
      p = nl != nullptr ? nl + 1 : end;
    }
  }
  *at = hi;
  return 0;
}

int open_merge_input(const workfiles::WorkDir &wd, const char *name, StageFailure *failure) {
  const int fd = workfiles::open_work_file(wd, name, O_RDONLY);
  if (fd < 0) return setFailure(failure, "[Suffle:merge_batchs] Error opening input batch file.\n");
  return fd;
}

int open_batch_for_merge(const workfiles::WorkDir &wd, int r, int b, StageFailure *failure) {
  char name[kStageNameBytes];
  workfiles::batch_file_name(name, sizeof name, r, b);
  return open_merge_input(wd, name, failure);
}

int begin_merge_output(const workfiles::WorkDir &wd, const char *name, workfiles::WorkFileOut *out,
                       StageFailure *failure) {
  if (workfiles::begin_work_file(wd, name, out) != 0) {
    return setFailure(failure, "[Suffle:merge_batchs] Error opening output batch file.\n");
  }
  return 0;
}

int finish_merge_output(const workfiles::WorkDir &wd, const char *name, workfiles::WorkFileOut *out,
                        StageFailure *failure) {
  if (workfiles::finish_work_file(wd, name, out) != 0) return close_failure(name, failure);
  return 0;
}

int begin_suffle_file(const workfiles::WorkDir &wd, int r, workfiles::WorkFileOut *out,
                      StageFailure *failure) {
  char name[kStageNameBytes];
  workfiles::suffle_file_name(name, sizeof name, r);
  return begin_merge_output(wd, name, out, failure);
}

int finish_suffle_file(const workfiles::WorkDir &wd, int r, workfiles::WorkFileOut *out,
                       StageFailure *failure) {
  char name[kStageNameBytes];
  workfiles::suffle_file_name(name, sizeof name, r);
  return finish_merge_output(wd, name, out, failure);
}

int check_batch_limit(int nbatches, StageFailure *failure) {
  if (nbatches <= kMaxBatchFiles) return 0;
  errno = EMFILE;  // the stage's own limit: "Too many open files" fits it
  return setFailure(failure, "[Suffle:merge_batchs] Too many batch files");
}

int read_line_batch(BatchFile *bf) {
  int len = 0;
  const int rc =
      linereader::read_next_line(bf->fd, bf->buf, kIoChunk, &bf->pos, &bf->end, bf->line, &len);
  if (rc < 0) Error(kReadError);
  return rc;
}

int heap_cmp(const BatchFile *b, int a, int c) { return line_order(b[a].line, b[c].line); }

void heap_swap(HeapNode *h, int i, int j) {
  const int t = h[i].idx;
  h[i].idx = h[j].idx;
  h[j].idx = t;
}

void heapify_down(HeapNode *h, int size, int i, const BatchFile *b) {
  sift_down(h, size, i, [b](int x, int y) { return heap_cmp(b, x, y) < 0; });
}

void merge_batchs(int r) {
  StageFailure failure;
  const int nbatches = std::max(batch_count[r], 0);
  if (check_batch_limit(nbatches, &failure) != 0) raiseFailure(failure);
  MergeScratch *const m = merge_scratch_new(kMaxBatchFiles, kIoChunk);
  OutBuf *const out = new (std::nothrow) OutBuf;
  if (m == nullptr || out == nullptr) {
    errno = ENOMEM;
    Error(kMergeOutOfMemory);
  }
  if (merge_reducer_batches(workfiles::stage_work_dir(), r, nbatches, m, out, &failure) != 0) {
    raiseFailure(failure);
  }
  delete out;
  merge_scratch_free(m);
}
