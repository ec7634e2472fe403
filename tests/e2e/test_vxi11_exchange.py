#!/usr/bin/python3
"""The exchange between links sharing the instrument without the device
lock: a link's read only ever returns the answer to that link's own message,
and no link holds the others for longer than its current message.

- Crossed answers: a device_read from a link that has no message of its own
  in the device (none written, or its answer given up) takes nothing, while
  other links write and read around it.
- Holding: a query that produces no answer, a read with nothing to read, a
  message that never ends and a link that never pauses leave the other links
  their turns.
- What a holder's activity is: status polls keep no exchange; the idle bound
  of an answer counts from the answer.
- The device lock: a call that waits for another link's lock ends at its
  lock_timeout.
- Long messages: a message sent in paced pieces is kept whole however long
  it takes in all; a trickled one is dropped for a waiting link, and its
  rest is refused.
- A read with no query to answer posts -420 once.

Clients: our raw RPC client (vxi11_raw) for the exact interleavings, and
pyvisa-py (TCPIP::127.0.0.1::INSTR) for the same cases with a real client.
Run it against a served instrument (tests/e2e/with_instrument.sh starts
one). Arguments go to unittest. A watchdog ends the run after NV_E2E_SECONDS
(default 240). Exit status 77 (a skip) without pyvisa-py.
"""

import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxi11_raw as v  # noqa: E402

try:
    import pyvisa
    import pyvisa_py  # noqa: F401  (the '@py' backend)
    from pyvisa import constants
except ImportError as missing:
    print("SKIP: python3-pyvisa and python3-pyvisa-py are needed: %s" % missing, file=sys.stderr)
    sys.exit(77)

HOST = "127.0.0.1"
RESOURCE = "TCPIP::127.0.0.1::INSTR"
NO_ERROR = '0,"No error"'
CORE_PORT = None
ROUNDS = 100
# Long enough that a busy (sanitized) build never runs out where a call must
# be answered.
LONG_MS = 30000
# The instrument's idle bound (NV_ENGINE_VXI11_EXCHANGE_IDLE_MS) is 1 s: a
# waiting call that must outlast it gets this much.
PAST_BOUND_MS = 20000
# The idle bound itself, where a test times a wait against it.
IDLE_BOUND_S = 1.0
# MEAS? of the default board is answered this long after its write (the
# first one of a run takes longer).
MEAS_ANSWERED_S = 2.4
ANSWER_GIVEN_UP = '-410,"Query INTERRUPTED"'
QUERY_UNTERMINATED = '-420,"Query UNTERMINATED"'
MESSAGE_DROPPED = '-360,"Communication error"'


class Links(unittest.TestCase):
    """Raw links, each on a connection of its own."""

    def setUp(self):
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        with v.CoreClient(HOST, CORE_PORT, timeout=60.0) as c:
            lid = c.create_link().lid
            c.device_write(lid, "*ESE 0;*CLS", io_timeout=LONG_MS)
            c.destroy_link(lid)

    def link(self):
        c = v.CoreClient(HOST, CORE_PORT, timeout=60.0)
        self.clients.append(c)
        resp = c.create_link()
        self.assertEqual(resp.error, v.ERR_NONE, resp)
        c.abort_port = resp.abortPort
        return c, resp.lid

    def write(self, client, lid, text, io_timeout=LONG_MS):
        w = client.device_write(lid, text, io_timeout=io_timeout)
        self.assertEqual(w.error, v.ERR_NONE, text)

    def read(self, client, lid, io_timeout=LONG_MS):
        r = client.device_read(lid, io_timeout=io_timeout)
        return r.error, r.data

    def errors(self):
        c, lid = self.link()
        out = []
        for _ in range(40):
            answer = c.query(lid, "SYST:ERR?", io_timeout=LONG_MS).decode().strip()
            if answer == NO_ERROR:
                return out
            out.append(answer)
        return out

    def assert_no_answer(self, response, what):
        """A read of a link with no message of its own: error 15, no bytes."""
        self.assertEqual((response.error, response.data), (v.ERR_IO_TIMEOUT, b""), what)


