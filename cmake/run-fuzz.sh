#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time:
#   run-fuzz.sh <binary> <scratch-corpus> <seconds> <max-len> <dictionary or ""> [seed-dir ...]
set -euo pipefail
bin=$1 scratch=$2 seconds=$3 max_len=$4 dict=$5
shift 5
mkdir -p "$scratch"
dirs=("$scratch")
for seeds in "$@"; do
  if [ -d "$seeds" ]; then dirs+=("$seeds"); fi
done
options=()
if [ -n "$dict" ]; then options+=("-dict=$dict"); fi
# Crash reproducers go beside the scratch corpus, never into the source tree.
exec "$bin" "${dirs[@]}" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$scratch.crash-" ${options[@]+"${options[@]}"}
