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

# shellcheck source=bench_common.sh
. "$here/bench_common.sh"
nv_bench_netns vxi11_idn "${NV_BENCH_SECONDS:-300}" "$nv3318" "$bench"
nv_bench_scratch

nv_bench_cpus

status=0
nv_bench_start "$cpu_a" || status=$?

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
[ "$status" = 0 ] || nv_bench_show_log
exit "$status"
