#!/usr/bin/env bash
# Builds and runs every test: in the default build, then every test program
# once more with its cases shuffled and repeated (tests must not depend on
# their order); under AddressSanitizer + UndefinedBehaviorSanitizer; the
# threaded tests under ThreadSanitizer; and each fuzz target for a short
# while (SECONDS_PER_FUZZ_TARGET, 20 by default; 0 skips the fuzzing).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
jobs=$(nproc)
root=$(pwd)

build() {  # build PRESET
  echo "== $1 build =="
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

build default
ctest --preset default -j "$jobs"

echo "== default build: each test program shuffled and repeated =="
for t in build/tests/*_test; do
  log=build/Testing/$(basename "$t").shuffled.log
  mkdir -p build/Testing
  LOCPATH=$root/build/locales "$t" --gtest_shuffle --gtest_repeat=3 --gtest_brief=1 >"$log" 2>&1 \
    || { echo "$t failed when shuffled and repeated:"; tail -n 60 "$log"; exit 1; }
done

build asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset asan -j "$jobs"

build tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --preset tsan -j "$jobs" -R "${TSAN_TESTS:-Chain|Progress|WordRules}"

fuzz_seconds=${SECONDS_PER_FUZZ_TARGET:-20}
if [ "$fuzz_seconds" != 0 ] && [ -f scripts/fuzz.sh ]; then
  echo "== fuzz targets, $fuzz_seconds s each =="
  bash scripts/fuzz.sh "$fuzz_seconds"
fi
