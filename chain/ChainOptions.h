// Command line of VerbamillChain and the choice of its number of reducers.

#ifndef VERBAMILL_CHAIN_CHAINOPTIONS_H_
#define VERBAMILL_CHAIN_CHAINOPTIONS_H_

#include <cstddef>

// Settings of one run.
struct ChainOptions {
  int reducers = 0;               // 1..16, or 0: chosen from the record count
  const char *output = nullptr;   // result file
  bool map_per_input = false;     // one map file per input
  int top = 0;                    // words to rank after the run, 0: none
  bool help = false;
  bool version = false;
  int first_input = 0;            // argv index of the first input
  int ninputs = 0;
};

// Outcome of parse_chain_args.
enum class ParseResult { kRun, kHelp, kVersion, kError };

// Reads argv (GNU style: options may come before, between or after the
// inputs; "--" ends them). On kError, err holds one line describing the
// problem (no newline). Inputs are moved to argv[first_input ..].
// REQUIRES: err has room for err_size bytes.
ParseResult parse_chain_args(int argc, char **argv, ChainOptions *opts,
                             char *err, std::size_t err_size);

// Checks that every input can be read as a file. Returns 0, or -1 with a
// one-line description in err.
int check_inputs(const char *const *inputs, int n, char *err,
                 std::size_t err_size);

// Records one reducer may receive: its 128 batch files of 262144 records.
long long reducer_capacity();

// Smallest number of reducers (1..16) under which no reducer is expected to
// come near its capacity, allowing for one word holding a large share of
// the text. Returns 0 when even 16 reducers are not enough.
int choose_reducers(long long records);

#endif  // VERBAMILL_CHAIN_CHAINOPTIONS_H_
