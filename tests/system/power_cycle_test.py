#!/usr/bin/python3
# power_cycle_test.py - power cycles of the instrument through its launcher
# (scripts/run --exe NV3318), driven by the board's control socket and a
# VXI-11 client (pyvisa-py), all on one instance directory:
#   1. a short button push saves the settings and powers off (80);
#   2. the next start has the saved settings; a long push removes them (80);
#   3. a start without them has the factory settings; "*RST" resets (81) and
#      the launcher starts the firmware again with boot conditions 1;
#   4. a stopped keep-alive lets the watchdog reset the board (83) and the
#      launcher starts it again with boot conditions 2;
#   5. over-temperature powers off (80) without saving anything;
#   6. boot conditions 3 start from the factory settings and remove the
#      saved ones; SIGTERM to the launcher stops the firmware cleanly (0).
#
# Usage (in a network namespace of its own, as root: the instrument's
# portmapper takes port 111): power_cycle_test.py NV3318 LAUNCHER
# Every wait is bounded; the launcher and its firmware are killed on the way
# out. Exit status 0 passed, 1 failed, 77 skipped (pyvisa-py missing).
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

try:
    import pyvisa
except ImportError:
    print("SKIP: python3-pyvisa is not installed", file=sys.stderr)
    sys.exit(77)

RESOURCE = "TCPIP::127.0.0.1::INSTR"
SETTING = "SYST:COMM:MODB:NCON"  # a setting no other part of the run touches
FACTORY_VALUE = "2"
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                   "runtime error:")


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)
    print(f"ok: {what}", flush=True)


