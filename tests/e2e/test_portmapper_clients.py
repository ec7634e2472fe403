#!/usr/bin/python3
"""The instrument's built-in portmapper (port 111) under careless and
hostile clients, against a running nv3318 (started by with_instrument.sh in a
network namespace of its own):

  * TCP connections that stay open (silent, or a client that sends a NULL
    call every 2 s and reconnects when closed) keep no other client out: a
    pyvisa-py open_resource + *IDN? and a GETPORT beside 6 idle connections
    are served while the idle connections are still open, not after the
    portmapper has dropped them;
  * UDP datagrams that are no call (2 bytes, a REPLY message) get no reply;
  * SET and UNSET are refused (PROC_UNAVAIL) and the mapping stays;
  * rpcinfo -t still reaches the core channel through the portmapper.

A portmapper that served its connections one after the other would answer
the client only once it has closed the idle ones (each has 2 s for its
call): the cases check that order of events, not the time the client took.
Arguments go to unittest. A watchdog ends the whole run after NV_E2E_SECONDS
(default 240). Exit status 77 (a skip) without pyvisa-py or rpcinfo.
"""

import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxi11_raw as v  # noqa: E402

try:
    import pyvisa
except ImportError:
    print("SKIP: pyvisa is not installed for /usr/bin/python3", file=sys.stderr)
    sys.exit(77)

HOST = "127.0.0.1"
RESOURCE = "TCPIP::127.0.0.1::INSTR"
# Hang bound of a case's attempts (see served_while_held).
HANG_S = 90
PMAPPROC_SET, PMAPPROC_UNSET = 1, 2
PROC_UNAVAIL = 3


def mapping(prog, vers, prot=v.IPPROTO_TCP, port=0):
    return v.XdrPacker().uint(prog).uint(vers).uint(prot).uint(port).bytes()


def core_port():
    return v.portmap_getport(HOST, v.DEVICE_CORE, v.DEVICE_CORE_VERSION, timeout=5)


class HeldConnections:
    """TCP connections to the portmapper that send nothing."""

    def __init__(self, count):
        self.socks = [socket.create_connection((HOST, v.PMAP_PORT), timeout=5)
                      for _ in range(count)]

    def all_open(self):
        """None of them closed by the portmapper yet (no end of stream)."""
        for s in self.socks:
            s.setblocking(False)  # a time-out would make the peek wait
            try:
                if s.recv(1, socket.MSG_PEEK) == b"":
                    return False
            except BlockingIOError:
                continue
            except OSError:
                return False
        return True

    def close(self):
        for s in self.socks:
            s.close()


def served_while_held(count, client):
    """Runs client() beside `count` idle connections opened before it and
    returns its result once it was served while all of them were still open
    (the portmapper closes an idle one 2 s after its accept: on busy CPUs a
    client can take longer than that, and the attempt says nothing; it is
    made again, within a hang bound)."""
    deadline = time.monotonic() + HANG_S
    attempts = 0
    while True:
        attempts += 1
        held = HeldConnections(count)
        try:
            result = client()
            if held.all_open():
                return result
        finally:
            held.close()
        if time.monotonic() > deadline:
            raise AssertionError("in %d attempts the client was served only after the idle"
                                 " connections were closed" % attempts)
        time.sleep(0.1)  # paces the attempts; orders nothing


class NullEveryTwoSeconds:
    """A client that keeps a connection to the portmapper open and sends a
    NULL call on it every 2 s; when the portmapper closes it, it connects
    again at once, so that a connection of its own is always open."""

    def __init__(self):
        self.stop = threading.Event()
        self.calls = 0
        self.sent = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            try:
                with socket.create_connection((HOST, v.PMAP_PORT), timeout=5) as s:
                    stream = v.RecordStream(s)
                    while not self.stop.is_set():
                        msg = v.build_call(v.next_xid(), v.PMAP_PROG, v.PMAP_VERS,
                                           v.PMAPPROC_NULL)
                        stream.send_record(msg)
                        stream.recv_record(5)
                        self.calls += 1
                        self.sent.set()
                        self.stop.wait(2.0)
            except (OSError, ConnectionError):
                continue

    def close(self):
        self.stop.set()
        self.thread.join(10)


