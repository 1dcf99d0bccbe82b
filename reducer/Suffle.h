// Shuffle stage: routes every map record to a reducer by the hash of its
// word, keeps each reducer's records in an in-memory batch that is sorted and
// spilled to a batch file when full, and merges each reducer's batch files
// into its sorted shuffle file tmp/_suffle_<r>.tmp.

#ifndef VERBAMILL_REDUCER_SUFFLE_H_
#define VERBAMILL_REDUCER_SUFFLE_H_

#include "WorkFiles.h"

// Reader of one map file. A fresh reader has pos = end = 0, active = 1 and
// tuples = 0; read_line_map uses fd, buf, pos and end, the driver the rest.
struct MapFile {
  int fd;                         // opened read-only
  char buf[workfiles::kIoChunk];  // read buffer
  int pos;                        // next byte of buf to deliver
  int end;                        // valid bytes in buf
  int active;                     // 1 while the file may deliver records
  int mapfile;                    // index in the driver's list of names
  int tuples;                     // records delivered so far
};

// Reader of one batch file during a merge.
struct BatchFile {
  int fd;                            // opened read-only
  char buf[workfiles::kIoChunk];     // read buffer
  int pos;                           // next byte of buf to deliver
  int end;                           // valid bytes in buf
  char line[workfiles::kLineBytes];  // current line: the merge key
  int active;                        // 1 when it delivered a first line
};

// Node of the merge heap: the number of a batch.
struct HeapNode {
  int idx;
};

// Reducers of the current run (1 to 16), set by suffle_process_files.
extern int num_reducers;
// Records in each reducer's current batch.
extern int nlines[workfiles::kMaxReducers];
// Batch files written so far in this run by each reducer; also the number of
// its next batch file.
extern int batch_count[workfiles::kMaxReducers];
// Lines of reducer r's current batch: each distinct line once (its number of
// records is kept beside it), in the order they first came.
extern char *buffer[workfiles::kMaxReducers][workfiles::kBatchRecords];

// Stores the next line of the map file (without its newline, NUL-terminated)
// in line and returns 1, or returns 0 when no complete line is left. A line
// longer than 255 bytes is cut to its first 255; the rest, through its
// newline, is skipped. A failed read counts as the end of the file.
// REQUIRES: line has room for 256 bytes.
int read_line_map(MapFile *mf, char *line);

// Copies the word of a record (the bytes before the first blank or NUL) into
// word. REQUIRES: word has room for 256 bytes; line holds at most 255 bytes.
void extract_word(const char *line, char *word);

// djb2 hash of a NUL-terminated word, bytes taken as signed (-128..127).
unsigned int hash_word(const char *str);

// Routes one record (at most 255 bytes) to reducer hash(word) % num_reducers
// and spills that reducer's batch when it reaches 262144 records.
void add_line(const char *line);

// qsort comparison of two elements of buffer: strcoll of the lines.
int cmp_lines(const void *a, const void *b);

// Sorts reducer r's batch and writes it as tmp/_batch_r<r>_<batch_count[r]>.tmp,
// then empties the batch. Does nothing for an empty batch. A batch file that
// cannot be created or written ends the process through Error.
void flush_batch(int r);

// Appends line and a newline to the shared output buffer, first writing what
// waits there to fd when the line's newline would land past index 65534.
// A failed write ends the process through Error.
void write_line(int fd, const char *line);

// Writes what waits in the shared output buffer to fd and empties it.
void flush_batch_out(int fd);

// Delivers the batch's next line into bf->line and returns 1, or returns 0
// at its end; lines as read_line_map. A failed read ends the process through
// Error.
int read_line_batch(BatchFile *bf);

// strcoll of the current lines of batches a and c of the reader table b.
int heap_cmp(const BatchFile *b, int a, int c);

// Exchanges the batch numbers of heap nodes i and j.
void heap_swap(HeapNode *h, int i, int j);

// Restores the heap order below node i of the size-node heap h; a child moves
// up only when its line collates strictly first, the left one on a tie.
void heapify_down(HeapNode *h, int size, int i, const BatchFile *b);

// Merges batch files 0 .. batch_count[r]-1 of reducer r into its shuffle file
// tmp/_suffle_<r>.tmp, in ascending collation order. More than 128 batch
// files, or any failed open, read or write, ends the process through Error.
void merge_batchs(int r);

// Routes every record of map_files[0 .. num_maps-1], read one record per file
// in turn, to nreducers reducers, spills every batch and merges every reducer.
// Returns the number of records read. Counts outside 0..32 map files or 1..16
// reducers, and a map file that cannot be opened, end the process through
// Error before any file is written.
int suffle_process_files(int num_maps, const char *const *map_files, int nreducers);

// Runs the shuffle stage over nmappers map files (./tmp/_map.tmp for one,
// tmp/_map_<i>.tmp otherwise) into nreducers shuffle files, with banners.
void verbamill_suffle(int nmappers, int nreducers);

#endif  // VERBAMILL_REDUCER_SUFFLE_H_
