// Test support shared by every test program: scratch directories, running a
// built program with its exact output and status, file helpers, capture of
// standard output, and locale selection that skips when a locale is missing.

#ifndef VERBAMILL_TESTS_TEST_SUPPORT_H_
#define VERBAMILL_TESTS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vmtest {

// Full path of a built program: <build dir>/bin/<program>.
std::string bin_path(const std::string &program);

// Full path of a file of the source tree.
std::string source_path(const std::string &relative);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::string &path() const { return path_; }
  // path()/relative.
  std::string file(const std::string &relative) const;

 private:
  std::string path_;
};

// Changes the working directory for the lifetime of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string &dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd &) = delete;
  ScopedCwd &operator=(const ScopedCwd &) = delete;

 private:
  std::string saved_;
};

// Outcome of one run of a program.
struct RunResult {
  int status = -1;  // exit status, or -1 when the program was killed
  int signal = 0;   // the signal that ended it, or 0
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

// Runs program with args in directory cwd, standard input from /dev/null.
// env holds "NAME=value" entries that are set (or replaced) on top of this
// process's environment.
RunResult run(const std::string &program, const std::vector<std::string> &args,
              const std::string &cwd,
              const std::vector<std::string> &env = {});

// Runs body in a forked child of this process, in directory cwd, with its
// standard output and error captured; the child ends with status 0 when body
// returns. For code that ends the process (Error, exit).
RunResult run_in_child(const std::function<void()> &body,
                       const std::string &cwd = ".");

// Whole content of a file ("" when it cannot be read).
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
// Creates or replaces a file with content; creates no directory.
void write_file(const std::string &path, const std::string &content);
// Creates a directory (and no parents); ok when it exists.
void make_dir(const std::string &path);
// An executable shell script at path with the given body after "#!/bin/sh".
void write_script(const std::string &path, const std::string &body);
// The lines of a text (without their newlines); a last line without a
// newline is kept.
std::vector<std::string> lines_of(const std::string &text);

// Captures what this process writes to standard output (descriptor 1) from
// construction until finish().
class CaptureStdout {
 public:
  CaptureStdout();
  ~CaptureStdout();
  CaptureStdout(const CaptureStdout &) = delete;
  CaptureStdout &operator=(const CaptureStdout &) = delete;
  std::string finish();

 private:
  int saved_fd_ = -1;
  std::string path_;
  bool done_ = false;
};

// Calls body with a descriptor whose every write arrives as one packet, and
// returns the size of each write body made on it, in order.
std::vector<int> packet_write_sizes(const std::function<void(int fd)> &body);

// Sets every locale category to name; false when the locale is not installed.
bool use_locale(const char *name);

}  // namespace vmtest

// Selects a locale for the rest of the test, or skips the test (never passes
// it silently) when the locale is not installed.
#define REQUIRE_LOCALE(name)                                              \
  do {                                                                    \
    if (!vmtest::use_locale(name))                                        \
      GTEST_SKIP() << "locale " << (name) << " is not installed (LOCPATH)"; \
  } while (0)

#endif  // VERBAMILL_TESTS_TEST_SUPPORT_H_
