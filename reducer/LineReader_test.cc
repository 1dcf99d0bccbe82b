// Tests of the line reader every work-file reader goes through: lines cut
// at 255 bytes and the rest skipped, lines that cross refills of any size,
// a last line without a newline, the first NUL of a line, and a failed
// read handed back.

#include "LineReader.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct Read {
  std::vector<std::string> lines;
  std::vector<int> nuls;
  int end = 0;  // what the reader returned last: 0 or -1
};

// Every line of text read through a buffer of cap bytes, each refill
// giving at most step bytes; after fail_after bytes the next refill fails.
Read read_all(const std::string &text, int cap, std::size_t step,
              std::size_t fail_after = std::string::npos) {
  std::vector<char> buf(static_cast<std::size_t>(cap));
  std::size_t given = 0;
  const auto fill = [&](char *into) -> ssize_t {
    if (given >= fail_after) {
      errno = EIO;
      return -1;
    }
    const std::size_t n = std::min({step, static_cast<std::size_t>(cap), text.size() - given});
    std::memcpy(into, text.data() + given, n);
    given += n;
    return static_cast<ssize_t>(n);
  };
  Read r;
  int pos = 0;
  int end = 0;
  char line[workfiles::kLineBytes];
  for (;;) {
    int len = 0;
    int nul = -1;
    const int rc = linereader::next_line<true>(buf.data(), &pos, &end, line, &len, fill, &nul);
    if (rc != 1) {
      r.end = rc;
      return r;
    }
    r.lines.emplace_back(line, static_cast<std::size_t>(len));
    r.nuls.push_back(nul);
  }
}

TEST(LineReader, LinesAreTheSameForEveryRefillSize) {
  const std::string long_line(300, 'x');
  const std::string with_nul("ab\0cd", 5);
  const struct {
    const char *label;
    std::string text;
    std::vector<std::string> lines;
    std::vector<int> nuls;
  } cases[] = {
      {"plain", "apple 1\npear 1\n", {"apple 1", "pear 1"}, {-1, -1}},
      {"empty lines", "\n\nfig 1\n", {"", "", "fig 1"}, {-1, -1, -1}},
      {"no last newline", "fig 1\npear", {"fig 1"}, {-1}},
      {"long line cut", long_line + "\nfig 1\n", {long_line.substr(0, 255), "fig 1"}, {-1, -1}},
      {"line of exactly 255", long_line.substr(0, 255) + "\n", {long_line.substr(0, 255)}, {-1}},
      {"a NUL", with_nul + "\n", {with_nul}, {2}},
      {"a NUL past the cut",
       long_line + std::string(1, '\0') + "\n",
       {long_line.substr(0, 255)},
       {-1}},
  };
  for (const auto &c : cases) {
    for (const std::size_t step :
         {std::size_t{1}, std::size_t{3}, std::size_t{64}, c.text.size()}) {
      const Read r = read_all(c.text, 64, step);
      EXPECT_EQ(r.lines, c.lines) << c.label << ", refills of " << step;
      EXPECT_EQ(r.nuls, c.nuls) << c.label << ", refills of " << step;
      EXPECT_EQ(r.end, 0) << c.label << ", refills of " << step;
    }
  }
}

TEST(LineReader, FailedReadIsHandedBackAfterTheLinesBeforeIt) {
  const Read r = read_all("apple 1\npear 1\nfig", 64, 4, 10);
  EXPECT_EQ(r.lines, std::vector<std::string>{"apple 1"});
  EXPECT_EQ(r.end, -1);
  EXPECT_EQ(errno, EIO);
}

TEST(LineReader, CutLineKeeps255BytesAndFindsTheNewline) {
  const std::string text = std::string(300, 'y') + "\nz";
  char line[workfiles::kLineBytes];
  const char *const nl = linereader::cut_line(text.data(), text.data() + text.size(), line);
  ASSERT_NE(nl, nullptr);
  EXPECT_EQ(nl - text.data(), 300);
  EXPECT_EQ(std::string(line), std::string(255, 'y'));
  EXPECT_EQ(linereader::cut_line(nl + 1, text.data() + text.size(), line), nullptr);
  EXPECT_STREQ(line, "z");
}

}  // namespace
