// The reduce side of VerbamillMPI: the result lines of the words one rank
// reduces, exactly as the chain's reduce stage writes them from the sorted
// shuffle file that holds the same words.
//
// The shuffle line of a word is its map record "<word> 1" cut to the
// shuffle stage's 255 bytes; a word that occurs n times stands for n equal
// lines. The lines are sorted by line_order and each distinct one is fed,
// with its number of occurrences, to the reduce over explicit state.

#ifndef VERBAMILL_MPI_MPIREDUCE_H_
#define VERBAMILL_MPI_MPIREDUCE_H_

#include <cstddef>

#include "Errors.h"
#include "Reduce.h"
#include "WordTable.h"

// Writes into *line the shuffle line of the word of len bytes at word
// (NUL-terminated) and returns its length: the word and " 1" when that
// fits 255 bytes, cut to 255 bytes otherwise.
// REQUIRES: line has room for workfiles::kLineBytes bytes; 1 <= len <= 255.
std::size_t shuffle_line_of(const char *word, std::size_t len, char *line);

// Sorts the shuffle lines of every word of table under the current locale
// and reduces them into out (an in-memory ResultOut, fd < 0), as the chain
// reduces one shuffle file: reduce_begin, the lines in order, reduce_end.
// Sets *results to the number of result lines. Returns 0, or -1 with
// *failure set (no memory, or what the reduce refuses, such as a count it
// cannot read).
int reduce_table(const WordTable &table, ResultOut *out, long long *results, StageFailure *failure);

#endif  // VERBAMILL_MPI_MPIREDUCE_H_
