// Google Benchmark of the map's word scan on one core, side by side in one
// run with hashcount's loop (hashcount_loop.h) over the same texts:
//   - count: the scan with its counting sink (count_scan), as the combining
//     map counts a piece: pieces of 2 MiB cut at split points, each into
//     one word table written out at its bound of 32768 words and at the
//     piece's end (its entries read, the table emptied);
//   - records: the scan with its record sink (map_scan), as the plain
//     pieces and --no-combine write them: the records in memory, each
//     counted for the reducer plan;
// on each vector path the processor runs (SSE2, AVX2), under C.UTF-8 and
// en_US.UTF-8 with the latin1 and the unicode word rules. hashcount's loop
// reads the text in 1 MiB blocks into one table, as the program does.
// Before measuring it checks that every path finds the same words, and on
// text of ASCII letters and blanks that hashcount finds as many. After
// Google Benchmark's lines it prints a table of the medians in MB/s (10^6
// bytes a second of the thread's CPU time), with the load average before
// and after the runs.
//
//   LOCPATH=DIR build-release/bin/count_paths [--benchmark_...] NAME=FILE...
//   e.g. count_paths kjv10=kjv10.txt distinct=distinct.txt
//
// (DIR: locales made by scripts/make-locales.sh, when en_US.UTF-8 is not
// installed; without it its benchmarks are left out.) Exit status: 0,
// 2 for a bad command line, 1 when a text cannot be read or the scans
// disagree.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Map.h"
#include "Routing.h"
#include "WordScan.h"
#include "WordTable.h"
#include "bench_support.h"
#include "hashcount_loop.h"

