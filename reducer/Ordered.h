// Ordered completion over a worker pool: tasks are numbered in the order
// they are submitted; each task's work runs on a worker as soon as one is
// free, and its commit (whatever must happen in order: writing a chunk's
// records at the end of a file, cutting batches, writing result lines)
// runs after the commits of every task before it. At most a bounded number
// of tasks are in flight. A failure, of a task's work, of its commit, or
// one the submitter reports, is kept with its place in that order; nothing
// after it is committed, and once no task runs any more the first failure
// in order is the one reported: the failure a run on one thread would
// have met first.
//
// The stages of the chain run on this with a pool of any size; with a pool
// without threads (-j 1) every work runs on the submitting thread as it is
// submitted, and the run is the plain sequential one. A stage of one task
// on a pool that has started no worker runs it on the thread that calls
// finish: a worker started for one task, and the hand-overs to it and back,
// cost more than a small task.

#ifndef VERBAMILL_REDUCER_ORDERED_H_
#define VERBAMILL_REDUCER_ORDERED_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "Errors.h"
#include "WorkerPool.h"

// Tasks in flight for each worker of the pool, for every stage that hands
// out work: enough to keep each worker busy while the next task is being
// prepared, few enough to bound the memory the tasks hold.
inline constexpr int kTasksPerWorker = 2;

class OrderedTasks {
 public:
  // Where commits run. kSubmitter: on the thread that submits (while it
  // waits for room, and in finish); a commit may then submit to other
  // OrderedTasks and wait there. kAnyThread: on whichever thread finishes
  // the next task in order (a worker, usually), so that committing overlaps
  // with the submitter's own work; such a commit must never wait for other
  // tasks of the pool.
  enum class CommitOn { kSubmitter, kAnyThread };

  // Work of a task on worker number worker; returns 0, or -1 with *failure
  // set. Commit: 0, or -1 with *failure set.
  using Work = std::function<int(int worker, StageFailure *failure)>;
  using Commit = std::function<int(StageFailure *failure)>;

  // Tasks on pool, at most lookahead of them submitted and not yet
  // committed (0: kTasksPerWorker for each worker of the pool).
  OrderedTasks(WorkerPool *pool, CommitOn where, int lookahead = 0);

  // Waits for every task (as finish does, dropping its outcome).
  ~OrderedTasks();

  OrderedTasks(const OrderedTasks &) = delete;
  OrderedTasks &operator=(const OrderedTasks &) = delete;

  // Submits the next task: work (may be empty: nothing to do but the
  // commit) and commit (may be empty). Waits while lookahead tasks are in
  // flight. Returns false, running nothing of the task, once a failure has
  // been recorded: the caller stops submitting and calls finish.
  bool submit(Work work, Commit commit);

  // Hands a task held back to the pool: the caller is about to wait for
  // something that a task it submitted lets go of.
  void start_held();

  // Records f at the place of the next task: after every task submitted so
  // far, which still commit. Later submits are refused.
  void fail(const StageFailure &f);

  // True once a failure has been recorded (it may belong to a task that is
  // still behind other tasks in order; finish tells which comes first).
  bool failed() const;

  // Waits until every task has run and every task before the first
  // failure has committed. Returns 0, or -1 with the first failure in
  // order in *failure. The object may not be used afterwards.
  int finish(StageFailure *failure);

 private:
  struct Task;

  void run_work(const std::shared_ptr<Task> &task, int worker);
  // Hands task's work to the pool (or fails the task when it cannot).
  void hand_over(const std::shared_ptr<Task> &task);
  // Commits the tasks at the front that are done, in order, while no
  // other thread commits. REQUIRES: lock holds mu_.
  void commit_ready(std::unique_lock<std::mutex> &lock);
  std::size_t in_flight() const;

  WorkerPool *pool_;
  CommitOn where_;
  std::size_t lookahead_;

  mutable std::mutex mu_;
  std::condition_variable changed_;          // a work ended or a commit happened
  std::deque<std::shared_ptr<Task>> queue_;  // submitted, not yet committed
  int running_ = 0;                          // works started and not ended
  bool committing_ = false;                  // a thread is in commit_ready
  bool failed_ = false;                      // a failure has been recorded
  bool have_failure_ = false;                // first_ holds the first in order
  StageFailure first_;
  // The failure fail() recorded, after every task submitted before it
  // (none is submitted after it): kept here rather than as a task of its
  // own, so that recording it needs no memory.
  bool have_tail_failure_ = false;
  StageFailure tail_failure_;
  bool finished_ = false;
  // The first task's work, held back while it is the only one and the pool
  // has started no worker: when no other task follows, finish runs it on
  // its own thread, and a run with one task starts no thread for it.
  std::shared_ptr<Task> held_;
};

#endif  // VERBAMILL_REDUCER_ORDERED_H_
