#!/usr/bin/env bash
# Configures and builds one flavour: "release" (what runs) or "test"
# (AddressSanitizer and UndefinedBehaviorSanitizer, for the test run).
# Targets after the flavour build only those (run.sh builds what running
# needs); without any, everything is built. JOBS sets the parallelism
# (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-release}"
shift || true
case "$flavour" in
  release) extra=(-DCMAKE_BUILD_TYPE=Release -DKOLVO_SANITIZE=OFF) ;;
  test)    extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLVO_SANITIZE=ON) ;;
  *) echo "usage: $0 [release|test] [TARGET...]" >&2; exit 2 ;;
esac
targets=()
if [ $# -gt 0 ]; then targets=(--target "$@"); fi
cmake -S . -B "build/$flavour" -G Ninja "${extra[@]}" >/dev/null
cmake --build "build/$flavour" -j "${JOBS:-$(nproc)}" "${targets[@]}"
