// What kind of file an input is, judged from its first bytes: a
// compression format's magic number, a NUL byte (binary), or else text.
// Used where inputs are chosen (a walk skips binary files) and by the
// decoder of compressed inputs; nothing here reads or writes a descriptor.

#ifndef VERBAMILL_CLI_INPUTKIND_H_
#define VERBAMILL_CLI_INPUTKIND_H_

#include <cstddef>

// What an input holds, by its first bytes.
enum class InputKind {
  kText,    // none of the others
  kBinary,  // a NUL byte among the first kSniffBytes bytes, and no magic number
  kGzip,    // 1F 8B
  kBzip2,   // "BZh" and a block size '1' to '9'
  kXz,      // FD "7zXZ" 00
  kZstd,    // a zstd frame (28 B5 2F FD) or a skippable frame (5x 2A 4D 18)
};

// The longest magic number of a compression format, in bytes.
inline constexpr std::size_t kMaxMagicBytes = 6;

// Bytes of an input's beginning that sniff_input looks at.
inline constexpr std::size_t kSniffBytes = 32 * 1024;

// The kind of an input whose first n bytes are at head: a compression
// format by its magic number, else binary when one of the first kSniffBytes
// bytes is NUL, else text. Bytes past kSniffBytes are not looked at. An
// input shorter than a magic number is text or binary.
// REQUIRES: head points to n readable bytes (or n is 0).
InputKind sniff_input(const unsigned char *head, std::size_t n);

// True for the kinds a Decoder decompresses (gzip, bzip2, xz, zstd).
bool is_compressed(InputKind kind);

// The kind's name for messages: "text", "binary", "gzip", "bzip2", "xz" or
// "zstd".
const char *input_kind_name(InputKind kind);

// What the n bytes at p are for a member (stream, frame) of kind: the start
// of one, part of the start of one (n too short to tell), or neither.
enum class Opening { kMember, kPartial, kOther };
// REQUIRES: p points to n readable bytes (or n is 0).
Opening member_opening(InputKind kind, const unsigned char *p, std::size_t n);

#endif  // VERBAMILL_CLI_INPUTKIND_H_
