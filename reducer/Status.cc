// Making failures: the error code and the message cut to the fixed room of
// a Status.

#include "Status.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Fills *s with a failure of code (1 for 0) and the message of fmt and ap.
__attribute__((format(printf, 3, 0))) void set_status(Status *s, int code, const char *fmt,
                                                      va_list ap) {
  s->code = code != 0 ? code : 1;
  format_cut(s->msg, sizeof s->msg, fmt, ap);
}

}  // namespace

int format_cut(char *buf, std::size_t size, const char *fmt, va_list ap) {
  const int n = std::vsnprintf(buf, size, fmt, ap);
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  if (static_cast<std::size_t>(n) < size) return n;
  const std::size_t flen = std::strlen(fmt);
  const int stored = static_cast<int>(size) - 1;
  if (stored > 0 && flen > 0 && fmt[flen - 1] == '\n') buf[stored - 1] = '\n';
  return stored;
}

Status Status::Failure(int code, const char *fmt, ...) {
  Status s;
  va_list ap;
  va_start(ap, fmt);
  set_status(&s, code, fmt, ap);
  va_end(ap);
  return s;
}

int setFailure(Status *f, const char *fmt, ...) {
  const int code = errno;
  va_list ap;
  va_start(ap, fmt);
  set_status(f, code, fmt, ap);
  va_end(ap);
  return -1;
}
