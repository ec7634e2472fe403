#!/usr/bin/python3
"""Differential run of the SCPI message engine against the reference model.

Generates program messages (generate.py, seeded), feeds them to the C++ dump tool (one hex
line per message on stdin, one JSON object per line on stdout, see FORMAT.md) and to the
reference model (model/scpi_model.py), and compares the two dumps as parsed JSON objects.
Divergences that match a rule listed in intended_deviations.md are counted apart; any other
divergence makes the run fail.

Runs as one process that starts the dump tool once; standard library only.
Usage: compare.py --dump PATH [--count N] [--seed S] [--show K]
"""

import argparse
import json
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, 'model'))
sys.path.insert(0, HERE)

import scpi_model  # noqa: E402
from generate import Generator  # noqa: E402

# Above this many paths, a channel list may be refused by the C++ side's expansion bound.
EXPANSION_BOUND_FLOOR = 1000


public = scpi_model.without_annotations


# ------------------------------------------------------------------------ intended deviations
# Each rule gets (message, model dump with annotations, C++ dump) and returns True when the
# difference between the two dumps is entirely explained by the rule.

def _records_equal_except(model_unit, cpp_unit, accept_record):
    if {k: v for k, v in model_unit.items() if k != 'params'} != \
            {k: v for k, v in cpp_unit.items() if k != 'params'}:
        return False
    mp, cp = model_unit.get('params', []), cpp_unit.get('params', [])
    if len(mp) != len(cp):
        return False
    explained = False
    for m, c in zip(mp, cp):
        if public(m) == c:
            continue
        if not accept_record(m, c):
            return False
        explained = True
    return explained


def rule_channel_expansion_bound(message, model, cpp):
    """A channel list whose ranges describe more than EXPANSION_BOUND_FLOOR paths may be
    refused by the C++ side (any non-zero paths_status) instead of being expanded."""
    def accept(m, c):
        if m.get('kind') != 8 or c.get('kind') != 8 or m.get('hex') != c.get('hex'):
            return False
        count = m.get('_expansion', len(m.get('paths') or []))
        return count > EXPANSION_BOUND_FLOOR and c.get('paths_status', 0) != 0 \
            and 'paths' not in c
    mu, cu = model['units'], cpp.get('units', [])
    if len(mu) != len(cu):
        return False
    explained = False
    for m, c in zip(mu, cu):
        if public(m) == c:
            continue
        if not _records_equal_except(m, c, accept):
            return False
        explained = True
    return explained


RULES = {
    'channel-expansion-bound': rule_channel_expansion_bound,
}


def load_rules(path):
    """Rule names listed in intended_deviations.md as '## rule: <name>' headings."""
    names = []
    with open(path, encoding='utf-8') as f:
        for line in f:
            m = re.match(r'^##\s+rule:\s*([\w-]+)\s*$', line)
            if m:
                if m.group(1) not in RULES:
                    raise SystemExit('intended_deviations.md: unknown rule %s' % m.group(1))
                names.append(m.group(1))
    return names


# ------------------------------------------------------------------------------------- report

def first_difference(model, cpp):
    mu, cu = model.get('units', []), cpp.get('units', [])
    for k in range(max(len(mu), len(cu))):
        a = mu[k] if k < len(mu) else None
        b = cu[k] if k < len(cu) else None
        if a != b:
            return 'unit %d' % k
    return 'top level'


def show(message, model, cpp, where):
    print('--- divergence at %s' % where)
    print('  message hex : %s' % message.hex())
    print('  message     : %r' % message)
    print('  model       : %s' % json.dumps(model, separators=(',', ':')))
    print('  c++         : %s' % json.dumps(cpp, separators=(',', ':')))


def run_dump(dump_path, messages):
    text = ''.join(m.hex() + '\n' for m in messages)
    proc = subprocess.run([dump_path], input=text.encode('ascii'), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=600)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr.decode('utf-8', 'replace'))
        raise SystemExit('dump tool exited with status %d' % proc.returncode)
    lines = proc.stdout.decode('utf-8').splitlines()
    if len(lines) != len(messages):
        raise SystemExit('dump tool printed %d lines for %d messages' % (len(lines), len(messages)))
    return [json.loads(line) for line in lines]


def main():
    parser = argparse.ArgumentParser(description='SCPI engine differential run')
    parser.add_argument('--dump', required=True, help='path of the C++ dump tool (scpi_dump)')
    parser.add_argument('--count', type=int, default=20000)
    parser.add_argument('--seed', type=int, default=1)
    parser.add_argument('--show', type=int, default=10, help='divergences printed in full')
    parser.add_argument('--deviations', default=os.path.join(HERE, 'intended_deviations.md'))
    args = parser.parse_args()

    rules = load_rules(args.deviations)
    messages = Generator(args.seed).messages(args.count)
    cpp_dumps = run_dump(args.dump, messages)

    same = 0
    intended = {name: 0 for name in rules}
    divergent = []
    statuses = {}
    kinds = {}
    for message, cpp in zip(messages, cpp_dumps):
        model = scpi_model.dump(message)
        for unit in model['units']:
            statuses[unit['status']] = statuses.get(unit['status'], 0) + 1
            for record in unit['params']:
                kinds[record['kind']] = kinds.get(record['kind'], 0) + 1
        if public(model) == cpp:
            same += 1
            continue
        for name in rules:
            if RULES[name](message, model, cpp):
                intended[name] += 1
                break
        else:
            divergent.append((message, model, cpp))

    for message, model, cpp in divergent[:args.show]:
        show(message, public(model), cpp, first_difference(public(model), cpp))
    print('unit statuses (model): %s' % ', '.join('%d: %d' % kv for kv in sorted(statuses.items())))
    print('parameter kinds (model): %s' % ', '.join('%d: %d' % kv for kv in sorted(kinds.items())))
    print('messages: %d, identical: %d, intended deviations: %s, divergences: %d'
          % (len(messages), same, ', '.join('%s %d' % kv for kv in intended.items()) or 'none',
             len(divergent)))
    return 1 if divergent else 0


if __name__ == '__main__':
    sys.exit(main())
