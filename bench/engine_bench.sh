#!/usr/bin/env bash
# Benchmarks of the combining map (the default) against the plain one
# (--no-combine), the reducer's merge in passes, large inputs, compressed
# inputs (-z) and the thread curve, each table's commands run side by side:
# every repetition runs each command once in turn, so that a change in the
# machine's load touches all of them alike.
#
#   bash bench/engine_bench.sh TABLE...   # TABLE: size, distinct, locale,
#                                         # gz, plain, scaling (or all)
#   REPS=5 bash bench/engine_bench.sh size
#   WORK=/big/disk bash bench/engine_bench.sh size
#
# Tables:
#   size      kjv10, kjv100, kjv1000 (the Bible x10, x100, x1000): the chain
#             by default and with --no-combine, -r 1 of both, -j 1 (not on
#             kjv1000 unless SLOW=1), hashcount, mawk (kjv1000: one run) and
#             VerbamillMPI on 8 ranks, under C.UTF-8
#   distinct  the same commands on a distinct-heavy text of 400 MB
#             (gen_text --distinct, seed 42), checked against its counts
#   locale    the chain by default and with --no-combine on the distinct
#             text, C.UTF-8 and en_US.UTF-8 (peak memory)
#   gz        -z on kjv10.txt.gz and .zst against zcat / zstdcat | the chain,
#             next to the chain on kjv10.txt (work bytes: per uncompressed byte)
#   plain     OLD_BIN/VerbamillChain (a tree whose runs were plain by
#             default) against NEW_BIN/VerbamillChain --no-combine on kjv10
#             and kjv100, all threads and -j 1, both locales
#   scaling   kjv100 at -j 1 2 4 8 15, default and --no-combine
#   goals     the default at all threads and at -j 1, hashcount and
#             VerbamillMPI on 8 ranks on kjv10, kjv100 and kjv1000 (there
#             -j 1, hashcount and VerbamillMPI on 1 rank once each), the
#             default on the distinct text under C.UTF-8 and en_US.UTF-8,
#             and the default, -j 1 and hashcount on a 4-byte file
#
# Each run starts in a fresh directory under WORK/run; after it, the bytes of
# its work files (du -sb tmp) are taken and the directory removed. Figures:
# wall time (EPOCHREALTIME around /usr/bin/time), CPU time (user + system,
# children included), peak RSS (/usr/bin/time's maximum: the largest single
# process), each the median of REPS runs (peak RSS: the largest). Results:
# the chain's result file compared byte for byte with the table's first
# command's, and every result's "word count" lines, sorted bytewise,
# compared with the reference's. Tables go to WORK/tables/TABLE.md.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source bench/common.sh
reps=$(bench_reps engine_bench.sh 3)
work=${WORK:-/tmp/vmbench}
bin=${BIN:-$root/build-release/bin}
old_bin=${OLD_BIN:-}
new_bin=${NEW_BIN:-$bin}
mkdir -p "$work/run" "$work/tables" "$work/results"
[ -d "$work/locales/en_US.UTF-8" ] || bash scripts/make-locales.sh "$work/locales"
export LOCPATH=$work/locales
distinct_bytes=400000000
mawk_program='BEGIN { RS = "[^A-Za-z]+" } { c[tolower($0)]++ } END { for (w in c) if (w != "") print w, c[w] }'
mpirun_flags=(--allow-run-as-root --oversubscribe)
status=0

# ---------------------------------------------------------------------------
# Inputs, each made once and renamed into place last.

input_kjv1000() {
  [ -s "$work/kjv1000.txt" ] && return 0
  bench_kjv100 "$work"
  for _ in $(seq 10); do cat "$work/kjv100.txt"; done > "$work/kjv1000.txt.part"
  mv "$work/kjv1000.txt.part" "$work/kjv1000.txt"
}
input_distinct() {
  [ -s "$work/distinct.txt" ] && [ -s "$work/distinct.counts" ] && return 0
  "$bin/gen_text" --distinct 42 "$distinct_bytes" "$work/distinct.txt.part" "$work/distinct.counts.part" >&2
  mv "$work/distinct.counts.part" "$work/distinct.counts"
  mv "$work/distinct.txt.part" "$work/distinct.txt"
}
input_tiny() {
  [ -s "$work/tiny.txt" ] || printf 'abc\n' > "$work/tiny.txt"
}
input_compressed() {
  bench_kjv10 "$work"
  [ -s "$work/kjv10.txt.gz" ] || { gzip -6 -c "$work/kjv10.txt" > "$work/kjv10.gz.part" && mv "$work/kjv10.gz.part" "$work/kjv10.txt.gz"; }
  [ -s "$work/kjv10.txt.zst" ] || { zstd -q -3 -c "$work/kjv10.txt" > "$work/kjv10.zst.part" && mv "$work/kjv10.zst.part" "$work/kjv10.txt.zst"; }
}

