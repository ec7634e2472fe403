#!/usr/bin/python3
"""test_scpi_reference_runner.py - the reference check (test_scpi_reference.py)
fails each kind of row when the instrument disagrees with it: an Example, a
Value, an error row, an effect row, a remedy row, a delegated error ("as
`X`") and a refused set-up; and its coverage fails on a delegated error
without a row. The instrument is a small fake (no process, no network)
that a case changes where it should disagree.
"""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_scpi_reference as ref  # noqa: E402

TEXTS = """\
== FETCh?
Does: Reads the field.
Answer: the field.
Example: 1.000000 T
Errors: 204 "Data not all available" after `ABORt`; -240 "Hardware error"
  when the acquisition is not running.

== FETCh:SIGMa?
Does: Reads sigma.
Answer: a number.
Example: 0.000
Errors: as `FETCh?`.

== FETCh:RELaxation?
Does: Reads the relaxation time.
Answer: seconds.
Example: 0.005 S
Errors: as `FETCh:SIGMa?`, except 204 "Data not all available": the DSP
  holds one.

== UNIT
Does: Selects the unit.
Value: T after a factory start.
Effects: the answers are in it.
Errors: -222 "Data out of range" for a keyword it does not know.
"""

CHECKS = """\
== FETCh?
error 204: ABOR | FETC?
error -240: STOP | FETC?

== FETCh:SIGMa?
setup: MEAS?
error 204: ABOR | FETC:SIGM?
error -240: STOP | FETC:SIGM?

== FETCh:RELaxation?
setup: MEAS?
error -240: STOP | FETC:REL?

== UNIT
value: T
error -222: UNIT FOO
effect: UNIT MT => UNIT? = MT
effect: => BLOCK? = #12\\x01\\x0a
"""


class FakeInstrument(ref.Checker):
    """The Checker with a fake instrument: FETCh queries answer a value
    after MEAS?, post 204 after ABOR (but FETC:REL?) and -240 after STOP;
    UNIT takes T and MT. `answers` and `posts` (message: codes, added to
    what the message posts) make it disagree."""

    VALUES = {"FETC?": "1.000000 T", "FETC:SIGM?": "0.000", "FETC:REL?": "0.005 S"}

    def __init__(self, answers=None, posts=None):
        super().__init__("nv3318", tempfile.gettempdir())
        self.answers = answers or {}
        self.posts = posts or {}

    def start(self):
        self.starts += 1
        self.queue = []
        self.measured = True
        self.stopped = False
        self.unit = "T"

    def stop(self):
        pass

    def errors(self):
        posted, self.queue = self.queue, []
        return posted

    def send(self, message, wait):
        answer = self.carry_out(message)
        self.queue += self.posts.get(message, [])
        return self.answers.get(message, answer)

    def carry_out(self, message):
        if message == "MEAS?":
            self.measured, self.stopped = True, False
            return self.VALUES["FETC?"]
        if message == "ABOR":
            self.measured = False
        elif message == "STOP":
            self.stopped = True
        elif message.startswith("UNIT "):
            unit = message.split()[1]
            if unit in ("T", "MT"):
                self.unit = unit
            else:
                self.queue.append(-222)
        elif message == "UNIT?":
            return self.unit
        elif message == "BLOCK?":
            return "#12\x01\n"
        elif message in self.VALUES:
            if self.stopped or (not self.measured and message != "FETC:REL?"):
                self.queue.append(-240 if self.stopped else 204)
                return ""
            return self.VALUES[message]
        elif ref.is_query(message):
            self.queue += [-113, -420]
        else:
            self.queue.append(-113)
        return None


class Files:
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="nv3318-runner.")

    def file(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)
        return path

    def texts(self, text=TEXTS):
        return ref.read_texts(self.file("texts.txt", text))

    def checks(self, *files):
        return [entry for number, text in enumerate(files)
                for entry in ref.read_checks(self.file(f"c{number}.txt", text))]


