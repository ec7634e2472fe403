#!/usr/bin/python3
"""Several clients on one instrument at once, over VXI-11: links of
different connections share its one device, with and without the device
lock. Each link's program message and the answer to it stay that link's:
another link's write waits until the message in progress has ended, its read
never takes someone else's answer. Also a core connection that sends its
call one byte at a time: it delays nobody, and a call that does not complete
within the record time (10 s) closes its connection.

What the links do share: the Ethernet interface's one status (error queue,
registers, enables, filters, service request), read and changed alike from
every link and from connections that come later; a device clear of one link
drops another link's answer and the results, and keeps the status. The
service-request recipe of docs/guide.md ("Waiting through the status
byte"), its code and output taken from the guide, waits for its own
measurement after a request that nobody collected and beside a second client
whose events make requests meanwhile.

Clients: our raw RPC client (vxi11_raw) for the exact interleavings, and
pyvisa-py (TCPIP::127.0.0.1::INSTR) in processes of their own for the crowd.
Run it against a served instrument (tests/e2e/with_instrument.sh starts one).
Arguments go to unittest. A watchdog ends the run after NV_E2E_SECONDS
(default 240). Exit status 77 (a skip) without pyvisa-py.
"""

import select
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_guide  # noqa: E402  (the guide's marked blocks and how output is compared)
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
CLIENTS = 32
QUERIES = 100
# Long enough that a busy (sanitized) build never runs out: a time-out is a failure.
CLIENT_TIMEOUT_MS = 60000
# How long the instrument holds a client's device_lock (see _pyvisa_worker).
LOCK_WAIT_MS = 1000
# The read of a client without the lock whose answer may have been given up
# (see _pyvisa_worker): it waits this long, then counts as given up.
GIVEN_UP_READ_MS = 20000
GIVEN_UP = '-410,"Query INTERRUPTED"'
# How long all clients of a crowd may make no progress before the test calls
# it a hang (a hang bound: the crowd's pace follows the machine's).
CROWD_STALL_SECONDS = 200
OVERFLOW = '-350,"Queue overflow"'
RECORD_TIME_S = 10  # the instrument's time for one RPC record
SYNTAX_ERROR = '-102,"Syntax error"'
NO_RESULT = '204,"Data not all available"'
GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "guide.md")
# Bounds of a run of the guide's recipe and of the wait for its INIT (hang
# bounds: a measurement takes seconds).
RECIPE_SECONDS = 120


