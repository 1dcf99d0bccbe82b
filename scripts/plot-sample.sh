#!/usr/bin/env bash
# Builds VerbamillChain (Release) and draws the rank-frequency chart of the
# sample text shipped in samples/ into samples/kjv-genesis-exodus-plot.png.
# The count runs in a temporary directory (its work files and result are
# removed at the end), on a copy of the sample so that the chart's title
# names the file alone.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
sample=kjv-genesis-exodus.txt
plot=$root/samples/kjv-genesis-exodus-plot.png
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target VerbamillChain
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "samples/$sample" "$work/$sample"
cd "$work"
"$root/build-release/bin/VerbamillChain" --quiet --plot "$plot" "$sample"
echo "wrote $plot ($(stat -c %s "$plot") bytes)"
