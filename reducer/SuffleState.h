// The shuffle stage's algorithms as functions over explicit state: a batch's
// table of distinct lines, the output buffer bound to one file, the spill of
// a batch, readers of byte ranges of batch files and the heap merge of a
// reducer's batches. The stage's sequential drivers (Suffle.h) run them over
// the module's process-wide state; a driver that runs the stage on several
// threads gives each thread, batch and reducer a state of its own.
//
// Functions here never end the process: they return -1 with a StageFailure
// holding the message and error code Error would have printed.

#ifndef VERBAMILL_REDUCER_SUFFLESTATE_H_
#define VERBAMILL_REDUCER_SUFFLESTATE_H_

#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Collate.h"
#include "Errors.h"
#include "Routing.h"
#include "Suffle.h"
#include "WorkDir.h"
#include "WorkFiles.h"

// ---------------------------------------------------------------------------
// Record lines.

// The hashes of one record line, taken in one pass: the routing hash of its
// word (the word_len bytes before the first blank or NUL) and a hash of the
// whole line, and the line's length (up to its first NUL, at most 255
// bytes).
struct LineHashes {
  unsigned int word;
  unsigned int line;
  std::size_t len;
  std::size_t word_len;
};

// Whether the byte b ends the word of a record line: a NUL or a blank.
inline bool ends_record_word(char b) {
  constexpr unsigned char kNotBlank = 0xDF;  // b & 0xDF is 0 exactly for those two
  return (static_cast<unsigned char>(b) & kNotBlank) == 0;
}

// Hashes the line at line, of at most max bytes (it ends earlier at a NUL).
// Inline: the routing of the threaded shuffle runs it once per record.
inline LineHashes hash_record_line(const char *line, std::size_t max) {
  // hash_word of the word extract_word would take (up to the first blank),
  // then the same hash carried over the rest of the line, which tells
  // distinct lines apart.
  unsigned int h = routing::kHashSeed;
  std::size_t len = 0;
  for (; len < max && !ends_record_word(line[len]); ++len) {
    h = routing::djb2_step(h, line[len]);
  }
  const unsigned int word = h;
  const std::size_t word_len = len;
  for (; len < max && line[len] != '\0'; ++len) h = routing::djb2_step(h, line[len]);
  return {word, h, len, word_len};
}

// read_line_map that reports a failed read instead of ending the process:
// 1 with the next line in line (at most 255 bytes and a NUL) and its length
// in *len, 0 at the end of the file, -1 with *failure set.
int read_map_line(MapFile *mf, char *line, int *len, StageFailure *failure);

// add_line for a line already hashed: the h.len bytes at line, which need
// not be NUL-terminated (a line in a read buffer). Routes it with the
// stage's process-wide state.
void add_hashed_line(const char *line, const LineHashes &h);

// ---------------------------------------------------------------------------
// A batch: the distinct lines of up to 262144 records, each stored once with
// the number of records that carry it. Equal bytes always collate equal, so
// a spill sorts the distinct lines and writes each one as often as it came.

// BatchTable and WordTable (WordTable.h) are both counting hash tables,
// and stay two on purpose. A batch table keys whole record lines of up to
// 255 bytes as the shuffle reads them ("word 1", a counted "word N" under
// its record key, or any other line a map file holds, blanks and all),
// files them by the djb2 hash the routing already took, keeps a pointer
// array of its lines that the spill sorts in place and that the stage's
// process-wide buffer[r] is, and is emptied batch by batch. A word table
// keys words alone, as the scan finds them, with a 64-bit lookup hash and
// the first 16 bytes of each word inline in its slot, for the map's
// counting loop, and hashes the word's own bytes. Their probing and
// storage are each tuned to those keys; the constant that spreads a batch
// table's djb2 values over its slots is routing::kFibonacciMultiplier.
struct BatchBlock;  // memory the lines are stored in

struct BatchTable {
  char **lines = nullptr;  // the distinct lines, in the order they first came
  int lines_cap = 0;
  bool owns_lines = false;
  int ndistinct = 0;
  int records = 0;  // records added, repeats included
  // Open addressing over the lines by line hash: each slot the hash (its
  // upper half) and the line's index in lines plus one (0: a free slot).
  std::uint64_t *slots = nullptr;
  unsigned int nslots = 0;
  BatchBlock *blocks = nullptr;   // first block of line storage
  BatchBlock *current = nullptr;  // block being filled
  // Counted records ("word N"): each word's records are kept as one line,
  // its record key "word 1", with the sum of their counts, and spilled as
  // counted records of that sum. Kept by batch_table_free.
  bool counted = false;
};

// Prepares an empty table. fixed, when not null, is an array of cap line
// pointers the table uses as its lines (cap must be at least the records it
// will hold); otherwise the table grows an array of its own.
void batch_table_init(BatchTable *t, char **fixed, int cap);

