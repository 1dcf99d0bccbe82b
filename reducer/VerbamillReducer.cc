// Entry of VerbamillReducer: reads the command line (-r reducers, -o result
// file), sets the locale from the environment and runs the reduce stage over
// the shuffle files already present in tmp/. Console lines that could not be
// written make the run end with status 1 once its result is in place.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "Cleanup.h"
#include "DirLock.h"
#include "Errors.h"
#include "FileIo.h"
#include "LocaleSetup.h"
#include "OutOfMemory.h"
#include "OwnFiles.h"
#include "ProgramStatus.h"
#include "Reduce.h"
#include "SeedShell.h"
#include "StdDescriptors.h"
#include "WorkDir.h"
#include "WorkFiles.h"

namespace {

constexpr int kMaxArgs = 4;
constexpr int kErrorBytes = 512;
constexpr int kRefusedStatus = kUsageStatus;   // a result path that is one of the files read
constexpr int kLockedStatus = kFailureStatus;  // the work directory is in use by a run writing it
constexpr int kWriteErrorStatus = kFailureStatus;   // a console line could not be written
constexpr int kCommandLineStatus = kFailureStatus;  // a command line it cannot take

constexpr const char kProgramName[] = "VerbamillReducer";

constexpr const char pgm_help[] =
    "   Sintax: \tVerbamillReducer [-r <nreducers=1>] [-o <output_file>] \n"
    "   Example: \tVerbamillReducer -r 1 -o ./Result/vm.txt \n";

int NReducers = 1;
const char *OutputFileName = nullptr;

// Ends the process with status 1 and one line naming the error when a
// console line could not be written (standard output on a full device);
// returns otherwise. Lines sent to a standard output closed at start were
// written (to /dev/null): nobody asked for them, as with the chain's.
void end_on_console_write_error() {
  const int code = consoleFailure();
  if (code == 0) return;
  say_line("%s: write error: %s\n", kProgramName, std::strerror(code));
  std::exit(kWriteErrorStatus);
}

// Command-line errors are shown in red on standard output with the help
// text; they end the process with kCommandLineStatus.
[[noreturn]] void usage_error(const char *text) {
  printMessage(text, COLOR_RED);
  end_on_console_write_error();
  std::exit(kCommandLineStatus);
}

// Reads the number of reducers as strtol does (white space, a sign, decimal
// digits up to the first other character); a value without any digit, or a
// number outside 1 to 16 (no shuffle files to reduce, or more than any run
// writes), is a command-line error, which touches no file.
void set_reducers(const char *value) {
  errno = 0;
  char *end = nullptr;
  const long n = std::strtol(value, &end, 10);
  if (end == value || errno == ERANGE || n < 1 || n > workfiles::kMaxReducers) {
    char arg_error[kErrorBytes];  // not the console's MsgError
    formatMessage(arg_error, sizeof arg_error, "Error number of reducers is incorrect (%s).\n%s",
                  value, pgm_help);
    usage_error(arg_error);
  }
  NReducers = static_cast<int>(n);
}

// Applies the option argv[at] with the value argv[at + 1], when there is one.
// Only the first two characters of an option are looked at; an option with
// no value keeps the current setting.
void apply_option(int argc, char **argv, int at) {
  const char *const option = argv[at];
  const bool has_value = at + 1 < argc;
  switch (option[1]) {
    case 'o':
      if (has_value) OutputFileName = argv[at + 1];
      break;
    case 'r':
      if (has_value) set_reducers(argv[at + 1]);
      break;
    default: {
      char arg_error[kErrorBytes];  // not the console's MsgError
      formatMessage(arg_error, sizeof arg_error,
                    "Error optional argument %d is incorrect (%s).\n%s", at, option, pgm_help);
      usage_error(arg_error);
    }
  }
}

// Refuses a result path that is one of the shuffle files the run reads:
// the result would be emptied before it is read, or grow while it is.
void refuse_own_result() {
  RunFiles files;
  files.shuffles = true;
  files.reducers = NReducers;
  const std::string own = OwnFiles(files).at_path(OutputFileName);
  if (own.empty()) return;
  const std::string why = std::string("refusing to write the result to '") + OutputFileName +
                          "': it is this run's input " + own;
  say_program_line(kProgramName, why.c_str());
  std::exit(kRefusedStatus);
}

// Takes the shared lock of the work directory tmp/ (DirLock.h) for as long
// as the run reads its shuffle files: a chain run writing them holds it
// exclusively, so the reduce never reads a run's files while it writes
// them. Without tmp/ there is nothing to lock (and nothing to read).
void lock_work_dir() {
  const int fd =
      workfiles::open_path(workfiles::kTmpDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;  // the stage's first open reports what is wrong
  if (lock_work_dir_or_say(kProgramName, fd, DirLockMode::kShared, "the work directory",
                           workfiles::kTmpDirName) != 0) {
    std::exit(kLockedStatus);
  }
  workfiles::stage_work_dir().fd = fd;
}

}  // namespace

int main(int argc, char **argv) try {
  ensure_std_descriptors();
  cleanup_install(nullptr);  // a named temporary result goes with an early end
  if (argc > kMaxArgs + 1) {
    char arg_error[kErrorBytes];  // not the console's MsgError
    formatMessage(arg_error, sizeof arg_error,
                  "Error number of arguments (%d arguments passed, 0-4 "
                  "required).\n%s\n",
                  argc - 1, pgm_help);
    usage_error(arg_error);
  }
  // Only the first and the third argument can be options; the third is
  // looked at only when the first is one.
  if (argc > 1 && argv[1][0] == '-') {
    apply_option(argc, argv, 1);
    if (argc > 3 && argv[3][0] == '-') apply_option(argc, argv, 3);
  }
  if (OutputFileName == nullptr) OutputFileName = workfiles::kDefaultResultFile;

  set_locale_from_environment(kProgramName);
  refuse_own_result();
  lock_work_dir();
  verbamill_reducer(OutputFileName, NReducers);
  end_on_console_write_error();
  return 0;
} catch (const std::bad_alloc &) {
  exit_out_of_memory(kProgramName, kFailureStatus);
}
