// A small pool of worker threads for the chain's threaded stages, started
// as the work needs them: tasks run in the order they are submitted, each
// told the number of the worker that runs it (so that it can use that
// worker's own state), and the submitter can wait for all of them. No busy waiting: workers sleep
// on a condition variable. Tasks report failures through their own state, never by throwing.

#ifndef VERBAMILL_REDUCER_WORKERPOOL_H_
#define VERBAMILL_REDUCER_WORKERPOOL_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

class WorkerPool {
 public:
  using Task = std::function<void(int worker)>;

  // A pool of up to nthreads workers, each started when a task is submitted
  // while every worker started is busy: a run with little to do starts few
  // of them. When the system cannot start a thread (or has no memory for
  // it), the pool makes do with those it has; with none (or nthreads 0),
  // submit runs each task on the calling thread as worker 0.
  explicit WorkerPool(int nthreads) : limit_(nthreads > 0 ? nthreads : 0) {}

  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : threads_) t.join();
  }

  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;

  // Number of workers a task may be told (at least 1: the caller stands in
  // for a pool without threads). Workers are numbered from 0.
  int size() const { return limit_ > 0 ? limit_ : 1; }

  // Number of threads the pool may run: 0 when the caller runs every task.
  int threads() const { return limit_; }

  // Whether a worker has been started: while none has, no task runs
  // anywhere but on the threads that submit them.
  bool started() {
    std::lock_guard<std::mutex> lock(mu_);
    return !threads_.empty();
  }

  // Queues task; it runs on a worker as soon as one is free.
  void submit(Task task) {
    std::unique_lock<std::mutex> lock(mu_);
    // The queued tasks take the waiting workers first.
    if (queue_.size() >= waiting_ && !exhausted_ &&
        threads_.size() < static_cast<std::size_t>(limit_)) {
      start_worker();
    }
    if (threads_.empty()) {
      lock.unlock();
      task(0);
      return;
    }
    queue_.push_back(std::move(task));
    ++pending_;
    lock.unlock();
    wake_.notify_one();
  }

  // Blocks until every task submitted so far has finished.
  void wait_all() {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  // Starts the next worker, unless the system refuses. REQUIRES: mu_ held.
  void start_worker() {
    const int worker = static_cast<int>(threads_.size());
    try {
      threads_.emplace_back([this, worker] { work(worker); });
    } catch (const std::system_error &) {
      exhausted_ = true;
    } catch (const std::bad_alloc &) {
      exhausted_ = true;
    }
  }

  void work(int worker) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++waiting_;
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --waiting_;
      if (queue_.empty()) return;  // stopping, nothing left to do
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task(worker);
      // What the task holds goes before it counts as finished: whoever
      // waits for it may free what that points to.
      task = nullptr;
      lock.lock();
      --pending_;
      idle_.notify_all();
    }
  }

  const int limit_;
  std::mutex mu_;
  std::condition_variable wake_;  // a task was queued, or the pool stops
  std::condition_variable idle_;  // a task finished
  std::deque<Task> queue_;
  std::size_t waiting_ = 0;  // workers waiting for a task
  int pending_ = 0;          // queued or running
  bool stopping_ = false;
  bool exhausted_ = false;  // the system refused a thread: no more are tried
  std::vector<std::thread> threads_;
};

#endif  // VERBAMILL_REDUCER_WORKERPOOL_H_
