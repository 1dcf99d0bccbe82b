// Error output of the stand-alone mapper.

#include "Errors.h"

#include <unistd.h>

#include <cstring>

void print_error(const char *msg) {
  std::size_t left = std::strlen(msg);
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, msg, left);
    if (n <= 0) return;
    msg += n;
    left -= static_cast<std::size_t>(n);
  }
}
