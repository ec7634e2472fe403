#!/usr/bin/env bash
# run_in_netns.sh CMD [ARGS...] - runs CMD in a network namespace of its own
# with only the loopback interface, up. The instrument's portmapper can bind
# port 111 there and no daemon of the host is reached; the namespace goes
# away with the last process in it.
# Exit status: CMD's; 77 (a skip) when not root or unshare/ip is missing.
set -euo pipefail
skip() {
  echo "SKIP: $*" >&2
  exit 77
}
(($#)) || { echo "usage: run_in_netns.sh CMD [ARGS...]" >&2; exit 2; }
[ "$(id -u)" = 0 ] || skip "a network namespace needs root"
command -v unshare >/dev/null 2>&1 || skip "unshare (util-linux) is not installed"
command -v ip >/dev/null 2>&1 || skip "ip (iproute2) is not installed"
exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' run_in_netns "$@"
