// Reduce stage: sums the counts of equal adjacent words of every shuffle file
// into the result file, one line "<word> <total>" per run of equal words.
//
// The reduce of one file is a function over explicit state (ReduceState)
// fed the file's bytes in order; the stage's sequential driver and drivers
// that reduce several files, or stretches of one file, on several threads
// use the same function.

#ifndef VERBAMILL_REDUCER_REDUCE_H_
#define VERBAMILL_REDUCER_REDUCE_H_

#include <cstddef>

#include "Errors.h"
#include "WorkDir.h"
#include "WorkFiles.h"

// Reduces tmp/_suffle_0.tmp .. tmp/_suffle_<n_reducers-1>.tmp, in order, into
// output_file (its directory must exist), which is replaced only once the
// run has succeeded: the lines go to a new file beside it, which is synced
// and renamed over it at the end, so that a failed or killed run leaves an
// earlier result as it was (a device or FIFO gets the lines at the end).
// n_reducers of 0 or less reads nothing. Prints the stage banners and one
// line per file. Any failed open, read or write ends the process through
// Error.
void verbamill_reducer(const char *output_file, int n_reducers);

// Reduces the shuffle file open on fd_in into the result file open on fd_out
// and returns the number of result lines written. Lines are "word count";
// a run of lines with byte-identical words gives one line with the sum of
// their counts, written only when that sum is positive. Lines longer than
// 255 bytes keep their first 255 bytes; blank lines are skipped; a word
// whose count was cut off counts 1; a count that is not a number or does not
// fit an int ends the process through Error (EINVAL), and so does a failed
// read or write. Bytes after the last newline are ignored.
long long reduce_process_file(int fd_in, int fd_out);

// The order of two words: strcoll, with ties between different words broken
// by their bytes, so that it is 0 exactly for identical words. The stage
// only tests for zero.
int cmp_words(const char *a, const char *b);

// ---------------------------------------------------------------------------
// The reduce over explicit state.

// Where result lines go. With fd >= 0 they gather in buf (cap bytes) and go
// to fd as it fills. With fd < 0 they stay in memory: buf grows as needed
// (malloc'd; the owner frees it with result_out_free).
struct ResultOut {
  int fd = -1;
  char *buf = nullptr;
  std::size_t cap = 0;
  std::size_t pos = 0;
  std::size_t final_at = static_cast<std::size_t>(-1);  // where the last line of a file starts
};

// Releases the memory of an in-memory ResultOut and empties it.
void result_out_free(ResultOut *o);

// Appends one result line of len bytes (at most 280), as the stage does: a
// buffer bound to a file is written out first when fewer than 280 bytes
// are free in it. final_line marks the last line of a shuffle file, for the
// message of a failed write. Returns 0, or -1 with *failure set.
int result_out_line(ResultOut *o, const char *line, std::size_t len, bool final_line,
                    StageFailure *failure);

// Appends the n bytes at data, whole result lines of at most 280 bytes
// each, exactly as result_out_line of each of them in turn would: the same
// writes of the same bytes, the line that starts at final_at marked as the
// last of its file (none when final_at >= n). Returns 0, or -1 with
// *failure set.
int result_out_lines(ResultOut *o, const char *data, std::size_t n, std::size_t final_at,
                     StageFailure *failure);

// Writes what waits in a ResultOut bound to a file. Returns 0, or -1 with
// the stage's write error in *failure.
int result_out_flush(ResultOut *o, StageFailure *failure);

// Told of every word the reduce has summed to a positive total, before its
// line is written: take returns whether the line is written (false leaves
// the word out of the result). ctx is the watcher's own, passed back.
struct ResultWatch {
  bool (*take)(void *ctx, const char *word, std::size_t len, long long count) = nullptr;
  void *ctx = nullptr;
};

// The counts a reduce takes: those of an int, as the stage reads a line
// ("%s %d"), or any 64-bit count.
enum class CountRange { kInt, kInt64 };

// State of the reduce of one shuffle file, or of one stretch of it that
// starts at a line whose word differs from the word of the line before it.
struct ReduceState {
  ResultWatch watch;  // none: every line is written; reduce_begin keeps it
  bool blank[256];    // the locale's white space, as "%s %d" skips it
  CountRange range = CountRange::kInt;
  char line[workfiles::kLineBytes];
  int pos = 0;
  char prev[workfiles::kLineBytes];  // the word being summed ("" at first)
  int prev_len = 0;
  long long sum = 0;
  long long results = 0;             // result lines written
  char last[workfiles::kLineBytes];  // the last line taken, as read
  int last_len = -1;
  long long last_count = 0;
};

// Starts the reduce of a file (or stretch) under the current locale, taking
// counts of range (a count outside it is refused as out of range).
void reduce_begin(ReduceState *s, CountRange range = CountRange::kInt);

// Takes the next n bytes of the file. Returns 0, or -1 with *failure set (a
// malformed count, or a failed write of out).
int reduce_feed(ReduceState *s, const char *data, std::size_t n, ResultOut *out,
                StageFailure *failure);

// Takes times copies of one line (len bytes, no newline): exactly what
// reduce_feed of those lines, each followed by a newline, would do, without
// feeding them one by one. For counts gathered elsewhere (a run whose
// shuffle lines are kept in memory, each with the number of records that
// carry it). Returns 0, or -1 with *failure set.
int reduce_feed_counted(ReduceState *s, const char *line, std::size_t len, unsigned long long times,
                        ResultOut *out, StageFailure *failure);

// Ends the file: writes the last word's line (into out's buffer; a file
// output is flushed too). Returns 0, or -1 with *failure set.
int reduce_end(ReduceState *s, ResultOut *out, StageFailure *failure);

// True when a file may be cut before the line at next: both lines (without
// their newlines, at most 255 bytes each) hold a word and the words differ,
// so the reduce of the part from next on, started afresh, writes exactly
// what the reduce of the whole file writes from there.
bool reduce_can_split(const ReduceState &s, const char *prev, std::size_t prev_len,
                      const char *next, std::size_t next_len);

// Reads up to n bytes of a shuffle file, retrying EINTR. Returns the count
// (0 at the end) or -1 with the stage's read error in *failure.
long reduce_read(int fd, char *buf, std::size_t n, StageFailure *failure);

// The stage's banners: the start banner for n files, the line for one
// shuffle file reduced, the end banner.
void reduce_banner_start(int n_reducers);
void reduce_banner_file(long long words, const char *name);
void reduce_banner_end(long long words, int n_reducers, float seconds);

// Opens the shuffle file name of wd for reading: a regular file (a FIFO in
// its place is refused at once, never waited on). Returns the descriptor,
// or -1 with *failure set.
int reduce_open_input(const workfiles::WorkDir &wd, const char *name, StageFailure *failure);

#endif  // VERBAMILL_REDUCER_REDUCE_H_
