// Tests of the compressed and binary inputs: sniffing by magic number and
// NUL byte, and the decoder over files that the real gzip, bzip2, xz and
// zstd tools make in a scratch directory: whole files, several members,
// empty ones, every read size, corrupt and truncated data, and failing
// descriptors.
//
// The program is also its own probe for the fault library: run as
// "Decompress_test --decode KIND FILE" it decodes FILE (no bytes sniffed
// beforehand, so that every read of it is the decoder's) to standard output,
// and on a failure writes the decoder's line to standard error and ends with
// status 1.

#include "Decompress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FileIo.h"
#include "WorkFiles.h"
#include "test_support.h"

namespace {

using vmtest::read_file;
using vmtest::RunResult;
using vmtest::ScratchDir;
using vmtest::write_file;

constexpr const char kDecodeFlag[] = "--decode";
constexpr int kProbeFailure = 1;
constexpr std::size_t kProbeBlock = 65536;

// The kinds a Decoder decompresses, with their tools.
struct Format {
  InputKind kind;
  const char *ext;
  const char *compress;  // a shell command from standard input to standard output
};

constexpr Format kFormats[] = {
    {InputKind::kGzip, "gz", "gzip -6 -c"},
    {InputKind::kBzip2, "bz2", "bzip2 -1 -c"},
    {InputKind::kXz, "xz", "xz -6 -c"},
    {InputKind::kZstd, "zst", "zstd -3 -q -c"},
};

InputKind kind_by_name(const std::string &name) {
  for (const Format &f : kFormats) {
    if (name == input_kind_name(f.kind)) return f.kind;
  }
  return InputKind::kText;
}

// splitmix64: the same bytes on every run.
std::uint64_t next_random(std::uint64_t *state) {
  std::uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// About bytes bytes of lines of words from a small vocabulary.
std::string make_text(std::size_t bytes, std::uint64_t seed) {
  static const char *const kWords[] = {"in",   "the",   "beginning", "God",     "created",
                                       "and",  "earth", "was",       "without", "form",
                                       "void", "élan",  "Dvořák",    "œuvre",   "light"};
  std::string text;
  std::uint64_t state = seed;
  while (text.size() < bytes) {
    const std::uint64_t r = next_random(&state);
    text += kWords[r % (sizeof kWords / sizeof kWords[0])];
    text += (r >> 32) % 11 == 0 ? '\n' : ' ';
  }
  return text;
}

std::string make_random(std::size_t bytes, std::uint64_t seed) {
  std::string data(bytes, '\0');
  std::uint64_t state = seed;
  for (char &c : data) c = static_cast<char>(next_random(&state));
  return data;
}

// Runs a shell script in dir; false (with a failure) when it does not succeed.
bool shell(const std::string &dir, const std::string &script) {
  const RunResult r = vmtest::run("/bin/sh", {"-c", script}, dir);
  EXPECT_EQ(r.status, 0) << script << ": " << r.err;
  return r.status == 0;
}

// What decoding a whole file gave.
struct Decoded {
  std::string out;          // every byte handed out
  long last = 0;            // the last read's return: 0 at the end, -1 on an error
  int code = 0;             // error().code
  std::string message;      // error().message
  std::uint64_t taken = 0;  // input_offset() at the end
};

// Reads the first head_len bytes of fd as a caller that sniffs does.
std::string read_head(int fd, std::size_t head_len) {
  std::string head(head_len, '\0');
  const long n = workfiles::pread_full(fd, head.data(), head_len, 0);
  head.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  if (::lseek(fd, static_cast<off_t>(head.size()), SEEK_SET) < 0) head.clear();
  return head;
}

// Decodes what fd holds (after the head bytes already read from it) with
// reads of read_size bytes.
Decoded decode_fd(Decoder *d, InputKind kind, int fd, const std::string &name,
                  const std::string &head, std::size_t read_size) {
  Decoded r;
  const auto *const h = reinterpret_cast<const unsigned char *>(head.data());
  if (d->open(kind, fd, name.c_str(), h, head.size()) != 0) {
    r.last = -1;
  } else {
    std::vector<unsigned char> buf(read_size);
    for (;;) {
      r.last = d->read(buf.data(), buf.size());
      if (r.last <= 0) break;
      EXPECT_LE(static_cast<std::size_t>(r.last), read_size);
      r.out.append(reinterpret_cast<const char *>(buf.data()), static_cast<std::size_t>(r.last));
    }
  }
  r.code = d->error().code;
  r.message = d->error().message;
  r.taken = d->input_offset();
  return r;
}

// Decodes the file path as kind, its first head_len bytes sniffed first.
Decoded decode_file(InputKind kind, const std::string &path, std::size_t read_size,
                    std::size_t head_len = kSniffBytes) {
  const int fd = workfiles::open_path(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return Decoded{};
  const std::string head = read_head(fd, head_len);
  Decoder d;
  Decoded r = decode_fd(&d, kind, fd, path, head, read_size);
  ::close(fd);
  return r;
}

// The kind sniff_input gives the first kSniffBytes bytes of a file.
InputKind sniff_file(const std::string &path) {
  const std::string data = read_file(path);
  return sniff_input(reinterpret_cast<const unsigned char *>(data.data()),
                     std::min(data.size(), kSniffBytes));
}

std::string as_text(InputKind kind) { return input_kind_name(kind); }

// ---------------------------------------------------------------------------
// Sniffing.

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (const int v : values) s += static_cast<char>(v);
  return s;
}

TEST(SniffInput, TellsEachKindByItsFirstBytes) {
  const struct {
    const char *label;
    std::string head;
    InputKind kind;
  } cases[] = {
      {"empty", "", InputKind::kText},
      {"one letter", "a", InputKind::kText},
      {"words", "In the beginning\n", InputKind::kText},
      {"UTF-8 and high bytes", "\xC3\xA9t\xC3\xA9 \xFF\xFE", InputKind::kText},
      {"NUL first", std::string(1, '\0'), InputKind::kBinary},
      {"NUL after text", std::string("abc\0def", 7), InputKind::kBinary},
      {"UTF-16", std::string("\xFF\xFEh\0i\0", 6), InputKind::kBinary},
      {"gzip", bytes({0x1F, 0x8B}), InputKind::kGzip},
      {"gzip with more", bytes({0x1F, 0x8B, 0x08, 0x00, 0x00}), InputKind::kGzip},
      {"gzip's first byte alone", bytes({0x1F}), InputKind::kText},
      {"gzip's first byte, then NUL", bytes({0x1F, 0x00}), InputKind::kBinary},
      {"bzip2 -1", "BZh1", InputKind::kBzip2},
      {"bzip2 -9 with a block", "BZh91AY&SY", InputKind::kBzip2},
      {"bzip2 without block size", "BZh", InputKind::kText},
      {"bzip2 with block size 0", "BZh0", InputKind::kText},
      {"a word like bzip2's magic", "BZhx", InputKind::kText},
      {"xz", bytes({0xFD, '7', 'z', 'X', 'Z', 0x00}), InputKind::kXz},
      {"xz cut short", bytes({0xFD, '7', 'z', 'X', 'Z'}), InputKind::kText},
      {"xz with a wrong last byte", bytes({0xFD, '7', 'z', 'X', 'Z', 0x01}), InputKind::kText},
      {"zstd frame", bytes({0x28, 0xB5, 0x2F, 0xFD}), InputKind::kZstd},
      {"zstd frame cut short", bytes({0x28, 0xB5, 0x2F}), InputKind::kText},
      {"zstd skippable frame 0", bytes({0x50, 0x2A, 0x4D, 0x18, 0, 0, 0, 0}), InputKind::kZstd},
      {"zstd skippable frame 15", bytes({0x5F, 0x2A, 0x4D, 0x18}), InputKind::kZstd},
      {"not a skippable frame", bytes({0x60, 0x2A, 0x4D, 0x18}), InputKind::kText},
      {"a magic number not at the start", " " + bytes({0x1F, 0x8B}), InputKind::kText},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const auto *const p = reinterpret_cast<const unsigned char *>(c.head.data());
    EXPECT_EQ(as_text(sniff_input(p, c.head.size())), as_text(c.kind));
  }
}

TEST(SniffInput, LooksForNulInTheFirst32KiBOnly) {
  const struct {
    std::size_t length;  // bytes given to sniff_input
    std::size_t nul_at;  // where the one NUL byte is (at or past length: none given)
    InputKind kind;
  } cases[] = {
      {kSniffBytes, kSniffBytes - 1, InputKind::kBinary},      // its last byte
      {kSniffBytes + 1, kSniffBytes - 1, InputKind::kBinary},  // more given than looked at
      {kSniffBytes + 1, kSniffBytes, InputKind::kText},        // the first byte past it
      {2 * kSniffBytes, kSniffBytes, InputKind::kText},
      {2 * kSniffBytes, 2 * kSniffBytes - 1, InputKind::kText},
      {kSniffBytes - 1, kSniffBytes - 2, InputKind::kBinary},  // a short file's last byte
      {kSniffBytes - 1, kSniffBytes - 1, InputKind::kText},    // just past a short file
      {2, 1, InputKind::kBinary},
      {0, 0, InputKind::kText},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length) + ", NUL at " + std::to_string(c.nul_at));
    std::string head(std::max(c.length, c.nul_at + 1), 'a');
    head[c.nul_at] = '\0';
    const auto *const p = reinterpret_cast<const unsigned char *>(head.data());
    EXPECT_EQ(as_text(sniff_input(p, c.length)), as_text(c.kind));
  }
}

