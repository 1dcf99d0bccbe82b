// Rank 0's watch over the other ranks of a VerbamillMPI run while they
// count, without MPI. When a rank dies (killed, say, or by the kernel's
// out-of-memory killer), mpirun ends the job: it sends SIGTERM to the
// ranks left, and SIGKILL a moment later (its odls_base_sigkill_timeout,
// one second by default), and reports the death in several lines of its
// own unless started with -q. The watch lets rank 0 tell the user in one
// line instead, before it ends:
//
//  - rank 0 holds a pidfd of every other rank of its host and a thread that
//    waits on them: the moment one ends, rank 0 names it ("rank 1 (host
//    h) ended during the count; no result was written") and ends with
//    kFailureStatus;
//  - the launcher's SIGTERM (sent by rank 0's parent, mpirun or its daemon)
//    wakes the same thread, which names a rank of its host that has ended,
//    or says that mpirun stopped the run (it was interrupted, or a rank on
//    another host ended, which rank 0 cannot see);
//  - the other ranks ignore the launcher's SIGTERM while they count, so
//    that a rank rank 0 finds ended has ended by itself, not by mpirun's
//    order; mpirun's SIGKILL ends them all the same. SIGTERM from anyone
//    else ends them as always.
//
// The new result is an unnamed file until its commit, so that a rank 0
// that ends here leaves no file behind and an earlier result as it was.

#ifndef VERBAMILL_MPI_MPIWATCH_H_
#define VERBAMILL_MPI_MPIWATCH_H_

#include <string>
#include <vector>

// A rank that rank 0 can watch: one of its own host.
struct WatchedRank {
  int rank = 0;
  int pid = 0;
  std::string host;
};

// On rank 0: starts the watch over ranks (opening a pidfd of each; one that
// cannot be had is not watched) and takes the launcher's SIGTERM;
// remote_ranks says whether ranks run on other hosts too. On any rank:
// with watch_ignore_launcher_term instead, the launcher's SIGTERM is
// ignored until watch_stop. Returns 0, or -1 with errno set when the
// watch cannot be started (the run then goes on unwatched).
int watch_start(const std::vector<WatchedRank> &ranks, bool remote_ranks);
int watch_ignore_launcher_term();

// Ends the watch: from now on no rank's end is reported and SIGTERM ends
// the process again, whoever sends it. Called once the run's fate no longer depends on the other
// ranks (rank 0 holds every result line, or the run ends anyway). Does
// nothing when no watch was started.
void watch_stop();

// The line rank 0 writes when rank (of host) ended during the count, and
// the one it writes when the launcher stopped the run (remote_ranks: some
// ranks run on other hosts).
std::string rank_ended_message(int rank, const std::string &host);
std::string run_stopped_message(bool remote_ranks);

#endif  // VERBAMILL_MPI_MPIWATCH_H_
