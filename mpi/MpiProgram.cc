// The run of VerbamillMPI on one rank (MpiProgram.h).
//
// Every rank maps its own share of the input bytes into a hash table of
// word counts; the counts go to the rank that reduces each word (the djb2
// routing of the shuffle stage) in bounded rounds; every rank sorts and
// reduces its words as the reduce stage does; rank 0 writes the ranks'
// result lines in rank order into a new file that replaces the result only
// when it is complete. Rank 0 checks the command line, collects the inputs
// as the chain does (-R walks, --files0-from lists) and checks the result
// before anything is written (MpiSetup.h), sends its settings and the list
// of inputs to every rank, which checks that it sees the same files
// (MpiInputs.h), owns the locale, reads whole the inputs whose size cannot
// be trusted, writes the result or the listing on standard output as the
// user sees it (MpiOutput.h), prints the closing line (and with -v the
// banners, MpiConsole.h) on standard error, and watches the other ranks of
// its host while they count (MpiWatch.h); a failure on any rank ends every
// rank with one message. With -z a compressed input is not cut: one rank,
// which rank 0 chooses, decompresses it whole. Every exchange among the
// ranks is a step of MpiRun.h.

#include "MpiProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Cleanup.h"
#include "CommandLine.h"
#include "Errors.h"
#include "ExitStatus.h"
#include "FileIo.h"
#include "LocaleSetup.h"
#include "Map.h"
#include "MpiConsole.h"
#include "MpiInputs.h"
#include "MpiMap.h"
#include "MpiOutput.h"
#include "MpiReduce.h"
#include "MpiRun.h"
#include "MpiSetup.h"
#include "MpiWatch.h"
#include "OutOfMemory.h"
#include "Paths.h"
#include "Progress.h"
#include "Quoting.h"
#include "Reduce.h"
#include "ResultFile.h"
#include "ResultWords.h"
#include "StageProgress.h"
#include "StageTimer.h"
#include "StdDescriptors.h"
#include "TopWords.h"
#include "WordTable.h"
#include "WorkFiles.h"

namespace {

constexpr int kErrorBytes = 1024;

// Room for the boot id of a host (a UUID and its newline).
constexpr int kBootIdBytes = 40;

// Bytes one rank sends in one round of the exchange, and the pieces in
// which rank 0 receives the other ranks' result lines.
constexpr std::size_t kDefaultRoundBytes = std::size_t{32} << 20;
constexpr std::size_t kDefaultPieceBytes = std::size_t{4} << 20;

// Tuning of the exchange round and of the gather piece, in bytes (rank
// 0's values count for every rank).
constexpr const char kRoundBytesEnv[] = "VERBAMILL_MPI_EXCHANGE_BYTES";
constexpr const char kPieceBytesEnv[] = "VERBAMILL_MPI_PIECE_BYTES";

// Rank 0's standard output as the user sees it (the other ranks print
// nothing there).
UserOutput user_stdout;

// Whether a reader of rank 0's output that has gone ends the run by
// SIGPIPE (RankProcess::sigpipe_ends of the run).
bool sigpipe_ends = true;

// Ends this process by SIGPIPE, its registered temporaries (Cleanup.h)
// removed first: mpirun then ends the job, with the status a shell gives a
// program SIGPIPE ends (141).
[[noreturn]] void end_by_sigpipe() {
  cleanup_remove_all();
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGPIPE);
  std::_Exit(kFailureStatus);  // not reached: SIGPIPE ends the process
}

// After an output step failed with errno: ends the run by SIGPIPE when the
// reader of the output has gone and SIGPIPE ends the run.
void end_if_reader_gone(int code) {
  if (code == EPIPE && sigpipe_ends) end_by_sigpipe();
}

// Writes the program's own output to standard output as the user sees it,
// or to standard error. Returns 0, or -1 with errno set; a reader that has
// gone ends the run (end_if_reader_gone).
int write_for_user(int fd, const void *buf, std::size_t len) {
  const int rc =
      fd == STDOUT_FILENO ? user_output_write(user_stdout, buf, len) : write_output(fd, buf, len);
  if (rc != 0) end_if_reader_gone(errno);
  return rc;
}

int say(int fd, const std::string &text) { return ::say(Program::kMpi, write_for_user, fd, text); }

