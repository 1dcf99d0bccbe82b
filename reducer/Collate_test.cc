// Tests of the collation of record lines: strcoll's order with ties broken
// by bytes, and sorts and merges that keep to it where the locale's strxfrm
// keys disagree with strcoll.

#include "Collate.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "SuffleState.h"
#include "test_support.h"

namespace {

// Pairs of lines (a, b) that strcoll orders a after b while their strxfrm
// keys order a first, in glibc's locales.
struct Disagreement {
  const char *locale;
  const char *a;
  const char *b;
};
constexpr Disagreement kDisagreements[] = {
    {"en_US.UTF-8",
     "1-\xEA\xB0\x81"
     "A 1",
     "1;A 1"},
    {"en_US.UTF-8", "$\xD7\xC3\x89) 1", "$\xC3\x89~ 1"},
    {"es_ES.ISO-8859-1", "2}/ 1", "2\xA9 1"},
    {"es_ES.ISO-8859-1", "'\xB4)$ 1", "$' 1"},
};

std::string key_of(const char *line) {
  std::string key(std::strxfrm(nullptr, line, 0) + 1, '\0');
  std::strxfrm(key.data(), line, key.size());
  return key.c_str();
}

TEST(Collate, LineOrderIsStrcollWithTiesBrokenByBytes) {
  vmtest::for_each_locale({"C", "en_US.UTF-8"}, [](const char *locale) {
    // Hangul syllables collate equal in glibc: their bytes decide.
    const char *const ga = "\xEA\xB0\x80 1";
    const char *const gak = "\xEA\xB0\x81 1";
    EXPECT_LT(line_order(ga, gak), 0) << locale;
    EXPECT_GT(line_order(gak, ga), 0) << locale;
    EXPECT_EQ(line_order(ga, ga), 0) << locale;
    EXPECT_LT(line_order("a 1", "b 1"), 0) << locale;
  });
}

// The byte-order fast paths of the sorts and merges are taken exactly in
// the locales without collation rules.
TEST(Collate, BytesCollationIsToldFromTheLocale) {
  vmtest::for_each_locale(
      {"C", "POSIX", "C.UTF-8", "en_US.UTF-8", "es_ES.ISO-8859-1"}, [](const char *locale) {
        const bool bytes = std::strncmp(locale, "C", 1) == 0 || std::strcmp(locale, "POSIX") == 0;
        EXPECT_EQ(collation_is_bytes(), bytes) << locale;
      });
}

// Comparing through the eight-byte prefixes gives strcmp's sign: at
// either side of the eighth byte, for strings that end inside it, for one
// string that begins another and for bytes past 0x7F.
TEST(Collate, PrefixedComparisonIsStrcmp) {
  const char *const strings[] = {"",
                                 "a",
                                 "ab",
                                 "abcdefg",
                                 "abcdefgh",
                                 "abcdefgh1",
                                 "abcdefgh2",
                                 "abcdefgi",
                                 "abcdefg\xC3",
                                 "\xC3\xA9",
                                 "\xC3\xA9t\xC3\xA9 1",
                                 "z 1",
                                 "zzzzzzzzzzzz"};
  const auto sign = [](int c) { return (c > 0) - (c < 0); };
  for (const char *a : strings) {
    for (const char *b : strings) {
      EXPECT_EQ(sign(prefixed_compare(order_prefix(a), a, order_prefix(b), b)),
                sign(std::strcmp(a, b)))
          << "'" << a << "' against '" << b << "'";
    }
  }
}

TEST(Collate, SortsKeepToStrcollWhereKeysDisagree) {
  std::string missing;
  for (const Disagreement &d : kDisagreements) {
    const vmtest::ScopedLocale guard(d.locale);
    if (!guard.ok()) {
      missing += std::string(" ") + d.locale;
      continue;
    }
    // The premise: the keys say a, strcoll says b.
    ASSERT_GT(std::strcoll(d.a, d.b), 0) << d.locale << " " << d.a;
    ASSERT_LT(key_of(d.a), key_of(d.b)) << d.locale << " " << d.a;
    std::vector<std::string> text = {d.a, "zz 1", d.b, "aa 1", "m 1"};
    std::vector<char *> lines;
    for (std::string &t : text) lines.push_back(t.data());
    SortScratch scratch;
    sort_lines(lines.data(), static_cast<int>(lines.size()), &scratch);
    sort_scratch_free(&scratch);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      EXPECT_LT(line_order(lines[i - 1], lines[i]), 0) << d.locale << " at " << i;
    }
  }
  if (!missing.empty()) GTEST_SKIP() << "locales not installed:" << missing;
}

TEST(Collate, MergesKeepToStrcollWhereKeysDisagree) {
  std::string missing;
  for (const Disagreement &d : kDisagreements) {
    const vmtest::ScopedLocale guard(d.locale);
    if (!guard.ok()) {
      missing += std::string(" ") + d.locale;
      continue;
    }
    vmtest::ScratchDir dir;
    // Two sorted batches, one line each that the keys would put first.
    const std::vector<std::string> batches = {std::string(d.b) + "\n" + "zz 1\n",
                                              std::string(d.a) + "\n"};
    std::vector<MergeSpan> spans;
    for (std::size_t i = 0; i < batches.size(); ++i) {
      const std::string name = dir.file("b" + std::to_string(i));
      vmtest::write_file(name, batches[i]);
      spans.push_back({::open(name.c_str(), O_RDONLY), 0, -1});
    }
    const int out = ::open(dir.file("out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    MergeScratch *const m = merge_scratch_new(2, 4096);
    OutBuf buf;
    buf.fd = out;
    buf.offset = 0;
    StageFailure failure;
    ASSERT_EQ(merge_spans(spans.data(), 2, m, &buf, &failure), 0) << failure.msg;
    ASSERT_EQ(outbuf_flush(&buf, &failure), 0);
    merge_scratch_free(m);
    for (const MergeSpan &s : spans) ::close(s.fd);
    ::close(out);
    EXPECT_EQ(vmtest::read_file(dir.file("out")), std::string(d.b) + "\n" + d.a + "\n" + "zz 1\n")
        << d.locale;
  }
  if (!missing.empty()) GTEST_SKIP() << "locales not installed:" << missing;
}

}  // namespace
