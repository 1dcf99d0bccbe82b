// Checks the work files a VerbamillChain run left in ./tmp under the locale
// of the environment: every batch file and every shuffle file sorted by the
// locale's collation (strcoll, ties between different lines by their bytes),
// and the shuffle files together holding exactly the records of the map
// file. Prints one line and exits 0 when all holds, 1 when not, 2 for a bad
// command line.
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

using Multiset = std::unordered_map<std::string, long long>;

constexpr int kUsageStatus = 2;

// The order the chain sorts its lines in: strcoll, and the bytes where
// strcoll finds two different lines equal.
int line_order(const std::string &a, const std::string &b) {
  const int c = std::strcoll(a.c_str(), b.c_str());
  return c != 0 ? c : a.compare(b);
}

// Adds the lines of path to lines (when given) and their number to *n;
// false when the file cannot be opened. Reports the first line that comes
// before the one above it, and then clears *sorted.
bool read_sorted(const std::string &path, Multiset *lines, bool *sorted, long long *n) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string prev, line;
  bool first = true;
  while (std::getline(in, line)) {
    if (!first && *sorted && prev != line && line_order(prev, line) > 0) {
      std::printf("not sorted: %s: '%s' after '%s'\n", path.c_str(), line.c_str(), prev.c_str());
      *sorted = false;
    }
    if (lines != nullptr) ++(*lines)[line];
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
  Multiset shuffled, mapped;
  for (int r = 0; r < reducers; ++r) {
    for (int b = 0;; ++b) {
      const std::string name =
          "tmp/_batch_r" + std::to_string(r) + "_" + std::to_string(b) + ".tmp";
      if (!read_sorted(name, nullptr, &sorted, &batch_lines)) break;
      ++batches;
    }
    if (!read_sorted("tmp/_suffle_" + std::to_string(r) + ".tmp", &shuffled, &sorted,
                     &shuffle_lines)) {
      std::printf("missing shuffle file of reducer %d\n", r);
      return 1;
    }
  }
  std::ifstream map("tmp/_map.tmp", std::ios::binary);
  if (!map) {
    std::printf("missing map file tmp/_map.tmp\n");
    return 1;
  }
  std::string line;
  while (std::getline(map, line)) {
    ++mapped[line];
    ++map_lines;
  }
  const bool same = mapped == shuffled && batch_lines == shuffle_lines;
  std::printf("%s: %d batch files, %lld map records, %lld shuffle lines, %s, %s\n",
              same && sorted ? "ok" : "FAILED", batches, map_lines, shuffle_lines,
              sorted ? "all sorted" : "NOT SORTED", same ? "same records" : "RECORDS DIFFER");
  return same && sorted ? 0 : 1;
}