class RawLinks(unittest.TestCase):
    """Two links on connections of their own, driven call by call."""

    def setUp(self):
        self.clients = []
        self.a, self.a_lid = self.link()
        self.b, self.b_lid = self.link()

    def tearDown(self):
        for c in self.clients:
            c.close()
        with v.CoreClient(HOST, CORE_PORT) as c:
            lid = c.create_link().lid
            c.device_write(lid, "*ESE 0;*CLS")
            c.destroy_link(lid)

    def link(self):
        c = v.CoreClient(HOST, CORE_PORT, timeout=30.0)
        self.clients.append(c)
        resp = c.create_link()
        self.assertEqual(resp.error, v.ERR_NONE, resp)
        return c, resp.lid

    def read_answer(self, client, lid, io_timeout=10000):
        r = client.device_read(lid, io_timeout=io_timeout)
        return r.error, r.data

    def errors(self):
        c, lid = self.link()
        out = []
        for _ in range(20):
            answer = c.query(lid, "SYST:ERR?").decode().strip()
            if answer == NO_ERROR:
                return out
            out.append(answer)
        return out

    def assert_reply_pending(self, client, xid):
        """The call has no reply yet (it waits for the other link)."""
        with self.assertRaises(socket.timeout, msg="the call did not wait"):
            client.recv_reply(xid, timeout=0.3)

    def test_a_partial_message_keeps_another_links_message_out(self):
        w = self.a.device_write(self.a_lid, "*ESE 1", flags=0)
        self.assertEqual((w.error, w.size), (v.ERR_NONE, 6))
        xid = self.b.device_write_send(self.b_lid, "*ESE 4;*ESE?", io_timeout=20000)
        self.assert_reply_pending(self.b, xid)
        w = self.a.device_write(self.a_lid, ";*ESE?")
        self.assertEqual(w.error, v.ERR_NONE)
        self.assertEqual(self.read_answer(self.a, self.a_lid), (v.ERR_NONE, b"1\n"))
        self.assertEqual(self.b.recv_write(xid).error, v.ERR_NONE)
        self.assertEqual(self.read_answer(self.b, self.b_lid), (v.ERR_NONE, b"4\n"))
        self.assertEqual(self.errors(), [])

    def test_a_partial_message_of_a_link_that_goes_is_dropped_without_an_error(self):
        self.a.device_write(self.a_lid, "*ESE 1", flags=0)
        xid = self.b.device_write_send(self.b_lid, "*ESE 4;*ESE?", io_timeout=20000)
        self.assert_reply_pending(self.b, xid)
        self.a.close()  # the connection ends: its link and partial message go
        self.assertEqual(self.b.recv_write(xid).error, v.ERR_NONE)
        self.assertEqual(self.read_answer(self.b, self.b_lid), (v.ERR_NONE, b"4\n"))
        self.assertEqual(self.errors(), [])

    def test_another_links_read_does_not_take_the_answer(self):
        self.assertEqual(self.a.device_write(self.a_lid, "*IDN?").error, v.ERR_NONE)
        error, data = self.read_answer(self.b, self.b_lid, io_timeout=500)
        self.assertEqual((error, data), (v.ERR_IO_TIMEOUT, b""))
        error, data = self.read_answer(self.a, self.a_lid)
        self.assertEqual(error, v.ERR_NONE)
        self.assertEqual(data.split(b",")[1], b"NV3318")
        self.assertEqual(self.b.query(self.b_lid, "*ESE 8;*ESE?"), b"8\n")

    def test_an_unread_answer_of_a_link_that_goes_is_dropped_without_an_error(self):
        self.assertEqual(self.a.device_write(self.a_lid, "*ESE 2;*ESE?").error, v.ERR_NONE)
        xid = self.b.device_write_send(self.b_lid, "*ESE 4;*ESE?", io_timeout=20000)
        self.assert_reply_pending(self.b, xid)
        self.assertEqual(self.a.destroy_link(self.a_lid), v.ERR_NONE)
        self.assertEqual(self.b.recv_write(xid).error, v.ERR_NONE)
        self.assertEqual(self.read_answer(self.b, self.b_lid), (v.ERR_NONE, b"4\n"))
        self.assertEqual(self.errors(), [])

    def test_an_answer_left_unread_is_given_up_for_a_waiting_link(self):
        self.assertEqual(self.a.device_write(self.a_lid, "*ESE 2;*ESE?").error, v.ERR_NONE)
        # A makes no call: after the idle limit (1 s) B goes ahead.
        self.assertEqual(self.b.query(self.b_lid, "*ESE 4;*ESE?", io_timeout=20000), b"4\n")
        error, data = self.read_answer(self.a, self.a_lid, io_timeout=500)
        self.assertEqual(data, b"")
        self.assertIn('-410,"Query INTERRUPTED"', self.errors())

    def test_a_device_clear_of_another_link_ends_the_message_in_progress(self):
        self.a.device_write(self.a_lid, "*ESE 1", flags=0)
        self.assertEqual(self.b.device_clear(self.b_lid), v.ERR_NONE)
        self.assertEqual(self.b.query(self.b_lid, "*ESE 4;*ESE?"), b"4\n")


