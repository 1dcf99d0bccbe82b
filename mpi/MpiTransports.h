// How a VerbamillMPI process sets up Open MPI's transports: which
// point-to-point layer it asks for before MPI starts, and its connection to
// the launcher once MPI has started.
//
// Open MPI opens, at every MPI_Init, each transport it was built with to
// see whether it can be used; the matching-transport layer ("cm") loads
// the PSM and PSM2 libraries, which take about 0.1 s each to find that
// there is no Omni-Path or TrueScale adapter: a fifth of a second of every
// run, on every rank, before the count starts. A host without any of the
// adapters that layer drives gets Open MPI's byte-transfer layer ("ob1")
// anyway; naming it up front skips the probe and changes nothing else.

#ifndef VERBAMILL_MPI_MPITRANSPORTS_H_
#define VERBAMILL_MPI_MPITRANSPORTS_H_

// True when the host under root ("/" for this host) shows an adapter of
// the networks that Open MPI's matching-transport layer drives: an RDMA
// device (/sys/class/infiniband: InfiniBand, RoCE, iWARP, EFA, usNIC), a
// Slingshot one (/sys/class/cxi), or an Omni-Path or TrueScale one (/dev/
// hfi1_*, /dev/ipath*). REQUIRES: root ends with '/'.
bool has_fabric_adapter(const char *root);

// Before MPI_Init: asks Open MPI for its byte-transfer layer
// (OMPI_MCA_pml=ob1) when the user chose no point-to-point layer nor
// matching transport in the environment (OMPI_MCA_pml, OMPI_MCA_mtl) and
// the host under root has no fabric adapter (has_fabric_adapter). Returns
// true when it set the choice.
bool choose_transport_layer(const char *root = "/");

// After MPI_Init: turns Nagle's algorithm off (TCP_NODELAY) on every
// descriptor above standard error that is a TCP connection to this host's
// loopback address: the connection of the process to the job's launcher
// (mpirun's PMIx server), which Open MPI leaves with Nagle on. Its small
// messages of MPI_Finalize then wait no more for the launcher's delayed
// acknowledgement of the one before (40 ms here, at the end of every run).
// Looks at the descriptors /proc/self/fd lists from first_fd on. Returns
// the number of connections it changed.
int quicken_loopback_connections(int first_fd = 3);

#endif  // VERBAMILL_MPI_MPITRANSPORTS_H_
