#!/usr/bin/env bash
# Each case: a file, the header it includes, and whether the check must pass.
set -euo pipefail
check="$1"
cases=(
  "relix/a.cpp        host/global/global_host.h    fail"
  "relix/a.cpp        host/host_module.h           fail"
  "relix/a.cpp        screen/screen_relay.h        fail"
  "relix/a.cpp        ui/notification_panel.h      fail"
  "relix/a.cpp        host/records/host_opt.h      pass"
  "screen/a.cpp       relix/relix_manager.h        fail"
  "screen/a.cpp       ui/fm_settings.h             fail"
  "screen/a.cpp       host/global/global_host.h    pass"
  "host/a.cpp         ui/host_tray_module.h        fail"
  "host/a.cpp         host/app/command_line_processor.h fail"
  "host/a.cpp         relix/relix_settings_server.h pass"
  "host/a.cpp         screen/screen_relay.h        pass"
  "ui/a.cpp           host/host_module.h           fail"
  "ui/a.cpp           screen/screen_relay.h        fail"
  "ui/a.cpp           screen/obj_c_utils.h         pass"
  "ui/a.cpp           relix/relix_settings_client.h pass"
  "host/records/a.h   relix/relix_manager.h        fail"
  "host/records/a.h   host/session_process_control_thread.h fail"
  "host/global/a.h    host/host_module.h           fail"
  "common/a.cpp       host/records/host_opt.h      fail"
  "platform/a.cpp     common/my_message.h          fail"
  "host/app/main.cpp  ui/fm_settings.h             pass"
  "tools/a.cpp        host/records/host_opt.h      pass"
  "tools/a.cpp        host/host_module.h           fail"
)
work=$(mktemp -d /tmp/kolvo-layers.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
for c in "${cases[@]}"; do
  read -r file header expect <<<"$c"
  rm -rf "${work:?}"/*
  mkdir -p "$work"/{platform,common,relix,screen,ui,tools,host/records,host/global,host/app}
  mkdir -p "$work/$(dirname "$file")"
  printf '#include "%s"\n#include <QString>\n' "$header" >"$work/$file"
  if "$check" "$work" >/dev/null 2>&1; then got=pass; else got=fail; fi
  if [ "$got" != "$expect" ]; then
    echo "$file including $header: expected $expect, got $got" >&2
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "${#cases[@]} cases"
exit "$failures"
