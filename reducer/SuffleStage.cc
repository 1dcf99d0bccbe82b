// Shuffle stage, the stage functions and what the shuffle driver
// (SuffleDriver.h) runs for them: the counts' checks, the map files' names
// and banners, and the routing of the map files' records into batches on
// one thread. suffle_process_files and verbamill_suffle run the driver on
// the calling thread over the module's process-wide state.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "Errors.h"
#include "FileIo.h"
#include "StageProgress.h"
#include "StageTimer.h"
#include "Suffle.h"
#include "SuffleDriver.h"
#include "SuffleState.h"
#include "WorkDir.h"
#include "WorkFiles.h"

using workfiles::kLineBytes;
using workfiles::kMaxLineBytes;
using workfiles::kMaxMapFiles;
using workfiles::kMaxReducers;
using workfiles::kStageNameBytes;

namespace {

// Records between two updates of the progress counters.
constexpr int kProgressStep = 4096;

// Ends the run through Error when the counts do not fit the stage's tables.
void check_counts(int num_maps, int nreducers) {
  StageFailure failure;
  if (check_suffle_counts(num_maps, nreducers, &failure) != 0) raiseFailure(failure);
}

}  // namespace

int check_suffle_counts(int num_maps, int nreducers, StageFailure *failure) {
  if (num_maps < 0 || num_maps > kMaxMapFiles) {
    errno = EINVAL;
    return setFailure(failure,
                      "[Suffle:suffle_process_files] Invalid number of map files "
                      "(%d, 0 to %d allowed).\n",
                      num_maps, kMaxMapFiles);
  }
  if (nreducers < 1 || nreducers > kMaxReducers) {
    errno = EINVAL;
    return setFailure(failure,
                      "[Suffle:suffle_process_files] Invalid number of reducers "
                      "(%d, 1 to %d allowed).\n",
                      nreducers, kMaxReducers);
  }
  return 0;
}

int open_map_for_suffle(const workfiles::WorkDir &wd, const char *name, StageFailure *failure) {
  const int fd = workfiles::open_work_file(wd, name, O_RDONLY);
  if (fd < 0) {
    return setFailure(failure,
                      "[Suffle:suffle_process_files] Error opening suffle input file %s.\n", name);
  }
  return fd;
}

namespace {

// The stage's per-map-file lines, summed when there are many map files.
FileLineSum map_file_lines;

}  // namespace

void suffle_banner_map_file(long long tuples, const char *name) {
  if (fileLineSumAdd(&map_file_lines, tuples)) return;
  formatMessage(Msg, sizeof Msg, "\t\tSuflle_%d processed %lld tuples from %s file.\n",
                static_cast<int>(getpid()), tuples, name);
  printMessage(Msg, COLOR_GREEN_L);
}

void suffle_banner_start(int nmappers, int nreducers) {
  fileLineSumBegin(&map_file_lines, nmappers);
  formatMessage(Msg, sizeof Msg,
                "[Suffle Stage]\tStart Suffle to process %d input files and "
                "generate %d output files.\n",
                nmappers, nreducers);
  print(Msg);
}

void suffle_banner_end(long long tuples, float seconds) {
  // The summed line carries the worker's number as each map file's would.
  if (map_file_lines.on) {
    formatMessage(Msg, sizeof Msg, "\t\tSuflle_%d processed %lld tuples from %d map files.\n",
                  static_cast<int>(getpid()), map_file_lines.count, map_file_lines.files);
    printMessage(Msg, COLOR_GREEN_L);
  }
  formatMessage(Msg, sizeof Msg,
                "[Suffle Stage]\tEnd Suffle: Processed %lld tupples in %.3f secs.\n", tuples,
                static_cast<double>(seconds));
  print(Msg);
}

void suffle_map_file_names(int nmappers, char (*names)[kStageNameBytes]) {
  for (int i = 0; i < nmappers; ++i) {
    if (nmappers == 1) {
      std::snprintf(names[i], kStageNameBytes, "%s", workfiles::kSingleMapFile);
    } else {
      workfiles::map_file_name(names[i], kStageNameBytes, i);
    }
  }
}

