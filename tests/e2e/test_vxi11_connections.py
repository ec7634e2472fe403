#!/usr/bin/python3
"""The instrument's VXI-11 server when clients die or hoard connections,
with our raw RPC client (vxi11_raw) over real sockets: a client killed
(its socket reset, SO_LINGER 0) or closed while one of its calls waits must
not hold the device, its lock or the server's threads and descriptors; idle
connections, connections whose only call waits (a parked read, a wait for
the device lock) and connections that hold nothing another client waits for
(interrupt channels, service requests beyond the places kept for them) must
not keep new clients out; connections of others to a client's abort port
must not keep its device_abort unanswered; link ids must differ from start
to start.

Run as test_vxi11_raw.py is (the same options: --nv3318 PATH starts the
instrument for the run, inside a network namespace of its own:
tests/e2e/run_in_netns.sh). The checks of threads and descriptors read
/proc/PID of the instrument this run started.
"""

import os
import select
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_vxi11_raw as raw  # noqa: E402
import vxi11_raw as v  # noqa: E402

ENDLESS = 0xFFFFFFFF
# The bound within which another client must be served again, and within
# which a dead client's threads and descriptors must be gone.
FREED_WITHIN_S = 2.0
MAX_CONNECTIONS = 32  # NV_ENGINE_VXI11_MAX_CONNECTIONS of the default build
SRQ_KEPT_PER_HOST = 4  # NV_ENGINE_VXI11_SRQ_KEPT_PER_HOST of the default build
RESOURCE = "TCPIP::127.0.0.1::INSTR"


def reset(client):
    """Kills the client's connection as a killed process's stack does when
    data is left unread: a reset (RST), not an orderly close."""
    client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.close()


def end(client, how):
    if how == "reset":
        reset(client)
    elif how == "close":
        client.close()
    else:  # half-close: the client still reads, the server loses the reply
        client.sock.shutdown(socket.SHUT_WR)


def server_figures():
    """(threads, descriptors) of the instrument's process."""
    pid = raw.SERVER.pid
    return (len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid)))


def settled_figures():
    """The figures once connections of earlier cases have wound down: two
    readings a reap interval apart that agree (bounded)."""
    previous = server_figures()
    for _ in range(20):
        time.sleep(0.6)
        now = server_figures()
        if now == previous:
            return now
        previous = now
    return previous


def figures_return_to(idle, within):
    """Whether the figures come back to `idle` (or below: a thread of the
    instrument's own that was running at the reading may have ended) within
    `within` seconds; the last reading."""
    start = time.monotonic()
    while True:
        now = server_figures()
        back = now[0] <= idle[0] and now[1] <= idle[1]
        elapsed = time.monotonic() - start
        if back or elapsed >= within:
            sys.stderr.write("  threads and descriptors %s after %.3f s (idle %s)\n"
                             % (now, elapsed, idle))
            return back, now
        time.sleep(0.05)


def assert_waits(testcase, client, xid):
    """The call is outstanding: no reply comes at once."""
    with testcase.assertRaises(socket.timeout):
        client.recv_reply(xid, timeout=0.3)


class ConnectionCase(raw.Vxi11Case):
    def setUp(self):
        super().setUp()
        if raw.SERVER is None:
            self.skipTest("needs the instrument's process (--nv3318)")
        self.idle = settled_figures()

    def assert_served_within(self, bound_s):
        """A new client's *IDN? is answered, every wait bounded by `bound_s`
        (the client's connection is closed again)."""
        with v.CoreClient(raw.HOST, raw.CORE_PORT) as c:
            lid = c.create_link().lid
            start = time.monotonic()
            answer = c.query(lid, "*IDN?", io_timeout=int(bound_s * 1000))
            sys.stderr.write("  *IDN? of another client answered in %.3f s\n"
                             % (time.monotonic() - start))
            self.assertTrue(answer.endswith(b"\n"), answer)


