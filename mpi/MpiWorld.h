// The communicator of a VerbamillMPI process: Open MPI's MPI_COMM_WORLD,
// the one place the program calls MPI.

#ifndef VERBAMILL_MPI_MPIWORLD_H_
#define VERBAMILL_MPI_MPIWORLD_H_

#include "MpiComm.h"

class MpiWorld final : public Comm {
 public:
  // Starts MPI (MPI_Init) with the program's arguments, its transports set
  // up around it (choose_transport_layer, quicken_loopback_connections,
  // MpiTransports.h).
  MpiWorld(int *argc, char ***argv);
  // Ends MPI (MPI_Finalize) once every rank has come here: the destructor
  // does not, so that a process that ends otherwise leaves MPI as it is.
  void finalize();

  int rank() const override;
  int size() const override;
  void broadcast(void *data, std::size_t n, int root) override;
  void gather(const void *mine, std::size_t n, void *all, int root) override;
  int min_of_all(int value) override;
  bool any_of_all(bool value) override;
  std::uint64_t sum_on(std::uint64_t value, int root) override;
  void exchange_counts(const int *send, int *recv) override;
  void exchange_bytes(const char *send, const int *send_counts, const int *send_displs, char *recv,
                      const int *recv_counts, const int *recv_displs) override;
  void send(const void *data, std::size_t n, int to, int tag) override;
  void receive(void *data, std::size_t n, int from, int tag) override;
  [[noreturn]] void abort(int status) override;

 private:
  int rank_ = 0;
  int size_ = 1;
};

#endif  // VERBAMILL_MPI_MPIWORLD_H_
