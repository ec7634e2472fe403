#!/usr/bin/python3
"""Checks of the raw RPC test client itself, without the instrument: its
record marking against its own reader over a socket pair, its reply parser
against reply messages laid out by hand from RFC 5531, its interrupt
listener over TCP and UDP, and the harnesses' wait for a started instrument
against a stand-in server."""

import os
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxi11_raw as v  # noqa: E402


def words(*values):
    return b"".join(struct.pack(">I", x) for x in values)


class RecordMarkingTest(unittest.TestCase):
    def roundtrip(self, payload, fragments, chunks):
        a, b = socket.socketpair()
        with a, b:
            sender = threading.Thread(target=lambda: v.RecordStream(a).send_record(
                payload, fragments=fragments, chunks=chunks))
            sender.start()
            got = v.RecordStream(b).recv_record(timeout=5)
            sender.join(5)
        return got

    def test_fragments_and_chunks_reassemble(self):
        payload = bytes(range(37))
        cases = [
            (None, None),
            ([1, 3, 0, 7, 26], [1, 2, 3, 5, 7]),
            ([0, 0, 37], [1] * 60),
            ([37, 0], [4, 1]),
        ]
        for fragments, chunks in cases:
            with self.subTest(fragments=fragments, chunks=chunks):
                self.assertEqual(self.roundtrip(payload, fragments, chunks), payload)

    def test_frame_layout(self):
        self.assertEqual(v.frame_record(b"abcdef", [2, 0, 4]),
                         words(2) + b"ab" + words(0) + words(0x80000004) + b"cdef")
        with self.assertRaises(ValueError):
            v.frame_record(b"abc", [1, 1])

    def test_peer_closing_inside_a_record(self):
        a, b = socket.socketpair()
        with b:
            a.sendall(words(0x80000010) + b"short")
            a.close()
            with self.assertRaises(ConnectionError):
                v.RecordStream(b).recv_record(timeout=5)

    def test_a_read_that_runs_out_inside_a_record_leaves_it_to_the_next(self):
        # The record arrives in parts: the first fragment, then the rest of
        # the record after the first read has given up. Each cut (inside a
        # mark, after a mark, inside a fragment, between fragments) leaves
        # the next read the whole record and the record after it.
        payload = bytes(range(40))
        framed = v.frame_record(payload, [16, 24])
        for cut in (2, 4, 10, 20, 22):
            with self.subTest(cut=cut):
                a, b = socket.socketpair()
                with a, b:
                    stream = v.RecordStream(b)
                    a.sendall(framed[:cut])
                    with self.assertRaises(socket.timeout):
                        stream.recv_record(timeout=0.05)
                    a.sendall(framed[cut:] + v.frame_record(b"next"))
                    self.assertEqual(stream.recv_record(timeout=5), payload)
                    self.assertEqual(stream.recv_record(timeout=5), b"next")


class ReplyParserTest(unittest.TestCase):
    # Reply messages written out field by field (RFC 5531 section 9).
    def test_reply_shapes(self):
        cases = {
            "success": (words(7, 1, 0, 0, 0, 0, 0, 42),
                        dict(xid=7, success=True)),
            "verifier with a body": (words(7, 1, 0, 1, 4) + b"abcd" + words(0),
                                     dict(success=True, verf=(1, b"abcd"))),
            "proc unavailable": (words(8, 1, 0, 0, 0, 3),
                                 dict(accept_stat=v.PROC_UNAVAIL, success=False)),
            "prog mismatch": (words(9, 1, 0, 0, 0, 2, 1, 1),
                              dict(accept_stat=v.PROG_MISMATCH, low=1, high=1)),
            "rpc mismatch": (words(10, 1, 1, 0, 2, 2),
                             dict(reply_stat=v.MSG_DENIED, reject_stat=v.RPC_MISMATCH,
                                  low=2, high=2)),
            "auth error": (words(11, 1, 1, 1, 5),
                           dict(reject_stat=v.AUTH_ERROR, auth_stat=5)),
        }
        for name, (data, expected) in cases.items():
            with self.subTest(reply=name):
                r = v.parse_reply(data)
                for field, value in expected.items():
                    self.assertEqual(getattr(r, field), value, field)

    def test_malformed_replies_are_refused(self):
        cases = {
            "a call": words(1, 0, 2, 3, 4, 5, 0, 0, 0, 0),
            "cut short": words(1, 1, 0, 0),
            "verifier longer than the message": words(1, 1, 0, 0, 100, 0),
            "junk after a mismatch": words(1, 1, 1, 0, 2, 2, 0),
            "unknown reply_stat": words(1, 1, 2),
        }
        for name, data in cases.items():
            with self.subTest(reply=name):
                with self.assertRaises(v.ProtocolError):
                    v.parse_reply(data)

    def test_call_layout(self):
        msg = v.build_call(0x11, v.DEVICE_CORE, 1, v.DEVICE_LOCK, words(5),
                           rpcvers=3, cred=(1, b"xyz"), verf=(0, b""))
        self.assertEqual(msg, words(0x11, 0, 3, 0x0607AF, 1, 18, 1, 3) + b"xyz\0" +
                         words(0, 0, 5))
        self.assertEqual(v.parse_call(msg)[:5], (0x11, 3, 0x0607AF, 1, 18))


