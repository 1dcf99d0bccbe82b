#!/usr/bin/env bash
# Builds and runs every test:
#   1. the default build (g++, warnings as errors) and all its tests;
#   2. the in-process unit test programs once more with their cases shuffled
#      and repeated (they must not depend on their order);
#   3. the format and clang-tidy checks (scripts/lint.sh, on the files the
#      last commit changed, or those since LINT_BASE);
#   4. an AddressSanitizer + UndefinedBehaviorSanitizer build and all tests;
#   5. a ThreadSanitizer build with clang and the threaded tests;
#   6. each fuzz target for a short while (SECONDS_PER_FUZZ_TARGET, 20 by
#      default, all targets at once; 0 skips the fuzzing).
# Every step uses all the machine's CPUs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
jobs=$(nproc)
root=$(pwd)

build() {  # build PRESET [cmake options...]
  local preset=$1
  shift
  echo "== $preset build =="
  cmake --preset "$preset" "$@" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
}

build default -DVERBAMILL_WERROR=ON
ctest --preset default -j "$jobs"

echo "== unit test programs shuffled and repeated =="
mkdir -p build/Testing
shuffled() {  # PROGRAM: runs it, prints its log's end when it fails
  local log=$2/build/Testing/$(basename "$1").shuffled.log
  LOCPATH=$2/build/locales "$1" --gtest_shuffle --gtest_repeat=3 --gtest_brief=1 >"$log" 2>&1 && return
  echo "$1 failed when shuffled and repeated:"
  tail -n 60 "$log"
  return 1
}
export -f shuffled
xargs -a build/tests/unit-programs.txt -P "$jobs" -I{} bash -c 'shuffled "$1" "$2"' _ {} "$root"

bash scripts/lint.sh "${LINT_BASE:-HEAD~1}"

build asan -DVERBAMILL_WERROR=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset asan -j "$jobs"

build tsan -DVERBAMILL_WERROR=ON
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --preset tsan -j "$jobs" -L threaded

fuzz_seconds=${SECONDS_PER_FUZZ_TARGET:-20}
if [ "$fuzz_seconds" != 0 ]; then
  bash scripts/fuzz.sh "$fuzz_seconds"
fi
