// Collation of record lines: exact order, keys, and the sort of a batch's
// distinct lines.

#include "Collate.h"

#include <langinfo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "WorkFiles.h"

namespace {

constexpr std::size_t kArenaSlack = 4096;

}  // namespace

bool counted_record_parts(const char *line, std::size_t len, std::size_t *word_len,
                          std::uint64_t *count) {
  constexpr std::uint64_t kDecimal = 10;
  std::size_t i = len;
  while (i > 0 && line[i - 1] >= '0' && line[i - 1] <= '9') --i;
  // Rejects a line without trailing digits, without a space before them, or with an empty word.
  // "the 42" passes with i = 4, giving word length 3 and count 42; " 7" stops at i = 1 and fails.
  if (i == len || i < 2 || line[i - 1] != ' ') return false;
  std::uint64_t n = 0;
  for (std::size_t d = i; d < len; ++d) {
    // Tested before multiplying, so n * 10 + 9 cannot wrap. The bound is 1844674407370955160; a
    // larger n with another digit to come is held at the maximum.
    if (n > (UINT64_MAX - 9) / kDecimal) {
      n = UINT64_MAX;
      break;
    }
    n = n * kDecimal + static_cast<std::uint64_t>(line[d] - '0');
  }
  *word_len = i - 1;
  *count = n;
  return true;
}

std::size_t record_key_of(const char *word, std::size_t word_len, char *key) {
  const std::size_t len = record_key_length(word_len);
  std::memcpy(key, word, word_len);
  std::memcpy(key + word_len, workfiles::kMapRecordSuffix, len - word_len);
  key[len] = '\0';
  return len;
}

const char *record_key(const char *line, char *buf) {
  const std::size_t len = std::strlen(line);
  std::size_t word = 0;
  std::uint64_t count = 0;
  if (!counted_record_parts(line, len, &word, &count)) return line;
  if (len - word == kRecordKeySuffixLen && line[len - 1] == '1') return line;  // "word 1"
  record_key_of(line, word, buf);
  return buf;
}

int record_order(const char *a, const char *b) {
  char ka[workfiles::kLineBytes];
  char kb[workfiles::kLineBytes];
  const int c = line_order(record_key(a, ka), record_key(b, kb));
  // Equal keys mean the same word with different counts, which bytes then separate: "the 10" comes
  // before "the 9", not in numeric order.
  return c != 0 ? c : std::strcmp(a, b);
}

int line_order(const char *a, const char *b) {
  const int c = std::strcoll(a, b);
  if (c != 0) return c;
  return std::strcmp(a, b);
}

bool collation_is_bytes() {
#ifdef __GLIBC__
  // glibc compares with strcmp when the locale has no collation rules. The
  // number of rules is a word item: nl_langinfo hands it back in the place
  // of the string pointer (the two share the start of glibc's item union),
  // so its value is the first four bytes of the pointer itself.
  const char *const item = nl_langinfo(_NL_COLLATE_NRULES);
  std::uint32_t nrules = 0;
  std::memcpy(&nrules, &item, sizeof nrules);
  return nrules == 0;
#else
  return false;
#endif
}

void key_arena_free(KeyArena *a) {
  std::free(a->data);
  *a = KeyArena{};
}

long key_append(KeyArena *a, const char *line) {
  for (;;) {
    const std::size_t room = a->size - a->used;
    // With no room left, strxfrm only measures. A key that does not fit makes the loop grow the
    // arena and transform again; used moves only once a key is complete.
    const std::size_t n = std::strxfrm(room > 0 ? a->data + a->used : nullptr, line, room);
    if (n < room) {
      const std::size_t at = a->used;
      a->used += n + 1;
      return static_cast<long>(at);
    }
    // Doubling keeps reallocations rare, while the second term guarantees this key fits: an empty
    // arena and a 10-byte key give 4107 bytes.
    const std::size_t want = std::max(a->size * 2, a->used + n + 1 + kArenaSlack);
    char *const grown = static_cast<char *>(std::realloc(a->data, want));
    if (grown == nullptr) return -1;
    a->data = grown;
    a->size = want;
  }
}

