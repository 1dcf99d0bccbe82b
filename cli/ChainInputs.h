// The inputs of a VerbamillChain run: files named on the command line or in
// a --files0-from list, the files of directories walked with -R, and
// standard input. Every input is checked before anything is written, and
// inputs that can be read only once (standard input, FIFOs, devices) are
// opened by the check and kept open, so that checking never consumes them.
//
// Named operands are strict: one that cannot be read ends the run before
// any work. What a walk finds, or a name list lists, is counted when it can
// be and skipped otherwise: an entry that cannot be read (the run then ends
// with status 1 once the rest is counted), a binary file, a symbolic link
// in a walk that does not follow links, or one of the program's own files
// (the result and work directory of this run and of a run that names none,
// the chart). A file reached twice (named twice, hard links, a link and its
// target) is counted once, and a directory reached twice walked once.

#ifndef VERBAMILL_CLI_CHAININPUTS_H_
#define VERBAMILL_CLI_CHAININPUTS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "CommandLine.h"

// The name standard input is given by and shown as.
inline constexpr const char kStdinName[] = "-";

struct ChainInput {
  std::string name;  // as given or found
  int fd = -1;       // open when it can be read only once; else -1
  bool regular = false;
  off_t size = 0;           // bytes of a regular file
  bool size_known = false;  // the size tells how many bytes it holds (InputSize.h)
  dev_t dev = 0;            // identity of the file, for the work-file check
  ino_t ino = 0;
};

// The run's own places, which walks and name lists leave out (named as
// operands, they are refused by the own-file check instead). The default
// result and work directory (./Result/vm.txt, ./tmp) are left out too,
// whatever these are.
struct OwnPlaces {
  const char *result = nullptr;    // the result file; nullptr: standard output
  const char *plot = nullptr;      // the chart, or nullptr
  const char *work_dir = nullptr;  // the work directory, or nullptr
};

// Why an entry met by a walk or a name list is not counted, or (kAsText)
// why a note goes with one that is.
enum class SkipKind {
  kUnreadable,  // it cannot be read: the run's status becomes 1
  kBinary,      // it looks binary (or compressed, without -z)
  kOwn,         // one of the run's own files
  kLink,        // a symbolic link a walk met, not followed (without -L)
  kDuplicate,   // a file counted already, or a directory walked already
  kAsText,      // named, and counted as text although it looks binary or
                //   compressed (without -z): counted, with a note
};

// An entry skipped, or (kAsText) counted with a note.
struct SkippedInput {
  SkipKind kind;
  std::string path;    // as found or listed
  std::string reason;  // for the line "<program>: PATH: reason"
};

// Outcome of collect_inputs.
enum class CollectResult {
  kOk,
  kUsage,       // a bad name list, or no input at all: a usage error
  kUnreadable,  // a named input cannot be read, or is a directory without -R
};

// Collects the inputs of a run: the n names at names (or, with none, and no
// --files0-from, standard input when it is not a terminal), or the names of
// opts.files0_from; a directory is walked when opts.recursive (its regular
// files in byte order of their paths; symbolic links in it are skipped, or,
// with opts.follow_links, followed to files and directories). A named
// operand, or a listed name, is followed when it is a link. Entries not
// counted are appended to *skipped in the order met. A named operand is
// skipped as binary only under --binary=skip.
// Returns kOk, or another result with one line in *err (nothing has been
// written then).
CollectResult collect_inputs(const ChainOptions &opts, char *const *names, int n,
                             const OwnPlaces &own, std::vector<ChainInput> *inputs,
                             std::vector<SkippedInput> *skipped, std::string *err);

// True when one of skipped could not be read.
bool any_unreadable(const std::vector<SkippedInput> &skipped);

// The lines for standard error about skipped: "<program>: PATH: reason" for
// each entry that could not be read; unless quiet, a note for each other
// entry, except that more than kEachInputLines binary files, as many named
// files counted as text, and the symbolic links not followed, are summed
// into one line each unless verbose.
std::string skipped_report(Program p, const std::vector<SkippedInput> &skipped, bool verbose,
                           bool quiet);

// What a kind of file that is neither regular, nor a directory, nor a
// symbolic link is called in a message: "a FIFO", "a socket", ...
const char *file_kind(mode_t mode);

// What the existing regular file path names (links followed) is among a
// run's inputs, as a message says it: "the input 'NAME'", "the --files0-from
// list 'F'" (files0_from, when not nullptr; "-" is standard input), or ""
// when it is neither.
std::string input_named_by(const char *path, const std::vector<ChainInput> &inputs,
                           const char *files0_from);

// Closes the descriptors collect_inputs kept open.
void close_inputs(std::vector<ChainInput> *inputs);

// Bytes of all regular inputs.
unsigned long long input_bytes(const std::vector<ChainInput> &inputs);

#endif  // VERBAMILL_CLI_CHAININPUTS_H_
