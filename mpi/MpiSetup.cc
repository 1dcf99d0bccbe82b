// Rank 0's checks before a VerbamillMPI run: the command line, the inputs
// and how each is read, and the new result.

#include "MpiSetup.h"

#include "InputSize.h"

#include <fcntl.h>
#include <langinfo.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ExitStatus.h"
#include "WorkFiles.h"

namespace {

constexpr const char kStdinName[] = "-";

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
    "at the same path on every host. A FILE whose size says nothing of its bytes\n"
    "(an empty file, a file of /proc or /sys, a character device) is read whole\n"
    "by rank 0. The locale is rank 0's (LC_ALL, LANG); every rank must have it\n"
    "installed.\n"
    "\n"
    "Environment: VERBAMILL_MPI_EXCHANGE_BYTES, the bytes one rank sends in one\n"
    "round of the exchange of counts (default 33554432); VERBAMILL_MPI_PIECE_BYTES,\n"
    "the pieces in which rank 0 receives the other ranks' results (default\n"
    "4194304); NO_COLOR turns colours off for --color=auto.\n"
    "\n"
    "Exit status: 0 on success; 2 for a bad command line or an unreadable input\n"
    "(nothing is written then); 1 when the result cannot be created or written,\n"
    "a rank lacks the locale, or the program's own output cannot be written; the\n"
    "error code of the failed step when a rank fails during the count.\n";

std::string cannot_read(const char *name, int code) {
  return std::string("cannot read '") + name + "': " + std::strerror(code);
}

// Why an option of VerbamillChain that a run over ranks has no use for
// was given, or "" when none was.
std::string unusable_option(const ChainOptions &o) {
  const std::string no = std::string(" is not available in ") + kMpiProgram;
  const std::string ranks = ": each rank is one reducer (choose how many with mpirun -n)";
  if (o.reducers != 0) return "option -r" + no + ranks;
  if (o.threads != 0) return "option -j" + no + ranks;
  if (o.map_per_input) return "option -m" + no;
  if (o.recursive) return "option -R" + no + ": name the files to count";
  if (o.files0_from != nullptr) return "option --files0-from" + no + ": name the files to count";
  if (o.plot != nullptr) return "option --plot" + no;
  return "";
}

// A refused run: status 2 and one line, with the help hint for a bad
// command line.
RunCheck refused(const std::string &message, bool hint) {
  RunCheck check;
  check.verdict = kUsageStatus;
  check.err = std::string(kMpiProgram) + ": " + message + "\n";
  if (hint) check.err += std::string("Try '") + kMpiProgram + " --help' for more information.\n";
  return check;
}

void close_all(std::vector<int> *fds) {
  for (int &fd : *fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// True when the result named output is a stream: standard output, or an
// existing FIFO or device (a symbolic link followed).
bool streamed_result(const char *output) {
  if (std::strcmp(output, "-") == 0) return true;
  struct stat st;
  return ::stat(output, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace

int check_input(const char *name, InputPlan *plan, int *fd, std::string *why) {
  *plan = InputPlan{};
  *fd = -1;
  if (std::strcmp(name, kStdinName) == 0) {
    *why = "standard input cannot be shared among ranks; name the files to count";
    return -1;
  }
  // Without blocking: a FIFO is refused below, not waited on. A terminal
  // named as an input does not become this process's controlling one.
  const int in = workfiles::open_path(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0) {
    *why = cannot_read(name, errno);
    return -1;
  }
  const auto fail = [&](const std::string &message) {
    ::close(in);
    *why = message;
    return -1;
  };
  struct stat st;
  if (::fstat(in, &st) != 0) return fail(cannot_read(name, errno));
  if (S_ISDIR(st.st_mode)) return fail(cannot_read(name, EISDIR));
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
    return fail(std::string("cannot read '") + name +
                "': not a regular file (each rank reads its own share of every input)");
  }
  if (input_size_trusted(in, st)) {
    ::close(in);
    plan->size = static_cast<std::uint64_t>(st.st_size);
    return 0;
  }
  // Read whole from this descriptor, waiting for the bytes as any reader.
  const int flags = ::fcntl(in, F_GETFL);
  if (flags < 0 || ::fcntl(in, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(cannot_read(name, errno));
  }
  plan->whole = 1;
  *fd = in;
  return 0;
}

RunCheck check_run(char **argv, ParseResult parse, const ChainOptions &opts,
                   const char *parse_error, std::vector<InputPlan> *plans, std::vector<int> *fds) {
  RunCheck check;
  switch (parse) {
    case ParseResult::kHelp:
      check.verdict = 0;
      check.out = kHelp;
      return check;
    case ParseResult::kVersion:
      check.verdict = 0;
      check.out = std::string(kMpiProgram) + " " + VERBAMILL_VERSION + "\n";
      return check;
    case ParseResult::kError:
      return refused(parse_error, true);
    case ParseResult::kRun:
      break;
  }
  const std::string unusable = unusable_option(opts);
  if (!unusable.empty()) return refused(unusable, true);
  if (opts.letters == WordRule::kUnicode && !utf8_locale()) {
    return refused(
        std::string("--letters=unicode needs a UTF-8 locale (this one's character set is ") +
            nl_langinfo(CODESET) + ")",
        true);
  }
  if (opts.ninputs == 0) return refused("no input file", false);
  const auto n = static_cast<std::size_t>(opts.ninputs);
  plans->assign(n, InputPlan{});
  fds->assign(n, -1);
  for (std::size_t i = 0; i < n; ++i) {
    std::string why;
    if (check_input(argv[static_cast<std::size_t>(opts.first_input) + i], &(*plans)[i], &(*fds)[i],
                    &why) != 0) {
      close_all(fds);
      return refused(why, false);
    }
  }
  return check;
}

bool utf8_locale() { return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0; }

int open_run_result(const char *output, ResultFile *sink, std::string *why) {
  ResultOptions opts;
  const char *const tmp = std::getenv("TMPDIR");
  opts.stream_dir_label = tmp != nullptr && *tmp != '\0' ? tmp : P_tmpdir;
  if (streamed_result(output)) {
    opts.stream_dir_fd =
        workfiles::open_path(opts.stream_dir_label, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opts.stream_dir_fd < 0) {
      *why = std::string("cannot create a temporary result in '") + opts.stream_dir_label +
             "': " + std::strerror(errno);
      return -1;
    }
  }
  const int rc = result_open(sink, output, opts, why);
  if (opts.stream_dir_fd >= 0) ::close(opts.stream_dir_fd);
  return rc;
}
