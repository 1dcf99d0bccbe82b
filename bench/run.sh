#!/usr/bin/env bash
# Word-count benchmark: VerbamillChain against the tools a user would pick
# for the same job, side by side in one run, all counting the same words.
#
#   bash bench/run.sh            # the Bible x10, a generated text, Russian fortunes
#   bash bench/run.sh --large    # also the Bible x100 (takes about 45 minutes more)
#   bash bench/run.sh --distinct # also a distinct-heavy text of 400 MB, and the two
#                                # ASCII word scans side by side (bench/scan_paths.cc);
#                                # about a quarter of an hour more
#   REPS=9 bash bench/run.sh     # runs per command (default 5)
#
# Commands (each on one input, under C.UTF-8 and en_US.UTF-8):
#   VerbamillChain       with its defaults (all online CPUs, its own choice of
#                        reducers), -j 1, -r 1, -r 16, --letters=unicode, and
#                        in a directory reused from an earlier run (the same
#                        command run there once before, untimed: old work
#                        files present)
#   Verbamill            the tool pipeline grep | tr | sort | uniq -c | sort -nr
#   shell pipeline       tr -cs 'A-Za-z' '\n' | tr 'A-Z' 'a-z' | sort | uniq -c | sort -rn,
#                        also with sort --parallel=<cores> -S 50% for the first sort
#   mawk                 one line of awk: records split at non-letters, counted
#                        lower-cased in an associative array
#   hashcount            bench/hashcount.cc, a tuned single-thread hash count
# and the speed-up curve of VerbamillChain -j J, J in 1 2 4 8 15 (and the
# number of online CPUs), on the Bible x10 (and x100 with --large).
#
# Inputs (made once in bench/work/): kjv10, the King James Bible as Debian's
# bible-kjv prints it, ten times over (43 MB, ASCII only, so every command
# takes the same words); zipf10, a generated text of the same size with
# Latin-1 accented words (bench/gen_text.cc, seed 42), for the chain alone;
# ru40, the text files of Debian's fortunes-ru repeated to about 40 MB;
# kjv100, the Bible x100 (430 MB), with --large; distinct, with --distinct: a
# generated text of 400 MB with about 5.1 million distinct words (random
# ASCII strings of 5 to 24 letters, bench/gen_text.cc --distinct, seed 42),
# which every command counts the same way, checked against the generator's
# counts; VerbamillChain (defaults, -j 1, -r 16), mawk and hashcount run on it.
# With --distinct, bench/scan_paths.cc then times the map stage's and
# VerbamillMPI's ways of finding ASCII words over kjv10, zipf10 and distinct
# (into bench/work/scan_paths.txt; its table is added to the results).
#
# Measures: wall time (the shell's clock around /usr/bin/time), CPU time
# (user + system) and peak resident memory (/usr/bin/time's maximum RSS: for
# a pipeline, that of its largest process), each the median of REPS runs
# (peak memory: the largest of them). Page cache warm.
#
# Checks (a failed one makes the exit status 1): on the Bible every command's
# counts, normalised to "word count" lines sorted bytewise, must be the same;
# on zipf10 the chain must give the generator's counts; on ru40 each word
# rule of the chain must give the same counts at every -j and in both
# locales (the other commands count Cyrillic words differently: shown for
# speed only); every VerbamillChain run's batch and shuffle files must be
# sorted under its locale and hold exactly the map records (of a combining
# run, the default, each word's count of them: bench/check_workfiles.cc).
#
# Writes only under bench/work/ (sort's temporary files too); the tables go
# to bench/work/results.md.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source bench/common.sh
large=0
distinct=0
for arg in "$@"; do
  case $arg in
    --large) large=1 ;;
    --distinct) distinct=1 ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument '$arg' (try --help)" >&2; exit 2 ;;
  esac
done
reps=$(bench_reps run.sh 5)

