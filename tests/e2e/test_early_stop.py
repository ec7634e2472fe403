#!/usr/bin/python3
"""A stop at any instant of the start-up is a clean stop: SIGTERM a few
milliseconds after the exec of nv3318, while its static initialisers, its
options, its board or the firmware's start-up run, ends the process with
status 0 every time. The start-up is slowed down (a tick of 500 ms) so that
the signal falls into its early steps; each delay runs twice.

No program can hold a signal before its first static initialiser runs, and
the dynamic loader before it takes several milliseconds on a loaded machine:
a signal is sent at its delay after the exec, or as soon as the process
holds SIGTERM or has its handler in (its main thread's sets in /proc) when
that comes later. The process used to hold it only from main's first line, after the
simulated board had started its threads with the signal open: the kernel
handed the signal to one of them and the default action ended the process.

Each run has a network namespace of its own (its portmapper binds port
111), so the runs overlap: the next one starts once the signal of the one
before was sent. Root only: exit status 77 (a skip) otherwise.

Usage: test_early_stop.py NV3318
"""

import ctypes
import fcntl
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

DELAYS_MS = [5, 10, 20, 30, 50]
RUNS_EACH = 2
TICK_US = 500000
# A hang bound for all the runs, not a speed check: the process cuts a stop
# short itself (exit status 3) at the README's bounds.
RUNS_BOUND_S = 300
TERM = 1 << (signal.SIGTERM - 1)
HELD = TERM | (1 << (signal.SIGINT - 1))

CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1


def own_network():
    """In the child before the exec: a network namespace with loopback up."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        os._exit(120)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        request = struct.pack("16sH14s", b"lo", 0, b"")
        flags = struct.unpack("16sH14s", fcntl.ioctl(sock, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(sock, SIOCSIFFLAGS, struct.pack("16sH14s", b"lo", flags | IFF_UP, b""))


def takes_term(pid):
    """Whether the process holds SIGTERM or has its handler in."""
    masks = {}
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith(("SigBlk:", "SigCgt:")):
                    masks[line[:6]] = int(line.split()[1], 16)
    except (FileNotFoundError, ProcessLookupError):
        return False
    return masks.get("SigBlk", 0) & HELD == HELD or masks.get("SigCgt", 0) & TERM != 0


def start(exe, instance, delay_ms, log):
    """Starts one run and sends its SIGTERM; returns (process, ms after the exec)."""
    proc = subprocess.Popen([exe, "--instance", instance, "--tick-us", str(TICK_US)],
                            stdout=subprocess.DEVNULL, stderr=log, preexec_fn=own_network)
    # Popen returns once the child has exec'd.
    execed = time.monotonic()
    due = execed + delay_ms / 1000.0
    while time.monotonic() < due:
        time.sleep(max(0.0, min(0.001, due - time.monotonic())))
    # A process that ended already is seen by its exit status below.
    while proc.poll() is None and not takes_term(proc.pid):
        if time.monotonic() - execed > 10:
            break
        time.sleep(0.0005)
    proc.send_signal(signal.SIGTERM)
    return proc, (time.monotonic() - execed) * 1000.0


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("SKIP: a network namespace per run needs root", file=sys.stderr)
        return 77
    exe = sys.argv[1]
    work = tempfile.mkdtemp(prefix="nv3318-early-stop.")
    runs = []
    try:
        for delay_ms in DELAYS_MS:
            for run in range(RUNS_EACH):
                name = "%dms-%d" % (delay_ms, run + 1)
                log_path = os.path.join(work, name + ".log")
                with open(log_path, "wb") as log:
                    proc, sent_ms = start(exe, os.path.join(work, name), delay_ms, log)
                runs.append((delay_ms, run + 1, proc, sent_ms, log_path))
        deadline = time.monotonic() + RUNS_BOUND_S
        failures = 0
        for delay_ms, run, proc, sent_ms, log_path in runs:
            try:
                rc = proc.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                rc = None
            what = "SIGTERM %d ms after the exec (sent at %.1f ms), run %d: " % (
                delay_ms, sent_ms, run)
            if rc == 0:
                print(what + "exit status 0")
                continue
            failures += 1
            if rc is None:
                status = "no end within %d s" % RUNS_BOUND_S
            elif rc < 0:
                status = "ended by signal %d" % -rc
            else:
                status = "exit status %d" % rc
            print("FAIL: " + what + status, file=sys.stderr)
            with open(log_path, encoding="utf-8", errors="replace") as log:
                print("the instrument said:\n" + log.read(), file=sys.stderr)
    finally:
        for run in runs:
            if run[2].poll() is None:
                run[2].kill()
                run[2].wait()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d of %d runs did not stop cleanly" % (failures, len(runs)), file=sys.stderr)
        return 1
    print("every early stop was clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
