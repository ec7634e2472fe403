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

Clients: our raw RPC client (vxi11_raw) for the exact interleavings, and
pyvisa-py (TCPIP::127.0.0.1::INSTR) for the same cases with a real client.
Run it against a served instrument (tests/e2e/with_instrument.sh starts
one). Arguments go to unittest. A watchdog ends the run after NV_E2E_SECONDS
(default 240). Exit status 77 (a skip) without pyvisa-py.
"""

import os
import sys
import threading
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
        self.assertEqual(self.errors(), ['-102,"Syntax error"'])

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
                self.assertEqual(self.errors(), [])

    def test_a_silent_partial_message_is_dropped_at_the_idle_bound(self):
        a, a_lid = self.link()
        b, b_lid = self.link()
        w = a.device_write(a_lid, "*ESE 7", flags=0)
        self.assertEqual((w.error, w.size), (v.ERR_NONE, 6))
        # B waits past the bound: A loses its message, which never runs.
        self.write(b, b_lid, "*ESE?", io_timeout=PAST_BOUND_MS)
        self.assertEqual(self.read(b, b_lid), (v.ERR_NONE, b"0\n"))
        # A's later bytes begin a message of their own.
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
        self.assertEqual(set(trickled) - {v.ERR_NONE}, set())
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


def main():
    global CORE_PORT
    v.start_watchdog("test_vxi11_exchange")
    CORE_PORT = v.wait_served(v.alive_from_environment(), host=HOST)[0]
    prog = unittest.main(argv=[sys.argv[0]] + sys.argv[1:], exit=False, verbosity=2)
    sys.exit(0 if prog.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
