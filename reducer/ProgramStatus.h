// The exit statuses every program shares (the three seed programs,
// VerbamillChain and VerbamillMPI). A program's own meaning of a status is
// a named alias of one of these where it is the same number (the reducer's
// "work directory in use" is kFailureStatus). In the seed programs a stage
// that fails through Error (reducer/Errors.h) ends the run with its error
// code instead; VerbamillChain and VerbamillMPI end a failed run with one
// of these (chain/ExitStatus.h).

#ifndef VERBAMILL_REDUCER_PROGRAMSTATUS_H_
#define VERBAMILL_REDUCER_PROGRAMSTATUS_H_

// A step failed, the run could not be set up (its work directory in use by
// another run, an input too large, a standard descriptor that cannot be
// opened) or its own output could not be written. The seed programs' command
// lines that they cannot take end with it too.
inline constexpr int kFailureStatus = 1;

// Refused before anything was written: an input or an output that is one of
// the run's own work files (every program); for VerbamillChain and
// VerbamillMPI also a bad command line.
inline constexpr int kUsageStatus = 2;

// The status a tool-running program's child ends with when it could not
// start its tool (a redirection or the exec failed), as a shell's for a
// command it cannot run.
inline constexpr int kChildSetupStatus = 127;

// A shell reports a process ended by signal n as status kSignalStatusBase +
// n; a program that ends itself with a signal's own status exits with it
// only should the signal fail to end it.
inline constexpr int kSignalStatusBase = 128;

#endif  // VERBAMILL_REDUCER_PROGRAMSTATUS_H_
