// Reduce stage: reads each reducer's sorted shuffle file and writes one result
// line per run of equal words with the sum of their counts.

#include "Reduce.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "Errors.h"
#include "StageTimer.h"
#include "WorkFiles.h"

namespace {

using workfiles::kIoChunk;
using workfiles::kLineBytes;
using workfiles::kMaxLineBytes;

// Room for "%s %lld\n" with a word of 255 bytes.
constexpr int kResultLineBytes = kLineBytes + 24;
constexpr int kInputNameBytes = 128;

enum class LineKind { kBlank, kRecord };

// The locale's white space (what "%s %d" skips), looked up once per file
// instead of once per byte.
struct Blanks {
  bool is[256];
};

void build_blanks(Blanks *b) {
  for (int c = 0; c < 256; ++c) b->is[c] = std::isspace(c) != 0;
}

// Splits a shuffle line the way "%s %d" reads it: white space, the word, white
// space, an optionally signed decimal count; anything after it is ignored.
// A word without a count is a map record whose count was cut off by the
// 255-byte line limit, and map records always count 1.
LineKind parse_line(const char *line, const Blanks &blanks, char *word,
                    int *count) {
  auto is_blank = [&blanks](char c) { return blanks.is[static_cast<unsigned char>(c)]; };
  const char *p = line;
  while (*p != '\0' && is_blank(*p)) ++p;
  if (*p == '\0') return LineKind::kBlank;
  int wlen = 0;
  while (*p != '\0' && !is_blank(*p)) {
    word[wlen++] = *p++;
  }
  word[wlen] = '\0';
  while (*p != '\0' && is_blank(*p)) ++p;
  if (*p == '\0') {
    *count = 1;
    return LineKind::kRecord;
  }
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') {
    errno = EINVAL;
    Error("[Reduce::reduce_process_file] Malformed count in shuffle line.\n");
  }
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) {
    errno = EINVAL;
    Error("[Reduce::reduce_process_file] Count out of range in shuffle line.\n");
  }
  *count = static_cast<int>(value);
  return LineKind::kRecord;
}

// The word being summed and its running total. The total is kept wider than
// a count, so adding counts never overflows.
struct Run {
  char prev[kLineBytes];
  long long sum;
  int total_words;
};

void write_result(int fd_out, const Run &run, const char *failure) {
  char out[kResultLineBytes];
  const int n = std::snprintf(out, sizeof out, "%s %lld\n", run.prev, run.sum);
  if (workfiles::write_full(fd_out, out, static_cast<std::size_t>(n)) != 0) {
    Error(failure);
  }
}

void handle_line(const char *line, const Blanks &blanks, int fd_out, Run *run) {
  char word[kLineBytes];
  int count = 0;
  if (parse_line(line, blanks, word, &count) == LineKind::kBlank) return;
  if (run->prev[0] == '\0' || cmp_words(run->prev, word) != 0) {
    if (run->sum > 0) {
      write_result(fd_out, *run,
                   "[Reduce::reduce_process_file] Error writting reduce "
                   "result.\n");
      ++run->total_words;
    }
    std::strcpy(run->prev, word);
    run->sum = count;
  } else {
    run->sum += count;
  }
}

}  // namespace

int cmp_words(const char *a, const char *b) {
  // Equal bytes collate equal: only words that differ need the locale.
  if (std::strcmp(a, b) == 0) return 0;
  return std::strcoll(a, b);
}

int reduce_process_file(int fd_in, int fd_out) {
  char buffer[kIoChunk];
  char line[kLineBytes];
  int pos = 0;
  Run run{};
  Blanks blanks;
  build_blanks(&blanks);
  for (;;) {
    const ssize_t n = workfiles::read_some(fd_in, buffer, sizeof buffer);
    if (n <= 0) break;  // end of file, or a failed read taken as its end
    const char *p = buffer;
    const char *const end = buffer + n;
    while (p < end) {
      const char *nl = static_cast<const char *>(
          std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const char *const stop = nl != nullptr ? nl : end;
      // Bytes past the 255th of a line are dropped.
      const int take =
          static_cast<int>(std::min<long>(stop - p, kMaxLineBytes - pos));
      std::memcpy(line + pos, p, static_cast<std::size_t>(take));
      pos += take;
      if (nl == nullptr) break;
      line[pos] = '\0';
      handle_line(line, blanks, fd_out, &run);
      pos = 0;
      p = nl + 1;
    }
  }
  if (run.sum > 0) {
    write_result(fd_out, run,
                 "[Reduce::reduce_process_file] Error writting reduce result "
                 "(final).\n");
    ++run.total_words;
  }
  return run.total_words;
}

void verbamill_reducer(const char *output_file, int n_reducers) {
  formatMessage(Msg, sizeof Msg,
                "[Reduce Stage]\tStart Reduceer to process %d input files.\n",
                n_reducers);
  print(Msg);
  const timespec start = stage_clock();

  const int fd_out =
      ::open(output_file, O_WRONLY | O_CREAT | O_TRUNC, workfiles::kFileMode);
  if (fd_out < 0) {
    formatMessage(MsgError, sizeof MsgError,
                  "[Reduce::verbamill_reducer] Error opening reducer output "
                  "file %s\n",
                  output_file);
    Error(MsgError);
  }
  int words = 0;
  for (int i = 0; i < n_reducers; ++i) {
    char inputname[kInputNameBytes];
    workfiles::suffle_file_name(inputname, sizeof inputname, i);
    const int fd_in = ::open(inputname, O_RDONLY);
    if (fd_in < 0) {
      formatMessage(MsgError, sizeof MsgError,
                    "[Reduce::verbamill_reducer] Error opening reducer input "
                    "file %s\n",
                    inputname);
      Error(MsgError);
    }
    const int res = reduce_process_file(fd_in, fd_out);
    words += res;
    formatMessage(Msg, sizeof Msg,
                  "\t\tReducer_%d processed %d words from %s file.\n",
                  static_cast<int>(getpid()), res, inputname);
    printMessage(Msg, COLOR_GREEN_L);
    ::close(fd_in);
  }
  ::close(fd_out);

  const float time = stage_seconds(start, stage_clock());
  formatMessage(Msg, sizeof Msg,
                "[Reduce Stage]\tReducer Done. Processed %d diferent words "
                "with %d reducers in %.3f secs.\n",
                words, n_reducers, static_cast<double>(time));
  print(Msg);
}
