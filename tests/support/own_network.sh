#!/bin/sh
# Runs a test program in a network namespace of its own with only its
# loopback device, up: addresses the program adds there are seen by no test
# beside it, and it reads no address another test added. Everything the
# program starts (the service, its workers, peers) runs in it too. The
# program learns that it runs there from KOLVO_TEST_OWN_NETWORK=1; where the
# machine cannot make one (no unshare or ip, no right to make a namespace:
# an unprivileged user gets one inside a user namespace where the system
# allows that) it runs as it is, without that variable, and must then change
# no address.
if [ "${KOLVO_TEST_OWN_NETWORK:-}" = 1 ]; then
  exec "$@"
fi
if command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1; then
  for how in -n -rn; do
    if unshare "$how" ip link set lo up 2>/dev/null; then
      exec unshare "$how" sh -c 'ip link set lo up && KOLVO_TEST_OWN_NETWORK=1 exec "$@"' own_network "$@"
    fi
  done
fi
exec env -u KOLVO_TEST_OWN_NETWORK "$@"
