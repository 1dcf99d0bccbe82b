// Ordered completion over a worker pool.

#include "Ordered.h"

#include <cerrno>
#include <new>
#include <utility>

struct OrderedTasks::Task {
  Work work;
  Commit commit;
  bool done = false;
  bool work_failed = false;
  StageFailure failure;
};

OrderedTasks::OrderedTasks(WorkerPool *pool, CommitOn where, int lookahead)
    : pool_(pool),
      where_(where),
      lookahead_(
          static_cast<std::size_t>(lookahead > 0 ? lookahead : pool->size() * kTasksPerWorker)) {}

OrderedTasks::~OrderedTasks() {
  if (!finished_) {
    StageFailure ignored;
    finish(&ignored);
  }
}

std::size_t OrderedTasks::in_flight() const { return queue_.size(); }

bool OrderedTasks::failed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_;
}

bool OrderedTasks::submit(Work work, Commit commit) {
  start_held();
  std::shared_ptr<Task> task;
  try {
    task = std::make_shared<Task>();
  } catch (const std::bad_alloc &) {
    StageFailure f;
    errno = ENOMEM;
    setFailure(&f, "Out of memory for the tasks of a stage.\n");
    fail(f);
    return false;
  }
  task->work = std::move(work);
  task->commit = std::move(commit);
  const bool has_work = static_cast<bool>(task->work);
  bool hold = false;  // the only task in flight, and the pool has no worker
  {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (failed_) return false;
      if (in_flight() < lookahead_) break;
      if (where_ == CommitOn::kSubmitter && !committing_) {
        commit_ready(lock);
        if (in_flight() < lookahead_ || failed_) continue;
      }
      changed_.wait(lock);
    }
    task->done = !has_work;
    queue_.push_back(task);
    if (has_work) ++running_;
    if (!has_work && where_ == CommitOn::kAnyThread) commit_ready(lock);
    hold = has_work && queue_.size() == 1 && pool_->threads() > 0 && !pool_->started();
  }
  if (!has_work) return true;
  if (hold) {
    held_ = task;
    return true;
  }
  hand_over(task);
  return true;
}

void OrderedTasks::start_held() {
  if (!held_) return;
  const std::shared_ptr<Task> task = std::move(held_);
  held_ = nullptr;
  hand_over(task);
}

void OrderedTasks::hand_over(const std::shared_ptr<Task> &task) {
  try {
    pool_->submit([this, task](int worker) { run_work(task, worker); });
  } catch (const std::bad_alloc &) {
    // The pool could not queue it: the task fails where it stands.
    std::unique_lock<std::mutex> lock(mu_);
    task->work = nullptr;
    errno = ENOMEM;
    setFailure(&task->failure, "Out of memory for the tasks of a stage.\n");
    task->done = true;
    task->work_failed = true;
    failed_ = true;
    --running_;
    if (where_ == CommitOn::kAnyThread) commit_ready(lock);
    changed_.notify_all();
  }
}

void OrderedTasks::fail(const StageFailure &f) {
  std::unique_lock<std::mutex> lock(mu_);
  // An earlier failure stands already.
  if (have_tail_failure_ || (failed_ && have_failure_)) return;
  tail_failure_ = f;
  have_tail_failure_ = true;
  failed_ = true;
  if (where_ == CommitOn::kAnyThread) commit_ready(lock);
  changed_.notify_all();
}

void OrderedTasks::run_work(const std::shared_ptr<Task> &task, int worker) {
  int rc = -1;
  try {
    rc = task->work(worker, &task->failure);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    setFailure(&task->failure, "Out of memory in a stage's task.\n");
  }
  task->work = nullptr;  // what it holds goes before it counts as done
  std::unique_lock<std::mutex> lock(mu_);
  task->done = true;
  if (rc != 0) {
    task->work_failed = true;
    failed_ = true;
  }
  --running_;
  if (where_ == CommitOn::kAnyThread) commit_ready(lock);
  changed_.notify_all();
}

void OrderedTasks::commit_ready(std::unique_lock<std::mutex> &lock) {
  if (committing_) return;
  committing_ = true;
  while (!queue_.empty() && queue_.front()->done && !have_failure_) {
    std::shared_ptr<Task> task = queue_.front();
    if (task->work_failed) {
      first_ = task->failure;
      have_failure_ = true;
      failed_ = true;
      break;
    }
    // The task stays in the queue while it commits: it counts against the
    // look-ahead until what it holds is let go.
    lock.unlock();
    StageFailure f;
    int rc = 0;
    try {
      if (task->commit) rc = task->commit(&f);
    } catch (const std::bad_alloc &) {
      errno = ENOMEM;
      rc = setFailure(&f, "Out of memory in a stage's task.\n");
    }
    // What the commit holds goes here and now: a worker may still hold the
    // task itself for a moment, after the caller has gone.
    task->commit = nullptr;
    task.reset();
    lock.lock();
    queue_.pop_front();
    if (rc != 0) {
      first_ = f;
      have_failure_ = true;
      failed_ = true;
    }
    changed_.notify_all();
  }
  // Every task before the failure fail() recorded has committed.
  if (queue_.empty() && have_tail_failure_ && !have_failure_) {
    first_ = tail_failure_;
    have_failure_ = true;
  }
  committing_ = false;
  changed_.notify_all();
}

int OrderedTasks::finish(StageFailure *failure) {
  if (held_) {
    // The only task: on this thread while the pool has no worker yet.
    if (pool_->started()) {
      start_held();
    } else {
      const std::shared_ptr<Task> task = std::move(held_);
      held_ = nullptr;
      run_work(task, 0);
    }
  }
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!committing_) commit_ready(lock);
    if (running_ == 0 && !committing_ && (queue_.empty() || have_failure_)) break;
    changed_.wait(lock);
  }
  finished_ = true;
  // Tasks after a failure are never committed: what they hold goes now,
  // while their owner is still there.
  for (const std::shared_ptr<Task> &task : queue_) {
    task->work = nullptr;
    task->commit = nullptr;
  }
  queue_.clear();
  if (!have_failure_) return 0;
  *failure = first_;
  return -1;
}
