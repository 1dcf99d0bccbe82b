// The result filters and the tally of a result's words, fed by the reduce.

#include "ResultWords.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "FileIo.h"
#include "WordScan.h"
#include "WorkFiles.h"

namespace {

constexpr std::size_t kStopReadBytes = 64 * 1024;

// Adds words words of count count to histogram. Returns 0, or -1 when
// memory runs out (the histogram is then unchanged).
int histogram_add(CountHistogram *histogram, long long count, long long words) {
  // Smaller counts index an array slot directly. A negative count shares slot 0, which
  // histogram_runs never reports, as its loop stops at 1.
  if (count < kSmallCounts) {
    histogram->small[count < 0 ? 0 : count] += words;
    return 0;
  }
  try {
    histogram->large[count] += words;
  } catch (const std::bad_alloc &) {
    return -1;
  }
  return 0;
}

// Adds n to *sum, held at LLONG_MAX.
void add_held(long long *sum, long long n) {
  // The builtin stores the wrapped sum even when it overflows, so the sum has to be overwritten
  // afterwards.
  if (__builtin_add_overflow(*sum, n, sum)) *sum = LLONG_MAX;
}

// Total and distinct are taken before the filter, so they cover dropped words too, while kept, the
// top heap and the histogram see only words that pass. Running out of memory does not stop the
// feed: it sets failed, and the word still counts as kept.
bool take_word(void *ctx, const char *word, std::size_t len, long long count) {
  auto *const tally = static_cast<ResultTally *>(ctx);
  add_held(&tally->total, count);
  ++tally->distinct;
  if (!filter_keeps(tally->filter, word, len, count)) return false;
  ++tally->kept;
  if (top_heap_add(&tally->top, word, len, count) != 0) tally->failed = true;
  if (tally->histogram && histogram_add(&tally->counts, count, 1) != 0) tally->failed = true;
  return true;
}

}  // namespace

int read_stop_words_file(const char *path, std::string *text, std::string *why) {
  const auto cannot = [&](int code) {
    *why = std::string("cannot read the stop-word file '") + path + "': " + std::strerror(code);
    return -1;
  };
  const int fd = workfiles::open_path(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cannot(errno);
  // Cleared only once the file is open: a failed open leaves the caller's text as it was, but a
  // later failure leaves the part read so far.
  text->clear();
  char buf[kStopReadBytes];
  for (;;) {
    const ssize_t n = workfiles::read_some(fd, buf, sizeof buf);
    if (n < 0) {
      // Saved first, since closing the descriptor may change errno.
      const int code = errno;
      workfiles::close_fd(fd);
      return cannot(code);
    }
    if (n == 0) break;
    // Tested before appending, so text never outgrows the limit; a file of exactly
    // kMaxStopWordsBytes is accepted.
    if (text->size() + static_cast<std::size_t>(n) > kMaxStopWordsBytes) {
      workfiles::close_fd(fd);
      *why = std::string("the stop-word file '") + path + "' is larger than " +
             std::to_string(kMaxStopWordsBytes >> 20) + " MiB";
      return -1;
    }
    text->append(buf, static_cast<std::size_t>(n));
  }
  workfiles::close_fd(fd);
  return 0;
}

int stop_words_scan(const std::string &text, WordRule rule, StopWords *stop, std::string *why) {
  stop_words_free(stop);
  ScanTables tables{};  // zero, and never scanned with, should they not be had
  const bool have_tables = build_scan_tables(&tables, rule).ok();
  const CountRules rules = count_rules(tables);
  MapScanner scanner;
  map_scan_begin(&scanner, &tables);
  std::uint64_t words = 0;
  // The order matters: the scan runs only when both the scan tables and the word table were set
  // up.
  if (!have_tables || word_table_init(&stop->table) != 0 ||
      count_scan(&scanner, rules, reinterpret_cast<const unsigned char *>(text.data()), text.size(),
                 true, &stop->table, &words) != 0) {
    stop_words_free(stop);
    *why = std::string("out of memory for the stop words: ") + std::strerror(ENOMEM);
    return -1;
  }
  return 0;
}

void stop_words_free(StopWords *stop) { word_table_free(&stop->table); }

StopWords::~StopWords() { stop_words_free(this); }

bool filter_active(const ResultFilter &filter) {
  // A minimum of 1 or less, or an empty stop list, does not count as a filter.
  return filter.min_count > 1 || (filter.stop != nullptr && filter.stop->table.used > 0);
}

bool filter_keeps(const ResultFilter &filter, const char *word, std::size_t len, long long count) {
  if (count < filter.min_count) return false;
  // A word that is empty or longer than kMaxWordBytes is kept without a lookup.
  return filter.stop == nullptr || len == 0 || len > wordtable::kMaxWordBytes ||
         !word_table_find(filter.stop->table, word, len);
}

// Runs come out by falling count: histogram_add puts only counts of kSmallCounts or more in large,
// so its reversed walk goes first. With small[3] = 5 and small[1] = 2 alone, the result is {3, 5},
// {1, 2}.
std::vector<CountRun> histogram_runs(const CountHistogram &histogram) {
  std::vector<CountRun> runs;
  for (auto it = histogram.large.rbegin(); it != histogram.large.rend(); ++it) {
    if (it->second > 0) runs.push_back({it->first, it->second});
  }
  for (long long c = kSmallCounts - 1; c >= 1; --c) {
    if (histogram.small[c] > 0) runs.push_back({c, histogram.small[c]});
  }
  return runs;
}

// Building fresh before assigning lets both arguments be the same tally, as tally_merge passes
// them.
void tally_like(const ResultTally &like, ResultTally *tally) {
  ResultTally fresh;
  fresh.filter = like.filter;
  fresh.histogram = like.histogram;
  fresh.top.limit = like.top.limit;
  *tally = std::move(fresh);
}

ResultWatch tally_watch(ResultTally *tally) {
  ResultWatch watch;
  watch.take = take_word;
  watch.ctx = tally;
  return watch;
}

// Distinct and kept are plainly added, so the two tallies must cover different words: one seen by
// both would count twice.
void tally_merge(ResultTally *into, ResultTally *from) {
  add_held(&into->total, from->total);
  into->distinct += from->distinct;
  into->kept += from->kept;
  if (from->failed || top_heap_merge(&into->top, &from->top) != 0) into->failed = true;
  for (long long c = 0; c < kSmallCounts; ++c) into->counts.small[c] += from->counts.small[c];
  for (const auto &[count, words] : from->counts.large) {
    if (histogram_add(&into->counts, count, words) != 0) into->failed = true;
  }
  // Empties from but keeps its filter, histogram flag and top limit, so it can be fed again.
  tally_like(*from, from);
}

ListingCounts tally_counts(const ResultTally &tally) {
  ListingCounts counts;
  counts.total = tally.total;
  counts.distinct = tally.distinct;
  // -1 tells that no filter was active, as opposed to 0 words kept.
  counts.kept = filter_active(tally.filter) ? tally.kept : -1;
  return counts;
}