int route_map_files(RouteRun *run, MapFile *maps, int n, const char *const *names,
                    long long *file_tuples, long long *tuples, StageFailure *failure) {
  *tuples = 0;
  for (int i = 0; i < n; ++i) file_tuples[i] = 0;
  // One map file: its records are taken where they lie in the read buffer,
  // hashed as they are split off, without a copy; a line that the end of
  // the buffer cuts goes through the line reader.
  if (n == 1) {
    MapFile *const mf = &maps[0];
    char line[kLineBytes];
    long long count = 0;
    long long reported = 0;
    for (;;) {
      stage_progress::advance(static_cast<std::uint64_t>(count - reported));
      reported = count;
      const char *p = mf->buf + mf->pos;
      const char *const end = mf->buf + mf->end;
      while (p < end) {
        const char *const nl =
            static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (nl == nullptr) break;
        const std::size_t len = static_cast<std::size_t>(nl - p);
        if (route_line(run, p,
                       hash_record_line(p, std::min(len, static_cast<std::size_t>(kMaxLineBytes))),
                       failure) != 0) {
          return -1;
        }
        ++count;
        p = nl + 1;
      }
      mf->pos = static_cast<int>(p - mf->buf);
      int len = 0;
      const int rc = read_map_line(mf, line, &len, failure);
      if (rc < 0) return -1;
      if (rc == 0) break;
      if (route_line(run, line, hash_record_line(line, kMaxLineBytes), failure) != 0) return -1;
      ++count;
    }
    stage_progress::advance(static_cast<std::uint64_t>(count - reported));
    file_tuples[0] = count;
    *tuples = count;
    mf->tuples = count > INT_MAX ? INT_MAX : static_cast<int>(count);
    mf->active = 0;
    suffle_banner_map_file(count, names[0]);
    return 0;
  }
  // Passes over the map files, one record from each active file per pass.
  int active = n;
  int since_progress = 0;
  const auto take = [run, &since_progress](const char *line, int, StageFailure *f) {
    if (route_line(run, line, hash_record_line(line, kMaxLineBytes), f) != 0) return -1;
    if (++since_progress == kProgressStep) {
      stage_progress::advance(kProgressStep);
      since_progress = 0;
    }
    return 0;
  };
  while (active > 0) {
    if (map_files_pass(maps, n, names, file_tuples, &active, take, failure) != 0) return -1;
  }
  for (int i = 0; i < n; ++i) *tuples += file_tuples[i];
  stage_progress::advance(static_cast<std::uint64_t>(since_progress));
  return 0;
}

namespace {

// suffle_process_files with the count of records in 64 bits: the shuffle
// driver's run over the module's process-wide state, on this thread.
long long suffle_run(int num_maps, const char *const *map_files, int nreducers) {
  long long tuples = 0;
  StageFailure failure;
  if (suffle_drive_stage(num_maps, map_files, nreducers, &tuples, &failure) != 0) {
    raiseFailure(failure);
  }
  return tuples;
}

}  // namespace

int suffle_process_files(int num_maps, const char *const *map_files, int nreducers) {
  const long long tuples = suffle_run(num_maps, map_files, nreducers);
  return tuples > INT_MAX ? INT_MAX : static_cast<int>(tuples);
}

void verbamill_suffle(int nmappers, int nreducers) {
  suffle_banner_start(nmappers, nreducers);
  const timespec start = stage_clock();
  check_counts(nmappers, nreducers);

  // Name table: one 64-byte block per map file.
  std::unique_ptr<char[][kStageNameBytes]> names(
      new (std::nothrow) char[std::max(nmappers, 1)][kStageNameBytes]);
  std::unique_ptr<const char *[]> map_file_names(new (std::nothrow)
                                                     const char *[std::max(nmappers, 1)]);
  if (!names || !map_file_names) {
    errno = ENOMEM;
    Error("[Suffle:verbamill_suffle] Out of memory for the map file names.\n");
  }
  suffle_map_file_names(nmappers, names.get());
  for (int i = 0; i < nmappers; ++i) map_file_names[i] = names[i];
  const long long tuples = suffle_run(nmappers, map_file_names.get(), nreducers);
  suffle_banner_end(tuples, stage_seconds(start, stage_clock()));
}
