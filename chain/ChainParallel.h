// The stages of VerbamillChain on several threads: the same algorithms as
// the stage modules' sequential drivers (the scan, the batch table and its
// spill, the span merge, the reduce), each run over a state of its own per
// thread, batch and reducer. Work files, result and console lines are the
// bytes the sequential drivers give; a failure is reported as the
// sequential run would report it (the first in input order), once no
// worker is running any more.

#ifndef VERBAMILL_CHAIN_CHAINPARALLEL_H_
#define VERBAMILL_CHAIN_CHAINPARALLEL_H_

#include <vector>

#include "ChainInputs.h"
#include "Errors.h"
#include "Map.h"
#include "Routing.h"

class WorkerPool;

// Each returns 0, or -1 with *failure set once every task has ended (the
// caller stops the pool, then reports it).

// The map stage over inputs (their kept descriptors are used and closed)
// with the word rule, counting every record in load; *records receives the number of records.
int parallel_map(WorkerPool *pool, std::vector<ChainInput> *inputs, bool multiple,
                 WordRule rule, routing::LoadTable *load, long long *records,
                 StageFailure *failure);

// The shuffle stage over nmappers map files into nreducers shuffle files.
int parallel_shuffle(WorkerPool *pool, int nmappers, int nreducers, StageFailure *failure);

// The reduce stage of nreducers shuffle files into the result open on fd_out.
int parallel_reduce(WorkerPool *pool, int fd_out, int nreducers, StageFailure *failure);

#endif  // VERBAMILL_CHAIN_CHAINPARALLEL_H_
