#!/usr/bin/env bash
# Installs what is missing, builds what running needs (the host, its password
# tool and the test Viewer) and runs the Kolvo Host service in the
# foreground; Ctrl+C or SIGTERM stops it. Arguments go to the service.
#
#   JOBS=N                 build with N parallel jobs (default: every core)
#   KOLVO_HOST_NO_BUILD=1  install and build nothing; start the executable
#                          named by KOLVO_HOST_EXE (default
#                          build/release/kolvo-host) as it is
#
# Without DISPLAY it starts a private virtual display (Xvfb) for the host to
# show and capture, and stops it after the service has ended.
set -euo pipefail
cd "$(dirname "$0")"
project=$PWD

# How long the service may take to listen before run.sh says it does not,
# and how long a virtual display may take to come up.
readonly ListenWaitSeconds=60
readonly DisplayWaitSeconds=10
readonly ScreenSize=1280x800x24

say() { echo "run.sh: $*" >&2; }

if [ "${KOLVO_HOST_NO_BUILD:-}" = 1 ]; then
  exe="${KOLVO_HOST_EXE:-$project/build/release/kolvo-host}"
else
  scripts/install-deps.sh
  scripts/build.sh release kolvo-host kolvo-host-password kolvo-test-viewer
  exe="$project/build/release/kolvo-host"
fi
if [ ! -x "$exe" ]; then
  say "no executable at $exe"
  exit 1
fi
if ! command -v ss >/dev/null; then
  say "needs ss to see when the service listens (Debian package iproute2)"
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kolvo-run.XXXXXX")
xvfb_pid=""
service_pid=""
filter_pid=""
stopping=""

cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill -TERM "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A signal is passed on to the service; run.sh itself goes on to wait for
# it, and only then stops the display the service draws on.
stop() {
  stopping=1
  if [ -n "$service_pid" ]; then kill -TERM "$service_pid" 2>/dev/null || true; fi
}
trap stop TERM INT HUP

display_note="the X display you set"
if [ -z "${DISPLAY:-}" ]; then
  # Xvfb picks a free display number itself and writes it once it serves;
  # its own session keeps a Ctrl+C in this terminal from reaching it first.
  # Without -noreset it would reset whenever its last client goes, and a
  # role that connects during that reset fails.
  setsid Xvfb -displayfd 3 -screen 0 "$ScreenSize" -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq $((DisplayWaitSeconds * 10))); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$work/display" ] || ! kill -0 "$xvfb_pid" 2>/dev/null; then
    say "the virtual display (Xvfb) did not start: $(tail -n 1 "$work/xvfb.log" 2>/dev/null)"
    exit 1
  fi
  export DISPLAY=":$(tr -dc 0-9 <"$work/display")"
  # Nobody sees this display: a refusal must not wait for a click there.
  export KOLVO_HOST_NO_DIALOGS=1
  # Nor is there a desktop bus on it: spare Qt launching one for a display
  # that nobody uses.
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then export DBUS_SESSION_BUS_ADDRESS=disabled:; fi
  display_note="a virtual screen (Xvfb, ${ScreenSize%x*}) that run.sh started; nobody sees it"
fi

# The service's stderr passes through unchanged but for Qt's note about an
# unset XDG_RUNTIME_DIR (left unset so that every role, also those started
# from another terminal, finds the same endpoint folder). The last line the
# service says as "kolvo-host: ..." is kept as the reason of a failed start;
# a port it cannot listen on is kept apart with the service's reason, since
# the service runs on.
mkfifo "$work/stderr"
(
  trap '' INT TERM HUP
  while IFS= read -r line; do
    case "$line" in *XDG_RUNTIME_DIR*) continue ;; esac
    printf '%s\n' "$line" >&2
    case "$line" in "kolvo-host: "*) printf '%s\n' "${line#kolvo-host: }" >"$work/reason" ;; esac
    case "$line" in "kolvo-host: cannot listen on port "*)
      line=${line#kolvo-host: cannot listen on port }
      # The reason first: the port's file is what the loop below waits for.
      case "$line" in *": "*) printf '%s\n' "${line#*: }" >"$work/listen_reason" ;; esac
      printf '%s\n' "${line%%[!0-9]*}" >"$work/failed_port" ;;
    esac
  done
) <"$work/stderr" &
filter_pid=$!

"$exe" "$@" 2>"$work/stderr" &
service_pid=$!

# The port the service listens on, once it does.
listening_port() {
  ss -Hltnp 2>/dev/null | awk -v pid="pid=$service_pid," 'index($0, pid) { n = split($4, a, ":"); print a[n]; exit }'
}

# Who holds a TCP port, as "name (pid N)" words; empty where ss cannot tell
# (a process of another user, seen without root).
port_holders() {
  ss -Htanp "sport = :$1" 2>/dev/null | grep -o '"[^"]*",pid=[0-9]*' |
    sed 's/^"\(.*\)",pid=\([0-9]*\)$/\1 (pid \2)/' | sort -u | paste -sd ',' - | sed 's/,/, /g'
}

settings_file="${XDG_DATA_HOME:-$HOME/.local/share}/Kolvo Host/host_settings.xml"
port=""
failed_port=""
waited=0
while [ -z "$stopping" ] && kill -0 "$service_pid" 2>/dev/null; do
  port=$(listening_port) || port=""
  [ -n "$port" ] && break
  # A service that cannot listen runs on without serving anyone: say why (for
  # a port in use, what holds it) and end it, rather than wait for a listener
  # that never comes.
  if [ -s "$work/failed_port" ]; then
    failed_port=$(cat "$work/failed_port")
    reason=$(cat "$work/listen_reason" 2>/dev/null) || reason=""
    case "$reason" in
      *"in use"*)
        holders=$(port_holders "$failed_port") || holders=""
        say "port $failed_port is taken by ${holders:-another program (ss cannot tell which; as root: ss -tanp 'sport = :$failed_port')}; stopping the service" ;;
      *)
        say "cannot listen on port $failed_port: ${reason:-the service gave no reason}; stopping the service" ;;
    esac
    kill -TERM "$service_pid" 2>/dev/null || true
    break
  fi
  if [ "$waited" -eq $((ListenWaitSeconds * 5)) ]; then
    say "the service runs but does not listen yet (see its messages above)"
  fi
  waited=$((waited + 1))
  sleep 0.2
done

if [ -n "$port" ]; then
  relix_id=$(sed -n 's:.*<relix>\([^<]*\)</relix>.*:\1:p' "$settings_file" 2>/dev/null | head -n 1) || relix_id=""
  tool="$(dirname "$exe")/kolvo-host-password"
  tool="${tool#"$project"/}"
  cat <<EOF

Kolvo Host is running.
  Listening on:  port $port, all network interfaces
  Relix ID:      ${relix_id:-(none yet)}
  Display:       $DISPLAY, $display_note
  Password:      $tool show   (set your own: $tool set)
  Stop:          Ctrl+C

EOF
fi

status=0
while :; do
  set +e
  wait "$service_pid"
  status=$?
  set -e
  # A trapped signal ends the wait early; the service is still stopping.
  if [ "$status" -gt 128 ] && kill -0 "$service_pid" 2>/dev/null; then continue; fi
  break
done
service_pid=""
wait "$filter_pid" 2>/dev/null || true

if [ -n "$failed_port" ]; then exit 1; fi
if [ -z "$port" ] && [ -z "$stopping" ]; then
  reason=$(cat "$work/reason" 2>/dev/null || true)
  say "the service did not start: ${reason:-it ended with code $status before it listened}"
  exit 1
fi
exit "$status"
