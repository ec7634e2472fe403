#!/usr/bin/python3
"""The running instrument through pyvisa-py (an unmodified VISA library),
resource TCPIP::127.0.0.1::INSTR: what instrument-control programs do with
it, including the IEEE 488.2 query errors, locks and time-outs as such a
library reports them.

Run it against a served instrument (tests/e2e/with_instrument.sh starts one).
Arguments go to unittest. A watchdog ends the whole run after NV_E2E_SECONDS
(default 240). Exit status 77 (a skip) without pyvisa-py.
"""

import os
import re
import sys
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

RESOURCE = "TCPIP::127.0.0.1::INSTR"
TIMEOUT_MS = 5000
NO_ERROR = '0,"No error"'
MAV = 0x10  # IEEE 488.2 status byte: message available
OPER_INITIATED = 1 << 10  # OPERation condition: the trigger system is initiated
MEASURE_TIMEOUT_MS = 20000  # a search at the nominal tick takes seconds
# The field the instrument runs in: the default board's 1 T, or the one its
# scenario configured (NV_E2E_FIELD_T).
FIELD_T = float(os.environ.get("NV_E2E_FIELD_T", "1.0"))
TOLERANCE_T = 1e-5


RM = None


def open_session(timeout=TIMEOUT_MS):
    inst = RM.open_resource(RESOURCE, timeout=timeout)
    inst.read_termination = "\n"
    inst.write_termination = "\n"
    return inst


class Session(unittest.TestCase):
    def setUp(self):
        self.inst = open_session()
        self.addCleanup(self.inst.close)
        # Each case starts with an empty error queue.
        self.errors()

    def errors(self, inst=None):
        """Empties the error queue; returns its entries in order."""
        inst = inst or self.inst
        out = []
        for _ in range(40):
            entry = inst.query("SYST:ERR?")
            if entry == NO_ERROR:
                return out
            out.append(entry)
        self.fail("the error queue does not empty: %r" % out)

    def assert_identifies(self, inst=None):
        fields = (inst or self.inst).query("*IDN?").split(",")
        self.assertEqual(len(fields), 4, fields)
        self.assertEqual(fields[1], "NV3318")

    def wait_for_response(self):
        """The parser runs after the write is answered: polls the status
        byte as a controller does (bounded) until the response waits in the
        output queue."""
        deadline = time.monotonic() + 5
        while not self.inst.read_stb() & MAV:
            self.assertLess(time.monotonic(), deadline, "MAV never set")
            time.sleep(0.005)

    def session_client(self):
        """pyvisa-py's own VXI-11 client of this session and its link."""
        s = RM.visalib.sessions[self.inst.session]
        return s.interface, s.link

    def bus_trigger(self, inst=None):
        """The VISA library's bus trigger (VXI-11 device_trigger), given once
        the last query's message has ended: the engine takes a trigger that
        arrives after the response was read but before the parser finished
        that message as interrupting it (-410). A command without a response
        ("*WAI") is accepted only when the input is taken again, that is
        after that end."""
        inst = inst or self.inst
        inst.write("*WAI")
        inst.assert_trigger()

    def initiated(self, inst=None):
        """The OPERation condition's "initiated" bit (10)."""
        return bool(int((inst or self.inst).query("STAT:OPER:COND?")) & OPER_INITIATED)

    def wait_until_idle(self):
        """The result can be read before the trigger system has gone back
        to idle; settings changed in between are refused (-221). Polls the
        OPERation condition's "initiated" bit (10), bounded."""
        deadline = time.monotonic() + 10
        while self.initiated():
            self.assertLess(time.monotonic(), deadline, "still initiated")
            time.sleep(0.01)

    def value_and_unit(self, answer):
        # value, one blank, the unit keyword
        value, unit = answer.split(" ")
        return float(value), unit


