// The shuffle driver, merges: each reducer's batch files are merged by
// one worker, or, when there are fewer reducers than workers, by several at
// once, each taking the lines between two splitter lines from every batch
// and writing them at the offset that the lines before them fill. A reducer
// with more batch files than one merge reads at once (128, or fewer when
// descriptors are short) is merged in passes first: groups of its files
// into sorted runs, then groups of runs, until one merge takes them all.
// Identical lines are identical bytes, so the shuffle file is the one a
// single merge writes. The shuffle files are committed in reducer order.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "Collate.h"
#include "ParallelSuffle.h"
#include "StageProgress.h"

namespace suffle_driver {

using workfiles::kLineBytes;

namespace {

// Ranges a reducer's merge is cut into for each worker, in proportion to
// its share of the records, when there are fewer reducers than workers:
// enough that the ranges' differences even out over the workers.
constexpr int kRangesPerWorker = 4;

// One range of one reducer's merge.
struct RangeTask {
  int reducer = 0;
  std::vector<int> fds;  // the reducer's batch files
  std::vector<off_t> sizes;
  std::shared_ptr<std::string> low;   // splitter: lines from here on; null: from the start
  std::shared_ptr<std::string> high;  // lines before this; null: to the end
  int out_fd = -1;
  bool counted = false;  // counted records, in record_order
  // The lines each batch's spill sampled and where they are, by batch
  // (null when the inputs are runs, or some batch kept none).
  const std::vector<BatchSamples> *samples = nullptr;
};

// Offset of the first line of batch file b of the task that does not come
// before key, searched between the samples of the batch around it when
// there are samples. Returns 0, or -1 with *failure set.
int range_bound(const RangeTask &t, std::size_t b, const std::string &key, off_t *at,
                StageFailure *failure) {
  off_t lo = 0;
  off_t hi = t.sizes[b];
  if (t.samples != nullptr) {
    const BatchSamples &kept = (*t.samples)[b];
    const auto first_not_before = std::partition_point(
        kept.lines.begin(), kept.lines.end(),
        [&](const std::string &s) { return order_of(t.counted, s.c_str(), key.c_str()) < 0; });
    const auto i = static_cast<std::size_t>(first_not_before - kept.lines.begin());
    // Lines before a sample come before it, the line where it is does not.
    if (i < kept.lines.size()) hi = kept.offsets[i];
    if (i > 0) lo = kept.offsets[i - 1];
    if (i < kept.lines.size() && kept.lines[i] == key) lo = hi;
    if (lo == hi) {
      *at = lo;
      return 0;
    }
  }
  return batch_lower_bound_within(t.fds[b], t.sizes[b], lo, hi, key.c_str(), at, failure,
                                  t.counted);
}

int merge_range(const RangeTask &t, MergeScratch *m, OutBuf *out, StageFailure *failure) {
  const std::size_t n = t.fds.size();
  std::vector<MergeSpan> spans(n);
  off_t at = 0;
  for (std::size_t b = 0; b < n; ++b) {
    off_t begin = 0;
    off_t end = -1;
    if (t.low && range_bound(t, b, *t.low, &begin, failure) != 0) return -1;
    if (t.high && range_bound(t, b, *t.high, &end, failure) != 0) return -1;
    spans[b] = {t.fds[b], begin, end};
    at += begin;
  }
  out->fd = t.out_fd;
  out->offset = at;
  out->pos = 0;
  if (merge_spans(spans.data(), static_cast<int>(n), m, out, failure) != 0) return -1;
  return outbuf_flush(out, failure);
}

// The splitters of a reducer's merge in k ranges: of the lines sampled
// from every batch, in line order, k - 1 evenly spaced.
void pick_splitters(std::vector<std::string> *samples, int k, bool counted,
                    std::vector<std::string> *splitters) {
  std::sort(samples->begin(), samples->end(),
            [counted](const std::string &a, const std::string &b) {
              return order_of(counted, a.c_str(), b.c_str()) < 0;
            });
  samples->erase(std::unique(samples->begin(), samples->end()), samples->end());
  for (int j = 1; j < k && !samples->empty(); ++j) {
    const std::string &s =
        (*samples)[samples->size() * static_cast<std::size_t>(j) / static_cast<std::size_t>(k)];
    if (splitters->empty() || splitters->back() != s) splitters->push_back(s);
  }
}

// Samples lines of every batch file at evenly spaced places. Returns 0, or
// -1 with *failure set.
int read_samples(const std::vector<int> &fds, const std::vector<off_t> &sizes,
                 std::vector<std::string> *samples, StageFailure *failure) {
  char line[kLineBytes];
  for (std::size_t b = 0; b < fds.size(); ++b) {
    for (int s = 1; s < kSamplesPerBatch; ++s) {
      off_t start = 0;
      if (batch_next_line_start(fds[b], sizes[b], sizes[b] * s / kSamplesPerBatch, &start,
                                failure) != 0) {
        return -1;
      }
      off_t next = 0;
      const int rc = batch_line_at(fds[b], sizes[b], start, line, &next, failure);
      if (rc < 0) return -1;
      if (rc == 1) samples->emplace_back(line);
    }
  }
  return 0;
}

// Merges the whole files inputs of wd into the sorted run out_name, then
// removes the inputs when they are runs themselves.
int merge_into_run(const workfiles::WorkDir &wd, const std::vector<std::string> &inputs,
                   bool remove_inputs, const std::string &out_name, MergeScratch *m, OutBuf *out,
                   StageFailure *failure) {
  std::vector<const char *> names;
  names.reserve(inputs.size());
  for (const std::string &name : inputs) names.push_back(name.c_str());
  if (merge_files(wd, names.data(), static_cast<int>(names.size()), out_name.c_str(), m, out,
                  failure) != 0) {
    return -1;
  }
  if (remove_inputs) {
    for (const std::string &name : inputs) workfiles::remove_work_file(wd, name.c_str());
  }
  return 0;
}

}  // namespace

// Removes every sorted run in wd: those an earlier run of the chain left
// when it ended before it could, or this run's own when it fails.
void remove_runs(const workfiles::WorkDir &wd) {
  const int fd = wd.fd >= 0 ? ::fcntl(wd.fd, F_DUPFD_CLOEXEC, 0)
                            : workfiles::open_path(workfiles::kTmpDirName,
                                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR *const d = ::fdopendir(fd);
  if (d == nullptr) {
    workfiles::close_fd(fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent *e = ::readdir(d)) {
    int a = 0;
    int b = 0;
    if (workfiles::classify_work_file_name(e->d_name, &a, &b) == workfiles::WorkFileKind::kRun) {
      names.emplace_back(e->d_name);
    }
  }
  for (const std::string &n : names) ::unlinkat(::dirfd(d), n.c_str(), 0);
  ::closedir(d);
}

int SuffleDriver::merge_reducer(int r, OrderedTasks *merges, long long total,
                                StageFailure *failure) {
  auto red = std::make_unique<ReducerMerge>();
  red->reducer = r;
  red->inputs = inputs_[r];
  red->runs = inputs_are_runs_[r];
  ReducerMerge *const rp = red.get();
  merges_.push_back(std::move(red));
  for (const std::string &name : rp->inputs) {
    const int fd = open_merge_input(wd_, name.c_str(), failure);
    if (fd < 0) return -1;
    struct stat st;
    rp->fds.push_back(fd);
    rp->sizes.push_back(::fstat(fd, &st) == 0 ? st.st_size : 0);
  }
  if (begin_suffle_file(wd_, r, &rp->out, failure) != 0) return -1;
  std::vector<std::string> splitters;
  const std::vector<BatchSamples> *kept_samples = nullptr;
  off_t bytes = 0;
  for (off_t size : rp->sizes) bytes += size;
  const int workers = pool_->size();
  if (nreducers_ < workers && bytes >= tuning_.merge_min_split && total > 0) {
    const int k =
        static_cast<int>(std::max<long long>(1, records_[r] * workers * kRangesPerWorker / total));
    // The lines the spills kept, when each batch kept its own; the runs of
    // passes, or batches without them, are sampled here.
    const std::vector<BatchSamples> &kept = batch_samples_[r];
    const bool spilled =
        !rp->runs && kept.size() == rp->inputs.size() &&
        std::all_of(kept.begin(), kept.end(), [](const BatchSamples &b) { return b.taken; });
    std::vector<std::string> samples;
    if (spilled) {
      for (const BatchSamples &b : kept) {
        samples.insert(samples.end(), b.lines.begin(), b.lines.end());
      }
      kept_samples = &kept;
    } else if (read_samples(rp->fds, rp->sizes, &samples, failure) != 0) {
      return -1;
    }
    pick_splitters(&samples, k, counted_, &splitters);
  }
  const int ranges = static_cast<int>(splitters.size()) + 1;
  rp->left.store(ranges);
  std::vector<std::shared_ptr<std::string>> bounds;
  for (const std::string &s : splitters) bounds.push_back(std::make_shared<std::string>(s));
  for (int j = 0; j < ranges; ++j) {
    auto task = std::make_shared<RangeTask>();
    task->reducer = r;
    task->fds = rp->fds;
    task->sizes = rp->sizes;
    if (j > 0) task->low = bounds[static_cast<std::size_t>(j - 1)];
    if (j + 1 < ranges) task->high = bounds[static_cast<std::size_t>(j)];
    task->out_fd = rp->out.fd;
    task->counted = counted_;
    task->samples = kept_samples;
    const bool last = j + 1 == ranges;
    const bool submitted = merges->submit(
        [this, task](int worker, StageFailure *f) {
          WorkerState &w = workers_[static_cast<std::size_t>(worker)];
          return merge_range(*task, w.merge, w.out.get(), f);
        },
        [this, rp, last](StageFailure *f) {
          if (!last) return 0;
          // The reducer's last range: its shuffle file is complete.
          for (int fd : rp->fds) workfiles::close_fd(fd);
          rp->fds.clear();
          if (finish_suffle_file(wd_, rp->reducer, &rp->out, f) != 0) return -1;
          if (rp->runs) {
            for (const std::string &name : rp->inputs) {
              workfiles::remove_work_file(wd_, name.c_str());
            }
          }
          stage_progress::advance(1);
          return 0;
        });
    if (!submitted) return 0;  // the merges hold the failure
  }
  return 0;
}

// The passes of the reducers with more files than one merge reads: pass p
// merges each such reducer's files in groups of nearly equal size (the
// fewest groups of at most width files, in file order) into runs, all
// reducers' groups at once, until every reducer has at most width files.
int SuffleDriver::merge_passes(const MergeWidth &width, StageFailure *failure) {
  const auto wide = static_cast<std::size_t>(width.width);
  for (int pass = 0;; ++pass) {
    bool any = false;
    OrderedTasks groups(pool_, OrderedTasks::CommitOn::kAnyThread, width.lookahead);
    for (int r = 0; r < nreducers_ && !groups.failed(); ++r) {
      std::vector<std::string> &inputs = inputs_[r];
      if (inputs.size() <= wide) continue;
      any = true;
      const std::size_t n = inputs.size();
      const std::size_t k = (n + wide - 1) / wide;
      std::vector<std::string> runs;
      for (std::size_t g = 0; g < k; ++g) {
        auto group = std::make_shared<std::vector<std::string>>(
            inputs.begin() + static_cast<std::ptrdiff_t>(n * g / k),
            inputs.begin() + static_cast<std::ptrdiff_t>(n * (g + 1) / k));
        char name[kStageNameBytes];
        workfiles::run_file_name(name, sizeof name, r, pass, static_cast<int>(g));
        runs.emplace_back(name);
        const bool remove = inputs_are_runs_[r];
        if (!groups.submit(
                [this, group, remove, out = runs.back()](int worker, StageFailure *f) {
                  WorkerState &w = workers_[static_cast<std::size_t>(worker)];
                  return merge_into_run(wd_, *group, remove, out, w.merge, w.out.get(), f);
                },
                {})) {
          break;
        }
      }
      inputs.swap(runs);
      inputs_are_runs_[r] = true;
    }
    if (groups.finish(failure) != 0) return -1;
    if (!any) return 0;
  }
}

int SuffleDriver::merge_whole(StageFailure *failure) {
  stage_progress::begin(stage_progress::kMerge, static_cast<std::uint64_t>(nreducers_));
  WorkerState &w = workers_[0];
  for (int r = 0; r < nreducers_; ++r) {
    const int nbatches = std::max(batch_count_[r], 0);
    if (check_batch_limit(nbatches, failure) != 0) return -1;
    if (w.merge == nullptr) {
      w.merge = merge_scratch_new(kMaxBatchFiles, workfiles::kIoChunk);
      if (w.merge == nullptr) {
        errno = ENOMEM;
        return setFailure(failure, "%s", kMergeOutOfMemory);
      }
    }
    if (merge_reducer_batches(wd_, r, nbatches, w.merge, w.out.get(), failure) != 0) return -1;
    stage_progress::advance(1);
  }
  merged_ = true;
  return 0;
}

int SuffleDriver::merge_all(StageFailure *out_failure) {
  stage_progress::begin(stage_progress::kMerge, static_cast<std::uint64_t>(nreducers_));
  long long total = 0;
  for (int r = 0; r < nreducers_; ++r) total += records_[r];
  MergeWidth width;
  if (!merge_width_for(pool_->size(), tuning_.merge_width, &width)) {
    errno = EMFILE;
    return setFailure(out_failure,
                      "[Suffle:merge_batchs] Too few file descriptors for a merge (ulimit -n)");
  }
  // Readers for as many files as the widest merge reads.
  int most = 1;
  for (int r = 0; r < nreducers_; ++r) {
    most = std::max(most, std::min(batch_count_[r], width.width));
    char name[kStageNameBytes];
    for (int b = 0; b < batch_count_[r]; ++b) {
      workfiles::batch_file_name(name, sizeof name, r, b);
      inputs_[r].emplace_back(name);
    }
  }
  for (WorkerState &w : workers_) {
    w.merge = merge_scratch_new(most, kMergeBuffer);
    if (w.merge == nullptr) {
      errno = ENOMEM;
      return setFailure(out_failure, "%s", kMergeOutOfMemory);
    }
    merge_scratch_set_counted(w.merge, counted_);
  }
  remove_runs(wd_);
  if (merge_passes(width, out_failure) != 0) return -1;
  OrderedTasks merges(pool_, OrderedTasks::CommitOn::kAnyThread, width.lookahead);
  for (int r = 0; r < nreducers_; ++r) {
    StageFailure failure;
    if (merge_reducer(r, &merges, total, &failure) != 0) {
      merges.fail(failure);
      break;
    }
    if (merges.failed()) break;
  }
  return merges.finish(out_failure);
}

}  // namespace suffle_driver
