#!/usr/bin/python3
"""Protocol-level tests of the instrument's VXI-11 server with our raw RPC
client (vxi11_raw): the cases a VISA library cannot send or observe
(over-long handles, wrong RPC versions, split records, aborts, interrupt
channels over TCP and UDP, lock waits across connections).

Where the server is:
  --nv3318 PATH (or NV3318=PATH)   start `PATH --instance TMP --net loopback`
                                   (and --clock-start NV_E2E_CLOCK_START when
                                   that is set)
                                   for the run and stop it with SIGTERM; the
                                   core port comes from the portmapper on
                                   port 111 (run inside a network namespace:
                                   tests/e2e/run_in_netns.sh)
  --host H (NV_VXI11_HOST, default 127.0.0.1) and
  --port P (NV_VXI11_PORT)         a server that is already running; without
                                   a port, GETPORT on the portmapper at
                                   --pmap-port (NV_PORTMAP_PORT, default 111)
Other arguments go to unittest. Every socket operation has a time-out and a
watchdog ends the whole run after NV_E2E_SECONDS (default 240).
"""

import argparse
import os
import queue
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxi11_raw as v  # noqa: E402

HOST = "127.0.0.1"
CORE_PORT = None
PMAP_PORT = v.PMAP_PORT
SERVER = None          # the nv3318 process this run started, if any
SERVER_PATH = None     # its executable
SERVER_LOG = None

UNKNOWN_LID = 0x5A5A1234


def server_alive():
    """The `alive` of vxi11_raw's waits: the server this run started still
    runs (None: a server that is not ours)."""
    return None if SERVER is None else (lambda: SERVER.poll() is None)


def wait_served(seconds=60):
    """vxi11_raw.wait_served for the server of this run: the core port and
    the id of the first link."""
    return v.wait_served(server_alive(), pm_port=PMAP_PORT, host=HOST, seconds=seconds)


def start_server(path):
    global SERVER, SERVER_LOG, SERVER_PATH
    SERVER_PATH = path
    if SERVER_LOG is not None:
        SERVER_LOG.close()  # of the run before a restart
    instance = tempfile.mkdtemp(prefix="nv3318-e2e-")
    SERVER_LOG = open(os.path.join(instance, "stderr.log"), "w+")
    clock = os.environ.get("NV_E2E_CLOCK_START")
    SERVER = subprocess.Popen([path, "--instance", os.path.join(instance, "inst"),
                               "--net", "loopback",
                               *(("--clock-start", clock) if clock else ())],
                              stdin=subprocess.DEVNULL, stdout=SERVER_LOG,
                              stderr=subprocess.STDOUT)


def stop_server():
    if SERVER is None or SERVER.poll() is not None:
        return
    SERVER.send_signal(signal.SIGTERM)
    try:
        SERVER.wait(20)
    except subprocess.TimeoutExpired:
        SERVER.kill()
        SERVER.wait(5)


def server_log():
    if SERVER_LOG is None:
        return ""
    SERVER_LOG.flush()
    SERVER_LOG.seek(0)
    return SERVER_LOG.read()


class Vxi11Case(unittest.TestCase):
    """Opens core connections on demand and closes them after the test."""

    def setUp(self):
        self._clients = []

    def tearDown(self):
        for c in self._clients:
            c.close()

    def core(self):
        c = v.CoreClient(HOST, CORE_PORT)
        self._clients.append(c)
        return c

    def link(self, client=None, device="inst0"):
        client = client or self.core()
        resp = client.create_link(device)
        self.assertEqual(resp.error, v.ERR_NONE, resp)
        return client, resp

    def assert_alive(self, client, lid):
        """The connection still frames records: a query is answered."""
        self.assertTrue(client.query(lid, "*IDN?").endswith(b"\n"))


