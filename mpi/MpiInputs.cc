// The list of a VerbamillMPI run's inputs in pieces, and the other ranks'
// check that they see the same inputs.

#include "MpiInputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "FileIo.h"
#include "Quoting.h"
#include "WorkFiles.h"

namespace {

// The head of a record: size, how it is read, reader, name length.
constexpr std::size_t kSizeBytes = sizeof(std::uint64_t);
constexpr std::size_t kMarkAt = kSizeBytes;
constexpr std::size_t kReaderAt = kMarkAt + 1;
constexpr std::size_t kLengthAt = kReaderAt + sizeof(std::uint32_t);
// The fields are packed without padding: mark at byte 8, reader at 9, name length at 13, so a head
// is 21 bytes. Reader and length are therefore unaligned and are copied with memcpy, never read
// through a cast pointer.
constexpr std::size_t kHeadBytes = kLengthAt + sizeof(std::uint64_t);

// How a record says an input is read.
enum Mark : unsigned char { kShared = 0, kWhole = 1, kCompressed = 2 };

// whole takes precedence: a plan with both flags set travels as kWhole and is read back with
// compressed at 0.
unsigned char mark_of(const InputPlan &plan) {
  if (plan.whole != 0) return kWhole;
  return plan.compressed != 0 ? kCompressed : kShared;
}

constexpr const char kSameInputs[] = "; every rank must read the same inputs";

// A six-byte name such as in.txt gives a record of 21 + 6 = 27 bytes. The name needs no
// terminator, since its length goes ahead of it.
std::string record_of(const RunInput &in) {
  std::string record(kHeadBytes, '\0');
  const std::uint64_t len = in.name.size();
  std::memcpy(record.data(), &in.plan.size, kSizeBytes);
  record[kMarkAt] = static_cast<char>(mark_of(in.plan));
  std::memcpy(record.data() + kReaderAt, &in.plan.reader, sizeof in.plan.reader);
  std::memcpy(record.data() + kLengthAt, &len, sizeof len);
  record += in.name;
  return record;
}

}  // namespace

InputListWriter::InputListWriter(const std::vector<RunInput> &inputs, std::size_t piece_bytes)
    : inputs_(inputs), piece_bytes_(piece_bytes) {}

// With pieces of 17 bytes, a 27-byte record gives 17 bytes to one piece and 10 to the next, which
// goes on with the following record. Since an empty piece marks the end, piece_bytes_ must not be
// 0.
void InputListWriter::next(std::string *piece) {
  piece->clear();
  while (piece->size() < piece_bytes_) {
    // Holds on the first call too, when record_ is empty and at_ is 0, so the first record is
    // loaded here as well.
    if (at_ == record_.size()) {
      if (index_ == inputs_.size()) break;
      record_ = record_of(inputs_[index_++]);
      at_ = 0;
    }
    const std::size_t n = std::min(piece_bytes_ - piece->size(), record_.size() - at_);
    piece->append(record_, at_, n);
    at_ += n;
  }
}

// Where a piece ends has no meaning: head_, name_left_ and current_ carry a half-read record over
// to the next call.
int InputListReader::take(const char *piece, std::size_t n) {
  std::size_t at = 0;
  while (!bad_ && at < n) {
    if (!in_name_) {
      const std::size_t want = std::min(kHeadBytes - head_.size(), n - at);
      head_.append(piece + at, want);
      at += want;
      if (head_.size() < kHeadBytes) break;
      const unsigned char mark = static_cast<unsigned char>(head_[kMarkAt]);
      std::memcpy(&current_.plan.size, head_.data(), kSizeBytes);
      std::memcpy(&current_.plan.reader, head_.data() + kReaderAt, sizeof current_.plan.reader);
      std::memcpy(&name_left_, head_.data() + kLengthAt, sizeof name_left_);
      // Checked before a byte of the name is stored, so a wrong length cannot make the name grow
      // beyond kMaxListedName.
      if (mark > kCompressed || name_left_ > kMaxListedName) {
        bad_ = true;
        break;
      }
      current_.plan.whole = mark == kWhole ? 1 : 0;
      current_.plan.compressed = mark == kCompressed ? 1 : 0;
      current_.name.clear();
      in_name_ = true;
    }
    // The minimum is taken in 64 bits, and it never exceeds n - at, so the cast loses nothing. An
    // empty name gives 0 here and its record is completed in this same pass, even when the piece
    // ends with the head.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(name_left_, n - at));
    current_.name.append(piece + at, want);
    at += want;
    name_left_ -= want;
    if (name_left_ == 0) {
      inputs_.push_back(std::move(current_));
      current_ = RunInput{};
      head_.clear();
      in_name_ = false;
    }
  }
  return bad_ ? -1 : 0;
}

// On failure *inputs still receives the records completed before the fault, so the caller must go
// by the return value.
int InputListReader::finish(std::vector<RunInput> *inputs) {
  *inputs = std::move(inputs_);
  inputs_.clear();
  return bad_ || in_name_ || !head_.empty() ? -1 : 0;
}

int check_same_inputs(const std::vector<RunInput> &inputs, std::string *why) {
  for (const RunInput &in : inputs) {
    if (in.plan.whole != 0) continue;  // rank 0 alone reads it
    const char *const name = in.name.c_str();
    // Without blocking: a FIFO here is reported, not waited on.
    const int fd = workfiles::open_path(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      *why = "cannot read " + shell_quoted(in.name) + " on this host: " + std::strerror(errno) +
             kSameInputs;
      return -1;
    }
    struct stat st;
    const int rc = ::fstat(fd, &st);
    // Kept before the descriptor is closed, as closing may change errno.
    const int code = errno;
    workfiles::close_fd(fd);
    if (rc != 0) {
      *why = "cannot read " + shell_quoted(in.name) + " on this host: " + std::strerror(code) +
             kSameInputs;
      return -1;
    }
    if (!S_ISREG(st.st_mode)) {
      *why = shell_quoted(in.name) + " is not a regular file on this host" + kSameInputs;
      return -1;
    }
    if (static_cast<std::uint64_t>(st.st_size) != in.plan.size) {
      *why = shell_quoted(in.name) + " has " + std::to_string(st.st_size) +
             " bytes on this host but " + std::to_string(in.plan.size) + " on rank 0's" +
             kSameInputs;
      return -1;
    }
  }
  return 0;
}