bash scripts/install-deps.sh --bench
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
bin=$root/build-release/bin
work=$root/bench/work
mkdir -p "$work/sort-tmp" "$work/counts" "$work/run"
export TMPDIR=$work/sort-tmp
[ -d "$work/locales/en_US.UTF-8" ] || bash scripts/make-locales.sh "$work/locales"
export LOCPATH=$work/locales
cores=$(nproc)
locales=(C.UTF-8 en_US.UTF-8)
jobs_curve=$(printf '%s\n' 1 2 4 8 15 "$cores" | sort -nu | tr '\n' ' ')
ru_dir=/usr/share/games/fortunes/ru
ru_bytes=40000000  # about 40 MB of Russian text
distinct_bytes=400000000
results=$work/results.md

# ---------------------------------------------------------------------------
# Inputs.

bench_kjv10 "$work"
# make_generated NAME OPTION... : the text NAME.txt and its counts NAME.counts
# from gen_text (with OPTION... before its file names), made once; the text
# is renamed into place last, so that a run stopped half-way makes it anew.
make_generated() {
  local name=$1
  shift
  [ -s "$work/$name.txt" ] && [ -s "$work/$name.counts" ] && return 0
  "$bin/gen_text" "$@" "$work/$name.txt.part" "$work/$name.counts.part" >&2
  mv "$work/$name.counts.part" "$work/$name.counts"
  mv "$work/$name.txt.part" "$work/$name.txt"
}
make_generated zipf10 42 "$(stat -c %s "$work/kjv10.txt")"
[ $distinct -eq 0 ] || make_generated distinct --distinct 42 "$distinct_bytes"
if [ ! -s "$work/ru40.txt" ]; then
  # The fortune texts themselves: not the .dat indexes, not the .u8 links to the texts.
  mapfile -t ru_files < <(find "$ru_dir" -maxdepth 1 -type f ! -name '*.dat' ! -name '*.u8' | LC_ALL=C sort)
  [ ${#ru_files[@]} -gt 0 ] || { echo "run.sh: no fortune texts in $ru_dir" >&2; exit 1; }
  cat "${ru_files[@]}" > "$work/ru.txt"
  copies=$(( (ru_bytes + $(stat -c %s "$work/ru.txt") - 1) / $(stat -c %s "$work/ru.txt") ))
  for _ in $(seq "$copies"); do cat "$work/ru.txt"; done > "$work/ru40.txt.part"
  mv "$work/ru40.txt.part" "$work/ru40.txt"
fi
[ $large -eq 0 ] || bench_kjv100 "$work"

# ---------------------------------------------------------------------------
# Commands. command_for ID sets label (as the tables show it), kind (where
# and how its counts are written) and argv, for the input $file.

shell_pipeline='tr -cs "A-Za-z" "\n" < "$1" | tr "A-Z" "a-z" | sort | uniq -c | sort -rn'
shell_parallel="tr -cs 'A-Za-z' '\\n' < \"\$1\" | tr 'A-Z' 'a-z' | sort --parallel=$cores -S 50% | uniq -c | sort -rn"
mawk_program='BEGIN { RS = "[^A-Za-z]+" } { c[tolower($0)]++ } END { for (w in c) if (w != "") print w, c[w] }'

command_for() {
  local id=${1%@*}
  kind=chain
  case $id in
    chain)        label="VerbamillChain";                      argv=("$bin/VerbamillChain" "$file") ;;
    chain-r1)     label="VerbamillChain -r 1";                 argv=("$bin/VerbamillChain" -r 1 "$file") ;;
    chain-r16)    label="VerbamillChain -r 16";                argv=("$bin/VerbamillChain" -r 16 "$file") ;;
    chain-uni)    label="VerbamillChain --letters=unicode";    argv=("$bin/VerbamillChain" --letters=unicode "$file") ;;
    chain-uni-j1) label="VerbamillChain -j 1 --letters=unicode"; argv=("$bin/VerbamillChain" -j 1 --letters=unicode "$file") ;;
    chain-j*)     label="VerbamillChain -j ${id#chain-j}";     argv=("$bin/VerbamillChain" -j "${id#chain-j}" "$file") ;;
    verbamill)    label="Verbamill";      kind=verbamill;      argv=("$bin/Verbamill" "$file") ;;
    shell)        label="shell pipeline"; kind=uniq;           argv=(bash -c "$shell_pipeline" shell "$file") ;;
    shell-par)    label="shell pipeline, sort --parallel=$cores -S 50%"; kind=uniq
                  argv=(bash -c "$shell_parallel" shell "$file") ;;
    mawk)         label="mawk";           kind=wc;             argv=(mawk "$mawk_program" "$file") ;;
    hashcount)    label="hashcount";      kind=wc;             argv=("$bin/hashcount" "$file") ;;
    *) echo "run.sh: no command $id" >&2; exit 1 ;;
  esac
  [ "$1" = "$id" ] || label="$label, reused directory"
}

