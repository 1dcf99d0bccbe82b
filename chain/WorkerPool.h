// A small pool of worker threads for the chain's threaded stages: tasks run
// in the order they are submitted, each told the number of the worker that
// runs it (so that it can use that worker's own state), and the submitter
// can wait for all of them. No busy waiting: workers sleep on a condition
// variable. Tasks report failures through their own state, never by
// throwing.

#ifndef VERBAMILL_CHAIN_WORKERPOOL_H_
#define VERBAMILL_CHAIN_WORKERPOOL_H_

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

  // Starts up to nthreads workers. When the system cannot start a thread
  // (or has no memory for it), the pool makes do with those it has; with
  // none, submit runs each task on the calling thread as worker 0.
  explicit WorkerPool(int nthreads) {
    for (int i = 0; i < nthreads; ++i) {
      try {
        threads_.emplace_back([this, i] { work(i); });
      } catch (const std::system_error &) {
        break;
      } catch (const std::bad_alloc &) {
        break;
      }
    }
  }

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

  // Number of workers (at least 1: the caller stands in for a pool without
  // threads).
  int size() const { return threads_.empty() ? 1 : static_cast<int>(threads_.size()); }

  // Number of threads the pool runs: 0 when the caller runs every task.
  int threads() const { return static_cast<int>(threads_.size()); }

  // Queues task; it runs on a worker as soon as one is free.
  void submit(Task task) {
    if (threads_.empty()) {
      task(0);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(task));
      ++pending_;
    }
    wake_.notify_one();
  }

  // Blocks until every task submitted so far has finished.
  void wait_all() {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  void work(int worker) {
    for (;;) {
      Task task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, nothing left to do
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task(worker);
      // What the task holds goes before it counts as finished: whoever
      // waits for it may free what that points to.
      task = nullptr;
      {
        std::lock_guard<std::mutex> lock(mu_);
        --pending_;
      }
      idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;  // a task was queued, or the pool stops
  std::condition_variable idle_;  // a task finished
  std::deque<Task> queue_;
  int pending_ = 0;  // queued or running
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

#endif  // VERBAMILL_CHAIN_WORKERPOOL_H_
