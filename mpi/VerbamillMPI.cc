// VerbamillMPI: counts the words of its inputs on the ranks of an MPI job,
// one reducer per rank, and writes the same result file as
// `VerbamillChain -r <ranks>` under the same locale.
//
// Every rank maps its own share of the input bytes into a hash table of
// word counts; the counts go to the rank that reduces each word (the djb2
// routing of the shuffle stage) in bounded rounds of MPI_Alltoallv; every
// rank sorts and reduces its words as the reduce stage does; rank 0 writes
// the ranks' result lines in rank order into a new file that replaces the result
// only when it is complete. Rank 0 checks the command line, the inputs and
// the result before anything is written, owns the locale and prints the
// banners; a failure on any rank ends every rank with one message.

#include <fcntl.h>
#include <langinfo.h>
#include <mpi.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ChainOptions.h"
#include "Errors.h"
#include "ExitStatus.h"
#include "LocaleSetup.h"
#include "Map.h"
#include "MpiConsole.h"
#include "MpiMap.h"
#include "MpiReduce.h"
#include "MpiRun.h"
#include "Reduce.h"
#include "ResultFile.h"
#include "StageTimer.h"
#include "StdDescriptors.h"
#include "TopWords.h"
#include "WordTable.h"
#include "WorkFiles.h"

// The sanitizer builds check this program's own memory only. Open MPI's
// libraries and the components they load keep allocations until the
// process ends; the components stay loaded (so that their leaks can be
// told by module) and allocations are traced through frames without frame
// pointers (so that a leak made in a library's C helper is still named by
// the library that called it).
#if defined(VERBAMILL_SANITIZED) && !defined(VERBAMILL_TSAN)
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char *__lsan_default_options() { return "print_suppressions=0"; }
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libmpi.so\nleak:libopen-pal.so\nleak:libopen-rte.so\nleak:libpmix.so\n"
         "leak:libhwloc.so\nleak:libevent\nleak:mca_\n";
}
constexpr bool kKeepMpiComponents = true;
#else
constexpr bool kKeepMpiComponents = false;
#endif

