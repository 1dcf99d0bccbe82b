// The outcome of a step: ok, or a failure carrying the error code of the
// step that failed (errno's, where the step had one) and one message that
// names that step. Every function of the engine that can fail reports
// through a Status; only the programs' shells turn one into console lines
// and an exit status.
//
// A Status is plain data of a fixed size: it is made without allocating
// (a step that ran out of memory can still say so), copied between
// threads, and sent between the ranks of VerbamillMPI as bytes.

#ifndef VERBAMILL_REDUCER_STATUS_H_
#define VERBAMILL_REDUCER_STATUS_H_

#include <cstdarg>
#include <cstddef>

// Room for a failure's message, its terminating NUL included.
inline constexpr int kStatusMessageBytes = 512;

struct Status {
  // The error code of the failed step: errno's, or 1 where the step set
  // none. 0: ok.
  int code = 0;
  // The message, NUL-terminated; "" when ok.
  char msg[kStatusMessageBytes] = {};

  // The status of a step that succeeded.
  static Status OK() { return Status(); }

  // A failure with the error code code (1 when code is 0) and the message
  // formatted from fmt, cut as format_cut cuts.
  static Status Failure(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

  // Whether the step succeeded.
  bool ok() const { return code == 0; }

  // The message of a failure ("" when ok).
  const char *message() const { return msg; }
};

// vsnprintf of fmt into buf, bounded by size. When the text does not fit and
// fmt ends with a newline, the cut text ends with a newline too, so that a
// long name never glues two lines together. A format that fails leaves "".
// Returns the stored length. REQUIRES: size > 0.
int format_cut(char *buf, std::size_t size, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// Records the current errno (1 when errno is 0) and the formatted message in
// *f, cut as format_cut cuts. Returns -1, for `return setFailure(...)`.
int setFailure(Status *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#endif  // VERBAMILL_REDUCER_STATUS_H_
