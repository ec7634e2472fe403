#!/usr/bin/python3
"""Cold start of the instrument on a fresh instance: the start-up's log lines
in their order (a table of patterns, each found after the one before it),
the first *IDN? answered over VXI-11, and a clean stop on SIGTERM. Prints
the time from the process start to the first answer.

Then a start whose factory file is broken (and no last-power-off file):
the panic routine writes the log into "/yaffs/user/DebugLog.txt" and asks
for the upgrade mode (exit status 82).

Usage: cold_start_test.py NV3318 ROMFS_SOURCE [SECONDS]   (inside a network
namespace with loopback up: tests/e2e/run_in_netns.sh). Exit status 77 (a
skip) without pyvisa-py.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

try:
    import pyvisa
    import pyvisa_py  # noqa: F401  (the '@py' backend)
except ImportError as missing:
    print("SKIP: python3-pyvisa and python3-pyvisa-py are needed: %s" % missing, file=sys.stderr)
    sys.exit(77)

# The start-up in its order, then the stop on SIGTERM.
EXPECTED = [
    r"Starting main thread; id = \d+",
    r"Boot conditions: power-on",
    r"Mounting ROMFS\.\.\.",
    r"Mounting YAFFS\.\.\.",
    r"NV3318LoadStartupSettings: Reading /yaffs/settings/LastPowerOff\.xml",
    r"NV3318LoadStartupSettings: Reading /romfs/factory\.xml",
    r"NV3318LoadStartupSettings: Reading EEPROM",
    r"Entering _StartPowerDownMonitor",
    r"Starting the Acquisition module\.",
    r"Starting the SCPI parser\.",
    r"SCPI parser started\.",
    r"Starting the MX-Device Engine\.",
    r"Starting the USB SCPI module",
    r"Starting the TCP/IP SCPI module",
    r"Stopping USB SCPI module\.",
    r"Stopping TCP/IP SCPI module\.",
    r"Stopped\.",
]


# A stop still running after this long has its threads' stacks printed
# (with gdb, when installed): the firmware cuts a stop short after 20 s, and
# its log then tells only the last step begun.
STOP_STACKS_AFTER_S = 5


def print_stacks(pid):
    if shutil.which("gdb") is None:
        return
    try:
        out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=60).stdout
    except subprocess.TimeoutExpired:
        return
    print("the stop still runs after %d s; its threads:\n%s" % (STOP_STACKS_AFTER_S, out),
          file=sys.stderr)


def broken_factory_file_panics(exe, romfs_source, seconds):
    work = tempfile.mkdtemp(prefix="nv3318-panic.")
    try:
        romfs = os.path.join(work, "romfs-source")
        shutil.copytree(romfs_source, romfs)
        with open(os.path.join(romfs, "factory.xml"), "r+b") as factory:
            factory.truncate(200)
        instance = os.path.join(work, "instance")
        proc = subprocess.run([exe, "--instance", instance, "--romfs-source", romfs],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=seconds)
        debug_log = os.path.join(instance, "yaffs", "user", "DebugLog.txt")
        ok = proc.returncode == 82 and os.path.isfile(debug_log)
        if ok:
            text = open(debug_log, encoding="utf-8", errors="replace").read()
            ok = "Reading /romfs/factory.xml" in text and "Panic" in text
        if not ok:
            print("FAIL: a broken factory file: exit status %d, DebugLog %s; the instrument said:\n%s"
                  % (proc.returncode, "present" if os.path.isfile(debug_log) else "missing",
                     proc.stderr.decode(errors="replace")), file=sys.stderr)
            return 1
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    exe = sys.argv[1]
    romfs_source = sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 30
    status = cold_start(exe, seconds)
    return status or broken_factory_file_panics(exe, romfs_source, seconds)


def cold_start(exe, seconds):
    work = tempfile.mkdtemp(prefix="nv3318-cold.")
    log_path = os.path.join(work, "stderr")
    rm = pyvisa.ResourceManager("@py")
    try:
        with open(log_path, "wb") as log:
            started = time.monotonic()
            proc = subprocess.Popen([exe, "--instance", os.path.join(work, "instance")],
                                    stderr=log, stdout=subprocess.DEVNULL)
        identity = None
        deadline = started + seconds
        while identity is None and time.monotonic() < deadline and proc.poll() is None:
            try:
                inst = rm.open_resource("TCPIP::127.0.0.1::INSTR", open_timeout=500)
                inst.timeout = 5000
                identity = inst.query("*IDN?")
                answered = time.monotonic()
                inst.close()
            except Exception:  # not serving yet
                time.sleep(0.01)
        if identity is None:
            print("FAIL: no answer to *IDN? within %g s" % seconds, file=sys.stderr)
            return 1
        print("first *IDN? answered %.3f s after the process start: %s"
              % (answered - started, identity.strip()))
        proc.send_signal(signal.SIGTERM)
        try:
            rc = proc.wait(timeout=STOP_STACKS_AFTER_S)
        except subprocess.TimeoutExpired:
            # Not a failure: where a slow stop waits, should it then fail.
            print_stacks(proc.pid)
            rc = proc.wait(timeout=seconds)
        text = open(log_path, encoding="utf-8", errors="replace").read()
        failed = rc != 0
        if failed:
            print("FAIL: exit status %d after SIGTERM" % rc, file=sys.stderr)
        at = 0
        for pattern in EXPECTED:
            found = re.compile(r"^" + pattern + r"$", re.M).search(text, at)
            if found is None:
                print("FAIL: %r not found after offset %d" % (pattern, at), file=sys.stderr)
                failed = True
                break
            at = found.end()
        if failed:
            print("the instrument said:\n" + text, file=sys.stderr)
            return 1
        return 0
    finally:
        rm.close()
        if "proc" in locals() and proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
