#!/usr/bin/python3
"""The measuring instrument through pyvisa-py (TCPIP::127.0.0.1::INSTR) in
the situations a controller meets besides a plain measurement: a FETCh that
waits for a bus trigger while another link tries to give it, a device clear
during a measurement, a fresh instrument with nothing selected and
nothing measured, a multiplexer with two probes (and a measurement far from
its expected value), a continuous acquisition whose intermediate results
are read while it runs, user files of 1 and 4 MiB written and read back, a
probe plugged while the instrument runs, a shut-down while a FETCh waits,
and devices plugged and unplugged while a client polls.

Each case class needs an instrument of its own, started by
tests/e2e/with_instrument.sh (the multiplexer with the scenario file
mux_two_probes.scenario); tests/e2e/CMakeLists.txt runs one instrument per
group of classes. Arguments go to unittest (the classes to run). A watchdog
ends the run after NV_E2E_SECONDS (default 240); the churn's random moments
come from NV_E2E_SEED (default: the clock, printed). Exit status 77 (a skip)
without pyvisa-py.
"""

import collections
import os
import random
import re
import socket
import sys
import threading
import time
import unittest

import test_pyvisa as base  # exits 77 without pyvisa-py
import pyvisa
from pyvisa import constants

NO_SELECTED_CHANNEL = '202,"No selected channel"'
INVALID_CHANNEL_LIST = '203,"Invalid Channel List"'
DATA_NOT_ALL_AVAILABLE = '204,"Data not all available"'
QUERY_INTERRUPTED = '-410,"Query INTERRUPTED"'
OPER_WAITING_FOR_TRIGGER = 1 << 5  # OPERation condition
# A channel list in text form, "(@)" when empty.
CHANNEL_LIST = re.compile(r"\(@(\d+(!\d+)*(,\d+(!\d+)*)*)?\)\Z")
# An entry of the error queue.
SCPI_ERROR = re.compile(r'(-?\d+),"[^"]*"\Z')


def timed_out(error):
    return (isinstance(error, pyvisa.VisaIOError)
            and error.error_code == constants.StatusCode.error_timeout)


