// Error output of the stand-alone mapper.

#include "Errors.h"

#include <unistd.h>

#include <cstring>

#include "WorkFiles.h"

void print_error(const char *msg) {
  (void)workfiles::write_full(STDERR_FILENO, msg, std::strlen(msg));
}