// Releases every piece of memory of the table; it is then as after
// batch_table_init with no lines.
void batch_table_free(BatchTable *t);

// Forgets the table's lines and keeps its memory for the next batch.
void batch_table_clear(BatchTable *t);

// Adds one record with the line of h.len bytes at line (the hashes from
// hash_record_line). Returns 0, or -1 with errno ENOMEM.
int batch_table_add(BatchTable *t, const char *line, const LineHashes &h);

// The hash a table (counted or not) files the line (hashed by
// hash_record_line) under: the line's own, or a counted record's record
// key's. For a line hashed in one place and added in another.
unsigned int batch_table_hash(bool counted, const char *line, const LineHashes &h);

// batch_table_add of the len bytes at line, given their batch_table_hash
// for t. Returns 0, or -1 with errno ENOMEM.
int batch_table_add_hashed(BatchTable *t, const char *line, std::size_t len, unsigned int hash);

// Asks the processor to fetch the slot where a line of this
// batch_table_hash would be looked for: a loop that adds records whose
// hashes it knows ahead calls it some records early.
void batch_table_prefetch(const BatchTable *t, unsigned int hash);

// Number of records of the batch that carry the distinct line text (one of
// t->lines); in a counted table, the sum of their counts.
unsigned int batch_line_records(const char *text);
std::uint64_t batch_line_count(const char *text);

// Length of the distinct line text (one of t->lines).
std::size_t batch_line_length(const char *text);

// ---------------------------------------------------------------------------
// Routing records straight into batches, on one thread.

struct OutBuf;
struct SortScratch;

// The batches of a run routed on one thread: each reducer's table, how many
// records its current batch holds and how many batch files it spilled, and
// what a spill needs. The stage's functions over process-wide state run it
// over that state; a driver may give it state of its own.
struct RouteRun {
  workfiles::WorkDir wd;
  int nreducers = 0;
  BatchTable *tables = nullptr;  // nreducers tables
  int *nlines = nullptr;         // records in each reducer's batch
  int *batch_count = nullptr;    // batch files each reducer spilled
  long long *routed = nullptr;   // records routed to each reducer (may be null)
  SortScratch *sort = nullptr;
  OutBuf *out = nullptr;  // its buffer empty between spills
};

// The stage's process-wide state (Suffle.h) as a routing run: the module's
// num_reducers, nlines, batch_count and buffer, for its own functions.
RouteRun &suffle_route_run();

// Routes the line of h.len bytes at line (hashed by hash_record_line) to
// reducer h.word % nreducers, spilling that reducer's batch when it holds
// 262144 records. Returns 0, or -1 with *failure set.
int route_line(RouteRun *run, const char *line, const LineHashes &h, StageFailure *failure);

// Spills reducer r's batch (nothing for an empty one). Returns 0, or -1.
int route_spill(RouteRun *run, int r, StageFailure *failure);

// Reads the map files of readers maps[0 .. n-1] (opened, fresh) as the
// stage's driver does and routes every record: the single map file from
// start to end, several one record from each in turn; as each file ends,
// its line is shown with its name (names[mapfile]). Records routed are
// counted in *tuples (total) and per file. Returns 0, or -1 with *failure
// set (a failed read, a failed spill).
int route_map_files(RouteRun *run, MapFile *maps, int n, const char *const *names,
                    long long *file_tuples, long long *tuples, StageFailure *failure);

// ---------------------------------------------------------------------------
// Output buffer bound to one file. A line goes into the buffer while its
// newline lands at index 65534 or lower; otherwise what waits is written
// first. With offset < 0 the buffer is written with write(2) at the file's
// position; otherwise with pwrite(2) from offset on, which then advances.

struct OutBuf {
  int fd = -1;
  off_t offset = -1;
  int pos = 0;
  off_t written = 0;  // bytes written out since whoever bound it set this to 0
  char buf[workfiles::kIoChunk];
};

// Appends the len bytes at line and a newline. Returns 0, or -1 with the
// shuffle's write error in *failure. REQUIRES: len <= 255.
int outbuf_line(OutBuf *o, const char *line, std::size_t len, StageFailure *failure);

// Appends the counted records of a record key "word 1" (len bytes) seen
// count times: "word N" lines as large as a line holds, adding up to count;
// any other line count times. REQUIRES: len <= 255.
int outbuf_counted(OutBuf *o, const char *text, std::size_t len, std::uint64_t count,
                   StageFailure *failure);

// Appends count copies of the line (len bytes and its newline each).
int outbuf_lines(OutBuf *o, const char *line, std::size_t len, unsigned long long count,
                 StageFailure *failure);

