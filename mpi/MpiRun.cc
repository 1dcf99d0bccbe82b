// The collective steps of a VerbamillMPI run over a communicator.

#include "MpiRun.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "FileIo.h"
#include "Routing.h"
#include "WorkFiles.h"

namespace {

// Tags of the messages of gather_results and gather_parts.
constexpr int kTagSize = 1;
// A tag of its own keeps a receive for a size from matching a piece of the same sender.
constexpr int kTagPiece = 2;

// Room for a locale name sent from rank 0.
constexpr int kLocaleNameBytes = 256;

// An exchange record: the word's length (one byte), its count (eight
// bytes, this host's byte order: every rank of a run runs the same
// program), then its bytes.
constexpr std::size_t kRecordHead = 1 + sizeof(std::uint64_t);
// A 255-byte word takes 1 + 8 + 255 = 264 bytes. exchange_words gives each destination at least
// this much room, so the longest word can still be sent.
constexpr std::size_t kMaxRecordBytes = kRecordHead + wordtable::kMaxWordBytes;

// A report of one rank: its failure and its host, sent as bytes.
struct Report {
  // Held by value, text included, because the struct crosses the communicator as raw bytes; a
  // pointer would mean nothing on another rank.
  StageFailure failure;
  char host[kHostNameBytes];
};

// Sends the report of rank from to every rank.
void broadcast_report(Comm &comm, const StageFailure &mine, int from, RankFailure *first) {
  Report report{};
  if (comm.rank() == from) {
    report.failure = mine;
    host_name(report.host);
  }
  // Every rank must pass the same from. It comes from a minimum taken over all ranks, so they
  // agree on it without another message.
  comm.broadcast(&report, sizeof report, from);
  first->rank = from;
  std::memcpy(first->host, report.host, sizeof first->host);
  first->host[sizeof first->host - 1] = '\0';
  first->failure = report.failure;
  first->failure.msg[sizeof first->failure.msg - 1] = '\0';
}

// The lowest rank whose code is nonzero, or -1.
int lowest_failing(Comm &comm, int code) {
  // A rank without a failure offers the number of ranks, which is larger than any rank number.
  // With 5 ranks of which 1 and 3 fail, the minimum of 5, 1, 5, 3, 5 is 1; with no failure it is
  // 5, which becomes -1.
  const int ranks = comm.size();
  const int lowest = comm.min_of_all(code != 0 ? comm.rank() : ranks);
  return lowest < ranks ? lowest : -1;
}

// Appends one record in the layout take_records walks. The pointer is taken after the resize,
// which may move the buffer, and the count goes through memcpy because it starts at an odd offset
// and need not be aligned.
void append_record(std::vector<char> *buf, const WordEntry &e) {
  const std::size_t at = buf->size();
  buf->resize(at + kRecordHead + e.len);
  char *const p = buf->data() + at;
  p[0] = static_cast<char>(static_cast<unsigned char>(e.len));
  std::memcpy(p + 1, &e.count, sizeof e.count);
  std::memcpy(p + kRecordHead, e.word, e.len);
}

// Adds the records of buf[0 .. n) to owned; on a failure sets *failure once
// and drops the rest.
void take_records(const char *buf, std::size_t n, WordTable *owned, bool *failed,
                  StageFailure *failure) {
  std::size_t at = 0;
  while (at + kRecordHead <= n && !*failed) {
    // Read as unsigned: where char is signed, a length of 200 would turn negative and then into a
    // huge size_t.
    const std::size_t len = static_cast<unsigned char>(buf[at]);
    std::uint64_t count;
    std::memcpy(&count, buf + at + 1, sizeof count);
    const char *const word = buf + at + kRecordHead;
    // The table adds the count to a word it already holds, which is how the counts of several
    // ranks are summed. Once an add fails, *failed stays set and later rounds add nothing either.
    if (word_table_add(owned, word, len, count) != 0) {
      setFailure(failure, "out of memory for the words this rank reduces: %s",
                 std::strerror(ENOMEM));
      *failed = true;
    }
    at += kRecordHead + len;
  }
}

// Sends the n bytes at data to rank 0, their size first, then the bytes in
// pieces of at most piece_bytes bytes (tags kTagSize and kTagPiece).
// REQUIRES: 0 < piece_bytes <= INT_MAX.
void send_to_root(Comm &comm, const char *data, std::size_t n, std::size_t piece_bytes) {
  const std::uint64_t size = n;
  comm.send(&size, sizeof size, 0, kTagSize);
  // With n = 10 and piece_bytes = 4 the pieces are 4, 4 and 2 bytes. The receiver works out the
  // same cuts from the size alone, so both sides must use the same piece_bytes. With n = 0 only
  // the size is sent.
  for (std::size_t at = 0; at < n; at += piece_bytes) {
    const std::size_t len = n - at < piece_bytes ? n - at : piece_bytes;
    comm.send(data + at, len, 0, kTagPiece);
  }
}

// The size rank from sends first (send_to_root).
std::uint64_t receive_size(Comm &comm, int from) {
  std::uint64_t size = 0;
  comm.receive(&size, sizeof size, from, kTagSize);
  return size;
}

}  // namespace

