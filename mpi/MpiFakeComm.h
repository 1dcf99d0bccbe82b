// Ranks of a VerbamillMPI job that are threads of this process, for tests:
// each runs over a communicator (MpiComm.h) that exchanges with the other
// threads in memory, so that the collective steps and the whole run of the
// program can be checked without mpirun.
//
// Comm::abort ends every rank of the job: each thread leaves what it is
// doing (by an exception of this module's own, caught where the thread
// started) the moment it calls an operation of the communicator, or
// waits in one.

#ifndef VERBAMILL_MPI_MPIFAKECOMM_H_
#define VERBAMILL_MPI_MPIFAKECOMM_H_

#include <functional>
#include <vector>

#include "MpiComm.h"

// What became of the ranks of one run.
struct ThreadRun {
  std::vector<int> statuses;  // each rank's value, in rank order
  bool aborted = false;       // a rank called Comm::abort: statuses are its status
};

// Runs body on ranks ranks, each on a thread of its own over a
// communicator of its rank; returns once every thread has ended.
// REQUIRES: ranks >= 1.
ThreadRun run_thread_ranks(int ranks, const std::function<int(Comm &)> &body);

#endif  // VERBAMILL_MPI_MPIFAKECOMM_H_
