#!/usr/bin/env bash
# Word-count benchmark: VerbamillChain against Verbamill (the tool pipeline)
# and the classic one-line shell pipeline, side by side in one run.
#
#   bash bench/run.sh            # King James Bible x10 and a generated text
#   bash bench/run.sh --large    # also the Bible x100 (VerbamillChain -r 16 only)
#
# Inputs (in bench/work/): the King James Bible as Debian's bible-kjv prints
# it, ten times over (about 43 MB), and a generated text of the same size with
# Latin-1 accented words and a Zipf-like vocabulary (fixed seed). Each command
# runs REPS times (default 3) in a fresh directory under C.UTF-8 and
# en_US.UTF-8; the table shows the median wall time, the CPU time (user +
# system) and the peak resident memory, each command's wall time as a ratio
# to VerbamillChain's (auto reducers), and whether its counts agree.
#
# Checks: every VerbamillChain run's batch and shuffle files must be sorted
# under the locale and hold exactly the map records; on the Bible the counts
# of every command must agree; on the generated text VerbamillChain must give
# the generator's counts (the tool pipelines do not lower-case non-ASCII
# letters there, so their counts are shown but not required to agree).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
reps=${REPS:-3}
large=0
[ "${1:-}" = "--large" ] && large=1

bash scripts/install-deps.sh --bench

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
bin=$root/build-release/bin
work=$root/bench/work
mkdir -p "$work"
[ -d "$work/locales/en_US.UTF-8" ] || bash scripts/make-locales.sh "$work/locales"
export LOCPATH=$work/locales

if [ ! -s "$work/kjv10.txt" ]; then
  bible gen1:1-rev22:21 > "$work/kjv.txt"
  for _ in $(seq 10); do cat "$work/kjv.txt"; done > "$work/kjv10.txt"
fi
if [ ! -s "$work/zipf10.txt" ]; then
  "$bin/gen_text" 42 "$(stat -c %s "$work/kjv10.txt")" "$work/zipf10.txt" "$work/zipf10.counts"
fi
if [ $large -eq 1 ] && [ ! -s "$work/kjv100.txt" ]; then
  for _ in $(seq 10); do cat "$work/kjv10.txt"; done > "$work/kjv100.txt"
fi

# Normalised counts, "word count" sorted by word, without empty words.
chain_counts() { LC_ALL=C sort "$1"; }
uniq_counts() { awk 'NF == 2 { print $2, $1 }' "$1" | LC_ALL=C sort; }

# run NAME LOCALE INPUT CMD... : REPS runs, each in a fresh directory.
# Leaves "wall cpu rss_mb" of the median run in $stats and the last run's
# directory in $rundir.
run() {
  local name=$1 locale=$2 input=$3; shift 3
  local samples=()
  for i in $(seq "$reps"); do
    rundir=$work/run-$name
    rm -rf "$rundir" && mkdir -p "$rundir" && cd "$rundir"
    LC_ALL=$locale /usr/bin/time -f "%e %U %S %M" -o time.txt \
      "$@" "$input" > out.txt 2> err.txt || { echo "$name failed:"; cat err.txt; exit 1; }
    samples+=("$(awk '{ printf "%.2f %.2f %.0f", $1, $2 + $3, $4 / 1024 }' time.txt)")
    cd "$root"
  done
  stats=$(printf '%s\n' "${samples[@]}" | sort -n | sed -n "$(( (reps + 1) / 2 ))p")
}

shell_pipeline() {
  tr -cs 'A-Za-z' '\n' < "$1" | tr 'A-Z' 'a-z' | sort | uniq -c | sort -rn > result.txt
}
export -f shell_pipeline

inputs=(kjv10 zipf10)
[ $large -eq 1 ] && inputs+=(kjv100)
status=0
{
echo "| input | locale | command | wall s | CPU s | peak MB | wall / chain | counts |"
echo "|---|---|---|---:|---:|---:|---:|---|"
} > "$work/table.md"
for input in "${inputs[@]}"; do
  file=$work/$input.txt
  for locale in C.UTF-8 en_US.UTF-8; do
    [ "$input" = kjv100 ] && [ "$locale" = en_US.UTF-8 ] && continue
    base_wall=""
    want=""
    [ "$input" = zipf10 ] && want=$work/zipf10.counts
    commands=("VerbamillChain" "VerbamillChain -r 1" "VerbamillChain -r 16" "Verbamill" "shell pipeline")
    [ "$input" = kjv100 ] && commands=("VerbamillChain -r 16" "Verbamill")
    for cmd in "${commands[@]}"; do
      case $cmd in
        VerbamillChain*) run chain "$locale" "$file" "$bin"/$cmd
                     result=$rundir/Result/vm.txt
                     reducers=$(grep -ao 'generate [0-9]* output' "$rundir/out.txt" | awk '{print $2}')
                     (cd "$rundir" && LC_ALL=$locale "$bin/check_workfiles" "$reducers") \
                       || status=1
                     chain_counts "$result" > "$work/$input.$locale.chain" ;;
        Verbamill)   run pipeline "$locale" "$file" "$bin/Verbamill"
                     uniq_counts "$rundir/result.txt" > "$work/$input.$locale.pipeline" ;;
        "shell pipeline") run shell "$locale" "$file" bash -c 'shell_pipeline "$0"'
                     uniq_counts "$rundir/result.txt" > "$work/$input.$locale.shell" ;;
      esac
      case $cmd in
        VerbamillChain*) got=$work/$input.$locale.chain ;;
        Verbamill) got=$work/$input.$locale.pipeline ;;
        *) got=$work/$input.$locale.shell ;;
      esac
      # The reference: the generator's counts, or the first command's.
      [ -z "$want" ] && want=$got
      if cmp -s "$got" "$want"; then agree=same
      elif [ "$input" = zipf10 ] && [[ $cmd != VerbamillChain* ]]; then agree="differs (no Latin-1 lower-casing)"
      else agree=DIFFERENT; status=1
      fi
      read -r wall cpu rss <<< "$stats"
      [ -z "$base_wall" ] && base_wall=$wall
      ratio=$(awk -v a="$wall" -v b="$base_wall" 'BEGIN { printf "%.2f", a / b }')
      echo "| $input | $locale | $cmd | $wall | $cpu | $rss | $ratio | $agree |" | tee -a "$work/table.md"
    done
  done
done
echo
echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "table: $work/table.md"
exit $status
