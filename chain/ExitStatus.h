// Exit statuses of VerbamillChain, which VerbamillMPI shares: the ones every
// program has (ProgramStatus.h). For these two programs kUsageStatus is a
// bad command line, an unreadable input, or an input or result that is one
// of the run's own work files (nothing has been written); kFailureStatus a
// run that cannot be set up (work directory in use, input too large, a rank
// without the locale) or whose own output cannot be written. A stage that
// fails ends the run with its own error code instead.

#ifndef VERBAMILL_CHAIN_EXITSTATUS_H_
#define VERBAMILL_CHAIN_EXITSTATUS_H_

#include "ProgramStatus.h"

#endif  // VERBAMILL_CHAIN_EXITSTATUS_H_