class CrossedAnswers(Links):
    def test_a_read_without_a_message_takes_no_other_links_answer(self):
        # B leaves its answer unread; A (which wrote nothing) reads; B reads;
        # Z writes. A must get nothing, B and Z their own answers. B's read
        # goes before Z's write: an answer left unread for the idle bound
        # while Z waits would be given up, and this client may be slow.
        a, a_lid = self.link()
        b, b_lid = self.link()
        z, z_lid = self.link()
        crossed = []
        for n in range(ROUNDS):
            nb, nz = (2 * n) % 256, (2 * n + 1) % 256
            self.write(b, b_lid, "*ESE %d;*ESE?" % nb)
            a_read = a.device_read_send(a_lid, io_timeout=50)
            b_read = b.device_read_send(b_lid, io_timeout=LONG_MS)
            z_write = z.device_write_send(z_lid, "*ESE %d;*ESE?" % nz, io_timeout=LONG_MS)
            got = b.recv_read(b_read)
            self.assertEqual((got.error, got.data), (v.ERR_NONE, b"%d\n" % nb), "round %d" % n)
            self.assertEqual(z.recv_write(z_write).error, v.ERR_NONE)
            self.assertEqual(self.read(z, z_lid), (v.ERR_NONE, b"%d\n" % nz), "round %d" % n)
            got = a.recv_read(a_read)
            if (got.error, got.data) != (v.ERR_IO_TIMEOUT, b""):
                crossed.append((n, got.error, got.data))
        self.assertEqual(crossed, [])
        self.assertEqual(self.errors(), [])

    def test_a_read_after_its_answer_was_given_up_takes_no_other_links_answer(self):
        # A's answer is given up (-410) for B, which waited past the idle
        # bound; A reads late, while C's message is in the device. B's read
        # goes before C's write (as in the case above).
        a, a_lid = self.link()
        b, b_lid = self.link()
        c, c_lid = self.link()
        rounds = int(os.environ.get("NV_E2E_GIVE_UP_ROUNDS", "10"))
        crossed = []
        for n in range(rounds):
            self.write(a, a_lid, "*ESE 1;*ESE?")
            self.write(b, b_lid, "*ESE 2;*ESE?", io_timeout=PAST_BOUND_MS)
            a_read = a.device_read_send(a_lid, io_timeout=200)
            b_read = b.device_read_send(b_lid, io_timeout=LONG_MS)
            c_write = c.device_write_send(c_lid, "*ESE 3;*ESE?", io_timeout=LONG_MS)
            got = b.recv_read(b_read)
            self.assertEqual((got.error, got.data), (v.ERR_NONE, b"2\n"), "round %d" % n)
            self.assertEqual(c.recv_write(c_write).error, v.ERR_NONE)
            self.assertEqual(self.read(c, c_lid), (v.ERR_NONE, b"3\n"), "round %d" % n)
            got = a.recv_read(a_read)
            if (got.error, got.data) != (v.ERR_IO_TIMEOUT, b""):
                crossed.append((n, got.error, got.data))
        self.assertEqual(crossed, [])
        errors = self.errors()
        self.assertTrue(errors, "the given-up answers left no error")
        self.assertEqual(set(errors) - {'-410,"Query INTERRUPTED"', '-350,"Queue overflow"'},
                         set())