class KilledClientTest(ConnectionCase):
    """A client dies while one of its calls waits (a script killed with
    Ctrl-C in the middle of a read)."""

    CASES = [
        # name, io_timeout of the read left waiting, how the client goes
        ("endless read, reset", ENDLESS, "reset"),
        ("20 s read, reset", 20000, "reset"),
        ("endless read, closed", ENDLESS, "close"),
        ("endless read, half-closed", ENDLESS, "half-close"),
    ]

    def test_waiting_read_of_a_dead_client_frees_the_device(self):
        for name, io_timeout, how in self.CASES:
            with self.subTest(name):
                dead, l = self.link()
                xid = dead.device_read_send(l.lid, io_timeout=io_timeout)
                assert_waits(self, dead, xid)
                end(dead, how)
                self.assert_served_within(FREED_WITHIN_S)
                freed, now = figures_return_to(self.idle, FREED_WITHIN_S)
                self.assertTrue(freed, "threads, descriptors %s, idle %s" % (now, self.idle))
                if how == "half-close":
                    # The reply of the running call is lost; the server ended
                    # the connection.
                    self.assertEqual(dead.sock.recv(64), b"")
                dead.close()

    def test_lock_of_a_client_killed_during_a_waiting_read_is_released(self):
        holder, l = self.link()
        self.assertEqual(holder.device_lock(l.lid), v.ERR_NONE)
        xid = holder.device_read_send(l.lid, io_timeout=ENDLESS)
        assert_waits(self, holder, xid)
        other, lo = self.link()
        reset(holder)
        start = time.monotonic()
        error = other.device_lock(lo.lid, flags=v.FLAG_WAITLOCK,
                                  lock_timeout=int(FREED_WITHIN_S * 1000))
        sys.stderr.write("  device_lock of another client in %.3f s\n"
                         % (time.monotonic() - start))
        self.assertEqual(error, v.ERR_NONE)
        self.assertEqual(other.device_unlock(lo.lid), v.ERR_NONE)
        self.assert_alive(other, lo.lid)

    def test_client_killed_while_waiting_for_a_held_lock_goes_at_once(self):
        holder, lh = self.link()
        self.assertEqual(holder.device_lock(lh.lid), v.ERR_NONE)
        held_figures = settled_figures()
        waiter, lw = self.link()
        xid = waiter.device_lock_send(lw.lid, flags=v.FLAG_WAITLOCK, lock_timeout=ENDLESS)
        assert_waits(self, waiter, xid)
        reset(waiter)
        # The lock is still held: only the waiter's own end can free it.
        freed, now = figures_return_to(held_figures, FREED_WITHIN_S)
        self.assertTrue(freed, "threads, descriptors %s, expected %s" % (now, held_figures))
        self.assertEqual(holder.device_unlock(lh.lid), v.ERR_NONE)
        self.assert_alive(holder, lh.lid)

    def test_hundred_clients_that_reset_leave_nothing_behind(self):
        for waiting_read in (False, True):
            with self.subTest(waiting_read=waiting_read):
                for _ in range(100):
                    c = v.CoreClient(raw.HOST, raw.CORE_PORT)
                    lid = c.create_link().lid
                    if waiting_read:
                        c.device_read_send(lid, io_timeout=ENDLESS)
                    reset(c)
                freed, now = figures_return_to(self.idle, FREED_WITHIN_S)
                self.assertTrue(freed, "threads, descriptors %s, idle %s" % (now, self.idle))
                self.assert_served_within(FREED_WITHIN_S)


