// A communicator over threads: every collective operation is a meeting of
// all ranks, where each rank posts what it brings and, once all have
// posted, takes what it needs from the others' posts; a second meeting
// keeps the posts in place until every rank has taken its part. Messages
// of send and receive wait in queues, one for each sender, receiver and
// tag.

#include "MpiFakeComm.h"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

namespace {

// Thrown through a rank's thread when the job is aborted.
struct JobAborted {};

// memcpy of n bytes, also of none from or to no buffer.
void copy_bytes(void *to, const void *from, std::size_t n) {
  if (n > 0) std::memcpy(to, from, n);
}

// What a rank brings to a collective operation.
struct Post {
  const void *data = nullptr;
  const int *counts = nullptr;
  const int *displs = nullptr;
  std::int64_t value = 0;
};

struct World {
  explicit World(int n) : ranks(n), posts(static_cast<std::size_t>(n)) {}

  const int ranks;
  std::mutex mu;
  std::condition_variable changed;
  int arrived = 0;
  std::uint64_t meeting = 0;
  bool aborted = false;
  int abort_status = 0;
  std::vector<Post> posts;
  std::map<std::tuple<int, int, int>, std::deque<std::vector<char>>> mail;  // from, to, tag
};

class ThreadComm final : public Comm {
 public:
  ThreadComm(World *world, int rank) : w_(world), rank_(rank) {}

  int rank() const override { return rank_; }
  int size() const override { return w_->ranks; }

  void broadcast(void *data, std::size_t n, int root) override {
    post({data});
    if (rank_ != root) copy_bytes(data, at(root).data, n);
    meet();
  }

  void gather(const void *mine, std::size_t n, void *all, int root) override {
    post({mine});
    if (rank_ == root) {
      for (int r = 0; r < w_->ranks; ++r) {
        copy_bytes(static_cast<char *>(all) + static_cast<std::size_t>(r) * n, at(r).data, n);
      }
    }
    meet();
  }

  int min_of_all(int value) override {
    post({nullptr, nullptr, nullptr, value});
    std::int64_t least = value;
    for (int r = 0; r < w_->ranks; ++r) least = std::min(least, at(r).value);
    meet();
    return static_cast<int>(least);
  }

  bool any_of_all(bool value) override {
    post({nullptr, nullptr, nullptr, value ? 1 : 0});
    bool any = false;
    for (int r = 0; r < w_->ranks; ++r) any = any || at(r).value != 0;
    meet();
    return any;
  }

  std::uint64_t sum_on(std::uint64_t value, int root) override {
    post({nullptr, nullptr, nullptr, static_cast<std::int64_t>(value)});
    std::uint64_t sum = 0;
    for (int r = 0; r < w_->ranks; ++r) sum += static_cast<std::uint64_t>(at(r).value);
    meet();
    return rank_ == root ? sum : 0;
  }

  void exchange_counts(const int *send, int *recv) override {
    post({send});
    for (int s = 0; s < w_->ranks; ++s) recv[s] = static_cast<const int *>(at(s).data)[rank_];
    meet();
  }

  void exchange_bytes(const char *send, const int *send_counts, const int *send_displs, char *recv,
                      const int *recv_counts, const int *recv_displs) override {
    post({send, send_counts, send_displs});
    for (int s = 0; s < w_->ranks; ++s) {
      const Post &p = at(s);
      if (p.counts[rank_] != recv_counts[s]) std::abort();  // a broken exchange of counts
      if (recv_counts[s] == 0) continue;
      std::memcpy(recv + recv_displs[s], static_cast<const char *>(p.data) + p.displs[rank_],
                  static_cast<std::size_t>(recv_counts[s]));
    }
    meet();
  }

  void send(const void *data, std::size_t n, int to, int tag) override {
    const std::lock_guard<std::mutex> lock(w_->mu);
    if (w_->aborted) throw JobAborted{};
    const char *const bytes = static_cast<const char *>(data);
    w_->mail[{rank_, to, tag}].emplace_back(bytes, bytes + n);
    w_->changed.notify_all();
  }

  void receive(void *data, std::size_t n, int from, int tag) override {
    std::unique_lock<std::mutex> lock(w_->mu);
    auto &queue = w_->mail[{from, rank_, tag}];
    w_->changed.wait(lock, [&] { return w_->aborted || !queue.empty(); });
    if (w_->aborted) throw JobAborted{};
    if (queue.front().size() != n) std::abort();  // a message of another size than asked
    copy_bytes(data, queue.front().data(), n);
    queue.pop_front();
  }

  [[noreturn]] void abort(int status) override {
    {
      const std::lock_guard<std::mutex> lock(w_->mu);
      if (!w_->aborted) w_->abort_status = status;
      w_->aborted = true;
      w_->changed.notify_all();
    }
    throw JobAborted{};
  }

 private:
  // Posts what this rank brings and waits until every rank has.
  void post(const Post &p) {
    {
      const std::lock_guard<std::mutex> lock(w_->mu);
      w_->posts[static_cast<std::size_t>(rank_)] = p;
    }
    meet();
  }

  // Rank r's post of the operation under way.
  const Post &at(int r) const { return w_->posts[static_cast<std::size_t>(r)]; }

  // Waits until every rank has come to this meeting.
  void meet() {
    std::unique_lock<std::mutex> lock(w_->mu);
    if (w_->aborted) throw JobAborted{};
    const std::uint64_t mine = w_->meeting;
    if (++w_->arrived == w_->ranks) {
      w_->arrived = 0;
      ++w_->meeting;
      w_->changed.notify_all();
      return;
    }
    w_->changed.wait(lock, [&] { return w_->aborted || w_->meeting != mine; });
    if (w_->meeting == mine) throw JobAborted{};
  }

  World *const w_;
  const int rank_;
};

}  // namespace

ThreadRun run_thread_ranks(int ranks, const std::function<int(Comm &)> &body) {
  World world(ranks);
  ThreadRun run;
  run.statuses.assign(static_cast<std::size_t>(ranks), 0);
  std::vector<std::thread> threads;
  for (int r = 0; r < ranks; ++r) {
    threads.emplace_back([&world, &run, &body, r] {
      ThreadComm comm(&world, r);
      try {
        run.statuses[static_cast<std::size_t>(r)] = body(comm);
      } catch (const JobAborted &) {
        run.statuses[static_cast<std::size_t>(r)] = -1;
      }
    });
  }
  for (std::thread &t : threads) t.join();
  if (world.aborted) {
    run.aborted = true;
    for (int &status : run.statuses) status = world.abort_status;
  }
  return run;
}
