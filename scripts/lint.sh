#!/usr/bin/env bash
# Checks the C++ sources: every tracked file against .clang-format, and the
# files changed since BASE with clang-tidy against .clang-tidy, through the
# compile commands of BUILD_DIR (build, the default build, which must have
# been configured); the fuzz targets, which only a clang build with libFuzzer
# compiles, through those of a clang configuration of their own made here
# (BUILD_DIR/fuzz-lint, configured only, never built). A header that changed
# brings in the source file of its name. Exits non-zero on the first kind of
# finding, after listing them all.
#
#   bash scripts/lint.sh [BASE]
#
# Without BASE, the commits of the push are checked: those not yet on the
# branch's upstream when it has one that HEAD is ahead of; otherwise those
# back to the newest merge on the first-parent line (work lands as merges,
# so that is everything since the last landing), or the last commit when
# there is no merge.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
base=${1:-}
if [ -z "$base" ]; then
  upstream=$(git rev-parse -q --verify '@{upstream}' 2>/dev/null || true)
  if [ -n "$upstream" ] && [ "$(git rev-parse HEAD)" != "$upstream" ] &&
     git merge-base --is-ancestor "$upstream" HEAD; then
    base=$upstream
  else
    merge=$(git rev-list --first-parent --merges -n 1 HEAD 2>/dev/null || true)
    base=${merge:+$merge^1}
    base=${base:-HEAD~1}
  fi
fi
jobs=$(nproc)

echo "== lint: clang-format =="
git ls-files -z '*.cc' '*.h' | xargs -0 -r clang-format --dry-run -Werror

if ! git rev-parse -q --verify "$base^{commit}" >/dev/null; then
  echo "lint.sh: no commit $base to compare with; clang-tidy skipped"
  exit 0
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint.sh: $build/compile_commands.json is missing (configure the default build first)" >&2
  exit 1
fi

# The changed sources that a build compiles: the default build's, and the
# fuzz targets' (fuzz/), whose compile commands come from fuzz_build.
fuzz_build=$build/fuzz-lint
mapfile -t changed < <(git diff --name-only --diff-filter=d "$base" HEAD -- '*.cc' '*.h')
declare -A seen=()
files=()
fuzz_files=()
for f in "${changed[@]}"; do
  case $f in *.h) f=${f%.h}.cc ;; esac
  [ -f "$f" ] && [ -z "${seen[$f]:-}" ] || continue
  seen[$f]=1
  case $f in
    fuzz/*) fuzz_files+=("$f") ;;
    *) grep -q "\"file\": \"$(pwd)/$f\"" "$build/compile_commands.json" && files+=("$f") ;;
  esac
done
if [ ${#fuzz_files[@]} -gt 0 ]; then
  if ! CXX=${FUZZ_CXX:-clang++} cmake -S . -B "$fuzz_build" -DVERBAMILL_FUZZ=ON -DVERBAMILL_TESTS=OFF \
         -DVERBAMILL_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/fuzz-lint.log" 2>&1; then
    tail -n 30 "$build/fuzz-lint.log" >&2
    echo "lint.sh: the fuzz targets' compile commands could not be made (log $build/fuzz-lint.log)" >&2
    exit 1
  fi
  for f in "${fuzz_files[@]}"; do
    grep -q "\"file\": \"$(pwd)/$f\"" "$fuzz_build/compile_commands.json" || continue
    files+=("$fuzz_build:$f")
  done
fi
echo "== lint: clang-tidy on ${#files[@]} changed source file(s) since $base =="
[ ${#files[@]} -gt 0 ] || exit 0
status=0
# Each entry is FILE (the default build's) or COMPILE_DIR:FILE.
tidy_one() {
  case $1 in
    *:*) clang-tidy -p "${1%%:*}" --quiet "${1#*:}" ;;
    *) clang-tidy -p "$2" --quiet "$1" ;;
  esac
}
export -f tidy_one
out=$(printf '%s\0' "${files[@]}" |
  xargs -0 -r -P "$jobs" -I{} bash -c 'tidy_one "$1" "$2"' _ {} "$build" 2>&1) || status=$?
# Leaves out clang-tidy's count of the warnings it was told to ignore.
grep -v ' warnings\? generated\.$' <<<"$out" || true
exit $status
