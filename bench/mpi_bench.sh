#!/usr/bin/env bash
# VerbamillMPI benchmark: the King James Bible a hundred times over (430 MB)
# counted by VerbamillMPI on 1, 2, 4 and 8 ranks of this machine, next to
# VerbamillChain -r N and the hand-tuned single-thread hash count
# (bench/hashcount, when it is built).
#
#   bash bench/mpi_bench.sh        # REPS=3 runs of each command by default
#
# Each command runs REPS times under C.UTF-8 (the input read once before,
# so that it is in the page cache); the table shows the median wall time
# and its speed-up over one rank, the median time VerbamillMPI itself
# reports for the count ("in all": from the map's start to the renamed
# result, without mpirun's start and the ranks' MPI set-up), the chain's
# median wall time, and whether each result is the chain's byte for byte
# (the chain refuses -r N when one reducer would get more than its 128
# batch files of 262144 words) and holds hashcount's counts.
#
# mpirun runs with the flags of a single machine: shared memory between the
# ranks (--mca btl self,vader) through Open MPI's own point-to-point layer
# (--mca pml ob1), which starts in a tenth of a second where probing for
# network libraries takes four times as long.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source bench/common.sh
reps=$(bench_reps mpi_bench.sh 3)
ranks_list=(1 2 4 8)

bash scripts/install-deps.sh --bench

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
bin=$root/build-release/bin
[ -x "$bin/VerbamillMPI" ] || { echo "VerbamillMPI was not built (is libopenmpi-dev installed?)"; exit 1; }
work=$root/bench/work
mkdir -p "$work"

# The input, made as bench/run.sh makes it.
bench_kjv100 "$work"
input=$work/kjv100.txt
cat "$input" > /dev/null

export LC_ALL=C.UTF-8
mpirun_flags=(--oversubscribe -q --mca pml ob1 --mca btl self,vader)
[ "$(id -u)" = 0 ] && mpirun_flags+=(--allow-run-as-root)
rundir=$work/mpi-run
rm -rf "$rundir" && mkdir -p "$rundir"

# median of the numbers on standard input
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# timed NAME CMD...: REPS runs in $rundir; leaves the median wall time in
# $wall, the last run's standard output in $rundir/NAME.out and its status
# in $status.
timed() {
  local name=$1; shift
  local walls=()
  for _ in $(seq "$reps"); do
    status=0
    (cd "$rundir" && /usr/bin/time -f "%e" -o "$name.time" "$@" > "$name.out" 2> "$name.err") || status=$?
    walls+=("$(tail -n 1 "$rundir/$name.time")")
  done
  wall=$(printf '%s\n' "${walls[@]}" | median)
}

# The counts of a result as sorted "word count" lines.
sorted_counts() { LC_ALL=C sort "$1"; }

have_hashcount=0
if [ -x "$bin/hashcount" ]; then
  have_hashcount=1
  timed hashcount "$bin/hashcount" "$input"
  hash_wall=$wall
  sorted_counts "$rundir/hashcount.out" > "$rundir/hashcount.sorted"
fi

table=$work/mpi_table.md
{
  echo "| ranks | VerbamillMPI wall s | speed-up | count s (in the job) | speed-up | VerbamillChain -r N wall s | same bytes as the chain | hashcount's counts |"
  echo "|---:|---:|---:|---:|---:|---:|---|---|"
} > "$table"
fail=0
for n in "${ranks_list[@]}"; do
  # The time the program reports for the count, median over the runs.
  counts=()
  walls=()
  for _ in $(seq "$reps"); do
    (cd "$rundir" && /usr/bin/time -f "%e" -o mpi.time \
      mpirun "${mpirun_flags[@]}" -n "$n" "$bin/VerbamillMPI" -v -o "mpi$n.txt" "$input" > mpi.out 2> mpi.err) \
      || { echo "VerbamillMPI on $n ranks failed:"; cat "$rundir/mpi.err"; exit 1; }
    walls+=("$(tail -n 1 "$rundir/mpi.time")")
    # The banners of -v, on standard error.
    counts+=("$(grep -o '([0-9.]* in all)' "$rundir/mpi.err" | tr -d '(' | awk '{ print $1 }')")
  done
  mpi_wall=$(printf '%s\n' "${walls[@]}" | median)
  mpi_count=$(printf '%s\n' "${counts[@]}" | median)
  [ "$n" = 1 ] && { base_wall=$mpi_wall; base_count=$mpi_count; }
  speedup=$(awk -v a="$base_wall" -v b="$mpi_wall" 'BEGIN { printf "%.2f", a / b }')
  count_speedup=$(awk -v a="$base_count" -v b="$mpi_count" 'BEGIN { printf "%.2f", a / b }')

  timed chain "$bin/VerbamillChain" -q -r "$n" -o "chain$n.txt" "$input"
  if [ "$status" = 0 ]; then
    chain_wall=$wall
    if cmp -s "$rundir/mpi$n.txt" "$rundir/chain$n.txt"; then same=yes; else same=DIFFERENT; fail=1; fi
  else
    chain_wall="refused"
    same="-"
  fi
  hash_same="-"
  if [ $have_hashcount = 1 ]; then
    if cmp -s <(sorted_counts "$rundir/mpi$n.txt") "$rundir/hashcount.sorted"; then hash_same=yes
    else hash_same=DIFFERENT; fail=1
    fi
  fi
  echo "| $n | $mpi_wall | $speedup | $mpi_count | $count_speedup | $chain_wall | $same | $hash_same |" | tee -a "$table"
done
{
  echo
  if [ $have_hashcount = 1 ]; then
    ratio=$(awk -v a="$base_wall" -v b="$hash_wall" 'BEGIN { printf "%.2f", a / b }')
    echo "hashcount (one thread, no MPI): $hash_wall s; VerbamillMPI on one rank takes $ratio times as long (wall, mpirun's start included)."
  else
    echo "hashcount is not built here (bench/hashcount.cc): no single-thread column."
  fi
  echo "input: $(basename "$input"), $(stat -c %s "$input") bytes; locale C.UTF-8; median of $reps runs"
  echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); $(mpirun --version | head -n 1)"
} | tee -a "$table"
echo "table: $table"
exit $fail