class ControlSocket:
    """The simulated board's control socket (DIR/sim.sock of the instance):
    one line per command, one reply line ("ok ..." or "error ...")."""

    def __init__(self):
        path = os.path.join(os.environ["NV3318_INSTANCE"], "sim.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(path)
        self.lines = self.sock.makefile("rw", encoding="ascii", newline="\n")

    def command(self, line):
        self.lines.write(line + "\n")
        self.lines.flush()
        return self.lines.readline().rstrip("\n")

    def close(self):
        self.lines.close()
        self.sock.close()


class MeasuringSession(base.Session):
    def setUp(self):
        super().setUp()
        self.inst.timeout = base.MEASURE_TIMEOUT_MS

    def assert_field(self, answer):
        value, unit = self.value_and_unit(answer)
        self.assertEqual(unit, "T")
        self.assertAlmostEqual(value, base.FIELD_T, delta=base.TOLERANCE_T)

    def read_block(self, query):
        """The whole response to `query` as bytes: read without a
        termination character (with one, pyvisa-py asks the server to stop
        at it, and a binary block may hold that byte)."""
        self.inst.read_termination = None
        try:
            self.inst.write(query)
            return self.inst.read_raw()
        finally:
            self.inst.read_termination = "\n"


class BusTriggeredSession(MeasuringSession):
    """A measurement of the default board's probe armed for a bus trigger
    (routed, TRIGger:SOURce BUS, INITiate, the search done and the trigger
    awaited): a FETCh waits for it, and the instrument has no time-out of
    its own for that wait."""

    # A read of this length that ends with its time-out shows that the
    # FETCh is still waiting.
    WAIT_MS = 1500

    def arm(self, release_at_end=True):
        if release_at_end:
            # In reverse order: a FETCh left waiting is released (device
            # clear), the measurement aborted, the trigger system idle.
            self.addCleanup(self.inst.write, "TRIG:SOUR IMM")
            self.addCleanup(self.wait_until_idle)
            self.addCleanup(self.inst.write, "ABOR")
            self.addCleanup(self.inst.clear)
        self.assertEqual(self.inst.query("ROUT:CLOS (@1);:TRIG:SOUR BUS;:INIT;*OPC?"), "1")
        self.wait_for_trigger_wait()

    def wait_for_trigger_wait(self):
        """Until the search is over and the trigger system waits for its
        trigger (OPERation condition bit 5), bounded."""
        deadline = time.monotonic() + 20
        while not int(self.inst.query("STAT:OPER:COND?")) & OPER_WAITING_FOR_TRIGGER:
            self.assertTrue(self.initiated())
            self.assertLess(time.monotonic(), deadline, "never waits for the trigger")
            time.sleep(0.05)

    def assert_no_answer(self, inst=None):
        inst = inst or self.inst
        inst.timeout = self.WAIT_MS
        try:
            with self.assertRaises(pyvisa.VisaIOError) as raised:
                inst.read()
            self.assertTrue(timed_out(raised.exception), raised.exception)
        finally:
            inst.timeout = base.MEASURE_TIMEOUT_MS

    def assert_triggered_and_fetched(self, trigger_session):
        """The measurement is still initiated: a bus trigger completes it,
        and FETCh reports its field."""
        self.assertTrue(self.initiated())
        self.bus_trigger(trigger_session)
        self.assert_field(self.inst.query("FETC?"))
        self.wait_until_idle()


class FetchWaitingForBusTriggerTest(BusTriggeredSession):
    """A FETCh that waits for its bus trigger blocks the instrument's one
    parser, and VXI-11 runs one link operation of a device at a time, so
    another link cannot release it:
    - its device_trigger while the FETCh's device_read runs waits for its
      turn and ends with its own I/O time-out (VI_ERROR_TMO);
    - its device_trigger before that read waits for the FETCh's exchange
      (the FETCh and its answer belong to the first link) and ends with its
      I/O time-out as well;
    - its "*TRG" cannot be written while the FETCh's message executes (no
      input buffer): its device_write ends with the I/O time-out.
    The FETCh's read ends with the client's time-out (never a hang); the
    device clear of its own link releases it with 204 "Data not all
    available" and no answer; afterwards both sessions work, and a trigger
    from the other link completes the measurement."""

    # The other session's I/O time-out: well below the exchange's idle bound
    # (1 s), after which a link that wrote its message and makes no call
    # loses the exchange to a waiting link; at 1 s the two raced.
    OTHER_MS = 300
    READ_MS = 5000   # the FETCh's read while the other link tries

    def setUp(self):
        super().setUp()
        self.other = base.open_session(timeout=self.OTHER_MS)
        self.addCleanup(self.other.close)

    def other_trigger(self, how):
        """The other session's try: None when its call returned normally,
        else the exception it raised."""
        try:
            if how == "device_trigger":
                self.other.assert_trigger()
            else:
                self.other.write("*TRG")
        except pyvisa.VisaIOError as error:
            return error
        return None

    def wait_until_read_runs(self):
        """Until the other link's serial poll times out waiting for its turn
        behind this session's device_read: the read is then the link
        operation in progress."""
        deadline = time.monotonic() + 10
        while True:
            try:
                self.other.read_stb()
            except pyvisa.VisaIOError as error:
                self.assertTrue(timed_out(error), error)
                return
            self.assertLess(time.monotonic(), deadline, "the FETCh's read never started")
            time.sleep(0.01)

    def test_other_link_cannot_release_the_waiting_fetch(self):
        self.arm()
        # how the other link triggers, when, whether its call returns
        # normally, and the error queue after the device clear
        cases = (
            ("device_trigger", "before the read", False, [DATA_NOT_ALL_AVAILABLE]),
            ("device_trigger", "during the read", False, [DATA_NOT_ALL_AVAILABLE]),
            ("*TRG", "before the read", False, [DATA_NOT_ALL_AVAILABLE]),
            ("*TRG", "during the read", False, [DATA_NOT_ALL_AVAILABLE]),
        )
        for how, when, returns, errors in cases:
            with self.subTest(trigger=how, when=when):
                if not self.initiated():
                    self.assertEqual(self.inst.query("INIT;*OPC?"), "1")
                self.wait_for_trigger_wait()
                self.inst.write("FETC?")
                if when == "before the read":
                    outcome = self.other_trigger(how)
                    self.assert_no_answer()
                else:
                    read = {}

                    def fetch_read():
                        try:
                            read["answer"] = self.inst.read()
                        except pyvisa.VisaIOError as error:
                            read["error"] = error
                    self.inst.timeout = self.READ_MS
                    reader = threading.Thread(target=fetch_read)
                    reader.start()
                    try:
                        self.wait_until_read_runs()
                        outcome = self.other_trigger(how)
                    finally:
                        reader.join(self.READ_MS / 1000 + 10)
                        self.inst.timeout = base.MEASURE_TIMEOUT_MS
                    self.assertFalse(reader.is_alive())
                    self.assertNotIn("answer", read)
                    self.assertTrue(timed_out(read.get("error")), read)
                if returns:
                    self.assertIsNone(outcome)
                else:
                    self.assertTrue(timed_out(outcome), outcome)
                # Released by its own link's clear, without an answer (an
                # answer left unread would add -410 with the next query).
                self.inst.clear()
                self.assertEqual(self.errors(), errors)
                self.assert_identifies(self.other)
                self.assert_identifies()
                self.assert_triggered_and_fetched(self.other)
                self.assertEqual(self.errors(), [])

    def test_a_closed_links_waiting_fetch_is_released_by_anothers_clear(self):
        # A third client's FETCh waits for the trigger and the client goes:
        # the FETCh waits on (a trigger would come after it), and keeps
        # every link out until a device clear from any link releases it.
        self.arm()
        third = base.open_session(timeout=self.OTHER_MS)
        third.write("FETC?")
        with self.assertRaises(pyvisa.VisaIOError) as raised:
            third.read()
        self.assertTrue(timed_out(raised.exception), raised.exception)
        third.close()
        with self.assertRaises(pyvisa.VisaIOError) as raised:
            self.other.query("*IDN?")
        self.assertTrue(timed_out(raised.exception), raised.exception)
        self.other.clear()
        self.assertEqual(self.errors(), [DATA_NOT_ALL_AVAILABLE])
        self.assert_identifies(self.other)
        self.assert_triggered_and_fetched(self.other)
        self.assertEqual(self.errors(), [])


class DeviceClearDuringMeasurementTest(BusTriggeredSession):
    """A device clear while a FETCh waits for the measurement: the query
    gets no answer, 204 "Data not all available" is queued, and the
    measurement stays initiated (a clear is not an abort): a later bus
    trigger completes it and FETCh reports it."""

    def test_clear_keeps_the_measurement_initiated(self):
        self.arm()
        self.inst.write("FETC?")
        self.assert_no_answer()
        self.inst.clear()
        # No answer: none waits, and none comes later (an answer left unread
        # would add -410 "Query INTERRUPTED" with the next query).
        self.assertEqual(self.inst.read_stb() & base.MAV, 0)
        self.assertEqual(self.errors(), [DATA_NOT_ALL_AVAILABLE])
        self.assert_triggered_and_fetched(self.inst)
        self.assertEqual(self.errors(), [])

    def test_clear_before_the_fetch_keeps_the_measurement_initiated(self):
        # Nothing waits yet: the clear empties the results, and the FETCh
        # that follows waits for the measurement it left running.
        self.arm()
        self.inst.clear()
        self.assertEqual(self.errors(), [])
        self.assert_triggered_and_fetched(self.inst)
        self.assertEqual(self.errors(), [])


class StopWhileFetchWaitsTest(BusTriggeredSession):
    """Left with a FETCh waiting for a bus trigger that nothing will give:
    SIGTERM must still stop the instrument cleanly (with_instrument.sh
    checks its exit status within its time bound)."""

    def test_leave_a_fetch_waiting(self):
        self.arm(release_at_end=False)
        self.inst.write("FETC?")
        self.assert_no_answer()


class FreshInstrumentTest(MeasuringSession):
    """A fresh instance on the default board (one probe on input 1): nothing
    is selected before the first routing. Runs first in its instrument."""

    def test_fetch_of_frequencies_never_measured(self):
        # Nothing measured yet: the DSP holds no frequencies (NaN). A value
        # that was not measured is missing data in both formats, never a
        # "nan" text nor NaN bytes.
        self.addCleanup(self.inst.write, "FORM ASC")
        for data_format in ("ASC", "INT"):
            self.inst.write("FORM " + data_format)
            for query in ("FETC:IFR?", "FETC:RFFR?"):
                with self.subTest(format=data_format, query=query):
                    self.assertEqual(self.read_block(query), b"\n")
                    self.assertEqual(self.errors(), [DATA_NOT_ALL_AVAILABLE])

    def test_initiate_without_selection_then_routes(self):
        self.assertEqual(self.inst.query("ROUT:CLOS:STAT?"), "(@)")
        self.inst.write("INIT")
        self.assertEqual(self.errors(), [NO_SELECTED_CHANNEL])
        self.assertFalse(self.initiated())
        # No multiplexer on this board: the paths behind one are refused.
        self.inst.write("ROUT:CLOS (@1!2,1!3)")
        self.assertEqual(self.errors(), [INVALID_CHANNEL_LIST])
        self.assertEqual(self.inst.query("ROUT:CLOS:STAT?"), "(@)")
        self.assertEqual(self.inst.query("ROUT:CLOS (@1);:ROUT:CLOS:STAT?"), "(@1)")
        self.assertEqual(self.errors(), [])


class MultiplexerTest(MeasuringSession):
    """mux_two_probes.scenario: a four-port multiplexer (serial 3001) on
    input 1, proton probes (serials 21 and 22) on its ports 2 and 3, their
    Hall sensors seeing the field."""

    def setUp(self):
        super().setUp()
        self.addCleanup(self.wait_until_idle)
        self.addCleanup(self.inst.write, "FORM ASC")

    def test_topology_scan(self):
        self.assertEqual(self.inst.query("ROUT:ESC?"),
                         "(1,Multiplexer,769,3001,4,0),"
                         "(1!2,SinglePulsed,513,21,0,1),"
                         "(1!3,SinglePulsed,513,22,0,1)")
        self.assertEqual(self.inst.query("ROUT:PROB:SCAN?"), "(@1!2,1!3)")
        self.assertEqual(self.errors(), [])

    def test_route_to_both_probes_reads_back_in_both_formats(self):
        self.inst.write("ROUT:CLOS (@1!2,1!3)")
        self.assertEqual(self.errors(), [])
        self.assertEqual(self.inst.query("ROUT:CLOS:STAT?"), "(@1!2,1!3)")
        # The path to the first channel is the one closed.
        self.assertEqual(self.inst.query("ROUT:CLOS:ACT?"), "(@1!2)")
        # FORM INT: "#6", the length in six digits, the path bytes with a
        # zero byte between channels, then the newline.
        self.inst.write("FORM INT")
        self.assertEqual(self.read_block("ROUT:CLOS:STAT?"), b"#6000005\x01\x02\x00\x01\x03\n")
        self.assertEqual(self.read_block("ROUT:CLOS:ACT?"), b"#6000002\x01\x02\n")
        self.inst.write("FORM ASC")
        self.assertEqual(self.errors(), [])

    def test_measure_behind_the_multiplexer(self):
        # The record's channel is the probe's path with the record's channel
        # byte appended.
        self.inst.write("ROUT:CLOS (@1!3)")
        self.assert_field(self.inst.query("READ?"))
        self.assertEqual(self.inst.query("FETC:CHAN?"), "(@1!3!1)")
        self.assertEqual(self.errors(), [])


class ExpectedValueTest(MeasuringSession):
    """mux_two_probes.scenario, in a field of 1 T: MEASure with an expected
    value measures at its frequency without searching; a probe set to the
    frequency of 5 T finds no signal in 1 T."""

    def setUp(self):
        super().setUp()
        self.addCleanup(self.wait_until_idle)

    def test_measurement_far_from_the_expected_value_fails(self):
        self.assertEqual(self.inst.query("MEAS? 5.0,6,(@1!2)"), "")
        self.assertEqual(self.errors(), [DATA_NOT_ALL_AVAILABLE])
        self.wait_until_idle()
        self.assert_field(self.inst.query("MEAS? 1.0,6,(@1!2)"))
        self.assertEqual(self.errors(), [])


class ContinuousAcquisitionTest(MeasuringSession):
    """The default board's probe measured continuously (INITiate:CONTinuous
    ON): between and during its measurements the intermediate results of
    the last one can be read, and each new result is told by its time
    stamp."""

    def test_intermediate_results_while_it_runs(self):
        self.addCleanup(self.wait_until_idle)
        self.addCleanup(self.inst.write, "INIT:CONT OFF;:ABOR")
        self.inst.write("ROUT:CLOS (@1);:INIT:CONT ON")
        self.assert_field(self.inst.query("FETC?"))
        # elements asked for, and the scalars in front of them
        for query, count, scalars in (("FETC:ARR:NMRS? 4", 4, 1), ("FETC:ARR:FFTB? 2", 2, 1),
                                      ("FETC:ARR:SPEC? 2", 2, 2), ("FETC:ARR:FIT? 4", 4, 1)):
            with self.subTest(query=query):
                values = self.inst.query(query).split(",")
                self.assertEqual(len(values), scalars + count, values)
                for value in values:
                    float(value.split(" ")[0])
                self.assertEqual(self.errors(), [])
        self.assertTrue(self.initiated(), "the acquisition goes on")
        self.assertEqual(self.errors(), [])

    def test_new_results_told_by_their_time_stamps(self):
        # FETCh? answers the latest result at once, again and again; a new
        # one has a later time stamp, counted in 10 ms steps.
        self.addCleanup(self.wait_until_idle)
        self.addCleanup(self.inst.write, "INIT:CONT OFF;:ABOR")
        self.inst.write("ROUT:CLOS (@1);:INIT:CONT ON")
        deadline = time.monotonic() + 30
        stamps = []
        while len(stamps) < 4:
            self.assertLess(time.monotonic(), deadline, "new results: %r" % stamps)
            field, stamp = self.inst.query("FETC?;:FETC:TIM?").split(";")
            self.assert_field(field)
            stamp = int(stamp)
            self.assertEqual(stamp % 10000, 0, stamp)
            if stamps and stamp != stamps[-1]:
                self.assertGreater(stamp, stamps[-1])
            if not stamps or stamp != stamps[-1]:
                stamps.append(stamp)
            time.sleep(0.01)
        # OPERation event 9 (wholly measured) follows each new result: after
        # two of them since the last read, a result newer than the one read
        # before is there.
        before = int(self.inst.query("FETC:TIM?"))
        self.inst.query("STAT:OPER?")
        for _ in range(2):
            while not int(self.inst.query("STAT:OPER?")) & (1 << 9):
                self.assertLess(time.monotonic(), deadline, "no OPERation event 9")
                time.sleep(0.01)
        self.assertGreater(int(self.inst.query("FETC:TIM?")), before)
        self.assertEqual(self.errors(), [])


class LargeFileTest(MeasuringSession):
    """User files written with MMEMory:DATA and read back with
    MMEMory:DATA?, up to the largest one the instrument answers (4 MiB),
    byte for byte. Each message is sent as it stands (write_raw): the
    header, the block, no terminator; its last 4 KiB piece is short, so
    pyvisa-py sends END with it."""

    def round_trip(self, name, size):
        data = bytes((i * 7 + i // 256) & 0xFF for i in range(size))
        digits = str(size)
        header = ("MMEM:DATA '/yaffs/user/%s',#%d%s" % (name, len(digits), digits)).encode()
        message = header + data
        self.assertLessEqual(len(message) % 4096, 1024)
        self.inst.timeout = 60000
        self.inst.write_raw(message)
        self.assertEqual(self.errors(), [])
        answer = self.read_block("MMEM:DATA? '/yaffs/user/%s'" % name)
        self.assertEqual(len(answer), size + 1)
        self.assertTrue(answer[:-1] == data, "the file read back differs")
        self.assertEqual(answer[-1:], b"\n")
        self.inst.write("MMEM:DEL '/yaffs/user/%s'" % name)
        self.assertEqual(self.errors(), [])

    def test_one_mebibyte(self):
        self.round_trip("one.bin", 1024 * 1024)

    def test_four_mebibytes(self):
        self.round_trip("four.bin", 4 * 1024 * 1024)


class PluggedProbeTest(MeasuringSession):
    """A probe plugged while the instrument runs sits in the board's field:
    its Hall sensor reads it, and MEASure finds the resonance from it."""

    def wait_for_scan(self, expected):
        deadline = time.monotonic() + 20
        while self.inst.query("ROUT:PROB:SCAN?") != expected:
            self.assertLess(time.monotonic(), deadline, "the scan never shows " + expected)
            time.sleep(0.1)

    def test_plugged_probe_measures_the_field(self):
        control = ControlSocket()
        self.addCleanup(control.close)
        self.addCleanup(self.wait_until_idle)
        self.assertEqual(control.command("periph unplug 1"), "ok")
        self.wait_for_scan("(@)")
        self.assertEqual(control.command("periph plug 1 probe serial=77"), "ok")
        self.wait_for_scan("(@1)")
        self.errors()
        # x, y, z and the magnitude, in tesla
        self.inst.write("ROUT:CLOS (@1)")
        hall = [float(v) for v in self.inst.query("ROUT:PROB:HALL?").split(",")]
        self.assertEqual(len(hall), 4, hall)
        self.assertAlmostEqual(hall[3], base.FIELD_T, delta=0.01 * base.FIELD_T)
        self.assertEqual(self.errors(), [])
        self.assert_field(self.inst.query("MEAS?"))
        self.assertEqual(self.errors(), [])


class PlugChurnTest(MeasuringSession):
    """The default board's probe unplugged and plugged again through the
    board's control socket by a thread of this test, at random moments,
    while the session polls MEAS? and the routing queries: every answer is a
    value (a field, a channel list) or empty with SCPI errors in the queue,
    never a time-out; after the churn, with the probe back, the instrument
    measures again (and with_instrument.sh checks a clean stop)."""

    CHURN_SECONDS = 20
    UNPLUGGED_S = (0.01, 1.0)  # how long the probe stays out, at random
    PLUGGED_S = (0.01, 6.0)    # and in (a measurement takes seconds)
    POLL = ("MEAS?", "ROUT:CLOS (@1)", "ROUT:CLOS:STAT?", "ROUT:CLOS:ACT?",
            "ROUT:PROB:SCAN?", "ROUT:ESC?")

    def churn(self, rng, stop, report):
        control = ControlSocket()
        try:
            plugged = True
            while not stop.is_set():
                if plugged:
                    lines = ["periph unplug 1"]
                else:
                    lines = ["periph plug 1 probe serial=1001", "periph hall 1 0 0 1"]
                for line in lines:
                    reply = control.command(line)
                    if reply != "ok":
                        report["refused"].append((line, reply))
                plugged = not plugged
                report["changes"] += 1
                stop.wait(rng.uniform(*(self.PLUGGED_S if plugged else self.UNPLUGGED_S)))
            if not plugged:
                for line in ("periph plug 1 probe serial=1001", "periph hall 1 0 0 1"):
                    reply = control.command(line)
                    if reply != "ok":
                        report["refused"].append((line, reply))
        except Exception as error:  # reported to the test's thread
            report["failure"] = repr(error)
        finally:
            control.close()

    def check_answer(self, command, answer):
        if command == "MEAS?":
            if answer != "":
                self.assert_field(answer)
        elif command == "ROUT:ESC?":
            self.assertRegex(answer, r"\A(\(1,SinglePulsed,513,1001,0,1\))?\Z")
        else:
            self.assertRegex(answer, CHANNEL_LIST)

    def test_answers_while_the_probe_comes_and_goes(self):
        seed = int(os.environ.get("NV_E2E_SEED", str(time.time_ns() % 1000000)))
        sys.stderr.write("PlugChurnTest: NV_E2E_SEED=%d\n" % seed)
        stop = threading.Event()
        report = {"changes": 0, "refused": []}
        churner = threading.Thread(target=self.churn, args=(random.Random(seed), stop, report))
        churner.start()
        answers = collections.Counter()
        errors = collections.Counter()
        try:
            end = time.monotonic() + self.CHURN_SECONDS
            while time.monotonic() < end:
                for command in self.POLL:
                    if command.endswith("?"):
                        answer = self.inst.query(command)
                        self.check_answer(command, answer)
                        answers[(command, answer != "")] += 1
                    else:
                        self.inst.write(command)
                    for entry in self.errors():
                        found = SCPI_ERROR.match(entry)
                        self.assertIsNotNone(found, entry)
                        errors[int(found.group(1))] += 1
        finally:
            stop.set()
            churner.join(20)
        self.assertFalse(churner.is_alive())
        self.assertNotIn("failure", report)
        self.assertEqual(report["refused"], [])
        sys.stderr.write("PlugChurnTest: %d changes, answers %s, errors %s\n"
                         % (report["changes"], dict(answers), dict(errors)))
        # The churn reached the instrument: the probe was missed at times.
        self.assertGreater(report["changes"], 2)
        self.assertTrue(errors, "no query ever missed the probe")
        # The probe is back: the instrument finds it and measures.
        self.assert_field(self.inst.query("MEAS?"))
        self.wait_until_idle()
        self.assertEqual(self.inst.query("ROUT:PROB:SCAN?"), "(@1)")
        self.assertEqual(self.errors(), [])


def main():
    base.v.start_watchdog("test_pyvisa_scenarios")
    base.RM = pyvisa.ResourceManager("@py")
    prog = unittest.main(argv=sys.argv, exit=False, verbosity=2)
    base.RM.close()
    sys.exit(0 if prog.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