def _pyvisa_worker(progress, client, use_lock):
    """One pyvisa-py client: QUERIES times `*ESE n;*ESE?` with an n of its
    own (n mod 32 is the client), inside the device lock or not.

    Without the lock, an answer left unread for the instrument's idle bound
    (1 s) while another link waits is given up: the instrument reports it
    (-410) and the read finds nothing and runs out. A client starved of CPU
    between its write and its read is such a client, and pyvisa-py cannot
    send the read before the write's reply. Such a read counts as given up
    (the test matches them with the -410 entries); a wrong answer or any
    other failure ends the client."""
    rm = pyvisa.ResourceManager("@py")
    inst = rm.open_resource(RESOURCE, timeout=CLIENT_TIMEOUT_MS)
    inst.read_termination = "\n"
    inst.write_termination = "\n"
    # pyvisa-py sends device_lock with its session's lock timeout (10 s; it
    # ignores lock_excl's own) but waits only 5 s for the reply before it
    # gives the call up as a dead instrument. Behind 31 lockers on a busy
    # machine the instrument rightly holds the call longer than that. A
    # lock timeout well inside the client's wait makes the instrument answer
    # "locked" (11) in time, and the client asks again.
    inst.visalib.sessions[inst.session].lock_timeout = LOCK_WAIT_MS
    given_up = 0
    try:
        for q in range(QUERIES):
            if q % 10 == 9:
                progress()
            n = client + CLIENTS * (q % 8)
            message = "*ESE %d;*ESE?" % n
            if use_lock:
                while True:
                    try:
                        inst.lock_excl()
                        break
                    except pyvisa.VisaIOError as e:
                        if e.error_code != constants.StatusCode.error_resource_locked:
                            raise
                        time.sleep(0.002)
            # Another client's lock refuses a write with error 11 before
            # anything is delivered; pyvisa-py reports that as VI_ERROR_IO.
            while True:
                try:
                    inst.write(message)
                    break
                except pyvisa.VisaIOError as e:
                    if use_lock or e.error_code != constants.StatusCode.error_io:
                        raise
                    time.sleep(0.002)
            if not use_lock:
                inst.timeout = GIVEN_UP_READ_MS
            try:
                answer = inst.read()
            except pyvisa.VisaIOError as e:
                if use_lock or e.error_code != constants.StatusCode.error_timeout:
                    return "query %d: the read failed: %s" % (q, e), 0
                given_up += 1
                continue
            finally:
                inst.timeout = CLIENT_TIMEOUT_MS
            if use_lock:
                inst.unlock()
            if answer != str(n):
                return "query %d: %r answered %r" % (q, message, answer), 0
    finally:
        inst.close()
        rm.close()
    return None, given_up


class PyvisaCrowd(unittest.TestCase):
    """32 pyvisa-py clients in processes of their own, 100 queries each, all
    at once: every answer its own, none lost with the lock, none lost
    without the lock but that the instrument reported as given up, and no
    other error left in the error queue."""

    def tearDown(self):
        # Also after a failed case: the next one starts from an empty queue.
        rm = pyvisa.ResourceManager("@py")
        inst = rm.open_resource(RESOURCE, timeout=10000)
        inst.write_termination = "\n"
        inst.write("*ESE 0;*CLS")
        inst.close()
        rm.close()

    def run_crowd(self, locks):
        outcomes, took = v.run_crowd(_pyvisa_worker, [(n, locks[n]) for n in range(CLIENTS)],
                                     CROWD_STALL_SECONDS)
        given_up = sum(lost for _, lost in outcomes)
        sys.stderr.write("%d clients (%d with the lock) x %d queries in %.1f s, %d answers "
                         "given up\n" % (CLIENTS, sum(locks), QUERIES, took, given_up))
        problems = {c: p for c, (p, _) in enumerate(outcomes) if p is not None}
        self.assertEqual(problems, {})
        rm = pyvisa.ResourceManager("@py")
        inst = rm.open_resource(RESOURCE, timeout=10000)
        inst.read_termination = "\n"
        errors = []
        for _ in range(100):
            entry = inst.query("SYST:ERR?")
            if entry == NO_ERROR:
                break
            errors.append(entry)
        inst.close()
        rm.close()
        # Each given-up answer is one -410 (fewer when the queue overflowed).
        self.assertEqual(set(errors) - {GIVEN_UP, OVERFLOW}, set(), errors)
        if OVERFLOW in errors:
            self.assertLessEqual(errors.count(GIVEN_UP), given_up, errors)
        else:
            self.assertEqual(errors.count(GIVEN_UP), given_up, errors)

    def test_without_the_lock(self):
        self.run_crowd([False] * CLIENTS)

    def test_with_the_lock(self):
        self.run_crowd([True] * CLIENTS)

    def test_a_mix(self):
        self.run_crowd([n % 2 == 0 for n in range(CLIENTS)])


# The serial poll, in a step of SHARED_STATUS_CASES.
READ_STB = "<read status byte>"