class RowsFailWhenTheInstrumentDisagrees(Files, unittest.TestCase):
    def run_checks(self, checks=CHECKS, **change):
        texts = self.texts()
        entries = self.checks(checks)
        faults, _, _ = ref.coverage(texts, entries, whole=False)
        self.assertEqual(faults, [])
        return FakeInstrument(**change).run(texts, entries)

    def test_the_agreeing_instrument_passes(self):
        self.assertEqual(self.run_checks(), [])

    def test_each_row_kind_fails(self):
        # (what the fake does differently, a fault that must be reported)
        cases = [
            ("Example", {"answers": {"FETC:SIGM?": "0.001"}},
             "FETCh:SIGMa?: Example: FETC:SIGM? answers '0.001'"),
            ("Example that posts", {"posts": {"FETC:REL?": [204]}},
             "FETCh:RELaxation?: the set-up and the Example FETC:REL? posted [204]"),
            ("Value", {"answers": {"UNIT?": "MT"}},
             "UNIT: Value: UNIT? answers 'MT' after a factory start"),
            ("error not posted", {"posts": {"UNIT FOO": [-224]}},
             "UNIT: error -222: UNIT FOO posted [-222, -224]"),
            ("effect's answer", {"answers": {"BLOCK?": "#12\x01\x0b"}},
             "UNIT: effect: after , BLOCK? answers"),
            ("effect's messages post", {"posts": {"UNIT MT": [-102]}},
             "UNIT: effect: UNIT MT => UNIT? posted [-102], the check expects []"),
            ("delegated error", {"posts": {"FETC:REL?": [204]}},
             "FETCh:RELaxation?: error -240: STOP | FETC:REL? posted [-240, 204]"),
            ("refused set-up", {"posts": {"MEAS?": [201]}},
             "FETCh:SIGMa?: the set-up and the Example FETC:SIGM? posted [201]"),
        ]
        for kind, change, fault in cases:
            with self.subTest(kind):
                faults = self.run_checks(**change)
                self.assertTrue(any(fault in found for found in faults), faults)

    def test_a_mistyped_set_up_fails(self):
        # A set-up that sets the factory value: only its errors tell.
        checks = CHECKS.replace("setup: MEAS?\nerror -240: STOP | FETC:REL?",
                                "setup: MEASX?\nerror -240: STOP | FETC:REL?")
        faults = self.run_checks(checks)
        self.assertTrue(any("FETCh:RELaxation?: the set-up and the Example FETC:REL? posted "
                            "[-113, -420" in fault for fault in faults), faults)
        alone = "== UNIT\nvalue: T\nsetup: UNITX T\n"
        self.assertIn("UNIT: the set-up UNITX T posted [-113], the check expects []",
                      self.run_checks(alone))

    def test_declared_errors_pass_and_must_be_posted(self):
        declared = CHECKS.replace("effect: UNIT MT => UNIT? = MT\n",
                                  "effect: UNIT MT | UNIT X => UNIT? = MT\nposts: -222\n")
        self.assertEqual(self.run_checks(declared), [])
        unposted = CHECKS.replace("effect: UNIT MT => UNIT? = MT\n",
                                  "effect: UNIT MT => UNIT? = MT\nposts: -222\n")
        self.assertIn("UNIT: effect: UNIT MT => UNIT? posted [], the check expects [-222]",
                      self.run_checks(unposted))
        set_up = "== UNIT\nvalue: T\nsetup: UNIT X\nsetup posts: -222\n"
        self.assertEqual(self.run_checks(set_up), [])
        self.assertIn("UNIT: the set-up UNIT MT posted [], the check expects [-222]",
                      self.run_checks(set_up.replace("UNIT X", "UNIT MT")))

    def test_a_remedy_fails_on_its_answer_and_on_an_error(self):
        codes = ref.read_error_table(self.file("errors.txt", "-222 | an unknown unit | "
                                                             "send T or MT\n"))
        entries = self.checks("== -222\ncause: UNIT FOO\nremedy: UNIT MT => UNIT? = MT\n")
        self.assertEqual(ref.error_table_coverage(codes, entries)[0], [])
        for kind, change, fails in [("agreeing", {}, False),
                                    ("another answer", {"answers": {"UNIT?": "T"}}, True),
                                    ("an error", {"posts": {"UNIT MT": [-102]}}, True),
                                    ("no cause", {"posts": {"UNIT FOO": [-102]}}, True)]:
            with self.subTest(kind):
                self.assertEqual(bool(FakeInstrument(**change).run_error_table(entries)), fails)


class CoverageOfDelegatedErrors(Files, unittest.TestCase):
    def faults(self, *files, texts=TEXTS):
        return ref.coverage(self.texts(texts), self.checks(*files))[0]

    def test_resolution_is_transitive_and_honours_except(self):
        resolved, unknown = ref.resolve_errors(self.texts())
        self.assertEqual(unknown, [])
        self.assertEqual(resolved["FETCh:SIGMa?"], [-240, 204])
        self.assertEqual(resolved["FETCh:RELaxation?"], [-240])

    def test_a_delegated_error_without_a_row_fails(self):
        self.assertEqual(self.faults(CHECKS), [])
        for row, fault in [("error -240: STOP | FETC:SIGM?\n",
                            "c0.txt:5: FETCh:SIGMa?: error -240 (delegated) has no row"),
                           ("error -240: STOP | FETC:REL?\n",
                            "c0.txt:10: FETCh:RELaxation?: error -240 (delegated) has no row")]:
            with self.subTest(fault):
                self.assertIn(fault, self.faults(CHECKS.replace(row, "")))

    def test_an_excepted_error_is_not_listed(self):
        extra = CHECKS.replace("error -240: STOP | FETC:REL?\n",
                               "error -240: STOP | FETC:REL?\nerror 204: ABOR | FETC:REL?\n")
        self.assertIn("c0.txt:10: FETCh:RELaxation?: error 204 is not listed", self.faults(extra))

    def test_a_name_that_is_no_header_fails(self):
        texts = TEXTS.replace("as `FETCh?`", "as `FETCh:NONE?`")
        self.assertIn("FETCh:SIGMa?: its Errors name `FETCh:NONE?`, no header of the reference",
                      self.faults(CHECKS, texts=texts))

    def test_rows_may_go_on_in_another_file(self):
        first = CHECKS.replace("error -240: STOP | FETC:SIGM?\n", "")
        more = "== FETCh:SIGMa?\ncontinued: yes\nerror -240: STOP | FETC:SIGM?\n"
        self.assertEqual(self.faults(first, more), [])
        self.assertIn("c1.txt:1: FETCh:SIGMa?: error 204 also at c0.txt:5",
                      self.faults(CHECKS, more.replace("-240: STOP", "204: skip why not")))
        self.assertIn("c1.txt:1: UNIT:ALL? continues no entry",
                      self.faults(CHECKS, "== UNIT:ALL?\ncontinued: yes\n"))
        self.assertIn("c1.txt:1: FETCh:SIGMa?: a continued entry holds only error and "
                      "effect rows", self.faults(first, more + "ask: FETC:SIGM? 3\n"))


if __name__ == "__main__":
    unittest.main()