// Writes text (whole lines) to standard error. Returns status, or
// kFailureStatus when the write failed.
int say_error(const std::string &text, int status) {
  return say(STDERR_FILENO, text) == 0 ? status : kFailureStatus;
}

// say_error of "VerbamillMPI: <message>".
int complain(const std::string &message, int status) {
  return say_error(error_message(Program::kMpi, message), status);
}

// Rank 0's last check of its own output: the first banner line that could
// not be written (when banners were asked for) or a failed close of
// standard output turns a successful status into kFailureStatus, with one
// line saying why (a reader that has gone ends the run by SIGPIPE instead).
// Returns the status.
int check_own_output(int status, bool banners) {
  int code = banners ? consoleFailure() : 0;
  if (user_output_close(&user_stdout) != 0 && code == 0) code = errno != 0 ? errno : EIO;
  if (status != 0 || code == 0) return status;
  end_if_reader_gone(code);
  return complain(std::string("write error: ") + std::strerror(code), kFailureStatus);
}

// Stops the watch of the process (MpiWatch.h), which ranks that share a
// process do not start.
void stop_watch(const RankProcess &process) {
  if (process.own) watch_stop();
}

// Reports a failure every rank has agreed on (rank 0 prints it). Returns
// the status this rank ends with.
int failed_run(const Comm &comm, const RankProcess &process, const RankFailure &f) {
  stop_watch(process);  // the run ends anyway: a rank that ends now ends with it
  if (comm.rank() != 0) return kFailureStatus;
  return complain("rank " + std::to_string(f.rank) + " (host " + f.host + "): " + f.failure.msg,
                  kFailureStatus);
}

