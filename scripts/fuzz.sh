#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz (the stages with
# ASan + UBSan and coverage instrumentation, the test locales generated
# there) and runs every target for SECONDS (60 by default) on a copy of its
# seed corpus fuzz/corpus/<target>/. Exits non-zero when any target reports
# a finding (a failed property, crash, leak, timeout, running out of memory
# or a sanitizer report), naming the target, its log and the saved input.
#
#   bash scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
case $seconds in
  '' | *[!0-9]*) echo "usage: fuzz.sh [SECONDS]" >&2; exit 2 ;;
esac
root=$(pwd)
build=$root/build-fuzz
jobs=$(nproc)

work=$build/fuzz-runs
rm -rf "$work"
mkdir -p "$work"

echo "== fuzz targets: clang build in $build =="
# The build's output is shown only when it fails.
if ! { CXX=${FUZZ_CXX:-clang++} cmake -S "$root" -B "$build" -DVERBAMILL_FUZZ=ON \
         -DVERBAMILL_SANITIZE=ON -DVERBAMILL_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$build" --target verbamill_fuzz -j "$jobs"; } >"$work/build.txt" 2>&1; then
  tail -n 60 "$work/build.txt" >&2
  echo "fuzz.sh: the fuzz targets did not build (log $work/build.txt)" >&2
  exit 1
fi

mapfile -t targets < "$build/fuzz-targets.txt"
failed=()
for target in "${targets[@]}"; do
  [ -n "$target" ] || continue
  seeds=$root/fuzz/corpus/$target
  if [ ! -d "$seeds" ]; then
    echo "$target: no seed corpus $seeds" >&2
    failed+=("$target")
    continue
  fi
  corpus=$work/$target/corpus
  findings=$work/$target/findings
  mkdir -p "$corpus" "$findings"
  cp -R "$seeds/." "$corpus/"
  dict=()
  [ -f "$root/fuzz/$target.dict" ] && dict=(-dict="$root/fuzz/$target.dict")
  log=$work/$target/log.txt
  status=0
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" "${dict[@]}" "$corpus" \
      >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  # A run ends with status 0 only when nothing was found; a sanitizer
  # report that let the run go on still counts.
  if [ "$status" -ne 0 ] || grep -q -e '^SUMMARY: ' -e 'runtime error:' "$log"; then
    echo "$target: FINDING (status $status) after ${runs:-?} runs; log $log" >&2
    grep -m 5 -e 'property failed' -e '^SUMMARY: ' -e 'runtime error:' "$log" >&2 || true
    ls "$findings"/* 2>/dev/null | sed 's/^/  input: /' >&2 || true
    failed+=("$target")
  else
    echo "$target: ok, ${runs:-?} runs in $seconds s"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: findings in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: every target ran $seconds s without a finding"
