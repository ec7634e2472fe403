#!/usr/bin/env bash
# idle_wakeups.sh NV3318 - how quiet the instrument is when nobody talks to
# it: wake-ups per second and CPU use of an idle instrument with no client.
#
# Starts `NV3318 --instance TMP --net loopback` on a fresh instance, waits
# until its portmapper maps the VXI-11 core channel, lets it settle for
# NV_BENCH_SETTLE_SECONDS (5), then samples /proc over NV_BENCH_IDLE_SECONDS
# (60): the voluntary and involuntary context switches of every task of the
# process (per thread, and in all per second) and the time its tasks ran on
# a CPU as a share of one CPU: from /proc/PID/task/*/schedstat, which counts
# each run exactly, and from utime+stime of the whole process, which the
# kernel samples at its tick and so charges a whole tick to a thread that
# happens to run at it. Then the instrument is stopped with SIGTERM.
#
# Runs as root in a network namespace of its own (loopback only), where the
# instrument's portmapper can bind port 111. The figures include whatever
# else the machine runs; the load average is printed with them.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if (($# < 1)); then
  echo "usage: idle_wakeups.sh NV3318" >&2
  exit 2
fi
nv3318=$(realpath "$1")

# shellcheck source=bench_common.sh
. "$here/bench_common.sh"
nv_bench_netns idle_wakeups $((${NV_BENCH_IDLE_SECONDS:-60} + 120)) "$nv3318"
nv_bench_scratch

status=0
nv_bench_start "" || status=$?
[ "$status" = 0 ] && /usr/bin/python3 - "$pid" "${NV_BENCH_SETTLE_SECONDS:-5}" \
  "${NV_BENCH_IDLE_SECONDS:-60}" <<'EOF' || status=$?
import os, sys, time
pid = int(sys.argv[1])
settle, seconds = float(sys.argv[2]), float(sys.argv[3])

time.sleep(settle)

def cpu_ticks(path):
    """utime + stime of /proc/.../stat at `path`."""
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])

def run_ns(tid):
    """Nanoseconds the task has run on a CPU (schedstat: exact, where the
    tick-sampled utime+stime charges a whole tick to whoever runs at it)."""
    with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
        return int(f.read().split()[0])

def tasks():
    """{tid: (name, voluntary, involuntary, ns on a CPU)} of every task of the process."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            fields = {}
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    key, _, value = line.partition(":")
                    fields[key] = value.strip()
            out[tid] = (fields["Name"], int(fields["voluntary_ctxt_switches"]),
                        int(fields["nonvoluntary_ctxt_switches"]),
                        run_ns(tid))
        except (OSError, KeyError):
            pass  # the task ended meanwhile
    return out

hz = os.sysconf("SC_CLK_TCK")
process = "/proc/%d/stat" % pid
before, cpu_before, t0 = tasks(), cpu_ticks(process), time.monotonic()
time.sleep(seconds)
after, cpu_after, t1 = tasks(), cpu_ticks(process), time.monotonic()
elapsed = t1 - t0

rows, total_v, total_i = [], 0, 0
total_ns = 0
for tid, (name, vol, inv, ns) in after.items():
    _, vol0, inv0, ns0 = before.get(tid, (name, 0, 0, 0))
    dv, di, dns = vol - vol0, inv - inv0, ns - ns0
    total_v += dv
    total_i += di
    total_ns += dns
    if dv or di or dns:
        rows.append((dv + di, name, tid, dv, di, dns))
print("nv3318 pid %d idle with no client for %.1f s; %d CPUs, load average %s"
      % (pid, elapsed, os.cpu_count(), " ".join(open("/proc/loadavg").read().split()[:3])))
print("per thread (wake-ups/s: voluntary + involuntary context switches; time on a CPU):")
for _, name, tid, dv, di, dns in sorted(rows, reverse=True):
    print("  %-16s %7s  %7.2f + %5.2f /s  %8.1f ms" % (name, tid, dv / elapsed, di / elapsed,
                                                     dns / 1e6))
print("wake-ups:  %.1f /s (%.1f voluntary + %.1f involuntary), target at most 20"
      % ((total_v + total_i) / elapsed, total_v / elapsed, total_i / elapsed))
cpu = total_ns / 1e9 / elapsed * 100
sampled = (cpu_after - cpu_before) / hz / elapsed * 100
print("CPU:       %.3f %% of one CPU on a CPU (schedstat), target under 0.3 %%" % cpu)
print("           %.3f %% from utime+stime (%d ticks of 1/%d s, sampled at the tick)"
      % (sampled, cpu_after - cpu_before, hz))
EOF
[ "$status" = 0 ] || nv_bench_show_log
exit "$status"