# The word rule of a chain command, for the references of ru40.
rule_of() { case $1 in chain-uni*) echo unicode ;; *) echo latin1 ;; esac; }

# Normalised counts of the run in directory $1 of a command of kind $2:
# "word count" lines, sorted bytewise, without empty words.
normalise() {
  case $2 in
    chain)     LC_ALL=C sort "$1/Result/vm.txt" ;;
    verbamill) awk 'NF == 2 { print $2, $1 }' "$1/result.txt" | LC_ALL=C sort ;;
    uniq)      awk 'NF == 2 { print $2, $1 }' "$1/out.txt" | LC_ALL=C sort ;;
    wc)        awk 'NF == 2' "$1/out.txt" | LC_ALL=C sort ;;
  esac
}

# ---------------------------------------------------------------------------
# Measuring. Results by key "<input>|<locale>|<command id>".

declare -A WALL CPU RSS AGREE REF WORDS
status=0

# One run of argv in directory $1 under $locale; prints "wall cpu rss_kb".
run_once() {
  local dir=$1 t0 t1
  cd "$dir"
  t0=$EPOCHREALTIME
  if ! LC_ALL=$locale /usr/bin/time -f '%U %S %M' -o time.txt "${argv[@]}" > out.txt 2> err.txt; then
    cd "$root"
    echo "run.sh: $label failed on $input under $locale (in $dir):" >&2
    cat "$dir/err.txt" "$dir/time.txt" >&2
    exit 1
  fi
  t1=$EPOCHREALTIME
  cd "$root"
  awk -v t0="$t0" -v t1="$t1" '{ printf "%.4f %.4f %d\n", t1 - t0, $1 + $2, $3 }' "$dir/time.txt"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# measure ID: REPS timed runs of command ID on $input under $locale, each in
# a fresh directory (ID@reused: after one untimed run of the same command
# there), then the checks of its counts and work files. Measured once per key.
measure() {
  local id=$1 key="$input|$locale|$1" dir=$work/run/$input-$locale-$1 samples=""
  [ -n "${WALL[$key]:-}" ] && return 0
  command_for "$id"
  printf '  %-12s %-12s %s ' "$input" "$locale" "$label" >&2
  for _ in $(seq "$reps"); do
    rm -rf "$dir" && mkdir -p "$dir"
    [ "$id" = "${id%@reused}" ] || run_once "$dir" > /dev/null
    samples+="$(run_once "$dir")"$'\n'
    printf '.' >&2
  done
  WALL[$key]=$(awk 'NF { print $1 }' <<< "$samples" | median)
  CPU[$key]=$(awk 'NF { print $2 }' <<< "$samples" | median)
  RSS[$key]=$(awk 'NF && $3 > m { m = $3 } END { printf "%.0f", m / 1024 }' <<< "$samples")
  check_counts "$id" "$key" "$dir"
  if [ "$kind" = chain ]; then check_workfiles "$dir" "$label"; fi
  printf ' %.3f s, %s\n' "${WALL[$key]}" "${AGREE[$key]}" >&2
  rm -rf "$dir"
}

# Compares the counts of the run in $3 with the reference of its input.
check_counts() {
  local id=$1 key=$2 dir=$3 got=$work/counts/$input-$locale-$1.txt ref
  normalise "$dir" "$kind" > "$got"
  WORDS[$key]=$(awk '{ n += $2 } END { printf "%d (%d distinct)", n, NR }' "$got")
  case $input in
    zipf10|distinct) ref=$work/$input.counts ;;
    ru40) if [ "$kind" != chain ]; then AGREE[$key]="not comparable"; return 0; fi
          ref=${REF[ru40-$(rule_of "$id")]:-} ;;
    *) ref=${REF[$input]:-} ;;
  esac
  if [ -z "$ref" ]; then  # the first command measured on the input sets the reference
    ref=$work/counts/$input-reference-$(rule_of "$id").txt
    cp "$got" "$ref"
    if [ "$input" = ru40 ]; then REF[ru40-$(rule_of "$id")]=$ref; else REF[$input]=$ref; fi
  fi
  if cmp -s "$got" "$ref"; then
    AGREE[$key]=same
  else
    AGREE[$key]=DIFFERENT
    status=1
    echo "run.sh: $label on $input under $locale: counts differ from $ref (see $got)" >&2
  fi
}

