// The kinds of inputs by their first bytes: the magic numbers of gzip,
// bzip2, xz and zstd, and the NUL byte of binary files.

#include "InputKind.h"

#include <algorithm>
#include <cstring>

namespace {

// One byte of a magic number: any value from lo to hi.
struct MagicByte {
  unsigned char lo;
  unsigned char hi;
};

struct Magic {
  InputKind kind;
  std::size_t len;
  MagicByte bytes[kMaxMagicBytes];
};

// The magic numbers of the formats, in the order sniff_input tries them.
constexpr Magic kMagics[] = {
    {InputKind::kGzip, 2, {{0x1F, 0x1F}, {0x8B, 0x8B}}},
    {InputKind::kBzip2, 4, {{'B', 'B'}, {'Z', 'Z'}, {'h', 'h'}, {'1', '9'}}},
    {InputKind::kXz, 6, {{0xFD, 0xFD}, {'7', '7'}, {'z', 'z'}, {'X', 'X'}, {'Z', 'Z'}, {0, 0}}},
    // A zstd frame (ZSTD_MAGICNUMBER), and a skippable one (all sixteen
    // values from ZSTD_MAGIC_SKIPPABLE_START), both little-endian.
    {InputKind::kZstd, 4, {{0x28, 0x28}, {0xB5, 0xB5}, {0x2F, 0x2F}, {0xFD, 0xFD}}},
    {InputKind::kZstd, 4, {{0x50, 0x5F}, {0x2A, 0x2A}, {0x4D, 0x4D}, {0x18, 0x18}}},
};

// How many of the first n bytes at p match the magic m, up to its length.
std::size_t magic_prefix(const Magic &m, const unsigned char *p, std::size_t n) {
  const std::size_t len = std::min(n, m.len);
  for (std::size_t i = 0; i < len; ++i) {
    if (p[i] < m.bytes[i].lo || p[i] > m.bytes[i].hi) return i;
  }
  return len;
}

}  // namespace

Opening member_opening(InputKind kind, const unsigned char *p, std::size_t n) {
  Opening best = Opening::kOther;
  for (const Magic &m : kMagics) {
    if (m.kind != kind) continue;
    const std::size_t got = magic_prefix(m, p, n);
    if (got == m.len) return Opening::kMember;
    if (got == n) best = Opening::kPartial;
  }
  return best;
}

InputKind sniff_input(const unsigned char *head, std::size_t n) {
  for (const Magic &m : kMagics) {
    if (n >= m.len && magic_prefix(m, head, n) == m.len) return m.kind;
  }
  const std::size_t look = std::min(n, kSniffBytes);
  if (look > 0 && std::memchr(head, '\0', look) != nullptr) return InputKind::kBinary;
  return InputKind::kText;
}

bool is_compressed(InputKind kind) {
  return kind == InputKind::kGzip || kind == InputKind::kBzip2 || kind == InputKind::kXz ||
         kind == InputKind::kZstd;
}

const char *input_kind_name(InputKind kind) {
  switch (kind) {
    case InputKind::kText:
      return "text";
    case InputKind::kBinary:
      return "binary";
    case InputKind::kGzip:
      return "gzip";
    case InputKind::kBzip2:
      return "bzip2";
    case InputKind::kXz:
      return "xz";
    case InputKind::kZstd:
      return "zstd";
  }
  return "text";
}
