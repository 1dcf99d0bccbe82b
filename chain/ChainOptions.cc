// Command line of VerbamillChain and the choice of its number of reducers.

#include "ChainOptions.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "WorkFiles.h"

namespace {

constexpr int kMinTop = 1;
constexpr int kMaxTop = 1000000;

// Share of all records that the most frequent word may take in real text
// (about 6% for "the" in English); all of it lands on one reducer.
constexpr double kTopWordShare = 0.10;
// No reducer is planned past this fraction of its capacity.
constexpr double kHeadroom = 0.75;

constexpr option kLongOptions[] = {
    {"reducers", required_argument, nullptr, 'r'},
    {"output", required_argument, nullptr, 'o'},
    {"map-per-input", no_argument, nullptr, 'm'},
    {"top", required_argument, nullptr, 't'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Reads a whole decimal number in [lo, hi]; false for anything else.
bool parse_number(const char *text, int lo, int hi, int *out) {
  if (*text == '\0') return false;
  errno = 0;
  char *end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

ParseResult parse_chain_args(int argc, char **argv, ChainOptions *opts,
                             char *err, std::size_t err_size) {
  opts->output = workfiles::kDefaultResultFile;
  opterr = 0;  // the messages are ours
  optind = 0;  // 0 makes glibc start afresh, also on a second call
  int c;
  while ((c = getopt_long(argc, argv, ":r:o:mt:h", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'r':
        if (!parse_number(optarg, 1, workfiles::kMaxReducers, &opts->reducers)) {
          std::snprintf(err, err_size,
                        "invalid number of reducers '%s' (1 to %d)", optarg,
                        workfiles::kMaxReducers);
          return ParseResult::kError;
        }
        break;
      case 'o':
        if (*optarg == '\0') {
          std::snprintf(err, err_size, "the result file name is empty");
          return ParseResult::kError;
        }
        opts->output = optarg;
        break;
      case 'm':
        opts->map_per_input = true;
        break;
      case 't':
        if (!parse_number(optarg, kMinTop, kMaxTop, &opts->top)) {
          std::snprintf(err, err_size, "invalid number of top words '%s' (%d to %d)",
                        optarg, kMinTop, kMaxTop);
          return ParseResult::kError;
        }
        break;
      case 'h':
        return ParseResult::kHelp;
      case 'V':
        return ParseResult::kVersion;
      case ':':
        std::snprintf(err, err_size, "option '%s' needs a value", argv[optind - 1]);
        return ParseResult::kError;
      default:
        if (optopt != 0) {
          std::snprintf(err, err_size, "unknown option '-%c'", optopt);
        } else {
          std::snprintf(err, err_size, "unknown option '%s'", argv[optind - 1]);
        }
        return ParseResult::kError;
    }
  }
  opts->first_input = optind;
  opts->ninputs = argc - optind;
  if (opts->ninputs == 0) {
    std::snprintf(err, err_size, "no input file");
    return ParseResult::kError;
  }
  if (opts->map_per_input &&
      (opts->ninputs < 2 || opts->ninputs > workfiles::kMaxMapFiles)) {
    std::snprintf(err, err_size,
                  "--map-per-input needs 2 to %d input files (%d given)",
                  workfiles::kMaxMapFiles, opts->ninputs);
    return ParseResult::kError;
  }
  return ParseResult::kRun;
}

int check_inputs(const char *const *inputs, int n, char *err,
                 std::size_t err_size) {
  for (int i = 0; i < n; ++i) {
    const int fd = ::open(inputs[i], O_RDONLY);
    if (fd < 0) {
      std::snprintf(err, err_size, "cannot read '%s': %s", inputs[i],
                    std::strerror(errno));
      return -1;
    }
    struct stat st;
    const bool is_dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    if (is_dir) {
      std::snprintf(err, err_size, "cannot read '%s': %s", inputs[i],
                    std::strerror(EISDIR));
      return -1;
    }
  }
  return 0;
}

long long reducer_capacity() {
  return static_cast<long long>(workfiles::kMaxBatchFiles) * workfiles::kBatchRecords;
}

int choose_reducers(long long records) {
  const double budget = kHeadroom * static_cast<double>(reducer_capacity());
  for (int r = 1; r <= workfiles::kMaxReducers; ++r) {
    // The busiest reducer: the top word whole, and its share of the rest.
    const double load = static_cast<double>(records) *
                        (kTopWordShare + (1.0 - kTopWordShare) / r);
    if (load <= budget) return r;
  }
  return 0;
}
