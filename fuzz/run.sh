#!/usr/bin/env bash
# One short fuzz run as a test: every input of the corpus, then a fixed number
# of mutations from a fixed seed. New inputs and crashes go to a scratch
# folder that starts empty each time, never into the corpus.
#   run.sh TARGET CORPUS SCRATCH RUNS
set -euo pipefail
target=$1 corpus=$2 scratch=$3 runs=$4
rm -rf "$scratch"
mkdir -p "$scratch/new"
exec "$target" -seed=1 -runs="$runs" -max_len=4096 -timeout=60 -rss_limit_mb=2048 \
  -artifact_prefix="$scratch/" -print_final_stats=1 "$scratch/new" "$corpus"