# (case, steps). A step is (link, message, answer): the links are "i" and
# "j", each on a connection of its own, and "later", a connection made after
# i's has ended; answer None for a message without a query, an int for
# READ_STB.
SHARED_STATUS_CASES = [
    ("an error posted on i is read, and taken, on j",
     [("i", "FOO:BAR", None), ("j", "SYST:ERR?", SYNTAX_ERROR), ("i", "SYST:ERR?", NO_ERROR)]),
    ("i's error sets j's status byte", [("i", "FOO:BAR", None), ("j", "*STB?", "4")]),
    ("*CLS on j empties i's errors",
     [("i", "FOO:BAR", None), ("j", "*CLS", None), ("i", "SYST:ERR?", NO_ERROR)]),
    ("*ESR? on j clears i's events",
     [("i", "*OPC", None), ("j", "*ESR?", "1"), ("i", "*ESR?", "0")]),
    ("STAT:OPER:PTR set on i",
     [("i", "STAT:OPER:PTR 100", None), ("j", "STAT:OPER:PTR?", "100"),
      ("later", "STAT:OPER:PTR?", "100")]),
    ("STAT:QUES:ENAB set on i",
     [("i", "STAT:QUES:ENAB 512", None), ("j", "STAT:QUES:ENAB?", "512"),
      ("later", "STAT:QUES:ENAB?", "512")]),
    ("*ESE set on i",
     [("i", "*ESE 36", None), ("j", "*ESE?", "36"), ("later", "*ESE?", "36")]),
    ("*SRE set on i",
     [("i", "*SRE 16", None), ("j", "*SRE?", "16"), ("later", "*SRE?", "16")]),
    # A request outlives *CLS and the enables that made it; *STB? does not
    # show it, and any link's serial poll collects it, once.
    ("a request made on i is collected by j's serial poll",
     [("i", "*ESE 32;*SRE 32", None), ("i", "FOO:BAR", None), ("i", "*CLS;*ESE 0;*SRE 0", None),
      ("i", "*STB?", "0"), ("later", "*STB?", "0"), ("j", READ_STB, 64), ("j", READ_STB, 0),
      ("later", READ_STB, 0)]),
]


def reset_status():
    """The Ethernet interface's status as after start-up, on a link of its
    own, and no service request left."""
    with v.CoreClient(HOST, CORE_PORT, timeout=60.0) as c:
        lid = c.create_link().lid
        c.device_write(lid, "STAT:PRES;*ESE 0;*SRE 0;*CLS")
        c.query(lid, "*OPC?")
        c.device_readstb(lid)
        c.destroy_link(lid)


