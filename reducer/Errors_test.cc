// Tests of the console: coloured lines, cutting of over-long lines, and the
// text and exit status of Error.

#include "Errors.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test_support.h"

namespace {

using vmtest::run_in_child;

// The sequences are spelled out here rather than taken from the COLOR_ constants, so a changed
// entry in that table makes these tests fail.
const std::string kGreen = "\033[0;32m";
const std::string kReset = "\033[0m";
const std::string kRedB = "\033[1;31m";

TEST(PrintMessage, WritesColourTextAndResetWithoutAddingANewline) {
  static const struct {
    const char *msg;
    std::string expected;
  } cases[] = {
      {"plain", kGreen + "plain" + kReset},
      {"line\n", kGreen + "line\n" + kReset},
      {"", kGreen + kReset},
  };
  for (const auto &c : cases) {
    vmtest::CaptureStdout capture;
    print(c.msg);
    EXPECT_EQ(capture.finish(), c.expected) << "msg: " << c.msg;
  }
}

TEST(PrintMessage, UsesTheGivenColourAndDebugYellow) {
  vmtest::CaptureStdout capture;
  // Neither call adds a newline, so the two coloured pieces follow each other directly in the
  // captured output.
  printMessage("a", COLOR_GREEN_L);
  printDebug("b");
  EXPECT_EQ(capture.finish(), "\033[0;92ma" + kReset + "\033[1;33mb" + kReset);
}

TEST(PrintMessage, KeepsA299CharacterLineWholeAndCutsLongerOnes) {
  // 7 colour + 288 text + 4 reset = 299 characters: written whole.
  const std::string fits(288, 'x');
  {
    vmtest::CaptureStdout capture;
    print(fits.c_str());
    EXPECT_EQ(capture.finish(), kGreen + fits + kReset);
  }
  // Longer texts are cut so the line stays 299 characters; a final newline
  // of the message survives the cut.
  const std::string longer(400, 'y');
  {
    vmtest::CaptureStdout capture;
    print((longer + "\n").c_str());
    const std::string out = capture.finish();
    // The message has 401 characters and the colour and reset leave 299 - 7 - 4 = 288 for it: 287
    // letters are kept and the newline takes the last place.
    EXPECT_EQ(out, kGreen + std::string(287, 'y') + "\n" + kReset);
    EXPECT_EQ(out.size(), 299u);
  }
}

TEST(FormatMessage, CutsToTheBufferAndKeepsTheFinalNewline) {
  char buf[16];
  EXPECT_EQ(formatMessage(buf, sizeof buf, "%s\n", "short"), 6);
  EXPECT_STREQ(buf, "short\n");
  // The text and its newline make 17 characters, but 16 bytes hold 15 and the NUL. The last stored
  // character gives way to the newline because fmt ends with one; without it, as in the next call,
  // all 15 are text.
  EXPECT_EQ(formatMessage(buf, sizeof buf, "%s\n", "a very long text"), 15);
  EXPECT_STREQ(buf, "a very long te\n");
  EXPECT_EQ(formatMessage(buf, sizeof buf, "%s", "a very long text"), 15);
  EXPECT_STREQ(buf, "a very long tex");
}

TEST(Error, WritesBoldRedLineAndExitsWithTheErrorCode) {
  static const struct {
    const char *msg;
    int code;
    int status;
    std::string err;
  } cases[] = {
      {"[X:y] Failed.\n", ENOENT, 2,
       kRedB + "[X:y] Failed.\n: No such file or directory" + kReset + "\n"},
      {"[X:y] Full", ENOSPC, 28, kRedB + "[X:y] Full: No space left on device" + kReset + "\n"},
      // No error code set: the process must still fail.
      {"[X:y] Limit", 0, 1, kRedB + "[X:y] Limit: Success" + kReset + "\n"},
  };
  for (const auto &c : cases) {
    const auto r = run_in_child([&] {
      // Error takes both the text and the exit status from errno, so it is set inside the child
      // with nothing in between.
      errno = c.code;
      Error(c.msg);
    });
    EXPECT_EQ(r.status, c.status) << "msg: " << c.msg;
    EXPECT_EQ(r.err, c.err) << "msg: " << c.msg;
    EXPECT_EQ(r.out, "");
  }
}

TEST(Error, CutsALongMessageButKeepsTheErrorText) {
  const std::string msg = std::string(600, 'm') + "\n";
  const auto r = run_in_child([&] {
    errno = ENOENT;
    Error(msg.c_str());
  });
  EXPECT_EQ(r.status, 2);
  ASSERT_EQ(r.err.size(), 299u);
  // Colour, separator, reset and closing newline take 14 characters and the error text 25, which
  // leaves 260 for the message: 259 letters and its own newline, with which this tail starts.
  const std::string tail = "\n: No such file or directory" + kReset + "\n";
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
}

// printFailure reports what raiseFailure would, and the process goes on.
TEST(PrintFailure, WritesTheLineOfErrorAndReturns) {
  static const struct {
    const char *msg;
    int code;
  } cases[] = {
      {"[X:y] Failed.\n", ENOENT},
      {"[X:y] Full", ENOSPC},
      {"[X:y] Limit", 0},
      {"", EIO},
  };
  for (const auto &c : cases) {
    const Status s = Status::Failure(c.code, "%s", c.msg);
    // Only the error output of this child is compared; its exit status is never 0, since it ends
    // through Error.
    const auto raised = run_in_child([&] { raiseFailure(s); });
    const auto printed = run_in_child([&] {
      printFailure(s);
      // Status 0 is reached only when printFailure returns, as Error would have ended the child
      // with a nonzero one.
      std::exit(0);
    });
    EXPECT_EQ(printed.status, 0) << "msg: " << c.msg;
    EXPECT_EQ(printed.err, raised.err) << "msg: " << c.msg;
    EXPECT_EQ(printed.out, "");
  }
}

}  // namespace
