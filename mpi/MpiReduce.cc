// The reduce side of VerbamillMPI: shuffle lines of the distinct words,
// sorted by the shuffle stage's order, reduced with their multiplicities.

#include "MpiReduce.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Collate.h"
#include "WorkFiles.h"

namespace {

// Each line is stored as its count (the word's occurrences) followed by
// the line and its NUL, so that a sorted line pointer leads to its count.
constexpr std::size_t kCountField = sizeof(std::uint64_t);

std::uint64_t count_before(const char *line) {
  std::uint64_t c;
  std::memcpy(&c, line - kCountField, sizeof c);
  return c;
}

// Turns a failure of the reduce stage (its message ends with a newline and
// names no error) into one line with the error text, as Error prints it.
int as_line(StageFailure *f) {
  std::size_t len = std::strlen(f->msg);
  if (len > 0 && f->msg[len - 1] == '\n') f->msg[--len] = '\0';
  std::snprintf(f->msg + len, sizeof f->msg - len, ": %s", std::strerror(f->code));
  return -1;
}

struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};

// A packed tally: its counts and whether it failed, then a record per word
// of its heap: the word's length (one byte), its count, its bytes. Numbers
// in this host's byte order: every rank of a run runs the same program.
struct PackedCounts {
  long long total;
  long long distinct;
  long long kept;
  long long failed;
};
constexpr std::size_t kWordHead = 1 + sizeof(long long);

}  // namespace

std::size_t shuffle_line_of(const char *word, std::size_t len, char *line) {
  return record_key_of(word, len, line);
}

int reduce_table(const WordTable &table, ResultOut *out, long long *results, StageFailure *failure,
                 const ResultWatch &watch) {
  *results = 0;
  if (table.used > static_cast<std::size_t>(INT_MAX)) {
    errno = EOVERFLOW;
    return setFailure(failure, "too many different words for one rank (%zu): %s", table.used,
                      std::strerror(EOVERFLOW));
  }
  const int n = static_cast<int>(table.used);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < table.used; ++i) {
    const WordEntry e = word_table_entry(table, i);
    bytes += kCountField + record_key_length(e.len) + 1;
  }
  std::unique_ptr<char, FreeDeleter> arena(static_cast<char *>(std::malloc(bytes > 0 ? bytes : 1)));
  std::unique_ptr<char *, FreeDeleter> lines(
      static_cast<char **>(std::malloc(sizeof(char *) * static_cast<std::size_t>(n > 0 ? n : 1))));
  if (!arena || !lines) {
    errno = ENOMEM;
    return setFailure(failure, "out of memory for sorting %d different words: %s", n,
                      std::strerror(ENOMEM));
  }
  char *at = arena.get();
  int k = 0;
  char line[workfiles::kLineBytes];
  for (std::size_t i = 0; i < table.used; ++i) {
    const WordEntry e = word_table_entry(table, i);
    const std::size_t len = record_key_of(e.word, e.len, line);
    std::memcpy(at, &e.count, kCountField);
    std::memcpy(at + kCountField, line, len + 1);
    lines.get()[k++] = at + kCountField;
    at += kCountField + len + 1;
  }
  SortScratch scratch;
  sort_lines(lines.get(), n, &scratch);
  sort_scratch_free(&scratch);

  ReduceState state;
  reduce_begin(&state);
  state.watch = watch;
  for (int i = 0; i < n; ++i) {
    const char *const l = lines.get()[i];
    if (reduce_feed_counted(&state, l, std::strlen(l), count_before(l), out, failure) != 0) {
      return as_line(failure);
    }
  }
  if (reduce_end(&state, out, failure) != 0) return as_line(failure);
  *results = state.results;
  return 0;
}

std::string pack_tally(const ResultTally &tally) {
  const PackedCounts counts{tally.total, tally.distinct, tally.kept, tally.failed ? 1 : 0};
  std::string out(reinterpret_cast<const char *>(&counts), sizeof counts);
  for (const WordCount &w : tally.top.heap) {
    const std::size_t len = std::min(w.word.size(), wordtable::kMaxWordBytes);
    out += static_cast<char>(static_cast<unsigned char>(len));
    out.append(reinterpret_cast<const char *>(&w.count), sizeof w.count);
    out.append(w.word, 0, len);
  }
  return out;
}

int unpack_tally(const char *data, std::size_t n, ResultTally *into) {
  PackedCounts counts;
  if (n < sizeof counts) return -1;
  std::memcpy(&counts, data, sizeof counts);
  ResultTally part;
  tally_like(*into, &part);
  part.total = counts.total;
  part.distinct = counts.distinct;
  part.kept = counts.kept;
  part.failed = counts.failed != 0;
  for (std::size_t at = sizeof counts; at < n;) {
    if (n - at < kWordHead) return -1;
    const std::size_t len = static_cast<unsigned char>(data[at]);
    long long count;
    std::memcpy(&count, data + at + 1, sizeof count);
    if (n - at - kWordHead < len) return -1;
    if (top_heap_add(&part.top, data + at + kWordHead, len, count) != 0) part.failed = true;
    at += kWordHead + len;
  }
  tally_merge(into, &part);
  return 0;
}