class SharedStatus(unittest.TestCase):
    """One status for the Ethernet interface: what a link posts, sets or
    clears, every other link and every later connection reads."""

    def tearDown(self):
        reset_status()

    def test_every_link_and_later_connection_sees_one_status(self):
        for case, steps in SHARED_STATUS_CASES:
            with self.subTest(case):
                links = {}

                def link(name):
                    if name not in links:
                        if name == "later":
                            client, _ = links.pop("i")
                            client.close()  # i's connection ends first
                        client = v.CoreClient(HOST, CORE_PORT, timeout=30.0)
                        links[name] = (client, client.create_link().lid)
                    return links[name]

                link("i"), link("j")
                try:
                    for name, message, answer in steps:
                        client, lid = link(name)
                        if message is READ_STB:
                            r = client.device_readstb(lid)
                            self.assertEqual((r.error, r.stb), (v.ERR_NONE, answer),
                                             "%s: serial poll on %s" % (case, name))
                        elif answer is None:
                            self.assertEqual(client.device_write(lid, message).error, v.ERR_NONE)
                        else:
                            self.assertEqual(client.query(lid, message).decode().strip(), answer,
                                             "%s: %s on %s" % (case, message, name))
                finally:
                    for client, _ in links.values():
                        client.close()
                    reset_status()

    def test_a_device_clear_drops_another_links_answer_and_the_results_not_the_status(self):
        i = v.CoreClient(HOST, CORE_PORT, timeout=60.0)
        j = v.CoreClient(HOST, CORE_PORT, timeout=60.0)
        try:
            il, jl = i.create_link().lid, j.create_link().lid
            i.device_write(il, "*ESE 36;:STAT:OPER:PTR 100;:ROUT:CLOS (@1)")
            i.device_write(il, "FOO:BAR")
            self.assertEqual(i.query(il, "INIT;*OPC?", io_timeout=30000), b"1\n")
            # i's FETC? waits for the measurement INIT started; j's clear drops
            # its answer, and the measurement goes on: j's FETC? then waits
            # for it and answers it.
            self.assertEqual(i.device_write(il, "FETC?").error, v.ERR_NONE)
            self.assertEqual(j.device_clear(jl), v.ERR_NONE)
            field = j.query(jl, "FETC?", io_timeout=30000).decode().split()
            self.assertEqual(field[1:], ["T"])
            self.assertAlmostEqual(float(field[0]), 1.0, places=3)
            r = i.device_read(il, io_timeout=500)
            self.assertEqual((r.error, r.data), (v.ERR_IO_TIMEOUT, b""))
            # A clear with no message anywhere: the results go.
            self.assertEqual(i.device_clear(il), v.ERR_NONE)
            self.assertEqual(j.query(jl, "FETC?"), b"\n")
            # The status stays: the enables, the filters and the errors (i's
            # read that found nothing came after j's answered query: no -420).
            # i's FETC?, when it had begun to wait before the clear, ended
            # then, empty: one 204 more.
            self.assertEqual(j.query(jl, "*ESE?;:STAT:OPER:PTR?"), b"36;100\n")
            errors = [j.query(jl, "SYST:ERR?").decode().strip() for _ in range(4)]
            self.assertIn(errors, ([SYNTAX_ERROR, NO_RESULT, NO_ERROR, NO_ERROR],
                                   [SYNTAX_ERROR, NO_RESULT, NO_RESULT, NO_ERROR]))
        finally:
            i.close()
            j.close()


def guide_recipe():
    """The service-request recipe of docs/guide.md: the code and the output
    of the marked python block of "Waiting through the status byte" that
    starts a measurement with INIT."""
    with open(GUIDE, encoding="utf-8") as f:
        text = f.read()
    start = text.index("## Waiting through the status byte\n")
    end = text.index("\n## ", start + 1)
    found = [(code, expected) for _, lang, code, expected, _ in test_guide.blocks(text[start:end])
             if lang == "python" and 'inst.write("INIT")' in code]
    if len(found) != 1 or found[0][1] is None:
        raise AssertionError("the guide's service-request recipe (one marked python block with"
                             " INIT and its output) is not in its section: %d found" % len(found))
    return found[0]


