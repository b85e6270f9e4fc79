#!/usr/bin/env bash
# Installs what is missing, builds with sanitizers and runs every test under
# a private virtual X display.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/build.sh test
# Qt keeps process-lifetime allocations that LeakSanitizer would report at
# every exit; tests that check for leaks turn detection on for themselves.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
  ctest --test-dir build/test --output-on-failure -j "$(nproc)" "$@"
