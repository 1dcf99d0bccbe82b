// Tests of ordered completion over a worker pool: commits in submission
// order whatever order the works end in, the look-ahead bound, the first
// failure in order once no task runs, and the pool without threads.

#include "Ordered.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "WorkerPool.h"
#include "test_support.h"

namespace {

// A gate the works of chosen tasks wait at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    open_cv_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    open_cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable open_cv_;
  bool open_ = false;
};

StageFailure failure_of(const char *text) {
  StageFailure f;
  errno = EIO;
  setFailure(&f, "%s", text);
  return f;
}

struct Where {
  const char *label;
  int threads;
  OrderedTasks::CommitOn commit;
};
constexpr Where kWheres[] = {
    {"no threads", 0, OrderedTasks::CommitOn::kAnyThread},
    {"four threads, commits anywhere", 4, OrderedTasks::CommitOn::kAnyThread},
    {"four threads, commits by the submitter", 4, OrderedTasks::CommitOn::kSubmitter},
};

TEST(Ordered, CommitsComeInSubmissionOrderWhateverOrderTheWorksEndIn) {
  for (const Where &w : kWheres) {
    WorkerPool pool(w.threads);
    std::vector<int> committed;
    std::mutex mu;
    Gate first;  // the first task's work ends last
    {
      OrderedTasks tasks(&pool, w.commit, 8);
      for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(tasks.submit(
            [i, &first, &w](int, StageFailure *) {
              if (i == 0 && w.threads > 0) first.wait();
              return 0;
            },
            [i, &committed, &mu](StageFailure *) {
              std::lock_guard<std::mutex> lock(mu);
              committed.push_back(i);
              return 0;
            }))
            << w.label;
      }
      first.open();
      StageFailure f;
      EXPECT_EQ(tasks.finish(&f), 0) << w.label;
    }
    EXPECT_EQ(committed, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7})) << w.label;
  }
}

TEST(Ordered, NoMoreThanTheLookAheadAreInFlight) {
  WorkerPool pool(4);
  constexpr int kLookAhead = 3;
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  OrderedTasks tasks(&pool, OrderedTasks::CommitOn::kAnyThread, kLookAhead);
  for (int i = 0; i < 50; ++i) {
    // Counted from the submit to the commit: what the look-ahead bounds.
    const int now = ++in_flight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    ASSERT_TRUE(tasks.submit([](int, StageFailure *) { return 0; },
                             [&in_flight](StageFailure *) {
                               --in_flight;
                               return 0;
                             }));
  }
  StageFailure f;
  EXPECT_EQ(tasks.finish(&f), 0);
  EXPECT_LE(most.load(), kLookAhead + 1);  // the one being submitted, and those waiting
  EXPECT_EQ(in_flight.load(), 0);
}

TEST(Ordered, TheFirstFailureInOrderIsReportedOnceNoTaskRuns) {
  for (const Where &w : kWheres) {
    WorkerPool pool(w.threads);
    Gate early;  // the failing earlier task ends after the later one failed
    std::atomic<bool> later_ran{false};
    std::vector<int> committed;
    std::mutex mu;
    OrderedTasks tasks(&pool, w.commit, 8);
    const auto commit = [&committed, &mu](int i) {
      return [i, &committed, &mu](StageFailure *) {
        std::lock_guard<std::mutex> lock(mu);
        committed.push_back(i);
        return 0;
      };
    };
    ASSERT_TRUE(tasks.submit([](int, StageFailure *) { return 0; }, commit(0)));
    ASSERT_TRUE(tasks.submit(
        [&early, &w](int, StageFailure *f) {
          if (w.threads > 0) early.wait();
          *f = failure_of("task 1 failed");
          return -1;
        },
        commit(1)));
    // With threads the later task fails first; it is reported only if no
    // earlier one fails.
    const bool submitted = tasks.submit(
        [&later_ran, &early](int, StageFailure *f) {
          later_ran = true;
          early.open();
          *f = failure_of("task 2 failed");
          return -1;
        },
        commit(2));
    if (w.threads == 0) {
      EXPECT_FALSE(submitted) << w.label << ": refused after a failure";
    }
    early.open();
    StageFailure f;
    EXPECT_EQ(tasks.finish(&f), -1) << w.label;
    EXPECT_STREQ(f.msg, "task 1 failed") << w.label;
    EXPECT_EQ(f.code, EIO) << w.label;
    EXPECT_EQ(committed, std::vector<int>{0}) << w.label << ": nothing after the failure commits";
    EXPECT_FALSE(tasks.submit(nullptr, nullptr)) << w.label;
  }
}