class InterruptListenerTest(unittest.TestCase):
    def setUp(self):
        self.listener = v.InterruptListener()

    def tearDown(self):
        self.listener.close()

    def test_srq_over_tcp_and_udp_recorded_and_answered(self):
        args = v.XdrPacker().opaque(b"handle\x00\x01").bytes()
        with v.RpcTcpClient("127.0.0.1", self.listener.tcp_port, v.DEVICE_INTR, 1) as c:
            r = c.call(v.DEVICE_INTR_SRQ, args, xid=0x44, fragments=[3, 0, len(args) + 37])
            self.assertTrue(r.success)
            self.assertEqual(r.body.remaining(), 0)
            self.assertEqual(c.call(31).accept_stat, v.PROC_UNAVAIL)
        self.assertEqual(self.listener.wait_handle(5), ("tcp", b"handle\x00\x01", 0x44))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(5)
            s.sendto(v.build_call(0x45, v.DEVICE_INTR, 1, v.DEVICE_INTR_SRQ, args),
                     ("127.0.0.1", self.listener.udp_port))
            r = v.parse_reply(s.recvfrom(100)[0])
        self.assertEqual((r.xid, r.success), (0x45, True))
        self.assertEqual(self.listener.wait_handle(5), ("udp", b"handle\x00\x01", 0x45))
        self.assertEqual(self.listener.rejected, [("tcp", v.DEVICE_INTR, 1, 31)])


class StandInServer:
    """A portmapper and a core channel on one TCP port, as the instrument is
    while it starts: GETPORT answers 0 for the first `unmapped` calls, then
    the port; create_link answers error 21 (the device not open yet) for the
    first `refused` calls, then link 0x77. `alive` turns false after
    `ends_after` create_link calls (None: never). A device_read is answered
    (aborted) once an abort on the same port follows the first
    `ignored_aborts`, which come "before the read has begun"."""

    LID = 0x77

    def __init__(self, unmapped=0, refused=0, ends_after=None, ignored_aborts=0):
        self.unmapped, self.refused, self.ends_after = unmapped, refused, ends_after
        self.ignored_aborts = ignored_aborts
        self.getports = self.create_links = self.aborts = 0
        self.read_may_end = threading.Event()
        self.destroyed = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def alive(self):
        with self.lock:
            return self.ends_after is None or self.create_links < self.ends_after

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        with conn:
            stream = v.RecordStream(conn)
            while True:
                try:
                    xid, _, prog, _, proc, _, _, args = v.parse_call(stream.recv_record(5))
                except (OSError, ConnectionError, v.ProtocolError):
                    return
                if prog == v.DEVICE_CORE and proc == v.DEVICE_READ:
                    self.read_may_end.wait(30)
                    results = words(v.ERR_ABORT, 0, 0)
                else:
                    with self.lock:
                        results = self.answer(prog, proc, args)
                stream.send_record(v.build_accepted_reply(xid, results=results))

    def answer(self, prog, proc, args):
        if prog == v.PMAP_PROG and proc == v.PMAPPROC_GETPORT:
            self.getports += 1
            return words(0 if self.getports <= self.unmapped else self.port)
        if prog == v.DEVICE_CORE and proc == v.CREATE_LINK:
            self.create_links += 1
            if self.create_links <= self.refused:
                return words(v.ERR_INVALID_ADDRESS, 0, 0, 0)
            return words(v.ERR_NONE, self.LID, self.port, 1024)
        if prog == v.DEVICE_ASYNC and proc == v.DEVICE_ABORT:
            self.aborts += 1
            if self.aborts > self.ignored_aborts:
                self.read_may_end.set()
            return words(v.ERR_NONE)
        if prog == v.DEVICE_CORE and proc == v.DESTROY_LINK:
            self.destroyed.append(v.XdrUnpacker(args).uint())
            return words(v.ERR_NONE)
        raise AssertionError("unexpected call %#x/%d" % (prog, proc))

    def close(self):
        self.listener.close()


