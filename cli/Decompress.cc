// Compressed and binary inputs: sniffing by magic number, and the decoder
// over zlib, libbz2, liblzma and libzstd.
//
// The decoder keeps one input block of the file. Each format's library
// decodes one member (a gzip member, a bzip2 or xz stream, a zstd frame) at
// a time; where one ends, the decoder looks at the bytes after it: the end
// of the file ends the input, the magic number of the format starts the
// next member, and the padding the format allows (zero bytes at the end of
// a gzip file, as gzip ignores them; xz stream padding, in units of four
// zero bytes) is skipped. Anything else is an error, as is a member the file
// ends in.

#include "Decompress.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "FileIo.h"
#include "Quoting.h"
#include "WorkFiles.h"

namespace {

// Bytes of the file read from the descriptor at a time.
constexpr std::size_t kInputBlockBytes = 64 * 1024;

// The most one call of a library's decoder is given to fill: their counts
// are 32-bit (zlib's uInt, libbz2's unsigned int).
constexpr std::size_t kMaxStepBytes = std::size_t{1} << 30;

// Room for liblzma's own state beside the window, in its memory limit.
constexpr std::uint64_t kXzStateBytes = std::uint64_t{1} << 20;

// zlib's window bits for the gzip wrapper alone (15, plus 16 for gzip).
constexpr int kGzipWindowBits = 15 + 16;

// xz stream padding comes in units of this many zero bytes.
constexpr std::size_t kXzPaddingUnit = 4;

// The most bytes a zstd frame header takes: the magic number and 14.
constexpr std::size_t kZstdMaxHeaderBytes = 4 + 14;

// What went wrong in a format's data.
enum class Trouble {
  kCorrupt,     // the data is not valid
  kTruncated,   // the file ends inside a member
  kNoMemory,    // an allocation failed
  kTooLarge,    // the stream needs a window above kMaxWindowBytes
  kNotFormat,   // the file does not start with the format's magic number
  kTrailing,    // bytes after the last member that start none
  kBadPadding,  // xz stream padding that is not a whole number of units
};

struct Problem {
  Trouble trouble = Trouble::kCorrupt;
  const char *detail = nullptr;  // the library's own words, or nullptr
};

// What one step of a format's decoder came to.
enum class Step {
  kMore,  // goes on: more input, or more room for output
  kEnd,   // the member is complete
  kFail,  // *problem says why
};

// One format's decoder, a member at a time.
class Codec {
 public:
  virtual ~Codec() = default;
  // Starts (or starts again) a member. Returns false with *p set when the
  // library cannot (out of memory).
  virtual bool start(Problem *p) = 0;
  // Decodes from in[0, in_len) into out[0, out_len): *used bytes taken,
  // *made bytes put out. last says that no input follows these bytes.
  // REQUIRES: start() succeeded; out_len > 0 and at most kMaxStepBytes.
  virtual Step step(const unsigned char *in, std::size_t in_len, bool last, unsigned char *out,
                    std::size_t out_len, std::size_t *used, std::size_t *made, Problem *p) = 0;
  // The zero bytes allowed after a member: 0 for none, else the unit they
  // come in (1: any number).
  virtual std::size_t padding_unit() const { return 0; }
  // Whether padding may be followed by another member, or only by the end.
  virtual bool padding_between_members() const { return false; }
};

class GzipCodec final : public Codec {
 public:
  ~GzipCodec() override {
    if (ready_) ::inflateEnd(&z_);
  }
  bool start(Problem *p) override {
    if (ready_) {
      if (::inflateReset(&z_) == Z_OK) return true;
    } else {
      z_ = z_stream{};
      if (::inflateInit2(&z_, kGzipWindowBits) == Z_OK) {
        ready_ = true;
        return true;
      }
    }
    p->trouble = Trouble::kNoMemory;
    return false;
  }
  Step step(const unsigned char *in, std::size_t in_len, bool, unsigned char *out,
            std::size_t out_len, std::size_t *used, std::size_t *made, Problem *p) override {
    z_.next_in = const_cast<Bytef *>(in);
    z_.avail_in = static_cast<uInt>(std::min(in_len, kMaxStepBytes));
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(out_len);
    const int rc = ::inflate(&z_, Z_NO_FLUSH);
    *used = static_cast<std::size_t>(z_.next_in - in);
    *made = static_cast<std::size_t>(z_.next_out - out);
    switch (rc) {
      case Z_OK:
      case Z_BUF_ERROR:  // no progress was possible: it needs more input
        return Step::kMore;
      case Z_STREAM_END:
        return Step::kEnd;
      case Z_MEM_ERROR:
        p->trouble = Trouble::kNoMemory;
        return Step::kFail;
      default:  // Z_DATA_ERROR, Z_NEED_DICT (no gzip member has one)
        p->trouble = Trouble::kCorrupt;
        p->detail = z_.msg;
        return Step::kFail;
    }
  }
  std::size_t padding_unit() const override { return 1; }

