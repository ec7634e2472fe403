#!/usr/bin/env bash
# vxi11_write.sh NV3318 - bulk writes over VXI-11: MMEM:DATA program
# messages of 512 KiB and 1 MiB of data written to the user flash directory.
#
# Starts `NV3318 --instance TMP --net loopback`, waits until its portmapper
# maps the VXI-11 core channel, and for each size runs
# NV_BENCH_WRITE_ROUNDS (10) rounds after one unmeasured one: the message
# `MMEM:DATA "/yaffs/user/bench_write.bin",#7NNNNNNN<data>` with a newline,
# sent as device_writes of 4096 bytes (END on the last), then `*OPC?`, whose
# answer comes once the write has been executed. Prints MB/s (10^6 bytes of
# data per second) from the median round, the 1 MiB rate as a share of the
# 512 KiB one, the median device_write round trip, and the instrument's
# VmRSS and VmHWM after the writes. The client is Python
# (tests/e2e/vxi11_raw.py): its own cost per device_write is part of the
# figures, the same for both sizes. Then the instrument is stopped with
# SIGTERM.
#
# Runs as root in a network namespace of its own (loopback only), where the
# instrument's portmapper can bind port 111. Build in Release for figures
# worth reporting.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if (($# < 1)); then
  echo "usage: vxi11_write.sh NV3318" >&2
  exit 2
fi
nv3318=$(realpath "$1")

if [ -z "${NV_BENCH_IN_NETNS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "vxi11_write.sh: needs root (a network namespace with port 111)" >&2; exit 2; }
  export NV_BENCH_IN_NETNS=1
  exec timeout --kill-after=5 "${NV_BENCH_SECONDS:-300}" \
    unshare --net -- bash -c 'ip link set lo up && exec "$@"' vxi11_write "$0" "$nv3318"
fi

# shellcheck source=bench_common.sh
. "$here/bench_common.sh"
trap 'exit 130' INT TERM

"$nv3318" --instance "$work/inst" --net loopback </dev/null >"$work/log" 2>&1 &
pid=$!

status=0
/usr/bin/python3 - "$pid" "$here/../tests/e2e" "${NV_BENCH_WRITE_ROUNDS:-10}" <<'EOF' || status=$?
import os, statistics, sys, time
pid, module_dir, rounds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
sys.path.insert(0, module_dir)
import vxi11_raw as v

port = v.wait_for_core_port(pid)
c = v.CoreClient("127.0.0.1", port, timeout=60)
link = c.create_link("inst0")
if link.error:
    raise SystemExit("create_link: error %d" % link.error)
lid = link.lid
CHUNK = 4096

def write_round(message, write_us):
    t0 = time.perf_counter()
    for at in range(0, len(message), CHUNK):
        last = at + CHUNK >= len(message)
        w0 = time.perf_counter()
        w = c.device_write(lid, message[at:at + CHUNK], io_timeout=60000,
                           flags=v.FLAG_END if last else 0)
        write_us.append((time.perf_counter() - w0) * 1e6)
        if w.error:
            raise SystemExit("device_write: error %d" % w.error)
    if c.query(lid, "*OPC?", io_timeout=60000) != b"1\n":
        raise SystemExit("*OPC? did not answer 1")
    return time.perf_counter() - t0

print("nv3318 pid %d; %d CPUs, load average %s; %d rounds per size, device_writes of %d bytes"
      % (pid, os.cpu_count(), " ".join(open("/proc/loadavg").read().split()[:3]), rounds, CHUNK))
rates = {}
for size in (512 * 1024, 1024 * 1024):
    data = os.urandom(size)
    message = b'MMEM:DATA "/yaffs/user/bench_write.bin",#7%07d' % size + data + b"\n"
    write_round(message, [])
    times, write_us = [], []
    for _ in range(rounds):
        times.append(write_round(message, write_us))
    rates[size] = size / statistics.median(times) / 1e6
    print("MMEM:DATA %5d KiB: %7.1f MB/s (median of %d; slowest %.1f MB/s), device_write median %.0f us"
          % (size // 1024, rates[size], rounds, size / max(times) / 1e6,
             statistics.median(write_us)))
if c.query(lid, "SYST:ERR?") .split(b",")[0] != b"0":
    raise SystemExit("the instrument reported an error")
print("1 MiB rate / 512 KiB rate: %.2f (target at least 0.80)"
      % (rates[1024 * 1024] / rates[512 * 1024]))
with open("/proc/%d/status" % pid) as f:
    mem = {l.split(":")[0]: int(l.split()[1]) for l in f if l.startswith(("VmRSS", "VmHWM"))}
print("instrument after the writes: VmRSS %.1f MiB, VmHWM %.1f MiB"
      % (mem["VmRSS"] / 1024, mem["VmHWM"] / 1024))
c.destroy_link(lid)
c.close()
EOF
if [ "$status" != 0 ]; then
  echo "--- nv3318 output ---" >&2
  tail -n 40 "$work/log" >&2
fi
exit "$status"