// Writes what waits in the buffer and empties it. Returns 0, or -1 with the
// shuffle's write error in *failure.
int outbuf_flush(OutBuf *o, StageFailure *failure);

// ---------------------------------------------------------------------------
// Spilling a batch.

// Lines of a batch kept by its spill, for cutting the merge of a
// reducer's batches into ranges of about equal size: the lines at which
// each of shares equal parts of the batch's lines begins (a counted table's
// word counting as one), in line order, repeats left out.
struct BatchSamples {
  int shares = 0;      // 0: no samples
  bool taken = false;  // the spill took them (there was memory for them)
  std::vector<std::string> lines;
  // Where in the batch file each sample's lines begin: every line before
  // it comes before the sample, the line there does not.
  std::vector<off_t> offsets;
};

// Sorts the table's distinct lines by line_order and writes the batch,
// each line as often as it came, as batch file b of reducer r of the work
// directory wd (never through a symbolic link: with wd.partial a new file
// that takes the name once complete, otherwise created or emptied), through
// out (whose buffer must be empty), its samples into *samples when that is
// not null. Does nothing for an empty table. Empties the table. Returns 0,
// or -1 with *failure set.
int spill_batch(const workfiles::WorkDir &wd, BatchTable *t, int r, int b, SortScratch *sort,
                OutBuf *out, StageFailure *failure, BatchSamples *samples = nullptr);

// ---------------------------------------------------------------------------
// Merging batch files.

// A stretch of one batch file for a merge: the lines that start in
// [begin, end) (end < 0: to the end of the file).
struct MergeSpan {
  int fd;
  off_t begin;
  off_t end;
};

struct MergeScratch;  // readers, heap and keys of one merge

// Scratch of merges of up to nsources batches, reading with buffers of
// buf_bytes each. Returns nullptr when the memory cannot be had.
MergeScratch *merge_scratch_new(int nsources, std::size_t buf_bytes);
void merge_scratch_free(MergeScratch *m);
// Makes m's merges order counted records (record_order) when counted.
void merge_scratch_set_counted(MergeScratch *m, bool counted);

// Merges the lines of the spans[0 .. n-1] (each sorted by line_order) into
// out in line_order, every line exactly once per occurrence. When the
// locale's keys turn out to disagree with strcoll on the lines met, the
// merge starts again by strcoll alone: out must then be rewindable (a file
// written from offset out->offset, or truncated back to its position at the
// call when out->offset < 0). Returns 0, or -1 with *failure set.
// REQUIRES: n <= the scratch's nsources; out's buffer is empty.
int merge_spans(const MergeSpan *spans, int n, MergeScratch *m, OutBuf *out, StageFailure *failure);

// Merges the whole sorted work files inputs[0 .. n-1] of wd (batch files
// or sorted runs) into the work file out_name: opens every input, reads
// the first line of each, and only then begins the output
// (begin_merge_output); merges into it through out, finishes it and
// closes the inputs in order. A failure closes what is open, abandons the
// output when it was begun, and returns -1 with *failure set (the messages
// of check_batch_limit for more than 128 inputs, open_merge_input,
// merge_spans and finish_merge_output).
// REQUIRES: n <= m's nsources; out's buffer is empty.
int merge_files(const workfiles::WorkDir &wd, const char *const *inputs, int n,
                const char *out_name, MergeScratch *m, OutBuf *out, StageFailure *failure);

// Merges batch files 0 .. nbatches-1 of reducer r of wd whole into its
// shuffle file with merge_files (more than 128 fail with check_batch_limit's
// message before anything is opened). Returns 0, or -1 with *failure set.
// REQUIRES: nbatches <= m's nsources when it is at most 128; out's buffer
// is empty.
int merge_reducer_batches(const workfiles::WorkDir &wd, int r, int nbatches, MergeScratch *m,
                          OutBuf *out, StageFailure *failure);

// Offset of the first line of the sorted batch file open on fd (size
// bytes) that does not come before key by line_order (by record_order with
// counted) (size when none). Returns 0, or -1 with the batch read error in
// *failure.
int batch_lower_bound(int fd, off_t size, const char *key, off_t *at, StageFailure *failure,
                      bool counted = false);

// batch_lower_bound when the answer is known to lie in [lo, hi]: lo a line
// start, hi a line start or size.
int batch_lower_bound_within(int fd, off_t size, off_t lo, off_t hi, const char *key, off_t *at,
                             StageFailure *failure, bool counted);

// Reads the line that starts at offset at of the batch file open on fd into
// line (at most 255 bytes and a NUL) and stores the offset of the next line
// in *next (size when it was the last). Returns 1 for a line, 0 when at is
// at or past the end, or -1 with *failure set.
int batch_line_at(int fd, off_t size, off_t at, char *line, off_t *next, StageFailure *failure);