class Holding(Links):
    def queries_answered(self, client, lid, count=3, io_timeout=2000):
        for n in range(count):
            text = "*ESE %d;*ESE?" % (n + 8)
            w = client.device_write(lid, text, io_timeout=io_timeout)
            self.assertEqual(w.error, v.ERR_NONE, "query %d: the write" % n)
            self.assertEqual(self.read(client, lid, io_timeout=io_timeout),
                             (v.ERR_NONE, b"%d\n" % (n + 8)), "query %d" % n)

    def test_a_query_without_an_answer_holds_nobody(self):
        a, a_lid = self.link()
        b, b_lid = self.link()
        self.write(a, a_lid, "MEAS:NOTHING?")
        a_read = a.device_read_send(a_lid, io_timeout=5000)
        self.queries_answered(b, b_lid)
        self.assert_no_answer(a.recv_read(a_read), "the typo's read")
        # A read that comes once the typo has run finds the protocol back in
        # IDLE: -420 then, as on a single-controller instrument.
        self.assertIn(self.errors(), (['-102,"Syntax error"'],
                                      ['-102,"Syntax error"', QUERY_UNTERMINATED]))

    def test_a_read_with_nothing_to_read_holds_nobody(self):
        for io_timeout in (5000, 0xFFFFFFFF):
            with self.subTest(io_timeout=io_timeout):
                a, a_lid = self.link()
                b, b_lid = self.link()
                a_read = a.device_read_send(a_lid, io_timeout=io_timeout)
                self.queries_answered(b, b_lid)
                # A device clear passes an exchange, and nothing else holds it.
                self.assertEqual(b.device_clear(b_lid, io_timeout=2000), v.ERR_NONE)
                if io_timeout != 0xFFFFFFFF:
                    self.assert_no_answer(a.recv_read(a_read), "the bare read")
                else:
                    got = a.abort_read(a_read, a_lid, a.abort_port)
                    self.assertEqual((got.error, got.data), (v.ERR_ABORT, b""))
                # The bare read asks the device for a response: with no
                # query to answer that is -420, unless B's message was in
                # the device when the read came (then it reports nothing).
                self.assertIn(self.errors(), ([], [QUERY_UNTERMINATED]))

    def test_a_silent_partial_message_is_dropped_at_the_idle_bound(self):
        a, a_lid = self.link()
        b, b_lid = self.link()
        w = a.device_write(a_lid, "*ESE 7", flags=0)
        self.assertEqual((w.error, w.size), (v.ERR_NONE, 6))
        # B waits past the bound: A loses its message, which never runs.
        self.write(b, b_lid, "*ESE?", io_timeout=PAST_BOUND_MS)
        self.assertEqual(self.read(b, b_lid), (v.ERR_NONE, b"0\n"))
        # A learns it: the rest of the dropped message, through its END, is
        # refused with 15 and never runs; the bytes after it begin a message
        # of their own.
        w = a.device_write(a_lid, "*ESE 5;*ESE?")
        self.assertEqual((w.error, w.size), (v.ERR_IO_TIMEOUT, 0))
        self.write(a, a_lid, "*ESE 5;*ESE?")
        self.assertEqual(self.read(a, a_lid), (v.ERR_NONE, b"5\n"))
        self.assertEqual(self.errors(), ['-360,"Communication error"'])

    def test_a_trickling_message_is_dropped_for_a_waiting_link(self):
        # A sends one byte of its message every 0.3 s and never ends it.
        a, a_lid = self.link()
        b, b_lid = self.link()
        self.assertEqual(a.device_write(a_lid, "*", flags=0).error, v.ERR_NONE)
        # B's read goes with its write: an answer left unread for the idle
        # bound while A waits would be given up, and this client may be slow.
        b_write, b_read = b.send_calls([
            (v.DEVICE_WRITE, v.pack_write(b_lid, b"*ESE 9;*ESE?", io_timeout=PAST_BOUND_MS)),
            (v.DEVICE_READ, v.pack_read(b_lid, io_timeout=LONG_MS))])
        trickled = []
        for byte in "ESE 6;*ESE 6;*ESE 6;*ESE 6":
            try:
                reply = b.recv_write(b_write, timeout=0.3)
                break
            except OSError:  # still waiting: the next byte
                trickled.append(a.device_write(a_lid, byte, flags=0).error)
        else:
            reply = b.recv_write(b_write)
        self.assertEqual(reply.error, v.ERR_NONE)
        answer = b.recv_read(b_read)
        self.assertEqual((answer.error, answer.data), (v.ERR_NONE, b"9\n"))
        # Accepted until the message was dropped, refused (15) after it.
        self.assertEqual(set(trickled) - {v.ERR_NONE, v.ERR_IO_TIMEOUT}, set())
        self.assertEqual(trickled, sorted(trickled, key=lambda e: e != v.ERR_NONE))
        self.assertIn('-360,"Communication error"', self.errors())


class Turns(Links):
    """A link that never pauses still lets another link have its turn."""

    def run_beside(self, busy, querier_timeout_ms=2000, queries=20):
        stop = threading.Event()
        failures = []
        counts = []

        def run():
            try:
                counts.append(busy(stop))
            except Exception as e:  # reported to the test, which fails on it
                failures.append("%s: %s" % (type(e).__name__, e))

        worker = threading.Thread(target=run, daemon=True)
        worker.start()
        q, q_lid = self.link()
        answered = 0
        try:
            for n in range(queries):
                # The read goes with the write: an answer left unread for the
                # idle bound while the busy link waits would be given up, and
                # this client may be the one that is slow.
                w, r = q.send_calls([
                    (v.DEVICE_WRITE, v.pack_write(q_lid, b"*IDN?", io_timeout=querier_timeout_ms)),
                    (v.DEVICE_READ, v.pack_read(q_lid, io_timeout=querier_timeout_ms))])
                self.assertEqual(q.recv_write(w).error, v.ERR_NONE, "query %d: the write" % n)
                got = q.recv_read(r)
                self.assertEqual(got.error, v.ERR_NONE, "query %d: the read" % n)
                self.assertEqual(got.data.split(b",")[1], b"NV3318")
                answered += 1
        finally:
            stop.set()
            worker.join(60)
        self.assertEqual(failures, [])
        self.assertEqual(answered, queries)
        return counts

    def test_a_link_writing_unread_queries_lets_another_link_query(self):
        def busy(stop):
            c, lid = self.link()
            writes = 0
            while not stop.is_set():
                c.device_write(lid, "*IDN?", io_timeout=LONG_MS)
                writes += 1
                stop.wait(0.05)
            return writes
        self.run_beside(busy)

    def test_a_link_writing_files_back_to_back_lets_another_link_query(self):
        block = b"#565536" + bytes(range(256)) * 256
        message = b'MMEM:DATA "/yaffs/user/exchange.bin",' + block

        def busy(stop):
            c, lid = self.link()
            writes = 0
            while not stop.is_set():
                # The 4 KiB pieces of one message, END with the last, sent at
                # once: an unfinished message whose next piece is late for
                # the idle bound (in all) while another link waits is
                # dropped, and this client may be the one that is slow.
                pieces = [(v.DEVICE_WRITE,
                           v.pack_write(lid, message[at:at + 4096], io_timeout=LONG_MS,
                                        flags=v.FLAG_END if at + 4096 >= len(message) else 0))
                          for at in range(0, len(message), 4096)]
                for at, xid in zip(range(0, len(message), 4096), c.send_calls(pieces)):
                    w = c.recv_write(xid)
                    if w.error != v.ERR_NONE:
                        raise v.ProtocolError("piece at %d: error %d" % (at, w.error))
                writes += 1
            return writes
        self.run_beside(busy, queries=10)
        self.assertEqual(self.errors(), [])