class LockTest(Vxi11Case):
    def test_lock_wait_ends_when_the_other_link_unlocks(self):
        a, la = self.link()
        b, lb = self.link()
        self.assertEqual(a.device_lock(la.lid), v.ERR_NONE)
        xid = b.device_lock_send(lb.lid, flags=v.FLAG_WAITLOCK, lock_timeout=20000)
        # The waiting lock is not answered while the other link holds it.
        with self.assertRaises(socket.timeout):
            b.recv_reply(xid, timeout=0.3)
        self.assertEqual(a.device_unlock(la.lid), v.ERR_NONE)
        self.assertEqual(b.recv_error(xid, timeout=10), v.ERR_NONE)
        # Now b holds it: a is refused at once, and may write nothing.
        self.assertEqual(a.device_lock(la.lid), v.ERR_LOCKED)
        self.assertEqual(a.device_write(la.lid, "*CLS", lock_timeout=0).error, v.ERR_LOCKED)
        self.assertEqual(b.device_unlock(lb.lid), v.ERR_NONE)
        self.assertEqual(b.device_unlock(lb.lid), v.ERR_NO_LOCK)

    def test_lock_wait_that_runs_out_answers_device_locked(self):
        a, la = self.link()
        b, lb = self.link()
        self.assertEqual(a.device_lock(la.lid), v.ERR_NONE)
        self.assertEqual(b.device_lock(lb.lid, flags=v.FLAG_WAITLOCK, lock_timeout=200),
                         v.ERR_LOCKED)
        self.assertEqual(a.device_unlock(la.lid), v.ERR_NONE)

    def test_closing_the_holder_connection_releases_its_lock(self):
        a, la = self.link()
        b, lb = self.link()
        self.assertEqual(a.device_lock(la.lid), v.ERR_NONE)
        xid = b.device_lock_send(lb.lid, flags=v.FLAG_WAITLOCK, lock_timeout=20000)
        a.close()
        self.assertEqual(b.recv_error(xid, timeout=10), v.ERR_NONE)
        self.assertEqual(b.device_unlock(lb.lid), v.ERR_NONE)


class ErrorCodeTest(Vxi11Case):
    def test_device_docmd_is_not_supported(self):
        c, l = self.link()
        # Error 8 and an empty data_out, in a record padded with zero bytes
        # to the size of a full data_out's reply (4,128 bytes with its mark).
        resp = c.device_docmd(l.lid, 0x20000, b"\0\0\0\1", datasize=4)
        self.assertEqual(resp, v.DocmdResp(v.ERR_NOT_SUPPORTED, b"", bytes(4092)))
        self.assert_alive(c, l.lid)

    def test_unknown_link_id(self):
        c, l = self.link()
        calls = {
            "device_write": lambda: c.device_write(UNKNOWN_LID, "*CLS").error,
            "device_read": lambda: c.device_read(UNKNOWN_LID, io_timeout=100).error,
            "device_readstb": lambda: c.device_readstb(UNKNOWN_LID).error,
            "device_trigger": lambda: c.device_trigger(UNKNOWN_LID),
            "device_clear": lambda: c.device_clear(UNKNOWN_LID),
            "device_remote": lambda: c.device_remote(UNKNOWN_LID),
            "device_local": lambda: c.device_local(UNKNOWN_LID),
            "device_lock": lambda: c.device_lock(UNKNOWN_LID),
            "device_unlock": lambda: c.device_unlock(UNKNOWN_LID),
            "device_enable_srq": lambda: c.device_enable_srq(UNKNOWN_LID, True, b"h"),
            "destroy_link": lambda: c.destroy_link(UNKNOWN_LID),
        }
        for name, call in calls.items():
            with self.subTest(procedure=name):
                self.assertEqual(call(), v.ERR_INVALID_LINK)
        self.assert_alive(c, l.lid)

    def test_another_connections_link_id(self):
        a, la = self.link()
        b, lb = self.link()
        self.assertEqual(b.device_write(la.lid, "*CLS").error, v.ERR_INVALID_LINK)
        self.assertEqual(b.device_read(la.lid, io_timeout=100).error, v.ERR_INVALID_LINK)
        self.assertEqual(b.device_lock(la.lid), v.ERR_INVALID_LINK)
        self.assertEqual(b.destroy_link(la.lid), v.ERR_INVALID_LINK)
        # a's link survived b's attempts.
        self.assert_alive(a, la.lid)
        self.assertEqual(a.destroy_link(la.lid), v.ERR_NONE)
        self.assertEqual(a.destroy_link(la.lid), v.ERR_INVALID_LINK)

    def test_srq_handle_length(self):
        c, l = self.link()
        for length, error in ((0, v.ERR_NONE), (40, v.ERR_NONE), (41, v.ERR_PARAMETER),
                              (400, v.ERR_PARAMETER)):
            with self.subTest(handle_bytes=length):
                self.assertEqual(c.device_enable_srq(l.lid, True, b"h" * length), error)
        self.assertEqual(c.device_enable_srq(l.lid, False), v.ERR_NONE)
        self.assert_alive(c, l.lid)

    def test_unknown_device_name(self):
        c = self.core()
        self.assertNotEqual(c.create_link("nosuchdevice").error, v.ERR_NONE)


