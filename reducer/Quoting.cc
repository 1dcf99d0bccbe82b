// File names quoted for a shell, for the programs' messages.

#include "Quoting.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace {

// What a stretch of a name (one character, or one byte that is none) asks
// of the quoting.
struct Piece {
  std::size_t bytes = 1;
  bool special = false;  // a shell would take it for something else: quote the name
  bool escape = false;   // not printable: written as $'...'
  bool quote = false;    // a single quote
  bool plain = false;    // could stand within double quotes as it is
};

// ASCII characters that never need quoting.
constexpr char kSafe[] = "%+,-./0123456789:@ABCDEFGHIJKLMNOPQRSTUVWXYZ]_abcdefghijklmnopqrstuvwxyz";
// Characters a shell takes for something else anywhere in a word.
constexpr char kSpecial[] = "!\"$&()*;<=>?[\\^`|";
// Characters that are special only where they start a word.
constexpr char kSpecialFirst[] = "#~";
// Characters that are special only as a word of their own.
constexpr char kSpecialAlone[] = "{}";
// Bytes that older shells see in the later bytes of a multibyte character.
constexpr char kSpecialInTrail[] = "[\\^`|";

bool one_of(const char *set, unsigned char c) {
  return c != '\0' && std::strchr(set, static_cast<char>(c)) != nullptr;
}

// The piece of name that starts at i.
Piece piece_at(std::string_view name, std::size_t i, bool unibyte) {
  Piece p;
  const unsigned char c = static_cast<unsigned char>(name[i]);
  if (c < 0x80) {
    if (c < 0x20 || c == 0x7F) {
      p.escape = true;
    } else if (c == '\'') {
      p.quote = true;
      p.plain = true;
    } else if (c == ' ') {
      p.special = true;
      p.plain = true;
    } else if (one_of(kSafe, c)) {
      p.plain = true;
    } else if (one_of(kSpecial, c)) {
      p.special = true;
    } else if (one_of(kSpecialFirst, c)) {
      p.special = i == 0;
      p.plain = p.special;
    } else if (one_of(kSpecialAlone, c)) {
      p.special = name.size() == 1;
      p.plain = p.special;
    }
    return p;
  }
  if (unibyte) {
    p.escape = std::isprint(c) == 0;
    p.plain = !p.escape;
    return p;
  }
  std::mbstate_t state{};
  wchar_t w = 0;
  const std::size_t n = std::mbrtowc(&w, name.data() + i, name.size() - i, &state);
  if (n == static_cast<std::size_t>(-2)) {
    p.bytes = name.size() - i;  // cut off: none of the rest is a character
    p.escape = true;
  } else if (n == static_cast<std::size_t>(-1) || n == 0) {
    p.escape = true;
  } else {
    p.bytes = n;
    p.escape = std::iswprint(static_cast<wint_t>(w)) == 0;
    p.plain = !p.escape;
    for (std::size_t k = 1; k < n && !p.escape; ++k) {
      if (one_of(kSpecialInTrail, static_cast<unsigned char>(name[i + k]))) p.special = true;
    }
  }
  return p;
}

// The escape of the byte c within $'...'.
void append_escape(std::string *out, unsigned char c) {
  constexpr struct {
    unsigned char c;
    char letter;
  } kLetters[] = {{'\a', 'a'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'},
                  {'\r', 'r'}, {'\t', 't'}, {'\v', 'v'}};
  *out += '\\';
  for (const auto &l : kLetters) {
    if (l.c == c) {
      *out += l.letter;
      return;
    }
  }
  constexpr int kOctalDigitBits = 3;
  constexpr int kOctalDigitMask = 7;
  *out += static_cast<char>('0' + (c >> (2 * kOctalDigitBits)));
  *out += static_cast<char>('0' + ((c >> kOctalDigitBits) & kOctalDigitMask));
  *out += static_cast<char>('0' + (c & kOctalDigitMask));
}

}  // namespace

std::string shell_quoted(std::string_view name, Quoting when) {
  const bool unibyte = MB_CUR_MAX == 1;
  bool needs_quotes = name.empty() || when == Quoting::kAlways;
  bool any_quote = false;
  bool all_plain = true;
  for (std::size_t i = 0; i < name.size();) {
    const Piece p = piece_at(name, i, unibyte);
    needs_quotes = needs_quotes || p.special || p.escape || p.quote;
    any_quote = any_quote || p.quote;
    all_plain = all_plain && p.plain;
    i += p.bytes;
  }
  if (!needs_quotes) return std::string(name);
  if (any_quote && all_plain) return "\"" + std::string(name) + "\"";
  std::string out = "'";
  bool escaping = false;  // within $'...'
  for (std::size_t i = 0; i < name.size();) {
    const Piece p = piece_at(name, i, unibyte);
    if (p.escape) {
      if (!escaping) out += "'$'";
      escaping = true;
      for (std::size_t k = 0; k < p.bytes; ++k) {
        append_escape(&out, static_cast<unsigned char>(name[i + k]));
      }
    } else if (p.quote) {
      out += "'\\''";  // ends the quotes (plain or $'...') it stands in
      escaping = false;
    } else {
      if (escaping) out += "''";
      escaping = false;
      out.append(name.substr(i, p.bytes));
    }
    i += p.bytes;
  }
  out += '\'';
  return out;
}