class HolderActivity(Links):
    """What keeps an exchange for its holder while another link waits: a
    call of the message or its answer, not a look at the status byte; and
    the idle bound counts from the answer, not from the query's write."""

    def test_status_polls_keep_no_exchange(self):
        a, a_lid = self.link()
        b, b_lid = self.link()
        self.write(a, a_lid, "*IDN?")
        start = time.monotonic()
        b_write = b.device_write_send(b_lid, "*IDN?", io_timeout=10000)
        polls = []
        reply = None
        # B's io_timeout ends its wait at 10 s in any case.
        while reply is None and time.monotonic() - start < 15.0:
            try:
                reply = b.recv_write(b_write, timeout=0.5)
            except socket.timeout:  # B still waits: A polls again
                polls.append(a.device_readstb(a_lid).error)
        waited = time.monotonic() - start
        self.assertIsNotNone(reply, "B's write unanswered after %.3f s" % waited)
        sys.stderr.write("  B's write got in after %.3f s, %d polls of A\n" % (waited, len(polls)))
        self.assertEqual(set(polls), {v.ERR_NONE})
        self.assertEqual(reply.error, v.ERR_NONE, "B's write after %.3f s" % waited)
        self.assertLess(waited, IDLE_BOUND_S + 2.0)
        got = b.device_read(b_lid, io_timeout=LONG_MS)
        self.assertEqual(got.error, v.ERR_NONE)
        self.assertEqual(got.data.split(b",")[1], b"NV3318")
        # A's answer was given up for B: its read takes nothing.
        self.assert_no_answer(a.device_read(a_lid, io_timeout=200), "A's late read")
        self.assertEqual(set(self.errors()) - {ANSWER_GIVEN_UP}, set())

    def test_a_reader_back_within_the_bound_of_its_answer_gets_it(self):
        a, a_lid = self.link()
        b, b_lid = self.link()
        self.write(a, a_lid, "MEAS?")
        written = time.monotonic()
        b_write = b.device_write_send(b_lid, "*IDN?", io_timeout=10000)
        # A is back half the idle bound after its answer is ready.
        time.sleep(max(0.0, written + MEAS_ANSWERED_S + IDLE_BOUND_S / 2 - time.monotonic()))
        got = a.device_read(a_lid, io_timeout=5000)
        self.assertEqual(got.error, v.ERR_NONE, "A's read of its MEAS? answer")
        self.assertTrue(got.data.endswith(b" T\n"), got.data)
        self.assertEqual(b.recv_write(b_write).error, v.ERR_NONE)
        got = b.device_read(b_lid, io_timeout=LONG_MS)
        self.assertEqual(got.error, v.ERR_NONE)
        self.assertEqual(got.data.split(b",")[1], b"NV3318")
        self.assertEqual(self.errors(), [])