# Checks the work files a chain run left in $1 under $locale.
check_workfiles() {
  local dir=$1 reducers
  reducers=$(find "$dir/tmp" -maxdepth 1 -name '_suffle_*.tmp' | wc -l)
  if ! (cd "$dir" && LC_ALL=$locale "$bin/check_workfiles" "$reducers") > "$dir.check" 2>&1; then
    status=1
    echo "run.sh: $2 on $input under $locale: work files wrong:" >&2
    cat "$dir.check" >&2
  fi
  rm -f "$dir.check"
}

# ---------------------------------------------------------------------------
# The runs.

main_ids=(chain chain-j1 chain-r1 chain-r16 chain@reused chain-j1@reused
          verbamill shell shell-par mawk hashcount)
large_ids=(chain chain-j1 chain-r16 chain@reused chain-j1@reused
           verbamill shell shell-par mawk hashcount)
ru_ids=(chain chain-j1 chain-uni chain-uni-j1 verbamill shell shell-par mawk hashcount)
distinct_ids=(chain chain-j1 chain-r16 mawk hashcount)

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then commit="$commit (with uncommitted changes)"; fi
echo "Runs (each dot one of $reps):" >&2
for locale in "${locales[@]}"; do
  input=kjv10; file=$work/$input.txt; cat "$file" > /dev/null
  for id in "${main_ids[@]}" chain-uni chain-uni-j1; do measure "$id"; done
  input=zipf10; file=$work/$input.txt; cat "$file" > /dev/null
  for id in chain chain-j1 chain-r1 chain-r16; do measure "$id"; done
  input=ru40; file=$work/$input.txt; cat "$file" > /dev/null
  for id in "${ru_ids[@]}"; do measure "$id"; done
done
locale=C.UTF-8
input=kjv10; file=$work/$input.txt
for j in $jobs_curve; do measure "chain-j$j"; done
if [ $large -eq 1 ]; then
  for locale in "${locales[@]}"; do
    input=kjv100; file=$work/$input.txt; cat "$file" > /dev/null
    for id in "${large_ids[@]}"; do measure "$id"; done
  done
  locale=C.UTF-8
  for j in $jobs_curve; do measure "chain-j$j"; done
fi
if [ $distinct -eq 1 ]; then
  for locale in "${locales[@]}"; do
    input=distinct; file=$work/$input.txt; cat "$file" > /dev/null
    for id in "${distinct_ids[@]}"; do measure "$id"; done
  done
