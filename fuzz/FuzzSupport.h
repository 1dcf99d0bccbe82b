// Support shared by the fuzz targets: the locales they run under, a scratch
// work directory, memory files, block lengths drawn from a seed byte of the
// input, and property checks that stop the run (so that libFuzzer keeps the
// input) with a description of what differed.

#ifndef VERBAMILL_FUZZ_FUZZSUPPORT_H_
#define VERBAMILL_FUZZ_FUZZSUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// The locales a target can run under, by index; kUtf8Locale is the one the
// unicode word rule takes.
inline constexpr const char *kLocaleNames[] = {"C", "en_US.UTF-8", "tr_TR.UTF-8",
                                               "es_ES.ISO-8859-1"};
inline constexpr int kNumLocales = sizeof kLocaleNames / sizeof kLocaleNames[0];
inline constexpr int kUtf8Locale = 1;

// Points LOCPATH at the build directory's generated locales (unless the
// environment names a directory already), removes POSIXLY_CORRECT, and
// checks that every locale of kLocaleNames loads. A locale that does not
// load ends the process with a message naming it: a target that silently
// fell back to "C" would check far less than it claims.
void init_environment();

// Makes locale kLocaleNames[i] current for every category.
// REQUIRES: init_environment has run; 0 <= i < kNumLocales.
void use_locale(int i);

// Creates a scratch directory under /tmp holding an empty tmp/ and makes
// that tmp/ the work directory the stages open their work files in
// (workfiles::stage_work_dir), so that "tmp/..." names land there while the
// current directory, against which libFuzzer resolves its corpus and
// artifact paths, stays as it is. The scratch directory and the work files
// left in it are removed at exit and when a property fails. Ends the
// process with a message when a step fails.
void make_scratch_work_dir();

// Removes the work file name ("tmp/<file>") from the work directory.
void remove_work_file(const char *name);

// A memory file holding the n bytes at data, positioned at its start.
// Ends the process with a message when a step fails.
int memfd_with(const void *data, std::size_t n);

// The whole content of the file open on fd, read from offset 0 (the file
// position is left alone). Ends the process when a read fails.
std::string file_content(int fd);

// Block lengths drawn from one seed byte: each in 0 .. max (zero-length
// blocks included), max itself chosen by the seed from small values (every
// character cut somewhere) up to whole inputs.
struct Cuts {
  std::uint32_t state;
  std::size_t max;
};

// The cut sequence of seed.
Cuts cuts_from(unsigned char seed);

// The next block length, 0 .. c->max.
std::size_t next_cut(Cuts *c);

// The next value of c's generator, for choices other than lengths.
std::uint32_t next_random(Cuts *c);

// Ends the run through abort() with "property failed: <what>" and, below,
// the first byte where got and want differ and both values around it
// (escaped), when they differ.
void expect_same(const std::string &got, const std::string &want, const char *what);

// Ends the run through abort() with "property failed: " and the formatted
// text.
[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// fail() for FUZZ_REQUIRE: the place and text of the condition that did not
// hold, then the formatted detail.
[[noreturn]] void check_failed(const char *file, int line, const char *cond, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// The bytes of s with everything but printable ASCII as \xNN, at most max
// of them (then "...").
std::string escaped(const std::string &s, std::size_t max = 160);

}  // namespace fuzz

// Checks a condition of a property: FUZZ_REQUIRE(cond, fmt, args...). When
// it does not hold, the run ends through fuzz::check_failed.
#define FUZZ_REQUIRE(cond, ...)                                                \
  do {                                                                         \
    if (!(cond)) ::fuzz::check_failed(__FILE__, __LINE__, #cond, __VA_ARGS__); \
  } while (0)

#endif  // VERBAMILL_FUZZ_FUZZSUPPORT_H_
