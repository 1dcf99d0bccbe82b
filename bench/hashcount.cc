// hashcount: the benchmark's hand-tuned baseline, a single-thread word count
// with no work files. It reads its inputs in large blocks, takes runs of
// ASCII letters as words (lower-cased, at most 255 bytes: further letters of
// a run are dropped, as in the chain), counts them in an open-addressing
// hash table and prints one line "word count" per distinct word, the most
// frequent first (equal counts in byte order of the words). Every other
// byte, non-ASCII bytes included, separates words; a word never continues
// from one input into the next.
//
// The scan finds letters 64 bytes at a time as a bit mask and walks the
// places where the mask changes, so that a word costs a few steps and no
// branch per byte (hashcount_loop.h).
//
// Usage: hashcount [FILE...]   (no FILE, or -, reads standard input)
// Exit status: 0 on success, 2 for an unknown option, 1 when an input cannot
// be opened or read, memory runs out or the output cannot be written.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hashcount_loop.h"

namespace {

using hashcount::Table;
using hashcount::Word;

constexpr const char kProgram[] = "hashcount";
constexpr int kFailureStatus = 1;
constexpr int kUsageStatus = 2;
constexpr std::size_t kOutBytes = std::size_t{1} << 16;
constexpr std::size_t kMaxLineBytes =
    hashcount::kMaxWordBytes + 1 + 20 + 1;  // word, blank, count, newline

// The current block of the input, zero-padded past its data, and the start
// of a word that a block's end cut.
struct Scan {
  unsigned char block[hashcount::kBlockBytes + hashcount::kBlockPad];
  hashcount::Carry carry;
};

Scan scan;

void say_error(const char *what, const char *name, int code) {
  std::fprintf(stderr, "%s: %s%s%s: %s\n", kProgram, what, name[0] != '\0' ? " " : "", name,
               std::strerror(code));
}

// Counts the words of the input open on fd. Returns 0, or -1 after naming
// the failed step on standard error.
int count_input(int fd, const char *name, Table *t) {
  scan.carry.len = 0;
  for (;;) {
    const ssize_t n = ::read(fd, scan.block, hashcount::kBlockBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      say_error("cannot read", name, errno);
      return -1;
    }
    if (n == 0) break;
    if (hashcount::count_block(scan.block, static_cast<std::size_t>(n), &scan.carry, t) != 0) {
      say_error("out of memory counting", name, ENOMEM);
      return -1;
    }
  }
  if (hashcount::count_end(&scan.carry, t) == 0) return 0;
  say_error("out of memory counting", name, ENOMEM);
  return -1;
}

// Writes the n bytes at data to standard output, retrying EINTR and
// continuing short writes. Returns 0, or -1 with errno set.
int write_full(const char *data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(STDOUT_FILENO, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return -1;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

// Prints the counts, the most frequent first. Returns 0, or -1 after naming
// the failed step on standard error.
int print_counts(const Table &t) {
  // An array of pointers to the words, with room for one more.
  // NOLINTNEXTLINE(bugprone-sizeof-expression)
  const std::size_t bytes = sizeof(const Word *) * (t.nwords + 1);
  const Word **const order = static_cast<const Word **>(std::malloc(bytes));
  if (order == nullptr) {
    say_error("out of memory sorting the counts", "", ENOMEM);
    return -1;
  }
  for (std::size_t i = 0; i < t.nwords; ++i) order[i] = &t.words[i];
  const unsigned char *const arena = t.arena;
  std::sort(order, order + t.nwords, [arena](const Word *a, const Word *b) {
    if (a->count != b->count) return a->count > b->count;
    const int c = std::memcmp(arena + a->offset, arena + b->offset, std::min(a->len, b->len));
    return c != 0 ? c < 0 : a->len < b->len;
  });
  static char out[kOutBytes];
  std::size_t pos = 0;
  int rc = 0;
  for (std::size_t i = 0; i < t.nwords && rc == 0; ++i) {
    if (kOutBytes - pos < kMaxLineBytes) {
      rc = write_full(out, pos);
      pos = 0;
    }
    std::memcpy(out + pos, arena + order[i]->offset, order[i]->len);
    pos += order[i]->len;
    pos += static_cast<std::size_t>(std::snprintf(
        out + pos, kOutBytes - pos, " %llu\n", static_cast<unsigned long long>(order[i]->count)));
  }
  if (rc == 0) rc = write_full(out, pos);
  std::free(order);
  if (rc != 0) say_error("write error", "", errno);
  return rc;
}

// Counts one named input ("-": standard input).
int count_named(const char *name, Table *t) {
  if (std::strcmp(name, "-") == 0) return count_input(STDIN_FILENO, "-", t);
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    say_error("cannot open", name, errno);
    return -1;
  }
  const int rc = count_input(fd, name, t);
  ::close(fd);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-' && argv[i][1] != '\0') {
      std::fprintf(stderr, "%s: unknown option '%s'\nUsage: %s [FILE...]\n", kProgram, argv[i],
                   kProgram);
      return kUsageStatus;
    }
  }
  Table t;
  if (hashcount::table_init(&t) != 0) {
    hashcount::table_free(&t);
    say_error("out of memory for the table", "", ENOMEM);
    return kFailureStatus;
  }
  int rc = 0;
  if (argc == 1) rc = count_named("-", &t);
  for (int i = 1; i < argc && rc == 0; ++i) rc = count_named(argv[i], &t);
  if (rc == 0) rc = print_counts(t);
  hashcount::table_free(&t);
  return rc == 0 ? 0 : kFailureStatus;
}
