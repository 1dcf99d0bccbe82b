// Reduce stage: sums the counts of equal adjacent words of every shuffle file
// into the result file, one line "<word> <total>" per run of equal words.

#ifndef VERBAMILL_REDUCER_REDUCE_H_
#define VERBAMILL_REDUCER_REDUCE_H_

// Reduces tmp/_suffle_0.tmp .. tmp/_suffle_<n_reducers-1>.tmp, in order, into
// output_file, which is created or emptied first (its directory must exist).
// n_reducers of 0 or less reads nothing. Prints the stage banners and one
// line per file. Any failed open or write ends the process through Error.
void verbamill_reducer(const char *output_file, int n_reducers);

// Reduces the shuffle file open on fd_in into the result file open on fd_out
// and returns the number of result lines written. Lines are "word count";
// a run of lines with equal words gives one line with the sum of their
// counts, written only when that sum is positive. Lines longer than 255 bytes
// keep their first 255 bytes; blank lines are skipped; a word whose count was
// cut off counts 1; a count that is not a number or does not fit an int ends
// the process through Error (EINVAL). Bytes after the last newline are ignored.
int reduce_process_file(int fd_in, int fd_out);

// strcoll(a, b) under the process locale; the stage only tests for zero.
int cmp_words(const char *a, const char *b);

#endif  // VERBAMILL_REDUCER_REDUCE_H_
