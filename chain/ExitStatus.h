// Exit statuses of VerbamillChain, which VerbamillMPI shares: the ones every
// program has (ProgramStatus.h). For these two programs kUsageStatus is a
// bad command line only: an unknown option, a bad or conflicting value, an
// input or output that is one of the run's own work files, an output that
// is an input (nothing has been written). kFailureStatus is every failed
// run: an input that cannot be read, a run that cannot be set up (work
// directory in use, too little room, a rank without the locale), a stage
// that fails (its Status names the step and its error), an output that
// cannot be written, memory run out. A failure's error code is never the
// status; a signal's end is kSignalStatusBase + n.

#ifndef VERBAMILL_CHAIN_EXITSTATUS_H_
#define VERBAMILL_CHAIN_EXITSTATUS_H_

#include "ProgramStatus.h"

#endif  // VERBAMILL_CHAIN_EXITSTATUS_H_
