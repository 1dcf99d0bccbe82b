// The inputs of a VerbamillChain run: files named on the command line or in
// a --files0-from list, the files of directories walked with -R, and
// standard input. Every input is checked before anything is written, and
// inputs that can be read only once (standard input, FIFOs, devices) are
// opened by the check and kept open, so that checking never consumes them.

#ifndef VERBAMILL_CHAIN_CHAININPUTS_H_
#define VERBAMILL_CHAIN_CHAININPUTS_H_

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

// Collects the inputs of a run: the n names at names (or, with none, and no
// --files0-from, standard input when it is not a terminal), or the names of
// opts.files0_from; a directory is walked when opts.recursive (its regular
// files, and symbolic links to regular files, in byte order of their paths;
// symbolic links to directories, FIFOs, devices and sockets inside it are
// left out). Returns 0, or -1 with one line in *err (a bad name list, or an
// input that cannot be read: nothing has been written then).
int collect_inputs(const ChainOptions &opts, char *const *names, int n,
                   std::vector<ChainInput> *inputs, std::string *err);

// Closes the descriptors collect_inputs kept open.
void close_inputs(std::vector<ChainInput> *inputs);

// Bytes of all regular inputs.
unsigned long long input_bytes(const std::vector<ChainInput> &inputs);

#endif  // VERBAMILL_CHAIN_CHAININPUTS_H_