class ServiceRequestRecipe(unittest.TestCase):
    """The guide's recipe, run as the guide shows it (its code, its
    output), where a request it did not cause would end a naive wait
    early: after a request that nobody collected, and beside a second
    client whose events make requests while the recipe's measurement
    runs."""

    def setUp(self):
        self.code, self.expected = guide_recipe()
        self.rm = pyvisa.ResourceManager("@py")
        self.other = self.rm.open_resource(RESOURCE, timeout=CLIENT_TIMEOUT_MS)
        self.other.read_termination = self.other.write_termination = "\n"

    def tearDown(self):
        # A device clear ends a FETC? that still waits for its trigger (a
        # recipe that fetched early), so that what follows is taken.
        self.other.clear()
        self.other.write("ABOR;:TRIG:SOUR IMM")
        self.other.close()
        self.rm.close()
        reset_status()

    def start_recipe(self):
        return subprocess.Popen(["/usr/bin/python3", "-c", self.code], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)

    def assert_printed_as_the_guide_shows(self, recipe):
        try:
            out, _ = recipe.communicate(timeout=RECIPE_SECONDS)
        except subprocess.TimeoutExpired:
            recipe.kill()
            out, _ = recipe.communicate()
            self.fail("the recipe did not end within %d s:\n%s" % (RECIPE_SECONDS, out))
        self.assertEqual(recipe.returncode, 0, out)
        self.assertTrue(test_guide.matches(self.expected, out),
                        "the recipe printed\n%s\nthe guide shows\n%s" % (out, self.expected))

    def leave_a_request(self):
        """A command error that requests service, then *CLS and the enables
        off: the request stays, and *STB? does not show it."""
        self.other.write("*ESE 32;*SRE 32")
        self.other.write("FOO:BAR")
        self.other.write("*CLS;*ESE 0;*SRE 0")
        self.assertEqual(self.other.query("*STB?"), "0")

    def test_after_a_request_that_nobody_collected(self):
        self.leave_a_request()
        self.assertEqual(self.other.read_stb(), 64)  # such a request is there ...
        self.leave_a_request()  # ... and one more for the recipe
        self.assert_printed_as_the_guide_shows(self.start_recipe())

    def test_beside_a_client_whose_events_request_service(self):
        # The recipe's measurement waits for this client's bus trigger, so
        # that this client's events come while it is initiated.
        self.other.write("TRIG:SOUR BUS;*CLS")
        recipe = self.start_recipe()
        deadline = time.monotonic() + RECIPE_SECONDS
        while not int(self.other.query("STAT:OPER:COND?")) & 1024:
            if recipe.poll() is not None or time.monotonic() > deadline:
                self.assert_printed_as_the_guide_shows(recipe)
                self.fail("the recipe's measurement was never initiated")
            time.sleep(0.05)
        # This client wants service on its own events too: it adds ESB to
        # the enables the recipe set. A command error and *OPC then set ESB.
        enabled = int(self.other.query("*SRE?"))
        self.assertEqual(enabled, 128)
        self.other.write("*ESE 33;*SRE %d" % (enabled | 32))
        self.other.write("FOO:BAR")
        self.other.write("*OPC")
        # The error queue, ESB and with it the master summary: 4 + 32 + 64.
        self.assertEqual(self.other.query("*STB?"), "100")
        time.sleep(0.5)  # some of the recipe's polls see the request
        # A bus trigger through the VXI-11 call: a recipe that fetched early
        # would hold the command processor in its FETC?, behind which *TRG
        # would wait out this client's whole time-out.
        self.other.assert_trigger()
        self.assert_printed_as_the_guide_shows(recipe)
        self.assertEqual(self.other.query("SYST:ERR?"), SYNTAX_ERROR)


class SlowWriter(unittest.TestCase):
    """A core connection sends a device_write call one byte every 0.5 s."""

    def test_delays_nobody_and_is_closed_after_the_record_time(self):
        slow = v.CoreClient(HOST, CORE_PORT, timeout=30.0)
        lid = slow.create_link().lid
        call = v.build_call(v.next_xid(), v.DEVICE_CORE, v.DEVICE_CORE_VERSION, v.DEVICE_WRITE,
                            v.pack_write(lid, b"*ESE 5"))
        record = v.frame_record(call)
        sent = 0
        closed = threading.Event()

        def trickle():
            nonlocal sent
            try:
                for byte in record:
                    slow.sock.sendall(bytes([byte]))
                    sent += 1
                    r, _, _ = select.select([slow.sock], [], [], 0.5)
                    if r and slow.sock.recv(1) == b"":
                        break
            except OSError:
                pass
            closed.set()

        trickler = threading.Thread(target=trickle, daemon=True)
        trickler.start()
        # Other links work normally while the record trickles in.
        with v.CoreClient(HOST, CORE_PORT, timeout=30.0) as other:
            other_lid = other.create_link().lid
            for n in range(5):
                self.assertEqual(other.query(other_lid, "*ESE %d;*ESE?" % n), b"%d\n" % n)
            other.destroy_link(other_lid)
        self.assertFalse(closed.is_set(), "the slow record ended before the others were served")
        # Generous: a record of len(record) bytes would need len/2 s.
        self.assertTrue(closed.wait(len(record) * 0.5 + 30))
        trickler.join(5)
        self.assertLess(sent, len(record), "the connection stayed open for the whole record")
        slow.close()


def main():
    global CORE_PORT
    v.start_watchdog("test_vxi11_sharing")
    CORE_PORT = v.wait_served(v.alive_from_environment(), host=HOST)[0]
    prog = unittest.main(argv=[sys.argv[0]] + sys.argv[1:], exit=False, verbosity=2)
    sys.exit(0 if prog.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
