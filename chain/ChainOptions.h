// Command line of VerbamillChain.

#ifndef VERBAMILL_CHAIN_CHAINOPTIONS_H_
#define VERBAMILL_CHAIN_CHAINOPTIONS_H_

#include <cstddef>
#include <cstdint>

#include "Map.h"
#include "Routing.h"
#include "TopWords.h"

// When the program's own output is coloured.
enum class ColorWhen { kAuto, kAlways, kNever };

// True when NO_COLOR is set to a non-empty value.
bool no_color_requested();

// Whether output on descriptor fd is coloured under when: always, never,
// or for kAuto when terminal(fd) holds and NO_COLOR does not ask otherwise.
// terminal is called only for kAuto.
bool colors_for(ColorWhen when, int fd, bool (*terminal)(int fd));

// Settings of one run.
struct ChainOptions {
  int reducers = 0;              // 1..16, or 0: the fewest that fit
  const char *output = nullptr;  // result file; "-": standard output
  bool map_per_input = false;    // one map file per input
  int top = 0;                   // words to rank after the run, 0: none
  ListingFormat format = ListingFormat::kTable;
  int threads = 0;                    // 0: the online CPUs
  bool recursive = false;             // walk directory inputs
  const char *files0_from = nullptr;  // NUL-separated input names, "-": stdin
  bool quiet = false;                 // no banners, no progress bar
  ColorWhen color = ColorWhen::kAuto;
  const char *plot = nullptr;  // chart file, .png or .svg
  WordRule letters = WordRule::kLatin1;
  bool help = false;
  bool version = false;
  int first_input = 0;  // argv index of the first input
  int ninputs = 0;
};

// Outcome of parse_chain_args.
enum class ParseResult { kRun, kHelp, kVersion, kError };

// Reads argv (GNU style: options may come before, between or after the
// inputs; "--" ends them). On kError, err holds one line describing the
// problem (no newline). Inputs are moved to argv[first_input ..]; there may
// be none (standard input, or --files0-from). Checks that need the inputs
// expanded (the count -m takes) are check_input_count's.
// REQUIRES: err has room for err_size bytes.
ParseResult parse_chain_args(int argc, char **argv, ChainOptions *opts, char *err,
                             std::size_t err_size);

// Checks the number of inputs once directories and name lists are read:
// -m takes 2 to 32. Returns 0, or -1 with one line in err.
int check_input_count(const ChainOptions &opts, std::size_t ninputs, char *err,
                      std::size_t err_size);

#endif  // VERBAMILL_CHAIN_CHAINOPTIONS_H_
