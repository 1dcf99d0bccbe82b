// Tests of Status: the code a failure carries and how its message is cut to
// the fixed room.

#include "Status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>

namespace {

// Threads copy a Status and ranks send one as bytes.
static_assert(std::is_trivially_copyable_v<Status>);

TEST(Status, OkHasNoCodeAndNoMessage) {
  const Status s = Status::OK();
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.code, 0);
  EXPECT_STREQ(s.message(), "");
}

// A code of 0 is what OK() carries, so a failure given 0 has to come out as 1 to stay
// distinguishable.
TEST(Status, AFailureAlwaysHasACode) {
  static const struct {
    const char *label;
    int code;
    int expected;
  } cases[] = {
      {"an error code", ENOSPC, ENOSPC},
      {"no error code", 0, 1},
  };
  for (const auto &c : cases) {
    const Status given = Status::Failure(c.code, "[X:y] %s", "failed");
    Status set;
    // setFailure takes no code argument; it picks the code up from errno, so errno is set right
    // before the call.
    errno = c.code;
    EXPECT_EQ(setFailure(&set, "[X:y] %s", "failed"), -1);
    // The cast gives both pointers one type, which the braced list needs to deduce its element
    // type.
    for (const Status *s : {&given, static_cast<const Status *>(&set)}) {
      EXPECT_FALSE(s->ok()) << c.label;
      EXPECT_EQ(s->code, c.expected) << c.label;
      EXPECT_STREQ(s->message(), "[X:y] failed") << c.label;
    }
  }
}

TEST(Status, ALongMessageIsCutKeepingItsFinalNewline) {
  // Twice the room, so the text overflows whatever the prefix adds.
  const std::string name(2 * kStatusMessageBytes, 'n');
  const Status line = Status::Failure(EIO, "cannot write %s\n", name.c_str());
  // One byte of the room goes to the terminating NUL.
  const std::size_t room = kStatusMessageBytes - 1;
  ASSERT_EQ(std::strlen(line.message()), room);
  EXPECT_EQ(line.message()[room - 1], '\n');
  // rfind from position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(std::string(line.message()).rfind("cannot write nnn", 0), 0u);
  const Status plain = Status::Failure(EIO, "cannot write %s", name.c_str());
  ASSERT_EQ(std::strlen(plain.message()), room);
  EXPECT_EQ(plain.message()[room - 1], 'n');
}

}  // namespace
