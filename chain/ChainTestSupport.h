// What the tests that run the chain's stages in a child process share: the
// child's end when a stage fails, as VerbamillChain's own.

#ifndef VERBAMILL_CHAIN_CHAINTESTSUPPORT_H_
#define VERBAMILL_CHAIN_CHAINTESTSUPPORT_H_

#include <cstdlib>

#include "Errors.h"
#include "ExitStatus.h"
#include "Status.h"

namespace chaintest {

// Returns when s is ok; otherwise writes the failure's line, as the
// program does, and ends the process with status 1.
inline void end_on_failure(const Status &s) {
  if (s.ok()) return;
  printFailure(s);
  std::exit(kFailureStatus);
}

}  // namespace chaintest

#endif  // VERBAMILL_CHAIN_CHAINTESTSUPPORT_H_
