// Whether a VerbamillChain run's work files can fit its work directory: a
// lower bound, found before any work, of the room they take (what samples
// of the inputs prove they hold), against the free space of the
// directory's file system. A run is refused only when even the least
// work files it can write do not fit, never when it might fit.

#ifndef VERBAMILL_CHAIN_WORKSPACE_H_
#define VERBAMILL_CHAIN_WORKSPACE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ChainInputs.h"
#include "WorkFiles.h"

// Where a piece of an input lies: whether it starts at the input's first
// byte and ends at its last (a word there ends with the input).
struct PieceEnds {
  bool at_start = false;
  bool at_end = false;
};

// The least bytes of work files the n bytes at p give, whatever the word
// rule and the locale: for each word the piece holds whole (a run of ASCII
// letters with ASCII bytes that are no letters on both sides, or the
// input's start or end, and no byte of 0x80 or above among the three
// before it, which could announce a character that takes its first
// letters), its record in the map file ("word 1", the word cut at 255
// bytes) and that line (cut at 255 bytes) in a batch file and in a
// shuffle file. Words at the piece's cut ends, or beside other bytes,
// prove nothing.
// REQUIRES: p points to n readable bytes (or n is 0).
std::uint64_t work_bytes_at_least(const unsigned char *p, std::size_t n, PieceEnds ends = {});

// What the check found out: the least the run's work files take, and the
// room the work directory has for them.
struct WorkSpace {
  bool checked = false;     // false: no bound was found (see check_work_space)
  std::uint64_t need = 0;   // bytes
  std::uint64_t avail = 0;  // free bytes, and those of old work files the run replaces
};

// Bounds the room the work files of a run over inputs take from below
// (work_bytes_at_least of pieces of each input, largest inputs first, up
// to a budget of sampled bytes) and compares it with avail bytes. Inputs
// whose size is unknown (standard input, a FIFO, a file of /proc) and,
// with decompress, compressed inputs prove nothing. Returns false when the
// work files cannot fit, with *space saying by how much.
bool work_files_fit(const std::vector<ChainInput> &inputs, bool decompress, std::uint64_t avail,
                    WorkSpace *space);

// work_files_fit of the inputs against the free space of the work
// directory open on dir_fd and the old work files there that the run
// replaces. With combine the work files depend on how many distinct words
// each piece holds, which no sample tells: no bound is found. Returns true
// when the run may go on (also when the file system cannot tell its free
// space); false when its work files cannot fit, with *space saying by how
// much.
bool check_work_space(int dir_fd, const std::vector<ChainInput> &inputs, bool combine,
                      bool decompress, WorkSpace *space);

// "N KiB", "N.N MiB" or "N.N GiB" for bytes.
std::string shown_bytes(std::uint64_t bytes);

#endif  // VERBAMILL_CHAIN_WORKSPACE_H_