void host_name(char *host) {
  // A name that is too long may be cut without a NUL, so the last byte is set whatever the call
  // returned.
  if (::gethostname(host, kHostNameBytes) != 0) std::snprintf(host, kHostNameBytes, "?");
  host[kHostNameBytes - 1] = '\0';
}

// The minimum is the same on every rank, so either all of them return 0 here or all of them enter
// the broadcast. On success *first is left as it was.
int agree_on_failure(Comm &comm, const StageFailure &mine, RankFailure *first) {
  const int from = lowest_failing(comm, mine.code);
  if (from < 0) return 0;
  broadcast_report(comm, mine, from, first);
  return -1;
}

int adopt_root_locale(Comm &comm, LocaleTaker take, RankFailure *first) {
  char names[2][kLocaleNameBytes] = {};
  constexpr int kCategories[2] = {LC_COLLATE, LC_CTYPE};
  StageFailure mine;
  const int rank = comm.rank();
  if (rank == 0) {
    for (int i = 0; i < 2; ++i) {
      const char *const name = std::setlocale(kCategories[i], nullptr);
      // Copied at once, since the next setlocale call may overwrite the string it returned.
      std::snprintf(names[i], sizeof names[i], "%s", name != nullptr ? name : "C");
    }
  }
  comm.broadcast(names, sizeof names, 0);
  if (rank != 0) {
    // Stops at the first category that cannot be set, so the report names that one and is not
    // replaced by a second.
    for (int i = 0; i < 2 && mine.code == 0; ++i) {
      names[i][kLocaleNameBytes - 1] = '\0';
      const bool taken = take != nullptr ? take(rank, kCategories[i], names[i])
                                         : std::setlocale(kCategories[i], names[i]) != nullptr;
      if (!taken) {
        errno = 0;  // status 1
        setFailure(&mine,
                   "rank 0's locale '%s' is not available on this host; install it there, "
                   "or pass the variables that find it (mpirun -x LOCPATH)",
                   names[i]);
      }
    }
  }
  // Rank 0 joins with a code of 0; without its call the other ranks would wait in the agreement.
  return agree_on_failure(comm, mine, first);
}

