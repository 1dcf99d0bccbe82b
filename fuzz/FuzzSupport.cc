// Support shared by the fuzz targets: locales, the scratch directory, memory
// files, block cuts and the property checks.

#include "FuzzSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FileIo.h"
#include "WorkDir.h"
#include "WorkFiles.h"

#ifndef VERBAMILL_FUZZ_LOCALE_DIR
#error "VERBAMILL_FUZZ_LOCALE_DIR must name the build directory's generated locales"
#endif

namespace fuzz {
namespace {

// mkdtemp overwrites the six trailing X's in place, so make_scratch_work_dir copies this constant
// into scratch_dir before the call.
constexpr char kScratchTemplate[] = "/tmp/verbamill-fuzz-XXXXXX";
constexpr unsigned kWorkDirMode = 0755;
// Largest block length by the seed's low three bits: single bytes, the
// lengths of one character, a few words, whole lines, whole inputs.
constexpr std::size_t kMaxCut[] = {1, 2, 3, 4, 7, 16, 300, 100000};
// Must stay one less than the number of entries in kMaxCut, a power of two, so that a masked seed
// is a valid index.
constexpr unsigned kCutChoiceMask = 7;
constexpr std::uint32_t kSeedSpread = 0x9E3779B9u;  // keeps the xorshift state nonzero
constexpr std::size_t kContextBytes = 40;           // shown around a difference

// An empty string means there is no scratch directory to remove.
char scratch_dir[sizeof kScratchTemplate];
int current_locale = -1;

// Setup errors leave through exit, which runs the atexit handlers, so a scratch directory already
// registered is still removed.
[[noreturn]] void die(const char *step) {
  std::fprintf(stderr, "fuzz setup: %s: %s\n", step, std::strerror(errno));
  std::exit(1);
}

// The bare name of work file name ("tmp/<file>" or "./tmp/<file>").
const char *work_file_base(const char *name) {
  const char *const slash = std::strrchr(name, '/');
  return slash != nullptr ? slash + 1 : name;
}

// Removes the work files left in the scratch tmp/, then tmp/ and the
// scratch directory itself.
void remove_scratch_dir() {
  if (scratch_dir[0] == '\0') return;
  const std::string tmp = std::string(scratch_dir) + "/" + workfiles::kTmpDirName;
  if (DIR *const d = ::opendir(tmp.c_str())) {
    while (const dirent *const e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      ::unlink((tmp + "/" + e->d_name).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(tmp.c_str());
  ::rmdir(scratch_dir);
  // A further call then returns at its first test.
  scratch_dir[0] = '\0';
}

}  // namespace

void init_environment() {
  if (std::getenv("LOCPATH") == nullptr && ::setenv("LOCPATH", VERBAMILL_FUZZ_LOCALE_DIR, 1) != 0) {
    die("setenv LOCPATH");
  }
  // getopt_long must permute the arguments as it does for the programs.
  ::unsetenv("POSIXLY_CORRECT");
  for (int i = 0; i < kNumLocales; ++i) {
    if (std::setlocale(LC_ALL, kLocaleNames[i]) == nullptr) {
      std::fprintf(stderr,
                   "fuzz setup: locale %s is not available under LOCPATH=%s "
                   "(generate it with scripts/make-locales.sh)\n",
                   kLocaleNames[i], std::getenv("LOCPATH"));
      std::exit(1);
    }
  }
  // The loop leaves the last locale current. The reset to "C" and index 0 must agree, since
  // use_locale skips setlocale when the index matches current_locale.
  std::setlocale(LC_ALL, "C");
  current_locale = 0;
}

void use_locale(int i) {
  if (i == current_locale) return;
  if (std::setlocale(LC_ALL, kLocaleNames[i]) == nullptr) {
    fail("locale %s no longer loads", kLocaleNames[i]);
  }
  current_locale = i;
}

void make_scratch_work_dir() {
  std::memcpy(scratch_dir, kScratchTemplate, sizeof kScratchTemplate);
  if (::mkdtemp(scratch_dir) == nullptr) die("mkdtemp");
  // Registered right after the directory exists, so that a failure in any later step still removes
  // it.
  if (std::atexit(remove_scratch_dir) != 0) die("atexit");
  const std::string tmp = std::string(scratch_dir) + "/" + workfiles::kTmpDirName;
  if (::mkdir(tmp.c_str(), kWorkDirMode) != 0) die("mkdir of the scratch tmp");
  const int fd = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) die("open of the scratch tmp");
  // The descriptor stays open, as remove_work_file resolves names against it and therefore needs
  // this function to have run first.
  workfiles::stage_work_dir().fd = fd;
}

void remove_work_file(const char *name) {
  // The descriptor already stands for tmp/, so "tmp/a" is unlinked as "a". A file that is not
  // there counts as a failed property.
  if (::unlinkat(workfiles::stage_work_dir().fd, work_file_base(name), 0) != 0) {
    fail("removing work file %s: %s", name, std::strerror(errno));
  }
}

int memfd_with(const void *data, std::size_t n) {
  const int fd = ::memfd_create("verbamill-fuzz", MFD_CLOEXEC);
  if (fd < 0) die("memfd_create");
  if (workfiles::write_full(fd, data, n) != 0) die("write to a memory file");
  // Writing left the offset at n, where a plain read would find the end at once.
  if (::lseek(fd, 0, SEEK_SET) != 0) die("lseek in a memory file");
  return fd;
}

std::string file_content(int fd) {
  std::string out;
  char buf[workfiles::kIoChunk];
  for (off_t off = 0;;) {
    const ssize_t n = workfiles::pread_some(fd, buf, sizeof buf, off);
    if (n < 0) die("read a memory file");
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
}

// Seeds 2 and 10 both give a max of 3 (10 & 7 is 2) but start from different states. The
// multiplier is odd and seed + 1 lies in 1 .. 256, so the product modulo 2^32 is never zero. A
// zero state would stay zero and yield only empty blocks, and a caller looping until its input is
// used up would not end.
Cuts cuts_from(unsigned char seed) {
  return {(static_cast<std::uint32_t>(seed) + 1) * kSeedSpread, kMaxCut[seed & kCutChoiceMask]};
}

std::uint32_t next_random(Cuts *c) {
  std::uint32_t x = c->state;  // xorshift32
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  c->state = x;
  return x;
}

// The + 1 makes max itself reachable: with a max of 3 the remainder is 0 to 3. Callers must accept
// a zero length and ask again.
std::size_t next_cut(Cuts *c) { return next_random(c) % (c->max + 1); }

std::string escaped(const std::string &s, std::size_t max) {
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < max; ++i) {
    // Without the cast, a byte such as 0xC3 could be negative and print as more than two hex
    // digits.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // A backslash is escaped too, as \x5C, so that it cannot be mistaken for the start of an
    // escape.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  // max counts bytes of s, not characters written: 160 bytes can become 640 characters before the
  // dots.
  if (s.size() > max) out += "...";
  return out;
}

namespace {

// Ends the fuzzer after the report's head and its formatted detail.
[[noreturn]] __attribute__((format(printf, 2, 0))) void fail_with(const std::string &head,
                                                                  const char *fmt, va_list ap) {
  // Printed with fputs because the head can hold the text of a condition, where a % must not act
  // as a format directive.
  std::fputs(head.c_str(), stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  // abort does not run atexit handlers, so the directory is removed here.
  remove_scratch_dir();
  std::abort();
}

}  // namespace

void fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fail_with("property failed: ", fmt, ap);
}

void check_failed(const char *file, int line, const char *cond, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fail_with(
      "property failed: " + std::string(file) + ":" + std::to_string(line) + ": " + cond + "\n  ",
      fmt, ap);
}

void expect_same(const std::string &got, const std::string &want, const char *what) {
  if (got == want) return;
  // When one string is a prefix of the other, this ends at the shorter length.
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  // A difference at byte 100 shows bytes 60 to 139 of both strings; one at byte 10 starts from 0,
  // as the unsigned subtraction would wrap. from never exceeds either size, so substr does not
  // throw.
  const std::size_t from = at > kContextBytes ? at - kContextBytes : 0;
  fail("%s\n  sizes %zu and %zu, first difference at byte %zu\n  got:  %s\n  want: %s", what,
       got.size(), want.size(), at, escaped(got.substr(from, 2 * kContextBytes)).c_str(),
       escaped(want.substr(from, 2 * kContextBytes)).c_str());
}

}  // namespace fuzz