 private:
  z_stream z_{};
  bool ready_ = false;
};

class Bzip2Codec final : public Codec {
 public:
  ~Bzip2Codec() override { stop(); }
  bool start(Problem *p) override {
    stop();
    b_ = bz_stream{};
    const int rc = ::BZ2_bzDecompressInit(&b_, 0, 0);
    if (rc == BZ_OK) {
      ready_ = true;
      return true;
    }
    p->trouble = Trouble::kNoMemory;
    return false;
  }
  Step step(const unsigned char *in, std::size_t in_len, bool, unsigned char *out,
            std::size_t out_len, std::size_t *used, std::size_t *made, Problem *p) override {
    b_.next_in = const_cast<char *>(reinterpret_cast<const char *>(in));
    b_.avail_in = static_cast<unsigned>(std::min(in_len, kMaxStepBytes));
    b_.next_out = reinterpret_cast<char *>(out);
    b_.avail_out = static_cast<unsigned>(out_len);
    const int rc = ::BZ2_bzDecompress(&b_);
    *used = static_cast<std::size_t>(reinterpret_cast<const unsigned char *>(b_.next_in) - in);
    *made = static_cast<std::size_t>(reinterpret_cast<unsigned char *>(b_.next_out) - out);
    switch (rc) {
      case BZ_OK:
        return Step::kMore;
      case BZ_STREAM_END:
        return Step::kEnd;
      case BZ_MEM_ERROR:
        p->trouble = Trouble::kNoMemory;
        return Step::kFail;
      case BZ_DATA_ERROR_MAGIC:
        p->detail = "bad stream header";
        p->trouble = Trouble::kCorrupt;
        return Step::kFail;
      default:  // BZ_DATA_ERROR: a bad block or a checksum that does not match
        p->trouble = Trouble::kCorrupt;
        return Step::kFail;
    }
  }

 private:
  void stop() {
    if (ready_) ::BZ2_bzDecompressEnd(&b_);
    ready_ = false;
  }
  bz_stream b_{};
  bool ready_ = false;
};

class XzCodec final : public Codec {
 public:
  ~XzCodec() override { ::lzma_end(&x_); }
  bool start(Problem *p) override {
    // One stream at a time (no LZMA_CONCATENATED): the decoder finds the
    // next one itself, so that every format's members are read alike.
    const lzma_ret rc = ::lzma_stream_decoder(&x_, kMaxWindowBytes + kXzStateBytes, 0);
    if (rc == LZMA_OK) return true;
    p->trouble = Trouble::kNoMemory;
    return false;
  }
  Step step(const unsigned char *in, std::size_t in_len, bool last, unsigned char *out,
            std::size_t out_len, std::size_t *used, std::size_t *made, Problem *p) override {
    x_.next_in = in;
    x_.avail_in = in_len;
    x_.next_out = out;
    x_.avail_out = out_len;
    const lzma_ret rc = ::lzma_code(&x_, last ? LZMA_FINISH : LZMA_RUN);
    *used = static_cast<std::size_t>(x_.next_in - in);
    *made = static_cast<std::size_t>(x_.next_out - out);
    switch (rc) {
      case LZMA_OK:
        return Step::kMore;
      case LZMA_STREAM_END:
        return Step::kEnd;
      case LZMA_BUF_ERROR:  // no progress possible
        if (!last) return Step::kMore;
        p->trouble = Trouble::kTruncated;
        return Step::kFail;
      case LZMA_MEM_ERROR:
        p->trouble = Trouble::kNoMemory;
        return Step::kFail;
      case LZMA_MEMLIMIT_ERROR:
        p->trouble = Trouble::kTooLarge;
        return Step::kFail;
      case LZMA_OPTIONS_ERROR:
        p->trouble = Trouble::kCorrupt;
        p->detail = "unsupported options";
        return Step::kFail;
      case LZMA_FORMAT_ERROR:
        p->trouble = Trouble::kCorrupt;
        p->detail = "bad stream header";
        return Step::kFail;
      default:  // LZMA_DATA_ERROR, a check that does not match, ...
        p->trouble = Trouble::kCorrupt;
        return Step::kFail;
    }
  }
  std::size_t padding_unit() const override { return kXzPaddingUnit; }
  bool padding_between_members() const override { return true; }

