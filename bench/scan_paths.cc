// Google Benchmark of the two ways the programs find ASCII words
// (bench/scan_words.h): the map stage's run scan and VerbamillMPI's mask
// scan, side by side in one run over the same 1 MiB blocks of each text,
// each with the same sink per word: one that lowers the word into a buffer
// and adds its hash to a running one, as the map stage's record writing
// does, and one that only counts. Before measuring, it checks that both
// scans find the same words in every text. After Google Benchmark's lines
// it prints a table of the medians in MB/s (10^6 bytes a second of the
// thread's CPU time, as Google Benchmark takes rates, so that time spent
// waiting for a busy machine's processors is not counted), with the load
// average of the machine before and after the runs.
//
//   build-release/bin/scan_paths [--benchmark_...] NAME=FILE...
//   e.g. scan_paths kjv10=bench/work/kjv10.txt distinct=bench/work/distinct.txt
//
// Each benchmark runs 5 times, the repetitions of all of them in a random
// order, so that a change of the machine's load falls on both scans alike
// (--benchmark_repetitions and --benchmark_enable_random_interleaving
// change that). Exit status: 0, 2 for a bad command line, 1 when a text
// cannot be read or the scans disagree.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "scan_words.h"

namespace {

constexpr const char kProgram[] = "scan_paths";
constexpr int kFailureStatus = 1;
constexpr int kUsageStatus = 2;
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;  // the threaded map's chunk
constexpr std::size_t kStride = kBlockBytes + scanwords::kBlockPad;
constexpr double kNanosPerSecond = 1e9;

using benchsupport::cell;
using benchsupport::kBytesPerMB;
using benchsupport::load_average;
using benchsupport::TableReporter;

// A text in memory, as blocks of kBlockBytes (the last one shorter) at a
// stride of kStride, each followed by the zeros the mask scan needs.
struct Text {
  std::string name;
  std::string path;
  std::size_t bytes = 0;
  std::size_t blocks = 0;
  std::vector<unsigned char> data;
  std::uint64_t words = 0;  // as both scans find them
  const unsigned char *block(std::size_t k) const { return data.data() + k * kStride; }
  std::size_t block_len(std::size_t k) const {
    return k + 1 < blocks ? kBlockBytes : bytes - k * kBlockBytes;
  }
};

// Reads the file t->path into t. Returns 0, or -1 after naming the failed
// step on standard error.
int load_text(Text *t) {
  const int fd = benchsupport::open_text(kProgram, t->path);
  if (fd < 0) return -1;
  for (;;) {
    t->data.resize((t->blocks + 1) * kStride);
    unsigned char *const b = t->data.data() + t->blocks * kStride;
    const long n = benchsupport::read_full(fd, b, kBlockBytes);
    if (n < 0) {
      std::fprintf(stderr, "%s: cannot read %s: %s\n", kProgram, t->path.c_str(),
                   std::strerror(errno));
      ::close(fd);
      return -1;
    }
    std::memset(b + n, 0, kStride - static_cast<std::size_t>(n));
    if (n == 0) break;  // a block of nothing: not kept
    t->bytes += static_cast<std::size_t>(n);
    ++t->blocks;
    if (static_cast<std::size_t>(n) < kBlockBytes) break;
  }
  ::close(fd);
  return 0;
}

// The two scans, each run over the blocks of a text in order.
struct RunApproach {
  static constexpr const char *kName = "run";
  using State = scanwords::RunScan;
  template <typename Sink>
  static void scan(State *s, const unsigned char *data, std::size_t n, bool last, Sink &sink) {
    scanwords::run_scan(s, data, n, last, sink);
  }
};

struct MaskApproach {
  static constexpr const char *kName = "mask";
  using State = scanwords::MaskScan;
  template <typename Sink>
  static void scan(State *s, const unsigned char *data, std::size_t n, bool last, Sink &sink) {
    scanwords::mask_scan(s, data, n, last, sink);
  }
};

template <typename Approach, typename Sink>
void scan_text(const Text &t, Sink &sink) {
  typename Approach::State state;
  for (std::size_t k = 0; k < t.blocks; ++k) {
    Approach::scan(&state, t.block(k), t.block_len(k), k + 1 == t.blocks, sink);
  }
}

template <typename Approach, typename Sink>
void bm_scan(benchmark::State &state, const Text *t) {
  for (auto _ : state) {
    Sink sink;  // fresh counts; LowerHashSink's buffer is not cleared
    scan_text<Approach>(*t, sink);
    benchmark::DoNotOptimize(sink);
    if (sink.words != t->words) {
      state.SkipWithError("the scan found another number of words");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t->bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * t->words));
}

// Both scans over t with the hashing sink: the same words, the same hash.
// Sets t->words. Returns 0, or -1 after saying how they differ.
int check_agreement(Text *t) {
  scanwords::LowerHashSink run;
  scanwords::LowerHashSink mask;
  scan_text<RunApproach>(*t, run);
  scan_text<MaskApproach>(*t, mask);
  if (run.words != mask.words || run.hash != mask.hash) {
    std::fprintf(stderr,
                 "%s: the scans disagree on %s: the run scan finds %llu words (hash %llx), the "
                 "mask scan %llu (hash %llx)\n",
                 kProgram, t->name.c_str(), static_cast<unsigned long long>(run.words),
                 static_cast<unsigned long long>(run.hash),
                 static_cast<unsigned long long>(mask.words),
                 static_cast<unsigned long long>(mask.hash));
    return -1;
  }
  t->words = run.words;
  return 0;
}

// The sinks, by the names the benchmarks and the table give them.
constexpr const char kLowerHash[] = "lower+hash";
constexpr const char kCount[] = "count";

std::string benchmark_name(const Text &t, const char *sink, const char *approach) {
  return t.name + "/" + sink + "/" + approach;
}

// The benchmarks of both scans over t with the sink Sink, named sink_name.
template <typename Sink>
void register_scans(const Text &t, const char *sink_name) {
  benchmark::RegisterBenchmark(benchmark_name(t, sink_name, RunApproach::kName).c_str(),
                               bm_scan<RunApproach, Sink>, &t)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(benchmark_name(t, sink_name, MaskApproach::kName).c_str(),
                               bm_scan<MaskApproach, Sink>, &t)
      ->Unit(benchmark::kMillisecond);
}

void print_table(const std::vector<Text> &texts, const TableReporter &rep,
                 const std::string &load_before, const std::string &load_after) {
  const auto find = [&rep](const std::string &name) { return rep.find(name); };
  std::printf("\n## Word scans: run scan (map_scan) and mask scan (VerbamillMPI)\n\n");
  std::printf(
      "Medians of the repetitions, ± their standard deviation; MB/s = 10^6 bytes a "
      "second of CPU time; blocks of %zu KiB.\n",
      kBlockBytes >> 10);
  std::printf("Load average (1, 5, 15 min) before the runs %s, after %s.\n\n", load_before.c_str(),
              load_after.c_str());
  std::printf(
      "| text | MB | words | bytes / word | sink | run scan MB/s | mask scan MB/s | mask / "
      "run | run ns / word | mask ns / word |\n");
  std::printf("|---|---:|---:|---:|---|---:|---:|---:|---:|---:|\n");
  for (const Text &t : texts) {
    for (const char *sink : {kLowerHash, kCount}) {
      const TableReporter::Rate *const run = find(benchmark_name(t, sink, RunApproach::kName));
      const TableReporter::Rate *const mask = find(benchmark_name(t, sink, MaskApproach::kName));
      const double per_word =
          t.words > 0 ? static_cast<double>(t.bytes) / static_cast<double>(t.words) : 0;
      const auto ns = [&](const TableReporter::Rate *r) {
        char buf[32] = "-";
        if (r != nullptr && !r->error && t.words > 0) {
          std::snprintf(buf, sizeof buf, "%.2f", kNanosPerSecond * per_word / r->median);
        }
        return std::string(buf);
      };
      const std::string ratio = benchsupport::ratio(mask, run);
      std::printf("| %s | %.1f | %llu | %.2f | %s | %s | %s | %s | %s | %s |\n", t.name.c_str(),
                  static_cast<double>(t.bytes) / kBytesPerMB,
                  static_cast<unsigned long long>(t.words), per_word, sink, cell(run).c_str(),
                  cell(mask).c_str(), ratio.c_str(), ns(run).c_str(), ns(mask).c_str());
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<benchsupport::NamedFile> files;
  if (!benchsupport::initialize(kProgram, argc, argv, &files)) return kUsageStatus;
  std::vector<Text> texts(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    texts[i].name = files[i].name;
    texts[i].path = files[i].path;
  }
  for (Text &t : texts) {
    if (load_text(&t) != 0 || check_agreement(&t) != 0) return kFailureStatus;
  }
  for (const Text &t : texts) {
    register_scans<scanwords::LowerHashSink>(t, kLowerHash);
    register_scans<scanwords::CountSink>(t, kCount);
  }
  const int rc = benchsupport::run_and_report(
      [&texts](const TableReporter &reporter, const std::string &before, const std::string &after) {
        print_table(texts, reporter, before, after);
      });
  return rc == 0 ? 0 : kFailureStatus;
}