namespace {

constexpr const char kProgram[] = "VerbamillMPI";
constexpr int kErrorBytes = 1024;
constexpr int kGoOn = -1;  // a verdict that lets the run go on

// Bytes one rank sends in one round of the exchange, and the pieces in
// which rank 0 receives the other ranks' result lines.
constexpr std::size_t kDefaultRoundBytes = std::size_t{32} << 20;
constexpr std::size_t kDefaultPieceBytes = std::size_t{4} << 20;

// Tuning of the exchange round and of the gather piece, in bytes (rank
// 0's values count for every rank).
constexpr const char kRoundBytesEnv[] = "VERBAMILL_MPI_EXCHANGE_BYTES";
constexpr const char kPieceBytesEnv[] = "VERBAMILL_MPI_PIECE_BYTES";
// For tests: "<rank>:<point>" makes that rank kill itself with SIGKILL at
// the point: "map" (its share counted), "exchange" (its counts sent),
// "result" (rank 0: its own lines written into the new result; another
// rank: before it sends its lines).
constexpr const char kKillEnv[] = "VERBAMILL_MPI_KILL";

constexpr const char kHelp[] =
    "Usage: mpirun -n N VerbamillMPI [options] FILE...\n"
    "Count how often each word occurs in the FILEs on the N ranks of an MPI job,\n"
    "one reducer per rank, and write one line \"word count\" per distinct word:\n"
    "the same result as VerbamillChain -r N under the same locale.\n"
    "\n"
    "  -o, --output FILE      write the counts to FILE (default ./Result/vm.txt);\n"
    "                         - for standard output\n"
    "  -t, --top N            then show the N most frequent words\n"
    "      --format=FMT       listing format for --top: table, tsv, csv or json\n"
    "  -q, --quiet            no stage banners\n"
    "      --color=WHEN       colour output: auto, always or never; auto colours\n"
    "                         when the launcher's output is a terminal\n"
    "      --letters=RULE     what makes a word: latin1 (default) or unicode\n"
    "  -h, --help             show this help and exit\n"
    "      --version          show the version and exit\n"
    "\n"
    "Every rank reads its own share of each FILE, which must be a regular file\n"
    "at the same path on every host. The locale is rank 0's (LC_ALL, LANG);\n"
    "every rank must have it installed.\n"
    "\n"
    "Environment: VERBAMILL_MPI_EXCHANGE_BYTES, the bytes one rank sends in one\n"
    "round of the exchange of counts (default 33554432); VERBAMILL_MPI_PIECE_BYTES,\n"
    "the pieces in which rank 0 receives the other ranks' results (default\n"
    "4194304); NO_COLOR turns colours off for --color=auto.\n"
    "\n"
    "Exit status: 0 on success; 2 for a bad command line or an unreadable input\n"
    "(nothing is written then); 1 when the result cannot be created or written,\n"
    "or a rank lacks the locale; the error code of the failed step when a rank\n"
    "fails during the count.\n";

// Writes the program's own output; a failed write ends this rank with
// status 1 and a message.
void say(int fd, const std::string &text) {
  if (workfiles::write_full(fd, text.data(), text.size()) == 0) return;
  const std::string msg = std::string(kProgram) + ": write error: " + std::strerror(errno) + "\n";
  workfiles::write_full(STDERR_FILENO, msg.data(), msg.size());
  MPI_Abort(MPI_COMM_WORLD, kFailureStatus);
}

// Ends this rank with status, once every rank has come here.
[[noreturn]] void finish(int status) {
  MPI_Finalize();
  std::exit(status);
}

// Reports a failure every rank has agreed on (rank 0 prints it) and ends.
[[noreturn]] void finish_failed(const RankFailure &f) {
  if (mpi_rank() == 0) {
    say(STDERR_FILENO, std::string(kProgram) + ": rank " + std::to_string(f.rank) + " (host " +
                           f.host + "): " + f.failure.msg + "\n");
  }
  finish(f.failure.code != 0 ? f.failure.code : kFailureStatus);
}

// Ends every rank unless every rank succeeded at this step.
void agree_or_finish(const StageFailure &mine) {
  RankFailure first;
  if (agree_on_failure(mine, &first) != 0) finish_failed(first);
}

// A positive byte count from the environment, or fallback.
std::size_t bytes_from_env(const char *name, std::size_t fallback) {
  const char *const v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char *end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (errno != 0 || *end != '\0' || n == 0) return fallback;
  return static_cast<std::size_t>(n);
}

// The test hook of kKillEnv.
void kill_point(const char *point) {
  const char *const v = std::getenv(kKillEnv);
  if (v == nullptr) return;
  char *end = nullptr;
  const long rank = std::strtol(v, &end, 10);
  if (end == v || *end != ':' || rank != mpi_rank() || std::strcmp(end + 1, point) != 0) return;
  ::raise(SIGKILL);
}

void kill_after_own_lines() { kill_point("result"); }

bool utf8_locale() { return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0; }

// Why an option of VerbamillChain that a run over ranks has no use for
// was given, or "" when none was.
std::string unusable_option(const ChainOptions &o) {
  const std::string no = std::string(" is not available in ") + kProgram;
  const std::string ranks = ": each rank is one reducer (choose how many with mpirun -n)";
  if (o.reducers != 0) return "option -r" + no + ranks;
  if (o.threads != 0) return "option -j" + no + ranks;
  if (o.map_per_input) return "option -m" + no;
  if (o.recursive) return "option -R" + no + ": name the files to count";
  if (o.files0_from != nullptr) return "option --files0-from" + no + ": name the files to count";
  if (o.plot != nullptr) return "option --plot" + no;
  return "";
}

std::string cannot_read(const char *name, int code) {
  return std::string("cannot read '") + name + "': " + std::strerror(code);
}

// Rank 0's check of one input: a regular file it can open. Sets *size.
int check_input(const char *name, std::uint64_t *size, std::string *why) {
  if (std::strcmp(name, "-") == 0) {
    *why = "standard input cannot be shared among ranks; name the files to count";
    return -1;
  }
  // Without blocking: a FIFO is refused below, not waited on.
  const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = cannot_read(name, errno);
    return -1;
  }
  struct stat st;
  const int rc = ::fstat(fd, &st);
  const int code = errno;
  ::close(fd);
  if (rc != 0) {
    *why = cannot_read(name, code);
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    *why = cannot_read(name, EISDIR);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = std::string("cannot read '") + name +
           "': not a regular file (each rank reads its own share of every input)";
    return -1;
  }
  *size = static_cast<std::uint64_t>(st.st_size);
  return 0;
}

