// Compressed inputs: a streaming decoder that hands out the decompressed
// bytes of a gzip, bzip2, xz or zstd file in blocks, as a reader asks for
// them (what kind of file an input is comes from InputKind.h).
// The decoder reads every member, stream or frame of a file to its end, as
// zcat, bzcat, xzcat and zstdcat do, and takes bounded memory whatever the
// input; a corrupt or truncated file, or a failed read, is an error with one
// line naming the file.
//
// Nothing here throws, and nothing here writes to any descriptor.

#ifndef VERBAMILL_CLI_DECOMPRESS_H_
#define VERBAMILL_CLI_DECOMPRESS_H_

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "InputKind.h"

// A decoder takes at most this much memory for the window of one stream: an
// xz or zstd stream that asks for more is refused, as zstdcat refuses one
// without --memory. (gzip needs 32 KiB, bzip2 at most 3.7 MB.)
inline constexpr int kMaxWindowLog = 27;
inline constexpr std::uint64_t kMaxWindowBytes = std::uint64_t{1} << kMaxWindowLog;

// Room for one error line: a whole path and what went wrong.
inline constexpr std::size_t kDecodeErrorBytes = PATH_MAX + 256;

// Why a Decoder stopped.
struct DecodeError {
  // The error code: the failed read's errno; EBADMSG for corrupt or
  // truncated data or bytes after it that are no further stream; ENOMEM when
  // memory runs out or a stream needs more than kMaxWindowBytes. 0: none.
  int code = 0;
  // One line without a newline, naming the file: "cannot read 'NAME': ...",
  // or "cannot decompress 'NAME': ...", the name quoted as messages quote
  // it (Quoting.h), so that the line stays one line.
  char message[kDecodeErrorBytes] = {};
};

// Reads an input through the decompressor of its kind: read() hands out the
// decompressed bytes, first those of the bytes the caller has already read
// from the descriptor to sniff it. For text and binary kinds it hands out
// the input's bytes as they are (the sniffed ones first). The decoder never
// closes the descriptor.
//
// A decoder is used by one thread at a time; decoders of different inputs
// are independent.
class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder &) = delete;
  Decoder &operator=(const Decoder &) = delete;

  // Prepares to read the input named name (for messages), open on fd, whose
  // first head_len bytes (at head, copied here) were read from fd already;
  // kind says how to read it (sniff_input's answer, normally). A decoder can
  // be opened again for another input. Returns 0, or -1 with error() set
  // (out of memory).
  // REQUIRES: head points to head_len readable bytes (or head_len is 0);
  // name is a NUL-terminated string that stays valid while the decoder
  // reads this input.
  int open(InputKind kind, int fd, const char *name, const unsigned char *head,
           std::size_t head_len);

  // Puts up to n decompressed bytes into buf and returns how many, at least
  // 1 while any are left and n > 0; 0 at the end of the input (when n is 0,
  // also 0). Reads of the descriptor that a signal interrupts are repeated.
  // Returns -1 with error() set on a read error, corrupt or truncated data,
  // bytes after the last stream that start none, or a lack of memory; every
  // later call returns -1 again. The bytes handed out before an error are
  // those the data held up to where it went wrong.
  // REQUIRES: open() succeeded; buf has room for n bytes.
  long read(unsigned char *buf, std::size_t n);

  // Bytes of the input taken so far (the sniffed bytes included): how far
  // the decoder has come through the file, for a progress display.
  std::uint64_t input_offset() const;

  // The error of the last failed open() or read(); code 0 when there was
  // none.
  const DecodeError &error() const;

 private:
  struct State;  // the input block and the format's decompressor
  std::unique_ptr<State> state_;
  DecodeError error_;
};

#endif  // VERBAMILL_CLI_DECOMPRESS_H_
