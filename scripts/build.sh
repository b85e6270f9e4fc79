#!/usr/bin/env bash
# Configures and builds one flavour: "release" (what runs) or "test"
# (AddressSanitizer and UndefinedBehaviorSanitizer, for the test run).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-release}"
case "$flavour" in
  release) extra=(-DCMAKE_BUILD_TYPE=Release -DKOLVO_SANITIZE=OFF) ;;
  test)    extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLVO_SANITIZE=ON) ;;
  *) echo "usage: $0 [release|test]" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" -G Ninja "${extra[@]}" >/dev/null
cmake --build "build/$flavour" -j "$(nproc)"
