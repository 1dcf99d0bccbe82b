// Error output of the stand-alone mapper: every message goes through here to
// standard error.

#ifndef VERBAMILL_MAPPER_ERRORS_H_
#define VERBAMILL_MAPPER_ERRORS_H_

// Writes the NUL-terminated msg to standard error, continuing short writes
// and retrying interrupted ones; stops silently at the first failed write
// (there is nowhere left to report it). An empty text writes nothing.
// REQUIRES: msg is not null.
void print_error(const char *msg);

#endif  // VERBAMILL_MAPPER_ERRORS_H_