class RpcHeaderTest(Vxi11Case):
    def test_null_procedure_on_core_and_abort_channels(self):
        """NULL answers on the core channel (rpcinfo's ping); the abort
        channel serves device_abort alone."""
        c, l = self.link()
        r = c.call(0)
        self.assertTrue(r.success, r)
        self.assertEqual(r.body.remaining(), 0)
        with v.AbortClient(HOST, l.abortPort) as a:
            r = a.call(0)
            self.assertEqual((r.reply_stat, r.accept_stat), (v.MSG_ACCEPTED, v.PROC_UNAVAIL))

    def test_unknown_procedure(self):
        c, l = self.link()
        for proc in (1, 21, 24, 27, 30, 0xFFFFFFFF):
            with self.subTest(proc=proc):
                xid = 0x10000 + (proc & 0xFFFF)
                r = c.call(proc, v.XdrPacker().int(l.lid).bytes(), xid=xid)
                self.assertEqual((r.xid, r.reply_stat, r.accept_stat),
                                 (xid, v.MSG_ACCEPTED, v.PROC_UNAVAIL))
        with v.AbortClient(HOST, l.abortPort) as a:
            r = a.call(2, v.XdrPacker().int(l.lid).bytes())
            self.assertEqual((r.reply_stat, r.accept_stat), (v.MSG_ACCEPTED, v.PROC_UNAVAIL))
        self.assert_alive(c, l.lid)

    def test_wrong_program_and_version(self):
        c, l = self.link()
        r = c.call(v.DEVICE_WRITE, b"", prog=v.DEVICE_INTR)
        self.assertEqual((r.reply_stat, r.accept_stat), (v.MSG_ACCEPTED, v.PROG_UNAVAIL))
        r = c.call(v.DEVICE_WRITE, b"", vers=2)
        self.assertEqual((r.reply_stat, r.accept_stat, r.low, r.high),
                         (v.MSG_ACCEPTED, v.PROG_MISMATCH, 1, 1))
        self.assert_alive(c, l.lid)

    def test_rpc_version_other_than_2(self):
        c, l = self.link()
        for rpcvers in (0, 1, 3):
            with self.subTest(rpcvers=rpcvers):
                xid = 0xC0DE0000 + rpcvers
                r = c.call(v.DEVICE_READSTB, v.pack_generic(l.lid), xid=xid, rpcvers=rpcvers)
                self.assertEqual((r.xid, r.reply_stat, r.reject_stat, r.low, r.high),
                                 (xid, v.MSG_DENIED, v.RPC_MISMATCH, 2, 2))
        self.assert_alive(c, l.lid)

    def test_credentials_of_any_flavour_are_skipped(self):
        c, l = self.link()
        creds = {
            "AUTH_SYS": ((v.AUTH_SYS, v.auth_sys_body(1, "host", 1000, 1000, (4, 27))),
                         (v.AUTH_NONE, b"")),
            "unknown flavour, 400 bytes": ((0x7777, bytes(range(256)) + b"x" * 144),
                                           (0x7778, b"v" * 400)),
            "odd length": ((v.AUTH_SHORT, b"abc"), (v.AUTH_NONE, b"12345")),
        }
        for name, (cred, verf) in creds.items():
            with self.subTest(credential=name):
                r = c.call(v.DEVICE_READSTB, v.pack_generic(l.lid), cred=cred, verf=verf)
                self.assertTrue(r.success, r)
                self.assertEqual(r.body.int(), v.ERR_NONE)
        self.assert_alive(c, l.lid)


    def test_declared_lengths_past_the_record_are_refused(self):
        # A credential or an opaque that claims more bytes than the record
        # holds: the call is not served (an error reply with its xid, or the
        # connection is closed) and the server keeps serving others.
        c, l = self.link()
        calls = {
            "credential": dict(cred=(v.AUTH_SYS, b"abcd"), cred_length=1000),
            "verifier": dict(verf=(v.AUTH_NONE, b""), verf_length=0x7FFFFFF0),
            "write data": {},
        }
        for name, kw in calls.items():
            with self.subTest(field=name):
                probe, pl = self.link()
                if name == "write data":
                    proc = v.DEVICE_WRITE
                    # 1,000 bytes declared (within maxRecvSize), 8 sent
                    args = v.XdrPacker().int(pl.lid).uint(1000).uint(0).int(v.FLAG_END) \
                        .uint(1000).raw(b"*IDN?\0\0\0").bytes()
                else:
                    proc, args = v.DEVICE_READSTB, v.pack_generic(pl.lid)
                xid = probe.send_call(proc, args, xid=0xBAD0 + len(name), **kw)
                try:
                    r = probe.recv_reply(xid, timeout=5)
                    self.assertFalse(r.success, r)
                except ConnectionError:
                    pass
        self.assert_alive(c, l.lid)