fi

# ---------------------------------------------------------------------------
# The tables.

mb() { awk -v b="$(stat -c %s "$work/$1.txt")" 'BEGIN { printf "%.1f", b / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "-"; else printf "%.2f", a / b }'; }
fmt() { awk -v v="$1" 'BEGIN { if (v == "") print "-"; else printf "%.3f", v }'; }

# | input | locale | command | wall s | CPU s | peak MB | MB/s | wall / chain | counts |
# and, on ru40, the words each command found.
command_table() {
  local input=$1 id key base mbs words_head="" words_rule="" words
  shift
  if [ "$input" = ru40 ]; then words_head=" words found |"; words_rule="---:|"; fi
  echo "| input | locale | command | wall s | CPU s | peak MB | MB/s | wall / chain | counts |$words_head"
  echo "|---|---|---|---:|---:|---:|---:|---:|---|$words_rule"
  for locale in "${locales[@]}"; do
    base=${WALL[$input|$locale|chain]:-}
    for id in "$@"; do
      key="$input|$locale|$id"
      [ -n "${WALL[$key]:-}" ] || continue
      command_for "$id"
      mbs=$(awk -v m="$(mb "$input")" -v w="${WALL[$key]}" 'BEGIN { printf "%.0f", m / w }')
      words=""
      [ -z "$words_head" ] || words=" ${WORDS[$key]} |"
      echo "| $input | $locale | $label | $(fmt "${WALL[$key]}") | $(fmt "${CPU[$key]}") | ${RSS[$key]} | $mbs | $(ratio "${WALL[$key]}" "$base") | ${AGREE[$key]} |$words"
    done
  done
}

reused_table() {
  local input id key
  echo "| input | locale | command | fresh wall s | reused wall s | reused / fresh | reused peak MB | counts |"
  echo "|---|---|---|---:|---:|---:|---:|---|"
  for input in "$@"; do
    for locale in "${locales[@]}"; do
      for id in chain chain-j1; do
        key="$input|$locale|$id@reused"
        [ -n "${WALL[$key]:-}" ] || continue
        command_for "$id"
        echo "| $input | $locale | $label | $(fmt "${WALL[$input|$locale|$id]}") | $(fmt "${WALL[$key]}") | $(ratio "${WALL[$key]}" "${WALL[$input|$locale|$id]}") | ${RSS[$key]} | ${AGREE[$key]} |"
      done
    done
  done
}

# ms per MB of input.
cost() { awk -v w="$1" -v m="$(mb "$2")" 'BEGIN { if (w == "") print ""; else printf "%.2f", w * 1000 / m }'; }

speedup_table() {
  local j k10 k100 w1_10 w1_100
  w1_10=${WALL[kjv10|C.UTF-8|chain-j1]}
  w1_100=${WALL[kjv100|C.UTF-8|chain-j1]:-}
  if [ $large -eq 1 ]; then
    echo "| -j | kjv10 wall s | speed-up | CPU s | peak MB | kjv100 wall s | speed-up | peak MB | ms/MB x10 | ms/MB x100 | x100 / x10 |"
    echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  else
    echo "| -j | kjv10 wall s | speed-up | CPU s | peak MB | ms/MB |"
    echo "|---:|---:|---:|---:|---:|---:|"
  fi
  for j in $jobs_curve; do
    k10="kjv10|C.UTF-8|chain-j$j"
    k100="kjv100|C.UTF-8|chain-j$j"
    if [ $large -eq 1 ]; then
      echo "| $j | $(fmt "${WALL[$k10]}") | $(ratio "$w1_10" "${WALL[$k10]}") | $(fmt "${CPU[$k10]}") | ${RSS[$k10]} | $(fmt "${WALL[$k100]}") | $(ratio "$w1_100" "${WALL[$k100]}") | ${RSS[$k100]} | $(cost "${WALL[$k10]}" kjv10) | $(cost "${WALL[$k100]}" kjv100) | $(ratio "$(cost "${WALL[$k100]}" kjv100)" "$(cost "${WALL[$k10]}" kjv10)") |"
    else
      echo "| $j | $(fmt "${WALL[$k10]}") | $(ratio "$w1_10" "${WALL[$k10]}") | $(fmt "${CPU[$k10]}") | ${RSS[$k10]} | $(cost "${WALL[$k10]}" kjv10) |"
    fi
  done
}