class Launcher:
    """One run of the launcher on the instance, its output in a log file."""

    count = 0

    def __init__(self, exe, launcher, instance, work, boot=None):
        Launcher.count += 1
        self.instance = instance
        self.log_path = os.path.join(work, f"launcher.{Launcher.count}.log")
        args = [launcher, "--exe", exe, "--instance", instance]
        if boot is not None:
            args += ["--boot-conditions", str(boot)]
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, start_new_session=True)

    def text(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def wait_end(self, seconds):
        try:
            return self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            raise Failure(f"the launcher did not end within {seconds} s")

    def kill(self):
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait()
        self.log.close()


def served(launcher, seconds=60, after=0):
    """A VXI-11 session once the firmware answers *IDN? (the launcher's log
    has grown past `after` bytes of earlier starts)."""
    rm = pyvisa.ResourceManager("@py")
    deadline = time.monotonic() + seconds
    while True:
        if launcher.process.poll() is not None:
            raise Failure(f"the launcher ended ({launcher.process.returncode}) before serving")
        if len(launcher.text()) > after:
            try:
                inst = rm.open_resource(RESOURCE, timeout=5000)
                inst.read_termination = inst.write_termination = "\n"
                if "NV3318" in inst.query("*IDN?"):
                    return inst
                inst.close()
            except Exception:
                pass
        if time.monotonic() > deadline:
            raise Failure(f"not served within {seconds} s")
        time.sleep(0.1)


def control(instance, line, may_power_off=False):
    """One line on the board's control socket; its reply must be ok. A line
    that powers the board off at once may lose its reply with the process."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(10)
        sock.connect(os.path.join(instance, "sim.sock"))
        sock.sendall(line.encode() + b"\n")
        reply = b""
        while not reply.endswith(b"\n"):
            try:
                chunk = sock.recv(256)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                break
            reply += chunk
    if may_power_off and not reply:
        reply = b"ok (the board went off before it replied)"
    check(reply.strip().startswith(b"ok"), f"control '{line}' -> {reply.strip().decode()}")


def close_quietly(inst):
    try:
        inst.close()
    except Exception:
        pass


def wait_in_log(launcher, text, seconds):
    deadline = time.monotonic() + seconds
    while text not in launcher.text():
        if launcher.process.poll() is not None and text not in launcher.text():
            raise Failure(f"the launcher ended without '{text}'")
        if time.monotonic() > deadline:
            raise Failure(f"'{text}' not logged within {seconds} s")
        time.sleep(0.1)


def run(exe, launcher_script, work):
    instance = os.path.join(work, "instance")
    saved = os.path.join(instance, "yaffs", "settings", "LastPowerOff.xml")
    started = []

    def start(boot=None):
        launcher = Launcher(exe, launcher_script, instance, work, boot)
        started.append(launcher)
        return launcher

    try:
        # 1. A short push: settings saved, power off.
        launcher = start()
        inst = served(launcher)
        inst.write(f"{SETTING} 5")
        check(inst.query(f"{SETTING}?") == "5", "the setting is changed")
        control(instance, "button press 300")
        check(launcher.wait_end(30) == 80, "a short push powers off (80)")
        close_quietly(inst)
        text = launcher.text()
        check("PowerDownMonitorThreadMain: Standard shut-down" in text, "standard shut-down logged")
        check("== power off" in text, "the launcher ends with its power-off message")
        check(os.path.exists(saved), "the last-power-off settings are saved")

        # 2. The saved settings come back; a long push removes them.
        launcher = start()
        inst = served(launcher)
        check(inst.query(f"{SETTING}?") == "5", "the next start has the saved settings")
        control(instance, "button press 7000")
        check(launcher.wait_end(30) == 80, "a long push powers off (80)")
        close_quietly(inst)
        check("PowerDownMonitorThreadMain: Long Push shut-down" in launcher.text(),
              "long push logged")
        check(not os.path.exists(saved), "the last-power-off settings are removed")

        # 3. Factory settings; *RST resets through the launcher.
        launcher = start()
        inst = served(launcher)
        check(inst.query(f"{SETTING}?") == FACTORY_VALUE, "a start without them has the factory value")
        before = len(launcher.text())
        try:
            inst.write("*RST")
        except Exception:
            pass
        close_quietly(inst)
        wait_in_log(launcher, "== reset: restarting", 30)
        inst = served(launcher, after=before)
        wait_in_log(launcher, "Boot conditions: reset", 10)
        check(True, "the launcher restarted the firmware with boot conditions 1")
        close_quietly(inst)

        # 4. A stopped keep-alive: the watchdog resets the board (its period
        # is about 39 s after the last reload).
        control(instance, "keepalive stop")
        wait_in_log(launcher, "== watchdog reset: restarting", 60)
        inst = served(launcher)
        wait_in_log(launcher, "Boot conditions: watchdog reset", 10)
        check(True, "the launcher restarted the firmware with boot conditions 2")

        # 5. Over-temperature: power off, nothing saved.
        inst.write(f"{SETTING} 6")
        check(inst.query(f"{SETTING}?") == "6", "the setting is changed again")
        control(instance, "temperature 90", may_power_off=True)
        check(launcher.wait_end(30) == 80, "over-temperature powers off (80)")
        close_quietly(inst)
        check("PowerDownMonitorThreadMain: Over-temperature shut-down!!!" in launcher.text(),
              "over-temperature logged")
        check(not os.path.exists(saved), "nothing is saved at an over-temperature power off")

        # 6. Boot conditions 3 start from the factory file.
        launcher = start()
        inst = served(launcher)
        inst.write(f"{SETTING} 7")
        control(instance, "button press 300")
        check(launcher.wait_end(30) == 80, "saved again by a short push")
        close_quietly(inst)
        check(os.path.exists(saved), "the last-power-off settings are saved again")
        launcher = start(boot=3)
        inst = served(launcher)
        check(inst.query(f"{SETTING}?") == FACTORY_VALUE, "boot conditions 3 give the factory value")
        check("Boot conditions: start from factory settings" in launcher.text(),
              "boot conditions 3 logged")
        check(not os.path.exists(saved), "boot conditions 3 remove the saved settings")
        close_quietly(inst)
        launcher.process.send_signal(signal.SIGTERM)
        check(launcher.wait_end(30) == 0, "SIGTERM to the launcher stops the firmware cleanly")
        reports = [l.log_path for l in started
                   if any(m in l.text() for m in SANITIZER_MARKS)]
        check(not reports, f"no sanitizer report {reports}")
        return 0
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        if started:
            print("--- the last launcher's output", file=sys.stderr)
            print(started[-1].text()[-6000:], file=sys.stderr)
        return 1
    finally:
        for launcher in started:
            launcher.kill()


def main():
    if len(sys.argv) != 3:
        print("usage: power_cycle_test.py NV3318 LAUNCHER", file=sys.stderr)
        return 2
    # A time-out (SIGTERM) still kills what was started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    work = tempfile.mkdtemp(prefix="nv3318-power.")
    try:
        return run(os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2]), work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
