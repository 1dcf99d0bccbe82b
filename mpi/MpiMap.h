// The map side of VerbamillMPI: which bytes of the inputs each rank reads,
// and the count of the words of those bytes into the rank's word table.
//
// The inputs are taken as one stream of bytes, cut into as many nominal
// pieces of (nearly) equal size as there are ranks. A rank's share of an
// input starts at the first split point (map_split_point) at or after the
// start of its nominal piece in that input (0 at the input's first byte)
// and ends at the first split point at or after the end of that piece (the
// input's end when there is none). The shares of an input tile it, and the
// words of the shares, each scanned with a fresh scanner, are exactly the
// words of the sequential scan of the whole input. An input whose size
// cannot be trusted is not cut: one rank reads it whole, in sequence; nor is
// a compressed input read with -z (it is decompressed whole by one rank).
// The bytes of the inputs a rank reads move the stage's progress counters
// on (StageProgress.h), which rank 0's progress bar watches.

#ifndef VERBAMILL_MPI_MPIMAP_H_
#define VERBAMILL_MPI_MPIMAP_H_

#include <cstddef>
#include <cstdint>

#include "Errors.h"
#include "Map.h"
#include "WordTable.h"

// Bytes the map reads from an input at once.
inline constexpr std::size_t kMapReadBlock = std::size_t{1} << 20;

// Where rank's nominal piece of a stream of total bytes cut among nranks
// pieces starts: floor(total * rank / nranks), without overflow. rank ==
// nranks gives total. REQUIRES: 0 <= rank <= nranks, nranks >= 1.
std::uint64_t nominal_start(std::uint64_t total, int rank, int nranks);

// A stretch of one input in the input's own offsets: [from, to).
struct ByteRange {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

// The stretch of the nominal piece of rank that falls in an input of size
// bytes starting at byte base of the stream of total bytes; from == to when
// they do not meet. REQUIRES: base + size <= total.
ByteRange nominal_piece(std::uint64_t base, std::uint64_t size, std::uint64_t total, int rank,
                        int nranks);

// Sets *out to the first split point at or after at of the input of size
// bytes open on fd (named name in messages): at itself when it is 0 or
// size, else the first position p >= at, p < size, where map_split_point
// holds for the bytes before p, else size. Reads with pread into buf
// (cap bytes). Returns 0, or -1 with *failure set (the failed read, or an
// input shorter than size: ENODATA).
// REQUIRES: at <= size; cap > kMaxCharBytes.
int find_split_point(int fd, const char *name, std::uint64_t size, std::uint64_t at,
                     const ScanTables &tables, unsigned char *buf, std::size_t cap,
                     std::uint64_t *out, StageFailure *failure);

// The input share of one rank: find_split_point of both ends of its
// nominal piece. REQUIRES: piece within [0, size].
int share_of_piece(int fd, const char *name, std::uint64_t size, ByteRange piece,
                   const ScanTables &tables, unsigned char *buf, std::size_t cap, ByteRange *share,
                   StageFailure *failure);

// How a rank scans: the scan tables of the word rule (WordScan.h), and the
// rules by which its words are counted (count_scan, WordTable.h).
struct ShareScan {
  ScanTables tables;
  CountRules rules;
};

// Fills scan for the word rule under the current locale. Returns ok, or
// the failure of a rank without the memory for the rule's tables.
// REQUIRES: scan stays where it is (its rules point at its tables).
Status share_scan_init(ShareScan *scan, WordRule rule);

// The read buffer of the map of one rank.
struct MapBuffers {
  std::size_t block = 0;        // bytes read at once
  unsigned char *in = nullptr;  // block bytes
};

// Allocates the buffers for blocks of block bytes. Returns 0, or -1 with
// errno ENOMEM. REQUIRES: block > kMaxCharBytes.
int map_buffers_init(MapBuffers *b, std::size_t block = kMapReadBlock);
void map_buffers_free(MapBuffers *b);

// What the map of a rank found.
struct MapTally {
  std::uint64_t words = 0;  // map records, one per word occurrence
  std::uint64_t bytes = 0;  // input bytes scanned
};

// Counts into table, with count 1 each, the words a fresh scanner of
// scan.tables finds in [share.from, share.to) of the input of size bytes
// open on fd (named name), the end of the input ending the scan when
// share.to == size: the words of the map records the map stage would
// write. Adds what it found to *tally. Returns 0, or -1 with *failure set
// (a failed or short read, or no memory for the table: ENOMEM).
// REQUIRES: share is a share as share_of_piece gives it.
int map_share(int fd, const char *name, std::uint64_t size, ByteRange share, const ShareScan &scan,
              MapBuffers *buffers, WordTable *table, MapTally *tally, StageFailure *failure);

// Counts into table, with count 1 each, the words of the whole input open
// on fd (named name), read sequentially from where fd stands to its end
// with a fresh scanner: for an input whose size says nothing about the
// bytes it holds (a file of /proc or /sys, a character device). Adds what
// it found to *tally. Returns 0, or -1 with *failure set (a failed read,
// with the read's error code, or no memory for the table: ENOMEM).
int map_whole_input(int fd, const char *name, const ShareScan &scan, MapBuffers *buffers,
                    WordTable *table, MapTally *tally, StageFailure *failure);

// As map_whole_input, reading through the decoder of -z (Decompress.h): a
// gzip, bzip2, xz or zstd input, known by its first bytes, gives the words
// of its decompressed text, any other input those of its bytes, as the
// chain's map reads it with -z. Adds the file's bytes taken (compressed
// ones for a compressed input) to tally->bytes and, when file_bytes is not
// nullptr, sets it to them. Returns 0, or -1 with *failure set (a failed
// read, corrupt or truncated data, with the decoder's error code and line,
// or no memory).
int map_decoded_input(int fd, const char *name, const ShareScan &scan, MapBuffers *buffers,
                      WordTable *table, MapTally *tally, std::uint64_t *file_bytes,
                      StageFailure *failure);

#endif  // VERBAMILL_MPI_MPIMAP_H_