class ConnectionCapTest(ConnectionCase):
    """More connections than the server serves at once."""

    def test_idle_connections_make_room_for_a_new_client(self):
        # The oldest connection holds the lock: in use, it is never taken.
        holder, lh = self.link()
        self.assertEqual(holder.device_lock(lh.lid), v.ERR_NONE)
        idle = []
        for n in range(40):
            c = v.CoreClient(raw.HOST, raw.CORE_PORT)
            self._clients.append(c)
            if n % 2 == 0:
                c.create_link()
            idle.append(c)
        c, l = self.link()
        self.assertEqual(holder.device_unlock(lh.lid), v.ERR_NONE)
        self.assertTrue(c.query(l.lid, "*IDN?").endswith(b"\n"))
        self.assert_alive(holder, lh.lid)
        # The connections taken were the idle ones opened first.
        taken = self.closed_by_server(idle)
        self.assertTrue(taken, "no idle connection was taken")
        self.assertEqual(taken, list(range(len(taken))))
        self.assertIn("closed the one idle longest", raw.server_log())

    def test_connections_in_use_are_kept_and_the_new_one_refused(self):
        # The first holds the device lock; the next ones wait for service
        # requests, as many as one client address keeps; the others have a
        # call running that does more than wait (a write that will deliver
        # its message once the lock goes; a bare lock request would only
        # wait, and may be taken). (An unfinished message would not do for
        # the first: it is dropped once it has been idle for the exchange's
        # bound while others wait.)
        busy, waiting = [], []
        for n in range(MAX_CONNECTIONS):
            c, l = self.link()
            if n == 0:
                self.assertEqual(c.device_lock(l.lid), v.ERR_NONE)
                busy.append((c, l))
            elif n <= SRQ_KEPT_PER_HOST:
                self.assertEqual(c.create_intr_chan(raw.HOST, 9, family=v.DEVICE_UDP),
                                 v.ERR_NONE)
                self.assertEqual(c.device_enable_srq(l.lid, True, b"h"), v.ERR_NONE)
                busy.append((c, l))
            else:
                xid = c.device_write_send(l.lid, "*ESE 0\n", io_timeout=60000,
                                          lock_timeout=60000,
                                          flags=v.FLAG_WAITLOCK | v.FLAG_END)
                assert_waits(self, c, xid)
                waiting.append(c)
        refused = v.CoreClient(raw.HOST, raw.CORE_PORT)
        self._clients.append(refused)
        refused.sock.settimeout(10.0)
        self.assertEqual(refused.sock.recv(1), b"", "closed at once")
        for c in waiting:
            c.close()
        first, lf = busy[0]
        self.assertEqual(first.device_unlock(lf.lid), v.ERR_NONE)
        # A lock wait of a connection just closed may still take the lock
        # until the server has seen the close: take it once more, waiting,
        # so that the checks below meet a free device.
        self.assertEqual(first.device_lock(lf.lid, flags=v.FLAG_WAITLOCK, lock_timeout=20000),
                         v.ERR_NONE)
        self.assertEqual(first.device_unlock(lf.lid), v.ERR_NONE)
        for c, l in busy:
            self.assert_alive(c, l.lid)
        self.assertIn("all in use", raw.server_log())

    def test_a_newcomer_takes_the_place_of_one_whose_last_call_was_a_status_poll(self):
        # One link holds the lock and 30 writes wait for it: in use. Each
        # newcomer makes a link and polls the status (refused at once by
        # the lock), then stays: the next one takes its place.
        holder, lh = self.link()
        self.assertEqual(holder.device_lock(lh.lid), v.ERR_NONE)
        waiting = []
        for _ in range(MAX_CONNECTIONS - 2):
            c, l = self.link()
            waiting.append((c, c.device_write_send(l.lid, "*ESE 0\n", io_timeout=60000,
                                                   lock_timeout=60000,
                                                   flags=v.FLAG_WAITLOCK | v.FLAG_END)))
        refused = []
        for n in range(300):
            c = v.CoreClient(raw.HOST, raw.CORE_PORT, timeout=10.0)
            try:
                link = c.create_link()
                c.device_readstb(link.lid)
            except (OSError, v.ProtocolError) as e:
                refused.append((n, type(e).__name__))
            self._clients.append(c)
        self.assertEqual(holder.device_unlock(lh.lid), v.ERR_NONE)
        for c, xid in waiting:
            self.assertEqual(c.recv_write(xid, timeout=30).error, v.ERR_NONE)
        self.assertEqual(refused, [])

    @staticmethod
    def closed_by_server(clients):
        """The indexes of the clients whose connection the server has closed
        (end of stream). The server closes them before it serves the new
        client, so their ends are already on the way."""
        closed = set()
        while True:
            waiting = [c.sock for n, c in enumerate(clients) if n not in closed]
            readable, _, _ = select.select(waiting, [], [], 1.0)
            if not readable:
                return sorted(closed)
            for n, c in enumerate(clients):
                if c.sock in readable:
                    try:
                        c.sock.recv(1)
                    except OSError:
                        pass
                    closed.add(n)


