#!/usr/bin/env bash
# Installs what is missing, builds with sanitizers and runs every test under
# a private virtual X display.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
# The memory tests also run what users run: building the tests brings the
# release build's executable up to date too.
scripts/build.sh test
# Qt keeps process-lifetime allocations that LeakSanitizer would report at
# every exit; tests that check for leaks turn detection on for themselves.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Single-instance markers are 16-byte System V blocks: the per-user ones keyed
# (key 0x6b......) from a number in the user's runtime folder, the global one
# from its place (key 0x4b......; each test has its own folder and place).
# Roles killed by earlier runs leave blocks that nothing attaches any more and
# whose keys, with their test folders gone, nothing computes again.
remove_dead_markers() {
  ipcs -m 2>/dev/null | awk -v u="$(id -un)" '$1 ~ /^0x(6b|4b)/ && $3 == u && $5 == 16 && $6 == 0 {print $2}' |
    xargs -r -n1 ipcrm -m 2>/dev/null || true
}
remove_dead_markers
trap remove_dead_markers EXIT
xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp -noreset" \
  ctest --test-dir build/test --output-on-failure -j "$(nproc)" "$@"
