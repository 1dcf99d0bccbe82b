// The run of VerbamillMPI on one rank of a communicator: everything the
// program does but starting and ending MPI, so that the same run can be
// made over ranks that are threads of one process (the tests).

#ifndef VERBAMILL_MPI_MPIPROGRAM_H_
#define VERBAMILL_MPI_MPIPROGRAM_H_

#include <ctime>

#include "MpiComm.h"
#include "MpiRun.h"

// What the process of a rank is to the run.
struct RankProcess {
  // Every rank is a process of its own (under mpirun). When ranks share one
  // process instead, only rank 0 sets what belongs to the process (the
  // console of the stages), the others take rank 0's locale through
  // take_locale alone, and no rank is watched (MpiWatch.h).
  bool own = true;
  // A reader of rank 0's output that has gone (| head) ends the run by
  // SIGPIPE, as it ends any program: unless SIGPIPE was ignored when the
  // program started (the write error is then said). The process ignores
  // SIGPIPE itself, so that a write to such a reader fails with EPIPE and
  // rank 0 can remove its partial files first.
  bool sigpipe_ends = true;
  // How a rank other than 0 takes rank 0's locale (nullptr: setlocale, or,
  // where ranks share the process, the process's locale is taken as it is).
  LocaleTaker take_locale = nullptr;
  // When the run started (stage_clock), MPI's start included.
  timespec start{};
};

// Runs VerbamillMPI on this rank of comm over argc, argv (the same on
// every rank; only rank 0 reads them). Returns the status this rank ends
// with: rank 0's on every rank once the run has begun; a rank that runs
// out of memory where no step reports it says so and ends the job
// (Comm::abort).
// REQUIRES: process.own unless every rank of comm runs in this process.
int verbamill_mpi(Comm &comm, int argc, char **argv, const RankProcess &process);

#endif  // VERBAMILL_MPI_MPIPROGRAM_H_
