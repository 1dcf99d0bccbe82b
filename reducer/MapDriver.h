// The driver of the map stage: it cuts every input into pieces, has the
// workers of a pool scan them, and commits their records in input order
// into the map files, with the stage's banners. The stage function over
// process-wide state (verbamill_mapper, Map.h) runs it on a pool without
// threads; the chain (parallel_map, ChainParallel.h) on its pool of
// workers. The records, the map files and the banners are the same for a
// pool of any size, and for inputs read by position or in sequence.

#ifndef VERBAMILL_REDUCER_MAPDRIVER_H_
#define VERBAMILL_REDUCER_MAPDRIVER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Errors.h"
#include "Routing.h"
#include "WordScan.h"
#include "WorkDir.h"
#include "WorkFiles.h"

class WorkerPool;

// The combining map's choices, each made from a piece's own bytes, as
// measured on this project's 15-core machine against --no-combine runs of
// the same inputs (BENCHMARKS.md, "Choosing the combining map's
// thresholds").
//
// The sample: the first 16 KiB of a piece, some 1,500 to 3,000 words. Its
// share of distinct words is higher than the whole piece's (the longer a
// text, the more its words repeat): on the Bible 0.16 to 0.28 (0.02 over a
// 2 MiB piece), on gen_text's Latin-1 text 0.46 to 0.50 (0.12), on the
// distinct-heavy text 0.73 to 0.77 (0.45). On gen_text --distinct texts of
// 40 MB, counting every piece against the plain run: 0.108 s against 0.136
// s with 30,000 strings (samples 0.54 to 0.57), 0.161 s against 0.165 s
// with 100,000 (0.58 to 0.63), 0.226 s against 0.187 s with 300,000 (0.63
// to 0.68), and slower still past that: a piece is counted while its sample
// holds at most 60% distinct words. The sample costs a plain piece less
// than the machine's noise: on one thread the map stage of 100 MB of the
// distinct-heavy text took 0.27 s (0.32 s in a noisier set of runs)
// against the plain map's 0.26 s.
inline constexpr std::size_t kCombineSampleBytes = std::size_t{16} << 10;
inline constexpr int kCombineSkipPercent = 60;
// A table of 32768 words takes about 2.5 MiB (slots, entries, words): no
// 2 MiB piece of the Bible (8,900 distinct words at most) or of gen_text's
// Latin-1 text (27,800) reaches it; a bound of 16384 made the Latin-1
// text's work files half as large again (0.30 bytes per input byte against
// 0.20), in the same time.
inline constexpr std::size_t kCombineTableWords = std::size_t{1} << 15;

// Sizes of the map's pieces, and the choices of the combining map (what
// they change of a run's files: ParallelTuning, ChainParallel.h).
struct MapTuning {
  std::size_t map_chunk = std::size_t{1} << 20;       // input bytes a map piece takes
  std::size_t combine_chunk = std::size_t{2} << 20;   // combining, instead: a piece's
                                                      //   counted records are its own
  std::size_t map_max_chunk = std::size_t{16} << 20;  // the largest piece: a boundary
                                                      //   without a split point within it,
                                                      //   less the piece size, stays where
                                                      //   it is and the scan goes on
                                                      //   across it in order
  // A combining piece whose first combine_sample bytes hold more distinct
  // words than combine_skip_percent of their words is written as plain
  // records "word 1", without its table (0: every piece is counted).
  std::size_t combine_sample = kCombineSampleBytes;
  int combine_skip_percent = kCombineSkipPercent;
  // Distinct words at which a piece's table is written out as counted
  // records and starts again, the scan going on (the sample is counted
  // whole first).
  std::size_t combine_table_words = kCombineTableWords;
};

// How the map stage runs.
struct MapSettings {
  bool multiple = false;  // one map file per input
  WordRule rule = WordRule::kLatin1;
  bool decompress = false;  // compressed inputs read decompressed (MapSource::open)
  bool combine = false;     // one counted record per distinct word of a chunk
  // 0: the records of each piece go to the map file in one write.
  // Otherwise those of an input are gathered into writes of whole records
  // of at most write_block bytes, each made when the next record would not
  // fit, the last at the input's end (as map_process_file's buffer is).
  std::size_t write_block = 0;
};

// What the map stage saw of its inputs beyond their words.
struct MapReport {
  std::vector<std::string> changed;  // regular inputs whose size changed while read
  long long records = 0;             // records written (fewer than words when combining)
};

// The inputs of a map run as the driver reads them: opened one at a time,
// in order, on the thread that runs the driver, which reads each in
// sequence or takes its descriptor to read it by position.
class MapSource {
 public:
  virtual ~MapSource() = default;

  // Number of inputs.
  virtual int count() const = 0;

  // Name of input i as given (the report of changed inputs names it so).
  virtual std::string name(int i) const = 0;

  // Name of input i as the stage's lines and messages show it.
  virtual std::string shown_name(int i) const = 0;

  // Opens input i, read decoded when decompress is set and it is compressed
  // (where the source has decoders). Returns 0, or -1 with *failure set.
  // REQUIRES: no other input is open.
  virtual int open(int i, bool decompress, StageFailure *failure) = 0;

  // True when the input open is a regular file whose size tells its bytes,
  // read as it is: *size receives that size, *shown the bytes of it the
  // progress display has had already.
  virtual bool positional(std::uint64_t *size, std::uint64_t *shown) const = 0;

  // Hands the open input's descriptor over (the caller closes it) and
  // closes the reading; the caller reads the file by position from its
  // start. REQUIRES: positional, nothing read.
  virtual int release() = 0;

  // Up to n bytes of the open input's text into buf: how many, 0 at its
  // end, or -1 with *failure set. Moves the progress display on.
  virtual long read(unsigned char *buf, std::size_t n, StageFailure *failure) = 0;

  // Whether the input open, read to its end in sequence, was changing
  // while it was read (its bytes are not the size it was checked with).
  virtual bool changed() const = 0;

  // Closes the input open, if any.
  virtual void close() = 0;
};

// The map stage over the inputs of source on pool, as settings say, into
// the map files of wd, with the stage's banners (names as source shows
// them). Counts every word's occurrences in load when load is not null
// (also when it combines). At most open_limit inputs are open at once (0:
// as many as the tasks in flight). *records receives the number of words
// found, *report (when not null) the records written and the inputs that
// changed. Returns 0, or -1 with *failure set, the first failure in input
// order, once every task has ended; a map file begun is then closed, and
// removed when wd.partial.
int map_run(WorkerPool *pool, const MapTuning &tuning, const workfiles::WorkDir &wd,
            MapSource *source, const MapSettings &settings, long open_limit,
            routing::LoadTable *load, long long *records, MapReport *report, StageFailure *failure);

#endif  // VERBAMILL_REDUCER_MAPDRIVER_H_