class WaitingConnectionsTest(ConnectionCase):
    """At the cap, connections whose only call waits for something that may
    never come (a read with nothing to read, a wait for the device lock)
    hold nothing a new client needs: the one parked longest makes room, its
    waiting call answered before its connection is closed. A connection
    that holds the lock or works is kept."""

    def park(self, count, call):
        """`count` links, each on a connection of its own, with `call`
        (client, lid) -> xid left waiting; [(client, lid, xid)], oldest
        first. No reply has come to any of them."""
        parked = []
        for _ in range(count):
            c, l = self.link()
            parked.append((c, l.lid, call(c, l.lid)))
        readable, _, _ = select.select([c.sock for c, _, _ in parked], [], [], 0.3)
        self.assertEqual(readable, [], "a parked call was answered")
        return parked

    @staticmethod
    def park_read(c, lid):
        return c.device_read_send(lid, io_timeout=ENDLESS)

    @staticmethod
    def park_lock_wait(c, lid):
        return c.device_lock_send(lid, flags=v.FLAG_WAITLOCK, lock_timeout=ENDLESS)

    def newcomer(self, query=True):
        """A new client's create_link (and *IDN? when `query`) works."""
        try:
            with v.CoreClient(raw.HOST, raw.CORE_PORT, timeout=10.0) as c:
                link = c.create_link()
                self.assertEqual(link.error, v.ERR_NONE)
                if query:
                    self.assertTrue(c.query(link.lid, "*IDN?", io_timeout=10000)
                                    .endswith(b"\n"))
        except (ConnectionError, socket.timeout) as e:
            self.fail("the new client was not served: %s: %s" % (type(e).__name__, e))

    @staticmethod
    def ends(parked):
        """{index: what the server sent before it closed the connection} of
        the parked connections it closed: the parked call's error code, or
        the exception that met the read of its reply, and "kept open" with
        it when no close follows the reply."""
        seen = {}
        while True:
            waiting = [c.sock for n, (c, _, _) in enumerate(parked) if n not in seen]
            readable, _, _ = select.select(waiting, [], [], 1.0)
            if not readable:
                return seen
            for n, (c, _, xid) in enumerate(parked):
                if c.sock not in readable:
                    continue
                try:
                    reply = c.recv_reply(xid, timeout=2.0)
                except (OSError, v.ProtocolError) as e:
                    seen[n] = type(e).__name__
                    continue
                seen[n] = reply.body.int() if reply.success else repr(reply)
                try:
                    c.sock.settimeout(2.0)
                    closed = c.sock.recv(1) == b""
                except socket.timeout:
                    closed = False
                except OSError:  # a reset closes too
                    closed = True
                if not closed:
                    seen[n] = (seen[n], "kept open")

    def assert_parked_read_taken(self, parked, working=None):
        """A parked read is taken, answered 23 (abort) before its connection
        closed; `working` (client, lid) is still served. (The server takes
        the one whose wait began first; calls sent one after the other may
        begin to wait in another order on a loaded machine, so which one it
        is is not checked here.)"""
        if working is not None:
            try:
                self.assert_alive(*working)
            except ConnectionError as e:
                self.fail("the working client was taken: %s" % e)
        ends = self.ends(parked)
        sys.stderr.write("  parked connections taken: %s\n" % ends)
        self.assertTrue(ends, "no parked connection was taken")
        self.assertEqual(set(ends.values()), {v.ERR_ABORT}, ends)

    def test_parked_reads_make_room_for_a_new_client(self):
        parked = self.park(MAX_CONNECTIONS, self.park_read)
        self.newcomer()
        self.assert_parked_read_taken(parked)

    def test_lock_waits_make_room_and_the_holder_is_kept(self):
        holder, lh = self.link()
        self.assertEqual(holder.device_lock(lh.lid), v.ERR_NONE)
        waiters = self.park(MAX_CONNECTIONS - 1, self.park_lock_wait)
        # The newcomer's *IDN? would meet the lock: its link is enough.
        self.newcomer(query=False)
        ends = self.ends(waiters)
        sys.stderr.write("  lock waits taken: %s\n" % ends)
        self.assertTrue(ends, "no lock wait was taken")
        # The holder still holds the lock: its query runs.
        self.assert_alive(holder, lh.lid)

    def test_a_working_client_is_kept_and_the_longest_parked_read_taken(self):
        # The working client is the oldest connection; its last message, a
        # setting that asks for no answer, came after the reads were parked:
        # a parked read is idle since its wait began.
        working, lw = self.link()
        parked = self.park(MAX_CONNECTIONS - 1, self.park_read)
        w = working.device_write(lw.lid, "*ESE 0")
        self.assertEqual(w.error, v.ERR_NONE)
        self.newcomer()
        self.assert_parked_read_taken(parked, working=(working, lw.lid))