unicode_table() {
  local pair latin uni kl ku
  echo "| input | locale | command | latin1 wall s | unicode wall s | unicode / latin1 | latin1 MB/s | unicode MB/s | counts (unicode) |"
  echo "|---|---|---|---:|---:|---:|---:|---:|---|"
  for input in kjv10 ru40; do
    for locale in "${locales[@]}"; do
      for pair in chain:chain-uni chain-j1:chain-uni-j1; do
        latin=${pair%%:*}; uni=${pair#*:}
        kl="$input|$locale|$latin"; ku="$input|$locale|$uni"
        command_for "$latin"
        echo "| $input | $locale | $label | $(fmt "${WALL[$kl]}") | $(fmt "${WALL[$ku]}") | $(ratio "${WALL[$ku]}" "${WALL[$kl]}") | $(awk -v m="$(mb "$input")" -v w="${WALL[$kl]}" 'BEGIN { printf "%.0f", m / w }') | $(awk -v m="$(mb "$input")" -v w="${WALL[$ku]}" 'BEGIN { printf "%.0f", m / w }') | ${AGREE[$ku]} |"
      done
    done
  done
}

# goal TEXT VALUE LIMIT: one line, "met" when VALUE <= LIMIT.
goal() {
  local verdict
  verdict=$(awk -v v="$2" -v l="$3" 'BEGIN { if (v == "" || v == "-") print "not measured"; else if (v + 0 <= l + 0) print "met"; else print "MISSED" }')
  echo "- $1: $2 (goal: at most $3) — $verdict"
}

# flat TEXT VALUE BAND: one line, "met" when VALUE is within BAND of 1.
flat() {
  local verdict
  verdict=$(awk -v v="$2" -v b="$3" 'BEGIN { if (v == "" || v == "-") print "not measured"; else if (v >= 1 - b && v <= 1 + b) print "met"; else print "MISSED" }')
  echo "- $1: $2 (goal: within $3 of 1) — $verdict"
}

goals() {
  local k10 m100=0 key c10 c100
  for locale in "${locales[@]}"; do
    k10="kjv10|$locale"
    goal "kjv10, $locale: VerbamillChain wall / hashcount" "$(ratio "${WALL[$k10|chain]}" "${WALL[$k10|hashcount]}")" 1.5
    goal "kjv10, $locale: VerbamillChain wall / mawk" "$(ratio "${WALL[$k10|chain]}" "${WALL[$k10|mawk]}")" 0.35
    goal "kjv10, $locale: VerbamillChain -j 1 wall / mawk" "$(ratio "${WALL[$k10|chain-j1]}" "${WALL[$k10|mawk]}")" 0.6
    goal "kjv10, $locale: --letters=unicode / latin1, all threads" "$(ratio "${WALL[$k10|chain-uni]}" "${WALL[$k10|chain]}")" 1.10
    goal "kjv10, $locale: --letters=unicode / latin1, -j 1" "$(ratio "${WALL[$k10|chain-uni-j1]}" "${WALL[$k10|chain-j1]}")" 1.10
  done
  if [ $large -eq 1 ]; then
    for locale in "${locales[@]}"; do
      for id in chain chain-j1; do
        command_for "$id"
        c10=$(cost "${WALL[kjv10|$locale|$id]}" kjv10)
        c100=$(cost "${WALL[kjv100|$locale|$id]}" kjv100)
        flat "$label, $locale: cost per MB x100 / x10 ($c100 / $c10 ms)" "$(ratio "$c100" "$c10")" 0.20
      done
    done
    for key in "${!RSS[@]}"; do
      case $key in kjv100*chain*) [ "${RSS[$key]}" -gt "$m100" ] && m100=${RSS[$key]} ;; esac
    done
    goal "kjv100: largest peak memory of any VerbamillChain run, MB" "$m100" 255
  else
    echo "- kjv100 (cost per MB, peak memory): not measured (bash bench/run.sh --large)"
  fi
}

