// Google Benchmark of the chain's per-record paths, one stage at a time, on
// a generated text in a scratch directory under $TMPDIR (default /tmp):
//   build-release/bin/hot_paths [--benchmark_filter=...]
// Set LC_ALL (and LOCPATH) to measure under another locale; the unicode word
// rule is measured only under a UTF-8 locale.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Map.h"
#include "Reduce.h"
#include "Suffle.h"
#include "SuffleState.h"

namespace {

constexpr int kWords = 1 << 20;
constexpr unsigned kDirMode = 0755;
constexpr int kNftwDescriptors = 16;
constexpr const char kScratchName[] = "/verbamill-bench-XXXXXX";

// A scratch directory with tmp/, an input text and its map file.
struct Scratch {
  std::string dir;
  std::string text;
  Scratch() {
    const char *const base = std::getenv("TMPDIR");
    std::string templ =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + kScratchName;
    if (mkdtemp(templ.data()) == nullptr) {
      std::perror("hot_paths: mkdtemp");
      std::exit(1);
    }
    dir = templ;
    if (chdir(dir.c_str()) != 0 || mkdir("tmp", kDirMode) != 0) {
      std::perror("hot_paths: scratch directory");
      std::exit(1);
    }
    unsigned int seed = 1;
    static const char *const kVocab[] = {"the", "and",   "of",   "Lord",  "unto", "école",
                                         "été", "shall", "thou", "Zebra", "apple"};
    for (int i = 0; i < kWords; ++i) {
      seed = seed * 1103515245u + 12345u;
      text += kVocab[(seed >> 16) % (sizeof kVocab / sizeof kVocab[0])];
      text += (i % 12 == 11) ? "\n" : " ";
    }
    FILE *const f = std::fopen("input.txt", "w");
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() ||
        std::fclose(f) != 0) {
      std::perror("hot_paths: writing the input text");
      std::exit(1);
    }
    const char *const inputs[] = {"input.txt"};
    const int saved = dup(1);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);  // the stage banners
    verbamill_mapper(1, inputs, false);
    dup2(saved, 1);
  }
};

Scratch &scratch() {
  static Scratch s;
  return s;
}

void BM_MapProcessFile(benchmark::State &state) {
  scratch();
  for (auto _ : state) {
    const int in = open("input.txt", O_RDONLY);
    const int out = open("tmp/bench_map.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    benchmark::DoNotOptimize(map_process_file(in, out));
    close(in);
    close(out);
  }
  state.SetItemsProcessed(state.iterations() * kWords);
}

// The scan over explicit state, as the threaded map stage runs it on one
// chunk, with its records kept in memory.
void BM_MapScan(benchmark::State &state) {
  const WordRule rule = state.range(0) == 0 ? WordRule::kLatin1 : WordRule::kUnicode;
  if (rule == WordRule::kUnicode && std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) {
    state.SkipWithError("the unicode rule needs a UTF-8 locale");
    return;
  }
  const std::string &text = scratch().text;
  ScanTables tables;
  build_scan_tables(&tables, rule);
  const std::size_t cap = map_chunk_output_bytes(text.size());
  const std::unique_ptr<char[]> buf(new char[cap]);
  for (auto _ : state) {
    MapScanner scanner;
    map_scan_begin(&scanner, &tables);
    MapOut out;
    out.buf = buf.get();
    out.cap = cap;
    map_scan(&scanner, reinterpret_cast<const unsigned char *>(text.data()), text.size(), true,
             &out);
    benchmark::DoNotOptimize(out.pos);
  }
  state.SetItemsProcessed(state.iterations() * kWords);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.SetLabel(rule == WordRule::kLatin1 ? "latin1" : "unicode");
}

// Shuffle lines of a few kinds, one with a Latin-1 letter ("école 1"; the
// literal is split where the hex escape ends).
constexpr const char *kLines[] = {"the 1",
                                  "and 1",
                                  "of 1",
                                  "lord 1",
                                  "unto 1",
                                  ("\xC3\xA9"
                                   "cole 1"),
                                  "zebra 1",
                                  "apple 1"};
constexpr int kKinds = sizeof kLines / sizeof kLines[0];

// A batch's table of distinct lines, filled to a whole batch and cleared.
void BM_BatchTableAdd(benchmark::State &state) {
  LineHashes hashes[kKinds];
  for (int k = 0; k < kKinds; ++k)
    hashes[k] = hash_record_line(kLines[k], workfiles::kMaxLineBytes);
  BatchTable table;
  batch_table_init(&table, nullptr, 0);
  int i = 0;
  for (auto _ : state) {
    if (batch_table_add(&table, kLines[i % kKinds], hashes[i % kKinds]) != 0) {
      state.SkipWithError("out of memory");
      break;
    }
    if (++i == workfiles::kBatchRecords) {
      batch_table_clear(&table);
      i = 0;
    }
  }
  batch_table_free(&table);
  state.SetItemsProcessed(state.iterations());
}

void BM_AddLineAndSpill(benchmark::State &state) {
  scratch();
  num_reducers = 1;
  nlines[0] = batch_count[0] = 0;
  unsigned i = 0;
  for (auto _ : state) {
    add_line(kLines[i++ % kKinds]);
    if (batch_count[0] > 4) batch_count[0] = 0;  // keep reusing five batch files
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ReduceProcessFile(benchmark::State &state) {
  scratch();
  // A shuffle file: the map file sorted, as the shuffle stage leaves it.
  static bool sorted = [] {
    num_reducers = 1;
    nlines[0] = batch_count[0] = 0;
    return std::system("LC_ALL=C sort tmp/_map.tmp > tmp/bench_suffle.tmp") == 0;
  }();
  if (!sorted) state.SkipWithError("sort failed");
  for (auto _ : state) {
    const int in = open("tmp/bench_suffle.tmp", O_RDONLY);
    const int out = open("tmp/bench_result.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    benchmark::DoNotOptimize(reduce_process_file(in, out));
    close(in);
    close(out);
  }
  state.SetItemsProcessed(state.iterations() * kWords);
}

BENCHMARK(BM_MapProcessFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchTableAdd);
BENCHMARK(BM_AddLineAndSpill);
BENCHMARK(BM_ReduceProcessFile)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  std::setlocale(LC_ALL, "");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Remove the scratch directory and everything in it.
  nftw(
      scratch().dir.c_str(),
      [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); },
      kNftwDescriptors, FTW_DEPTH | FTW_PHYS);
  return 0;
}
