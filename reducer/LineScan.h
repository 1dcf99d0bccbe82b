// Scanning the lines of work files: comparing short lines, finding a
// line's end, and the first line start at or after an offset of a file
// (where a stage may cut a sorted file into ranges).

#ifndef VERBAMILL_REDUCER_LINESCAN_H_
#define VERBAMILL_REDUCER_LINESCAN_H_

#include <sys/types.h>

#include <cstddef>
#include <cstring>

#include "FileIo.h"
#include "WorkFiles.h"

namespace workfiles {

// True when the n bytes at a and at b are equal. For the short lines of
// work files: eight bytes at a time, then byte by byte, inline (a call of
// memcmp costs more than the comparison itself there).
inline bool equal_bytes(const char *a, const char *b, std::size_t n) {
  while (n >= 8) {
    unsigned long long x;
    unsigned long long y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    if (x != y) return false;
    a += 8;
    b += 8;
    n -= 8;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The end of the line that starts at p in [p, end): the address of its
// newline, or nullptr when there is none before end. *nul receives the
// address of the line's first NUL byte, or nullptr when it holds none (a
// NUL ends the line's text as a C string would read it). Looks at eight
// bytes at a time: lines are short and this runs once per record.
inline const char *find_line_end(const char *p, const char *end, const char **nul) {
  constexpr unsigned long long kOnes = 0x0101010101010101ULL;
  constexpr unsigned long long kHighs = 0x8080808080808080ULL;
  constexpr unsigned long long kNewlines = kOnes * '\n';
  const auto has_zero = [](unsigned long long v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  *nul = nullptr;
  while (end - p >= 8) {
    unsigned long long w;
    std::memcpy(&w, p, sizeof w);
    if (has_zero(w) || has_zero(w ^ kNewlines)) break;
    p += 8;
  }
  for (; p < end; ++p) {
    if (*p == '\n') return p;
    if (*p == '\0' && *nul == nullptr) *nul = p;
    if (*nul != nullptr) {
      const void *const nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      return static_cast<const char *>(nl);
    }
  }
  return nullptr;
}

// The first line start at or after offset x of the file open on fd (size
// bytes): right after the first newline at or after x - 1; 0 for x <= 0,
// size when there is none. Returns 0, or -1 with errno set.
inline int line_start_at(int fd, off_t size, off_t x, off_t *at) {
  constexpr std::size_t kWindow = 2 * kLineBytes;
  if (x <= 0) {
    *at = 0;
    return 0;
  }
  char window[kWindow];
  for (off_t off = x - 1; off < size;) {
    const long n = pread_full(fd, window, sizeof window, off);
    if (n < 0) return -1;
    if (n == 0) break;
    const void *const nl = std::memchr(window, '\n', static_cast<std::size_t>(n));
    if (nl != nullptr) {
      *at = off + (static_cast<const char *>(nl) - window) + 1;
      return 0;
    }
    off += n;
  }
  *at = size;
  return 0;
}

}  // namespace workfiles

#endif  // VERBAMILL_REDUCER_LINESCAN_H_
