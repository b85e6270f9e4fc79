#!/usr/bin/env bash
# Installs what is missing, builds the release flavour and runs every
# benchmark (those that need X11 get a private virtual display).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
shopt -s nullglob
for b in build/release/bench/*/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$b" "$@"
done
