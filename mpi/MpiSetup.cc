// Rank 0's checks before a VerbamillMPI run: the command line, the inputs
// and how each is read, and the new result.

#include "MpiSetup.h"

#include <fcntl.h>
#include <langinfo.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ExitStatus.h"
#include "FileIo.h"
#include "InputKind.h"
#include "InputSize.h"
#include "Quoting.h"
#include "ResultWords.h"
#include "WorkFiles.h"

namespace {

std::string cannot_read(const char *name, const std::string &reason) {
  return "cannot read " + shell_quoted(name) + ": " + reason;
}

// A refused run: status 2 (or status) and one line, with the help hint for
// a bad command line.
RunCheck refused(const std::string &message, bool hint, int status = kUsageStatus) {
  RunCheck check;
  check.verdict = status;
  check.err = hint ? usage_message(Program::kMpi, message) : error_message(Program::kMpi, message);
  return check;
}

constexpr const char kStdinShared[] =
    "standard input cannot be shared among ranks; name the files to count";

constexpr const char kNotShared[] =
    "not a regular file (each rank reads its own share of every input)";

std::string not_shared(const char *name) { return cannot_read(name, kNotShared); }

// A named input no rank can share, told by its name alone: standard input,
// a FIFO, a socket or a block device. Returns 0, or -1 with one line in
// *why. Checked before the collection opens the input (an open of a FIFO
// would wait for a writer there).
int refuse_unshared(const char *name, std::string *why) {
  if (std::strcmp(name, kStdinName) == 0) {
    *why = kStdinShared;
    return -1;
  }
  struct stat st;
  if (::stat(name, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) &&
      !S_ISCHR(st.st_mode)) {
    *why = not_shared(name);
    return -1;
  }
  return 0;
}

// True when name is one of the n operands at named (as given).
bool named_operand(const std::string &name, char *const *named, int n) {
  for (int i = 0; i < n; ++i) {
    if (name == named[i]) return true;
  }
  return false;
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

// check_input of a name other than "-": on failure *reason says why, as
// the line "cannot read 'NAME': <reason>" ends.
int plan_input(const char *name, InputPlan *plan, int *fd, std::string *reason) {
  *plan = InputPlan{};
  *fd = -1;
  // Without blocking: a FIFO is refused below, not waited on. A terminal
  // named as an input does not become this process's controlling one.
  const int in = workfiles::open_path(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0) {
    *reason = std::strerror(errno);
    return -1;
  }
  const auto fail = [&](const std::string &why) {
    ::close(in);
    *reason = why;
    return -1;
  };
  struct stat st;
  if (::fstat(in, &st) != 0) return fail(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return fail(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) return fail(kNotShared);
  if (input_size_trusted(in, st)) {
    ::close(in);
    plan->size = static_cast<std::uint64_t>(st.st_size);
    return 0;
  }
  // Read whole from this descriptor, waiting for the bytes as any reader.
  const int flags = ::fcntl(in, F_GETFL);
  if (flags < 0 || ::fcntl(in, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(std::strerror(errno));
  plan->whole = 1;
  *fd = in;
  return 0;
}

// True when the named regular file starts as a gzip, bzip2, xz or zstd
// file does. A file that cannot be read here is not: the ranks that read
// it report why.
bool compressed_file(const char *name) {
  const int fd = workfiles::open_path(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[kMaxMagicBytes];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n =
        workfiles::pread_some(fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return is_compressed(sniff_input(head, got));
}

// True when output names the file open on fd (fd < 0: none).
bool names_file_of(const char *output, int fd) {
  struct stat named;
  struct stat open;
  return fd >= 0 && ::stat(output, &named) == 0 && ::fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

}  // namespace

void assign_compressed_readers(std::vector<RunInput> *inputs, int ranks) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < inputs->size(); ++i) {
    if ((*inputs)[i].plan.compressed != 0) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [inputs](std::size_t a, std::size_t b) {
    return (*inputs)[a].plan.size > (*inputs)[b].plan.size;
  });
  std::vector<std::uint64_t> load(static_cast<std::size_t>(ranks), 0);
  for (const std::size_t i : order) {
    const auto least = std::min_element(load.begin(), load.end());
    *least += (*inputs)[i].plan.size;
    (*inputs)[i].plan.reader = static_cast<std::uint32_t>(least - load.begin());
  }
}

int check_input(const char *name, InputPlan *plan, int *fd, std::string *why) {
  *plan = InputPlan{};
  *fd = -1;
  if (std::strcmp(name, kStdinName) == 0) {
    *why = kStdinShared;
    return -1;
  }
  std::string reason;
  if (plan_input(name, plan, fd, &reason) == 0) return 0;
  *why = cannot_read(name, reason);
  return -1;
}

RunCheck check_run(char **argv, ParseResult parse, const ChainOptions &opts,
                   const char *parse_error, int own_output_fd, std::vector<RunInput> *inputs,
                   std::vector<int> *fds) {
  RunCheck check;
  switch (parse) {
    case ParseResult::kHelp:
      check.verdict = 0;
      check.out = help_text(Program::kMpi);
      return check;
    case ParseResult::kVersion:
      check.verdict = 0;
      check.out = version_text(Program::kMpi);
      return check;
    case ParseResult::kError:
      return refused(parse_error, true);
    case ParseResult::kRun:
      break;
  }
  const std::string unusable = unavailable_option(Program::kMpi, opts);
  if (!unusable.empty()) return refused(unusable, true);
  const bool to_stdout =
      names_standard_output(opts.output) || names_file_of(opts.output, own_output_fd);
  const std::string both = standard_output_conflict(opts, to_stdout);
  if (!both.empty()) return refused(both, true);
  const std::string rule = word_rule_problem(opts);
  if (!rule.empty()) return refused(rule, true);
  std::string why;
  std::string stop_text;
  if (opts.stop_words != nullptr && read_stop_words_file(opts.stop_words, &stop_text, &why) != 0) {
    return refused(why, true);
  }
  // Without a name, the chain would read standard input.
  if (opts.ninputs == 0 && opts.files0_from == nullptr) return refused("no input file", false);
  char *const *const named = argv + opts.first_input;
  for (int i = 0; i < opts.ninputs; ++i) {
    if (refuse_unshared(named[i], &why) != 0) return refused(why, false);
  }

  OwnPlaces own;
  own.result = names_standard_output(opts.output) ? nullptr : opts.output;
  std::vector<ChainInput> found;
  std::vector<SkippedInput> skipped;
  switch (collect_inputs(opts, named, opts.ninputs, own, &found, &skipped, &why)) {
    case CollectResult::kOk:
      break;
    case CollectResult::kUsage:
      return refused(why, true);
    case CollectResult::kUnreadable:
      // As the chain ends: said as it is, with status 1.
      return refused(why, false, kFailureStatus);
  }
  // The result never replaces what the run reads.
  if (own.result != nullptr) {
    const std::string input = input_named_by(own.result, found, opts.files0_from);
    if (!input.empty()) {
      close_inputs(&found);
      return refused(
          "refusing to write the result to " + shell_quoted(own.result) + ": it is " + input,
          false);
    }
  }
  inputs->clear();
  fds->clear();
  struct stat out;
  const bool out_regular =
      own_output_fd >= 0 && ::fstat(own_output_fd, &out) == 0 && S_ISREG(out.st_mode);
  for (ChainInput &in : found) {
    if (out_regular && in.regular && in.dev == out.st_dev && in.ino == out.st_ino &&
        !named_operand(in.name, named, opts.ninputs)) {
      // What mpirun writes to, as the chain leaves out its own standard output.
      skipped.push_back({SkipKind::kOwn, in.name, "the run's standard output, skipped"});
      continue;
    }
    if (in.fd == STDIN_FILENO) {
      // Named in a --files0-from list: the chain would count it.
      skipped.push_back({SkipKind::kUnreadable, in.name, kStdinShared});
      in.fd = -1;
      continue;
    }
    RunInput run_input{in.name, InputPlan{}};
    int fd = in.fd;  // a character device named: kept open (blocking) by the collection
    in.fd = -1;
    if (fd >= 0) {
      run_input.plan.whole = 1;
    } else if (in.regular && in.size_known) {
      run_input.plan.size = static_cast<std::uint64_t>(in.size);
      if (opts.decompress && compressed_file(in.name.c_str())) run_input.plan.compressed = 1;
    } else if (std::string reason;
               plan_input(in.name.c_str(), &run_input.plan, &fd, &reason) != 0) {
      // A regular file whose size cannot be trusted, read whole from a
      // descriptor of its own, gone since the collection saw it: a named
      // one ends the run as one that was missing from the start; one a walk
      // or the list met is skipped as an entry that vanished during it.
      if (!named_operand(in.name, named, opts.ninputs)) {
        skipped.push_back({SkipKind::kUnreadable, in.name, reason});
        continue;
      }
      close_inputs(&found);
      close_all(fds);
      return refused(cannot_read(in.name.c_str(), reason), false, kFailureStatus);
    }
    inputs->push_back(std::move(run_input));
    fds->push_back(fd);
  }
  check.err = skipped_report(Program::kMpi, skipped, opts.verbose, opts.quiet);
  check.skipped_unreadable = any_unreadable(skipped);
  check.stop_text = std::move(stop_text);
  return check;
}

int open_run_result(const char *output, ResultFile *sink, std::string *why) {
  ResultOptions opts;
  const char *const tmp = std::getenv("TMPDIR");
  opts.stream_dir_label = tmp != nullptr && *tmp != '\0' ? tmp : P_tmpdir;
  if (streamed_result(output)) {
    opts.stream_dir_fd =
        workfiles::open_path(opts.stream_dir_label, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opts.stream_dir_fd < 0) {
      *why = "cannot create a temporary result in " + shell_quoted(opts.stream_dir_label) + ": " +
             std::strerror(errno);
      return -1;
    }
  }
  const int rc = result_open(sink, output, opts, why);
  if (opts.stream_dir_fd >= 0) ::close(opts.stream_dir_fd);
  return rc;
}
