// Exit statuses of VerbamillChain, which VerbamillMPI shares. A stage that
// fails ends the run with its own error code instead.

#ifndef VERBAMILL_CHAIN_EXITSTATUS_H_
#define VERBAMILL_CHAIN_EXITSTATUS_H_

// A bad command line, an unreadable input, or an input or result that is
// one of the run's own work files: nothing has been written.
inline constexpr int kUsageStatus = 2;
// The run cannot be set up (work directory in use, input too large, a rank
// without the locale) or its own output cannot be written.
inline constexpr int kFailureStatus = 1;

#endif  // VERBAMILL_CHAIN_EXITSTATUS_H_
