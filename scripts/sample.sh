#!/usr/bin/env bash
# Builds VerbamillChain (Release) and counts the words of the sample text
# shipped in samples/, showing the 20 most frequent. Work files and the result
# land in build-release/sample-run/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target VerbamillChain
run_dir=build-release/sample-run
mkdir -p "$run_dir"
cd "$run_dir"
../bin/VerbamillChain --top 20 ../../samples/kjv-genesis-exodus.txt
