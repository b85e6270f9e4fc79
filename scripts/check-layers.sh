#!/usr/bin/env bash
# Fails when a source file includes a header of a folder it must not use.
# The folders depend one way, from the bottom up:
#
#   platform/, common/                 the bottom
#   host/records/                      the shared records
#   relix/                             records and below
#   host/global/                       the process-wide state (TGlobalHost)
#   screen/                            global and below, never relix/ or ui/
#   host/ (the service)                screen/, global and below
#   ui/                                screen/'s permission helpers, global and below
#   host/app/                          everything (the role picker and main)
#   tools/                             records and below (programs beside the host)
#
# The service and ui/ never include each other. Tests and benchmarks may use
# every folder. Run by the test command; usage: check-layers.sh [source root].
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

# The folder (layer) a project path belongs to.
layer_of() {
  case "$1" in
    platform/*) echo platform ;;
    common/*) echo common ;;
    host/records/*) echo records ;;
    host/global/*) echo global ;;
    host/app/*) echo app ;;
    host/*) echo service ;;
    relix/*) echo relix ;;
    screen/*) echo screen ;;
    ui/*) echo ui ;;
    tools/*) echo tools ;;
    *) echo other ;;
  esac
}

# Layers each layer may include besides its own.
allowed() {
  case "$1" in
    platform) echo "" ;;
    common) echo "platform" ;;
    records) echo "platform common" ;;
    relix) echo "platform common records" ;;
    global) echo "platform common records relix" ;;
    screen) echo "platform common records global" ;;
    service) echo "platform common records relix global screen" ;;
    ui) echo "platform common records relix global" ;;
    app) echo "platform common records relix global screen service ui" ;;
    tools) echo "platform common records" ;;
  esac
}

# Single headers a layer may include from a layer it may not use as a whole.
allowed_header() {
  case "$1:$2" in
    ui:screen/obj_c_utils.h) return 0 ;;
  esac
  return 1
}

status=0
while IFS= read -r file; do
  from=$(layer_of "$file")
  [ "$from" = other ] && continue
  ok=" $from $(allowed "$from") "
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    number=${line%%:*}
    header=$(sed -E 's/^[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1/' <<<"$line")
    to=$(layer_of "$header")
    [ "$to" = other ] && continue
    case "$ok" in *" $to "*) continue ;; esac
    allowed_header "$from" "$header" && continue
    echo "$file:$number: $from/ must not include $header ($to/)" >&2
    status=1
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$file" || true)
done < <(find platform common host relix screen ui tools -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

if [ "$status" -eq 0 ]; then
  echo "include order kept"
fi
exit "$status"
