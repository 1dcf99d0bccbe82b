// Entry of VerbamillReducer: reads the command line (-r reducers, -o result
// file), sets the locale from the environment and runs the reduce stage over
// the shuffle files already present in tmp/.

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Errors.h"
#include "LocaleSetup.h"
#include "OwnFiles.h"
#include "Reduce.h"
#include "StdDescriptors.h"
#include "WorkFiles.h"

namespace {

constexpr int kMaxArgs = 4;
constexpr int kErrorBytes = 512;
constexpr int kRefusedStatus = 2;  // a result path that is one of the files read

constexpr const char pgm_help[] =
    "   Sintax: \tVerbamillReducer [-r <nreducers=1>] [-o <output_file>] \n"
    "   Example: \tVerbamillReducer -r 1 -o ./Result/vm.txt \n";

int NReducers = 1;
const char *OutputFileName = nullptr;

// Command-line errors are shown in red on standard output with the help
// text; they end the process with status 1.
[[noreturn]] void usage_error(const char *text) {
  printMessage(text, COLOR_RED);
  std::exit(1);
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
      if (has_value) {
        NReducers = static_cast<int>(std::strtol(argv[at + 1], nullptr, 10));
      }
      break;
    default: {
      char arg_error[kErrorBytes];  // not the console's MsgError
      formatMessage(arg_error, sizeof arg_error,
                    "Error optional argument %d is incorrect (%s).\n%s", at, option, pgm_help);
      usage_error(arg_error);
    }
  }
}

}  // namespace

// Refuses a result path that is one of the shuffle files the run reads:
// the result would be emptied before it is read, or grow while it is.
void refuse_own_result() {
  RunFiles files;
  files.shuffles = true;
  files.reducers = NReducers;
  const std::string own = OwnFiles(files).at_path(OutputFileName);
  if (own.empty()) return;
  const std::string msg = std::string("VerbamillReducer: refusing to write the result to '") +
                          OutputFileName + "': it is this run's input " + own + "\n";
  workfiles::write_full(STDERR_FILENO, msg.data(), msg.size());
  std::exit(kRefusedStatus);
}

int main(int argc, char **argv) {
  ensure_std_descriptors();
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

  set_locale_from_environment("VerbamillReducer");
  refuse_own_result();
  verbamill_reducer(OutputFileName, NReducers);
  return 0;
}
