#!/usr/bin/python3
"""The reference model's command table against the firmware's.

The model resolves headers only against the patterns it knows, and the generated messages
are made from those same patterns: a command the model lacks is never sent, and a command
the firmware lacks is only sent to be refused by both sides alike. Neither shows as a
divergence, so the two tables are compared here pattern by pattern, in command-index order,
with the table that the firmware's engine is built with (printed by `scpi_dump --patterns`).

Usage: test_table.py --dump PATH
"""

import argparse
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(HERE, 'model'))

import scpi_model  # noqa: E402

DUMP = None


def firmware_patterns():
    out = subprocess.run([DUMP, '--patterns'], stdin=subprocess.DEVNULL, capture_output=True,
                         check=True, timeout=60).stdout
    return out.decode('ascii').splitlines()


class CommandTable(unittest.TestCase):
    def test_model_has_every_command_of_the_firmware_and_no_other(self):
        firmware = firmware_patterns()
        model = [p.decode('ascii') for p in scpi_model.PATTERNS]
        self.assertTrue(firmware, 'scpi_dump printed no pattern')
        missing = [p for p in firmware if p not in model]
        extra = [p for p in model if p not in firmware]
        self.assertEqual(missing, [], 'commands of the firmware that the model lacks')
        self.assertEqual(extra, [], 'commands of the model that the firmware lacks')
        self.assertEqual(len(model), len(firmware), 'a pattern listed twice on one side')
        for index, (ours, theirs) in enumerate(zip(model, firmware)):
            self.assertEqual(ours, theirs, f'command index {index}')


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--dump', required=True, help='path of the scpi_dump tool')
    args, rest = parser.parse_known_args()
    DUMP = args.dump
    unittest.main(argv=[sys.argv[0]] + rest)
