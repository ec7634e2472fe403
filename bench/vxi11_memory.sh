#!/usr/bin/env bash
# vxi11_memory.sh NV3318 [LINKS] - resident memory of the instrument with
# VXI-11 links open.
#
# Starts `NV3318 --instance TMP --net loopback`, waits until its portmapper
# maps the core channel, opens LINKS links (default 8), each on its own
# connection as separate clients would, asks *IDN? on each, and prints VmRSS
# and VmHWM from /proc/PID/status before and with the links open; then
# closes them and stops the instrument with SIGTERM.
#
# As root it runs in a network namespace of its own (loopback only), where
# the instrument's portmapper can bind port 111; otherwise port 111 must be
# served by a running portmapper (rpcbind).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if (($# < 1)); then
  echo "usage: vxi11_memory.sh NV3318 [LINKS]" >&2
  exit 2
fi
nv3318=$(realpath "$1")
links=${2:-8}

if [ "$(id -u)" = 0 ] && [ -z "${NV_MEM_IN_NETNS:-}" ] && command -v unshare >/dev/null; then
  export NV_MEM_IN_NETNS=1
  exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' vxi11_memory "$0" "$@"
fi

# shellcheck source=bench_common.sh
. "$here/bench_common.sh"
nv_bench_scratch

"$nv3318" --instance "$work/inst" --net loopback </dev/null >"$work/log" 2>&1 &
pid=$!

# The client: waits for the core channel, reports, opens the links, reports
# again, then closes them.
/usr/bin/python3 - "$pid" "$links" "$here/../tests/e2e" <<'EOF' &
import os, sys, time
pid, links, module_dir = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
sys.path.insert(0, module_dir)
import vxi11_raw as v

def status(field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise SystemExit("no %s for process %d" % (field, pid))

port = v.wait_for_core_port(pid)
time.sleep(0.5)
print("nv3318 pid %d, VXI-11 core port %d" % (pid, port))
print("serving, no link:      VmRSS %6d kB (%.1f MiB)   VmHWM %6d kB"
      % (status("VmRSS"), status("VmRSS") / 1024, status("VmHWM")))
clients = []
for i in range(links):
    c = v.CoreClient("127.0.0.1", port)
    link = c.create_link("inst0", client_id=i)
    if link.error:
        raise SystemExit("create_link %d: error %d" % (i, link.error))
    answer = c.query(link.lid, "*IDN?")
    if not answer.endswith(b"\n"):
        raise SystemExit("no *IDN? answer on link %d" % i)
    clients.append((c, link.lid))
time.sleep(0.5)
print("%2d links open:         VmRSS %6d kB (%.1f MiB)   VmHWM %6d kB"
      % (links, status("VmRSS"), status("VmRSS") / 1024, status("VmHWM")))
for c, lid in clients:
    c.destroy_link(lid)
    c.close()
EOF
client=$!
status=0
wait "$client" || status=$?
[ "$status" = 0 ] || nv_bench_show_log
exit "$status"
