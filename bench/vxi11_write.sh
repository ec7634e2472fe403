#!/usr/bin/env bash
# vxi11_write.sh NV3318 [BENCH] - bulk writes over VXI-11: MMEM:DATA program
# messages of 512 KiB and 1 MiB of data written to the user flash directory,
# each device_write against a raw TCP request and reply of the same sizes,
# and the 1 MiB file read back with device_reads of 4096 bytes.
#
# Starts `NV3318 --instance TMP --net loopback` pinned to CPU A, waits until
# its portmapper maps the VXI-11 core channel and runs BENCH (default: the
# bench_vxi11_write of the same build tree) twice, NV_BENCH_WRITE_ROUNDS
# (10) rounds each: with the client on CPU A (one CPU) and on CPU B (two
# CPUs), the raw TCP server always on CPU A, so that both sides of each
# comparison wake up across the same CPUs. A round writes the message
# `MMEM:DATA "/yaffs/user/bench_write.bin",#7NNNNNNN<data>` with a newline
# as device_writes of 4096 bytes (END on the last), then `*OPC?`, whose
# answer comes once the file is written; see bench/vxi11/bench_vxi11_write.c
# for what is printed. Then the instrument's VmRSS and VmHWM, and the
# instrument is stopped with SIGTERM.
#
# NV_BENCH_CPUS="A B" (default: the last two CPUs). Runs as root in a
# network namespace of its own (loopback only), where the instrument's
# portmapper can bind port 111; the whole run is bounded by
# NV_BENCH_SECONDS (300). Build in Release for figures worth reporting.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if (($# < 1)); then
  echo "usage: vxi11_write.sh NV3318 [BENCH]" >&2
  exit 2
fi
nv3318=$(realpath "$1")
bench=$(realpath "${2:-$(dirname "$nv3318")/../../bench/vxi11/bench_vxi11_write}")
[ -x "$bench" ] || { echo "vxi11_write.sh: no benchmark client at $bench" >&2; exit 2; }

# shellcheck source=bench_common.sh
. "$here/bench_common.sh"
nv_bench_netns vxi11_write "${NV_BENCH_SECONDS:-300}" "$nv3318" "$bench"
nv_bench_scratch

nv_bench_cpus

status=0
nv_bench_start "$cpu_a" || status=$?

if [ "$status" = 0 ]; then
  echo "nv3318 pid $pid on CPU $cpu_a; $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  rounds=${NV_BENCH_WRITE_ROUNDS:-10}
  echo
  echo "client on the instrument's CPU $cpu_a (one CPU):"
  taskset -c "$cpu_a" "$bench" -k "$rounds" -A "$cpu_a" || status=$?
  echo
  echo "client on CPU $cpu_b (two CPUs):"
  taskset -c "$cpu_b" "$bench" -k "$rounds" -A "$cpu_a" || status=$?
  echo
  grep -E '^(VmRSS|VmHWM)' "/proc/$pid/status" | tr -s ' \t' ' ' | paste -sd ' ' |
    sed 's/^/instrument after the writes: /'
fi
[ "$status" = 0 ] || nv_bench_show_log
exit "$status"
