// What rank 0 of VerbamillMPI decides before any work, without MPI: the
// verdict on the command line and the inputs (with the help and version
// texts), how the ranks read each input, and the opening of the new result.
// VerbamillMPI sends the verdicts to every rank; the texts are the
// caller's to write.

#ifndef VERBAMILL_MPI_MPISETUP_H_
#define VERBAMILL_MPI_MPISETUP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "ChainInputs.h"
#include "CommandLine.h"
#include "ResultFile.h"

// The program's name, as its messages begin.
inline constexpr const char *kMpiProgram = "VerbamillMPI";

// A verdict that lets the run go on (any other is the status every rank
// ends with).
inline constexpr int kGoOn = -1;

// How the ranks read one input, as rank 0 sends it to every rank (plain
// bytes). A regular file whose size tells its bytes is shared: every rank
// reads its own stretch of it. An input whose size cannot be trusted (a
// regular file of size 0, a file of /proc or /sys, a character device) is
// read whole, in sequence, by rank 0 alone, through the descriptor its
// check opened (with -z through the decoder, as the chain reads it); its
// size counts as 0 in the cut of the stream. With -z, a regular file whose
// size tells its bytes and whose first bytes are those of gzip, bzip2, xz
// or zstd is compressed: not cut either, but read whole, and decompressed,
// by rank reader, which opens it by its name.
struct InputPlan {
  std::uint64_t size = 0;       // bytes of a shared or compressed input; 0 for one read whole
  std::uint8_t whole = 0;       // 1: read whole by rank 0
  std::uint8_t compressed = 0;  // 1: compressed, read whole by rank reader
  std::uint8_t unused[2] = {};
  std::uint32_t reader = 0;  // of a compressed input: the rank that reads it
};

// One input of a run as every rank learns it: its name (any bytes but NUL)
// and how it is read.
struct RunInput {
  std::string name;
  InputPlan plan;
};

// Rank 0's check of one input named name: "-" and anything but a regular
// file or a character device (a FIFO, a socket, a block device, a
// directory) is refused, as is a name it cannot open. Sets *plan; for an
// input read whole, *fd is the descriptor to read it from (blocking,
// close-on-exec), else -1. Returns 0, or -1 with one line in *why.
int check_input(const char *name, InputPlan *plan, int *fd, std::string *why);

// The outcome of check_run: a verdict and what the run prints with it.
struct RunCheck {
  int verdict = kGoOn;              // kGoOn, or the status every rank ends with now
  std::string out;                  // for standard output: the help or the version
  std::string err;                  // for standard error: why the run is refused, or
                                    // (going on) the lines of the entries skipped
  bool skipped_unreadable = false;  // going on: an entry a walk or the list
                                    // holds could not be read (status 1 at the end)
  std::string stop_text;            // going on: the bytes of the --stop-words file
};

// Rank 0's verdict on a command line that parse_chain_args read into opts
// (parse its result, parse_error its message): the help or the version
// (status 0), a usage error (status 2, with the help hint), an option
// VerbamillChain has and a run over ranks has no use for (status 2), a
// result and a listing both for standard output (status 2: -o names it, or
// names the file own_output_fd is open on),
// --letters=unicode under a locale that is not UTF-8 (status 2), a
// --stop-words file that cannot be read (status 2), no input, a bad
// --files0-from list, a refused named input, or a result that is an input
// or the --files0-from list (status 2, one line);
// else kGoOn, with the inputs collected as VerbamillChain collects them
// (collect_inputs: -R walks, --files0-from, --binary; the result file left
// out of walks, and so is the user's standard output when own_output_fd,
// the descriptor rank 0 writes it through, is open on a regular file) in
// *inputs and, for input i, fds[i] (see check_input); with -z each input
// that is compressed is marked so (its reader still to be assigned). A
// named input that cannot be shared (standard input, a FIFO, a socket, a
// block device) is refused before anything opens it; one a walk or the
// list holds is skipped as unreadable. A refused run holds no descriptor
// open.
RunCheck check_run(char **argv, ParseResult parse, const ChainOptions &opts,
                   const char *parse_error, int own_output_fd, std::vector<RunInput> *inputs,
                   std::vector<int> *fds);

// Gives each compressed input of *inputs to one of ranks ranks (its
// reader): the largest first, each to the rank with the fewest compressed
// bytes so far (the lowest of them on a tie), so that every rank
// decompresses about as many bytes. The other inputs are left as they are.
// REQUIRES: ranks >= 1.
void assign_compressed_readers(std::vector<RunInput> *inputs, int ranks);

// Opens rank 0's new result for the -o value output (ResultFile.h): a
// file beside output that replaces it only once complete, or, for standard
// output ("-"), a FIFO or a device, an unnamed file in the temporary
// directory ($TMPDIR, else P_tmpdir) that is copied there at the commit.
// Returns 0, or -1 with one line in *why (the run then ends with status 1).
int open_run_result(const char *output, ResultFile *sink, std::string *why);

#endif  // VERBAMILL_MPI_MPISETUP_H_