# ---------------------------------------------------------------------------
# Commands. command_for ID FILE sets label, kind (chain: Result/vm.txt;
# stdout: "word count" lines on standard output) and argv.

command_for() {
  local id=$1 file=$2
  kind=chain
  case $id in
    chain)      label="VerbamillChain";           argv=("$bin/VerbamillChain" "$file") ;;
    chain-nc)   label="VerbamillChain --no-combine"
                argv=("$bin/VerbamillChain" --no-combine "$file") ;;
    chain-r1)   label="VerbamillChain -r 1";      argv=("$bin/VerbamillChain" -r 1 "$file") ;;
    chain-r1nc) label="VerbamillChain -r 1 --no-combine"
                argv=("$bin/VerbamillChain" -r 1 --no-combine "$file") ;;
    chain-j*nc) local j=${id#chain-j}; j=${j%nc}
                label="VerbamillChain -j $j --no-combine"
                argv=("$bin/VerbamillChain" -j "$j" --no-combine "$file") ;;
    chain-j*)   label="VerbamillChain -j ${id#chain-j}"; argv=("$bin/VerbamillChain" -j "${id#chain-j}" "$file") ;;
    hashcount)  label="hashcount";  kind=stdout;  argv=("$bin/hashcount" "$file") ;;
    mawk)       label="mawk";       kind=stdout;  argv=(mawk "$mawk_program" "$file") ;;
    mpi8)       label="VerbamillMPI, mpirun -n 8"
                argv=(mpirun -n 8 "${mpirun_flags[@]}" "$bin/VerbamillMPI" "$file") ;;
    mpi1)       label="VerbamillMPI, mpirun -n 1"
                argv=(mpirun -n 1 "${mpirun_flags[@]}" "$bin/VerbamillMPI" "$file") ;;
    z.gz|z.zst) file=${file%.txt}.txt.${id#z.}
                label="VerbamillChain -z $(basename "$file")"; argv=("$bin/VerbamillChain" -z "$file") ;;
    zcat.gz|zstdcat.zst)
                file=${file%.txt}.txt.${id#*.}
                label="${id%.*} $(basename "$file") \\| VerbamillChain -"
                argv=(bash -c "${id%.*}"' "$1" | "$2" -' z "$file" "$bin/VerbamillChain") ;;
    old)        label="60db194 VerbamillChain";        argv=("$old_bin/VerbamillChain" "$file") ;;
    new)        label="main VerbamillChain --no-combine"
                argv=("$new_bin/VerbamillChain" --no-combine "$file") ;;
    old-j1)     label="60db194 VerbamillChain -j 1";   argv=("$old_bin/VerbamillChain" -j 1 "$file") ;;
    new-j1)     label="main VerbamillChain -j 1 --no-combine"
                argv=("$new_bin/VerbamillChain" -j 1 --no-combine "$file") ;;
    *) echo "engine_bench.sh: no command $id" >&2; exit 1 ;;
  esac
}

# ---------------------------------------------------------------------------
# Measuring.

