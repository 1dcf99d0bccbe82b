#!/usr/bin/env bash
# Decompression speed of the chain's decoder (zlib, libbz2, liblzma and
# libzstd called directly) against libarchive's raw-filter reading, single
# thread, on the King James Bible ten times over (kjv10, 43 MB, as
# bench/run.sh makes it) compressed with gzip -6, zstd -3, xz -6 and
# bzip2 -9, side by side in one run:
#
#   bash bench/decompress_bench.sh          # 5 runs of each reader on each file
#   REPS=9 bash bench/decompress_bench.sh
#
# Prints, and writes to bench/work/decompress.md, the machine's load
# (uptime) and one row per format: output MB/s (10^6 bytes of decompressed
# output per second of wall-clock time, and in parentheses of CPU time; the
# medians of REPS runs) of each reader and their ratios. Both readers are
# first checked to give the plain bytes. Writes only under bench/work/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source bench/common.sh
reps=$(bench_reps decompress_bench.sh 5)

bash scripts/install-deps.sh --bench
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target decompress_bench >/dev/null
bin=$root/build-release/bin
work=$root/bench/work
mkdir -p "$work"

bench_kjv10 "$work"
files=()
for spec in "gz:gzip -6" "zst:zstd -3 -q" "xz:xz -6" "bz2:bzip2 -9"; do
  ext=${spec%%:*}
  tool=${spec#*:}
  out=$work/kjv10.txt.$ext
  if [ ! -s "$out" ] || [ "$out" -ot "$work/kjv10.txt" ]; then
    $tool -c < "$work/kjv10.txt" > "$out.part"
    mv "$out.part" "$out"
  fi
  files+=("$out")
done

{
  echo "Load: $(uptime)"
  echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(nproc) online"
  echo "Libraries: zlib $(dpkg-query -W -f='${Version}' zlib1g), libbz2 $(dpkg-query -W -f='${Version}' libbz2-1.0)," \
       "liblzma $(dpkg-query -W -f='${Version}' liblzma5), libzstd $(dpkg-query -W -f='${Version}' libzstd1)," \
       "libarchive $(dpkg-query -W -f='${Version}' libarchive13)"
  echo
  "$bin/decompress_bench" -r "$reps" "$work/kjv10.txt" "${files[@]}"
  echo
  echo "Load after: $(uptime)"
} | tee "$work/decompress.md"
