// The collective steps of a run over ranks that are threads
// (MpiFakeComm.h): the agreement on the lowest failing rank, the exchange
// of word counts (every word to the rank that reduces it, its counts
// summed, in rounds of any size), the gathers of result lines and of
// parts in rank order, and what rank 0 sends to every rank.

#include "MpiRun.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "MpiFakeComm.h"
#include "Routing.h"
#include "test_support.h"

namespace {

using Counts = std::map<std::string, std::uint64_t>;

// Runs the agreement on five threads and checks the outcome on each of them, not only on those
// that failed. The case with ranks 3 and 1 shows that the rank number decides, not the order in
// which failures are listed.
TEST(MpiRun, EveryRankLearnsTheFailureOfTheLowestFailingRank) {
  const struct {
    const char *label;
    std::vector<int> failing;
    int want;  // -1: none
  } cases[] = {
      {"none fails", {}, -1},
      {"rank 0 fails", {0}, 0},
      {"rank 3 fails", {3}, 3},
      {"ranks 3 and 1 fail", {3, 1}, 1},
  };
  for (const auto &c : cases) {
    std::mutex mu;
    // Each slot starts with rank -1, which agree_on_failure leaves alone when nobody fails; that
    // is the value the first case expects.
    std::vector<RankFailure> seen(5);
    const ThreadRun run = run_thread_ranks(5, [&](Comm &comm) {
      StageFailure mine;
      for (const int r : c.failing) {
        if (r == comm.rank()) setFailure(&mine, "failed on rank %d", r);
      }
      RankFailure first;
      const int rc = agree_on_failure(comm, mine, &first);
      // The ranks are threads that share seen, so the lock is taken only after the collective
      // call. Holding it during the call would block the ranks the call waits for.
      const std::lock_guard<std::mutex> lock(mu);
      seen[static_cast<std::size_t>(comm.rank())] = first;
      return rc;
    });
    for (int r = 0; r < 5; ++r) {
      const RankFailure &f = seen[static_cast<std::size_t>(r)];
      EXPECT_EQ(run.statuses[static_cast<std::size_t>(r)], c.want < 0 ? 0 : -1) << c.label;
      EXPECT_EQ(f.rank, c.want) << c.label << ", rank " << r;
      if (c.want >= 0) {
        EXPECT_EQ(std::string(f.failure.msg), "failed on rank " + std::to_string(c.want))
            << c.label;
        // The ranks are threads of one process, so the name reported by the failing rank must
        // equal the one read here.
        char host[kHostNameBytes];
        host_name(host);
        EXPECT_STREQ(f.host, host) << c.label;
      }
    }
  }
}

// The words of rank r of ranks: every word of the text is on several
// ranks, some words on one only.
std::vector<std::string> words_of_rank(int r) {
  // Rank 0 has w0 to w39 and rank 1 has w0, w2 and so on up to w78, so w6 is on both while w78 is
  // not on rank 0. The 255-byte word makes the largest record.
  std::vector<std::string> words = {"alpha", "beta", "gamma", std::string(255, 'x')};
  for (int i = 0; i < 40; ++i) words.push_back("w" + std::to_string(i * (r + 1)));
  words.push_back("only" + std::to_string(r));
  return words;
}

// Compares the union of the ranks' tables with sums worked out directly, for several numbers of
// ranks and round sizes. A word counts r + 1 on rank r, so that a lost or doubled contribution
// shows: with 3 ranks alpha must come to 1 + 2 + 3 = 6.
TEST(MpiRun, TheExchangeSendsEveryWordToItsReducerWithItsCountsSummed) {
  for (const int ranks : {1, 2, 3, 7}) {
    Counts want;
    for (int r = 0; r < ranks; ++r) {
      for (const std::string &w : words_of_rank(r)) want[w] += static_cast<std::uint64_t>(r + 1);
    }
    // Rounds of 1 and 100 bytes are both raised to one longest record per destination; 1 << 20
    // bytes hold everything these ranks send in a single round.
    for (const std::size_t round : {std::size_t{1}, std::size_t{100}, std::size_t{1} << 20}) {
      const std::string label =
          std::to_string(ranks) + " ranks, rounds of " + std::to_string(round) + " bytes";
      std::mutex mu;
      Counts got;
      std::vector<int> rounds(static_cast<std::size_t>(ranks));
      const ThreadRun run = run_thread_ranks(ranks, [&](Comm &comm) {
        WordTable local;
        WordTable owned;
        if (word_table_init(&local) != 0 || word_table_init(&owned) != 0) return -2;
        for (const std::string &w : words_of_rank(comm.rank())) {
          word_table_add(&local, w.data(), w.size(), static_cast<std::uint64_t>(comm.rank() + 1));
        }
        ExchangeTally tally;
        StageFailure failure;
        const int rc = exchange_words(comm, local, &owned, round, &tally, &failure);
        const std::lock_guard<std::mutex> lock(mu);
        rounds[static_cast<std::size_t>(comm.rank())] = tally.rounds;
        // Each word is checked for its place as well as its count: its hash must route to this
        // rank, and no other rank may have put it into got already.
        for (std::size_t i = 0; i < owned.used; ++i) {
          const WordEntry e = word_table_entry(owned, i);
          EXPECT_EQ(routing::reducer_of(e.hash, ranks), comm.rank()) << label;
          EXPECT_EQ(got.count(std::string(e.word, e.len)), 0u) << label << ": on two ranks";
          got[std::string(e.word, e.len)] = e.count;
        }
        word_table_free(&local);
        word_table_free(&owned);
        return rc;
      });
      EXPECT_EQ(run.statuses, std::vector<int>(static_cast<std::size_t>(ranks), 0)) << label;
      // Equality of the maps catches words that went missing as well as words that should not be
      // there.
      EXPECT_EQ(got, want) << label;
      // Every rank takes part in every round.
      EXPECT_EQ(rounds, std::vector<int>(static_cast<std::size_t>(ranks), rounds[0])) << label;
      // Rank 0's records take 789 bytes. With two ranks a round carries at most 2 * 264 = 528 of
      // them, so a second round is needed.
      if (round == 1 && ranks > 1) {
        EXPECT_GT(rounds[0], 1) << label;  // a record of the longest word per destination
      }
      if (round > 1000) {
        EXPECT_EQ(rounds[0], 1) << label;
      }
    }
  }
}

// Passes the same ranks through gather_results and gather_parts in turn. Both use the same tags,
// so this also shows that the first gather leaves no message behind for the second to pick up.
TEST(MpiRun, Rank0GathersEveryRanksLinesAndPartsInRankOrder) {
  constexpr int kRanks = 4;
  // A line such as "rank 1" with its newline is 7 bytes: it travels as seven pieces, as pieces of
  // 3, 3 and 1, or whole.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
    vmtest::ScratchDir dir;
    const std::string path = dir.file("result");
    std::string parts;
    std::mutex mu;
    const ThreadRun run = run_thread_ranks(kRanks, [&](Comm &comm) {
      // Rank r has r lines: rank 0 none.
      std::string lines;
      for (int i = 0; i < comm.rank(); ++i) lines += "rank " + std::to_string(comm.rank()) + "\n";
      const int fd = comm.rank() == 0 ? ::open(path.c_str(), O_WRONLY | O_CREAT, 0600) : -1;
      StageFailure failure;
      int rc = gather_results(comm, lines.data(), lines.size(), fd, "'result'", piece, &failure);
      if (fd >= 0) ::close(fd);
      // A lambda without captures converts to the plain function pointer PartTaker, so the string
      // it appends to comes in through ctx.
      const PartTaker take = [](void *ctx, int from, const char *part, std::size_t n) {
        *static_cast<std::string *>(ctx) += std::to_string(from) + ":" + std::string(part, n) + ";";
      };
      const std::string mine = "part of " + std::to_string(comm.rank());
      std::string taken;
      if (gather_parts(comm, mine.data(), mine.size(), piece, take, &taken) != 0) rc = -1;
      const std::lock_guard<std::mutex> lock(mu);
      // take runs on rank 0 only; the other ranks' strings stay empty and must not overwrite the
      // result.
      if (comm.rank() == 0) parts = taken;
      return rc;
    });
    EXPECT_EQ(run.statuses, std::vector<int>(kRanks, 0)) << piece;
    // Rank 0 has no lines, so the file starts with those of rank 1. In the parts below rank 0 is
    // absent for another reason: its own part is not handed to take.
    EXPECT_EQ(vmtest::read_file(path), "rank 1\nrank 2\nrank 2\nrank 3\nrank 3\nrank 3\n") << piece;
    EXPECT_EQ(parts, "1:part of 1;2:part of 2;3:part of 3;") << piece;
  }
}

