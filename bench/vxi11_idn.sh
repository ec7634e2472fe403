#!/usr/bin/env bash
# vxi11_idn.sh NV3318 [BENCH] - *IDN? over VXI-11 against the raw TCP limit,
# with the instrument's context switches per query and thread, on one CPU
# and across two.
#
# Starts `NV3318 --instance TMP --net loopback` pinned to CPU A, waits until
# its portmapper maps the VXI-11 core channel, and runs BENCH (default: the
# bench_vxi11_idn of the same build tree) with -P (the instrument's process)
# and -A A (the raw TCP ping-pong's server on the instrument's CPU), first
# pinned to CPU A (instrument and client on one CPU), then to CPU B;
# NV_BENCH_ROUNDS (1) times, alternating, NV_BENCH_QUERIES (10000) queries
# each. NV_BENCH_CPUS="A B" (default: the last two CPUs). Then the
# instrument is stopped with SIGTERM.
#
# Runs as root in a network namespace of its own (loopback only), where the
# instrument's portmapper can bind port 111; the whole run is bounded by
# NV_BENCH_SECONDS (300). Build in Release for figures worth reporting.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if (($# < 1)); then
  echo "usage: vxi11_idn.sh NV3318 [BENCH]" >&2
  exit 2
fi
nv3318=$(realpath "$1")
bench=$(realpath "${2:-$(dirname "$nv3318")/../../bench/vxi11/bench_vxi11_idn}")
[ -x "$bench" ] || { echo "vxi11_idn.sh: no benchmark client at $bench" >&2; exit 2; }

if [ -z "${NV_BENCH_IN_NETNS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "vxi11_idn.sh: needs root (a network namespace with port 111)" >&2; exit 2; }
  export NV_BENCH_IN_NETNS=1
  exec timeout --kill-after=5 "${NV_BENCH_SECONDS:-300}" \
    unshare --net -- bash -c 'ip link set lo up && exec "$@"' vxi11_idn "$0" "$nv3318" "$bench"
fi

# shellcheck source=bench_common.sh
. "$here/bench_common.sh"
trap 'exit 130' INT TERM

cpus=${NV_BENCH_CPUS:-$(($(nproc) > 1 ? $(nproc) - 2 : 0)) $(($(nproc) - 1))}
read -r cpu_a cpu_b <<<"$cpus"

taskset -c "$cpu_a" "$nv3318" --instance "$work/inst" --net loopback </dev/null >"$work/log" 2>&1 &
pid=$!

status=0
/usr/bin/python3 - "$pid" "$here/../tests/e2e" <<'PY' || status=$?
import sys
sys.path.insert(0, sys.argv[2])
import vxi11_raw as v
v.wait_for_core_port(int(sys.argv[1]))
PY

if [ "$status" = 0 ]; then
  echo "nv3318 pid $pid on CPU $cpu_a; $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  for ((round = 1; round <= ${NV_BENCH_ROUNDS:-1}; ++round)); do
    for cpu in "$cpu_a" "$cpu_b"; do
      echo
      echo "round $round: client on CPU $cpu"
      taskset -c "$cpu" "$bench" -P "$pid" -A "$cpu_a" -n "${NV_BENCH_QUERIES:-10000}" || status=$?
    done
  done
fi
if [ "$status" != 0 ]; then
  echo "--- nv3318 output ---" >&2
  tail -n 40 "$work/log" >&2
fi
exit "$status"
