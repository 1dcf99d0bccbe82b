// The map stage's reading of one input, plain or decompressed.

#include "InputReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "FileIo.h"
#include "Map.h"
#include "Quoting.h"
#include "StageProgress.h"
#include "WorkFiles.h"

// Delivers one input's bytes in order, straight from its descriptor or through the decoder, as
// decoding_ decides. Opening drops any earlier input and, when decompression is asked for, reads a
// few leading bytes to tell the kind; these go to the decoder or wait in head_ until read hands
// them out ahead of the rest. The counters taken_ and shown_ are in bytes of the file, not of
// decoded text.
int InputReader::open(ChainInput *in, bool decompress, StageFailure *failure) {
  close();
  name_ = in->name.c_str();
  quoted_ = shell_quoted(in->name, Quoting::kWhenNeeded);
  fd_ = in->fd;
  // Ownership moves here; opening the same input again would go by its name.
  in->fd = -1;
  if (fd_ < 0) fd_ = workfiles::open_path(name_, O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    return setFailure(failure, "[Map:verbamill_map] Error opening mapper input file %s\n",
                      quoted_.c_str());
  }
  taken_ = 0;
  shown_ = 0;
  head_len_ = 0;
  head_pos_ = 0;
  decoding_ = false;
  if (!decompress) return 0;
  // Enough bytes to tell a magic number, unless the input ends first.
  while (head_len_ < kMaxMagicBytes) {
    const long got = map_read_input(fd_, quoted_.c_str(), head_ + head_len_,
                                    kMaxMagicBytes - head_len_, failure);
    if (got < 0) return -1;
    if (got == 0) break;
    head_len_ += static_cast<std::size_t>(got);
  }
  // Counted now, so read adds nothing to taken_ when it copies these bytes out.
  taken_ = head_len_;
  shown_ = head_len_;
  const InputKind kind = sniff_input(head_, head_len_);
  if (!is_compressed(kind)) return 0;
  if (decoder_.open(kind, fd_, name_, head_, head_len_) != 0) {
    errno = decoder_.error().code;
    return setFailure(failure, "[Map:map_process_file] %s\n", decoder_.error().message);
  }
  decoding_ = true;
  head_len_ = 0;
  return 0;
}

long InputReader::read(unsigned char *buf, std::size_t n, StageFailure *failure) {
  if (decoding_) {
    const long got = decoder_.read(buf, n);
    if (got < 0) {
      errno = decoder_.error().code;
      return setFailure(failure, "[Map:map_process_file] %s\n", decoder_.error().message);
    }
    const std::uint64_t offset = decoder_.input_offset();
    // With shown_ at 6 and an offset of 4096 the display moves by 4090. The test also keeps the
    // unsigned difference from wrapping.
    if (offset > shown_) {
      stage_progress::advance(offset - shown_);
      shown_ = offset;
    }
    return got;
  }
  // This may return fewer than n bytes; the next call goes on from the descriptor.
  if (head_pos_ < head_len_) {
    const std::size_t k = std::min(n, head_len_ - head_pos_);
    std::memcpy(buf, head_ + head_pos_, k);
    head_pos_ += k;
    return static_cast<long>(k);
  }
  const long got = map_read_input(fd_, quoted_.c_str(), buf, n, failure);
  if (got > 0) taken_ += static_cast<std::uint64_t>(got);
  return got;
}

std::uint64_t InputReader::file_bytes() const {
  return decoding_ ? decoder_.input_offset() : taken_;
}

int InputReader::release() {
  const int fd = fd_;
  // Forgotten here, so that a later close leaves the caller's descriptor alone.
  fd_ = -1;
  return fd;
}

void InputReader::close() {
  if (fd_ >= 0 && fd_ != STDIN_FILENO) workfiles::close_fd(fd_);
  fd_ = -1;
}