machine() {
  echo "$(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo),"
  echo "Linux $(uname -r), $(. /etc/os-release && echo "$PRETTY_NAME"), $(g++ --version | head -1), glibc $(ldd --version | head -1 | awk '{ print $NF }'),"
  echo "mawk $(mawk -W version 2>&1 | head -1 | awk '{ print $2 }'), $(sort --version | head -1); REPS=$reps;"
  echo "source at commit $commit;"
  echo "load average (1, 5, 15 min) before the runs $load_before, after $(cut -d' ' -f1-3 /proc/loadavg)."
}

{
  echo "# Benchmark results ($(date -u '+%Y-%m-%d %H:%M UTC'))"
  echo
  machine
  echo
  echo "## The Bible x10 ($(mb kjv10) MB)"
  echo
  command_table kjv10 "${main_ids[@]}"
  echo
  if [ $large -eq 1 ]; then
    echo "## The Bible x100 ($(mb kjv100) MB)"
    echo
    command_table kjv100 "${large_ids[@]}"
    echo
  fi
  echo "## Speed-up of VerbamillChain -j J (C.UTF-8)"
  echo
  speedup_table
  echo
  echo "## Directory reused from an earlier run"
  echo
  if [ $large -eq 1 ]; then reused_table kjv10 kjv100; else reused_table kjv10; fi
  echo
  echo "## --letters=unicode next to latin1 (kjv10; ru40: fortunes-ru, $(mb ru40) MB)"
  echo
  unicode_table
  echo
  echo "## Russian fortunes, every command ($(mb ru40) MB)"
  echo
  command_table ru40 "${ru_ids[@]}"
  echo
  echo "## Generated text with Latin-1 words ($(mb zipf10) MB)"
  echo
  command_table zipf10 chain chain-j1 chain-r1 chain-r16
  echo
  if [ $distinct -eq 1 ]; then
    echo "## Distinct-heavy text ($(mb distinct) MB, $(wc -l < "$work/distinct.counts") distinct words)"
    echo
    command_table distinct "${distinct_ids[@]}"
    echo
  fi
  echo "## Goals"
  echo
  goals
  echo
  echo "Checks: $([ $status -eq 0 ] && echo "all passed" || echo "SOME FAILED (see above)")."
} > "$results"

if [ -x "$bin/hot_paths" ]; then
  LC_ALL=C.UTF-8 "$bin/hot_paths" > "$work/hot_paths.txt" 2>&1 || status=1
fi
scans=0
if [ $distinct -eq 1 ] && [ -x "$bin/scan_paths" ]; then
  scans=1
  if "$bin/scan_paths" kjv10="$work/kjv10.txt" zipf10="$work/zipf10.txt" \
       distinct="$work/distinct.txt" > "$work/scan_paths.txt" 2>&1; then
    { echo; sed -n '/^## Word scans/,$p' "$work/scan_paths.txt"; } >> "$results"
  else
    status=1
    echo "run.sh: scan_paths failed:" >&2
    tail -n 5 "$work/scan_paths.txt" >&2
  fi
fi
echo
cat "$results"
echo
echo "tables: $results"
if [ -x "$bin/hot_paths" ]; then echo "per-record paths: $work/hot_paths.txt"; fi
if [ $scans -eq 1 ]; then echo "word scans: $work/scan_paths.txt"; fi
exit $status
