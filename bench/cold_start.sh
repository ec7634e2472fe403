#!/usr/bin/env bash
# cold_start.sh NV3318 - time from starting the instrument on a fresh
# instance to the answer of its first *IDN? over VXI-11.
#
# NV_BENCH_COLD_ROUNDS (5) times: starts `NV3318 --instance TMP --net
# loopback` pinned to CPU A (NV_BENCH_CPUS="A B", default the last two CPUs)
# on a new instance directory, and from the client pinned to CPU B asks the
# portmapper for the core channel every 5 ms until it maps it, then opens a
# link and asks *IDN?; the time from the start of the process to the
# answer is one round. Prints each round, the median and the slowest, then
# stops the instrument with SIGTERM.
#
# Runs as root in a network namespace of its own (loopback only), where the
# instrument's portmapper can bind port 111; the whole run is bounded by
# NV_BENCH_SECONDS (300).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if (($# < 1)); then
  echo "usage: cold_start.sh NV3318" >&2
  exit 2
fi
nv3318=$(realpath "$1")

# shellcheck source=bench_common.sh
. "$here/bench_common.sh"
nv_bench_netns cold_start "${NV_BENCH_SECONDS:-300}" "$nv3318"
nv_bench_scratch

nv_bench_cpus

echo "nv3318 on CPU $cpu_a, client on CPU $cpu_b; $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
times=()
for ((round = 1; round <= ${NV_BENCH_COLD_ROUNDS:-5}; ++round)); do
  rm -rf "$work/inst"
  start=$(date +%s%N)
  taskset -c "$cpu_a" "$nv3318" --instance "$work/inst" --net loopback </dev/null >"$work/log" 2>&1 &
  pid=$!
  ms=$(taskset -c "$cpu_b" /usr/bin/python3 - "$pid" "$here/../tests/e2e" "$start" <<'PY'
import os, sys, time
pid, start_ns = int(sys.argv[1]), int(sys.argv[3])
sys.path.insert(0, sys.argv[2])
import vxi11_raw as v
deadline = time.monotonic() + 30
port = 0
while not port:
    if not os.path.exists("/proc/%d" % pid):
        raise SystemExit("nv3318 ended before it served VXI-11")
    if time.monotonic() > deadline:
        raise SystemExit("nv3318 did not map the VXI-11 core channel within 30 s")
    try:
        port = v.portmap_getport("127.0.0.1", v.DEVICE_CORE, 1, timeout=2)
    except (OSError, v.ProtocolError):
        pass
    if not port:
        time.sleep(0.005)
c = v.CoreClient("127.0.0.1", port, timeout=10)
link = c.create_link("inst0")
if link.error:
    raise SystemExit("create_link: error %d" % link.error)
answer = c.query(link.lid, "*IDN?")
done_ns = time.clock_gettime_ns(time.CLOCK_REALTIME)
if not answer.startswith(b"Varnholt,NV3318,"):
    raise SystemExit("unexpected *IDN? answer %r" % answer)
print("%.0f" % ((done_ns - start_ns) / 1e6))
PY
  ) || { nv_bench_show_log; exit 1; }
  echo "round $round: first *IDN? answer after $ms ms"
  times+=("$ms")
  kill -TERM "$pid"
  timeout 20 tail --pid="$pid" -f /dev/null || kill -KILL "$pid"
  pid=
done
printf '%s\n' "${times[@]}" | sort -n | awk '{t[NR] = $1} END {
  printf "cold start to the first *IDN? answer: median %d ms, slowest %d ms (target under 1000 ms)\n",
    t[int((NR + 1) / 2)], t[NR] }'
