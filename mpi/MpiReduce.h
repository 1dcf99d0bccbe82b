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
#include <string>

#include "Errors.h"
#include "Reduce.h"
#include "ResultWords.h"
#include "WordTable.h"

// Writes into *line the shuffle line of the word of len bytes at word
// (NUL-terminated) and returns its length: the word and " 1" when that
// fits 255 bytes, cut to 255 bytes otherwise.
// REQUIRES: line has room for workfiles::kLineBytes bytes; 1 <= len <= 255.
std::size_t shuffle_line_of(const char *word, std::size_t len, char *line);

// Sorts the shuffle lines of every word of table under the current locale
// and reduces them into out (an in-memory ResultOut, fd < 0), as the chain
// reduces one shuffle file: reduce_begin, the lines in order, reduce_end;
// every word through watch when it has one (ResultWatch). Sets *results to
// the number of result lines. Returns 0, or -1 with *failure set (no
// memory, or what the reduce refuses, such as a count it cannot read).
int reduce_table(const WordTable &table, ResultOut *out, long long *results, StageFailure *failure,
                 const ResultWatch &watch = {});

// The tally of a rank as bytes for rank 0: its counts and the words of its
// heap.
std::string pack_tally(const ResultTally &tally);

// Adds the tally packed in the n bytes at data (by pack_tally) to *into.
// Returns 0, or -1 when the bytes are not a packed tally (into is then
// unchanged).
int unpack_tally(const char *data, std::size_t n, ResultTally *into);

#endif  // VERBAMILL_MPI_MPIREDUCE_H_