namespace {

using benchsupport::cell;
using benchsupport::kBytesPerMB;
using benchsupport::TableReporter;

constexpr const char kProgram[] = "count_paths";
constexpr int kFailureStatus = 1;
constexpr int kUsageStatus = 2;
constexpr std::size_t kPieceBytes = std::size_t{2} << 20;  // the combining map's piece
constexpr std::size_t kTableBound = 32768;                 // its table's bound
constexpr std::size_t kReadBytes = std::size_t{1} << 20;   // a read of the text
constexpr std::uint64_t kChecksumMultiplier = 31;

constexpr const char *kLocales[] = {"C.UTF-8", "en_US.UTF-8"};
constexpr WordRule kRules[] = {WordRule::kLatin1, WordRule::kUnicode};
constexpr ScanPath kPaths[] = {ScanPath::kSse2, ScanPath::kAvx2};

const char *rule_name(WordRule r) { return r == WordRule::kUnicode ? "unicode" : "latin1"; }
const char *path_name(ScanPath p) { return p == ScanPath::kAvx2 ? "AVX2" : "SSE2"; }

// A text in memory, whole, and in blocks of kReadBytes at a stride that
// leaves hashcount the zeros it writes past each block.
struct Text {
  std::string name;
  std::string path;
  std::vector<unsigned char> bytes;
  std::vector<unsigned char> blocks;
  std::size_t nblocks = 0;
  std::map<std::string, std::uint64_t> words;  // as the scans find them, by words_key
  bool ascii = true;                           // no byte of 0x80 or above
};

// The key of Text::words: the words of a locale and rule.
std::string words_key(const char *locale, WordRule rule) {
  return std::string(locale) + "/" + (rule == WordRule::kUnicode ? "unicode" : "latin1");
}

constexpr std::size_t kStride = kReadBytes + hashcount::kBlockPad;

// Reads the file t->path into t. Returns 0, or -1 after naming the failed
// step on standard error.
int load_text(Text *t) {
  const int fd = benchsupport::open_text(kProgram, t->path);
  if (fd < 0) return -1;
  for (;;) {
    const std::size_t at = t->bytes.size();
    t->bytes.resize(at + kReadBytes);
    const long n = benchsupport::read_full(fd, t->bytes.data() + at, kReadBytes);
    if (n < 0) {
      std::fprintf(stderr, "%s: cannot read %s: %s\n", kProgram, t->path.c_str(),
                   std::strerror(errno));
      ::close(fd);
      return -1;
    }
    t->bytes.resize(at + static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < kReadBytes) break;
  }
  ::close(fd);
  t->nblocks = (t->bytes.size() + kReadBytes - 1) / kReadBytes;
  t->blocks.assign(t->nblocks * kStride, 0);
  for (std::size_t k = 0; k < t->nblocks; ++k) {
    const std::size_t n = std::min(kReadBytes, t->bytes.size() - k * kReadBytes);
    std::memcpy(t->blocks.data() + k * kStride, t->bytes.data() + k * kReadBytes, n);
  }
  t->ascii =
      std::all_of(t->bytes.begin(), t->bytes.end(), [](unsigned char c) { return c < 0x80; });
  return 0;
}

// Where the pieces of the text end: every kPieceBytes, moved back to a
// split point as the chain cuts its pieces.
std::vector<std::size_t> piece_ends(const Text &t, const ScanTables &tables) {
  std::vector<std::size_t> ends;
  std::size_t at = 0;
  while (at < t.bytes.size()) {
    std::size_t end = std::min(at + kPieceBytes, t.bytes.size());
    if (end < t.bytes.size()) {
      const std::size_t split = map_last_split(t.bytes.data() + at, end - at, tables);
      if (split > 0) end = at + split;
    }
    ends.push_back(end);
    at = end;
  }
  return ends;
}

// One benchmark's set-up: its locale selected, the scan tables of its rule
// and path. ok is false when the locale is not there.
struct Setup {
  ScanTables tables;
  std::vector<std::size_t> ends;
  bool ok = false;
};

Setup set_up(const Text &t, const char *locale, WordRule rule, ScanPath path) {
  Setup s;
  if (std::setlocale(LC_ALL, locale) == nullptr) return s;
  build_scan_tables(&s.tables, rule);
  s.tables.path = path;
  s.ends = piece_ends(t, s.tables);
  s.ok = true;
  return s;
}

// Reads every word of a table written out, as the map writes its records,
// and empties it.
struct Spill {
  std::uint64_t counted = 0;
};

void take_table(void *arg, WordTable *table) {
  auto *const spill = static_cast<Spill *>(arg);
  for (std::size_t i = 0; i < table->used; ++i) {
    const WordEntry e = word_table_entry(*table, i);
    spill->counted += e.count + (e.hash & 1) + static_cast<unsigned char>(e.word[0]);
  }
  word_table_clear(table);
}

// The words of the text counted piece by piece; returns the words found.
std::uint64_t count_pieces(const Text &t, const Setup &s, WordTable *table, Spill *spill) {
  const CountRules rules = count_rules(s.tables);
  const TableBound bound{kTableBound, take_table, spill};
  std::uint64_t words = 0;
  std::size_t at = 0;
  for (const std::size_t end : s.ends) {
    MapScanner scanner;
    map_scan_begin(&scanner, &s.tables);
    std::uint64_t found = 0;
    if (count_scan(&scanner, rules, t.bytes.data() + at, end - at, true, table, &found, &bound) !=
        0) {
      return 0;
    }
    take_table(spill, table);
    words += found;
    at = end;
  }
  return words;
}

// The plain records of the text piece by piece into out (room for a
// piece's records), counted into load; returns the words found and, when
// sum is set, sets *sum to a checksum of the records.
std::uint64_t record_pieces(const Text &t, const Setup &s, char *out, routing::LocalLoad *load,
                            std::uint64_t *sum) {
  std::uint64_t words = 0;
  std::size_t at = 0;
  if (sum != nullptr) *sum = 0;
  for (const std::size_t end : s.ends) {
    MapScanner scanner;
    map_scan_begin(&scanner, &s.tables);
    MapOut mo;
    mo.buf = out;
    mo.cap = map_chunk_output_bytes(kPieceBytes);
    mo.load = load;
    map_scan(&scanner, t.bytes.data() + at, end - at, true, &mo);
    words += static_cast<std::uint64_t>(mo.words);
    if (sum != nullptr) *sum = *sum * kChecksumMultiplier + routing::djb2(out, mo.pos);
    at = end;
  }
  return words;
}

// A load count of its own, flushed into a total of its own.
struct Load {
  std::unique_ptr<std::uint32_t[]> counts{new std::uint32_t[routing::kLoadResidues]()};
  std::unique_ptr<std::uint64_t[]> total_counts{new std::uint64_t[routing::kLoadResidues]()};
  routing::LoadTable total;
  routing::LocalLoad local;
  Load() {
    total.counts = total_counts.get();
    local.counts = counts.get();
    local.total = &total;
  }
};

// The rates of a benchmark over the text t of words words.
void set_rates(benchmark::State *state, const Text &t, std::uint64_t words) {
  state->SetBytesProcessed(static_cast<std::int64_t>(state->iterations() * t.bytes.size()));
  state->SetItemsProcessed(static_cast<std::int64_t>(state->iterations() * words));
}

void bm_count(benchmark::State &state, const Text *t, const char *locale, WordRule rule,
              ScanPath path) {
  const Setup s = set_up(*t, locale, rule, path);
  if (!s.ok) {
    state.SkipWithError("the locale is not installed (LOCPATH)");
    return;
  }
  WordTable table;
  if (word_table_init(&table) != 0) {
    state.SkipWithError("out of memory");
    return;
  }
  Spill spill;
  const std::uint64_t words = t->words.at(words_key(locale, rule));
  for (auto _ : state) {
    if (count_pieces(*t, s, &table, &spill) != words) {
      state.SkipWithError("the scan found another number of words");
      break;
    }
  }
  benchmark::DoNotOptimize(spill.counted);
  word_table_free(&table);
  set_rates(&state, *t, words);
}

void bm_records(benchmark::State &state, const Text *t, const char *locale, WordRule rule,
                ScanPath path) {
  const Setup s = set_up(*t, locale, rule, path);
  if (!s.ok) {
    state.SkipWithError("the locale is not installed (LOCPATH)");
    return;
  }
  const std::unique_ptr<char[]> out(new char[map_chunk_output_bytes(kPieceBytes)]);
  Load load;
  const std::uint64_t words = t->words.at(words_key(locale, rule));
  for (auto _ : state) {
    if (record_pieces(*t, s, out.get(), &load.local, nullptr) != words) {
      state.SkipWithError("the scan found another number of words");
      break;
    }
    benchmark::DoNotOptimize(out[0]);
    routing::load_flush(&load.local);
  }
  set_rates(&state, *t, words);
}

// hashcount's loop over the text's blocks; returns the words it counted.
std::uint64_t hashcount_text(Text *t, hashcount::Table *table) {
  hashcount::Carry carry;
  for (std::size_t k = 0; k < t->nblocks; ++k) {
    const std::size_t n = std::min(kReadBytes, t->bytes.size() - k * kReadBytes);
    if (hashcount::count_block(t->blocks.data() + k * kStride, n, &carry, table) != 0) return 0;
  }
  if (hashcount::count_end(&carry, table) != 0) return 0;
  std::uint64_t words = 0;
  for (std::size_t w = 0; w < table->nwords; ++w) words += table->words[w].count;
  return words;
}

void bm_hashcount(benchmark::State &state, Text *t) {
  std::uint64_t words = 0;
  for (auto _ : state) {
    hashcount::Table table;
    if (hashcount::table_init(&table) != 0) {
      state.SkipWithError("out of memory");
      break;
    }
    words = hashcount_text(t, &table);
    hashcount::table_free(&table);
  }
  benchmark::DoNotOptimize(words);
  set_rates(&state, *t, words);
}

std::string benchmark_name(const Text &t, const char *locale, WordRule rule, ScanPath path,
                           const char *sink) {
  return t.name + "/" + locale + "/" + rule_name(rule) + "/" + path_name(path) + "/" + sink;
}

std::string hashcount_name(const Text &t) { return t.name + "/hashcount"; }

// Every path and sink finds the same words under each locale and rule
// (the records byte for byte, the counts as many), and hashcount as many
// where the text is ASCII (its letters then the scan's under both rules).
// Sets t->words. Returns 0, or -1 after saying how they differ.
int check_agreement(Text *t) {
  const std::unique_ptr<char[]> out(new char[map_chunk_output_bytes(kPieceBytes)]);
  Load load;
  for (const char *locale : kLocales) {
    for (const WordRule rule : kRules) {
      std::uint64_t want = 0;
      std::uint64_t want_sum = 0;
      bool first = true;
      for (const ScanPath path : kPaths) {
        if (!scan_path_runs(path)) continue;
        const Setup s = set_up(*t, locale, rule, path);
        if (!s.ok) continue;
        WordTable table;
        Spill spill;
        if (word_table_init(&table) != 0) return -1;
        const std::uint64_t counted = count_pieces(*t, s, &table, &spill);
        word_table_free(&table);
        std::uint64_t sum = 0;
        const std::uint64_t recorded = record_pieces(*t, s, out.get(), &load.local, &sum);
        routing::load_flush(&load.local);
        if (first) {
          want = recorded;
          want_sum = sum;
          first = false;
        }
        if (counted != want || recorded != want || sum != want_sum) {
          std::fprintf(stderr,
                       "%s: the scans disagree on %s under %s, %s rule, %s path: %llu words "
                       "counted, %llu recorded, %llu on the first path\n",
                       kProgram, t->name.c_str(), locale, rule_name(rule), path_name(path),
                       static_cast<unsigned long long>(counted),
                       static_cast<unsigned long long>(recorded),
                       static_cast<unsigned long long>(want));
          return -1;
        }
      }
      if (!first) t->words[words_key(locale, rule)] = want;
    }
  }
  std::setlocale(LC_ALL, "C");
  if (!t->ascii || t->words.empty()) return 0;
  hashcount::Table table;
  if (hashcount::table_init(&table) != 0) return -1;
  const std::uint64_t words = hashcount_text(t, &table);
  hashcount::table_free(&table);
  const std::uint64_t want = t->words.begin()->second;
  if (words != want) {
    std::fprintf(stderr, "%s: hashcount finds %llu words in %s, the scan %llu\n", kProgram,
                 static_cast<unsigned long long>(words), t->name.c_str(),
                 static_cast<unsigned long long>(want));
    return -1;
  }
  return 0;
}

void register_benchmarks(Text *t) {
  benchmark::RegisterBenchmark(hashcount_name(*t).c_str(), bm_hashcount, t)
      ->Unit(benchmark::kMillisecond);
  for (const char *locale : kLocales) {
    for (const WordRule rule : kRules) {
      for (const ScanPath path : kPaths) {
        if (!scan_path_runs(path) || t->words.count(words_key(locale, rule)) == 0) continue;
        benchmark::RegisterBenchmark(benchmark_name(*t, locale, rule, path, "count").c_str(),
                                     bm_count, t, locale, rule, path)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(benchmark_name(*t, locale, rule, path, "records").c_str(),
                                     bm_records, t, locale, rule, path)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

void print_table(const std::vector<std::unique_ptr<Text>> &texts, const TableReporter &rep,
                 const std::string &load_before, const std::string &load_after) {
  std::printf("\n## The map's scan on one core against hashcount's loop\n\n");
  std::printf(
      "Medians of the repetitions, ± their standard deviation; MB/s = 10^6 bytes a second of "
      "CPU time; pieces of %zu MiB; \"/ hashcount\": the AVX2 path's rate (SSE2 where the "
      "processor has no AVX2) over hashcount's.\n",
      kPieceBytes >> 20);
  std::printf("Load average (1, 5, 15 min) before the runs %s, after %s.\n\n", load_before.c_str(),
              load_after.c_str());
  std::printf(
      "| text | MB | locale | rule | sink | SSE2 MB/s | AVX2 MB/s | hashcount MB/s | / hashcount "
      "|\n");
  std::printf("|---|---:|---|---|---|---:|---:|---:|---:|\n");
  const ScanPath widest = widest_scan_path();
  for (const auto &t : texts) {
    const TableReporter::Rate *const hc = rep.find(hashcount_name(*t));
    for (const char *locale : kLocales) {
      for (const WordRule rule : kRules) {
        for (const char *sink : {"count", "records"}) {
          const TableReporter::Rate *const sse2 =
              rep.find(benchmark_name(*t, locale, rule, ScanPath::kSse2, sink));
          const TableReporter::Rate *const avx2 =
              rep.find(benchmark_name(*t, locale, rule, ScanPath::kAvx2, sink));
          const TableReporter::Rate *const best = widest == ScanPath::kAvx2 ? avx2 : sse2;
          std::printf("| %s | %.1f | %s | %s | %s | %s | %s | %s | %s |\n", t->name.c_str(),
                      static_cast<double>(t->bytes.size()) / kBytesPerMB, locale, rule_name(rule),
                      sink, cell(sse2).c_str(), cell(avx2).c_str(), cell(hc).c_str(),
                      benchsupport::ratio(best, hc).c_str());
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<benchsupport::NamedFile> files;
  if (!benchsupport::initialize(kProgram, argc, argv, &files)) return kUsageStatus;
  std::vector<std::unique_ptr<Text>> texts;
  for (const benchsupport::NamedFile &f : files) {
    texts.push_back(std::make_unique<Text>());
    texts.back()->name = f.name;
    texts.back()->path = f.path;
  }
  for (const auto &t : texts) {
    if (load_text(t.get()) != 0 || check_agreement(t.get()) != 0) return kFailureStatus;
  }
  for (const auto &t : texts) register_benchmarks(t.get());
  const int rc = benchsupport::run_and_report(
      [&texts](const TableReporter &reporter, const std::string &before, const std::string &after) {
        print_table(texts, reporter, before, after);
      });
  return rc == 0 ? 0 : kFailureStatus;
}