// Settings rank 0 decides for every rank.
struct Settings {
  int verdict = kGoOn;  // kGoOn, or the status every rank ends with now
  std::uint64_t round_bytes = kDefaultRoundBytes;
  std::uint64_t piece_bytes = kDefaultPieceBytes;
};

// Rank 0's verdict on the command line and the inputs (sizes filled in).
int check_run(char **argv, ParseResult parse, const ChainOptions &opts, const char *err,
              std::vector<std::uint64_t> *sizes) {
  const auto usage = [&](const std::string &message) {
    say(STDERR_FILENO, std::string(kProgram) + ": " + message + "\nTry '" + kProgram +
                           " --help' for more information.\n");
    return kUsageStatus;
  };
  switch (parse) {
    case ParseResult::kHelp:
      say(STDOUT_FILENO, kHelp);
      return 0;
    case ParseResult::kVersion:
      say(STDOUT_FILENO, std::string(kProgram) + " " + VERBAMILL_VERSION + "\n");
      return 0;
    case ParseResult::kError:
      return usage(err);
    case ParseResult::kRun:
      break;
  }
  const std::string unusable = unusable_option(opts);
  if (!unusable.empty()) return usage(unusable);
  if (opts.letters == WordRule::kUnicode && !utf8_locale()) {
    return usage(
        std::string("--letters=unicode needs a UTF-8 locale (this one's character set is ") +
        nl_langinfo(CODESET) + ")");
  }
  const auto refuse = [](const std::string &message) {
    say(STDERR_FILENO, std::string(kProgram) + ": " + message + "\n");
    return kUsageStatus;
  };
  if (opts.ninputs == 0) return refuse("no input file");
  for (int i = 0; i < opts.ninputs; ++i) {
    std::string why;
    if (check_input(argv[opts.first_input + i], &(*sizes)[static_cast<std::size_t>(i)], &why) !=
        0) {
      return refuse(why);
    }
  }
  return kGoOn;
}

// What one rank found, gathered on rank 0 for the banners.
struct RankTally {
  std::uint64_t words = 0;     // map records
  std::uint64_t bytes = 0;     // input bytes scanned
  std::uint64_t distinct = 0;  // distinct words of the share
  double seconds = 0;          // the rank's own map time
};

// Prints the banner line formatted into Msg (rank 0; setConsole silences
// it on the other ranks and with -q): a stage line in the stages' green,
// or a line of one rank in the colour of their per-file lines.
void show_banner(bool rank_line = false) {
  if (rank_line) {
    printMessage(Msg, COLOR_GREEN_L);
  } else {
    print(Msg);
  }
}

double seconds_since(const timespec &start) {
  return static_cast<double>(stage_seconds(start, stage_clock()));
}

