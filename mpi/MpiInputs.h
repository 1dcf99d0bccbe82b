// The list of a VerbamillMPI run's inputs as rank 0 sends it to every rank,
// without MPI: the inputs written as records into pieces of bounded size
// and read back from them, whatever bytes the names hold and however many
// there are; and the check each other rank makes that it sees the inputs
// rank 0 measured.
//
// A record is the input's size (eight bytes, this host's byte order: every
// rank of a run runs the same program), how it is read (one byte: 0 shared,
// 1 read whole by rank 0, 2 compressed), the rank that reads a compressed
// one (four bytes), the length of its name (eight bytes) and the name's
// bytes. A record may run over into the next piece.

#ifndef VERBAMILL_MPI_MPIINPUTS_H_
#define VERBAMILL_MPI_MPIINPUTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "MpiSetup.h"

// The pieces of the list sent from rank 0, in bytes.
inline constexpr std::size_t kListPieceBytes = std::size_t{1} << 20;

// The longest name a list may hold (longer ones cannot be opened anyway).
inline constexpr std::uint64_t kMaxListedName = std::uint64_t{1} << 20;

// Writes a list of inputs into pieces of at most piece_bytes bytes.
class InputListWriter {
 public:
  // REQUIRES: piece_bytes > 0; inputs outlives the writer.
  InputListWriter(const std::vector<RunInput> &inputs, std::size_t piece_bytes);

  // Fills *piece with the next piece: empty once the whole list is out.
  void next(std::string *piece);

 private:
  const std::vector<RunInput> &inputs_;
  const std::size_t piece_bytes_;
  std::size_t index_ = 0;  // the input being written
  std::string record_;     // its record
  std::size_t at_ = 0;     // bytes of record_ already written
};

// Reads a list of inputs back from the pieces InputListWriter made, in order.
class InputListReader {
 public:
  // Takes one piece. Returns 0, or -1 (and takes nothing more) when the
  // bytes are no list: a name longer than kMaxListedName, or a mark of how
  // the input is read other than 0, 1 or 2.
  int take(const char *piece, std::size_t n);

  // Ends the list. Returns 0 when the pieces held whole records only, or
  // -1 (a record was cut off, or take failed). *inputs receives the inputs.
  int finish(std::vector<RunInput> *inputs);

 private:
  std::vector<RunInput> inputs_;
  std::string head_;      // the bytes of the current record's head read so far
  bool in_name_ = false;  // the head is complete: the name is being read
  std::uint64_t name_left_ = 0;
  RunInput current_;
  bool bad_ = false;
};

// The check of another rank than 0: whether this host shows the shared
// and compressed inputs (those rank 0 does not read whole) as regular files
// of the sizes rank 0 measured. Returns 0, or -1 with one line (without its newline) naming
// the first input that differs, in *why.
int check_same_inputs(const std::vector<RunInput> &inputs, std::string *why);

#endif  // VERBAMILL_MPI_MPIINPUTS_H_
