# Shell pieces the benchmark scripts share, sourced by them from the top of
# the source tree: the check of REPS and the Bible inputs, each made once in
# the work directory and renamed into place last, so that a run stopped
# half-way makes it anew instead of timing a cut copy.

# bench_reps SCRIPT DEFAULT: prints REPS, or DEFAULT when it is unset; ends
# the script with status 2, naming SCRIPT, when it is not a positive number.
bench_reps() {
  local reps=${REPS:-$2}
  case $reps in
    ''|*[!0-9]*|0) echo "$1: REPS must be a positive number, not '$reps'" >&2; exit 2 ;;
  esac
  echo "$reps"
}

# bench_kjv10 WORK: WORK/kjv10.txt, the King James Bible as Debian's
# bible-kjv prints it (WORK/kjv.txt), ten times over.
bench_kjv10() {
  local work=$1
  [ -s "$work/kjv10.txt" ] && return 0
  bible gen1:1-rev22:21 > "$work/kjv.txt"
  for _ in $(seq 10); do cat "$work/kjv.txt"; done > "$work/kjv10.txt.part"
  mv "$work/kjv10.txt.part" "$work/kjv10.txt"
}

# bench_kjv100 WORK: WORK/kjv100.txt, kjv10 ten times over (made first when
# missing).
bench_kjv100() {
  local work=$1
  [ -s "$work/kjv100.txt" ] && return 0
  bench_kjv10 "$work"
  for _ in $(seq 10); do cat "$work/kjv10.txt"; done > "$work/kjv100.txt.part"
  mv "$work/kjv100.txt.part" "$work/kjv100.txt"
}