 private:
  lzma_stream x_ = LZMA_STREAM_INIT;
};

class ZstdCodec final : public Codec {
 public:
  ~ZstdCodec() override { ::ZSTD_freeDStream(d_); }
  bool start(Problem *p) override {
    if (d_ == nullptr) {
      d_ = ::ZSTD_createDStream();
      if (d_ == nullptr ||
          ::ZSTD_isError(::ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, kMaxWindowLog))) {
        p->trouble = Trouble::kNoMemory;
        return false;
      }
      header_pending_ = true;
      return true;
    }
    if (!::ZSTD_isError(::ZSTD_DCtx_reset(d_, ZSTD_reset_session_only))) {
      header_pending_ = true;
      return true;
    }
    p->trouble = Trouble::kNoMemory;
    return false;
  }
  Step step(const unsigned char *in, std::size_t in_len, bool last, unsigned char *out,
            std::size_t out_len, std::size_t *used, std::size_t *made, Problem *p) override {
    // The first call of a frame gets the whole header and no room for
    // output. Given room for the frame's whole content at once, the library
    // decodes it in a single pass, which takes damaged data otherwise than
    // its streaming decoder (another error, or none: a frame that names a
    // dictionary is decoded without it), so that the outcome would depend on
    // the size of the reads. With no room then, every frame is streamed.
    std::size_t room = out_len;
    if (header_pending_) {
      if (in_len < kZstdMaxHeaderBytes && !last) {
        *used = 0;
        *made = 0;
        return Step::kMore;
      }
      room = 0;
      header_pending_ = false;
    }
    ZSTD_inBuffer src{in, in_len, 0};
    ZSTD_outBuffer dst{out, room, 0};
    const std::size_t rc = ::ZSTD_decompressStream(d_, &dst, &src);
    *used = src.pos;
    *made = dst.pos;
    if (!::ZSTD_isError(rc)) return rc == 0 ? Step::kEnd : Step::kMore;
    switch (::ZSTD_getErrorCode(rc)) {
      case ZSTD_error_memory_allocation:
        p->trouble = Trouble::kNoMemory;
        break;
      case ZSTD_error_frameParameter_windowTooLarge:
        p->trouble = Trouble::kTooLarge;
        break;
      default:
        p->trouble = Trouble::kCorrupt;
        p->detail = ::ZSTD_getErrorName(rc);
        break;
    }
    return Step::kFail;
  }

 private:
  ZSTD_DStream *d_ = nullptr;
  bool header_pending_ = true;  // the frame's header is not yet given to the library
};

// A new codec of kind, or nullptr (out of memory, or not a compressed
// kind).
Codec *new_codec(InputKind kind) {
  switch (kind) {
    case InputKind::kGzip:
      return new (std::nothrow) GzipCodec;
    case InputKind::kBzip2:
      return new (std::nothrow) Bzip2Codec;
    case InputKind::kXz:
      return new (std::nothrow) XzCodec;
    case InputKind::kZstd:
      return new (std::nothrow) ZstdCodec;
    case InputKind::kText:
    case InputKind::kBinary:
      break;
  }
  return nullptr;
}