class AbortChannelSquatterTest(ConnectionCase):
    """Connections of others to a client's abort port, silent or stopped in
    the middle of a record, do not keep the abort server from answering the
    client's own device_abort."""

    HALF_RECORD = struct.pack(">I", v.LAST_FRAGMENT | 40) + b"\0" * 12
    SQUATTERS = [
        # name, what each squatting connection sends
        ("a silent connection", [b""]),
        ("half a record", [HALF_RECORD]),
        ("a silent connection and half a record", [b"", HALF_RECORD]),
    ]

    def test_device_abort_is_answered_beside_squatters(self):
        for name, sends in self.SQUATTERS:
            with self.subTest(name):
                c, l = self.link()
                for sent in sends:
                    squatter = socket.create_connection((raw.HOST, l.abortPort), timeout=5.0)
                    self.addCleanup(squatter.close)
                    if sent:
                        squatter.sendall(sent)
                xid = c.device_read_send(l.lid, io_timeout=30000)
                assert_waits(self, c, xid)
                with v.AbortClient(raw.HOST, l.abortPort, timeout=5.0) as aborter:
                    start = time.monotonic()
                    try:
                        error = aborter.device_abort(l.lid)
                    except socket.timeout:
                        self.fail("device_abort unanswered for 5 s")
                    took = time.monotonic() - start
                sys.stderr.write("  %s: device_abort answered in %.3f s\n" % (name, took))
                self.assertEqual(error, v.ERR_NONE)
                self.assertLess(took, 1.0)
                got = c.recv_read(xid, timeout=5.0)
                self.assertEqual((got.error, got.data), (v.ERR_ABORT, b""))
                self.assert_alive(c, l.lid)


def hoard_with_interrupt_channels(c):
    """A connection without a link that only made an interrupt channel (UDP
    to the discard port: the target is not checked)."""
    return c.create_intr_chan(raw.HOST, 9, family=v.DEVICE_UDP) == v.ERR_NONE


def hoard_with_service_requests(c):
    """A link that enabled service requests, with an interrupt channel to
    deliver them."""
    lid = c.create_link().lid
    return (c.create_intr_chan(raw.HOST, 9, family=v.DEVICE_UDP) == v.ERR_NONE
            and c.device_enable_srq(lid, True, b"h") == v.ERR_NONE)


class ConnectionHoardTest(ConnectionCase):
    """One local client holds all places but one with connections that
    hold nothing another client waits for."""

    HOARDS = [
        ("interrupt channels only", hoard_with_interrupt_channels),
        ("links with service requests enabled", hoard_with_service_requests),
    ]

    def test_hoarded_connections_keep_neither_new_nor_real_clients_out(self):
        try:
            import pyvisa
            import pyvisa_py  # noqa: F401  (the '@py' backend)
        except ImportError as e:
            self.skipTest("needs python3-pyvisa and python3-pyvisa-py: %s" % e)
        for name, hoard in self.HOARDS:
            with self.subTest(name):
                settled_figures()
                clients = []
                rm = pyvisa.ResourceManager("@py")
                try:
                    self.hoard_and_serve(name, hoard, clients, rm)
                finally:
                    rm.close()
                    for c in clients:
                        c.close()

    def hoard_and_serve(self, name, hoard, clients, rm):
        hoarders = []
        for _ in range(MAX_CONNECTIONS - 1):
            c = v.CoreClient(raw.HOST, raw.CORE_PORT)
            clients.append(c)
            self.assertTrue(hoard(c))
            hoarders.append(c)
        # The real clients: a pyvisa-py poller idle between its polls and an
        # idle linked client, both active since the hoard was made.
        poller = rm.open_resource(RESOURCE, timeout=10000)
        poller.read_termination = "\n"
        self.assertTrue(poller.query("*IDN?"))
        idle = v.CoreClient(raw.HOST, raw.CORE_PORT)
        clients.append(idle)
        li = idle.create_link().lid
        self.assertTrue(idle.query(li, "*IDN?").endswith(b"\n"))
        start = time.monotonic()
        newcomer = rm.open_resource(RESOURCE, timeout=10000)
        newcomer.read_termination = "\n"
        self.assertTrue(newcomer.query("*IDN?"))
        sys.stderr.write("  %s: a new pyvisa-py client served in %.3f s\n"
                         % (name, time.monotonic() - start))
        self.assertTrue(poller.query("*IDN?"), "the poller was kept")
        self.assert_alive(idle, li)
        self.assertTrue(ConnectionCapTest.closed_by_server(hoarders),
                        "no hoarding connection was taken")


class LinkIdTest(ConnectionCase):
    """Link ids are not the same at every start: a third party cannot name
    another connection's link (device_abort on its abort channel)."""

    def test_the_first_link_ids_of_two_starts_differ(self):
        if raw.SERVER_PATH is None:
            self.skipTest("needs the instrument's executable (--nv3318)")
        first = []
        for _ in range(2):
            raw.stop_server()
            raw.start_server(raw.SERVER_PATH)
            # The wait for the start makes the start's first link.
            raw.CORE_PORT, lid = raw.wait_served()
            first.append(lid & 0xFFFFFFFF)
        sys.stderr.write("  first link ids of two starts: %s\n" % [hex(l) for l in first])
        self.assertNotEqual(first[0], first[1])


if __name__ == "__main__":
    raw.main()