class LockedDevice(Links):
    """A call against another link's device lock, with waitlock, waits the
    call's lock_timeout for the lock, then ends with error 11, whatever its
    io_timeout."""

    CALLS = [
        # name, the call of link `lid` on client `c` returning its error
        ("device_read", lambda c, lid, **kw: c.device_read(lid, **kw).error),
        ("device_write", lambda c, lid, **kw: c.device_write(
            lid, "*ESE 1", **dict(kw, flags=kw["flags"] | v.FLAG_END)).error),
        ("device_trigger", lambda c, lid, **kw: c.device_trigger(lid, **kw)),
    ]

    def test_a_call_against_the_lock_ends_at_its_lock_timeout(self):
        holder, h_lid = self.link()
        # Waiting: the exchange of the last test's clean-up may still be
        # finishing in the device.
        self.assertEqual(holder.device_lock(h_lid, flags=v.FLAG_WAITLOCK, lock_timeout=LONG_MS),
                         v.ERR_NONE)
        other, o_lid = self.link()
        for name, call in self.CALLS:
            with self.subTest(name):
                start = time.monotonic()
                error = call(other, o_lid, flags=v.FLAG_WAITLOCK, lock_timeout=200,
                             io_timeout=2000)
                took = time.monotonic() - start
                sys.stderr.write("  %s: error %d after %.3f s\n" % (name, error, took))
                self.assertEqual(error, v.ERR_LOCKED)
                self.assertGreater(took, 0.15)
                self.assertLess(took, 1.0)
        self.assertEqual(holder.device_unlock(h_lid), v.ERR_NONE)


