// Error output of the stand-alone mapper.

#ifndef VERBAMILL_MAPPER_ERRORS_H_
#define VERBAMILL_MAPPER_ERRORS_H_

// Writes the NUL-terminated msg to standard error, continuing short writes;
// returns silently at the first failed write. An empty text writes nothing.
void print_error(const char *msg);

#endif  // VERBAMILL_MAPPER_ERRORS_H_
