// Checks the work files a VerbamillChain run left in ./tmp under the locale
// of the environment: every batch file and every shuffle file sorted by the
// locale's collation, and the shuffle files together holding exactly the
// records of the map file. Prints one line and exits 0 when all holds.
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

// Adds the lines of path to lines (when given); false when the file cannot
// be opened. Reports the first line that collates before the one above it.
bool read_sorted(const std::string &path, Multiset *lines, bool *sorted, long long *n) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string prev, line;
  bool first = true;
  while (std::getline(in, line)) {
    if (!first && std::strcoll(prev.c_str(), line.c_str()) > 0 && *sorted) {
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
    return 2;
  }
  std::setlocale(LC_ALL, "");
  const int reducers = std::atoi(argv[1]);
  bool sorted = true;
  long long batch_lines = 0, shuffle_lines = 0, map_lines = 0;
  int batches = 0;
  Multiset shuffled, mapped;
  for (int r = 0; r < reducers; ++r) {
    for (int b = 0;; ++b) {
      const std::string name = "tmp/_batch_r" + std::to_string(r) + "_" + std::to_string(b) + ".tmp";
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
  std::string line;
  while (std::getline(map, line)) {
    ++mapped[line];
    ++map_lines;
  }
  const bool same = mapped == shuffled && batch_lines == shuffle_lines;
  std::printf("%s: %d batch files, %lld map records, %lld shuffle lines, %s, %s\n",
              same && sorted ? "ok" : "FAILED", batches, map_lines, shuffle_lines,
              sorted ? "all sorted" : "NOT SORTED",
              same ? "same records" : "RECORDS DIFFER");
  return same && sorted ? 0 : 1;
}
