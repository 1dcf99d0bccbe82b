// Reading record lines through a buffer, by one rule for every work file
// the stages read a line at a time (map files, batch files, sorted runs):
// a line is the bytes before its newline, at most 255 of them kept (the
// rest of a longer line is skipped through its newline), and a last line
// without a newline is never delivered. The buffer is refilled by the
// caller's read (read(2) at the file's position, or pread(2) from an
// offset of its own), which retries EINTR; a failed read is handed back for
// the caller to report with its own message.

#ifndef VERBAMILL_REDUCER_LINEREADER_H_
#define VERBAMILL_REDUCER_LINEREADER_H_

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "LineScan.h"
#include "WorkFiles.h"

namespace linereader {

// Appends to line (which holds *stored bytes of the line so far) the bytes
// of [p, end) before the first newline, as many as keep the line within
// 255 bytes, and adds them to *stored. Returns the address of the newline,
// or nullptr when [p, end) holds none (the line goes on past end). With
// kFindNul, *first_nul becomes the line's index of its first NUL byte when
// that is among the bytes kept and *first_nul is still negative.
// REQUIRES: line has room for workfiles::kLineBytes bytes.
template <bool kFindNul = false>
inline const char *take_line_part(const char *p, const char *end, char *line, int *stored,
                                  int *first_nul = nullptr) {
  const char *nul = nullptr;
  const char *const nl =
      kFindNul ? workfiles::find_line_end(p, end, &nul)
               : static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  const std::size_t seg =
      nl != nullptr ? static_cast<std::size_t>(nl - p) : static_cast<std::size_t>(end - p);
  const std::size_t take =
      std::min(seg, static_cast<std::size_t>(workfiles::kMaxLineBytes - *stored));
  std::memcpy(line + *stored, p, take);
  if constexpr (kFindNul) {
    if (*first_nul < 0 && nul != nullptr && static_cast<std::size_t>(nul - p) < take) {
      *first_nul = *stored + static_cast<int>(nul - p);
    }
  }
  *stored += static_cast<int>(take);
  return nl;
}

// Copies the line that starts at p in [p, end) into line (at most 255
// bytes and a NUL). Returns the address of its newline, or nullptr when no
// newline ends it before end.
// REQUIRES: line has room for workfiles::kLineBytes bytes.
inline const char *cut_line(const char *p, const char *end, char *line) {
  int stored = 0;
  const char *const nl = take_line_part(p, end, line, &stored);
  line[stored] = '\0';
  return nl;
}

// Delivers the next line through the buffer buf, whose bytes [*pos, *end)
// are unread: 1 with the line in line (NUL-terminated) and its kept length
// in *len; 0 when the file holds no further complete line; -1 when fill
// failed (errno as it set it). fill(buf) reads into buf (whose capacity it
// knows) and returns what read(2) does; the reader then takes [0, n) as
// the unread bytes. With kFindNul, *first_nul receives the index of the
// line's first NUL byte among those kept, or -1.
// REQUIRES: line has room for workfiles::kLineBytes bytes.
template <bool kFindNul = false, typename Fill>
inline int next_line(char *buf, int *pos, int *end, char *line, int *len, Fill fill,
                     int *first_nul = nullptr) {
  int stored = 0;
  int nul_at = -1;
  for (;;) {
    if (*pos >= *end) {
      const ssize_t n = fill(buf);
      if (n < 0) return -1;
      if (n == 0) return 0;
      *end = static_cast<int>(n);
      *pos = 0;
    }
    const char *const nl = take_line_part<kFindNul>(buf + *pos, buf + *end, line, &stored, &nul_at);
    if (nl != nullptr) {
      *pos = static_cast<int>(nl - buf) + 1;
      line[stored] = '\0';
      *len = stored;
      if constexpr (kFindNul) *first_nul = nul_at;
      return 1;
    }
    *pos = *end;
  }
}

// next_line over read(2) of fd at its position, cap bytes at a time.
inline int read_next_line(int fd, char *buf, int cap, int *pos, int *end, char *line, int *len) {
  return next_line(buf, pos, end, line, len, [fd, cap](char *into) {
    return workfiles::read_some(fd, into, static_cast<std::size_t>(cap));
  });
}

}  // namespace linereader

#endif  // VERBAMILL_REDUCER_LINEREADER_H_