class RecordMarkingTest(Vxi11Case):
    def test_record_split_at_odd_byte_counts(self):
        c = self.core()
        # create_link cut into fragments of 1, 3, 0 (an empty fragment that is
        # not the last) and 7 bytes and the rest, the framed bytes sent in
        # pieces that cut the record marks themselves.
        msg = v.build_call(0x51, v.DEVICE_CORE, 1, v.CREATE_LINK, v.pack_create_link())
        c.stream.send_record(msg, fragments=[1, 3, 0, 7, len(msg) - 11],
                             chunks=[1, 2, 3, 5, 7, 11, 13], pause=0.02)
        r = c.recv_reply(0x51)
        self.assertTrue(r.success, r)
        self.assertEqual(r.body.int(), v.ERR_NONE)
        lid = r.body.int()
        # A write whose data straddles fragments, then a read split bytewise.
        msg = v.build_call(0x52, v.DEVICE_CORE, 1, v.DEVICE_WRITE, v.pack_write(lid, b"*IDN?"))
        c.stream.send_record(msg, fragments=[len(msg) - 3, 2, 1], chunks=[3, 1, 1, 9],
                             pause=0.02)
        w = c.recv_write(0x52)
        self.assertEqual(w, v.WriteResp(v.ERR_NONE, 5))
        msg = v.build_call(0x53, v.DEVICE_CORE, 1, v.DEVICE_READ, v.pack_read(lid))
        c.stream.send_record(msg, fragments=[5] * (len(msg) // 5) + [len(msg) % 5],
                             chunks=[1] * 9, pause=0.01)
        rd = c.recv_read(0x53)
        self.assertEqual(rd.error, v.ERR_NONE)
        self.assertTrue(rd.reason & v.REASON_END)
        self.assertTrue(rd.data.endswith(b"\n"))

    def test_two_calls_in_one_segment_are_both_answered(self):
        c, l = self.link()
        both = v.frame_record(v.build_call(0x61, v.DEVICE_CORE, 1, v.DEVICE_READSTB,
                                           v.pack_generic(l.lid))) + \
            v.frame_record(v.build_call(0x62, v.DEVICE_CORE, 1, 0))
        c.stream.send_raw(both)
        self.assertTrue(c.recv_reply(0x61).success)
        self.assertTrue(c.recv_reply(0x62).success)

    def test_write_over_max_recv_size_is_refused_and_framing_kept(self):
        c, l = self.link()
        data = b"*CLS;" + b" " * (l.maxRecvSize + 100)
        xid = c.device_write_send(l.lid, data)
        r = c.recv_reply(xid)
        self.assertEqual(r.xid, xid)
        self.assertTrue(r.success, r)
        self.assertEqual((r.body.int(), r.body.uint()), (v.ERR_PARAMETER, 0))
        self.assert_alive(c, l.lid)


class ReadTest(Vxi11Case):
    def test_read_reasons(self):
        c, l = self.link()
        answer = c.query(l.lid, "*IDN?")
        self.assertEqual(c.device_write(l.lid, "*IDN?").error, v.ERR_NONE)
        first = c.device_read(l.lid, request_size=10)
        rest = c.device_read(l.lid)
        self.assertEqual((first.error, first.reason, first.data), (v.ERR_NONE, v.REASON_REQCNT,
                                                                   answer[:10]))
        self.assertEqual((rest.error, rest.reason, first.data + rest.data),
                         (v.ERR_NONE, v.REASON_END, answer))
        comma = answer.index(b",") + 1
        self.assertEqual(c.device_write(l.lid, "*IDN?").error, v.ERR_NONE)
        upto = c.device_read(l.lid, flags=v.FLAG_TERMCHRSET, term_char=ord(","))
        self.assertEqual((upto.reason, upto.data), (v.REASON_CHR, answer[:comma]))
        self.assertEqual(c.device_read(l.lid).data, answer[comma:])

    def test_message_written_in_pieces(self):
        c, l = self.link()
        self.assertEqual(c.device_write(l.lid, "*ID", flags=0), v.WriteResp(v.ERR_NONE, 3))
        self.assertEqual(c.device_write(l.lid, "N?"), v.WriteResp(v.ERR_NONE, 2))
        self.assertTrue(c.device_read(l.lid).data.endswith(b"\n"))

    def test_io_timeout(self):
        c, l = self.link()
        # Nothing to read: the read ends with a time-out.
        self.assertEqual(c.device_read(l.lid, io_timeout=100).error, v.ERR_IO_TIMEOUT)
        # An answer that is there is delivered even with no time to wait.
        answer = c.query(l.lid, "*IDN?")
        # A write with no time to wait is taken once the device is ready for
        # the next message (it readies itself after the last answer went out).
        # Each retry loop has a bound of its own: on a loaded machine the
        # first can take seconds.
        deadline = time.monotonic() + 30
        while True:
            w = c.device_write(l.lid, "*IDN?", io_timeout=0)
            if w.error != v.ERR_IO_TIMEOUT or time.monotonic() > deadline:
                break
        self.assertEqual((w.error, w.size), (v.ERR_NONE, 5))
        deadline = time.monotonic() + 30
        while True:
            r = c.device_read(l.lid, io_timeout=0)
            if r.error != v.ERR_IO_TIMEOUT or time.monotonic() > deadline:
                break
        self.assertEqual((r.error, r.data), (v.ERR_NONE, answer))


class PortmapperTest(unittest.TestCase):
    """The portmapper that maps the core channel (RFC 1833)."""

    def getport_args(self, prog, vers=1, prot=v.IPPROTO_TCP):
        return v.XdrPacker().uint(prog).uint(vers).uint(prot).uint(0).bytes()

    def test_one_answered_call_per_tcp_connection(self):
        with v.RpcTcpClient(HOST, PMAP_PORT, v.PMAP_PROG, v.PMAP_VERS) as c:
            self.assertTrue(c.call(v.PMAPPROC_NULL).success)
            # The answered call was the connection's last.
            with self.assertRaises(ConnectionError):
                c.call(v.PMAPPROC_GETPORT, self.getport_args(v.DEVICE_CORE), timeout=5)
        with v.RpcTcpClient(HOST, PMAP_PORT, v.PMAP_PROG, v.PMAP_VERS) as c:
            r = c.call(v.PMAPPROC_GETPORT, self.getport_args(v.DEVICE_CORE))
            self.assertEqual(r.body.uint(), CORE_PORT)
        with v.RpcTcpClient(HOST, PMAP_PORT, v.PMAP_PROG, v.PMAP_VERS) as c:
            # An unknown mapping is port 0, not an error.
            r = c.call(v.PMAPPROC_GETPORT, self.getport_args(0x20000777))
            self.assertTrue(r.success, r)
            self.assertEqual(r.body.uint(), 0)

    def test_udp_survives_an_empty_datagram(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"", (HOST, PMAP_PORT))
        self.assertEqual(v.portmap_getport(HOST, v.DEVICE_CORE, 1, transport="udp",
                                           pm_port=PMAP_PORT), CORE_PORT)


class AbortTest(Vxi11Case):
    def test_device_abort_ends_a_waiting_read(self):
        c, l = self.link()
        self.assertNotEqual(l.abortPort, 0)
        xid = c.device_read_send(l.lid, io_timeout=30000)
        # The read waits: nothing was asked.
        with self.assertRaises(socket.timeout):
            c.recv_reply(xid, timeout=0.3)
        with v.AbortClient(HOST, l.abortPort) as a:
            self.assertEqual(a.device_abort(UNKNOWN_LID), v.ERR_INVALID_LINK)
        self.assertEqual(c.abort_read(xid, l.lid, l.abortPort).error, v.ERR_ABORT)
        self.assert_alive(c, l.lid)


class InterruptChannelTest(Vxi11Case):
    """The status byte is the instrument's, shared by all links: each case
    starts from a cleared status with RQS polled away (IEEE 488.2 11.3.3:
    a new service request is raised only once RQS was read) and leaves the
    enable registers at zero."""

    def setUp(self):
        super().setUp()
        self.listener = v.InterruptListener()
        c, l = self.link()
        self.assertEqual(c.device_write(l.lid, "*CLS;*SRE 0;*ESE 0").error, v.ERR_NONE)
        c.device_readstb(l.lid)
        self.assertEqual(c.device_readstb(l.lid).stb & 0x40, 0)

    def tearDown(self):
        c, l = self.link()
        c.device_clear(l.lid)
        c.device_write(l.lid, "*CLS;*SRE 0;*ESE 0")
        c.device_readstb(l.lid)
        super().tearDown()
        self.listener.close()

    def raise_srq(self, transport, handle, program):
        family, port = ((v.DEVICE_TCP, self.listener.tcp_port) if transport == "tcp"
                        else (v.DEVICE_UDP, self.listener.udp_port))
        c, l = self.link()
        self.assertEqual(c.create_intr_chan("127.0.0.1", port, family), v.ERR_NONE)
        self.assertEqual(c.create_intr_chan("127.0.0.1", port, family), v.ERR_CHANNEL_EXISTS)
        self.assertEqual(c.device_write(l.lid, "*CLS").error, v.ERR_NONE)
        self.assertEqual(c.device_enable_srq(l.lid, True, handle), v.ERR_NONE)
        for text in program:
            self.assertEqual(c.device_write(l.lid, text).error, v.ERR_NONE)
        try:
            got = self.listener.wait_handle(timeout=10)
        except queue.Empty:
            self.fail("no device_intr_srq over %s" % transport)
        self.assertEqual(got[:2], (transport, handle))
        self.assertTrue(c.device_readstb(l.lid).stb & 0x40)
        self.assertEqual(c.destroy_intr_chan(), v.ERR_NONE)
        self.assertEqual(c.destroy_intr_chan(), v.ERR_NO_CHANNEL)
        self.assertEqual(self.listener.rejected, [])
        return got

    def test_service_request_over_tcp_on_message_available(self):
        self.raise_srq("tcp", b"tcp-handle-\x00\xff", ["*SRE 16", "*IDN?"])

    def test_service_request_over_udp_on_operation_complete(self):
        self.raise_srq("udp", b"u" * 40, ["*ESE 1;*SRE 32;*OPC"])

    def test_each_service_request_call_has_its_own_xid(self):
        c, l = self.link()
        self.assertEqual(c.create_intr_chan("127.0.0.1", self.listener.tcp_port), v.ERR_NONE)
        self.assertEqual(c.device_enable_srq(l.lid, True, b"again"), v.ERR_NONE)
        xids = []
        for _ in range(2):
            self.assertEqual(c.device_write(l.lid, "*CLS;*SRE 16;*IDN?").error, v.ERR_NONE)
            try:
                xids.append(self.listener.wait_handle(timeout=10)[2])
            except queue.Empty:
                self.fail("no device_intr_srq")
            # As a controller does on a service request: poll the status
            # byte (clears RQS) and read the answer (clears MAV), so that
            # the next query raises a new request.
            self.assertTrue(c.device_readstb(l.lid).stb & 0x40)
            self.assertTrue(c.device_read(l.lid).data.endswith(b"\n"))
        self.assertNotEqual(xids[0], xids[1])

    def test_create_intr_chan_to_a_closed_port_fails_cleanly(self):
        c, l = self.link()
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed_port = s.getsockname()[1]
        self.assertNotEqual(c.create_intr_chan("127.0.0.1", closed_port), v.ERR_NONE)
        self.assert_alive(c, l.lid)


# How long the 32 clients may all make no progress before the test calls it
# a hang (a hang bound: the clients' pace follows the machine's).
MANY_CLIENTS_STALL_SECONDS = 120
# The lock waits of the other clients queue behind each holder: far longer
# than a stall, so that only the stall bound decides.
MANY_CLIENTS_LOCK_MS = 600000


def _many_clients_worker(progress, client, queries):
    """One client of ManyClientsTest: its own connection and link, and
    `queries` messages whose answer names this client and the query."""
    c = v.CoreClient(HOST, CORE_PORT, timeout=MANY_CLIENTS_STALL_SECONDS)
    try:
        lid = c.create_link().lid
        for i in range(queries):
            tag = i % 64  # *SRE keeps bits 0-5 of these as they are
            error = c.device_lock(lid, flags=v.FLAG_WAITLOCK, lock_timeout=MANY_CLIENTS_LOCK_MS,
                                  timeout=MANY_CLIENTS_LOCK_MS / 1000 + 30)
            if error != v.ERR_NONE:
                return "query %d: device_lock error %d" % (i, error), 0
            answer = c.query(lid, "*ESE %d;*SRE %d;*ESE?;*SRE?" % (client, tag),
                             io_timeout=MANY_CLIENTS_STALL_SECONDS * 1000)
            error = c.device_unlock(lid)
            expected = b"%d;%d\n" % (client, tag)
            if answer != expected or error != v.ERR_NONE:
                return ("query %d answered %r, not %r (unlock %d)"
                        % (i, answer, expected, error)), 0
            if i % 20 == 19:
                progress()
        c.destroy_link(lid)
    finally:
        c.close()
    return None, 0


class ManyClientsTest(unittest.TestCase):
    """32 clients on connections of their own send 1,000 queries each at the
    same time, each query inside the device lock (every link reaches the one
    device and its one output queue: a client that shares a device locks it
    for its write and read). Each message sets values of its own client and
    query and reads them back, so an answer routed to another link, lost or
    doubled shows as a wrong or missing answer; the lock waits of 31 clients
    queue behind each holder."""

    CLIENTS = 32
    QUERIES = 1000

    def tearDown(self):
        with v.CoreClient(HOST, CORE_PORT) as c:
            lid = c.create_link().lid
            c.device_write(lid, "*ESE 0;*SRE 0;*CLS")
            c.destroy_link(lid)

    def test_every_answer_reaches_its_own_sender(self):
        outcomes, took = v.run_crowd(_many_clients_worker,
                                     [(n, self.QUERIES) for n in range(self.CLIENTS)],
                                     MANY_CLIENTS_STALL_SECONDS)
        sys.stderr.write("%d clients x %d queries in %.1f s\n"
                         % (self.CLIENTS, self.QUERIES, took))
        problems = {c: p for c, (p, _) in enumerate(outcomes) if p is not None}
        self.assertEqual(problems, {})


def main():
    global HOST, CORE_PORT, PMAP_PORT
    ap = argparse.ArgumentParser(add_help=False)
    ap.add_argument("--host", default=os.environ.get("NV_VXI11_HOST", "127.0.0.1"))
    ap.add_argument("--port", type=int, default=os.environ.get("NV_VXI11_PORT"))
    ap.add_argument("--pmap-port", type=int,
                    default=int(os.environ.get("NV_PORTMAP_PORT", v.PMAP_PORT)))
    ap.add_argument("--nv3318", default=os.environ.get("NV3318"))
    opts, rest = ap.parse_known_args()
    HOST, PMAP_PORT = opts.host, opts.pmap_port
    v.start_watchdog("test_vxi11_raw", on_expiry=stop_server)
    if opts.nv3318:
        start_server(opts.nv3318)
    try:
        if opts.port:
            CORE_PORT = opts.port
            v.wait_link(HOST, CORE_PORT, time.monotonic() + 30, alive=server_alive())
        else:
            CORE_PORT = wait_served()[0]
        prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
        ok = prog.result.wasSuccessful()
    except RuntimeError as e:
        print("test_vxi11_raw: %s" % e, file=sys.stderr)
        ok = False
    finally:
        stop_server()
    if SERVER is not None:
        if SERVER.returncode not in (0, -signal.SIGTERM):
            print("test_vxi11_raw: nv3318 ended with %s" % SERVER.returncode, file=sys.stderr)
            ok = False
        if not ok:
            sys.stderr.write("--- nv3318 output ---\n" + server_log()[-8000:])
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