// The map of this rank: its share of every input, counted into table.
void map_inputs_of_rank(char **names, const std::vector<std::uint64_t> &sizes,
                        const ShareScan &scan, WordTable *table, MapTally *tally,
                        StageFailure *failure) {
  std::uint64_t total = 0;
  for (const std::uint64_t s : sizes) total += s;
  MapBuffers buffers;
  if (map_buffers_init(&buffers) != 0) {
    setFailure(failure, "out of memory for the map buffers: %s", std::strerror(ENOMEM));
    return;
  }
  const int rank = mpi_rank();
  const int ranks = mpi_ranks();
  std::uint64_t base = 0;
  for (std::size_t i = 0; i < sizes.size() && failure->code == 0; ++i) {
    const std::uint64_t size = sizes[i];
    const ByteRange piece = nominal_piece(base, size, total, rank, ranks);
    base += size;
    if (piece.from == piece.to) continue;
    const char *const name = names[i];
    const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const int code = errno;
      setFailure(failure, "%s", cannot_read(name, code).c_str());
      failure->code = code;
      break;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != size) {
      errno = 0;  // status 1
      setFailure(failure,
                 "'%s' has %lld bytes on this host but %llu on rank 0's; every rank must "
                 "read the same inputs",
                 name, static_cast<long long>(st.st_size), static_cast<unsigned long long>(size));
    } else {
      ByteRange share;
      if (share_of_piece(fd, name, size, piece, scan.tables, buffers.in, buffers.block, &share,
                         failure) == 0) {
        map_share(fd, name, size, share, scan, &buffers, table, tally, failure);
      }
    }
    ::close(fd);
  }
  map_buffers_free(&buffers);
}

// The --top listing of the committed result (rank 0). Returns the status.
int show_listing(const ChainOptions &opts, const ResultFile &sink) {
  std::vector<WordCount> words;
  if (read_result_fd(sink.fd, &words) != 0) {
    say(STDERR_FILENO,
        std::string(kProgram) + ": cannot read the result back: " + std::strerror(errno) + "\n");
    return kFailureStatus;
  }
  ListingStyle style;
  style.format = opts.format;
  style.color = output_colored(opts.color, STDOUT_FILENO);
  style.utf8 = utf8_locale();
  say(STDOUT_FILENO, render_listing(words, opts.top, total_count(words), sink.label, style));
  return 0;
}

// Rank 0's end of the run: the result made final (or the failure of its
// writing reported), the end banner and the listing. Returns the status.
int commit_result(const ChainOptions &opts, ResultFile *sink, int gathered,
                  const StageFailure &failure, long long words, const timespec &start,
                  const timespec &run_start) {
  if (gathered != 0) {
    result_discard(sink);
    say(STDERR_FILENO, std::string(kProgram) + ": " + failure.msg + "\n");
    return failure.code;
  }
  std::string why;
  if (result_commit(sink, &why) != 0) {
    say(STDERR_FILENO, std::string(kProgram) + ": " + why + "\n");
    return kFailureStatus;
  }
  formatMessage(Msg, sizeof Msg,
                "[Result Stage]\tWrote %lld different words to %s in %.3f secs (%.3f in all).\n",
                words, sink->label.c_str(), seconds_since(start), seconds_since(run_start));
  show_banner();
  if (opts.top > 0) return show_listing(opts, *sink);
  return 0;
}

// Everything the stages of a run share.
struct Run {
  int rank = 0;
  int ranks = 1;
  ChainOptions opts;
  char **names = nullptr;            // the inputs
  std::vector<std::uint64_t> sizes;  // their sizes on rank 0's host
  Settings settings;
  ResultFile sink;   // rank 0's new result
  timespec start{};  // of the whole run
};