class LongMessages(Links):
    """A link that keeps sending its message keeps it, however long it
    takes in all; one that only trickles it while another link waits loses
    it, and the rest of it, through its END, is refused."""

    PATH = "/yaffs/user/big.bin"

    def read_file(self, path):
        c, lid = self.link()
        self.write(c, lid, 'MMEM:DATA? "%s"' % path)
        data = b""
        while True:
            r = c.device_read(lid, request_size=1 << 20, io_timeout=LONG_MS)
            self.assertEqual(r.error, v.ERR_NONE)
            data += r.data
            if r.reason & v.REASON_END:
                return data

    def poll_beside(self, stop, answers):
        """*IDN? of a link of its own, write and read sent together, until
        `stop`; each query's errors and answer go to `answers` (an exception
        too, which ends the polls)."""
        try:
            c, lid = self.link()
            while not stop.is_set():
                w, r = c.send_calls([
                    (v.DEVICE_WRITE, v.pack_write(lid, b"*IDN?", io_timeout=PAST_BOUND_MS)),
                    (v.DEVICE_READ, v.pack_read(lid, io_timeout=PAST_BOUND_MS))])
                write_error = c.recv_write(w).error
                got = c.recv_read(r)
                answers.append((write_error, got.error, tuple(got.data.split(b",")[1:2])))
        except Exception as e:  # reported to the test, which fails on it
            answers.append("%s: %s" % (type(e).__name__, e))

    def test_a_message_in_paced_pieces_is_kept_beside_a_polling_link(self):
        data = bytes((i * 7 + i // 256) & 0xFF for i in range(1 << 20))
        message = b'MMEM:DATA "%s",#7%d' % (self.PATH.encode(), len(data)) + data
        a, a_lid = self.link()
        stop = threading.Event()
        answers = []
        poller = threading.Thread(target=self.poll_beside, args=(stop, answers), daemon=True)
        poller.start()
        refused = []
        start = time.monotonic()
        try:
            for at in range(0, len(message), 4096):
                time.sleep(0.006)
                last = at + 4096 >= len(message)
                w = a.device_write(a_lid, message[at:at + 4096], io_timeout=LONG_MS,
                                   flags=v.FLAG_END if last else 0)
                if w.error != v.ERR_NONE:
                    refused.append((at, w.error))
        finally:
            stop.set()
            poller.join(60)
        sys.stderr.write("  %d pieces in %.3f s, %d queries beside\n"
                         % (len(range(0, len(message), 4096)), time.monotonic() - start,
                            len(answers)))
        self.assertEqual(refused, [])
        self.assertTrue(answers, "the polling link ran no query")
        self.assertEqual(set(answers), {(v.ERR_NONE, v.ERR_NONE, (b"NV3318",))})
        self.assertEqual(self.errors(), [])
        got = self.read_file(self.PATH)
        self.assertEqual(len(got), len(data) + 1)
        self.assertTrue(got[:-1] == data, "the file read back differs")
        c, lid = self.link()
        self.write(c, lid, 'MMEM:DEL "%s"' % self.PATH)

    def test_a_trickling_message_loses_its_turn_and_its_rest(self):
        a, a_lid = self.link()
        b, b_lid = self.link()
        self.assertEqual(a.device_write(a_lid, "*", flags=0).error, v.ERR_NONE)
        start = time.monotonic()
        b_write, b_read = b.send_calls([
            (v.DEVICE_WRITE, v.pack_write(b_lid, b"*ESE?", io_timeout=PAST_BOUND_MS)),
            (v.DEVICE_READ, v.pack_read(b_lid, io_timeout=LONG_MS))])
        text = "ESE 4;*ESE 4;*ESE 4;*ESE 4;*ESE 4;*ESE 4;*ESE 4"
        trickled = []
        reply = None
        for byte in text[:20]:
            try:
                reply = b.recv_write(b_write, timeout=0.5)
                break
            except socket.timeout:  # B still waits: A's next byte
                trickled.append(a.device_write(a_lid, byte, io_timeout=2000, flags=0).error)
        waited = time.monotonic() - start
        self.assertIsNotNone(reply, "B still waits after %d bytes trickled" % len(trickled))
        sys.stderr.write("  B got in after %.3f s, %d bytes trickled\n" % (waited, len(trickled)))
        self.assertEqual(reply.error, v.ERR_NONE)
        # The byte sent as the drop came may go either way.
        self.assertEqual(set(trickled[:-1]) - {v.ERR_NONE}, set())
        # The rest of A's message, through its END: refused, not run.
        rest = text[len(trickled):len(trickled) + 4]
        after = [a.device_write(a_lid, byte, io_timeout=2000,
                                flags=v.FLAG_END if n == len(rest) - 1 else 0).error
                 for n, byte in enumerate(rest)]
        self.assertEqual(after, [v.ERR_IO_TIMEOUT] * len(rest))
        got = b.recv_read(b_read)
        self.assertEqual((got.error, got.data), (v.ERR_NONE, b"0\n"))
        # A's next message is a message of its own.
        self.write(a, a_lid, "*ESE 5;*ESE?")
        self.assertEqual(self.read(a, a_lid), (v.ERR_NONE, b"5\n"))
        self.assertEqual(self.errors(), [MESSAGE_DROPPED])


class TriggersBeside(Links):
    """Another link's device_trigger loop never ends a message: a querier's
    answers all come, and a message sent in two pieces runs whole. (The
    triggers post -210 "Trigger error" while the trigger source is not the
    bus; the error queue is not looked at.)"""

    def trigger_loop(self, stop, failures):
        try:
            c, lid = self.link()
            while not stop.is_set():
                error = c.device_trigger(lid, io_timeout=5)
                if error not in (v.ERR_NONE, v.ERR_IO_TIMEOUT):
                    failures.append("trigger answered %d" % error)
                    return
        except Exception as e:  # reported to the test, which fails on it
            failures.append("%s: %s" % (type(e).__name__, e))

    def beside_triggers(self, body, loops=2):
        stop = threading.Event()
        failures = []
        threads = [threading.Thread(target=self.trigger_loop, args=(stop, failures), daemon=True)
                   for _ in range(loops)]
        for t in threads:
            t.start()
        try:
            body()
        finally:
            stop.set()
            for t in threads:
                t.join(60)
        self.assertEqual(failures, [])

    def test_a_message_in_two_pieces_beside_trigger_loops_runs_whole(self):
        a, a_lid = self.link()
        got = []

        def body():
            for _ in range(200):
                w1 = a.device_write(a_lid, ":SYST:VERS?;", io_timeout=LONG_MS, flags=0)
                w2 = a.device_write(a_lid, "*OPC?", io_timeout=LONG_MS)
                r = a.device_read(a_lid, io_timeout=5000)
                got.append((w1.error, w2.error, r.error, r.data.count(b";"), r.data))
        self.beside_triggers(body)
        cut = [answer for answer in got if answer[:4] != (v.ERR_NONE, v.ERR_NONE, v.ERR_NONE, 1)]
        self.assertEqual(cut, [])

    def test_a_split_block_beside_trigger_loops_never_runs_its_tail(self):
        a, a_lid = self.link()
        got = []

        def body():
            for _ in range(100):
                w1 = a.device_write(a_lid, ':MMEM:DATA "/yaffs/user/t.bin",#17', flags=0,
                                    io_timeout=LONG_MS)
                w2 = a.device_write(a_lid, "*ESE 77", io_timeout=LONG_MS)
                got.append((w1.error, w2.error))
        self.beside_triggers(body)
        self.assertEqual(set(got), {(v.ERR_NONE, v.ERR_NONE)})
        c, lid = self.link()
        self.assertEqual(c.query(lid, "*ESE?", io_timeout=LONG_MS), b"0\n")
        self.write(c, lid, 'MMEM:DEL "/yaffs/user/t.bin"')


class EmptyWrites(Links):
    """A device_write of no bytes moves nothing."""

    def test_an_empty_write_keeps_the_answer_being_made(self):
        # MEAS? is answered seconds after its write: the empty write comes
        # while the device works on it, and B waits past the idle bound.
        a, a_lid = self.link()
        b, b_lid = self.link()
        for _ in range(3):
            self.write(a, a_lid, "MEAS?")
            time.sleep(0.3)
            empty = a.device_write(a_lid, b"", io_timeout=LONG_MS, flags=0)
            self.assertEqual((empty.error, empty.size), (v.ERR_NONE, 0))
            b_write = b.device_write_send(b_lid, b"*IDN?", io_timeout=PAST_BOUND_MS)
            time.sleep(IDLE_BOUND_S + 0.6)
            error, data = self.read(a, a_lid, io_timeout=PAST_BOUND_MS)
            self.assertEqual(error, v.ERR_NONE)
            self.assertTrue(data.endswith(b"\n") and len(data) > 2, data)
            self.assertEqual(b.recv_write(b_write, timeout=60).error, v.ERR_NONE)
            self.assertEqual(self.read(b, b_lid)[0], v.ERR_NONE)
        self.assertEqual(self.errors(), [])

    def test_an_empty_write_with_end_ends_the_unfinished_message(self):
        a, a_lid = self.link()
        self.assertEqual(a.device_write(a_lid, "*ESE 9;*ESE?", flags=0).error, v.ERR_NONE)
        self.assertEqual(a.device_write(a_lid, b"", io_timeout=LONG_MS).error, v.ERR_NONE)
        self.assertEqual(self.read(a, a_lid), (v.ERR_NONE, b"9\n"))


class ClearedByAnother(Links):
    """The rest of a message another link's device_clear dropped is refused
    through its END; the writer's own clear ends the refusal."""

    def test_the_rest_of_a_cleared_message_is_refused(self):
        a, a_lid = self.link()
        c, c_lid = self.link()
        start = ':MMEM:DATA "/yaffs/user/c.bin",#17'
        for own_clear in (False, True):
            with self.subTest(own_clear=own_clear):
                self.assertEqual(a.device_write(a_lid, start, flags=0).error, v.ERR_NONE)
                self.assertEqual(c.device_clear(c_lid), v.ERR_NONE)
                if own_clear:
                    self.assertEqual(a.device_clear(a_lid), v.ERR_NONE)
                    self.write(a, a_lid, "*ESE 77")
                else:
                    rest = [a.device_write(a_lid, "*ESE", flags=0).error,
                            a.device_write(a_lid, " 77").error]
                    self.assertEqual(rest, [v.ERR_IO_TIMEOUT] * 2)
                    self.write(a, a_lid, "*ESE 5")
                expected = b"77\n" if own_clear else b"5\n"
                self.assertEqual(c.query(c_lid, "*ESE?", io_timeout=LONG_MS), expected)
        self.assertEqual(self.errors(), [])


class ReadsWithoutQuery(Links):
    """A read with no query to answer ends at its io_timeout; after a
    message that asked nothing it posts -420, once however often it is
    read again."""

    CASES = [
        # name, message, whether it is a query read first, reads, errors after
        ("*CLS, a read", "*CLS", False, 1, [QUERY_UNTERMINATED]),
        ("*IDN? answered, a read", "*IDN?", True, 1, []),
        ("*CLS, two reads", "*CLS", False, 2, [QUERY_UNTERMINATED]),
    ]

    def test_a_read_with_no_query_to_answer(self):
        for name, message, answered, reads, errors in self.CASES:
            with self.subTest(name):
                c, lid = self.link()
                self.errors()
                self.write(c, lid, message)
                if answered:
                    got = c.device_read(lid, io_timeout=LONG_MS)
                    self.assertEqual(got.error, v.ERR_NONE)
                for n in range(reads):
                    self.assert_no_answer(c.device_read(lid, io_timeout=500), "read %d" % n)
                self.assertEqual(self.errors(), errors)


class PyvisaClients(unittest.TestCase):
    """The same with pyvisa-py clients."""

    def open(self, timeout_ms):
        rm = pyvisa.ResourceManager("@py")
        inst = rm.open_resource(RESOURCE, timeout=timeout_ms)
        inst.read_termination = "\n"
        inst.write_termination = "\n"
        self.addCleanup(rm.close)
        self.addCleanup(inst.close)
        return inst

    def tearDown(self):
        inst = self.open(LONG_MS)
        inst.write("*ESE 0;*CLS")

    def run_beside(self, first, queries, timeout_ms):
        """`first` runs in a thread of its own while a second client queries."""
        failures = []

        def run():
            try:
                first()
            except Exception as e:  # reported to the test, which fails on it
                failures.append("%s: %s" % (type(e).__name__, e))

        worker = threading.Thread(target=run, daemon=True)
        worker.start()
        other = self.open(timeout_ms)
        answers = [other.query("*IDN?").split(",")[1] for _ in range(queries)]
        worker.join(60)
        self.assertEqual(failures, [])
        self.assertEqual(answers, ["NV3318"] * queries)

    def test_a_typo_query_beside_anothers_queries(self):
        typo = self.open(4000)
        typo.write("MEAS:NOTHING?")

        def query_typo():
            with self.assertRaises(pyvisa.VisaIOError) as raised:
                typo.read()
            self.assertEqual(raised.exception.error_code, constants.StatusCode.error_timeout)
        self.run_beside(query_typo, queries=4, timeout_ms=2000)

    def test_an_endless_long_write_beside_anothers_queries(self):
        # pyvisa-py sends no END when the last piece of a write is longer
        # than 1,024 bytes: this message never ends.
        writer = self.open(LONG_MS)
        text = ";".join(["*ESE 1"] * 300)[:1999]
        self.assertGreater(len(text), 1024)
        writer.write(text)
        other = self.open(PAST_BOUND_MS)
        for _ in range(2):
            self.assertEqual(other.query("*IDN?").split(",")[1], "NV3318")
        self.assertEqual(other.query("*ESE?"), "0")
        errors = [other.query("SYST:ERR?") for _ in range(2)]
        self.assertEqual(errors, ['-360,"Communication error"', NO_ERROR])

    def test_a_trigger_loop_beside_anothers_queries(self):
        trigger = self.open(5)
        stop = threading.Event()
        failures = []

        def loop():
            while not stop.is_set():
                try:
                    trigger.assert_trigger()
                except pyvisa.VisaIOError as e:
                    if e.error_code != constants.StatusCode.error_timeout:
                        failures.append(str(e))
                        return
        worker = threading.Thread(target=loop, daemon=True)
        worker.start()
        querier = self.open(2000)
        answers = []
        try:
            for _ in range(350):
                querier.write("*IDN?")
                time.sleep(0.01)
                try:
                    answers.append(querier.read().split(",")[1])
                except pyvisa.VisaIOError as e:
                    answers.append(e.abbreviation)
        finally:
            stop.set()
            worker.join(60)
        self.assertEqual(failures, [])
        self.assertEqual({a: answers.count(a) for a in answers}, {"NV3318": 350})

    def test_a_far_writers_paced_message_beside_anothers_queries(self):
        # pyvisa-py sends a message in 4 KiB pieces; each piece here comes
        # 0.1 s after the one before, as over a slow network: no gap reaches
        # the idle bound, the gaps together do.
        writer = self.open(LONG_MS)
        session = writer.visalib.sessions[writer.session]
        device_write = session.interface.device_write

        def paced_device_write(*args):
            time.sleep(0.1)
            return device_write(*args)
        session.interface.device_write = paced_device_write
        data = bytes((i * 13 + 1) & 0xFF for i in range(65536))
        path = "/yaffs/user/far.bin"
        message = b'MMEM:DATA "%s",#5%d' % (path.encode(), len(data)) + data
        # The last piece is short enough for pyvisa-py to send END with it.
        self.assertLessEqual(len(message) % 4096, 1024)
        done = threading.Event()
        failures = []

        def write():
            try:
                writer.write_raw(message)
            except Exception as e:  # reported to the test, which fails on it
                failures.append("%s: %s" % (type(e).__name__, e))
            finally:
                done.set()

        worker = threading.Thread(target=write, daemon=True)
        other = self.open(PAST_BOUND_MS)
        worker.start()
        answers = []
        start = time.monotonic()
        while (not done.is_set() or not answers) and time.monotonic() - start < 60:
            answers.append(other.query("*IDN?").split(",")[1])
        worker.join(60)
        self.assertTrue(done.is_set(), "the write still runs after %d queries" % len(answers))
        self.assertEqual(failures, [])
        self.assertEqual(set(answers), {"NV3318"})
        errors = []
        for _ in range(40):
            errors.append(other.query("SYST:ERR?"))
            if errors[-1] == NO_ERROR:
                break
        self.assertEqual(errors, [NO_ERROR])
        listing = other.query("MMEM:CAT?").split(",")
        self.assertIn(path, listing)
        self.assertEqual(listing[listing.index(path) + 2], str(len(data)))
        other.write('MMEM:DEL "%s"' % path)


def main():
    global CORE_PORT
    v.start_watchdog("test_vxi11_exchange")
    CORE_PORT = v.wait_served(v.alive_from_environment(), host=HOST)[0]
    prog = unittest.main(argv=[sys.argv[0]] + sys.argv[1:], exit=False, verbosity=2)
    sys.exit(0 if prog.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
