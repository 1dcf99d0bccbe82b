// The communicator a VerbamillMPI run talks over: the ranks of one job and
// the few collective and point-to-point operations the run's steps
// (MpiRun.h) are made of. The program runs over Open MPI's MPI_COMM_WORLD
// (MpiWorld.h); the tests run the same steps, and the whole program, over
// ranks that are threads of one process.
//
// Every operation but send and receive is collective: each rank of the
// communicator calls it at the same point of the run, with the same root
// and the same byte counts where the contract says so. Byte counts are at
// most INT_MAX (the steps cut larger data into pieces).

#ifndef VERBAMILL_MPI_MPICOMM_H_
#define VERBAMILL_MPI_MPICOMM_H_

#include <cstddef>
#include <cstdint>

class Comm {
 public:
  Comm() = default;
  Comm(const Comm &) = delete;
  Comm &operator=(const Comm &) = delete;
  virtual ~Comm() = default;

  // This rank's index, 0 .. size() - 1.
  virtual int rank() const = 0;

  // The number of ranks.
  virtual int size() const = 0;

  // The n bytes at data on rank root replace those at data on every other
  // rank.
  virtual void broadcast(void *data, std::size_t n, int root) = 0;

  // Rank root receives the n bytes at mine of every rank, in rank order, at
  // all (n * size() bytes); all is not used on the other ranks.
  virtual void gather(const void *mine, std::size_t n, void *all, int root) = 0;

  // The least of the values every rank passes, on every rank.
  virtual int min_of_all(int value) = 0;

  // Whether any rank passes true, on every rank.
  virtual bool any_of_all(bool value) = 0;

  // The sum of the values every rank passes, on rank root (0 elsewhere).
  virtual std::uint64_t sum_on(std::uint64_t value, int root) = 0;

  // Each rank sends send[d] to rank d and receives rank s's in recv[s].
  // REQUIRES: send and recv hold size() ints.
  virtual void exchange_counts(const int *send, int *recv) = 0;

  // Each rank sends the send_counts[d] bytes at send + send_displs[d] to
  // rank d and receives rank s's at recv + recv_displs[s]; recv_counts
  // are what exchange_counts delivered.
  // REQUIRES: every array holds size() entries.
  virtual void exchange_bytes(const char *send, const int *send_counts, const int *send_displs,
                              char *recv, const int *recv_counts, const int *recv_displs) = 0;

  // Sends the n bytes at data to rank to, marked tag. May return before
  // the receiver has them.
  virtual void send(const void *data, std::size_t n, int to, int tag) = 0;

  // Receives into data the next message of rank from marked tag.
  // REQUIRES: it holds exactly n bytes.
  virtual void receive(void *data, std::size_t n, int from, int tag) = 0;

  // Ends every rank of the job with status, at once (no rank waits for the
  // others). Not collective.
  [[noreturn]] virtual void abort(int status) = 0;
};

#endif  // VERBAMILL_MPI_MPICOMM_H_
