// Fuzz target of the decoder of compressed inputs (-z) over arbitrary
// files: whatever the bytes, decoding never reads or writes out of bounds,
// ends (with the bytes or one error line naming the file), and gives the
// same bytes and the same outcome whatever the sizes the reader asks for.
// A file of no compression format comes out as it went in. The seed corpus
// holds small gzip, bzip2, xz and zstd files, so that mutations reach deep
// into each format's decoder.
//
// Input: byte 0 seeds the read sizes (fuzz::cuts_from), the rest is the
// file.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Decompress.h"
#include "FuzzSupport.h"

namespace {

constexpr std::size_t kHeaderBytes = 1;
// Decompressed bytes taken at the most: enough to pass every block of the
// small seeds many times, few enough that a bomb of a few bytes stays fast.
// Both passes stop exactly there (no read asks for more than is left), so
// that they decode the same stretch: a block that fails its check past the
// cap fails neither.
constexpr std::size_t kMaxOutput = std::size_t{8} << 20;
constexpr char kName[] = "fuzz\ninput";

// What a decode gave.
struct Decoded {
  std::string out;
  bool failed = false;
  int code = 0;
  std::string message;
};

// Decodes the first kMaxOutput bytes of the file open on fd (rewound
// first), each read asking for the sizes cuts gives (or the whole room when
// cuts is nullptr), never for more than is left before the cap.
Decoded decode(int fd, fuzz::Cuts *cuts) {
  Decoded d;
  FUZZ_REQUIRE(::lseek(fd, 0, SEEK_SET) == 0, "rewind");
  unsigned char head[kSniffBytes];
  const ssize_t got = ::pread(fd, head, sizeof head, 0);
  FUZZ_REQUIRE(got >= 0, "pread");
  // The sniffed bytes are handed over, as the map stage does.
  const std::size_t sniffed = std::min<std::size_t>(static_cast<std::size_t>(got), kMaxMagicBytes);
  FUZZ_REQUIRE(::lseek(fd, static_cast<off_t>(sniffed), SEEK_SET) == static_cast<off_t>(sniffed),
               "seek past the sniffed bytes");
  const InputKind kind = sniff_input(head, static_cast<std::size_t>(got));
  Decoder decoder;
  if (decoder.open(kind, fd, kName, head, sniffed) != 0) {
    d.failed = true;
    d.code = decoder.error().code;
    d.message = decoder.error().message;
    return d;
  }
  std::vector<unsigned char> buf(1 << 16);
  while (d.out.size() < kMaxOutput) {
    std::size_t want = cuts != nullptr ? fuzz::next_cut(cuts) : buf.size();
    want = std::min({want, buf.size(), kMaxOutput - d.out.size()});
    const long n = decoder.read(buf.data(), want);
    if (n < 0) {
      d.failed = true;
      d.code = decoder.error().code;
      d.message = decoder.error().message;
      FUZZ_REQUIRE(d.code != 0, "a failed read without an error code");
      FUZZ_REQUIRE(std::strchr(d.message.c_str(), '\n') == nullptr,
                   "the error is more than one line: %s", d.message.c_str());
      FUZZ_REQUIRE(d.message.find("'fuzz'$'\\n''input'") != std::string::npos,
                   "the error does not name the file: %s", d.message.c_str());
      FUZZ_REQUIRE(decoder.read(buf.data(), buf.size()) < 0, "a read after a failure succeeded");
      return d;
    }
    FUZZ_REQUIRE(static_cast<std::size_t>(n) <= want, "read %ld of %zu bytes", n, want);
    if (n == 0) {
      if (want == 0) continue;
      FUZZ_REQUIRE(decoder.read(buf.data(), buf.size()) == 0, "bytes after the end");
      return d;
    }
    d.out.append(reinterpret_cast<const char *>(buf.data()), static_cast<std::size_t>(n));
  }
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::init_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < kHeaderBytes) return 0;
  const std::string file(reinterpret_cast<const char *>(data) + kHeaderBytes, size - kHeaderBytes);
  const int fd = fuzz::memfd_with(file.data(), file.size());
  fuzz::Cuts cuts = fuzz::cuts_from(data[0]);
  const Decoded whole = decode(fd, nullptr);
  const Decoded pieces = decode(fd, &cuts);
  ::close(fd);
  FUZZ_REQUIRE(whole.failed == pieces.failed, "reads of other sizes %s",
               pieces.failed ? "failed" : "succeeded");
  if (whole.failed) {
    FUZZ_REQUIRE(whole.code == pieces.code && whole.message == pieces.message,
                 "another failure: %s / %s", whole.message.c_str(), pieces.message.c_str());
  }
  // What was handed out before a failure is the same too.
  const std::size_t common = std::min(whole.out.size(), pieces.out.size());
  fuzz::expect_same(pieces.out.substr(0, common), whole.out.substr(0, common),
                    "bytes read in other sizes");
  if (!whole.failed) fuzz::expect_same(pieces.out, whole.out, "bytes read in other sizes");
  const unsigned char *const bytes = reinterpret_cast<const unsigned char *>(file.data());
  if (!is_compressed(sniff_input(bytes, file.size()))) {
    FUZZ_REQUIRE(!whole.failed, "a plain file failed: %s", whole.message.c_str());
    fuzz::expect_same(whole.out, file.substr(0, kMaxOutput), "a plain file read as it is");
  }
  return 0;
}
