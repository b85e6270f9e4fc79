#!/usr/bin/env bash
# Builds the test flavour, runs only the tests labelled "screenshot" (each on
# its own private Xvfb) and lists the pictures they wrote, so that a person
# can look at every window and state.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh test
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
dir="${KOLVO_SCREENSHOT_DIR:-$PWD/build/test/screenshots}"
ctest --test-dir build/test -L screenshot --output-on-failure
ls -1 "$dir"/*.png