class MessageTest(Session):
    def test_identification(self):
        self.assert_identifies()
        self.assertEqual(self.errors(), [])

    def test_identification_names_the_running_dsp_program(self):
        # The acquisition publishes the versions that the booted DSP program
        # and its logic report; the factory settings hold 0.0 for both.
        versions = self.inst.query("*IDN?").split(",")[3]
        for unit in ("dsp", "cpld"):
            found = re.search(r"-%s(\d+\.\d+)(-|$)" % unit, versions)
            self.assertIsNotNone(found, versions)
            self.assertNotEqual(found.group(1), "0.0", versions)

    def test_long_message_of_settings_ending_with_a_query(self):
        # 9,000 bytes: pyvisa-py writes blocks of the size the link
        # advertised and sets END on the last one (808 bytes here).
        unit = ":SYST:COMM:ETH:AUTO OFF;"
        tail = ":SYST:COMM:ETH:AUTO?"
        body = unit * ((9000 - 1 - len(tail)) // len(unit))
        msg = body + " " * (9000 - 1 - len(tail) - len(body)) + tail
        self.assertEqual(len(msg) + 1, 9000)
        self.assertEqual(self.inst.query(msg), "0")
        self.assertEqual(self.inst.query("SYST:COMM:ETH:AUTO ON;AUTO?"), "1")
        self.assertEqual(self.errors(), [])

    def test_response_read_in_several_device_reads(self):
        whole = self.inst.query("*IDN?") + "\n"
        client, _ = self.session_client()
        real = client.device_read
        # pyvisa-py reads once more (and times out) when a chunk ends
        # exactly at the end of the message: sizes that leave a remainder.
        sizes = [n for n in (3, 7, 16, 20, 25) if len(whole) % n][:3]
        for size in sizes:
            with self.subTest(request_size=size):
                calls = []

                def counted(*args, **kw):
                    calls.append(args)
                    return real(*args, **kw)
                client.device_read = counted
                try:
                    self.inst.write("*IDN?")
                    got = self.inst.read_raw(size)
                finally:
                    client.device_read = real
                self.assertEqual(got.decode(), whole)
                self.assertEqual(len(calls), -(-len(whole) // size))

    def test_status_byte_shows_a_waiting_response(self):
        self.assertEqual(self.inst.read_stb() & MAV, 0)
        self.inst.write("*IDN?")
        self.wait_for_response()
        self.assert_identifies_pending()
        self.assertEqual(self.inst.read_stb() & MAV, 0)

    def assert_identifies_pending(self):
        fields = self.inst.read().split(",")
        self.assertEqual(fields[1], "NV3318")

    def test_device_clear_discards_the_waiting_response(self):
        self.inst.write("*IDN?")
        self.wait_for_response()
        self.inst.clear()
        self.assertEqual(self.inst.read_stb() & MAV, 0)
        # The next query answers for itself, not the discarded one. The
        # acquisition's clear is refused while no acquisition runs (-200).
        errors = self.errors()
        self.assertTrue(set(errors) <= {'-200,"Execution error"'}, errors)
        self.assert_identifies()

    def test_trigger_is_refused_without_an_acquisition(self):
        self.bus_trigger()
        self.assertEqual(self.errors(), ['-210,"Trigger error"'])
        self.assert_identifies()

    def test_only_identification_ends_the_response(self):
        # *IDN? ends its message's response: a query after it is not run
        # (-440). Answers of other queries, several lines long or a block,
        # are followed by the next one's after ";".
        # message, what the response starts with, ends with, errors
        cases = [
            ("*IDN?;*OPC?", b"Varnholt,NV3318,", b"-opt00000000\n",
             ['-440,"Query UNTERMINATED after indefinite response"']),
            ("*IDN?;UNIT?", b"Varnholt,NV3318,", b"-opt00000000\n",
             ['-440,"Query UNTERMINATED after indefinite response"']),
            ("*OPC?;*IDN?", b"1;Varnholt,NV3318,", b"-opt00000000\n", []),
            ("SYST:HELP:HEAD?;*OPC?", b"#4", b";1\n", []),
            ("DIAG:LOG?;*OPC?", b"", b";1\n", []),
        ]
        for message, head, tail, errors in cases:
            with self.subTest(message=message):
                # Read whole, without a termination character: the answers
                # hold line feeds.
                self.inst.read_termination = None
                try:
                    self.inst.write(message)
                    response = self.inst.read_raw()
                finally:
                    self.inst.read_termination = "\n"
                self.assertTrue(response.startswith(head), response[:40])
                self.assertTrue(response.endswith(tail), response[-40:])
                self.assertEqual(self.errors(), errors)


class QueryConditionTest(Session):
    def interrupted(self):
        # A new message before the response was read drops that response.
        self.inst.write("*IDN?")
        self.wait_for_response()
        self.inst.write("SYST:COMM:ETH:AUTO?")
        self.assertEqual(self.inst.read(), "1")
        return ['-410,"Query INTERRUPTED"']

    def unterminated(self):
        # A query without END, then a read: pyvisa-py's writes always end
        # their message, so its own VXI-11 client sends the block.
        client, link = self.session_client()
        error, size = client.device_write(link, TIMEOUT_MS, 0, 0, b"*IDN?")
        self.assertEqual((error, size), (0, 5))
        self.inst.timeout = 300
        with self.assertRaises(pyvisa.VisaIOError) as raised:
            self.inst.read()
        self.assertEqual(raised.exception.error_code, constants.StatusCode.error_timeout)
        self.inst.timeout = TIMEOUT_MS
        # The bytes are then parsed, and the query is refused a response.
        return ['-420,"Query UNTERMINATED"', '-400,"Query error"']

    def nothing_queued(self):
        self.inst.timeout = 300
        with self.assertRaises(pyvisa.VisaIOError) as raised:
            self.inst.read()
        self.assertEqual(raised.exception.error_code, constants.StatusCode.error_timeout)
        self.inst.timeout = TIMEOUT_MS
        return []

    def test_condition_then_identification(self):
        for name in ("interrupted", "unterminated", "nothing_queued"):
            with self.subTest(condition=name):
                expected = getattr(self, name)()
                self.assertEqual(self.errors(), expected)
                self.assert_identifies()
                self.assertEqual(self.errors(), [])


class SessionsTest(Session):
    def test_exclusive_lock_refuses_the_other_session_at_once(self):
        other = open_session()
        self.addCleanup(other.close)
        self.inst.lock_excl()
        with self.assertRaises(pyvisa.VisaIOError) as raised:
            other.lock(timeout=0)
        self.assertEqual(raised.exception.error_code, constants.StatusCode.error_resource_locked)
        # Nor may it write while the lock is held.
        with self.assertRaises(pyvisa.VisaIOError):
            other.write("*CLS")
        self.assert_identifies()
        self.inst.unlock()
        other.lock(timeout=0)
        self.assert_identifies(other)
        other.unlock()

    def test_remote_lock_belongs_to_every_session_of_the_interface(self):
        # Two VXI-11 links: the lock is the Ethernet interface's, so the
        # other link holds it too, its settings run, and it may release it.
        holder = open_session()
        self.addCleanup(holder.close)
        self.addCleanup(self.inst.write, "UNIT T;:SYST:LOCK:REL")
        self.assertEqual(holder.query("SYST:LOCK:REQ?"), "1")
        self.assertEqual(self.inst.query("SYST:LOCK:REQ?"), "1")
        self.inst.write("UNIT GAUS")
        self.assertEqual(holder.query("UNIT?"), "GAUSs")
        self.assertEqual(self.errors(), [])
        # The end of the link that took it leaves the lock held.
        holder.close()
        self.assertEqual(self.inst.query("SYST:LOCK:REQ?"), "1")
        self.inst.write("UNIT T;:SYST:LOCK:REL")
        self.assertEqual(self.inst.query("UNIT?"), "T")
        self.assertEqual(self.errors(), [])

    def test_sixteen_sessions_at_once(self):
        sessions = [self.inst]
        for _ in range(15):
            s = open_session()
            self.addCleanup(s.close)
            sessions.append(s)
        self.addCleanup(self.inst.write, "*ESE 0")
        for rounds in range(2):
            for k, s in enumerate(sessions):
                value = 16 * rounds + k
                with self.subTest(session=k, value=value):
                    self.assertEqual(s.query("*ESE %d;*ESE?" % value), str(value))
        for s in sessions:
            self.assert_identifies(s)
        self.assertEqual(self.errors(), [])


class MeasurementTest(Session):
    """The default board: one proton probe on the input, the simulated DSP
    program resonating at 1 T (its Hall sensor sees the same field)."""

    def setUp(self):
        super().setUp()
        self.inst.timeout = MEASURE_TIMEOUT_MS
        self.addCleanup(self.inst.write, "UNIT T;:TRIG:SOUR IMM")
        self.addCleanup(self.wait_until_idle)

    def test_measure_in_tesla_then_in_gauss(self):
        value, unit = self.value_and_unit(self.inst.query("MEAS?"))
        self.assertEqual(unit, "T")
        self.assertAlmostEqual(value, FIELD_T, delta=TOLERANCE_T)
        self.wait_until_idle()
        value, unit = self.value_and_unit(self.inst.query("UNIT GAUS;:MEAS?"))
        self.assertEqual(unit, "GAUSs")
        self.assertAlmostEqual(value, FIELD_T * 1e4, delta=TOLERANCE_T * 1e4)
        self.wait_until_idle()
        self.assertEqual(self.errors(), [])

    def test_bus_trigger_releases_the_measurement(self):
        # The probe routed first (INITiate measures the selection), then
        # *TRG in the message stream, and the VISA library's bus trigger
        # (VXI-11 device_trigger) once INITiate has run.
        self.inst.write("ROUT:CLOS (@1)")
        for trigger in ("*TRG", "device_trigger"):
            with self.subTest(trigger=trigger):
                self.assertEqual(self.inst.query("TRIG:SOUR BUS;:INIT;*OPC?"), "1")
                if trigger == "*TRG":
                    self.inst.write("*TRG")
                else:
                    self.bus_trigger()
                value, unit = self.value_and_unit(self.inst.query("FETC?"))
                self.assertEqual(unit, "T")
                self.assertAlmostEqual(value, FIELD_T, delta=TOLERANCE_T)
                self.wait_until_idle()
                self.assertEqual(self.errors(), [])


    def test_abort_returns_once_the_trigger_system_is_idle(self):
        # The next units of the ABORt's message see the idle trigger system:
        # none of the settings is refused (-221) and all are applied.
        self.inst.write("ROUT:CLOS (@1)")
        self.addCleanup(self.inst.write, "ABOR;:TRIG:SOUR IMM")
        for run in range(20):
            with self.subTest(run=run):
                self.assertEqual(self.inst.query("TRIG:SOUR BUS;:INIT;*OPC?"), "1")
                self.inst.write("ABOR;:TRIG:SOUR IMM;:INIT:CONT OFF")
                self.assertEqual(self.inst.query("TRIG:SOUR?;:INIT:CONT?"), "IMMediate;0")
                self.assertEqual(self.errors(), [])

    def test_binary_signal_block(self):
        # FORM INT: "#6000260", 260 bytes and the newline; read without a
        # termination character (with one, pyvisa-py asks the server to stop
        # at it).
        self.inst.query("MEAS?")
        self.wait_until_idle()
        self.inst.read_termination = None
        self.addCleanup(setattr, self.inst, "read_termination", "\n")
        self.inst.write("FORM INT;:FETC:ARR:NMRS? 64")
        raw = self.inst.read_bytes(269)
        self.assertEqual(raw[:8], b"#6000260")
        self.assertEqual(raw[-1:], b"\n")
        values = self.inst.query_binary_values("FETC:ARR:NMRS? 64", datatype="f",
                                               header_fmt="ieee", expect_termination=True)
        self.assertEqual(len(values) * 4, 260)
        self.inst.read_termination = "\n"
        self.inst.write("FORM ASC")
        self.assertEqual(self.errors(), [])


class RefusedUnitTest(Session):
    """Units the instrument refuses as a whole: a definite-length block that
    ends before the length its header gives, and numeric suffixes a header
    does not take. A refused query answers nothing."""

    def refused(self, message, raw=False):
        """Sends a query that gets no answer; returns its errors (the read
        that finds nothing adds -420)."""
        self.inst.timeout = 300
        self.addCleanup(setattr, self.inst, "timeout", TIMEOUT_MS)
        if raw:
            self.inst.write_raw(message)
        else:
            self.inst.write(message)
        with self.assertRaises(pyvisa.VisaIOError) as raised:
            self.inst.read()
        self.assertEqual(raised.exception.error_code, constants.StatusCode.error_timeout)
        errors = self.errors()
        self.assertEqual(errors[-1:], ['-420,"Query UNTERMINATED"'])
        return errors[:-1]

    def test_block_shorter_than_its_header(self):
        invalid_value = ['101,"Invalid value in list"']
        path = "/yaffs/user/e2e-short.bin"
        self.inst.write_raw(b'MMEM:DATA "%s",#41000abc\n' % path.encode())
        self.assertEqual(self.errors(), invalid_value)
        self.assertNotIn(path, self.inst.query("MMEM:CAT?").split(","))
        self.assertEqual(self.refused(b"ROUT:LOWL? #15ab\n", raw=True), invalid_value)
        # A whole block of no data is read, and refused by the command.
        self.inst.write_raw(b"ROUT:LOWL? #10\n")
        self.assertEqual(self.inst.read(), "")
        self.assertEqual(self.errors(), ['-161,"Invalid block data"'])

    def test_numeric_suffixes(self):
        # AVERage# is the one header with a numeric suffix: 1 (or none) the
        # signal averaging, 2 the measurement averaging; digits written in
        # other headers (SEQuence1, SEQuence2) are part of their names.
        self.addCleanup(self.inst.write, "AVER1:COUN 10;:AVER2:COUN 10")
        self.inst.write("AVER1:COUN 11;:AVER2:COUN 12")
        for query, answer in (("AVER:COUN?", "11"), ("AVER1:COUN?", "11"),
                              ("AVER3:COUN?", "11"), ("AVER2:COUN?", "12"),
                              ("AVER258:COUN?", "12"), ("TRIG:COUN?", "1"),
                              ("TRIG:SEQ1:COUN?", "1"), ("TRIG:SEQ2:SLOP?", "POSitive")):
            with self.subTest(query=query):
                self.assertEqual(self.inst.query(query), answer)
        self.assertEqual(self.errors(), [])
        for query, error in (("AVER0:COUN?", '105,"Numeric suffix invalid"'),
                             ("AVER4294967296:COUN?", '105,"Numeric suffix invalid"'),
                             ("SENS2:SWE:TIME?", '-102,"Syntax error"'),
                             ("TRIG:SEQ3:COUN?", '-102,"Syntax error"'),
                             ("TRIG:SEQ:COUN?", '-102,"Syntax error"'),
                             ("ROUT:CLOS?", '-102,"Syntax error"')):
            with self.subTest(query=query):
                self.assertEqual(self.refused(query), [error])


class MassMemoryTest(Session):
    def test_file_round_trip_keeps_every_byte(self):
        data = bytes([0x41, 0x00, 0x0A, 0x42, 0x0A, 0x00])
        self.addCleanup(self.inst.write, 'MMEM:DEL "/yaffs/user/e2e.bin"')
        self.inst.write_raw(b'MMEM:DATA "/yaffs/user/e2e.bin",#16' + data + b"\n")
        # The raw file and a newline, no block header.
        self.inst.read_termination = None
        self.addCleanup(setattr, self.inst, "read_termination", "\n")
        self.inst.write('MMEM:DATA? "/yaffs/user/e2e.bin"')
        self.assertEqual(self.inst.read_raw(), data + b"\n")
        self.inst.read_termination = "\n"
        # The catalogue: used and free bytes, then the file with its size.
        used, free, *entries = self.inst.query("MMEM:CAT?").split(",")
        self.assertGreaterEqual(int(used), len(data))
        self.assertGreater(int(free), 0)
        self.assertIn("/yaffs/user/e2e.bin", entries)
        self.assertEqual(self.errors(), [])


def main():
    global RM
    v.start_watchdog("test_pyvisa")
    RM = pyvisa.ResourceManager("@py")
    prog = unittest.main(argv=sys.argv, exit=False, verbosity=2)
    RM.close()
    sys.exit(0 if prog.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