// kGoOn when every rank succeeded at this step; else the status this rank
// ends with now.
int agree(Comm &comm, const RankProcess &process, const StageFailure &mine) {
  RankFailure first;
  if (agree_on_failure(comm, mine, &first) != 0) return failed_run(comm, process, first);
  return kGoOn;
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

// Settings rank 0 decides for every rank: the other ranks read no command
// line of their own.
struct Settings {
  int verdict = kGoOn;  // kGoOn, or the status every rank ends with now
  int letters = static_cast<int>(WordRule::kLatin1);  // the word rule, under rank 0's locale
  std::uint64_t round_bytes = kDefaultRoundBytes;
  std::uint64_t piece_bytes = kDefaultPieceBytes;
  bool decompress = false;  // -z
  bool stop_words = false;  // --stop-words was given (its words follow)
  int min_count = 0;        // --min-count
  int top = 0;              // --top
};

// What one rank found, gathered on rank 0 for the banners.
struct RankTally {
  std::uint64_t words = 0;     // map records
  std::uint64_t bytes = 0;     // input bytes scanned
  std::uint64_t distinct = 0;  // distinct words of the share
  double seconds = 0;          // the rank's own map time
  char host[kHostNameBytes];   // the rank's host
};

double seconds_since(const timespec &start) {
  return static_cast<double>(stage_seconds(start, stage_clock()));
}

// Bytes of the inputs the ranks share, cut into pieces (those read whole
// count 0, compressed ones are not cut).
std::uint64_t shared_bytes(const std::vector<RunInput> &inputs) {
  std::uint64_t total = 0;
  for (const RunInput &in : inputs) {
    if (in.plan.compressed == 0) total += in.plan.size;
  }
  return total;
}

// Bytes of every input whose size is known: the shared and the compressed.
std::uint64_t known_bytes(const std::vector<RunInput> &inputs) {
  std::uint64_t total = 0;
  for (const RunInput &in : inputs) total += in.plan.size;
  return total;
}

// Opens the input name that rank 0 measured as a regular file of size
// bytes, as this host sees it. Returns the descriptor, or -1 with *failure
// set (it cannot be opened, or it is another file here).
int open_measured_input(const char *name, std::uint64_t size, StageFailure *failure) {
  const int fd = workfiles::open_path(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    setFailure(failure, "cannot read %s: %s", shell_quoted(name).c_str(), std::strerror(code));
    failure->code = code;
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != size) {
    errno = 0;  // status 1
    setFailure(failure,
               "%s has %lld bytes on this host but %llu on rank 0's; every rank must "
               "read the same inputs",
               shell_quoted(name).c_str(), static_cast<long long>(st.st_size),
               static_cast<unsigned long long>(size));
    ::close(fd);
    return -1;
  }
  return fd;
}

// One shared input of size bytes: this rank's share of its nominal piece,
// counted into table.
void map_shared_input(const char *name, std::uint64_t size, ByteRange piece, const ShareScan &scan,
                      MapBuffers *buffers, WordTable *table, MapTally *tally,
                      StageFailure *failure) {
  const int fd = open_measured_input(name, size, failure);
  if (fd < 0) return;
  ByteRange share;
  if (share_of_piece(fd, name, size, piece, scan.tables, buffers->in, buffers->block, &share,
                     failure) == 0) {
    map_share(fd, name, size, share, scan, buffers, table, tally, failure);
  }
  ::close(fd);
}

// One compressed input of size bytes (-z) that this rank reads whole,
// decompressed, counted into table.
void map_compressed_input(const char *name, std::uint64_t size, const ShareScan &scan,
                          MapBuffers *buffers, WordTable *table, MapTally *tally,
                          StageFailure *failure) {
  const int fd = open_measured_input(name, size, failure);
  if (fd < 0) return;
  std::uint64_t taken = 0;
  if (map_decoded_input(fd, name, scan, buffers, table, tally, &taken, failure) == 0 &&
      taken != size) {
    // It ended before the size it had when checked, or went on past it:
    // its count would be that of no version of the file.
    errno = 0;  // status 1
    setFailure(failure, "%s: file changed as it was read",
               shell_quoted(name, Quoting::kWhenNeeded).c_str());
  }
  ::close(fd);
}

// The map of this rank: its share of every shared input, the compressed
// inputs it is the reader of and, on rank 0, every input read whole (from
// the descriptors of whole_fds, which are closed; with -z through the
// decoder), counted into table.
void map_inputs_of_rank(const std::vector<RunInput> &inputs, int rank, int ranks,
                        std::vector<int> *whole_fds, bool decompress, const ShareScan &scan,
                        WordTable *table, MapTally *tally, StageFailure *failure) {
  const std::uint64_t total = shared_bytes(inputs);
  MapBuffers buffers;
  if (map_buffers_init(&buffers) != 0) {
    setFailure(failure, "out of memory for the map buffers: %s", std::strerror(ENOMEM));
  }
  std::uint64_t base = 0;
  for (std::size_t i = 0; i < inputs.size() && failure->code == 0; ++i) {
    const char *const name = inputs[i].name.c_str();
    if (inputs[i].plan.whole != 0) {
      if (rank == 0 && decompress) {
        map_decoded_input((*whole_fds)[i], name, scan, &buffers, table, tally, nullptr, failure);
      } else if (rank == 0) {
        map_whole_input((*whole_fds)[i], name, scan, &buffers, table, tally, failure);
      }
      continue;
    }
    if (inputs[i].plan.compressed != 0) {
      if (inputs[i].plan.reader == static_cast<std::uint32_t>(rank)) {
        map_compressed_input(name, inputs[i].plan.size, scan, &buffers, table, tally, failure);
      }
      continue;
    }
    const std::uint64_t size = inputs[i].plan.size;
    const ByteRange piece = nominal_piece(base, size, total, rank, ranks);
    base += size;
    if (piece.from == piece.to) continue;
    map_shared_input(name, size, piece, scan, &buffers, table, tally, failure);
  }
  for (int &fd : *whole_fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  map_buffers_free(&buffers);
}

// A piece of the listing of every word, on standard output as the user
// sees it; *ctx (an int) receives the status of a failed write.
int say_listing_piece(void *ctx, const std::string &piece) {
  const int status = say(STDOUT_FILENO, piece);
  if (status == 0) return 0;
  *static_cast<int *>(ctx) = status;
  return -1;
}

// The listing of the committed result (rank 0), from the tally of every
// rank: its --top words, or every word of it. Returns the status.
int show_listing(const ChainOptions &opts, const ResultFile &sink, ResultTally *tally) {
  const ListingCounts counts = tally_counts(*tally);
  if (opts.list_all) {
    int status = 0;
    std::string why;
    switch (write_result_listing(sink.fd, counts, opts.format, say_listing_piece, &status, &why)) {
      case WholeListing::kWritten:
        return 0;
      case WholeListing::kStopped:
        return status;
      case WholeListing::kNoResult:
        return complain(why, kFailureStatus);
    }
  }
  const std::vector<WordCount> top = top_heap_ranked(&tally->top);
  const ListingStyle style = listing_style(opts, output_colored(opts.color, STDOUT_FILENO));
  return say(STDOUT_FILENO, render_ranked(top, opts.top, counts, sink.label, style));
}

// Rank 0's closing line of a successful run on standard error, unless -q.
// Returns the status.
int say_closing_line(const ChainOptions &opts, const ResultTally &tally, std::size_t ninputs,
                     const ResultFile &sink, const timespec &run_start) {
  if (opts.quiet) return 0;
  RunSummary summary;
  summary.counts = tally_counts(tally);
  summary.inputs = ninputs;
  summary.seconds = seconds_since(run_start);
  summary.result_label = sink.label;
  return say(STDERR_FILENO, closing_line(summary, output_colored(opts.color, STDERR_FILENO)));
}

// Rank 0's end of the run: the result made final (or the failure of its
// writing reported), the end banner, the listing and the closing line.
// Returns the status.
int commit_result(const ChainOptions &opts, ResultFile *sink, int gathered,
                  const StageFailure &failure, long long words, ResultTally *tally,
                  std::size_t ninputs, const timespec &start, const timespec &run_start) {
  if (gathered != 0) {
    result_discard(sink);
    return complain(failure.msg, kFailureStatus);
  }
  if (tally->failed) {
    result_discard(sink);
    return complain("out of memory for the listing of the words", kFailureStatus);
  }
  std::string why;
  if (result_commit(sink, &why) != 0) {
    end_if_reader_gone(errno);
    return complain(why, kFailureStatus);
  }
  banner_result(static_cast<std::uint64_t>(words), sink->label, seconds_since(start),
                seconds_since(run_start));
  if (opts.top > 0 || opts.list_all) {
    if (const int status = show_listing(opts, *sink, tally); status != 0) return status;
  }
  return say_closing_line(opts, *tally, ninputs, *sink, run_start);
}

// Everything the stages of a run share.
struct Run {
  Comm *comm = nullptr;
  const RankProcess *process = nullptr;
  int rank = 0;
  int ranks = 1;
  ChainOptions opts;
  std::vector<RunInput> inputs;     // the inputs and how each is read, as rank 0 decided
  std::vector<int> whole_fds;       // rank 0: the descriptors of the inputs read whole
  bool skipped_unreadable = false;  // rank 0: a walk or the list skipped an unreadable entry
  bool list_damaged = false;        // the list of inputs did not arrive whole
  Settings settings;
  std::string stop_text;  // the bytes of the --stop-words file (rank 0's, then every rank's)
  StopWords stop;         // the words of that file
  ResultTally tally;      // what the reduce of this rank (on rank 0: of every rank) counted
  ResultFile sink;        // rank 0's new result
  timespec start{};       // of the whole run, MPI's start included
};

// Rank 0's verdict on the command line and the inputs, with the help or
// the version written (and standard output closed after them), or the
// refusal. Returns the verdict.
int judge_run(char **argv, ParseResult parse, const char *parse_error, Run *run) {
  const RunCheck check =
      check_run(argv, parse, run->opts, parse_error, user_stdout.borrowed ? user_stdout.fd : -1,
                &run->inputs, &run->whole_fds);
  run->skipped_unreadable = check.skipped_unreadable;
  run->stop_text = check.stop_text;
  int verdict = check.verdict;
  if (!check.out.empty() && say(STDOUT_FILENO, check.out) != 0) verdict = kFailureStatus;
  if (!check.err.empty()) verdict = say_error(check.err, verdict);
  if (verdict == 0) verdict = check_own_output(verdict, false);
  return verdict;
}

// True when descriptors a and b are open on the same file.
bool same_file(int a, int b) {
  struct stat sa;
  struct stat sb;
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && same_identity(sa, sb);
}

// Rank 0's new result. A result streamed to this process's standard
// output ("-", or a name of it such as /dev/stdout) is copied to standard
// output as the user sees it. Returns kGoOn, or the status the run ends
// with.
int open_result(Run *run) {
  std::string why;
  ResultFile *const sink = &run->sink;
  if (open_run_result(run->opts.output, sink, &why) != 0) return complain(why, kFailureStatus);
  if (!sink->stream || !(user_stdout.borrowed || user_stdout.gone) ||
      !(sink->dest_fd == STDOUT_FILENO || same_file(sink->dest_fd, STDOUT_FILENO))) {
    return kGoOn;
  }
  if (sink->dest_fd > STDERR_FILENO) ::close(sink->dest_fd);
  // -1 when the user's output is gone: the commit's writes fail with EBADF.
  sink->dest_fd = user_output_stream_fd(user_stdout);
  if (sink->dest_fd < 0 && !user_stdout.gone) {
    const int code = errno;
    result_discard(sink);
    return complain(
        "cannot write the result to " + shell_quoted(sink->name) + ": " + std::strerror(code),
        kFailureStatus);
  }
  return kGoOn;
}

// Every rank but 0 checks that it sees the inputs rank 0 measured; the run
// ends before any work, with one line from rank 0 naming the host and the
// input, when one does not.
// Returns kGoOn, or the status this rank ends with.
int check_inputs_of_rank(const Run &run) {
  StageFailure failure;
  std::string why;
  if (run.list_damaged) {
    errno = 0;  // status 1
    setFailure(&failure, "the list of inputs from rank 0 arrived damaged");
  } else if (run.rank != 0 && check_same_inputs(run.inputs, &why) != 0) {
    errno = 0;  // status 1
    setFailure(&failure, "%s", why.c_str());
  }
  return agree(*run.comm, *run.process, failure);
}

// Every rank takes the words of rank 0's --stop-words file, found by the
// run's word rule under rank 0's locale. Returns kGoOn, or the status this
// rank ends with.
int share_stop_words(Run *run) {
  if (!run->settings.stop_words) return kGoOn;
  broadcast_bytes(*run->comm, &run->stop_text, static_cast<std::size_t>(run->settings.piece_bytes));
  StageFailure failure;
  std::string why;
  if (stop_words_scan(run->stop_text, run->opts.letters, &run->stop, &why) != 0) {
    errno = ENOMEM;
    setFailure(&failure, "%s", why.c_str());
  }
  run->stop_text = std::string();
  return agree(*run->comm, *run->process, failure);
}

// What rank 0 learns of every rank to watch it: its process and its host.
struct RankIdentity {
  int pid = 0;
  char host[kHostNameBytes] = {};
  char boot_id[kBootIdBytes] = {};  // the host's boot (two hosts may share a name)
};

// This host's boot id ("" when it cannot be had).
void boot_id(char *id) {
  std::memset(id, 0, kBootIdBytes);
  const int fd = workfiles::open_path("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t n = workfiles::read_some(fd, id, kBootIdBytes - 1);
  if (n < 0) id[0] = '\0';
  workfiles::close_fd(fd);
}

// The watch of the count (MpiWatch.h): rank 0 watches the ranks of its
// host; the others leave the launcher's SIGTERM to rank 0's report.
void start_watch(const Run &run) {
  if (run.ranks < 2 || !run.process->own) return;
  RankIdentity mine;
  mine.pid = static_cast<int>(::getpid());
  host_name(mine.host);
  boot_id(mine.boot_id);
  std::vector<RankIdentity> all = gather_values(*run.comm, mine);
  if (run.rank != 0) {
    watch_ignore_launcher_term();
    return;
  }
  std::vector<WatchedRank> local;
  bool remote = false;
  for (int r = 1; r < run.ranks; ++r) {
    RankIdentity &id = all[static_cast<std::size_t>(r)];
    id.host[kHostNameBytes - 1] = '\0';
    id.boot_id[kBootIdBytes - 1] = '\0';
    if (std::strcmp(id.host, mine.host) == 0 && std::strcmp(id.boot_id, mine.boot_id) == 0) {
      local.push_back({r, id.pid, id.host});
    } else {
      remote = true;
    }
  }
  watch_start(local, remote);  // without it, mpirun alone reports a rank that ends
}

// How a rank that shares rank 0's process takes rank 0's locale: it has
// it already (a LocaleTaker).
bool locale_of_the_process(int, int, const char *) { return true; }

// Everything before the count: the command line and the inputs judged by
// rank 0, the list of inputs on every rank, rank 0's locale on every rank,
// each rank's check of the inputs, the result opened, the watch started.
// Ends every rank when rank 0 refuses the run, or a rank lacks the locale
// or sees other inputs. Returns kGoOn, or the status this rank ends with.
int set_up(int argc, char **argv, Run *run) {
  Comm &comm = *run->comm;
  run->rank = comm.rank();
  run->ranks = comm.size();
  // Only rank 0 speaks; the others keep the console quiet from the start
  // (ranks that share rank 0's process share its console).
  if (run->rank == 0 || run->process->own) setConsole(STDOUT_FILENO, run->rank == 0, false);
  if (run->rank == 0) {
    sigpipe_ends = run->process->sigpipe_ends;
    user_stdout = find_user_output();
    set_locale_from_environment(kMpiProgram);
    char err[kErrorBytes] = {};
    const ParseResult parse = parse_chain_args(argc, argv, &run->opts, err, sizeof err);
    Settings &s = run->settings;
    s.verdict = judge_run(argv, parse, err, run);
    s.letters = static_cast<int>(run->opts.letters);
    s.round_bytes = bytes_from_env(kRoundBytesEnv, kDefaultRoundBytes);
    s.piece_bytes = bytes_from_env(kPieceBytesEnv, kDefaultPieceBytes);
    s.decompress = run->opts.decompress;
    s.stop_words = run->opts.stop_words != nullptr;
    s.min_count = run->opts.min_count;
    s.top = run->opts.top;
    assign_compressed_readers(&run->inputs, run->ranks);
  }
  broadcast_value(comm, &run->settings);
  if (run->settings.verdict != kGoOn) return run->settings.verdict;
  if (run->rank != 0) {
    // The default word rule follows rank 0's locale, which the other ranks
    // take only later.
    run->opts.letters = static_cast<WordRule>(run->settings.letters);
    run->opts.decompress = run->settings.decompress;
    run->opts.min_count = run->settings.min_count;
    run->opts.top = run->settings.top;
  }
  share_input_list(comm, &run->inputs, &run->list_damaged);

  RankFailure first;
  LocaleTaker take = run->process->take_locale;
  if (take == nullptr && !run->process->own) take = locale_of_the_process;
  if (adopt_root_locale(comm, take, &first) != 0) {
    return failed_run(comm, *run->process, first);
  }
  if (const int status = check_inputs_of_rank(*run); status != kGoOn) return status;
  if (const int status = share_stop_words(run); status != kGoOn) return status;

  int verdict = kGoOn;
  if (run->rank == 0) verdict = open_result(run);
  // With -v the banners, on standard error: standard output carries the
  // result or the listing alone.
  if (run->rank == 0 && verdict == kGoOn) {
    const bool banners = run->opts.verbose && !run->opts.quiet;
    setConsole(STDERR_FILENO, banners, output_colored(run->opts.color, STDERR_FILENO));
    if (banners && say(STDERR_FILENO, word_rule_note(Program::kMpi, run->opts)) != 0) {
      result_discard(&run->sink);
      verdict = kFailureStatus;
    }
  }
  broadcast_value(comm, &verdict);
  if (verdict != kGoOn) return verdict;
  start_watch(*run);
  return kGoOn;
}

// The bytes this rank reads in the map as far as sizes tell: its nominal
// piece of the shared inputs and the compressed inputs it is the reader of
// (those rank 0 reads whole count 0).
std::uint64_t own_map_bytes(const std::vector<RunInput> &inputs, int rank, int ranks) {
  const std::uint64_t shared = shared_bytes(inputs);
  std::uint64_t bytes = nominal_start(shared, rank + 1, ranks) - nominal_start(shared, rank, ranks);
  for (const RunInput &in : inputs) {
    if (in.plan.compressed != 0 && in.plan.reader == static_cast<std::uint32_t>(rank)) {
      bytes += in.plan.size;
    }
  }
  return bytes;
}

// Rank 0's progress bar on standard error while it maps its own share
// (which the shares balance with every other rank's): started by the
// constructor where progress_bar_shown, taken off by the destructor.
class MapProgress {
 public:
  explicit MapProgress(const Run &run) {
    if (run.rank != 0 || !progress_bar_shown(run.opts.quiet)) return;
    shown_ = true;
    // Through mpirun standard error is a pipe: the width is its terminal's.
    if (::isatty(STDERR_FILENO) == 0) size_fd_ = open_launcher_terminal(STDERR_FILENO);
    stage_progress::begin(stage_progress::kMap, own_map_bytes(run.inputs, run.rank, run.ranks));
    progress_display_start(STDERR_FILENO, output_colored(run.opts.color, STDERR_FILENO), nullptr,
                           size_fd_);
  }
  ~MapProgress() {
    if (!shown_) return;
    stage_progress::end();
    progress_display_stop();
    if (size_fd_ >= 0) ::close(size_fd_);
  }
  MapProgress(const MapProgress &) = delete;
  MapProgress &operator=(const MapProgress &) = delete;

 private:
  bool shown_ = false;
  int size_fd_ = -1;
};

// Map: this rank's share of every input into local, and the banners.
// Returns kGoOn, or the status this rank ends with.
int map_stage(Run *run, WordTable *local) {
  const timespec start = stage_clock();
  const int ninputs = static_cast<int>(run->inputs.size());
  const bool root = run->rank == 0;
  if (root) banner_map_start(ninputs, known_bytes(run->inputs), run->ranks);
  ShareScan scan;
  StageFailure failure = share_scan_init(&scan, run->opts.letters);
  MapTally mapped;
  if (!failure.ok()) {
    // No map without the rule's tables: every rank learns why below.
  } else if (word_table_init(local) != 0) {
    setFailure(&failure, "out of memory for the words' counts: %s", std::strerror(ENOMEM));
  } else {
    const MapProgress progress(*run);
    map_inputs_of_rank(run->inputs, run->rank, run->ranks, &run->whole_fds, run->opts.decompress,
                       scan, local, &mapped, &failure);
  }
  const double own_seconds = seconds_since(start);
  if (const int status = agree(*run->comm, *run->process, failure); status != kGoOn) {
    word_table_free(local);
    return status;
  }

  RankTally mine{mapped.words, mapped.bytes, local->used, own_seconds, {}};
  host_name(mine.host);
  const std::vector<RankTally> tallies = gather_values(*run->comm, mine);
  if (!root) return kGoOn;
  std::uint64_t words = 0;
  for (int r = 0; r < run->ranks; ++r) {
    RankTally t = tallies[static_cast<std::size_t>(r)];
    t.host[kHostNameBytes - 1] = '\0';
    words += t.words;
    banner_rank_mapped(r, t.host, t.words, t.distinct, t.bytes, t.seconds);
  }
  banner_map_done(words, ninputs, seconds_since(start));
  return kGoOn;
}

// Exchange: the counts of local to the ranks that reduce them; this
// rank's words into owned. local is freed. Returns kGoOn, or the status
// this rank ends with.
int exchange_stage(const Run &run, WordTable *local, WordTable *owned) {
  const timespec start = stage_clock();
  StageFailure failure;
  if (word_table_init(owned) != 0) {
    setFailure(&failure, "out of memory for the words this rank reduces: %s",
               std::strerror(ENOMEM));
  }
  ExchangeTally exchanged;
  exchange_words(*run.comm, *local, owned, static_cast<std::size_t>(run.settings.round_bytes),
                 &exchanged, &failure);
  word_table_free(local);
  if (const int status = agree(*run.comm, *run.process, failure); status != kGoOn) {
    word_table_free(owned);
    return status;
  }
  const std::uint64_t records = sum_on_root(*run.comm, exchanged.records);
  if (run.rank == 0) {
    banner_exchanged(records, run.ranks, exchanged.rounds, seconds_since(start));
  }
  return kGoOn;
}

// Adds the packed tally of another rank to rank 0's (a gather_parts taker).
void take_tally(void *ctx, int, const char *part, std::size_t n) {
  auto *const tally = static_cast<ResultTally *>(ctx);
  if (unpack_tally(part, n, tally) != 0) tally->failed = true;
}

// Reduce: this rank's result lines, in memory, from owned (freed), the
// words filtered and counted in run->tally as they are written; rank 0
// then adds every other rank's tally to its own, *all the number of
// result lines of all ranks (on rank 0). Returns kGoOn, or the status this
// rank ends with.
int reduce_stage(Run *run, WordTable *owned, ResultOut *lines, long long *all) {
  const timespec start = stage_clock();
  StageFailure failure;
  long long results = 0;
  ResultTally *const tally = &run->tally;
  tally->filter.min_count = run->opts.min_count;
  tally->filter.stop = run->settings.stop_words ? &run->stop : nullptr;
  tally->top.limit = static_cast<std::size_t>(run->opts.top);
  reduce_table(*owned, lines, &results, &failure, tally_watch(tally));
  word_table_free(owned);
  if (const int status = agree(*run->comm, *run->process, failure); status != kGoOn) {
    result_out_free(lines);
    return status;
  }
  const std::uint64_t sum = sum_on_root(*run->comm, static_cast<std::uint64_t>(results));
  *all = static_cast<long long>(sum);
  const std::string mine = run->rank != 0 ? pack_tally(*tally) : std::string();
  if (gather_parts(*run->comm, mine.data(), mine.size(),
                   static_cast<std::size_t>(run->settings.piece_bytes), take_tally, tally) != 0) {
    tally->failed = true;
  }
  if (run->rank == 0) banner_reduced(sum, run->ranks, seconds_since(start));
  return kGoOn;
}

// Result: every rank's lines in rank order into rank 0's new result,
// which then replaces the old one. Returns the status of the run.
int result_stage(Run *run, ResultOut *lines, long long results) {
  const timespec start = stage_clock();
  StageFailure failure;
  const std::string quoted = shell_quoted(run->sink.name);
  const int gathered =
      gather_results(*run->comm, lines->buf, lines->pos, run->sink.fd, quoted.c_str(),
                     static_cast<std::size_t>(run->settings.piece_bytes), &failure);
  // Rank 0 holds every line now: a rank that ends from here on takes
  // nothing from the result.
  stop_watch(*run->process);
  result_out_free(lines);
  if (run->rank != 0) return 0;
  return commit_result(run->opts, &run->sink, gathered, failure, results, &run->tally,
                       run->inputs.size(), start, run->start);
}

// Closes the descriptors of the inputs rank 0 would have read whole.
void close_whole_inputs(std::vector<int> *fds) {
  for (int &fd : *fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// The whole run of this rank. Returns the status it ends with.
int run_rank(Comm &comm, int argc, char **argv, const RankProcess &process) {
  Run run;
  run.comm = &comm;
  run.process = &process;
  run.start = process.start;
  if (const int status = set_up(argc, argv, &run); status != kGoOn) {
    close_whole_inputs(&run.whole_fds);
    return status;
  }
  WordTable local;
  if (const int status = map_stage(&run, &local); status != kGoOn) return status;
  WordTable owned;
  if (const int status = exchange_stage(run, &local, &owned); status != kGoOn) return status;
  ResultOut lines;
  long long results = 0;
  if (const int status = reduce_stage(&run, &owned, &lines, &results); status != kGoOn) {
    return status;
  }
  int status = result_stage(&run, &lines, results);
  if (run.rank == 0) status = check_own_output(status, run.opts.verbose && !run.opts.quiet);
  // The entries a walk or the list could not read were named before the
  // count; the rest is counted, and the status says that not everything was.
  if (status == 0 && run.skipped_unreadable) status = kFailureStatus;
  // Every rank stays until rank 0 is done: a rank that dies while the
  // others are ending normally can leave mpirun hanging instead of ending
  // the job, so the job ends together, with rank 0's status.
  broadcast_value(comm, &status);
  return status;
}

}  // namespace

int verbamill_mpi(Comm &comm, int argc, char **argv, const RankProcess &process) try {
  const int status = run_rank(comm, argc, argv, process);
  stop_watch(process);
  return status;
} catch (const std::bad_alloc &) {
  // No other rank knows: the job ends with this one, and an unfinished
  // result is an unnamed file that goes with rank 0.
  char who[kErrorBytes];
  std::snprintf(who, sizeof who, "%s: rank %d", program_name(Program::kMpi), comm.rank());
  say_out_of_memory(who);
  comm.abort(kFailureStatus);
  return kFailureStatus;  // not reached
}
