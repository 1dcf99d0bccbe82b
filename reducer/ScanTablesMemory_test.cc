// The scan's tables when the memory for the unicode rule's classes cannot
// be had: the engine returns the failure; the map stage of the seed
// programs ends through Error with its own text and code. A program of its
// own, as it replaces the allocation that the tables take.

#include <cerrno>
#include <clocale>
#include <new>
#include <string>

#include "Map.h"
#include "WordScan.h"
#include "test_support.h"

namespace {

// Every allocation that may fail without throwing fails while this is set.
bool refuse_nothrow_new = false;

}  // namespace

void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
  if (refuse_nothrow_new) return nullptr;
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

namespace {

using vmtest::ScratchDir;

constexpr char kMessage[] = "[Map:verbamill_map] Out of memory for the letter tables.\n";

class ScanTablesMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    refuse_nothrow_new = true;
  }
  void TearDown() override {
    refuse_nothrow_new = false;
    std::setlocale(LC_ALL, "C");
  }
};

TEST_F(ScanTablesMemory, TheUnicodeRuleWithoutMemoryIsAFailureTheCallerGets) {
  ScanTables t;
  const Status s = build_scan_tables(&t, WordRule::kUnicode);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.code, ENOMEM);
  EXPECT_STREQ(s.message(), kMessage);
  // The latin1 rule takes no memory of its own.
  EXPECT_TRUE(build_scan_tables(&t, WordRule::kLatin1).ok());
}

TEST_F(ScanTablesMemory, TheSeedMapStageEndsThroughErrorWithItsTextAndCode) {
  const ScratchDir dir;
  vmtest::make_dir(dir.file("tmp"));
  vmtest::write_file(dir.file("in"), "some words\n");
  const vmtest::RunResult r = vmtest::run_in_child(
      [] {
        const MapInput inputs[] = {{"in", -1}};
        map_inputs(inputs, 1, false, nullptr, WordRule::kUnicode);
      },
      dir.path());
  EXPECT_EQ(r.status, ENOMEM);
  EXPECT_EQ(r.err, std::string("\033[1;31m") + kMessage + ": Cannot allocate memory\033[0m\n");
}

}  // namespace
