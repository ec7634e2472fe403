#!/usr/bin/env bash
# vxi11_instrument.sh NV3318 [BENCH] - the measuring instrument over VXI-11:
# MEAS? round trips, the resident memory with 8 clients polling, and the
# throughput of a 1 MiB MMEM:DATA? against raw loopback TCP.
#
# Starts `NV3318 --instance TMP --net loopback` on a fresh instance whose
# user flash directory holds a 1 MiB file of random bytes
# (/yaffs/user/bench_1MiB.bin), with a scenario that makes the simulated DSP
# program answer at once (measurement and search times 0), waits until its
# portmapper maps the core channel, and runs BENCH (default: the
# bench_vxi11_instrument of the same build tree) in its three modes:
#   query  MEAS? for up to NV_BENCH_MEAS_SECONDS (30) seconds;
#   poll   8 client processes, each its own link, polling MEAS? for
#          NV_BENCH_POLL_SECONDS (10) seconds, then FETC? (answered from
#          the last result, without waits) as fast as they can; VmRSS and
#          VmHWM of the instrument from /proc;
#   file   MMEM:DATA? of the 1 MiB file, checked against the local copy,
#          NV_BENCH_FILE_ROUNDS (100) rounds against raw TCP, once with the
#          client on the instrument's CPU and once on another CPU (the raw
#          TCP server always on the instrument's CPU, so that both sides of
#          the comparison wake up across the same CPUs).
# With NV_BENCH_TRACE=1 (and strace), 3 more MEAS? run under strace, and the
# instrument's blocking calls of 50 ms or more are counted per thread: where
# a MEAS? waits. Then the instrument is stopped with SIGTERM.
#
# The instrument runs pinned to CPU A and the clients to CPU B,
# NV_BENCH_CPUS="A B" (default: the last two CPUs): on a virtual machine a
# wake-up across CPUs can cost more than a whole exchange on one.
# NV_BENCH_TICK_US runs the instrument with another kernel tick
# (microseconds; 10000 is the board's).
#
# Runs as root in a network namespace of its own (loopback only), where the
# instrument's portmapper can bind port 111; the whole run is bounded by
# NV_BENCH_SECONDS (240). Build in Release for figures worth reporting.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if (($# < 1)); then
  echo "usage: vxi11_instrument.sh NV3318 [BENCH]" >&2
  exit 2
fi
nv3318=$(realpath "$1")
bench=$(realpath "${2:-$(dirname "$nv3318")/../../bench/vxi11/bench_vxi11_instrument}")
[ -x "$bench" ] || { echo "vxi11_instrument.sh: no benchmark client at $bench" >&2; exit 2; }

# shellcheck source=bench_common.sh
. "$here/bench_common.sh"
nv_bench_netns vxi11_instrument "${NV_BENCH_SECONDS:-240}" "$nv3318" "$bench"
nv_bench_scratch

file_bytes=1048576
mkdir -p "$work/inst/yaffs/user"
head -c "$file_bytes" /dev/urandom >"$work/file"
cp "$work/file" "$work/inst/yaffs/user/bench_1MiB.bin"
printf 'dsp timing measurement 0\ndsp timing search 0\n' >"$work/scenario"
tick=()
[ -n "${NV_BENCH_TICK_US:-}" ] && tick=(--tick-us "$NV_BENCH_TICK_US")
nv_bench_cpus

status=0
nv_bench_start "$cpu_a" --scenario "$work/scenario" "${tick[@]}" || status=$?

# run CPU MODE ARGS...: the benchmark client pinned to CPU.
run() {
  local cpu=$1
  shift
  taskset -c "$cpu" "$bench" "$@" || status=$?
}
if [ "$status" = 0 ]; then
  echo "nv3318 pid $pid on CPU $cpu_a (tick ${NV_BENCH_TICK_US:-10000} us), clients on CPU $cpu_b;" \
    "$(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  run "$cpu_b" query -q "MEAS?" -t "${NV_BENCH_MEAS_SECONDS:-30}"
  echo
  run "$cpu_b" poll -P "$pid" -C 8 -q "MEAS?" -t "${NV_BENCH_POLL_SECONDS:-10}"
  echo
  run "$cpu_b" poll -P "$pid" -C 8 -q "FETC?" -t "${NV_BENCH_POLL_SECONDS:-10}"
  file=(file -f /yaffs/user/bench_1MiB.bin -s "$file_bytes" -c "$work/file"
    -k "${NV_BENCH_FILE_ROUNDS:-100}" -A "$cpu_a")
  echo
  echo "client on the instrument's CPU $cpu_a:"
  run "$cpu_a" "${file[@]}"
  echo
  echo "client on CPU $cpu_b:"
  run "$cpu_b" "${file[@]}"
  if [ -n "${NV_BENCH_TRACE:-}" ] && command -v strace >/dev/null; then
    # Where MEAS? waits: the instrument's blocking calls that lasted 50 ms
    # or more during 3 queries, counted per thread and length.
    echo
    strace -f -T -qq -e trace=futex,poll,ppoll,select,pselect6,clock_nanosleep,nanosleep \
      -o "$work/strace" -p "$pid" &
    tracer=$!
    sleep 1
    run "$cpu_b" query -q "MEAS?" -n 2 -t 60
    kill -TERM "$tracer"
    wait "$tracer" || true
    /usr/bin/python3 - "$work/strace" "$pid" <<'EOF'
import collections, os, re, sys
trace, pid = sys.argv[1], sys.argv[2]
names = {}
for task in os.listdir("/proc/%s/task" % pid):
    with open("/proc/%s/task/%s/comm" % (pid, task)) as f:
        names[task] = f.read().strip()
waits = collections.defaultdict(collections.Counter)
for line in open(trace):
    m = re.search(r"<([0-9.]+)>$", line.strip())
    if m and float(m.group(1)) >= 0.05:
        waits[line.split()[0]][round(float(m.group(1)), 1)] += 1
print("blocking calls of 50 ms or more during the traced queries (thread: seconds x count):")
for tid, counts in sorted(waits.items()):
    print("  %-16s %s" % (names.get(tid, "ended " + tid),
                          ", ".join("%.1f x %d" % kv for kv in sorted(counts.items()))))
EOF
  fi
fi
[ "$status" = 0 ] || nv_bench_show_log
exit "$status"