# run_once TAG ID FILE: one run in a fresh directory under $locale; appends
# "wall cpu rss_kb workbytes" to $work/run/TAG.samples and keeps the result
# in $work/results/TAG.txt (its sorted counts in TAG.sorted).
run_once() {
  local tag=$1 id=$2 file=$3 dir=$work/run/$1 t0 t1 wbytes=0 rc=0
  command_for "$id" "$file"
  rm -rf "$dir" && mkdir -p "$dir"
  cd "$dir"
  t0=$EPOCHREALTIME
  LC_ALL=$locale /usr/bin/time -f '%U %S %M' -o time.txt "${argv[@]}" > out.txt 2> err.txt < /dev/null || rc=$?
  t1=$EPOCHREALTIME
  cd "$root"
  if [ $rc -ne 0 ]; then
    echo "engine_bench.sh: FAILED (status $rc): LC_ALL=$locale ${argv[*]}" >&2
    tail -n 5 "$dir/err.txt" >&2
    echo "$tag FAILED status $rc" >> "$work/failures.txt"
    status=1
    echo "- - - - FAILED" >> "$work/run/$tag.samples"
    rm -rf "$dir"
    return 0
  fi
  [ -d "$dir/tmp" ] && wbytes=$(du -sb "$dir/tmp" | cut -f1)
  awk -v t0="$t0" -v t1="$t1" -v w="$wbytes" '{ printf "%.4f %.4f %d %s ok\n", t1 - t0, $1 + $2, $3, w }' \
    "$dir/time.txt" >> "$work/run/$tag.samples"
  if [ "$kind" = chain ]; then
    cp "$dir/Result/vm.txt" "$work/results/$tag.txt"
  else
    awk 'NF == 2' "$dir/out.txt" > "$work/results/$tag.txt"
  fi
  LC_ALL=C sort "$work/results/$tag.txt" > "$work/results/$tag.sorted"
  rm -rf "$dir"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print ""; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# table NAME INPUT REF ID[:1]...: REPS rounds, each running every ID once in
# the order given (ID:1 only in the first round), under $locale; then one
# markdown row per ID appended to $work/tables/NAME.md. REF is the file of
# sorted reference counts (REF without .sorted plus .txt, when there, the
# result the chain's must equal byte for byte), or "" for the first ID's.
table() {
  local name=$1 input=$2 ref=$3 file=$work/$2
  shift 3
  local ids=("$@") id spec r tag first="" bytes out=$work/tables/$name.md
  bytes=$(stat -L -c %s "$file")
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  for spec in "${ids[@]}"; do rm -f "$work/run/$name-$input-$locale-${spec%:1}.samples"; done
  cat "$file" > /dev/null
  for r in $(seq "$reps"); do
    for spec in "${ids[@]}"; do
      id=${spec%:1}
      [ "$spec" != "$id" ] && [ "$r" -gt 1 ] && continue
      printf '  %s %s %s %s round %d\n' "$name" "$input" "$locale" "$id" "$r" >&2
      run_once "$name-$input-$locale-$id" "$id" "$file"
    done
  done
  {
    echo
    echo "$name on $input ($bytes bytes), $locale, $reps rounds, $(date -u +%H:%M) UTC, load before and after: $load_before / $(cut -d' ' -f1-3 /proc/loadavg)"
    echo
    echo "| input | locale | command | runs | wall s | CPU s | peak RSS MB | work bytes / input byte | result |"
    echo "|---|---|---|---:|---:|---:|---:|---:|---|"
  } >> "$out"
  for spec in "${ids[@]}"; do
    id=${spec%:1}
    tag=$name-$input-$locale-$id
    command_for "$id" "$file"
    local s=$work/run/$tag.samples n wall cpu rss wb same
    n=$(grep -c ' ok$' "$s" || true)
    wall=$(awk '$5 == "ok" { print $1 }' "$s" | median | awk 'NF { printf "%.3f", $1 }')
    cpu=$(awk '$5 == "ok" { print $2 }' "$s" | median | awk 'NF { printf "%.2f", $1 }')
    rss=$(awk '$5 == "ok" && $3 > m { m = $3 } END { printf "%.0f", m / 1024 }' "$s")
    wb=$(awk -v b="$bytes" '$5 == "ok" { w = $4 } END { printf "%.3f", w / b }' "$s")
    if [ "$n" -eq 0 ] || [ ! -s "$work/results/$tag.sorted" ]; then
      same="FAILED"
    else
      [ -n "$first" ] || first=$tag
      local want=${ref:-$work/results/$first.sorted} bytes_ref
      bytes_ref=${want%.sorted}.txt
      if cmp -s "$work/results/$tag.sorted" "$want"; then
        same="same counts"
        if [ "$kind" = chain ] && [ -f "$bytes_ref" ] && [ "$work/results/$tag.txt" != "$bytes_ref" ]; then
          if cmp -s "$work/results/$tag.txt" "$bytes_ref"; then same="same bytes"
          else same="same counts, other order"; fi
        fi
      else
        same="DIFFERENT"
        status=1
        echo "engine_bench.sh: DIFFERENT result: $label on $input under $locale ($work/results/$tag.txt)" >&2
      fi
    fi
    [ "$n" -lt "$(grep -c . "$s")" ] && same="$same; $(( $(grep -c . "$s") - n )) run(s) FAILED"
    echo "| $input | $locale | $label | $n | $wall | $cpu | $rss | $wb | $same |" >> "$out"
  done
  # Each combining run against the plain run of the same options, byte for byte.
  local plain pairs=""
  for spec in "${ids[@]}"; do
    id=${spec%:1}
    case $id in
      chain) plain=chain-nc ;;
      chain-r1|chain-j[0-9]|chain-j[0-9][0-9]) plain=${id}nc ;;
      *) continue ;;
    esac
    [ -f "$work/results/$name-$input-$locale-$id.txt" ] && [ -f "$work/results/$name-$input-$locale-$plain.txt" ] || continue
    if cmp -s "$work/results/$name-$input-$locale-$id.txt" "$work/results/$name-$input-$locale-$plain.txt"; then
      pairs+=" $id = $plain;"
    else
      pairs+=" $id DIFFERS from $plain;"
      status=1
    fi
  done
  [ -z "$pairs" ] || printf '\nthe default against --no-combine, result bytes:%s\n' "$pairs" >> "$out"
  cat "$out" >&2
}