// Groups the words by destination with a counting sort over indices, leaving the table itself
// untouched, then sends each group in rounds. begin[d] to begin[d + 1] is the group of rank d in
// order, and cursor[d] is the next word of it to send.
int exchange_words(Comm &comm, const WordTable &local, WordTable *owned, std::size_t round_bytes,
                   ExchangeTally *tally, StageFailure *failure) {
  const int ranks = comm.size();
  const auto nr = static_cast<std::size_t>(ranks);
  // The words in order of the rank that reduces them.
  std::vector<std::size_t> begin(nr + 1, 0);
  // Counts are kept one slot up, so that the running sum turns them into start positions: groups
  // of 2, 0 and 3 words give 0, 2, 0, 3 and then 0, 2, 2, 5.
  for (std::size_t i = 0; i < local.used; ++i) {
    const unsigned int hash = word_table_entry(local, i).hash;
    ++begin[static_cast<std::size_t>(routing::reducer_of(hash, ranks)) + 1];
  }
  for (std::size_t d = 0; d < nr; ++d) begin[d + 1] += begin[d];
  std::vector<std::size_t> order(local.used);  // indices of the words in the table
  std::vector<std::size_t> cursor(begin.begin(), begin.end() - 1);
  for (std::size_t i = 0; i < local.used; ++i) {
    const unsigned int hash = word_table_entry(local, i).hash;
    order[cursor[static_cast<std::size_t>(routing::reducer_of(hash, ranks))]++] = i;
  }
  // Filling order moved each cursor to the end of its group; they go back to the start for
  // sending.
  for (std::size_t d = 0; d < nr; ++d) cursor[d] = begin[d];

  // Each destination takes up to budget bytes a round; never less than one
  // record, so that every round moves something.
  std::size_t budget = round_bytes / nr;
  // For example, 100 bytes over 7 ranks is 14 each, too little for a long word, and is raised to
  // the size of one record.
  if (budget < kMaxRecordBytes) budget = kMaxRecordBytes;
  // Counts and displacements are ints. With this cap the shares of all ranks together stay within
  // INT_MAX, for the bytes sent and, when the ranks pass the same round_bytes, for those received.
  if (budget > static_cast<std::size_t>(INT_MAX) / nr)
    budget = static_cast<std::size_t>(INT_MAX) / nr;
  std::vector<char> send;
  std::vector<char> recv;
  std::vector<int> send_counts(nr), send_displs(nr), recv_counts(nr), recv_displs(nr);
  bool failed = false;
  tally->records = local.used;
  tally->rounds = 0;
  for (;;) {
    send.clear();
    bool more = false;
    for (std::size_t d = 0; d < nr; ++d) {
      const std::size_t start = send.size();
      // Only whole records are packed, so a receiver never has to join one from two rounds. A
      // record that does not fit waits at the cursor.
      while (cursor[d] < begin[d + 1] &&
             send.size() - start + kRecordHead + word_table_entry(local, order[cursor[d]]).len <=
                 budget) {
        append_record(&send, word_table_entry(local, order[cursor[d]++]));
      }
      send_displs[d] = static_cast<int>(start);
      send_counts[d] = static_cast<int>(send.size() - start);
      if (cursor[d] < begin[d + 1]) more = true;
    }
    // The byte counts go first, because a rank can lay out its receive buffer only when it knows
    // what each sender has for it.
    comm.exchange_counts(send_counts.data(), recv_counts.data());
    std::size_t total = 0;
    for (std::size_t s = 0; s < nr; ++s) {
      recv_displs[s] = static_cast<int>(total);
      total += static_cast<std::size_t>(recv_counts[s]);
    }
    // At least one byte, so that data() points at real storage even when nothing arrives.
    recv.resize(total > 0 ? total : 1);
    comm.exchange_bytes(send.data(), send_counts.data(), send_displs.data(), recv.data(),
                        recv_counts.data(), recv_displs.data());
    // The senders' blocks lie end to end without gaps, so they can be read as one run of records.
    take_records(recv.data(), total, owned, &failed, failure);
    ++tally->rounds;
    // A rank that has sent everything goes on with zero counts until no rank has words left, and
    // they all leave in the same round. Even empty tables take one round.
    if (!comm.any_of_all(more)) break;
  }
  return failed ? -1 : 0;
}

int gather_results(Comm &comm, const char *lines, std::size_t n, int fd, const char *label,
                   std::size_t piece_bytes, StageFailure *failure) {
  const int rank = comm.rank();
  // Capped on the sending and the receiving side alike, so the cuts still match.
  if (piece_bytes > static_cast<std::size_t>(INT_MAX))
    piece_bytes = static_cast<std::size_t>(INT_MAX);
  if (rank != 0) {
    send_to_root(comm, lines, n, piece_bytes);
    return 0;
  }
  bool failed = false;
  const auto write_piece = [&](const char *data, std::size_t len, int from) {
    if (failed || len == 0) return;
    if (workfiles::write_full(fd, data, len) != 0) {
      // Saved before setFailure and strerror, which may change errno. The code stored below is
      // nonzero in any case, since 0 would read as success.
      const int code = errno;
      setFailure(failure, "cannot write the result %s (the lines of rank %d): %s", label, from,
                 std::strerror(code));
      failure->code = code != 0 ? code : 1;
      failed = true;
    }
  };
  write_piece(lines, n, 0);
  std::vector<char> piece;
  for (int from = 1; from < comm.size(); ++from) {
    const std::uint64_t size = receive_size(comm, from);
    if (size > 0 && piece.empty()) piece.resize(size < piece_bytes ? size : piece_bytes);
    for (std::uint64_t at = 0; at < size; at += piece_bytes) {
      const std::size_t len =
          size - at < piece_bytes ? static_cast<std::size_t>(size - at) : piece_bytes;
      // The buffer was sized for the first rank that had lines; a later rank with more of them may
      // need a larger one.
      if (piece.size() < len) piece.resize(len);
      comm.receive(piece.data(), len, from, kTagPiece);
      write_piece(piece.data(), len, from);
    }
  }
  return failed ? -1 : 0;
}

