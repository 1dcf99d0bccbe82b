// The collective steps of a VerbamillMPI run over MPI_COMM_WORLD.

#include "MpiRun.h"

#include <mpi.h>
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
constexpr int kTagPiece = 2;

// Room for a locale name sent from rank 0.
constexpr int kLocaleNameBytes = 256;

// An exchange record: the word's length (one byte), its count (eight
// bytes, this host's byte order: every rank of a run runs the same
// program), then its bytes.
constexpr std::size_t kRecordHead = 1 + sizeof(std::uint64_t);
constexpr std::size_t kMaxRecordBytes = kRecordHead + wordtable::kMaxWordBytes;

// A report of one rank: its failure and its host, sent as bytes.
struct Report {
  StageFailure failure;
  char host[kHostNameBytes];
};

// Sends the report of rank from to every rank.
void broadcast_report(const StageFailure &mine, int from, RankFailure *first) {
  Report report{};
  if (mpi_rank() == from) {
    report.failure = mine;
    host_name(report.host);
  }
  MPI_Bcast(&report, static_cast<int>(sizeof report), MPI_BYTE, from, MPI_COMM_WORLD);
  first->rank = from;
  std::memcpy(first->host, report.host, sizeof first->host);
  first->host[sizeof first->host - 1] = '\0';
  first->failure = report.failure;
  first->failure.msg[sizeof first->failure.msg - 1] = '\0';
}

// The lowest rank whose code is nonzero, or -1.
int lowest_failing(int code) {
  const int ranks = mpi_ranks();
  const int mine = code != 0 ? mpi_rank() : ranks;
  int lowest = ranks;
  MPI_Allreduce(&mine, &lowest, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  return lowest < ranks ? lowest : -1;
}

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
    const std::size_t len = static_cast<unsigned char>(buf[at]);
    std::uint64_t count;
    std::memcpy(&count, buf + at + 1, sizeof count);
    const char *const word = buf + at + kRecordHead;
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
void send_to_root(const char *data, std::size_t n, std::size_t piece_bytes) {
  const std::uint64_t size = n;
  MPI_Send(&size, 1, MPI_UINT64_T, 0, kTagSize, MPI_COMM_WORLD);
  for (std::size_t at = 0; at < n; at += piece_bytes) {
    const std::size_t len = n - at < piece_bytes ? n - at : piece_bytes;
    MPI_Send(data + at, static_cast<int>(len), MPI_BYTE, 0, kTagPiece, MPI_COMM_WORLD);
  }
}

}  // namespace

int mpi_rank() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  return rank;
}

int mpi_ranks() {
  int ranks = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  return ranks;
}

void host_name(char *host) {
  if (::gethostname(host, kHostNameBytes) != 0) std::snprintf(host, kHostNameBytes, "?");
  host[kHostNameBytes - 1] = '\0';
}

int agree_on_failure(const StageFailure &mine, RankFailure *first) {
  const int from = lowest_failing(mine.code);
  if (from < 0) return 0;
  broadcast_report(mine, from, first);
  return -1;
}

int adopt_root_locale(RankFailure *first) {
  char names[2][kLocaleNameBytes] = {};
  constexpr int kCategories[2] = {LC_COLLATE, LC_CTYPE};
  StageFailure mine;
  if (mpi_rank() == 0) {
    for (int i = 0; i < 2; ++i) {
      const char *const name = std::setlocale(kCategories[i], nullptr);
      std::snprintf(names[i], sizeof names[i], "%s", name != nullptr ? name : "C");
    }
  }
  MPI_Bcast(names, static_cast<int>(sizeof names), MPI_BYTE, 0, MPI_COMM_WORLD);
  if (mpi_rank() != 0) {
    for (int i = 0; i < 2 && mine.code == 0; ++i) {
      names[i][kLocaleNameBytes - 1] = '\0';
      if (std::setlocale(kCategories[i], names[i]) == nullptr) {
        errno = 0;  // status 1
        setFailure(&mine,
                   "rank 0's locale '%s' is not available on this host; install it there, "
                   "or pass the variables that find it (mpirun -x LOCPATH)",
                   names[i]);
      }
    }
  }
  return agree_on_failure(mine, first);
}