void sort_scratch_free(SortScratch *s) {
  key_arena_free(&s->keys);
  std::free(s->keyed);
  s->keyed = nullptr;
  s->cap = 0;
}

namespace {

// Room in s for n keyed lines; false when the memory cannot be had.
bool reserve_keyed(SortScratch *s, int n) {
  if (n <= s->cap) return true;
  auto *const grown = static_cast<SortScratch::Keyed *>(
      std::realloc(s->keyed, static_cast<std::size_t>(n) * sizeof(SortScratch::Keyed)));
  if (grown == nullptr) return false;
  s->keyed = grown;
  s->cap = n;
  return true;
}

// Sorts by bytes (of the record keys, with counted), each line's prefix
// taken once. False, with lines untouched, when memory is short.
bool sort_by_bytes(char **lines, int n, SortScratch *s) {
  if (!reserve_keyed(s, n)) return false;
  const bool counted = s->counted;
  char buf[workfiles::kLineBytes];
  for (int i = 0; i < n; ++i) {
    s->keyed[i] = {order_prefix(counted ? record_key(lines[i], buf) : lines[i]), 0, lines[i]};
  }
  if (counted) {
    std::sort(s->keyed, s->keyed + n, [](const auto &a, const auto &b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      char ka[workfiles::kLineBytes];
      char kb[workfiles::kLineBytes];
      const int c = std::strcmp(record_key(a.line, ka), record_key(b.line, kb));
      return c != 0 ? c < 0 : std::strcmp(a.line, b.line) < 0;
    });
  } else {
    std::sort(s->keyed, s->keyed + n, [](const auto &a, const auto &b) {
      return prefixed_compare(a.prefix, a.line, b.prefix, b.line) < 0;
    });
  }
  for (int i = 0; i < n; ++i) lines[i] = s->keyed[i].line;
  return true;
}

}  // namespace

void sort_lines(char **lines, int n, SortScratch *s) {
  if (n < 2) return;
  const bool counted = s->counted;
  const auto exact = [counted](const char *a, const char *b) {
    return order_of(counted, a, b) < 0;
  };
  if (collation_is_bytes()) {
    if (sort_by_bytes(lines, n, s)) return;
    std::sort(lines, lines + n, exact);
    return;
  }
  bool keyed = reserve_keyed(s, n);
  s->keys.used = 0;
  char buf[workfiles::kLineBytes];
  for (int i = 0; i < n && keyed; ++i) {
    const long at = key_append(&s->keys, counted ? record_key(lines[i], buf) : lines[i]);
    if (at < 0) {
      keyed = false;
    } else {
      s->keyed[i] = {0, static_cast<std::size_t>(at), lines[i]};
    }
  }
  if (keyed) {
    const char *const base = s->keys.data;
    // The prefixes once the arena has stopped moving.
    for (int i = 0; i < n; ++i) s->keyed[i].prefix = order_prefix(base + s->keyed[i].key);
    std::sort(s->keyed, s->keyed + n, [base](const auto &a, const auto &b) {
      const int c = prefixed_compare(a.prefix, base + a.key, b.prefix, base + b.key);
      return c != 0 ? c < 0 : std::strcmp(a.line, b.line) < 0;
    });
    // Keys agree with strcoll on almost every pair; the order is kept only
    // when strcoll confirms every neighbour.
    bool confirmed = true;
    for (int i = 1; i < n && confirmed; ++i) {
      confirmed = exact(s->keyed[i - 1].line, s->keyed[i].line);
    }
    if (confirmed) {
      for (int i = 0; i < n; ++i) lines[i] = s->keyed[i].line;
      return;
    }
  }
  std::sort(lines, lines + n, exact);
}