# ---------------------------------------------------------------------------
# The tables.

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
size_ids=(chain chain-nc chain-r1 chain-r1nc chain-j1 hashcount mawk mpi8)
[ $# -gt 0 ] || set -- all
for what in "$@"; do
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  case $what in
    size|all)
      locale=C.UTF-8
      bench_kjv100 "$work"
      : > "$work/tables/size.md"
      table size kjv10.txt "" "${size_ids[@]}"
      table size kjv100.txt "" "${size_ids[@]}"
      input_kjv1000
      if [ "${SLOW:-0}" = 1 ]; then
        table size kjv1000.txt "" chain chain-nc chain-r1 chain-r1nc chain-j1 hashcount mawk:1 mpi8
      else
        table size kjv1000.txt "" chain chain-nc chain-r1 chain-r1nc hashcount mawk:1 mpi8
      fi
      ;;&
    distinct|all)
      locale=C.UTF-8
      input_distinct
      LC_ALL=C sort "$work/distinct.counts" > "$work/distinct.counts.sorted"
      : > "$work/tables/distinct.md"
      table distinct distinct.txt "$work/distinct.counts.sorted" "${size_ids[@]}"
      ;;&
    locale|all)
      input_distinct
      LC_ALL=C sort "$work/distinct.counts" > "$work/distinct.counts.sorted"
      : > "$work/tables/locale.md"
      for locale in C.UTF-8 en_US.UTF-8; do
        table locale distinct.txt "$work/distinct.counts.sorted" chain chain-nc
      done
      ;;&
    gz|all)
      locale=C.UTF-8
      input_compressed
      : > "$work/tables/gz.md"
      table gz kjv10.txt "" chain z.gz zcat.gz z.zst zstdcat.zst
      ;;&
    plain|all)
      [ -x "$old_bin/VerbamillChain" ] || { echo "engine_bench.sh: plain needs OLD_BIN (a release build of the older tree)" >&2; exit 2; }
      bench_kjv100 "$work"
      : > "$work/tables/plain.md"
      for locale in C.UTF-8 en_US.UTF-8; do
        table plain kjv10.txt "" new old new-j1 old-j1
        table plain kjv100.txt "" new old new-j1 old-j1
      done
      ;;&
    scaling|all)
      locale=C.UTF-8
      bench_kjv100 "$work"
      : > "$work/tables/scaling.md"
      table scaling kjv100.txt "" chain-j1 chain-j1nc chain-j2 chain-j2nc chain-j4 chain-j4nc \
        chain-j8 chain-j8nc chain-j15 chain-j15nc
      ;;&
    goals|all)
      locale=C.UTF-8
      bench_kjv100 "$work"
      input_kjv1000
      input_distinct
      input_tiny
      LC_ALL=C sort "$work/distinct.counts" > "$work/distinct.counts.sorted"
      : > "$work/tables/goals.md"
      table goals tiny.txt "" chain chain-j1 hashcount
      table goals kjv10.txt "" chain chain-j1 hashcount mpi8
      table goals kjv100.txt "" chain chain-j1 hashcount mpi8
      table goals kjv1000.txt "" chain chain-j1:1 hashcount:1 mpi8 mpi1:1
      for locale in C.UTF-8 en_US.UTF-8; do
        table goals distinct.txt "$work/distinct.counts.sorted" chain
      done
      ;;
    size|distinct|locale|gz|plain|scaling) ;;
    *) echo "engine_bench.sh: unknown table '$what'" >&2; exit 2 ;;
  esac
done
exit $status
