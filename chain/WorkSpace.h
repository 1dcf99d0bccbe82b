// Whether a VerbamillChain run's work files can fit its work directory: an
// estimate, made before any work, of the least room they take, from
// samples of the inputs, against the free space of the directory's file
// system. The estimate is kept low on purpose: a run is refused only when
// it clearly cannot fit, never when it might.

#ifndef VERBAMILL_CHAIN_WORKSPACE_H_
#define VERBAMILL_CHAIN_WORKSPACE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ChainInputs.h"
#include "WorkFiles.h"

// Bytes of map records the n bytes at p give at least, whatever the word
// rule: one record (word, blank, count, newline) for each run of ASCII
// letters and bytes of 0x80 and above that holds an ASCII letter, counting
// only its ASCII letters, at most 255 of them. A word cut at either end of
// the piece is counted as if the piece ended there.
// REQUIRES: p points to n readable bytes (or n is 0).
std::uint64_t map_bytes_at_least(const unsigned char *p, std::size_t n);

// What the check found out: the least the run's work files take
// (estimated), and the room the work directory has for them.
struct WorkSpace {
  bool checked = false;     // false: no estimate was made (see check_work_space)
  std::uint64_t need = 0;   // bytes
  std::uint64_t avail = 0;  // free bytes, and those of old work files the run replaces
};

// Estimates the room the work files of a run over inputs take in the work
// directory open on dir_fd and compares it with the free space there.
// Inputs whose size is unknown (standard input, a FIFO, a file of /proc)
// and, with decompress, compressed inputs count as empty. With combine the
// work files depend on how many distinct words each piece holds, which no
// sample tells: nothing is estimated. Returns true when the run may go on
// (also when the file system cannot tell its free space); false when its
// work files clearly do not fit, with *space saying by how much.
bool check_work_space(int dir_fd, const std::vector<ChainInput> &inputs, bool combine,
                      bool decompress, WorkSpace *space);

// "N KiB", "N.N MiB" or "N.N GiB" for bytes.
std::string shown_bytes(std::uint64_t bytes);

#endif  // VERBAMILL_CHAIN_WORKSPACE_H_
