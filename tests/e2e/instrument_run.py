"""instrument_run.py - one nv3318 process on an instance directory, for tests
that drive the instrument through its starts and power actions: the start
(served once *IDN? is answered over VXI-11 with pyvisa-py), SCPI with the
error queue, the board's control socket (the power button), the exit status
and the process's standard error (its log).

Every wait is bounded; kill() ends the process (tests call it on the way
out). NV_E2E_CLOCK_START=TICKS in the environment starts every nv3318 with
--clock-start TICKS. Run inside a network namespace of its own (tests/e2e/run_in_netns.sh):
the instrument's portmapper takes port 111.
"""

import os
import signal
import socket
import subprocess
import time

import pyvisa

import vxi11_raw

RESOURCE = "TCPIP::127.0.0.1::INSTR"
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                   "WARNING: ThreadSanitizer", "runtime error:")


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)
    print(f"ok: {what}", flush=True)


class Instrument:
    """nv3318 --instance INSTANCE, its standard error in WORK/nv3318.N.log."""

    count = 0

    def __init__(self, exe, instance, work, extra=()):
        Instrument.count += 1
        if os.environ.get("NV_E2E_CLOCK_START"):
            extra = (*extra, "--clock-start", os.environ["NV_E2E_CLOCK_START"])
        self.instance = instance
        self.log_path = os.path.join(work, f"nv3318.{Instrument.count}.log")
        self.inst = None
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen([exe, "--instance", instance, *extra],
                                            stdout=subprocess.DEVNULL, stderr=log,
                                            stdin=subprocess.DEVNULL)

    @property
    def pid(self):
        return self.process.pid

    def text(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def serve(self, seconds=60):
        """Waits until *IDN? is answered; the session stays open."""
        rm = pyvisa.ResourceManager("@py")
        deadline = time.monotonic() + seconds
        while True:
            if self.process.poll() is not None:
                raise Failure(f"nv3318 ended ({self.process.returncode}) before serving:\n"
                              + self.text()[-3000:])
            try:
                inst = rm.open_resource(RESOURCE, open_timeout=1000)
                inst.timeout = 20000
                inst.read_termination = inst.write_termination = "\n"
                if "NV3318" in inst.query("*IDN?"):
                    self.inst = inst
                    self.errors()  # start from an empty error queue
                    return self
                inst.close()
            except Exception:
                pass
            if time.monotonic() > deadline:
                raise Failure(f"not served within {seconds} s")
            time.sleep(0.05)

    def write(self, command):
        self.inst.write(command)

    def write_raw(self, data):
        self.inst.write_raw(data)

    def query(self, command):
        return self.inst.query(command).strip()

    def errors(self):
        """Every entry of the error queue, oldest first, as error numbers."""
        found = []
        for _ in range(40):
            entry = self.inst.query("SYST:ERR?").strip()
            number = int(entry.split(",", 1)[0])
            if number == 0:
                return found
            found.append(number)
        raise Failure("the error queue does not empty")

    def raw_session(self):
        """A second VXI-11 link through our own client (tests/e2e/vxi11_raw.py),
        which sends long messages in pieces of the link's maxRecvSize."""
        return RawSession()

    def control(self, line, may_end=False):
        """One line on the board's control socket; its reply must be ok."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(10)
            sock.connect(os.path.join(self.instance, "sim.sock"))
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
        if may_end and not reply:
            return
        if not reply.strip().startswith(b"ok"):
            raise Failure(f"control '{line}' -> {reply.strip().decode(errors='replace')}")

    def close_session(self):
        if self.inst is not None:
            try:
                self.inst.close()
            except Exception:
                pass
            self.inst = None

    def wait_end(self, seconds=60):
        try:
            rc = self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            raise Failure(f"nv3318 did not end within {seconds} s")
        self.close_session()
        if any(mark in self.text() for mark in SANITIZER_MARKS):
            raise Failure("sanitizer report:\n" + self.text()[-4000:])
        return rc

    def power_off(self):
        """A short push of the power button: the settings are saved, exit 80."""
        self.close_session()
        self.control("button press 300", may_end=True)
        check(self.wait_end() == 80, "a short push powers off (80)")

    def stop(self):
        self.close_session()
        self.process.send_signal(signal.SIGTERM)
        check(self.wait_end() == 0, "SIGTERM stops nv3318 cleanly")

    def kill(self):
        """SIGKILL, as a power loss; the client's session is dropped after."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.inst is not None:
            # Closing would wait for the dead instrument's answer.
            self.inst = None


class RawSession:
    """A VXI-11 link of the raw client (the error queue it reads is the
    Ethernet interface's, shared with every other link)."""

    def __init__(self):
        port = vxi11_raw.portmap_getport("127.0.0.1", vxi11_raw.DEVICE_CORE,
                                         vxi11_raw.DEVICE_CORE_VERSION, timeout=5)
        self.client = vxi11_raw.CoreClient("127.0.0.1", port, timeout=30)
        link = self.client.create_link()
        if link.error:
            raise Failure(f"create_link error {link.error}")
        self.lid = link.lid
        self.piece = max(1, link.maxRecvSize)

    def write(self, data):
        """One message (bytes, newline added), END with the last piece."""
        data = data + b"\n"
        for at in range(0, len(data), self.piece):
            last = at + self.piece >= len(data)
            reply = self.client.device_write(self.lid, data[at:at + self.piece],
                                              flags=vxi11_raw.FLAG_END if last else 0)
            if reply.error:
                raise Failure(f"device_write error {reply.error}")

    def query(self, text):
        return self.client.query(self.lid, text.encode() + b"\n").decode(
            "utf-8", errors="replace").strip()

    def errors(self):
        found = []
        for _ in range(40):
            number = int(self.query("SYST:ERR?").split(",", 1)[0])
            if number == 0:
                return found
            found.append(number)
        raise Failure("the error queue does not empty")

    def close(self):
        self.client.close()