TEST(SniffInput, AProgramIsBinary) {
  const int fd = workfiles::open_path("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string head = read_head(fd, kSniffBytes);
  ::close(fd);
  EXPECT_EQ(as_text(sniff_input(reinterpret_cast<const unsigned char *>(head.data()), head.size())),
            "binary");
}

TEST(SniffInput, NamesTheKindsAndTheCompressedOnes) {
  const struct {
    InputKind kind;
    const char *name;
    bool compressed;
  } cases[] = {
      {InputKind::kText, "text", false}, {InputKind::kBinary, "binary", false},
      {InputKind::kGzip, "gzip", true},  {InputKind::kBzip2, "bzip2", true},
      {InputKind::kXz, "xz", true},      {InputKind::kZstd, "zstd", true},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(input_kind_name(c.kind), c.name);
    EXPECT_EQ(is_compressed(c.kind), c.compressed) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Decoding files the tools made.

// Streams of the small file that ask for windows around the decoder's limit:
// compressed from standard input, the streams keep the window they ask for,
// however small the data.
struct WindowStream {
  const char *label;
  InputKind kind;
  const char *command;  // from standard input to standard output
  const char *file;     // the fixture file it makes of the small file
  bool refused;
};

constexpr WindowStream kWindowStreams[] = {
    {"zstd, 256 MiB window", InputKind::kZstd, "zstd -q --long=28 -c", "window-28.zst", true},
    {"zstd, 128 MiB window", InputKind::kZstd, "zstd -q --long=27 -c", "window-27.zst", false},
    {"xz, 192 MiB dictionary", InputKind::kXz, "xz --lzma2=dict=192MiB -c", "window-192.xz", true},
    {"xz, 128 MiB dictionary", InputKind::kXz, "xz --lzma2=dict=128MiB -c", "window-128.xz", false},
};

// The plain files of the tests and their compressed forms, <plain>.<ext> for
// every format: made by the tools once for the build tree (a directory named
// by what they hold, kept for every later test process), and only read
// here; the files a test makes go to a scratch directory of this program.
class DecoderFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir;
    plain_ = new std::vector<std::pair<std::string, std::string>>{
        // More than one bzip2 block (bzip2 -1 cuts its input every 100 kB).
        {"text", make_text(250'000, 1)},
        // Incompressible stretches between text: stored blocks, raw blocks.
        {"mixed", make_text(100'000, 2) + make_random(300'000, 3) + make_text(50'000, 4)},
        {"small", make_text(30'000, 5)},
        {"other", make_text(70'000, 6)},
        {"line", "In the beginning God created the heaven and the earth.\n"},
        {"empty", ""},
    };
    std::string script = "set -e\n";
    std::string key;
    for (const auto &[name, data] : *plain_) {
      key += name + '\0' + std::to_string(data.size()) + '\0' + data;
      for (const Format &f : kFormats) {
        script += std::string(f.compress) + " < " + name + " > " + name + "." + f.ext + "\n";
      }
    }
    for (const WindowStream &w : kWindowStreams) {
      script += std::string(w.command) + " < small > " + w.file + "\n";
    }
    key += script;
    fixtures_ =
        new std::string(vmtest::cached_fixture_dir("decoder", key, [&](const std::string &dir) {
          for (const auto &[name, data] : *plain_) write_file(dir + "/" + name, data);
          return shell(dir, script);
        }));
  }
  static void TearDownTestSuite() {
    delete plain_;
    plain_ = nullptr;
    delete fixtures_;
    fixtures_ = nullptr;
    delete scratch_;
    scratch_ = nullptr;
  }

  void SetUp() override { ASSERT_FALSE(fixtures_->empty()); }

  // A fixture file: a plain one, or one of its compressed forms.
  static std::string path(const std::string &name) { return *fixtures_ + "/" + name; }
  static std::string compressed(const std::string &plain, const Format &f) {
    return path(plain + "." + f.ext);
  }
  static const std::string &plain(const std::string &name) {
    for (const auto &p : *plain_) {
      if (p.first == name) return p.second;
    }
    ADD_FAILURE() << "no plain file " << name;
    static const std::string kNone;
    return kNone;
  }
  // A new file name in the scratch directory with the bytes data.
  static std::string make(const std::string &name, const std::string &data) {
    write_file(scratch_->file(name), data);
    return scratch_->file(name);
  }

  static ScratchDir *scratch_;
  static std::string *fixtures_;
  static std::vector<std::pair<std::string, std::string>> *plain_;
};

ScratchDir *DecoderFiles::scratch_ = nullptr;
std::string *DecoderFiles::fixtures_ = nullptr;
std::vector<std::pair<std::string, std::string>> *DecoderFiles::plain_ = nullptr;

// Expects d to be the whole of want, ended cleanly.
void expect_decoded(const Decoded &d, const std::string &want, std::uint64_t file_bytes) {
  EXPECT_EQ(d.last, 0) << d.message;
  EXPECT_EQ(d.code, 0);
  EXPECT_EQ(d.message, "");
  EXPECT_EQ(d.out.size(), want.size());
  EXPECT_EQ(vmtest::first_difference(d.out, want), std::string::npos);
  EXPECT_EQ(d.taken, file_bytes);
}

TEST_F(DecoderFiles, DecodesEachFormatToThePlainBytes) {
  for (const Format &f : kFormats) {
    for (const auto &[name, data] : *plain_) {
      SCOPED_TRACE(name + "." + f.ext);
      const std::string file = compressed(name, f);
      EXPECT_EQ(as_text(sniff_file(file)), as_text(f.kind));
      expect_decoded(decode_file(f.kind, file, kProbeBlock), data, read_file(file).size());
    }
  }
}

TEST_F(DecoderFiles, EveryReadSizeGivesTheSameBytes) {
  constexpr std::size_t kReadSizes[] = {1, 2, 3, 7, 4093, 65535, 65537, 1 << 20};
  for (const Format &f : kFormats) {
    for (const std::size_t size : kReadSizes) {
      SCOPED_TRACE(std::string(f.ext) + ", reads of " + std::to_string(size));
      // Byte-sized reads over the mixed file take long: a smaller one.
      const std::string name = size < 64 ? "small" : "mixed";
      const std::string file = compressed(name, f);
      expect_decoded(decode_file(f.kind, file, size), plain(name), read_file(file).size());
    }
  }
}

TEST_F(DecoderFiles, TheSniffedBytesComeFirstWhateverTheirNumber) {
  const std::size_t kHeads[] = {0, 1, 2, 5, 4096, kSniffBytes, 200'000, 10'000'000};
  for (const Format &f : kFormats) {
    const std::string file = compressed("mixed", f);
    for (const std::size_t head : kHeads) {
      SCOPED_TRACE(std::string(f.ext) + ", " + std::to_string(head) + " bytes sniffed");
      expect_decoded(decode_file(f.kind, file, kProbeBlock, head), plain("mixed"),
                     read_file(file).size());
    }
  }
  // Text and binary inputs are handed out as they are.
  for (const std::size_t head : kHeads) {
    SCOPED_TRACE("text, " + std::to_string(head) + " bytes sniffed");
    for (const InputKind kind : {InputKind::kText, InputKind::kBinary}) {
      expect_decoded(decode_file(kind, path("mixed"), 4093, head), plain("mixed"),
                     plain("mixed").size());
      expect_decoded(decode_file(kind, path("empty"), 4093, head), "", 0);
    }
  }
}

TEST_F(DecoderFiles, ReadsEveryMemberOfAConcatenation) {
  for (const Format &f : kFormats) {
    const std::string small = read_file(compressed("small", f));
    const std::string other = read_file(compressed("other", f));
    const std::string empty = read_file(compressed("empty", f));
    const std::string line = read_file(compressed("line", f));
    const struct {
      const char *label;
      std::string file;
      std::string want;
    } cases[] = {
        {"two", small + other, plain("small") + plain("other")},
        {"an empty one between", small + empty + other, plain("small") + plain("other")},
        {"empty ones only", empty + empty, ""},
        {"many small ones", line + line + line + line + line,
         plain("line") + plain("line") + plain("line") + plain("line") + plain("line")},
        {"the same twice", small + small, plain("small") + plain("small")},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(f.ext) + ": " + c.label);
      const std::string file = make(std::string("concat.") + f.ext, c.file);
      for (const std::size_t size : {std::size_t{1}, std::size_t{13}, kProbeBlock}) {
        expect_decoded(decode_file(f.kind, file, size), c.want, c.file.size());
      }
    }
  }
}

TEST_F(DecoderFiles, SkipsThePaddingEachFormatAllows) {
  const std::string gz = read_file(compressed("small", kFormats[0]));
  const std::string xz = read_file(compressed("small", kFormats[2]));
  const std::string xz_other = read_file(compressed("other", kFormats[2]));
  const struct {
    const char *label;
    InputKind kind;
    std::string file;
    std::string want;
  } cases[] = {
      // gzip ignores zero bytes at the end of a file, as tar's blocks leave.
      {"gzip, zeros at the end", InputKind::kGzip, gz + std::string(7, '\0'), plain("small")},
      {"gzip, a block of zeros", InputKind::kGzip, gz + std::string(10240, '\0'), plain("small")},
      {"xz, padding at the end", InputKind::kXz, xz + std::string(8, '\0'), plain("small")},
      {"xz, padding between streams", InputKind::kXz, xz + std::string(4, '\0') + xz_other,
       plain("small") + plain("other")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string file = make("padded", c.file);
    for (const std::size_t size : {std::size_t{1}, kProbeBlock}) {
      expect_decoded(decode_file(c.kind, file, size), c.want, c.file.size());
    }
  }
}

TEST_F(DecoderFiles, ReadsZstdSkippableFrames) {
  // A skippable frame: its magic number, its payload's size (little-endian)
  // and the payload, which a decoder passes over.
  const std::string skippable = bytes({0x53, 0x2A, 0x4D, 0x18, 5, 0, 0, 0}) + "xxxxx";
  const std::string zst = read_file(compressed("small", kFormats[3]));
  const std::string file = make("skip.zst", skippable + zst + skippable + zst + skippable);
  EXPECT_EQ(as_text(sniff_file(file)), "zstd");
  expect_decoded(decode_file(InputKind::kZstd, file, 1000), plain("small") + plain("small"),
                 read_file(file).size());
}

TEST_F(DecoderFiles, OneDecoderReadsOneInputAfterAnother) {
  Decoder d;
  const struct {
    InputKind kind;
    std::string file;
    std::string want;
  } inputs[] = {
      {InputKind::kGzip, compressed("small", kFormats[0]), plain("small")},
      {InputKind::kGzip, compressed("other", kFormats[0]), plain("other")},
      {InputKind::kText, path("line"), plain("line")},
      {InputKind::kXz, compressed("other", kFormats[2]), plain("other")},
      {InputKind::kZstd, compressed("small", kFormats[3]), plain("small")},
      {InputKind::kZstd, compressed("line", kFormats[3]), plain("line")},
      {InputKind::kBzip2, compressed("small", kFormats[1]), plain("small")},
      {InputKind::kGzip, compressed("line", kFormats[0]), plain("line")},
  };
  for (const auto &in : inputs) {
    SCOPED_TRACE(in.file);
    const int fd = workfiles::open_path(in.file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string head = read_head(fd, 100);
    const Decoded r = decode_fd(&d, in.kind, fd, in.file, head, 4096);
    ::close(fd);
    expect_decoded(r, in.want, read_file(in.file).size());
  }
}

TEST_F(DecoderFiles, AStreamCutAtAMemberBoundaryIsWhole) {
  for (const Format &f : kFormats) {
    SCOPED_TRACE(f.ext);
    const std::string small = read_file(compressed("small", f));
    const std::string file = make("boundary", small);
    expect_decoded(decode_file(f.kind, file, 999), plain("small"), small.size());
  }
}

// ---------------------------------------------------------------------------
// Corrupt and truncated data.

// Expects d to have ended in an error of code with the line message exactly,
// after a part of want (what was handed out before the error is a start of
// the plain bytes, or, for data changed on the way, no more than they are).
void expect_failed(const Decoded &d, int code, const std::string &message) {
  EXPECT_EQ(d.last, -1);
  EXPECT_EQ(d.code, code) << std::strerror(d.code);
  EXPECT_EQ(d.message, message);
  EXPECT_EQ(d.message.find('\n'), std::string::npos);
}

TEST_F(DecoderFiles, ATruncatedStreamIsAnErrorNamingTheFile) {
  for (const Format &f : kFormats) {
    const std::string whole = read_file(compressed("mixed", f));
    const std::string small = read_file(compressed("small", f));
    const std::string empty = read_file(compressed("empty", f));
    const struct {
      const char *label;
      std::string file;
    } cases[] = {
        {"no byte at all", ""},
        {"the first byte", whole.substr(0, 1)},
        {"the magic number", whole.substr(0, std::min<std::size_t>(4, whole.size()))},
        {"the first ten bytes", whole.substr(0, 10)},
        {"a quarter", whole.substr(0, whole.size() / 4)},
        {"the half", whole.substr(0, whole.size() / 2)},
        {"all but the last byte", whole.substr(0, whole.size() - 1)},
        {"all but the last eight bytes", whole.substr(0, whole.size() - 8)},
        {"an empty stream cut short", empty.substr(0, empty.size() - 1)},
        {"a second member cut short", small + whole.substr(0, whole.size() / 2)},
        {"a second member's first byte", small + whole.substr(0, 1)},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(f.ext) + ": " + c.label);
      const std::string file = make(std::string("cut.") + f.ext, c.file);
      const std::string want =
          "cannot decompress '" + file + "': truncated " + input_kind_name(f.kind) + " data";
      for (const std::size_t size : {std::size_t{1}, std::size_t{4093}, kProbeBlock}) {
        const Decoded d = decode_file(f.kind, file, size);
        expect_failed(d, EBADMSG, want);
        EXPECT_LE(d.out.size(), plain("small").size() + plain("mixed").size());
      }
    }
  }
}

TEST_F(DecoderFiles, CorruptDataIsAnErrorNamingTheFile) {
  for (const Format &f : kFormats) {
    const std::string whole = read_file(compressed("mixed", f));
    const std::string name = input_kind_name(f.kind);
    // Each changes one byte; the checksums of every format catch it.
    const std::size_t kAt[] = {whole.size() / 3, whole.size() / 2, whole.size() - 3};
    for (const std::size_t at : kAt) {
      SCOPED_TRACE(std::string(f.ext) + ": byte " + std::to_string(at) + " changed");
      std::string bad = whole;
      bad[at] = static_cast<char>(bad[at] ^ 0x55);
      const std::string file = make(std::string("bad.") + f.ext, bad);
      const Decoded d = decode_file(f.kind, file, kProbeBlock);
      EXPECT_EQ(d.last, -1);
      EXPECT_EQ(d.code, EBADMSG);
      const std::string start = "cannot decompress '" + file + "': ";
      EXPECT_EQ(d.message.substr(0, start.size()), start) << d.message;
      EXPECT_NE(d.message.find(name + " data"), std::string::npos) << d.message;
      EXPECT_EQ(d.message.find('\n'), std::string::npos);
    }
  }
}

// A zstd frame made to name a dictionary: a dictionary ID of one byte put
// into the header of a frame the tool made without one.
std::string with_dictionary_id(std::string frame) {
  constexpr std::size_t kDescriptor = 4;  // the frame header descriptor, after the magic number
  const unsigned char descriptor = static_cast<unsigned char>(frame[kDescriptor]);
  EXPECT_EQ(descriptor & 3, 0) << "the tool's frame names a dictionary already";
  const bool single_segment = (descriptor & 0x20) != 0;
  frame[kDescriptor] = static_cast<char>(descriptor | 1);
  frame.insert(kDescriptor + 1 + (single_segment ? 0 : 1), 1, '\x07');
  return frame;
}

TEST_F(DecoderFiles, ADamagedZstdFrameEndsInOneErrorWhateverTheReadSize) {
  // Given room for a frame's whole content at once, libzstd decodes it in a
  // single pass that takes damaged data otherwise than its streaming
  // decoder: each case once gave another outcome with large reads than with
  // small ones (the frames found by the fuzz target).
  const struct {
    const char *label;
    std::string file;
    std::string what;  // the error, or "" for the same one at every size
  } cases[] = {
      {"a frame that names a dictionary",
       with_dictionary_id(read_file(compressed("line", kFormats[3]))),
       "corrupt zstd data (Dictionary mismatch)"},
      {"frames whose blocks overrun the content size",
       bytes({0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x55, 0x03, 0x03, 0x0b, 0x30, 0x28, 0xb5, 0x2f,
              0xfd, 0x00, 0x55, 0x03, 0x03, 0x0b, 0x03, 0x28, 0xb5, 0x2f, 0xfd, 0x40, 0x55,
              0x03, 0x03, 0x03, 0x07, 0x28, 0xb5, 0x2f, 0xfd, 0x01, 0x03, 0x03, 0x07}),
       ""},
      {"a frame followed by a damaged one",
       bytes({0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
              0x01, 0x00, 0x00, 0x28, 0xb5, 0x2f, 0xfd, 0x60, 0x00, 0x02, 0x00, 0x00,
              0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}),
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string file = make("damaged.zst", c.file);
    const Decoded first = decode_file(InputKind::kZstd, file, kProbeBlock);
    EXPECT_EQ(first.last, -1);
    EXPECT_EQ(first.code, EBADMSG);
    if (!c.what.empty())
      expect_failed(first, EBADMSG, "cannot decompress '" + file + "': " + c.what);
    for (const std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{4093}}) {
      const Decoded d = decode_file(InputKind::kZstd, file, size);
      EXPECT_EQ(d.last, first.last) << "reads of " << size;
      EXPECT_EQ(d.code, first.code) << "reads of " << size;
      EXPECT_EQ(d.message, first.message) << "reads of " << size;
      EXPECT_EQ(d.out, first.out) << "reads of " << size;
    }
  }
}

TEST_F(DecoderFiles, BytesAfterTheLastMemberAreAnError) {
  for (const Format &f : kFormats) {
    const std::string small = read_file(compressed("small", f));
    const std::string name = input_kind_name(f.kind);
    const Format &another = f.kind == InputKind::kGzip ? kFormats[1] : kFormats[0];
    const struct {
      const char *label;
      std::string file;
      std::string what;
    } cases[] = {
        {"a line of text", small + "junk\n", "trailing garbage after the " + name + " data"},
        {"one byte", small + "x", "trailing garbage after the " + name + " data"},
        {"another format", small + read_file(compressed("small", another)),
         "trailing garbage after the " + name + " data"},
        {"not the format at all", "In the beginning\n", "not " + name + " data"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(f.ext) + ": " + c.label);
      const std::string file = make(std::string("trailing.") + f.ext, c.file);
      for (const std::size_t size : {std::size_t{1}, kProbeBlock}) {
        const Decoded d = decode_file(f.kind, file, size);
        expect_failed(d, EBADMSG, "cannot decompress '" + file + "': " + c.what);
        // Everything before the garbage was handed out.
        if (c.file != "In the beginning\n") {
          EXPECT_EQ(d.out, plain("small"));
        }
      }
    }
  }
}

TEST_F(DecoderFiles, PaddingTheFormatDoesNotAllowIsAnError) {
  const std::string gz = read_file(compressed("small", kFormats[0]));
  const std::string xz = read_file(compressed("small", kFormats[2]));
  const std::string bz2 = read_file(compressed("small", kFormats[1]));
  const std::string zst = read_file(compressed("small", kFormats[3]));
  const struct {
    const char *label;
    InputKind kind;
    std::string file;
    const char *what;
  } cases[] = {
      {"gzip, zeros then a member", InputKind::kGzip, gz + std::string(3, '\0') + gz,
       "trailing garbage after the gzip data"},
      {"gzip, zeros then text", InputKind::kGzip, gz + std::string(3, '\0') + "x",
       "trailing garbage after the gzip data"},
      {"xz, three zeros at the end", InputKind::kXz, xz + std::string(3, '\0'),
       "corrupt xz data (bad stream padding)"},
      {"xz, five zeros between streams", InputKind::kXz, xz + std::string(5, '\0') + xz,
       "corrupt xz data (bad stream padding)"},
      {"xz, padding then text", InputKind::kXz, xz + std::string(4, '\0') + "x",
       "trailing garbage after the xz data"},
      {"bzip2, zeros", InputKind::kBzip2, bz2 + std::string(4, '\0'),
       "trailing garbage after the bzip2 data"},
      {"zstd, zeros", InputKind::kZstd, zst + std::string(4, '\0'),
       "trailing garbage after the zstd data"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string file = make("badpad", c.file);
    const Decoded d = decode_file(c.kind, file, kProbeBlock);
    expect_failed(d, EBADMSG, "cannot decompress '" + file + "': " + c.what);
    EXPECT_EQ(d.out, plain("small"));
  }
}

TEST_F(DecoderFiles, AStreamThatNeedsTooLargeAWindowIsRefused) {
  for (const WindowStream &c : kWindowStreams) {
    SCOPED_TRACE(c.label);
    const std::string file = path(c.file);
    const Decoded d = decode_file(c.kind, file, kProbeBlock);
    if (c.refused) {
      expect_failed(d, ENOMEM,
                    "cannot decompress '" + file + "': the " + input_kind_name(c.kind) +
                        " data needs a window of more than 128 MiB");
      EXPECT_EQ(d.out, "");
    } else {
      expect_decoded(d, plain("small"), read_file(file).size());
    }
  }
}

TEST_F(DecoderFiles, AnyBytesAfterAMagicNumberEndCleanlyOrInAnError) {
  // Random data behind each format's magic number: the decoder must stop,
  // with an error, never overrun a buffer or loop.
  const std::string kMagic[] = {bytes({0x1F, 0x8B, 0x08, 0x00}), "BZh9",
                                bytes({0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00, 0x04}),
                                bytes({0x28, 0xB5, 0x2F, 0xFD})};
  constexpr int kSeeds = 40;
  for (std::size_t i = 0; i < sizeof kFormats / sizeof kFormats[0]; ++i) {
    for (int seed = 0; seed < kSeeds; ++seed) {
      SCOPED_TRACE(std::string(kFormats[i].ext) + ", seed " + std::to_string(seed));
      const std::string data = kMagic[i] + make_random(static_cast<std::size_t>(seed) * 97 + 1,
                                                       static_cast<std::uint64_t>(seed) + 100);
      const std::string file = make("random", data);
      const Decoded d = decode_file(kFormats[i].kind, file, 1 + seed % 5);
      EXPECT_EQ(d.last, -1);
      // A zstd frame header may ask for a window above the limit.
      EXPECT_TRUE(d.code == EBADMSG || (d.code == ENOMEM && kFormats[i].kind == InputKind::kZstd))
          << d.message;
      EXPECT_EQ(d.message.find("cannot decompress '" + file + "': "), 0u) << d.message;
    }
  }
}

TEST_F(DecoderFiles, TheErrorStaysAndNamesTheFileOnOneLine) {
  const std::string small = read_file(compressed("small", kFormats[0]));
  const std::string file = make("two\nlines\t\x01.gz", small.substr(0, small.size() / 2));
  const int fd = workfiles::open_path(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Decoder d;
  ASSERT_EQ(d.open(InputKind::kGzip, fd, file.c_str(), nullptr, 0), 0);
  unsigned char buf[4096];
  long n;
  while ((n = d.read(buf, sizeof buf)) > 0) {
  }
  EXPECT_EQ(n, -1);
  const std::string want = "cannot decompress '" + scratch_->path() +
                           "/two'$'\\n''lines'$'\\t\\001''.gz': truncated gzip data";
  EXPECT_EQ(d.error().message, want);
  EXPECT_EQ(d.read(buf, sizeof buf), -1);  // and again
  EXPECT_EQ(d.error().message, want);
  ::close(fd);
}

// ---------------------------------------------------------------------------
// Descriptors: pipes, short reads, read errors.

// Sends data to the socket fd in pieces of odd sizes, then closes it; stops
// when the reader has gone.
void send_in_pieces(int fd, const std::string &data) {
  std::size_t at = 0;
  std::size_t piece = 1;
  while (at < data.size()) {
    const std::size_t n = std::min(piece, data.size() - at);
    const ssize_t sent = ::send(fd, data.data() + at, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) break;
    at += static_cast<std::size_t>(sent);
    piece = piece * 7 % 509 + 1;
  }
  ::close(fd);
}

TEST_F(DecoderFiles, ReadsAStreamThatGivesFewBytesAtATime) {
  for (const Format &f : kFormats) {
    SCOPED_TRACE(f.ext);
    const std::string data = read_file(compressed("mixed", f));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::thread writer(send_in_pieces, fds[1], data);
    Decoder d;
    const Decoded r = decode_fd(&d, f.kind, fds[0], "-", "", 5000);
    ::close(fds[0]);
    writer.join();
    expect_decoded(r, plain("mixed"), data.size());
  }
}

TEST_F(DecoderFiles, AReadErrorIsReportedWithItsCode) {
  // A directory opened for reading fails every read (EISDIR): the error
  // comes once the sniffed bytes are used up.
  const int dir =
      workfiles::open_path(scratch_->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const std::string name = "dir-as-input";
  const std::string want = "cannot read '" + name + "': " + std::strerror(EISDIR);
  for (const Format &f : kFormats) {
    SCOPED_TRACE(f.ext);
    const std::string whole = read_file(compressed("mixed", f));
    Decoder d;
    const Decoded r = decode_fd(&d, f.kind, dir, name, whole.substr(0, kSniffBytes), 4096);
    expect_failed(r, EISDIR, want);
    // What the sniffed bytes held, as far as they go (bzip2 and zstd hand
    // out nothing before a whole block).
    EXPECT_EQ(r.out, plain("mixed").substr(0, r.out.size()));
  }
  for (const InputKind kind : {InputKind::kText, InputKind::kBinary}) {
    Decoder d;
    const Decoded r = decode_fd(&d, kind, dir, name, "sniffed", 4);
    expect_failed(r, EISDIR, want);
    EXPECT_EQ(r.out, "sniffed");
  }
  ::close(dir);
}

TEST_F(DecoderFiles, AReadErrorInTheMiddleOfAStreamIsReported) {
  // A pipe that holds the first half of a stream and whose writer stays:
  // without O_NONBLOCK the next read would wait; with it, it fails (EAGAIN).
  for (const Format &f : kFormats) {
    SCOPED_TRACE(f.ext);
    const std::string whole = read_file(compressed("small", f));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string half = whole.substr(0, whole.size() / 2);
    ASSERT_EQ(workfiles::write_full(fds[1], half.data(), half.size()), 0);
    Decoder d;
    const Decoded r = decode_fd(&d, f.kind, fds[0], "pipe", "", 1000);
    expect_failed(r, EAGAIN, std::string("cannot read 'pipe': ") + std::strerror(EAGAIN));
    EXPECT_EQ(r.out, plain("small").substr(0, r.out.size()));
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// The decoder run as this program's probe under the fault library.
RunResult probe(const Format &f, const std::string &file, const vmtest::Fault &fault,
                const std::string &log) {
  return vmtest::run("/proc/self/exe", {kDecodeFlag, input_kind_name(f.kind), file}, ".",
                     vmtest::fault_env(fault, log));
}

TEST_F(DecoderFiles, FaultsOfTheDescriptorsReads) {
  for (const Format &f : kFormats) {
    const std::string file = compressed("mixed", f);
    const std::string log = scratch_->file("fault.log");
    // Interrupted and short reads change nothing.
    const struct {
      const char *label;
      vmtest::Fault fault;
    } harmless[] = {
        {"interrupted reads", {.call = "read", .nth = 1, .times = 5, .err = "EINTR"}},
        {"short reads", {.call = "read", .nth = 1, .times = 0, .shortio = true}},
    };
    for (const auto &h : harmless) {
      SCOPED_TRACE(std::string(f.ext) + ": " + h.label);
      vmtest::Fault fault = h.fault;
      fault.path = file;
      std::remove(log.c_str());
      const RunResult r = probe(f, file, fault, log);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(vmtest::first_difference(r.out, plain("mixed")), std::string::npos);
      EXPECT_FALSE(vmtest::fault_log_lines(log).empty());
    }
    // A failed read, wherever it comes, ends the decoding with its error.
    const std::size_t injected = vmtest::run_fault_nths(
        std::string(f.ext) + ": EIO", 64, false, [&](int nth) -> std::size_t {
          std::remove(log.c_str());
          vmtest::Fault fault{.call = "read", .nth = nth, .err = "EIO"};
          fault.path = file;
          const RunResult r = probe(f, file, fault, log);
          const std::size_t fired = vmtest::fault_log_lines(log).size();
          if (fired == 0) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out.size(), plain("mixed").size());
          } else {
            EXPECT_EQ(r.status, kProbeFailure) << "read " << nth;
            EXPECT_EQ(r.err, "cannot read '" + file + "': " + std::strerror(EIO) + "\n");
            EXPECT_EQ(r.out, plain("mixed").substr(0, r.out.size()));
          }
          return fired;
        });
    EXPECT_GT(injected, 1u);
  }
}

// Decodes file as kind to standard output; see the top of this file.
int probe_main(const char *kind, const char *file) {
  const int fd = workfiles::open_path(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "cannot open '%s': %s\n", file, std::strerror(errno));
    return kProbeFailure;
  }
  Decoder d;
  if (d.open(kind_by_name(kind), fd, file, nullptr, 0) != 0) {
    std::fprintf(stderr, "%s\n", d.error().message);
    return kProbeFailure;
  }
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kProbeBlock]);
  for (;;) {
    const long n = d.read(buf.get(), kProbeBlock);
    if (n == 0) return 0;
    if (n < 0) {
      std::fprintf(stderr, "%s\n", d.error().message);
      return kProbeFailure;
    }
    if (workfiles::write_full(STDOUT_FILENO, buf.get(), static_cast<std::size_t>(n)) != 0) {
      std::fprintf(stderr, "write standard output: %s\n", std::strerror(errno));
      return kProbeFailure;
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], kDecodeFlag) == 0) return probe_main(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