class HeldPortmapperConnectionTest(unittest.TestCase):
    """A connection held open on port 111 must not hide the instrument."""

    @staticmethod
    def open_and_identify():
        rm = pyvisa.ResourceManager("@py")
        inst = rm.open_resource(RESOURCE, timeout=30000, open_timeout=30000)
        try:
            return inst.query("*IDN?")
        finally:
            inst.close()
            rm.close()

    def test_silent_connection(self):
        idn = served_while_held(1, self.open_and_identify)
        self.assertIn("NV3318", idn)

    def test_connection_with_a_null_call_every_two_seconds(self):
        # Its connection is answered and closed, and opened again: it holds
        # no place for long, and the client is served beside it.
        pinger = NullEveryTwoSeconds()
        try:
            self.assertTrue(pinger.sent.wait(HANG_S), "the NULL caller got no answer")
            idn = self.open_and_identify()
        finally:
            pinger.close()
        self.assertIn("NV3318", idn)

    def test_getport_beside_six_idle_connections(self):
        port = served_while_held(6, lambda: v.portmap_getport(
            HOST, v.DEVICE_CORE, v.DEVICE_CORE_VERSION, timeout=30))
        self.assertNotEqual(port, 0)


class DatagramTest(unittest.TestCase):
    """What is no call gets no datagram back. Each case sends the datagram
    and then a GETPORT from the same socket: the first reply that comes back
    must be the GETPORT's (the portmapper answers in order)."""

    def first_reply_after(self, datagram):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((HOST, 0))
            s.settimeout(5)
            s.sendto(datagram, (HOST, v.PMAP_PORT))
            xid = v.next_xid()
            s.sendto(v.build_call(xid, v.PMAP_PROG, v.PMAP_VERS, v.PMAPPROC_GETPORT,
                                  mapping(v.DEVICE_CORE, 1)), (HOST, v.PMAP_PORT))
            data, _ = s.recvfrom(65536)
            return xid, data

    def test_no_reply(self):
        call = v.build_call(0x4321, v.PMAP_PROG, v.PMAP_VERS, v.PMAPPROC_GETPORT,
                            mapping(v.DEVICE_CORE, 1))
        # xid, REPLY, MSG_ACCEPTED, AUTH_NONE verifier, SUCCESS, port 111
        reply_message = struct.pack(">IIIIIII", 0x1234, 1, 0, 0, 0, 0, 111)
        cases = {
            "two bytes": b"\x12\x34",
            "a portmapper's REPLY": reply_message,
            "a REPLY message as long as a call": call[:4] + struct.pack(">I", 1) + call[8:],
        }
        for name, datagram in cases.items():
            with self.subTest(datagram=name):
                xid, data = self.first_reply_after(datagram)
                reply = v.parse_reply(data)
                self.assertEqual(reply.xid, xid, "a reply to %s came back" % name)
                self.assertEqual(len(data), 28)


class MappingTest(unittest.TestCase):
    """Nobody on the machine may move or remove the instrument's mapping."""

    def test_set_and_unset_are_refused(self):
        before = core_port()
        self.assertNotEqual(before, 0)
        calls = [
            ("UNSET", PMAPPROC_UNSET, mapping(v.DEVICE_CORE, 1, v.IPPROTO_TCP, before)),
            ("SET", PMAPPROC_SET, mapping(v.DEVICE_CORE, 1, v.IPPROTO_TCP, 4444)),
            ("SET of another program", PMAPPROC_SET, mapping(100003, 3, v.IPPROTO_TCP, 2049)),
        ]
        for name, proc, args in calls:
            with self.subTest(call=name):
                reply = v.portmap_call(HOST, proc, args, transport="udp")
                self.assertFalse(reply.success, reply)
                self.assertEqual(reply.accept_stat, PROC_UNAVAIL, reply)
        self.assertEqual(core_port(), before)
        self.assertEqual(v.portmap_getport(HOST, v.DEVICE_CORE, 1, transport="udp"), before)

    def test_rpcinfo_reaches_the_core_channel(self):
        if shutil.which("rpcinfo") is None:
            self.skipTest("rpcinfo is not installed")
        out = subprocess.run(["rpcinfo", "-t", HOST, str(v.DEVICE_CORE), "1"],
                             capture_output=True, text=True, timeout=20)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("program %d version 1 ready and waiting" % v.DEVICE_CORE, out.stdout)


def main():
    v.start_watchdog("test_portmapper_clients")
    prog = unittest.main(argv=[sys.argv[0]] + sys.argv[1:], exit=False, verbosity=2)
    sys.exit(0 if prog.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
