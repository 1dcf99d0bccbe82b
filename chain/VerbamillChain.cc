// VerbamillChain: counts the words of its input files with the project's own
// stages, in one process: the map stage, the shuffle stage and the reduce
// stage run one after another over the work files in tmp/, and the result
// file holds one line "word count" per distinct word.

#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "ChainOptions.h"
#include "Map.h"
#include "Reduce.h"
#include "Suffle.h"
#include "TopWords.h"
#include "WorkFiles.h"

namespace {

constexpr const char kProgram[] = "VerbamillChain";
constexpr int kErrorBytes = 1024;
constexpr int kUsageStatus = 2;   // bad command line or unreadable input
constexpr int kFailureStatus = 1;
constexpr mode_t kDirMode = 0755;

constexpr const char kHelp[] =
    "Usage: VerbamillChain [options] FILE...\n"
    "Count how often each word occurs in the FILEs with the map, shuffle and\n"
    "reduce stages, one after another, over work files in ./tmp.\n"
    "\n"
    "  -r, --reducers N     use N reducers (1 to 16); by default the number is\n"
    "                       chosen from the number of words\n"
    "  -o, --output FILE    write the counts to FILE (default ./Result/vm.txt)\n"
    "  -m, --map-per-input  write one map file per input (2 to 32 inputs)\n"
    "  -t, --top N          then show the N most frequent words\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "Exit status: 0 on success, 2 for a bad command line or an unreadable\n"
    "input (nothing is written then), 1 when the input is too large, and the\n"
    "error code of the failed step when a stage fails.\n";

void say(int fd, const std::string &text) {
  workfiles::write_full(fd, text.data(), text.size());
}

[[noreturn]] void usage_error(const char *message) {
  say(STDERR_FILENO, std::string(kProgram) + ": " + message + "\nTry '" + kProgram +
                         " --help' for more information.\n");
  std::exit(kUsageStatus);
}

[[noreturn]] void fail(const std::string &message) {
  say(STDERR_FILENO, std::string(kProgram) + ": " + message + "\n");
  std::exit(kFailureStatus);
}

// Creates dir and its missing parents. Returns 0, or -1 with errno.
int make_dirs(const std::string &dir) {
  struct stat st;
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) {
    if (!dir.empty() && !S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    return 0;
  }
  const std::size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && make_dirs(dir.substr(0, slash)) != 0) {
    return -1;
  }
  return ::mkdir(dir.c_str(), kDirMode) == 0 || errno == EEXIST ? 0 : -1;
}

// Directory part of a path ("" for a bare file name).
std::string dir_of(const std::string &path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void prepare_dirs(const char *output) {
  static const std::string tmp_dir = [] {
    std::string d = workfiles::kTmpDir;
    while (!d.empty() && d.back() == '/') d.pop_back();
    return d;
  }();
  for (const std::string &dir : {tmp_dir, dir_of(output)}) {
    if (make_dirs(dir) != 0) {
      fail("cannot create directory '" + dir + "': " + std::strerror(errno));
    }
  }
}

void show_top(const char *output, int n) {
  std::vector<WordCount> words;
  if (read_result_file(output, &words) != 0) {
    fail(std::string("cannot read '") + output + "': " + std::strerror(errno));
  }
  long long total = 0;
  for (const WordCount &w : words) total += w.count;
  const bool color = ::isatty(STDOUT_FILENO) != 0;
  const bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  char head[256];
  std::snprintf(head, sizeof head, "\nTop %d of %lld words (%zu distinct) in %s:\n", n,
                total, words.size(), output);
  say(STDOUT_FILENO, head + render_top(top_words(words, n), total, color, utf8));
}

}  // namespace

int main(int argc, char **argv) {
  std::setlocale(LC_ALL, "");
  ChainOptions opts;
  char err[kErrorBytes];
  switch (parse_chain_args(argc, argv, &opts, err, sizeof err)) {
    case ParseResult::kHelp:
      say(STDOUT_FILENO, kHelp);
      return 0;
    case ParseResult::kVersion:
      say(STDOUT_FILENO, std::string(kProgram) + " " + VERBAMILL_VERSION + "\n");
      return 0;
    case ParseResult::kError:
      usage_error(err);
    case ParseResult::kRun:
      break;
  }
  const char *const *const inputs = argv + opts.first_input;
  if (check_inputs(inputs, opts.ninputs, err, sizeof err) != 0) usage_error(err);
  prepare_dirs(opts.output);

  const int records = verbamill_mapper(opts.ninputs, inputs, opts.map_per_input);
  int reducers = opts.reducers;
  if (reducers == 0) {
    reducers = choose_reducers(records);
    if (reducers == 0) {
      std::snprintf(err, sizeof err,
                    "the input holds %d words, more than %d reducers can take "
                    "(about %lld words each); split it into smaller runs",
                    records, workfiles::kMaxReducers, reducer_capacity());
      fail(err);
    }
  }
  verbamill_suffle(opts.map_per_input ? opts.ninputs : 1, reducers);
  verbamill_reducer(opts.output, reducers);
  if (opts.top > 0) show_top(opts.output, opts.top);
  return 0;
}