void broadcast_bytes(Comm &comm, std::string *bytes, std::size_t piece_bytes) {
  if (piece_bytes > static_cast<std::size_t>(INT_MAX)) {
    piece_bytes = static_cast<std::size_t>(INT_MAX);
  }
  std::uint64_t size = bytes->size();
  comm.broadcast(&size, sizeof size, 0);
  // The size just received replaces the local one, and the string must have that length before the
  // pieces are written into it.
  if (comm.rank() != 0) bytes->resize(static_cast<std::size_t>(size));
  for (std::uint64_t at = 0; at < size; at += piece_bytes) {
    const std::size_t len =
        size - at < piece_bytes ? static_cast<std::size_t>(size - at) : piece_bytes;
    comm.broadcast(bytes->data() + at, len, 0);
  }
}

int gather_parts(Comm &comm, const char *part, std::size_t n, std::size_t piece_bytes,
                 PartTaker take, void *ctx) {
  if (piece_bytes > static_cast<std::size_t>(INT_MAX)) {
    piece_bytes = static_cast<std::size_t>(INT_MAX);
  }
  if (comm.rank() != 0) {
    send_to_root(comm, part, n, piece_bytes);
    return 0;
  }
  bool failed = false;
  std::vector<char> whole;
  std::vector<char> dropped;
  for (int from = 1; from < comm.size(); ++from) {
    const std::uint64_t size = receive_size(comm, from);
    bool held = true;
    try {
      // Only this part is lost when memory runs out: held is set anew for each rank, so later
      // parts that fit are still handed to take.
      whole.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc &) {
      held = false;
      failed = true;
    }
    for (std::uint64_t at = 0; at < size; at += piece_bytes) {
      const std::size_t len =
          size - at < piece_bytes ? static_cast<std::size_t>(size - at) : piece_bytes;
      char *into = whole.data() + at;
      // The pieces must still be received, or the sender could block; they overwrite one another
      // in a buffer of one piece.
      if (!held) {
        dropped.resize(len);
        into = dropped.data();
      }
      comm.receive(into, len, from, kTagPiece);
    }
    // whole is reused for the next rank, so take may use the pointer only during the call.
    if (held) take(ctx, from, whole.data(), whole.size());
  }
  // Set last, because the receives in between may change errno.
  if (failed) errno = ENOMEM;
  return failed ? -1 : 0;
}

void share_input_list(Comm &comm, std::vector<RunInput> *inputs, bool *damaged) {
  *damaged = false;
  std::uint64_t len = 0;
  if (comm.rank() == 0) {
    InputListWriter writer(*inputs, kListPieceBytes);
    std::string piece;
    // The empty piece that ends the loop is announced too: its length of 0 is what lets the other
    // ranks stop.
    do {
      writer.next(&piece);
      len = piece.size();
      comm.broadcast(&len, sizeof len, 0);
      if (len > 0) comm.broadcast(piece.data(), piece.size(), 0);
    } while (len > 0);
    return;
  }
  InputListReader reader;
  std::vector<char> piece;
  for (;;) {
    comm.broadcast(&len, sizeof len, 0);
    if (len == 0) break;
    piece.resize(static_cast<std::size_t>(len));
    comm.broadcast(piece.data(), piece.size(), 0);
    // A damaged piece does not end the loop, since this rank must still join the remaining
    // broadcasts.
    if (reader.take(piece.data(), piece.size()) != 0) *damaged = true;
  }
  if (reader.finish(inputs) != 0) *damaged = true;
  // Each rank judges its own copy, and nothing here tells the others, so the caller has to bring
  // the ranks to agree.
  if (*damaged) inputs->clear();
}