// Everything before the count: the command line and the inputs judged by
// rank 0, rank 0's locale on every rank, the result opened. Ends every
// rank when rank 0 refuses the run or a rank lacks the locale.
void set_up(int argc, char **argv, Run *run) {
  run->rank = mpi_rank();
  run->ranks = mpi_ranks();
  // Only rank 0 speaks; the others keep the console quiet from the start.
  setConsole(STDOUT_FILENO, run->rank == 0, false);
  if (run->rank == 0) set_locale_from_environment(kProgram);

  // The command line is read on every rank (each has the same argv).
  char err[kErrorBytes] = {};
  const ParseResult parse = parse_chain_args(argc, argv, &run->opts, err, sizeof err);
  run->sizes.assign(static_cast<std::size_t>(run->opts.ninputs), 0);
  run->names = argv + run->opts.first_input;
  if (run->rank == 0) {
    run->settings.verdict = check_run(argv, parse, run->opts, err, &run->sizes);
    run->settings.round_bytes = bytes_from_env(kRoundBytesEnv, kDefaultRoundBytes);
    run->settings.piece_bytes = bytes_from_env(kPieceBytesEnv, kDefaultPieceBytes);
  }
  MPI_Bcast(&run->settings, static_cast<int>(sizeof run->settings), MPI_BYTE, 0, MPI_COMM_WORLD);
  if (run->settings.verdict != kGoOn) finish(run->settings.verdict);
  MPI_Bcast(run->sizes.data(), run->opts.ninputs, MPI_UINT64_T, 0, MPI_COMM_WORLD);

  RankFailure first;
  if (adopt_root_locale(&first) != 0) finish_failed(first);

  // The result: a new file beside it (or, for standard output, in the
  // temporary directory) that replaces it only once complete.
  int verdict = kGoOn;
  const bool to_stdout = std::strcmp(run->opts.output, "-") == 0;
  if (run->rank == 0) {
    ResultOptions result_opts;
    const char *const tmp = std::getenv("TMPDIR");
    result_opts.stream_dir_label = tmp != nullptr && *tmp != '\0' ? tmp : P_tmpdir;
    if (to_stdout) {
      result_opts.stream_dir_fd =
          ::open(result_opts.stream_dir_label, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    std::string why;
    if (result_open(&run->sink, run->opts.output, result_opts, &why) != 0) {
      say(STDERR_FILENO, std::string(kProgram) + ": " + why + "\n");
      verdict = kFailureStatus;
    }
    if (result_opts.stream_dir_fd >= 0) ::close(result_opts.stream_dir_fd);
  }
  MPI_Bcast(&verdict, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if (verdict != kGoOn) finish(verdict);

  // Banners on standard output, or on standard error when that carries
  // the result.
  const int banner_fd = to_stdout ? STDERR_FILENO : STDOUT_FILENO;
  if (run->rank == 0) {
    setConsole(banner_fd, !run->opts.quiet, output_colored(run->opts.color, banner_fd));
  }
  run->start = stage_clock();
}

// Map: this rank's share of every input into local, and the banners.
void map_stage(const Run &run, WordTable *local) {
  const timespec start = stage_clock();
  std::uint64_t total_bytes = 0;
  for (const std::uint64_t s : run.sizes) total_bytes += s;
  formatMessage(Msg, sizeof Msg,
                "[Map Stage]\tStart mapping %d input files (%llu bytes) on %d ranks.\n",
                run.opts.ninputs, static_cast<unsigned long long>(total_bytes), run.ranks);
  show_banner();
  ShareScan scan;
  share_scan_init(&scan, run.opts.letters);
  StageFailure failure;
  MapTally mapped;
  if (word_table_init(local) != 0) {
    setFailure(&failure, "out of memory for the words' counts: %s", std::strerror(ENOMEM));
  } else {
    map_inputs_of_rank(run.names, run.sizes, scan, local, &mapped, &failure);
  }
  const double own_seconds = seconds_since(start);
  kill_point("map");
  agree_or_finish(failure);

  const RankTally mine{mapped.words, mapped.bytes, local->used, own_seconds};
  const bool root = run.rank == 0;
  std::vector<RankTally> tallies(root ? static_cast<std::size_t>(run.ranks) : 1);
  MPI_Gather(&mine, static_cast<int>(sizeof mine), MPI_BYTE, tallies.data(),
             static_cast<int>(sizeof mine), MPI_BYTE, 0, MPI_COMM_WORLD);
  char host[kHostNameBytes];
  host_name(host);
  std::vector<char> hosts(root ? static_cast<std::size_t>(run.ranks) * kHostNameBytes : 1);
  MPI_Gather(host, kHostNameBytes, MPI_CHAR, hosts.data(), kHostNameBytes, MPI_CHAR, 0,
             MPI_COMM_WORLD);
  if (!root) return;
  std::uint64_t words = 0;
  for (int r = 0; r < run.ranks; ++r) {
    const RankTally &t = tallies[static_cast<std::size_t>(r)];
    words += t.words;
    formatMessage(Msg, sizeof Msg,
                  "\t\tRank_%d on %s mapped %llu words (%llu different) from %llu bytes in %.3f "
                  "secs.\n",
                  r, &hosts[static_cast<std::size_t>(r) * kHostNameBytes],
                  static_cast<unsigned long long>(t.words),
                  static_cast<unsigned long long>(t.distinct),
                  static_cast<unsigned long long>(t.bytes), t.seconds);
    show_banner(true);
  }
  formatMessage(Msg, sizeof Msg,
                "[Map Stage]\tMap Done. Mapped %llu words from %d input files in %.3f secs.\n",
                static_cast<unsigned long long>(words), run.opts.ninputs, seconds_since(start));
  show_banner();
}

// Exchange: the counts of local to the ranks that reduce them; this
// rank's words into owned. local is freed.
void exchange_stage(const Run &run, WordTable *local, WordTable *owned) {
  const timespec start = stage_clock();
  StageFailure failure;
  if (word_table_init(owned) != 0) {
    setFailure(&failure, "out of memory for the words this rank reduces: %s",
               std::strerror(ENOMEM));
  }
  ExchangeTally exchanged;
  exchange_words(*local, owned, static_cast<std::size_t>(run.settings.round_bytes), &exchanged,
                 &failure);
  word_table_free(local);
  kill_point("exchange");
  agree_or_finish(failure);
  std::uint64_t records = 0;
  MPI_Reduce(&exchanged.records, &records, 1, MPI_UINT64_T, MPI_SUM, 0, MPI_COMM_WORLD);
  formatMessage(Msg, sizeof Msg,
                "[Exchange Stage]\tExchanged %llu word counts among %d ranks in %d rounds in %.3f "
                "secs.\n",
                static_cast<unsigned long long>(records), run.ranks, exchanged.rounds,
                seconds_since(start));
  show_banner();
}

// Reduce: this rank's result lines, in memory, from owned (freed). Returns
// the number of result lines of all ranks (on rank 0).
long long reduce_stage(const Run &run, WordTable *owned, ResultOut *lines) {
  const timespec start = stage_clock();
  StageFailure failure;
  long long results = 0;
  reduce_table(*owned, lines, &results, &failure);
  word_table_free(owned);
  agree_or_finish(failure);
  long long all = 0;
  MPI_Reduce(&results, &all, 1, MPI_LONG_LONG, MPI_SUM, 0, MPI_COMM_WORLD);
  formatMessage(Msg, sizeof Msg,
                "[Reduce Stage]\tSorted and reduced %lld different words on %d ranks in %.3f "
                "secs.\n",
                all, run.ranks, seconds_since(start));
  show_banner();
  return all;
}

// Result: every rank's lines in rank order into rank 0's new result,
// which then replaces the old one. Returns the status of the run.
int result_stage(Run *run, ResultOut *lines, long long results) {
  const timespec start = stage_clock();
  if (run->rank != 0) kill_point("result");
  StageFailure failure;
  const int gathered = gather_results(lines->buf, lines->pos, run->sink.fd, run->sink.label.c_str(),
                                      static_cast<std::size_t>(run->settings.piece_bytes),
                                      run->rank == 0 ? kill_after_own_lines : nullptr, &failure);
  result_out_free(lines);
  if (run->rank != 0) return 0;
  return commit_result(run->opts, &run->sink, gathered, failure, results, start, run->start);
}

}  // namespace

int main(int argc, char **argv) {
  ensure_std_descriptors();
  ::signal(SIGPIPE, SIG_IGN);  // a closed output is a write error, not a silent end
  if (kKeepMpiComponents) ::setenv("OMPI_MCA_mca_base_component_disable_dlclose", "1", 0);
  MPI_Init(&argc, &argv);
  Run run;
  set_up(argc, argv, &run);
  WordTable local;
  map_stage(run, &local);
  WordTable owned;
  exchange_stage(run, &local, &owned);
  ResultOut lines;
  const long long results = reduce_stage(run, &owned, &lines);
  int status = result_stage(&run, &lines, results);
  // Every rank stays until rank 0 is done: a rank that dies while the
  // others are ending normally can leave mpirun hanging instead of ending
  // the job, so the job ends together, with rank 0's status.
  MPI_Bcast(&status, 1, MPI_INT, 0, MPI_COMM_WORLD);
  finish(status);
}
