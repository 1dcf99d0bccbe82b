// Comm over Open MPI's MPI_COMM_WORLD.

#include "MpiWorld.h"

#include <mpi.h>

#include <cstdlib>

#include "MpiTransports.h"

namespace {

int as_count(std::size_t n) { return static_cast<int>(n); }

}  // namespace

MpiWorld::MpiWorld(int *argc, char ***argv) {
  choose_transport_layer();
  MPI_Init(argc, argv);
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
  int least = value;
  MPI_Allreduce(&value, &least, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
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
