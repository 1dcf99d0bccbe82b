#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz (the stages with
# ASan + UBSan and coverage instrumentation, the test locales generated
# there) and runs every target for SECONDS (60 by default), all at once, each
# on a copy of its seed corpus fuzz/corpus/<target>/. Exits non-zero when any target reports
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
# Under a make that hands out compiler jobs (scripts/test.sh runs the
# builds that way), the build takes its jobs from there.
build_jobs=(-j "$(nproc)")
case " ${MAKEFLAGS:-} " in *" --jobserver-auth="* | *" --jobserver-fds="*) build_jobs=() ;; esac

work=$build/fuzz-runs
rm -rf "$work"
mkdir -p "$work"

echo "== fuzz targets: clang build in $build =="
# The build's output is shown only when it fails.
if ! { CXX=${FUZZ_CXX:-clang++} cmake -S "$root" -B "$build" -DVERBAMILL_FUZZ=ON \
         -DVERBAMILL_SANITIZE=ON -DVERBAMILL_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$build" --target verbamill_fuzz "${build_jobs[@]}"; } >"$work/build.txt" 2>&1; then
  tail -n 60 "$work/build.txt" >&2
  echo "fuzz.sh: the fuzz targets did not build (log $work/build.txt)" >&2
  exit 1
fi

mapfile -t targets < "$build/fuzz-targets.txt"

# Runs one target for the time given and leaves its verdict in
# $work/<target>/verdict ("ok" or "finding"), its log beside it.
fuzz_one() {
  local target=$1
  local seeds=$root/fuzz/corpus/$target
  local dir=$work/$target
  mkdir -p "$dir"
  if [ ! -d "$seeds" ]; then
    echo "$target: no seed corpus $seeds" >"$dir/report.txt"
    echo finding >"$dir/verdict"
    return
  fi
  local corpus=$dir/corpus findings=$dir/findings log=$dir/log.txt status=0
  mkdir -p "$corpus" "$findings"
  cp -R "$seeds/." "$corpus/"
  local dict=()
  [ -f "$root/fuzz/$target.dict" ] && dict=(-dict="$root/fuzz/$target.dict")
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" "${dict[@]}" "$corpus" \
      >"$log" 2>&1 || status=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  # A run ends with status 0 only when nothing was found; a sanitizer
  # report that let the run go on still counts.
  if [ "$status" -ne 0 ] || grep -q -e '^SUMMARY: ' -e 'runtime error:' "$log"; then
    {
      echo "$target: FINDING (status $status) after ${runs:-?} runs; log $log"
      grep -m 5 -e 'property failed' -e '^SUMMARY: ' -e 'runtime error:' "$log" || true
      ls "$findings"/* 2>/dev/null | sed 's/^/  input: /' || true
    } >"$dir/report.txt"
    echo finding >"$dir/verdict"
  else
    echo "$target: ok, ${runs:-?} runs in $seconds s" >"$dir/report.txt"
    echo ok >"$dir/verdict"
  fi
}

# Every target at once: each is one process, and the time is what one takes.
pids=()
for target in "${targets[@]}"; do
  [ -n "$target" ] || continue
  fuzz_one "$target" &
  pids+=($!)
done
wait "${pids[@]}"
failed=()
for target in "${targets[@]}"; do
  [ -n "$target" ] || continue
  if [ "$(cat "$work/$target/verdict" 2>/dev/null)" = ok ]; then
    cat "$work/$target/report.txt"
  else
    cat "$work/$target/report.txt" >&2
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: findings in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: every target ran $seconds s without a finding"
