// Comm over Open MPI's MPI_COMM_WORLD.

#include "MpiWorld.h"

#include <mpi.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>

#include "MpiTransports.h"

namespace {

int as_count(std::size_t n) { return static_cast<int>(n); }

// How a rank waits for a request that may take long: it tests it without
// pause for kSpinNanos (an agreement the ranks reach together completes in
// that time), then sleeps between tests, from kFirstNapNanos doubling up to
// kLongestNapNanos. A rank that finished its share of the map early thus
// waits for the slowest one without holding a core the others need.
constexpr long kSpinNanos = 2'000'000;
constexpr long kFirstNapNanos = 20'000;
constexpr long kLongestNapNanos = 200'000;
constexpr long kNanosPerSecond = 1'000'000'000;

long nanos_since(const timespec &start) {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * kNanosPerSecond + (now.tv_nsec - start.tv_nsec);
}

// Waits for request to complete, napping once it has not for a while.
void wait_napping(MPI_Request *request) {
  timespec start;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  long nap = kFirstNapNanos;
  for (;;) {
    int done = 0;
    MPI_Test(request, &done, MPI_STATUS_IGNORE);
    if (done != 0) return;
    if (nanos_since(start) < kSpinNanos) continue;
    const timespec pause{0, nap};
    ::nanosleep(&pause, nullptr);
    nap = std::min(nap * 2, kLongestNapNanos);
  }
}

}  // namespace

MpiWorld::MpiWorld(int *argc, char ***argv) {
  choose_transport_layer();
  MPI_Init(argc, argv);
  quicken_loopback_connections();
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  MPI_Comm_size(MPI_COMM_WORLD, &size_);
}

void MpiWorld::finalize() { MPI_Finalize(); }

int MpiWorld::rank() const { return rank_; }

int MpiWorld::size() const { return size_; }

void MpiWorld::broadcast(void *data, std::size_t n, int root) {
  MPI_Bcast(data, as_count(n), MPI_BYTE, root, MPI_COMM_WORLD);
}

void MpiWorld::gather(const void *mine, std::size_t n, void *all, int root) {
  MPI_Gather(mine, as_count(n), MPI_BYTE, all, as_count(n), MPI_BYTE, root, MPI_COMM_WORLD);
}

int MpiWorld::min_of_all(int value) {
  // Every stage ends with this agreement, which waits for the slowest rank.
  int least = value;
  MPI_Request request;
  MPI_Iallreduce(&value, &least, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD, &request);
  wait_napping(&request);
  return least;
}

bool MpiWorld::any_of_all(bool value) {
  const int mine = value ? 1 : 0;
  int any = 0;
  MPI_Allreduce(&mine, &any, 1, MPI_INT, MPI_LOR, MPI_COMM_WORLD);
  return any != 0;
}

std::uint64_t MpiWorld::sum_on(std::uint64_t value, int root) {
  std::uint64_t sum = 0;
  MPI_Reduce(&value, &sum, 1, MPI_UINT64_T, MPI_SUM, root, MPI_COMM_WORLD);
  return rank_ == root ? sum : 0;
}

void MpiWorld::exchange_counts(const int *send, int *recv) {
  MPI_Alltoall(send, 1, MPI_INT, recv, 1, MPI_INT, MPI_COMM_WORLD);
}

void MpiWorld::exchange_bytes(const char *send, const int *send_counts, const int *send_displs,
                              char *recv, const int *recv_counts, const int *recv_displs) {
  MPI_Alltoallv(send, send_counts, send_displs, MPI_BYTE, recv, recv_counts, recv_displs, MPI_BYTE,
                MPI_COMM_WORLD);
}

void MpiWorld::send(const void *data, std::size_t n, int to, int tag) {
  MPI_Send(data, as_count(n), MPI_BYTE, to, tag, MPI_COMM_WORLD);
}

void MpiWorld::receive(void *data, std::size_t n, int from, int tag) {
  MPI_Recv(data, as_count(n), MPI_BYTE, from, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
}

void MpiWorld::abort(int status) {
  MPI_Abort(MPI_COMM_WORLD, status);
  std::exit(status);
}
