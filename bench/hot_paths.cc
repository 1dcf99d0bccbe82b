// Google Benchmark of the chain's per-record paths, one stage at a time, on
// a generated text in a scratch directory:
//   build-release/bin/hot_paths [--benchmark_filter=...]
// Set LC_ALL (and LOCPATH) to measure under another locale.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Map.h"
#include "Reduce.h"
#include "Suffle.h"

namespace {

constexpr int kWords = 1 << 20;

// A scratch directory with tmp/, an input text and its map file.
struct Scratch {
  std::string dir;
  Scratch() {
    char templ[] = "/tmp/verbamill-bench-XXXXXX";
    dir = mkdtemp(templ);
    if (chdir(dir.c_str()) != 0 || mkdir("tmp", 0755) != 0) std::abort();
    std::string text;
    unsigned int seed = 1;
    static const char *const kVocab[] = {"the", "and", "of", "Lord", "unto", "école",
                                          "été", "shall", "thou", "Zebra", "apple"};
    for (int i = 0; i < kWords; ++i) {
      seed = seed * 1103515245u + 12345u;
      text += kVocab[(seed >> 16) % (sizeof kVocab / sizeof kVocab[0])];
      text += (i % 12 == 11) ? "\n" : " ";
    }
    FILE *f = std::fopen("input.txt", "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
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

void BM_AddLineAndSpill(benchmark::State &state) {
  scratch();
  num_reducers = 1;
  nlines[0] = batch_count[0] = 0;
  static const char *const kLines[] = {"the 1", "and 1", "of 1", "lord 1", "unto 1",
                                       "\xC3\xA9" "cole 1", "zebra 1", "apple 1"};
  int i = 0;
  for (auto _ : state) {
    add_line(kLines[i++ & 7]);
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
BENCHMARK(BM_AddLineAndSpill);
BENCHMARK(BM_ReduceProcessFile)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  std::setlocale(LC_ALL, "");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Remove the scratch directory and everything in it.
  nftw(scratch().dir.c_str(),
       [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); },
       16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
