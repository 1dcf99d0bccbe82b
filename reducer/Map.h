// Map stage: finds the words of UTF-8 text (ASCII letters and the Latin-1
// letters U+00C0..U+00FF; or, under the unicode word rule, the letters of
// every script), lower-cases them and writes one map record "<word> 1" per
// occurrence into the map files under tmp/.
//
// The words are found by the scan of WordScan.h (the letter test and the
// normaliser of this module live there); this header adds the stage: its
// functions over process-wide state, and the pieces (reading an input,
// writing and finishing map files, names, banners) that the map driver
// (MapDriver.h) puts together over explicit state; the stage function runs
// that driver on the calling thread.

#ifndef VERBAMILL_REDUCER_MAP_H_
#define VERBAMILL_REDUCER_MAP_H_

#include <cstddef>

#include "Errors.h"
#include "Routing.h"
#include "WordScan.h"
#include "WorkDir.h"
#include "WorkFiles.h"

// Writes the *pos bytes of buf to fd_out (continuing short writes) and sets
// *pos to 0; nothing is written when *pos is 0. A failed write ends the
// process through Error.
void flush_out(int fd_out, char *buf, int *pos);

// Maps the input open on fd_in into the map file open on fd_out, from that
// file's current position, and returns the number of records written. Words
// are maximal runs of letters of at most 255 bytes (further letters are
// dropped); the result never depends on where a read happens to end. A
// failed read or write ends the process through Error.
long long map_process_file(int fd_in, int fd_out);

// Maps input_files[0 .. ninputfiles-1] in order. With multiple_mappers false
// all records go to ./tmp/_map.tmp (created or emptied first); with true the
// records of input i go to tmp/_map_<i>.tmp. Prints the stage banners and one
// line per input; returns the total number of records. A file that cannot be
// opened or read ends the process through Error. tmp/ must exist.
long long verbamill_mapper(int ninputfiles, const char *const *input_files, bool multiple_mappers);

// ---------------------------------------------------------------------------
// The stage over explicit state.

// Reads up to n bytes of the input named name (for messages) from fd,
// retrying EINTR. Returns the count (0 at the end), or -1 with *failure set
// to the stage's read error.
long map_read_input(int fd, const char *name, unsigned char *buf, std::size_t n,
                    StageFailure *failure);

// Writes n bytes of records to the map file open on fd. Returns 0, or -1
// with *failure set to the stage's write error.
int map_write_records(int fd, const char *buf, std::size_t n, StageFailure *failure);

// Begins writing map file name of wd (workfiles::begin_work_file: created
// or emptied, never through a symbolic link; under a partial name when
// wd.partial). Returns 0, or -1 with *failure set.
int map_begin_output(const workfiles::WorkDir &wd, const char *name, workfiles::WorkFileOut *out,
                     StageFailure *failure);

// Finishes it (workfiles::finish_work_file). Returns 0, or -1 with
// *failure set.
int map_finish_output(const workfiles::WorkDir &wd, const char *name, workfiles::WorkFileOut *out,
                      StageFailure *failure);

// The largest count one counted record "<word> <count>" of a word of len
// bytes holds: what fits workfiles::kMaxLineBytes, and no more than
// workfiles::kMaxRecordCount (0: none; the word takes plain records
// "<word> 1").
std::uint64_t counted_record_most(std::size_t len);

// The records of a word found count times in one piece of input, as the
// combining map writes them: "<word> <count>\n" where count is at most
// counted_record_most(len); a larger count (a word too long for its count
// to fit the workfiles::kMaxLineBytes every stage keeps of a line, or a
// sum above workfiles::kMaxRecordCount) gets several records whose counts
// add up to it (each as large as allowed), and a word too long for any
// count (254 or 255 bytes) gets count records "<word> 1", the plain map's
// own, which the stages cut to the word and read as one each. Returns the
// bytes written to out; *records receives the number of records.
// REQUIRES: 1 <= len <= workfiles::kMaxWordBytes; count >= 1; out has room
// for count * (len + workfiles::kMapRecordSuffixLen) bytes (what the plain
// records of the word would take), or for len + 22 bytes when count <=
// counted_record_most(len).
std::size_t map_counted_records(const char *word, std::size_t len, std::uint64_t count, char *out,
                                std::uint64_t *records);

// Name of the map file that input i writes: ./tmp/_map.tmp, or with one map
// file per input tmp/_map_<i>.tmp. REQUIRES: out has room for size bytes.
void map_output_name(char *out, std::size_t size, bool multiple_mappers, int i);

// One input of the stage: its name as shown in messages, and an open
// descriptor, or -1 to open the name when its turn comes.
struct MapInput {
  const char *name;
  int fd;
};

// The stage over inputs[0 .. n-1], as verbamill_mapper, with the word rule:
// the map driver (MapDriver.h) on a pool without threads, over the
// process-wide work directory, each input read in sequence to its end and
// named as given. Descriptors of inputs are closed once mapped. load, when
// set, receives every record's word hash. Returns the total number of
// records; a failure ends the process through Error.
long long map_inputs(const MapInput *inputs, int n, bool multiple_mappers, routing::LoadTable *load,
                     WordRule rule = WordRule::kLatin1);

// The stage banners, for drivers that run the stage their own way: the
// start banner for n inputs, the line for one input mapped, the end banner.
// With more inputs than setSummedFileLines allows, the inputs' lines are
// summed into one line that the end banner shows before its own.
void map_banner_start(int n);
void map_banner_input(long long words, const char *name);
void map_banner_end(long long total, int n, float seconds);

#endif  // VERBAMILL_REDUCER_MAP_H_
