// What the Google Benchmark programs of bench/ share: reading a text file
// whole, the machine's load average, their default flags, and a reporter
// that prints Google Benchmark's lines and keeps the median and standard
// deviation of every benchmark's rate for the table the program prints
// after them.

#ifndef VERBAMILL_BENCH_BENCH_SUPPORT_H_
#define VERBAMILL_BENCH_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace benchsupport {

inline constexpr double kBytesPerMB = 1e6;

// Each benchmark runs 5 times, the repetitions of all of them in a random
// order, so that a change of the machine's load falls on every benchmark
// alike; the command line's own flags come after these and win.
inline constexpr const char *kDefaultFlags[] = {"--benchmark_repetitions=5",
                                                "--benchmark_enable_random_interleaving=true",
                                                "--benchmark_display_aggregates_only=true"};

// Reads up to n bytes from fd into buf, retrying EINTR and continuing short
// reads. Returns the bytes read (fewer only at the end), or -1 with errno.
inline long read_full(int fd, unsigned char *buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t k = ::read(fd, buf + got, n - got);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return -1;
    if (k == 0) break;
    got += static_cast<std::size_t>(k);
  }
  return static_cast<long>(got);
}

// Opens path for reading, retrying EINTR. Returns the descriptor, or -1
// after naming the failed step (as program) on standard error.
inline int open_text(const char *program, const std::string &path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", program, path.c_str(), std::strerror(errno));
  }
  return fd;
}

// The load average over 1, 5 and 15 minutes, as /proc/loadavg has it.
inline std::string load_average() {
  FILE *const f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "unknown";
  char one[32], five[32], fifteen[32];
  const bool ok = std::fscanf(f, "%31s %31s %31s", one, five, fifteen) == 3;
  std::fclose(f);
  return ok ? std::string(one) + ", " + five + ", " + fifteen : "unknown";
}

// The console's lines, and the medians (and standard deviations) of every
// benchmark's rate, by benchmark name, for the table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  struct Rate {
    double median = 0;  // bytes a second
    double stddev = 0;
    bool error = false;
  };
  std::map<std::string, Rate> rates;

  void ReportRuns(const std::vector<Run> &reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run &r : reports) {
      Rate &rate = rates[r.run_name.function_name];
      if (r.error_occurred) {
        rate.error = true;
        continue;
      }
      const auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      if (single || r.aggregate_name == "median") rate.median = it->second.value;
      if (r.aggregate_name == "stddev") rate.stddev = it->second.value;
    }
  }

  // The rate of the benchmark name, or nullptr when it has none.
  const Rate *find(const std::string &name) const {
    const auto it = rates.find(name);
    return it == rates.end() || (it->second.median <= 0 && !it->second.error) ? nullptr
                                                                              : &it->second;
  }
};

// One cell: MB/s and its standard deviation, or why there is none.
inline std::string cell(const TableReporter::Rate *r) {
  if (r == nullptr) return "-";
  if (r->error) return "failed";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f ± %.0f", r->median / kBytesPerMB, r->stddev / kBytesPerMB);
  return buf;
}

// The ratio of two rates, or "-".
inline std::string ratio(const TableReporter::Rate *a, const TableReporter::Rate *b) {
  if (a == nullptr || b == nullptr || a->error || b->error || b->median <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", a->median / b->median);
  return buf;
}

// The command line with the default flags in front, as Google Benchmark
// takes it.
struct Args {
  std::vector<char *> argv;
  int argc = 0;
};

inline Args with_default_flags(int argc, char **argv) {
  Args a;
  a.argv.push_back(argv[0]);
  for (const char *flag : kDefaultFlags) a.argv.push_back(const_cast<char *>(flag));
  for (int i = 1; i < argc; ++i) a.argv.push_back(argv[i]);
  a.argc = static_cast<int>(a.argv.size());
  return a;
}

// Says what is wrong with program's command line, and its usage.
inline void usage(const char *program, const char *problem) {
  std::fprintf(stderr, "%s: %s\nUsage: %s [--benchmark_...] NAME=FILE...\n", program, problem,
               program);
}

// A text named on the command line as NAME=FILE.
struct NamedFile {
  std::string name;
  std::string path;
};

// The NAME=FILE arguments left in args once Google Benchmark took its
// flags, into *files. Returns false, after saying what is wrong with the
// usage of program, when one is no NAME=FILE or there is none.
inline bool named_files(const char *program, const Args &args, std::vector<NamedFile> *files) {
  for (int i = 1; i < args.argc; ++i) {
    const std::string arg = args.argv[static_cast<std::size_t>(i)];
    const std::size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 || eq == std::string::npos || eq == 0 || eq + 1 == arg.size()) {
      usage(program, ("not a NAME=FILE: '" + arg + "'").c_str());
      return false;
    }
    files->push_back(NamedFile{arg.substr(0, eq), arg.substr(eq + 1)});
  }
  if (!files->empty()) return true;
  usage(program, "no text to scan");
  return false;
}

// Initialises Google Benchmark with the default flags in front of the
// command line, and takes the NAME=FILE arguments it leaves into *files.
// Returns false, after saying what is wrong with the usage of program,
// when one is no NAME=FILE or there is none.
inline bool initialize(const char *program, int argc, char **argv, std::vector<NamedFile> *files) {
  static Args args;  // Google Benchmark may keep pointers into it
  args = with_default_flags(argc, argv);
  benchmark::Initialize(&args.argc, args.argv.data());
  return named_files(program, args, files);
}

// Runs the benchmarks registered, printing Google Benchmark's lines, then
// print_table(reporter, load before, load after); shuts Google Benchmark
// down. Returns 0, or 1 when standard output could not be written.
template <class PrintTable>
int run_and_report(const PrintTable &print_table) {
  const std::string load_before = load_average();
  TableReporter reporter(isatty(STDOUT_FILENO) != 0 ? benchmark::ConsoleReporter::OO_ColorTabular
                                                    : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string load_after = load_average();
  print_table(reporter, load_before, load_after);
  benchmark::Shutdown();
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace benchsupport

#endif  // VERBAMILL_BENCH_BENCH_SUPPORT_H_