// Appends the formatted text to out at *len, never past size - 1 bytes.
void append(char *out, std::size_t size, std::size_t *len, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void append(char *out, std::size_t size, std::size_t *len, const char *fmt, ...) {
  if (*len + 1 >= size) return;
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(out + *len, size - *len, fmt, ap);
  va_end(ap);
  if (n > 0) *len = std::min(*len + static_cast<std::size_t>(n), size - 1);
}

// Sets e to code and the line "<verb> 'NAME': <what>".
void set_error(DecodeError *e, int code, const char *verb, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void set_error(DecodeError *e, int code, const char *verb, const char *name, const char *fmt, ...) {
  e->code = code;
  std::size_t len = 0;
  e->message[0] = '\0';
  append(e->message, sizeof e->message, &len, "%s %s: ", verb, shell_quoted(name).c_str());
  va_list ap;
  va_start(ap, fmt);
  if (len + 1 < sizeof e->message) {
    const int n = std::vsnprintf(e->message + len, sizeof e->message - len, fmt, ap);
    if (n > 0) len = std::min(len + static_cast<std::size_t>(n), sizeof e->message - 1);
  }
  va_end(ap);
}

}  // namespace

struct Decoder::State {
  InputKind kind = InputKind::kText;
  int fd = -1;
  const char *name = "";
  std::unique_ptr<Codec> codec;  // none for text and binary
  InputKind codec_kind = InputKind::kText;
  // The input block: bytes [pos, len) of buf are taken from the file and not
  // yet decoded.
  std::unique_ptr<unsigned char[]> buf;
  std::size_t cap = 0;
  std::size_t pos = 0;
  std::size_t len = 0;
  bool eof = false;        // the descriptor has no more bytes
  bool in_member = false;  // the codec is inside a member
  std::size_t members = 0;
  std::uint64_t taken = 0;  // bytes of the file taken: the sniffed ones and those read
  bool done = false;
  bool failed = false;

  std::size_t avail() const { return len - pos; }
  int refill(DecodeError *e);
  int fail(DecodeError *e, const Problem &p);
  int next_member(DecodeError *e);
  long read_plain(unsigned char *out, std::size_t n, DecodeError *e);
  long read_codec(unsigned char *out, std::size_t n, DecodeError *e);
};

// Moves the undecoded bytes to the front of the block and reads more after
// them, once (fewer bytes than room, or none at the end of the file).
// Returns 0, or -1 with *e set on a read error.
int Decoder::State::refill(DecodeError *e) {
  if (pos > 0) {
    std::memmove(buf.get(), buf.get() + pos, avail());
    len -= pos;
    pos = 0;
  }
  if (len == cap || eof) return 0;
  const ssize_t n = workfiles::read_some(fd, buf.get() + len, cap - len);
  if (n < 0) {
    set_error(e, errno, "cannot read", name, "%s", std::strerror(errno));
    failed = true;
    return -1;
  }
  if (n == 0) eof = true;
  len += static_cast<std::size_t>(n);
  taken += static_cast<std::uint64_t>(n);
  return 0;
}

int Decoder::State::fail(DecodeError *e, const Problem &p) {
  const char *const format = input_kind_name(codec_kind);
  const char *const verb = "cannot decompress";
  failed = true;
  switch (p.trouble) {
    case Trouble::kTruncated:
      set_error(e, EBADMSG, verb, name, "truncated %s data", format);
      break;
    case Trouble::kNoMemory:
      set_error(e, ENOMEM, verb, name, "out of memory for the %s decoder", format);
      break;
    case Trouble::kTooLarge:
      set_error(e, ENOMEM, verb, name, "the %s data needs a window of more than %llu MiB", format,
                static_cast<unsigned long long>(kMaxWindowBytes >> 20));
      break;
    case Trouble::kNotFormat:
      set_error(e, EBADMSG, verb, name, "not %s data", format);
      break;
    case Trouble::kTrailing:
      set_error(e, EBADMSG, verb, name, "trailing garbage after the %s data", format);
      break;
    case Trouble::kBadPadding:
      set_error(e, EBADMSG, verb, name, "corrupt %s data (bad stream padding)", format);
      break;
    case Trouble::kCorrupt:
      if (p.detail != nullptr) {
        set_error(e, EBADMSG, verb, name, "corrupt %s data (%s)", format, p.detail);
      } else {
        set_error(e, EBADMSG, verb, name, "corrupt %s data", format);
      }
      break;
  }
  return -1;
}

// Between members: skips the padding the format allows and starts the next
// member. Returns 1 when one has started, 0 at the end of the input, or -1
// with *e set.
int Decoder::State::next_member(DecodeError *e) {
  const std::size_t unit = codec->padding_unit();
  std::uint64_t zeros = 0;
  for (;;) {
    while (avail() < kMaxMagicBytes && !eof) {
      if (refill(e) != 0) return -1;
    }
    if (avail() == 0) {
      if (members == 0) {
        Problem p;
        p.trouble = Trouble::kTruncated;
        return fail(e, p);
      }
      if (unit > 1 && zeros % unit != 0) {
        Problem p;
        p.trouble = Trouble::kBadPadding;
        return fail(e, p);
      }
      return 0;
    }
    const unsigned char *const p = buf.get() + pos;
    if (members > 0 && unit > 0 && p[0] == 0) {
      std::size_t n = 0;
      while (n < avail() && p[n] == 0) ++n;
      pos += n;
      zeros += n;
      continue;
    }
    Problem problem;
    if (zeros > 0 && (!codec->padding_between_members() || zeros % unit != 0)) {
      problem.trouble =
          codec->padding_between_members() ? Trouble::kBadPadding : Trouble::kTrailing;
      return fail(e, problem);
    }
    switch (member_opening(codec_kind, p, avail())) {
      case Opening::kMember:
        if (!codec->start(&problem)) return fail(e, problem);
        in_member = true;
        ++members;
        return 1;
      case Opening::kPartial:  // the file ends inside a magic number
        problem.trouble = Trouble::kTruncated;
        return fail(e, problem);
      case Opening::kOther:
        problem.trouble = members == 0 ? Trouble::kNotFormat : Trouble::kTrailing;
        return fail(e, problem);
    }
  }
}

long Decoder::State::read_plain(unsigned char *out, std::size_t n, DecodeError *e) {
  if (avail() > 0) {
    const std::size_t k = std::min(n, avail());
    std::memcpy(out, buf.get() + pos, k);
    pos += k;
    return static_cast<long>(k);
  }
  const ssize_t got = workfiles::read_some(fd, out, n);
  if (got < 0) {
    set_error(e, errno, "cannot read", name, "%s", std::strerror(errno));
    failed = true;
    return -1;
  }
  if (got == 0) done = true;
  taken += static_cast<std::uint64_t>(got);
  return static_cast<long>(got);
}

long Decoder::State::read_codec(unsigned char *out, std::size_t n, DecodeError *e) {
  for (;;) {
    if (!in_member) {
      const int rc = next_member(e);
      if (rc < 0) return -1;
      if (rc == 0) {
        done = true;
        return 0;
      }
    }
    if (avail() == 0 && !eof && refill(e) != 0) return -1;
    std::size_t used = 0;
    std::size_t made = 0;
    Problem problem;
    const bool last = eof;
    const Step s = codec->step(buf.get() + pos, avail(), last, out, n, &used, &made, &problem);
    pos += used;
    if (s == Step::kFail) return fail(e, problem);
    if (s == Step::kEnd) in_member = false;
    if (made > 0) return static_cast<long>(made);
    if (s == Step::kEnd || used > 0) continue;
    // No progress: the decoder needs bytes that are not in the block yet.
    if (eof) {
      problem.trouble = Trouble::kTruncated;
      return fail(e, problem);
    }
    const std::size_t before = avail();
    if (refill(e) != 0) return -1;
    if (avail() == before && !eof) {  // a full block it cannot decode
      problem.trouble = Trouble::kCorrupt;
      return fail(e, problem);
    }
  }
}

Decoder::Decoder() = default;
Decoder::~Decoder() = default;

int Decoder::open(InputKind kind, int fd, const char *name, const unsigned char *head,
                  std::size_t head_len) {
  error_ = DecodeError{};
  if (!state_) {
    state_.reset(new (std::nothrow) State);
    if (!state_) {
      set_error(&error_, ENOMEM, "cannot decompress", name, "out of memory");
      return -1;
    }
  }
  State &s = *state_;
  s.kind = kind;
  s.fd = fd;
  s.name = name;
  s.pos = 0;
  s.len = 0;
  s.eof = false;
  s.in_member = false;
  s.members = 0;
  s.taken = head_len;
  s.done = false;
  s.failed = false;
  const std::size_t want = std::max(kInputBlockBytes, head_len);
  if (s.cap < want) {
    s.buf.reset(new (std::nothrow) unsigned char[want]);
    s.cap = s.buf ? want : 0;
    if (!s.buf) {
      s.failed = true;
      set_error(&error_, ENOMEM, "cannot decompress", name, "out of memory");
      return -1;
    }
  }
  if (head_len > 0) std::memcpy(s.buf.get(), head, head_len);
  s.len = head_len;
  if (!is_compressed(kind)) return 0;
  if (!s.codec || s.codec_kind != kind) {
    s.codec.reset(new_codec(kind));
    s.codec_kind = kind;
    if (!s.codec) {
      s.failed = true;
      set_error(&error_, ENOMEM, "cannot decompress", name, "out of memory for the %s decoder",
                input_kind_name(kind));
      return -1;
    }
  }
  return 0;
}

long Decoder::read(unsigned char *buf, std::size_t n) {
  if (!state_) return -1;  // open() found no memory for it
  State &s = *state_;
  if (s.failed) return -1;
  if (s.done || n == 0) return 0;
  n = std::min(n, kMaxStepBytes);
  return is_compressed(s.kind) ? s.read_codec(buf, n, &error_) : s.read_plain(buf, n, &error_);
}

std::uint64_t Decoder::input_offset() const {
  if (!state_) return 0;
  return state_->taken - state_->avail();
}

const DecodeError &Decoder::error() const { return error_; }
