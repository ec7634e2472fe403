#!/usr/bin/python3
"""Checks of the SCPI reference model against hand-worked cases.

The differential run is only as good as the model: these cases pin the model's splitting,
header matching, parameter parsing and channel-list expansion to results worked out by hand
from the SCPI command list, so that a divergence is read against a model known to be
right on them. Runs with the standard library's unittest; no C++ involved.
"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(HERE, 'model'))
sys.path.insert(0, HERE)

import scpi_model as m  # noqa: E402
from generate import Generator, pattern_nodes  # noqa: E402


def units(message):
    return m.without_annotations(m.dump(message))['units']


def summary(message):
    """[(status, index, suffixes)] of every unit of a message."""
    return [(u['status'], u['index'], u['suffixes']) for u in units(message)]


def first_param(message):
    u = units(message)[-1]
    assert u['status'] == 0, u
    return u['params'][0]


def status_of(message):
    return units(message)[-1]['status']


def number(mantissa, exp, quantity=0, neg=False):
    return {"kind": 1, "neg": neg, "mantissa": str(mantissa), "exp": exp, "quantity": quantity}


class CommandTable(unittest.TestCase):
    # Whether the model holds every command of the firmware and no other is checked
    # against the firmware's own table (test_table.py); these pin a few landmarks.
    def test_patterns_stand_at_their_command_indexes(self):
        self.assertEqual(m.PATTERNS[0], b'*CLS')
        self.assertEqual(m.PATTERNS[14], b'SYSTem:ERRor[:NEXT]?')
        self.assertEqual(m.PATTERNS[-1], b'UNIT:PPMReference')

    def test_every_spelling_of_a_pattern_resolves_to_itself(self):
        # Short and long forms, with every optional node given and with none given: the first
        # pattern that matches is the pattern itself, so no pattern shadows another.
        for index, pattern in enumerate(m.PATTERNS):
            nodes, query = pattern_nodes(pattern.decode())
            for form in ('short', 'long'):
                for with_optional in (True, False):
                    words = []
                    for node, optional in nodes:
                        if optional and not with_optional:
                            continue
                        word = node if form == 'long' else ''.join(
                            c for c in node if not c.islower())
                        words.append(word.replace('#', '3'))
                    header = (':'.join(words) + ('?' if query else '')).lower().encode()
                    found = next(i for i, p in enumerate(m.PATTERNS)
                                 if m.match_pattern(p, header)[0] == 0)
                    self.assertEqual(found, index, header)

    def test_descriptor_rows_read_like_the_text(self):
        cases = [
            (1, [(False, 1)]),                      # *ESE: number without unit
            (40, [(False, 3)]),                     # CONFigure LEVel: MINimum list else volt
            (104, [(True, 1), (True, 3), (True, 8)]),  # MEASure[:SCALar][:FLUX]?
            (105, [(False, 3), (True, 1), (True, 3), (True, 8)]),
            (108, [(False, 4), (False, 9)]),        # MMEMory:DATA: string then block
            (111, [(False, 1), (False, 4), (False, 3)]),
            (225, [(True, 3)]),                     # SYSTem:POFF: DEFault else Boolean
            (14, []),
        ]
        for index, shape in cases:
            self.assertEqual([(d[0], d[1]) for d in m.DESCRIPTORS[index]], shape, index)
        self.assertEqual(m.DESCRIPTORS[40][0][2][2], (1, (7, None, 0)))
        self.assertEqual(m.DESCRIPTORS[238][0][2][2], (1, (6, (6, 4, 3, 2), 0)))


class Headers(unittest.TestCase):
    CASES = [
        (b'SYST:ERR?', [(0, 14, [])]),
        (b'SYSTEM:ERROR?', [(0, 14, [])]),
        (b'system:error:next?', [(0, 14, [])]),
        (b'SYSTE:ERR?', [(70, -1, [])]),            # partial long form
        (b'TRIG:SEQ1:COUN?', [(0, 229, [])]),
        (b'TRIG:COUN?', [(0, 229, [])]),
        (b'TRIG:SEQ:COUN?', [(70, -1, [])]),        # the 1 of SEQuence1 is literal
        (b'FETC?', [(0, 75, [])]),
        (b'FETC:ARR? 5', [(0, 86, [])]),
        (b'SYST:COMM:ETH:ADDR?;MASK?', [(0, 196, []), (0, 198, [])]),
        (b'SYST:ERR?;STAT:OPER?', [(0, 14, []), (70, -1, [])]),
        (b'SYST:ERR?;:STAT:OPER?', [(0, 14, []), (0, 18, [])]),
        (b'SYST:ERR?;*CLS;NEXT?', [(0, 14, []), (0, 0, []), (0, 14, [])]),
        (b'AVER2:COUN 10', [(0, 29, [2])]),
        (b'AVER:COUN 10', [(0, 29, [1])]),
        (b'CALC:AVER258:COUN 10', [(0, 29, [258])]),  # the suffix keeps its full value
        (b'AVER4294967295:COUN 1', [(0, 29, [4294967295])]),
        (b'AVER0:COUN 10', [(14, -1, [])]),
        (b'AVER4294967296:COUN 1', [(14, -1, [])]),  # overflows 32 bits
        (b'*ESE 1,2', [(50, 1, [])]),               # matched, one parameter too many
        (b'*ESE?;*ESE', [(0, 2, []), (50, 1, [])]),
        (b'AVER5:COUN ON', [(40, 29, [5])]),        # failed unit: first matching pattern
        (b';; *CLS;', [(0, 0, [])]),
        (b'', []),
        (b'*CLS\x00*RST', [(0, 0, [])]),            # NUL ends the program message
        (b':', [(70, -1, [])]),
        (b'OUTP:STAT ON;:CONF:LEV MIN;BAND 1 KHZ', [(0, 113, []), (0, 40, []), (0, 42, [])]),
        (b'AVER:COUN 10;STAT ON', [(0, 29, [1]), (70, -1, [])]),  # '#' left in the path
    ]

    def test_headers(self):
        for message, expected in self.CASES:
            self.assertEqual(summary(message), expected, message)


class Splitting(unittest.TestCase):
    CASES = [
        (b"MMEM:DEL 'a;b'", 0),
        (b'MMEM:DEL "a;b\'"', 0),
        (b'MMEM:DATA "x",#0abc', 70),               # indefinite block without final new line
        (b'MMEM:DATA "x",#0abc\n', 0),
        (b'MMEM:DATA "x",#15abc', 16),              # declared length past the end
        (b'MMEM:DATA "x",#1x', 16),
        (b'MMEM:DATA "x",#x', 16),
        (b'MMEM:DATA "x",#', 16),
        (b'MMEM:DATA "x",#9999999999', 16),
        (b'*ESE #H10', 16),
    ]

    def test_statuses(self):
        for message, expected in self.CASES:
            self.assertEqual(status_of(message), expected, message)

    def test_block_data_may_hold_separators_and_nul(self):
        u = units(b'MMEM:DATA "f",#14;\x00",;*CLS')
        self.assertEqual([x['status'] for x in u], [0, 0])
        self.assertEqual(u[0]['params'][1], {"kind": 9, "hex": "3b00222c"})

    def test_new_line_after_definite_block_is_not_data(self):
        u = units(b'MMEM:DATA "f",#15hello\n')
        self.assertEqual(u[0]['params'][1], {"kind": 9, "hex": b'hello'.hex()})

    def test_indefinite_block_ends_before_the_terminating_new_line(self):
        u = units(b'MMEM:DATA "f",#0a;b\n')
        self.assertEqual(u[0]['params'][1], {"kind": 9, "hex": b'a;b'.hex()})

    def test_bytes_after_a_definite_block_are_refused(self):
        u = units(b'ROUT:LOWL? #13abcxyz\n')
        self.assertEqual(u[-1]['status'], 40)


class Numbers(unittest.TestCase):
    CASES = [
        (b'*ESE 32', number(32, 0)),
        (b'*ESE 3.2E1', number(32, 0)),
        (b'*ESE 320e-1', number(32, 0)),
        (b'*ESE 3.5', number(35, -1)),
        (b'*ESE 1e-50', number(0, 0)),
        (b'*ESE -12.50', number(125, -1, neg=True)),
        (b'*ESE 1 e 3', number(1, 3)),
        (b'*ESE 18446744073709551615', number(18446744073709551615, 0)),
        (b'*ESE 18446744073709551616', number(1844674407370955161, 1)),  # digit dropped
        (b'*ESE 184467440737095516160', number(1844674407370955161, 2)),
        (b'*ESE 1.000000000000000000001', number(1, 0)),                # fraction digits lost
        (b'*ESE 1e43', number(1, 43)),
        (b'CONF:LEV 500 MV', number(5, -1, 7)),
        (b'CONF:LEV 0.5', number(5, -1, 7)),
        (b'CONF:LEV 2 m v', number(2, -3, 7)),
        (b'TRIG:SEQ2:LEV 1 GAUSS', number(1, -4, 6)),
        (b'TRIG:SEQ2:LEV 2 KHZP', number(2, 3, 3)),
        (b'TRIG:SEQ2:LEV 3', number(3, 0, 6)),
        (b'CONF:SEAR:HIGH 1e-40 UGAUSS', number(0, 0, 6)),
        (b'UNIT:PPMR 5 PPM', None),                                     # ppm not accepted
    ]

    def test_numbers(self):
        for message, expected in self.CASES:
            if expected is None:
                self.assertEqual(status_of(message), 30, message)
            else:
                self.assertEqual(first_param(message), expected, message)

    ERRORS = [
        (b'*ESE ON', 40), (b'*ESE 1e50', 20), (b'*ESE 1e44', 20), (b'*ESE 10e43', 20),
        (b'*ESE +', 40), (b'*ESE .', 40), (b'*ESE 1e', 40), (b'*ESE 1e+', 40),
        (b'*ESE 1e2147483648', 20), (b'*ESE 5 V', 30), (b'*ESE 5 X', 30),
        (b'CONF:LEV 1 T', 30), (b'TRIG:SEQ2:LEV 1 GAUS', 30), (b'TRIG:SEQ2:LEV 1e43 KHZP', 20),
        (b'*ESE', 50), (b'*ESE ,', 50), (b'*ESE \t', 50),
    ]

    def test_errors(self):
        for message, expected in self.ERRORS:
            self.assertEqual(status_of(message), expected, message)


class OtherTypes(unittest.TestCase):
    CASES = [
        (b'OUTP on', {"kind": 2, "value": 1}),
        (b'OUTP 1', {"kind": 2, "value": 1}),
        (b'OUTP 0.7', {"kind": 2, "value": 1}),
        (b'OUTP 0.5', {"kind": 2, "value": 1}),
        (b'OUTP -0.5', {"kind": 2, "value": 1}),
        (b'OUTP 0.2', {"kind": 2, "value": 0}),
        (b'OUTP OFF', {"kind": 2, "value": 0}),
        (b'OUTP DEF', {"kind": 3, "index": 0}),
        (b'CONF:LEV MIN', {"kind": 3, "index": 0}),
        (b'CONF:LEV? MAX', {"kind": 3, "index": 1}),
        (b'OUTP:WIDT inf', {"kind": 3, "index": 2}),
        (b'UNIT MAHZP', {"kind": 3, "index": 11}),
        (b'UNIT gaus', {"kind": 3, "index": 4}),     # a keyword's short form, unlike a suffix
        (b"MMEM:DEL 'a''b'", {"kind": 4, "quote": "'", "hex": b"a''b".hex()}),
        (b'MMEM:DEL "a\'b"  ', {"kind": 4, "quote": '"', "hex": b"a'b".hex()}),
        (b'SYST:COMM:ETH:ADDR 10.0.0.1 ', {"kind": 5, "hex": b'10.0.0.1'.hex()}),
    ]

    def test_records(self):
        for message, expected in self.CASES:
            self.assertEqual(first_param(message), expected, message)

    ERRORS = [
        (b'OUTP foo', 40), (b'OUTP 1 V', 40), (b'OUTP ONN', 40), (b'UNIT GAUSSS', 40),
        (b'CONF:MODE MANUA', 40), (b"MMEM:DEL 'ab'c", 40), (b"MMEM:DEL 'ab", 60),
        (b'MMEM:DEL ab', 40), (b'ROUT:CLOS (@1!2', 65), (b'ROUT:CLOS (@1))', 65),
        (b'SYST:POFF 2,3', 50),
    ]

    def test_errors(self):
        for message, expected in self.ERRORS:
            self.assertEqual(status_of(message), expected, message)

    def test_empty_optional_parameters_stay_absent(self):
        self.assertEqual(units(b'CONF:LEV?')[0]['params'], [])
        u = units(b'MEAS? ,,(@1!1)')[0]
        self.assertEqual((u['status'], u['index']), (0, 104))
        self.assertEqual(u['params'], [{"kind": 8, "hex": b'1!1'.hex(), "paths": [[1, 1]]}])


class ChannelLists(unittest.TestCase):
    def test_paths(self):
        cases = [
            (b'(@1!2:1!4)', [[1, 2], [1, 3], [1, 4]]),
            (b'(@1!4:1!2)', [[1, 4], [1, 3], [1, 2]]),
            (b'(@1!1!2:1!2!1)', [[1, 1, 2], [1, 1, 1], [1, 2, 2], [1, 2, 1]]),
            (b'(@1, 1!7 ,1!2!3)', [[1], [1, 7], [1, 2, 3]]),
            (b'(@1!2e0)', [[1, 2]]),
        ]
        for text, paths in cases:
            self.assertEqual(first_param(b'ROUT:CLOS ' + text)['paths'], paths, text)

    def test_statuses(self):
        cases = [
            (b'(@1!2:1!2!3)', 17), (b'(@1!1!1!1!1!1!1)', 17), (b'(@1!2,)', 40),
            (b'(@)', 40), (b'(@1!256)', 16), (b'(@1!1.5)', 16), (b'(@1!-1)', 16),
            (b'(@1:2:3)', 40), (b'(@1!x)', 40), (b'(@1!)', 40), (b'(@1 2)', 40),
            (b'(@1!256!1!1!1!1!1)', 17),   # the last error of the scan is reported
            (b'(@1!1!1!1!1!1!1,1!256)', 16),
        ]
        for text, expected in cases:
            self.assertEqual(status_of(b'ROUT:CLOS ' + text), expected, text)

    def test_collection_refusals(self):
        cases = [
            (b'(@2!1)', 16),             # the first number of a path must be 1
            (b'(@1!2:2!4)', 16),
            (b'(@1!1!1!1!1!1)', 17),     # six numbers do not fit a channel
        ]
        for text, expected in cases:
            record = first_param(b'ROUT:CLOS ' + text)
            self.assertEqual(record.get('paths_status'), expected, text)

    def test_wide_range_is_counted_not_expanded(self):
        record = m.dump(b'ROUT:CLOS (@1!1!1!1!1:1!255!255!255!255)')['units'][0]['params'][0]
        self.assertEqual(record['_expansion'], 255 ** 4)
        self.assertNotIn('paths', record)


class Comparator(unittest.TestCase):
    """The comparison must fail on a real difference; a comparator that passes everything
    would hide every divergence."""

    def run_compare(self, tool_body):
        import subprocess
        import tempfile
        with tempfile.TemporaryDirectory() as tmp:
            tool = os.path.join(tmp, 'dump')
            with open(tool, 'w') as f:
                f.write('#!/usr/bin/python3\nimport sys, json\nsys.dont_write_bytecode = True\n'
                        'sys.path.insert(0, %r)\nimport scpi_model as m\n'
                        'for line in sys.stdin:\n'
                        '    d = m.without_annotations(m.dump(bytes.fromhex(line.strip())))\n'
                        '%s\n    print(json.dumps(d))\n' % (os.path.join(HERE, 'model'), tool_body))
            os.chmod(tool, 0o755)
            return subprocess.run([sys.executable, os.path.join(HERE, 'compare.py'), '--dump', tool,
                                   '--count', '300', '--seed', '3', '--show', '1'],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE).returncode

    def test_identical_dumps_pass_and_one_changed_status_fails(self):
        self.assertEqual(self.run_compare('    pass'), 0)
        changed = ('    if d["units"] and d["units"][-1]["status"] == 40:'
                   ' d["units"][-1]["status"] = 30')
        self.assertEqual(self.run_compare(changed), 1)

    def test_expansion_bound_rule(self):
        import compare

        def refused(model):
            first = model['units'][0]
            record = {"kind": 8, "hex": first['params'][0]['hex'], "paths_status": 255}
            return {"units": [dict(m.without_annotations(first), params=[record])] +
                    m.without_annotations(model)['units'][1:]}

        rule = compare.rule_channel_expansion_bound
        wide = b'ROUT:CLOS (@1!1!1:1!64!65);*CLS'     # 4160 paths
        self.assertTrue(rule(wide, m.dump(wide), refused(m.dump(wide))))
        narrow = b'ROUT:CLOS (@1!1:1!3)'
        self.assertFalse(rule(narrow, m.dump(narrow), refused(m.dump(narrow))))
        changed = refused(m.dump(wide))
        changed['units'][1]['index'] = 1                # another difference stays a divergence
        self.assertFalse(rule(wide, m.dump(wide), changed))


class Generation(unittest.TestCase):
    def test_same_seed_same_messages(self):
        self.assertEqual(Generator(7).messages(200), Generator(7).messages(200))
        self.assertNotEqual(Generator(7).messages(50), Generator(8).messages(50))

    def test_mix_reaches_every_parameter_kind_and_most_statuses(self):
        kinds, statuses = set(), set()
        for message in Generator(1).messages(3000):
            for u in units(message):
                statuses.add(u['status'])
                kinds.update(r['kind'] for r in u['params'])
        self.assertEqual(kinds, {1, 2, 3, 4, 5, 8, 9})
        self.assertTrue({0, 14, 16, 17, 20, 30, 40, 50, 60, 65, 70} <= statuses, statuses)


if __name__ == '__main__':
    unittest.main()
