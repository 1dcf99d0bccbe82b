// How the map stage reads one input in sequence: its bytes as they are, or,
// with -z, decompressed when its first bytes are those of gzip, bzip2, xz
// or zstd (judged by content, not by name). One thread reads such an input
// from start to end; the scans of what it hands out may run on many. A
// regular file read as it is may instead be handed over, once open, to be
// read by position in pieces (release).

#ifndef VERBAMILL_CHAIN_INPUTREADER_H_
#define VERBAMILL_CHAIN_INPUTREADER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "ChainInputs.h"
#include "Decompress.h"
#include "Errors.h"

class InputReader {
 public:
  InputReader() = default;
  ~InputReader() { close(); }
  InputReader(const InputReader &) = delete;
  InputReader &operator=(const InputReader &) = delete;

  // Opens in (taking over the descriptor collect_inputs kept, if any). With
  // decompress, its first bytes decide whether it is read through the
  // decoder. Returns 0, or -1 with *failure set (the open, or the first
  // read, failed).
  // REQUIRES: in outlives the reading; no other input is open here.
  int open(ChainInput *in, bool decompress, StageFailure *failure);

  // Puts up to n bytes of the input's text into buf: how many, 0 at its
  // end, or -1 with *failure set (a failed read; corrupt or truncated
  // compressed data). Moves the progress display on by the bytes of the file
  // taken.
  // REQUIRES: open succeeded; buf has room for n bytes.
  long read(unsigned char *buf, std::size_t n, StageFailure *failure);

  // Bytes of the file taken so far: for a compressed input its compressed
  // bytes, so that they compare with its size.
  std::uint64_t file_bytes() const;

  // Whether the input is read through a decoder.
  bool decoding() const { return decoding_; }

  // Bytes of the file the progress display has had so far.
  std::uint64_t shown() const { return shown_; }

  // Hands the open descriptor over to the caller, who closes it, and
  // closes the reader. The bytes the kind was told by are not handed out:
  // the caller reads the file by position from its start.
  // REQUIRES: open succeeded, the input is not decoded, nothing was read.
  int release();

  // Closes the input (not standard input).
  void close();

 private:
  int fd_ = -1;
  const char *name_ = nullptr;
  std::string quoted_;  // the name as the stage's messages show it
  bool decoding_ = false;
  Decoder decoder_;
  std::uint64_t taken_ = 0;  // bytes of the file read, when not decoding
  std::uint64_t shown_ = 0;  // bytes of the file the progress display has had
  // The first bytes, read to tell the kind, handed out first when the input
  // is read as it is.
  unsigned char head_[kMaxMagicBytes] = {};
  std::size_t head_len_ = 0;
  std::size_t head_pos_ = 0;
};

#endif  // VERBAMILL_CHAIN_INPUTREADER_H_