int exchange_words(const WordTable &local, WordTable *owned, std::size_t round_bytes,
                   ExchangeTally *tally, StageFailure *failure) {
  const int ranks = mpi_ranks();
  const auto nr = static_cast<std::size_t>(ranks);
  // The words in order of the rank that reduces them.
  std::vector<std::size_t> begin(nr + 1, 0);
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
  for (std::size_t d = 0; d < nr; ++d) cursor[d] = begin[d];

  // Each destination takes up to budget bytes a round; never less than one
  // record, so that every round moves something.
  std::size_t budget = round_bytes / nr;
  if (budget < kMaxRecordBytes) budget = kMaxRecordBytes;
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
    int more = 0;
    for (std::size_t d = 0; d < nr; ++d) {
      const std::size_t start = send.size();
      while (cursor[d] < begin[d + 1] &&
             send.size() - start + kRecordHead + word_table_entry(local, order[cursor[d]]).len <=
                 budget) {
        append_record(&send, word_table_entry(local, order[cursor[d]++]));
      }
      send_displs[d] = static_cast<int>(start);
      send_counts[d] = static_cast<int>(send.size() - start);
      if (cursor[d] < begin[d + 1]) more = 1;
    }
    MPI_Alltoall(send_counts.data(), 1, MPI_INT, recv_counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
    std::size_t total = 0;
    for (std::size_t s = 0; s < nr; ++s) {
      recv_displs[s] = static_cast<int>(total);
      total += static_cast<std::size_t>(recv_counts[s]);
    }
    recv.resize(total > 0 ? total : 1);
    MPI_Alltoallv(send.data(), send_counts.data(), send_displs.data(), MPI_BYTE, recv.data(),
                  recv_counts.data(), recv_displs.data(), MPI_BYTE, MPI_COMM_WORLD);
    take_records(recv.data(), total, owned, &failed, failure);
    ++tally->rounds;
    int any_more = 0;
    MPI_Allreduce(&more, &any_more, 1, MPI_INT, MPI_LOR, MPI_COMM_WORLD);
    if (any_more == 0) break;
  }
  return failed ? -1 : 0;
}

int gather_results(const char *lines, std::size_t n, int fd, const char *label,
                   std::size_t piece_bytes, LinesHook after_own_lines, StageFailure *failure) {
  const int rank = mpi_rank();
  if (piece_bytes > static_cast<std::size_t>(INT_MAX))
    piece_bytes = static_cast<std::size_t>(INT_MAX);
  if (rank != 0) {
    send_to_root(lines, n, piece_bytes);
    return 0;
  }
  bool failed = false;
  const auto write_piece = [&](const char *data, std::size_t len, int from) {
    if (failed || len == 0) return;
    if (workfiles::write_full(fd, data, len) != 0) {
      const int code = errno;
      setFailure(failure, "cannot write the result %s (the lines of rank %d): %s", label, from,
                 std::strerror(code));
      failure->code = code != 0 ? code : 1;
      failed = true;
    }
  };
  write_piece(lines, n, 0);
  if (after_own_lines != nullptr) after_own_lines();
  std::vector<char> piece;
  for (int from = 1; from < mpi_ranks(); ++from) {
    std::uint64_t size = 0;
    MPI_Recv(&size, 1, MPI_UINT64_T, from, kTagSize, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    if (size > 0 && piece.empty()) piece.resize(size < piece_bytes ? size : piece_bytes);
    for (std::uint64_t at = 0; at < size; at += piece_bytes) {
      const std::size_t len =
          size - at < piece_bytes ? static_cast<std::size_t>(size - at) : piece_bytes;
      if (piece.size() < len) piece.resize(len);
      MPI_Recv(piece.data(), static_cast<int>(len), MPI_BYTE, from, kTagPiece, MPI_COMM_WORLD,
               MPI_STATUS_IGNORE);
      write_piece(piece.data(), len, from);
    }
  }
  return failed ? -1 : 0;
}

void broadcast_bytes(std::string *bytes, std::size_t piece_bytes) {
  if (piece_bytes > static_cast<std::size_t>(INT_MAX)) {
    piece_bytes = static_cast<std::size_t>(INT_MAX);
  }
  std::uint64_t size = bytes->size();
  MPI_Bcast(&size, 1, MPI_UINT64_T, 0, MPI_COMM_WORLD);
  if (mpi_rank() != 0) bytes->resize(static_cast<std::size_t>(size));
  for (std::uint64_t at = 0; at < size; at += piece_bytes) {
    const std::size_t len =
        size - at < piece_bytes ? static_cast<std::size_t>(size - at) : piece_bytes;
    MPI_Bcast(bytes->data() + at, static_cast<int>(len), MPI_BYTE, 0, MPI_COMM_WORLD);
  }
}

int gather_parts(const char *part, std::size_t n, std::size_t piece_bytes, PartTaker take,
                 void *ctx) {
  if (piece_bytes > static_cast<std::size_t>(INT_MAX)) {
    piece_bytes = static_cast<std::size_t>(INT_MAX);
  }
  if (mpi_rank() != 0) {
    send_to_root(part, n, piece_bytes);
    return 0;
  }
  bool failed = false;
  std::vector<char> whole;
  std::vector<char> dropped;
  for (int from = 1; from < mpi_ranks(); ++from) {
    std::uint64_t size = 0;
    MPI_Recv(&size, 1, MPI_UINT64_T, from, kTagSize, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    bool held = true;
    try {
      whole.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc &) {
      held = false;
      failed = true;
    }
    for (std::uint64_t at = 0; at < size; at += piece_bytes) {
      const std::size_t len =
          size - at < piece_bytes ? static_cast<std::size_t>(size - at) : piece_bytes;
      char *into = whole.data() + at;
      if (!held) {
        dropped.resize(len);
        into = dropped.data();
      }
      MPI_Recv(into, static_cast<int>(len), MPI_BYTE, from, kTagPiece, MPI_COMM_WORLD,
               MPI_STATUS_IGNORE);
    }
    if (held) take(ctx, from, whole.data(), whole.size());
  }
  if (failed) errno = ENOMEM;
  return failed ? -1 : 0;
}
