// Checks the work files a VerbamillChain run left in ./tmp under the locale
// of the environment: every batch file and every shuffle file sorted by the
// locale's collation (strcoll, ties between different lines by their bytes),
// and the shuffle files together holding exactly the records of the map
// file. Counted records ("word N", of a combining run) are sorted by their
// key, the line "word 1", and then by their bytes; the shuffle files must
// then hold each word's count of the map file, and may hold counted lines
// only when the map file does. Prints one line and exits 0 when all holds,
// 1 when not, 2 for a bad command line.
//
// Usage: check_workfiles REDUCERS

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_map>

namespace {

// The occurrences of each record key in a set of lines.
using Counts = std::unordered_map<std::string, long long>;

constexpr int kUsageStatus = 2;

// A line's record key and the occurrences it stands for: "word N" gives
// "word 1" and N; any other line (a record cut at the line length, say)
// is its own key and stands for one.
std::string record_key(const std::string &line, long long *count) {
  const std::size_t space = line.rfind(' ');
  *count = 1;
  if (space == std::string::npos || space == 0 || space + 1 == line.size() ||
      line.find_first_not_of("0123456789", space + 1) != std::string::npos) {
    return line;
  }
  *count = std::atoll(line.c_str() + space + 1);
  return line.substr(0, space) + " 1";
}

// The order the chain sorts its lines in: strcoll of their record keys, and
// the bytes where strcoll finds two different lines equal.
int line_order(const std::string &a, const std::string &b) {
  long long n = 0;
  const int c = std::strcoll(record_key(a, &n).c_str(), record_key(b, &n).c_str());
  return c != 0 ? c : a.compare(b);
}

// Adds the occurrences of the lines of path to counts (when given) and
// their number to *n; sets *counted when a line stands for more or fewer
// than one. False when the file cannot be opened. With sorted, reports the
// first line that comes before the one above it, and then clears *sorted.
bool read_sorted(const std::string &path, Counts *counts, bool *counted, bool *sorted,
                 long long *n) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string prev, line;
  bool first = true;
  while (std::getline(in, line)) {
    if (sorted != nullptr && !first && *sorted && prev != line && line_order(prev, line) > 0) {
      std::printf("not sorted: %s: '%s' after '%s'\n", path.c_str(), line.c_str(), prev.c_str());
      *sorted = false;
    }
    long long count = 0;
    const std::string key = record_key(line, &count);
    if (counts != nullptr) (*counts)[key] += count;
    *counted = *counted || count != 1;
    ++*n;
    prev.swap(line);
    first = false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s REDUCERS\n", argv[0]);
    return kUsageStatus;
  }
  std::setlocale(LC_ALL, "");
  const int reducers = std::atoi(argv[1]);
  if (reducers < 1) {
    std::fprintf(stderr, "%s: REDUCERS must be a positive number, not '%s'\n", argv[0], argv[1]);
    return kUsageStatus;
  }
  bool sorted = true;
  long long batch_lines = 0, shuffle_lines = 0, map_lines = 0;
  int batches = 0;
  Counts shuffled, mapped;
  bool batch_counted = false, shuffle_counted = false, map_counted = false;
  for (int r = 0; r < reducers; ++r) {
    for (int b = 0;; ++b) {
      const std::string name =
          "tmp/_batch_r" + std::to_string(r) + "_" + std::to_string(b) + ".tmp";
      if (!read_sorted(name, nullptr, &batch_counted, &sorted, &batch_lines)) break;
      ++batches;
    }
    if (!read_sorted("tmp/_suffle_" + std::to_string(r) + ".tmp", &shuffled, &shuffle_counted,
                     &sorted, &shuffle_lines)) {
      std::printf("missing shuffle file of reducer %d\n", r);
      return 1;
    }
  }
  // The map file is in input order.
  if (!read_sorted("tmp/_map.tmp", &mapped, &map_counted, nullptr, &map_lines)) {
    std::printf("missing map file tmp/_map.tmp\n");
    return 1;
  }
  const bool same = mapped == shuffled && batch_lines == shuffle_lines &&
                    (map_counted || (!batch_counted && !shuffle_counted));
  std::printf("%s: %d batch files, %lld map records, %lld shuffle lines, %s, %s\n",
              same && sorted ? "ok" : "FAILED", batches, map_lines, shuffle_lines,
              sorted ? "all sorted" : "NOT SORTED", same ? "same records" : "RECORDS DIFFER");
  return same && sorted ? 0 : 1;
}