TEST(MpiRun, EveryRankTakesRank0sBytesAndListOfInputs) {
  constexpr int kRanks = 3;
  // The entries differ in name length, with one of 300 bytes and one empty, and the plan fields
  // set below differ too, so a field lost or moved to another entry shows.
  std::vector<RunInput> list = {{"a.txt", {}}, {std::string(300, 'n'), {}}, {"", {}}};
  list[0].plan.size = 12;
  list[1].plan.compressed = 1;
  list[1].plan.reader = 2;
  list[2].plan.whole = 1;
  const std::string bytes(1000, 'b');
  std::mutex mu;
  int same = 0;
  const ThreadRun run = run_thread_ranks(kRanks, [&](Comm &comm) {
    // The other ranks start with a shorter string, which has to grow and be overwritten. Pieces of
    // 7 bytes do not divide 1000: 142 full ones carry 994 bytes and the last one 6.
    std::string mine = comm.rank() == 0 ? bytes : "other";
    broadcast_bytes(comm, &mine, 7);
    std::vector<RunInput> inputs;
    if (comm.rank() == 0) inputs = list;
    // Starts as true, so the test passes only if share_input_list clears it, on rank 0 too.
    bool damaged = true;
    share_input_list(comm, &inputs, &damaged);
    // The sizes are compared first, because the loop indexes both lists by the length of the
    // expected one.
    bool equal = !damaged && mine == bytes && inputs.size() == list.size();
    for (std::size_t i = 0; equal && i < list.size(); ++i) {
      equal = inputs[i].name == list[i].name && inputs[i].plan.size == list[i].plan.size &&
              inputs[i].plan.whole == list[i].plan.whole &&
              inputs[i].plan.compressed == list[i].plan.compressed &&
              inputs[i].plan.reader == list[i].plan.reader;
    }
    const std::lock_guard<std::mutex> lock(mu);
    if (equal) ++same;
    return 0;
  });
  // Rank 0 is counted as well: sending must leave its own bytes and list unchanged.
  EXPECT_EQ(same, kRanks);
}

}  // namespace