TEST(Ordered, ACommitThatFailsStopsTheCommitsAfterIt) {
  WorkerPool pool(3);
  std::vector<int> committed;
  std::mutex mu;
  OrderedTasks tasks(&pool, OrderedTasks::CommitOn::kSubmitter, 6);
  for (int i = 0; i < 6; ++i) {
    tasks.submit([](int, StageFailure *) { return 0; },
                 [i, &committed, &mu](StageFailure *f) {
                   std::lock_guard<std::mutex> lock(mu);
                   committed.push_back(i);
                   if (i != 2) return 0;
                   *f = failure_of("commit 2 failed");
                   return -1;
                 });
  }
  StageFailure f;
  EXPECT_EQ(tasks.finish(&f), -1);
  EXPECT_STREQ(f.msg, "commit 2 failed");
  EXPECT_EQ(committed, (std::vector<int>{0, 1, 2}));
}

TEST(Ordered, TheSubmittersOwnFailureComesAfterWhatItSubmittedBefore) {
  for (const Where &w : kWheres) {
    WorkerPool pool(w.threads);
    std::vector<int> committed;
    std::mutex mu;
    OrderedTasks tasks(&pool, w.commit, 4);
    for (int i = 0; i < 3; ++i) {
      tasks.submit([](int, StageFailure *) { return 0; },
                   [i, &committed, &mu](StageFailure *) {
                     std::lock_guard<std::mutex> lock(mu);
                     committed.push_back(i);
                     return 0;
                   });
    }
    tasks.fail(failure_of("a read failed"));
    EXPECT_TRUE(tasks.failed()) << w.label;
    EXPECT_FALSE(tasks.submit([](int, StageFailure *) { return 0; }, nullptr)) << w.label;
    StageFailure f;
    EXPECT_EQ(tasks.finish(&f), -1) << w.label;
    EXPECT_STREQ(f.msg, "a read failed") << w.label;
    EXPECT_EQ(committed, (std::vector<int>{0, 1, 2})) << w.label;
  }
}

TEST(Ordered, APoolWithoutThreadsRunsEveryTaskOnTheSubmittingThread) {
  WorkerPool pool(0);
  const std::thread::id me = std::this_thread::get_id();
  bool elsewhere = false;
  OrderedTasks tasks(&pool, OrderedTasks::CommitOn::kAnyThread);
  for (int i = 0; i < 5; ++i) {
    tasks.submit(
        [&](int worker, StageFailure *) {
          elsewhere = elsewhere || std::this_thread::get_id() != me || worker != 0;
          return 0;
        },
        [&](StageFailure *) {
          elsewhere = elsewhere || std::this_thread::get_id() != me;
          return 0;
        });
  }
  StageFailure f;
  EXPECT_EQ(tasks.finish(&f), 0);
  EXPECT_FALSE(elsewhere);
}

// A stage of one task runs it where finish is called, starting no worker;
// with a second task both go to the workers. Either way each work runs once
// and the commits come in order.
TEST(Ordered, ALoneTaskRunsOnTheFinishingThreadAndTwoGoToTheWorkers) {
  struct Case {
    const char *label;
    int tasks;
    bool on_caller;
  };
  constexpr Case kCases[] = {{"one task", 1, true}, {"two tasks", 2, false}};
  for (const Case &c : kCases) {
    WorkerPool pool(4);
    const std::thread::id me = std::this_thread::get_id();
    std::vector<int> committed;
    std::atomic<int> here{0};
    Gate both;  // the works end once every task is submitted
    OrderedTasks tasks(&pool, OrderedTasks::CommitOn::kAnyThread);
    for (int i = 0; i < c.tasks; ++i) {
      ASSERT_TRUE(tasks.submit(
          [&](int, StageFailure *) {
            if (std::this_thread::get_id() == me) {
              ++here;
            } else {
              both.wait();
            }
            return 0;
          },
          [i, &committed](StageFailure *) {
            committed.push_back(i);
            return 0;
          }))
          << c.label;
    }
    both.open();
    StageFailure f;
    EXPECT_EQ(tasks.finish(&f), 0) << c.label;
    EXPECT_EQ(here.load(), c.on_caller ? 1 : 0) << c.label;
    EXPECT_EQ(pool.started(), !c.on_caller) << c.label;
    EXPECT_EQ(committed.size(), static_cast<std::size_t>(c.tasks)) << c.label;
  }
}

TEST(Ordered, WhatACommitHoldsIsReleasedBeforeFinishReturns) {
  // A task's captures may point at its owner's state: they must be gone
  // once finish returns, also for tasks dropped after a failure.
  auto held = std::make_shared<int>(0);
  {
    WorkerPool pool(4);
    OrderedTasks tasks(&pool, OrderedTasks::CommitOn::kAnyThread, 8);
    for (int i = 0; i < 8; ++i) {
      tasks.submit(
          [i](int, StageFailure *f) {
            if (i != 3) return 0;
            *f = failure_of("task 3 failed");
            return -1;
          },
          [held](StageFailure *) { return 0; });
    }
    StageFailure f;
    EXPECT_EQ(tasks.finish(&f), -1);
    EXPECT_EQ(held.use_count(), 1);
  }
}

}  // namespace