// Offset of the first line that starts at or after offset at (size when
// none). Returns 0, or -1 with *failure set.
int batch_next_line_start(int fd, off_t size, off_t at, off_t *start, StageFailure *failure);

// ---------------------------------------------------------------------------
// The module's messages, for drivers that open and close the files
// themselves.

// Opens batch file b of reducer r of wd for reading; -1 with *failure set.
int open_batch_for_merge(const workfiles::WorkDir &wd, int r, int b, StageFailure *failure);
// Opens the work file name of wd (a batch file or a sorted run) for
// reading; -1 with the merge's open error in *failure.
int open_merge_input(const workfiles::WorkDir &wd, const char *name, StageFailure *failure);
// Begins and finishes the merge output name of wd (a shuffle file or a
// sorted run) as begin_suffle_file and finish_suffle_file do.
int begin_merge_output(const workfiles::WorkDir &wd, const char *name, workfiles::WorkFileOut *out,
                       StageFailure *failure);
int finish_merge_output(const workfiles::WorkDir &wd, const char *name, workfiles::WorkFileOut *out,
                        StageFailure *failure);
// Begins the shuffle file of reducer r of wd (begin_work_file): 0, or -1
// with *failure set.
int begin_suffle_file(const workfiles::WorkDir &wd, int r, workfiles::WorkFileOut *out,
                      StageFailure *failure);
// Finishes it (finish_work_file): 0, or -1 with *failure set.
int finish_suffle_file(const workfiles::WorkDir &wd, int r, workfiles::WorkFileOut *out,
                       StageFailure *failure);
// Opens map file name of wd for reading; -1 with *failure set.
int open_map_for_suffle(const workfiles::WorkDir &wd, const char *name, StageFailure *failure);
// Fails with the stage's message when the counts do not fit its tables:
// 0 to 32 map files, 1 to 16 reducers. Returns 0 or -1.
int check_suffle_counts(int num_maps, int nreducers, StageFailure *failure);
// Fails with the merge's "Too many batch files" error when a reducer has
// more batch files than one merge takes. Returns 0 or -1.
int check_batch_limit(int nbatches, StageFailure *failure);
// Closes a file the stage wrote; -1 with *failure set when that fails.
int close_written(int fd, const char *name, StageFailure *failure);
// Fails with the stage's error for the work file name that could not be
// closed (or put in place). Returns -1.
int close_failure(const char *name, StageFailure *failure);
// A map file's failed read, and the merge's want of memory.
inline constexpr char kMapReadError[] = "[Suffle:read_line_map] Error reading map file.\n";
inline constexpr char kMergeOutOfMemory[] = "[Suffle:merge_batchs] Out of memory in merge_batchs";

// The stage's banners: the start banner, the line of one map file read to
// its end, and the end banner. With more map files than setSummedFileLines
// allows, the map files' lines are summed into one line that the end banner
// shows before its own.
void suffle_banner_start(int nmappers, int nreducers);
void suffle_banner_map_file(long long tuples, const char *name);
void suffle_banner_end(long long tuples, float seconds);

// Names of the map files a shuffle over nmappers map files reads
// (./tmp/_map.tmp for one, tmp/_map_<i>.tmp otherwise).
void suffle_map_file_names(int nmappers, char (*names)[workfiles::kStageNameBytes]);

// One pass of the round-robin read of the map files of readers
// maps[0 .. n-1]: one record from each reader still active, in reader
// order, handed to take(line, len, failure) (which returns 0, or -1 with
// *failure set) and counted in file_tuples[i] and the reader's tuples. A
// reader whose file has ended becomes inactive, *active drops by one and
// the file's line is shown with its name (names[mapfile]). Returns 0, or
// -1 with *failure set (a failed read, or take's failure).
template <typename Take>
int map_files_pass(MapFile *maps, int n, const char *const *names, long long *file_tuples,
                   int *active, Take take, StageFailure *failure) {
  char line[workfiles::kLineBytes];
  for (int i = 0; i < n; ++i) {
    MapFile *const mf = &maps[i];
    if (mf->active == 0) continue;
    int len = 0;
    const int rc = read_map_line(mf, line, &len, failure);
    if (rc < 0) return -1;
    if (rc == 1) {
      if (take(line, len, failure) != 0) return -1;
      ++file_tuples[i];
      if (mf->tuples < INT_MAX) ++mf->tuples;
      continue;
    }
    mf->active = 0;
    --*active;
    suffle_banner_map_file(file_tuples[i], names[mf->mapfile]);
  }
  return 0;
}

// Resets the stage's process-wide state for a run of n reducers (1 to 16):
// every reducer's batch, counters and stored lines, and the output buffer.
void suffle_reset(int n);

#endif  // VERBAMILL_REDUCER_SUFFLESTATE_H_
