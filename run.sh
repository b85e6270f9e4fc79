#!/usr/bin/env bash
# Installs what is missing, builds, and starts the Kolvo Host service in the
# foreground (Ctrl+C stops it).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/build.sh release
if [ -z "${DISPLAY:-}" ]; then
  # No desktop session here: give the host a virtual one to show and capture.
  display=":${KOLVO_HOST_XVFB_DISPLAY:-57}"
  Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
  export DISPLAY="$display"
  sleep 1
  echo "No DISPLAY set: started Xvfb on $DISPLAY"
fi
build/release/kolvo-host "$@"
