// Tests of the quoting of file names in messages: the forms GNU ls gives
// them (--quoting-style=shell-escape and shell-escape-always) under the C
// locale and a UTF-8 one.

#include "Quoting.h"

#include <string>

#include "test_support.h"

namespace {

// Tables of names with the exact quoted text expected of shell_quoted, run under two locales
// because it asks the current one which bytes are printable. Each test sets its locale first, then
// hands its table to one shared checker; the last test checks a property of the output instead of
// its text. The two expected forms differ only for names that need no quotes.
struct QuotingCase {
  const char *name;
  const char *when_needed;
  const char *always;
};

template <std::size_t N>
void expect_table(const QuotingCase (&cases)[N]) {
  for (const QuotingCase &c : cases) {
    EXPECT_EQ(shell_quoted(c.name, Quoting::kWhenNeeded), c.when_needed) << c.name;
    EXPECT_EQ(shell_quoted(c.name, Quoting::kAlways), c.always) << c.name;
    // Left out, the second argument defaults to kAlways.
    EXPECT_EQ(shell_quoted(c.name), c.always) << c.name;
  }
}

TEST(ShellQuoted, GivesLsQuotingUnderTheCLocale) {
  SCOPED_LOCALE_OR_SKIP(locale, "C");
  // Here MB_CUR_MAX is 1, so each byte is judged alone and those from 0x80 up are escaped. For the
  // last row the opening ' is followed by '$' and \303\251, then '' returns to plain quotes for
  // the space and x.
  const QuotingCase cases[] = {
      {"plain", "plain", "'plain'"},
      {"dir/a-b_c.txt", "dir/a-b_c.txt", "'dir/a-b_c.txt'"},
      {"a%b+c,d:e@f]g", "a%b+c,d:e@f]g", "'a%b+c,d:e@f]g'"},
      {"", "''", "''"},
      {"a b", "'a b'", "'a b'"},
      {"it's", "\"it's\"", "\"it's\""},
      {"a'b c", "\"a'b c\"", "\"a'b c\""},
      {"'", "\"'\"", "\"'\""},
      {"a\"b", "'a\"b'", "'a\"b'"},
      {"a$b", "'a$b'", "'a$b'"},
      {"a\\b", "'a\\b'", "'a\\b'"},
      {"a?b", "'a?b'", "'a?b'"},
      {"a*b", "'a*b'", "'a*b'"},
      {"a=b", "'a=b'", "'a=b'"},
      {"a`b", "'a`b'", "'a`b'"},
      {"#x", "'#x'", "'#x'"},
      {"x#", "x#", "'x#'"},
      {"~x", "'~x'", "'~x'"},
      {"x~", "x~", "'x~'"},
      {"a{b", "a{b", "'a{b'"},
      {"{", "'{'", "'{'"},
      {"-x", "-x", "'-x'"},
      {"a\nb", "'a'$'\\n''b'", "'a'$'\\n''b'"},
      {"\nb", "''$'\\n''b'", "''$'\\n''b'"},
      {"a\n", "'a'$'\\n'", "'a'$'\\n'"},
      {"a\tb", "'a'$'\\t''b'", "'a'$'\\t''b'"},
      {"a\x01"
       "b",
       "'a'$'\\001''b'", "'a'$'\\001''b'"},
      {"a\x7f"
       "b",
       "'a'$'\\177''b'", "'a'$'\\177''b'"},
      {"caf\xc3\xa9", "'caf'$'\\303\\251'", "'caf'$'\\303\\251'"},
      {"\xff", "''$'\\377'", "''$'\\377'"},
      {"x'\ny", "'x'\\'''$'\\n''y'", "'x'\\'''$'\\n''y'"},
      {"a\n'b", "'a'$'\\n'\\''b'", "'a'$'\\n'\\''b'"},
      {"\xc3\xa9 x", "''$'\\303\\251'' x'", "''$'\\303\\251'' x'"},
  };
  expect_table(cases);
}

TEST(ShellQuoted, KeepsPrintableCharactersOfAUtf8Locale) {
  SCOPED_LOCALE_OR_SKIP(locale, "en_US.UTF-8");
  // Characters are now decoded whole: c3 a9 is printable and stays, while c2 85 decodes to an
  // unprintable one, so both its bytes are escaped.
  const QuotingCase cases[] = {
      {"caf\xc3\xa9", "caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"\xc3\xbc"
       "ber",
       "\xc3\xbc"
       "ber",
       "'\xc3\xbc"
       "ber'"},
      {"a\xc2\x85"
       "b",
       "'a'$'\\302\\205''b'", "'a'$'\\302\\205''b'"},         // U+0085, a control
      {"\xff", "''$'\\377'", "''$'\\377'"},                   // no UTF-8
      {"a\xe2\x80", "'a'$'\\342\\200'", "'a'$'\\342\\200'"},  // cut off
      {"\xc3\xa9 x", "'\xc3\xa9 x'", "'\xc3\xa9 x'"},
  };
  expect_table(cases);
}

TEST(ShellQuoted, NeverHoldsAControlCharacter) {
  SCOPED_LOCALE_OR_SKIP(locale, "en_US.UTF-8");
  std::string every;
  // Starts at 1, as a NUL is no part of a file name. In ascending order no lead byte is followed
  // by a continuation byte, so no multibyte character forms.
  for (int c = 1; c < 256; ++c) every += static_cast<char>(c);
  for (const Quoting when : {Quoting::kAlways, Quoting::kWhenNeeded}) {
    const std::string q = shell_quoted(every, when);
    for (const char ch : q) {
      // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20.
      const unsigned char c = static_cast<unsigned char>(ch);
      EXPECT_FALSE(c < 0x20 || c == 0x7F) << static_cast<int>(c);
    }
  }
}

}  // namespace
