#!/usr/bin/env bash
# Builds and runs every test, in four lanes that run at the same time:
#   default  the default build (g++, warnings as errors), all its tests, the
#            in-process unit test programs once more with their cases
#            shuffled and repeated (they must not depend on their order), and
#            the format and clang-tidy checks (scripts/lint.sh, over the files
#            changed since LINT_BASE, by default the commits not yet on the
#            upstream branch, or the last commit);
#   asan     an AddressSanitizer + UndefinedBehaviorSanitizer build (-O1) and
#            all its tests;
#   tsan     a ThreadSanitizer build with clang and the threaded tests;
#   fuzz     each fuzz target for a short while (SECONDS_PER_FUZZ_TARGET, 20
#            by default, all targets at once; 0 skips the fuzzing).
# The four builds share one pool of nproc compiler jobs (GNU make's
# jobserver), so the machine is kept busy without running more compilers
# than it has CPUs; a lane's tests start as soon as its own build is done.
# Each lane writes its log to build/Testing/lanes/<lane>.log; the script
# prints a line per lane, the log of a lane that failed, and fails when any
# lane failed.
#
#   bash scripts/test.sh            # every lane
#   bash scripts/test.sh asan tsan  # only these lanes
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
lanes_dir=$root/build/Testing/lanes

# One lane, run by the jobserver's make (below): its build takes compiler
# jobs from the shared pool, its tests use every CPU.
if [ "${1:-}" = --lane ]; then
  lane=$2
  # Run by hand, outside the jobserver, a lane's build uses every CPU.
  build_jobs=(-j "$jobs")
  case " ${MAKEFLAGS:-} " in *" --jobserver-auth="* | *" --jobserver-fds="*) build_jobs=() ;; esac
  case $lane in
    default)
      cmake --build --preset default "${build_jobs[@]}"
      echo "== built in $SECONDS s =="
      ctest --preset default -j "$jobs"
      echo "== unit test programs shuffled and repeated =="
      shuffled() {  # PROGRAM ROOT: runs it, prints its log's end when it fails
        local log=$2/build/Testing/$(basename "$1").shuffled.log
        LOCPATH=$2/build/locales "$1" --gtest_shuffle --gtest_repeat=3 --gtest_brief=1 \
          >"$log" 2>&1 && return
        echo "$1 failed when shuffled and repeated:"
        tail -n 60 "$log"
        return 1
      }
      export -f shuffled
      xargs -a build/tests/unit-programs.txt -P "$jobs" -I{} bash -c 'shuffled "$1" "$2"' _ {} "$root"
      bash scripts/lint.sh "${LINT_BASE:-}"
      ;;
    asan)
      cmake --build --preset asan "${build_jobs[@]}"
      echo "== built in $SECONDS s =="
      ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --preset asan -j "$jobs"
      ;;
    tsan)
      cmake --build --preset tsan "${build_jobs[@]}"
      echo "== built in $SECONDS s =="
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        ctest --preset tsan -j "$jobs" -L threaded
      ;;
    fuzz)
      fuzz_seconds=${SECONDS_PER_FUZZ_TARGET:-20}
      if [ "$fuzz_seconds" != 0 ]; then
        bash scripts/fuzz.sh "$fuzz_seconds"
      else
        echo "fuzzing skipped (SECONDS_PER_FUZZ_TARGET=0)"
      fi
      ;;
    *)
      echo "test.sh: unknown lane '$lane' (default, asan, tsan or fuzz)" >&2
      exit 2
      ;;
  esac
  echo "== lane $lane done in $SECONDS s =="
  exit 0
fi

lanes=("$@")
[ ${#lanes[@]} -gt 0 ] || lanes=(default asan tsan fuzz)
bash scripts/install-deps.sh --test

# Configuring is quick and writes what every lane's build reads; the
# default build's compile commands are clang-tidy's too.
echo "== configuring: ${lanes[*]} =="
for lane in "${lanes[@]}"; do
  case $lane in
    default) cmake --preset default -DVERBAMILL_WERROR=ON >/dev/null ;;
    asan) cmake --preset asan -DVERBAMILL_WERROR=ON >/dev/null ;;
    tsan) cmake --preset tsan -DVERBAMILL_WERROR=ON >/dev/null ;;
    fuzz) ;;  # scripts/fuzz.sh configures its own build
    *) echo "test.sh: unknown lane '$lane' (default, asan, tsan or fuzz)" >&2; exit 2 ;;
  esac
done

rm -rf "$lanes_dir"
mkdir -p "$lanes_dir"
# Each lane is a recursive make target ('+'), so that the builds inside it
# take their jobs from this make's pool; -k runs every lane even when one
# fails.
makefile=$lanes_dir/lanes.mk
{
  echo ".PHONY: ${lanes[*]}"
  echo "all: ${lanes[*]}"
  for lane in "${lanes[@]}"; do
    printf '%s:\n\t+@bash %q --lane %s >%q 2>&1 && echo ok >%q || echo failed >%q\n' \
      "$lane" "$root/scripts/test.sh" "$lane" "$lanes_dir/$lane.log" \
      "$lanes_dir/$lane.verdict" "$lanes_dir/$lane.verdict"
  done
} >"$makefile"
echo "== lanes: ${lanes[*]} (logs in $lanes_dir) =="
start=$SECONDS
make -s -k -j "$jobs" -f "$makefile" all

failed=()
for lane in "${lanes[@]}"; do
  if [ "$(cat "$lanes_dir/$lane.verdict" 2>/dev/null)" = ok ]; then
    summary=$(grep -E -h -e 'tests passed' -e '^fuzz.sh: ' -e '^== built' -e '^== lane' \
      "$lanes_dir/$lane.log" | sed 's/^== //; s/ ==$//' |
      tr '\n' ';' | sed 's/;$//')
    echo "$lane: ok${summary:+ ($summary)}"
  else
    failed+=("$lane")
  fi
done
for lane in "${failed[@]}"; do
  echo "== $lane: FAILED; the end of $lanes_dir/$lane.log: ==" >&2
  tail -n 150 "$lanes_dir/$lane.log" >&2
done
echo "== every lane done in $((SECONDS - start)) s =="
[ ${#failed[@]} -eq 0 ] || { echo "test.sh: failed lanes: ${failed[*]}" >&2; exit 1; }
