// The steps of a VerbamillMPI run that involve every rank, over a
// communicator (MpiComm.h): agreeing on a failure, taking rank 0's
// locale, sending rank 0's settings, list of inputs and bytes to every
// rank, sending each word's count to the rank that reduces it, and
// gathering the ranks' tallies and result lines on rank 0 in rank order.
// The program's shell (MpiProgram.h) makes no other exchange.
//
// Every function here is collective: each rank of the communicator calls
// it at the same point of the run, also a rank that has already failed, so
// that no rank waits for ever on one that gave up. A rank that dies ends
// the whole job (mpirun's default), so no step waits on it either.

#ifndef VERBAMILL_MPI_MPIRUN_H_
#define VERBAMILL_MPI_MPIRUN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "Errors.h"
#include "MpiComm.h"
#include "MpiInputs.h"
#include "WordTable.h"

// Room for a host name in reports (POSIX HOST_NAME_MAX is 64 on Linux).
inline constexpr int kHostNameBytes = 256;

// A failure as every rank learns it: the rank that failed, its host and
// what failed there. failure.msg is one complete line without its newline
// (with the error text where a call failed); failure.code is the exit
// status the run ends with.
struct RankFailure {
  int rank = -1;  // -1: no rank failed
  char host[kHostNameBytes] = {};
  StageFailure failure;
};

// This host's name ("?" when it cannot be had). REQUIRES: host has room
// for kHostNameBytes bytes.
void host_name(char *host);

// Each rank passes its own outcome of a step (failure.code 0: success).
// Returns 0 when every rank succeeded; otherwise -1 with *first set, on
// every rank, to the failure of the lowest failing rank.
int agree_on_failure(Comm &comm, const StageFailure &mine, RankFailure *first);

// Sets the locale of category (LC_COLLATE, LC_CTYPE) to name on rank
// rank. Returns false when it cannot be had there.
using LocaleTaker = bool (*)(int rank, int category, const char *name);

// Rank 0 sends the names of its LC_COLLATE and LC_CTYPE locales; every
// other rank sets both, through take (nullptr: setlocale). Returns 0 when
// every rank has them; otherwise -1 with *first set (on every rank) to the
// lowest rank that could not set them, its failure naming the locale.
int adopt_root_locale(Comm &comm, LocaleTaker take, RankFailure *first);

// What the exchange moved.
struct ExchangeTally {
  std::uint64_t records = 0;  // word counts this rank sent (its distinct words)
  int rounds = 0;
};

// Sends the count of every word of local to the rank that reduces it,
// routing::reducer_of(djb2, ranks), and adds the counts this rank receives
// into owned (an initialised table). Runs in rounds in which each rank
// sends at most about round_bytes bytes (and so receives at most about
// that much from all ranks together). Returns 0, or -1 with *failure set
// when owned could not take a count (the rank still joins every round,
// so the others finish the exchange).
// REQUIRES: round_bytes > 0.
int exchange_words(Comm &comm, const WordTable &local, WordTable *owned, std::size_t round_bytes,
                   ExchangeTally *tally, StageFailure *failure);

// Rank 0 writes its own result lines (n bytes at lines), then those of
// every other rank in rank order, to fd; each other rank sends its lines
// in pieces of at most piece_bytes bytes, so rank 0 holds one piece of
// another rank at a time.
// After a failed write rank 0 still receives (and drops) every piece.
// Returns 0, or -1 with *failure set on rank 0 (a failed write of the
// result named label, as quoted for a message: 'x'). Other ranks pass fd -1
// and always return 0.
// REQUIRES: piece_bytes > 0, the same on every rank.
int gather_results(Comm &comm, const char *lines, std::size_t n, int fd, const char *label,
                   std::size_t piece_bytes, StageFailure *failure);

// Rank 0 sends *bytes to every rank, in pieces of at most piece_bytes
// bytes; on the other ranks *bytes becomes rank 0's.
// REQUIRES: piece_bytes > 0, the same on every rank.
void broadcast_bytes(Comm &comm, std::string *bytes, std::size_t piece_bytes);

// Receives, on rank 0, each other rank's part (the n bytes at part), one
// rank after another in rank order, in pieces of at most piece_bytes
// bytes, and hands it whole to take with the rank's number; rank 0's own
// part is not sent. Returns 0, or -1 with errno ENOMEM on rank 0 when a
// part could not be held (the rest is still received and dropped).
// REQUIRES: piece_bytes > 0, the same on every rank.
using PartTaker = void (*)(void *ctx, int from, const char *part, std::size_t n);
int gather_parts(Comm &comm, const char *part, std::size_t n, std::size_t piece_bytes,
                 PartTaker take, void *ctx);

// Rank 0 sends its list of inputs to every rank, in pieces of at most
// kListPieceBytes bytes (each after its length; a length of 0 ends the
// list), so that no rank holds more of it at once than the list itself and
// one piece. On the other ranks *inputs becomes rank 0's list; it is left
// empty, with *damaged set, when the list did not arrive whole.
void share_input_list(Comm &comm, std::vector<RunInput> *inputs, bool *damaged);

// Rank 0's *value replaces every other rank's.
// REQUIRES: T is trivially copyable.
template <typename T>
void broadcast_value(Comm &comm, T *value) {
  static_assert(std::is_trivially_copyable_v<T>);
  comm.broadcast(value, sizeof *value, 0);
}

// Every rank's mine, in rank order, on rank 0 (size() values); nothing on
// the other ranks.
// REQUIRES: T is trivially copyable.
template <typename T>
std::vector<T> gather_values(Comm &comm, const T &mine) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::vector<T> all(comm.rank() == 0 ? static_cast<std::size_t>(comm.size()) : 1);
  comm.gather(&mine, sizeof mine, all.data(), 0);
  if (comm.rank() != 0) all.clear();
  return all;
}

// The sum of every rank's value, on rank 0 (0 elsewhere).
inline std::uint64_t sum_on_root(Comm &comm, std::uint64_t value) { return comm.sum_on(value, 0); }

#endif  // VERBAMILL_MPI_MPIRUN_H_
