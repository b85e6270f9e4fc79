#!/usr/bin/env bash
# Runs one fuzz target: first every committed regression input once, then
# fuzzing from the committed seeds for a fixed time. New inputs go to the
# work folder, never into the committed corpus.
# usage: run_fuzz.sh <target> <seed dir> <regression dir> <work dir> <seconds>
set -euo pipefail
target="$1" seeds="$2" regressions="$3" work="$4" seconds="$5"
mkdir -p "$work/corpus" "$work/artifacts"
if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
  "$target" -rss_limit_mb=2048 -timeout=60 "$regressions"/*
fi
exec "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds"