class WaitServedTest(unittest.TestCase):
    """vxi11_raw.wait_served: served means mapped and inst0 taking a link;
    an instrument that ends stops the wait at once."""

    def test_waits_for_the_mapping_and_then_for_the_device(self):
        server = StandInServer(unmapped=2, refused=3)
        try:
            got = v.wait_served(server.alive, pm_port=server.port, seconds=60)
        finally:
            server.close()
        self.assertEqual(got, (server.port, StandInServer.LID))
        self.assertEqual((server.getports, server.create_links), (3, 4))
        self.assertEqual(server.destroyed, [StandInServer.LID])

    def test_an_instrument_that_ends_ends_the_wait(self):
        # The hang bound is far away: the wait must end on `alive`, not on it.
        cases = {
            "before it maps the core channel": StandInServer(unmapped=10 ** 6, ends_after=0),
            "while its device refuses links": StandInServer(refused=10 ** 6, ends_after=3),
        }
        for name, server in cases.items():
            with self.subTest(name):
                try:
                    with self.assertRaisesRegex(RuntimeError, "ended"):
                        v.wait_served(server.alive, pm_port=server.port, seconds=30)
                finally:
                    server.close()

    def test_process_alive_sees_a_process_end_before_it_is_reaped(self):
        child = subprocess.Popen(["sleep", "600"])
        alive = v.process_alive(child.pid)
        try:
            self.assertTrue(alive())
        finally:
            child.kill()
        # Not reaped yet: a zombie, which has ended.
        os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
        self.assertFalse(alive())
        child.wait()
        self.assertFalse(alive())


def _crowd_worker(progress, kind):
    if kind == "fails":
        raise ValueError("no answer")
    if kind == "progresses":
        for _ in range(3):
            progress()
    if kind == "stuck":
        time.sleep(600)
    return None, 7


class RunCrowdTest(unittest.TestCase):
    """vxi11_raw.run_crowd: outcomes in order, a worker's exception as its
    problem, and a crowd that makes no progress ended as a hang."""

    def test_outcomes_in_order(self):
        outcomes, _ = v.run_crowd(_crowd_worker, [("quick",), ("fails",), ("progresses",)], 60)
        self.assertEqual(outcomes, [(None, 7), ("ValueError: no answer", 0), (None, 7)])

    def test_a_crowd_without_progress_is_a_hang(self):
        with self.assertRaisesRegex(AssertionError, "no client made progress for 0.3 s"):
            v.run_crowd(_crowd_worker, [("quick",), ("stuck",)], 0.3)


class AbortReadTest(unittest.TestCase):
    def test_the_abort_is_sent_again_until_the_read_returns(self):
        server = StandInServer(ignored_aborts=3)
        try:
            with v.CoreClient("127.0.0.1", server.port) as c:
                xid = c.device_read_send(StandInServer.LID, io_timeout=0xFFFFFFFF)
                got = c.abort_read(xid, StandInServer.LID, server.port, round_seconds=0.05)
        finally:
            server.close()
        self.assertEqual((got.error, got.data), (v.ERR_ABORT, b""))
        self.assertEqual(server.aborts, 4)


if __name__ == "__main__":
    unittest.main(verbosity=2)
