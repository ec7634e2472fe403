#!/usr/bin/python3
"""Differential run of the C++ status module against the reference model.

Generates seeded random operation sequences in the protocol of PROTOCOL.md, runs each through
the C++ driver (scpi_status_dump, one process per sequence: the protocol has no reset) and
through the reference model (status_model.py, in this process), and compares their output
line by line. Every sequence ends with a dump of every open record, so a difference in any
register shows up even when no query happened to read it.

On the first divergence the sequence is cut after the operation whose output differs and then
shortened by removing operations while the divergence remains (and while the shortened
sequence stays well formed), and the short sequence with both outputs is printed.

Usage:
  diff_status.py --driver PATH [--seed N] [--sequences N] [--length N] [--save FILE]
  diff_status.py --driver PATH --replay FILE      (run one protocol file through both)
Exit status: 0 no divergence, 1 divergence, 2 the driver could not be run.
Standard library only.
"""

import argparse
import os
import random
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import status_model as sm  # noqa: E402

MAX_RECORDS = 6            # open records at a time, the device record included
RECORD_NUMBERS = range(1, 9)
DRIVER_TIMEOUT = 60        # seconds for one sequence
SHRINK_BUDGET = 1500       # driver runs spent on shortening a divergent sequence

# Error indexes by kind, so that every class (and both kinds of execution error) is drawn.
ERROR_GROUPS = (
    list(range(1, 41)),                                          # command errors
    [i for i in range(41, 96) if sm.ERROR_TABLE[i][2]],          # execution, every record
    [i for i in range(41, 96) if not sm.ERROR_TABLE[i][2]],      # execution, own record
    list(range(96, 113)),                                        # device-dependent
    list(range(113, 118)),                                       # query errors
    [118, 119, 120, 121],                                        # -500 .. -800
    list(range(122, 133)),                                       # device errors
    [0],                                                         # no error
)

# Bits that matter in each register set's enable, filter and value words.
SET_BITS = {
    0: [0x04, 0x08, 0x10, 0x20, 0x40, 0x80],
    1: [0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80],
}


class Generator:
    """Random well-formed operation sequences, weighted toward operations that change state."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.open = {0: '-'}            # record number -> '-' device-level or 'h' host

    # -- choices ------------------------------------------------------------------------

    def _record(self):
        return self.rng.choice(sorted(self.open))

    def _host(self):
        hosts = sorted(r for r, kind in self.open.items() if kind == 'h')
        return self.rng.choice(hosts) if hosts else None

    def _set(self):
        return self.rng.randrange(sm.SET_COUNT)

    def _word(self, rset):
        rng = self.rng
        roll = rng.random()
        bits = SET_BITS.get(rset) or [1 << k for k in range(16)]
        if roll < 0.15:
            return 0
        if roll < 0.25:
            return 0xFFFF
        if roll < 0.60:
            return rng.choice(bits)
        if roll < 0.80:
            return rng.choice(bits) | rng.choice(bits) | rng.choice([0, 0x8000, 0x40])
        return rng.randrange(0x10000)

    def _defer(self, share=0.3):
        return 1 if self.rng.random() < share else 0

    def _error(self):
        return self.rng.choice(self.rng.choice(ERROR_GROUPS))

    # -- operations ---------------------------------------------------------------------

    def op_cond(self):
        s = 1 if self.rng.random() < 0.6 else 0
        return ['cond %d %d %d %d' % (self._record(), self.rng.randrange(sm.EVENT_COUNT), s,
                                      self._defer())]

    def op_devcond(self):
        s = 1 if self.rng.random() < 0.6 else 0
        return ['devcond %d %d %d' % (self.rng.randrange(sm.EVENT_COUNT), s, self._defer())]

    def op_post(self):
        return ['post %d %d %d' % (self._record(), self._error(), self._defer())]

    def op_burst(self):
        record = self._record()
        defer = self._defer(0.5)
        return ['post %d %d %d' % (record, self._error(), defer)
                for _ in range(self.rng.randint(8, 13))]

    def op_pop(self):
        return ['pop %d' % self._record()] * self.rng.randint(1, 3)

    def op_enable(self):
        # The status-byte and ESR enables decide service requests: draw them more often.
        roll = self.rng.random()
        rset = 0 if roll < 0.3 else 1 if roll < 0.45 else self._set()
        return ['enable %d %d %d %d' % (self._record(), rset, self._word(rset), self._defer(0.4))]

    def op_filter(self):
        rset = self._set()
        return ['%s %d %d %d' % (self.rng.choice(('ptr', 'ntr')), self._record(), rset,
                                 self._word(rset))]

    def op_msg(self):
        host = self._host()
        return ['msg %d %d' % (host, self.rng.randrange(2))] if host is not None else []

    def op_rsvresult(self):
        host = self._host()
        if host is None:
            return []
        result = 0 if self.rng.random() < 0.55 else self.rng.choice((1, 2, -1, 255))
        return ['rsvresult %d %d' % (host, result)]

    def op_open(self):
        free = [r for r in RECORD_NUMBERS if r not in self.open]
        if len(self.open) >= MAX_RECORDS or not free:
            return []
        number = self.rng.choice(free)
        roll = self.rng.random()
        if roll < 0.15:
            template, kind = '-', '-'
        elif roll < 0.45:
            template, kind = 'h', 'h'
        else:
            template, kind = str(self._record()), 'h'
        self.open[number] = kind
        return ['open %d %s' % (number, template)]

    def op_close(self):
        closable = sorted(r for r in self.open if r != 0)
        if not closable:
            return []
        number = self.rng.choice(closable)
        del self.open[number]
        return ['close %d' % number]

    def op_clear(self):
        return ['clear %d' % self._record()]

    def op_preset(self):
        return ['preset %d' % self._record()]

    def op_stb(self):
        return ['stb %d %d' % (self._record(), self.rng.choice((0, 0, 1, 1, 2)))]

    def op_event(self):
        record, rset = self._record(), self._set()
        lines = ['event %d %d' % (record, rset)]
        if self.rng.random() < 0.6:      # a query reads and clears, as *ESR? does
            lines.append('clearevent %d %d' % (record, rset))
        return lines

    def op_clearevent(self):
        return ['clearevent %d %d' % (self._record(), self._set())]

    def op_condition(self):
        return ['condition %d %d' % (self._record(), self._set())]

    def op_get(self):
        return ['%s %d %d' % (self.rng.choice(('getenable', 'getptr', 'getntr')),
                              self._record(), self._set())]

    def op_updateall(self):
        return ['updateall']

    def op_dump(self):
        return ['dump %d' % self._record()]

    WEIGHTS = (
        (op_cond, 18), (op_devcond, 5), (op_post, 12), (op_burst, 2), (op_pop, 6),
        (op_enable, 9), (op_filter, 6), (op_msg, 6), (op_rsvresult, 3), (op_open, 3),
        (op_close, 2), (op_clear, 3), (op_preset, 3), (op_stb, 5), (op_event, 5),
        (op_clearevent, 2), (op_condition, 4), (op_get, 3), (op_updateall, 6), (op_dump, 3),
    )

    def sequence(self, length):
        ops, weights = zip(*self.WEIGHTS)
        lines = []
        while len(lines) < length:
            lines.extend(self.rng.choices(ops, weights)[0](self))
        lines.extend('dump %d' % r for r in sorted(self.open))
        return lines


# ----------------------------------------------------------------------------------- running

class DriverFailure(Exception):
    pass


def run_driver(path, lines):
    """(output lines, exit status) of the C++ driver for one sequence."""
    text = ''.join(line + '\n' for line in lines)
    try:
        proc = subprocess.run([path], input=text.encode('ascii'), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=DRIVER_TIMEOUT)
    except OSError as e:
        raise DriverFailure('cannot run %s: %s' % (path, e))
    except subprocess.TimeoutExpired:
        return ['<driver timed out after %d s>' % DRIVER_TIMEOUT], -1
    out = proc.stdout.decode('utf-8', 'replace').splitlines()
    return out, proc.returncode


def run_model(lines):
    """(output lines, index of the operation that printed each line) of the model."""
    out, origin = [], []
    current = [0]

    def emit(text):
        out.append(text)
        origin.append(current[0])

    driver = sm.Driver(out=emit)
    for k, line in enumerate(lines):
        current[0] = k
        driver.feed(line)
    return out, origin


def diverges(path, lines):
    model, _ = run_model(lines)
    cpp, status = run_driver(path, lines)
    return status != 0 or model != cpp


def first_difference(model, cpp):
    for k in range(max(len(model), len(cpp))):
        a = model[k] if k < len(model) else None
        b = cpp[k] if k < len(cpp) else None
        if a != b:
            return k
    return None


def well_formed(lines):
    return not any(text.startswith('error ') for text in run_model(lines)[0])


def shorten(path, lines):
    """A shorter well-formed sequence that still diverges (greedy chunk removal)."""
    budget = [SHRINK_BUDGET]

    def still(candidate):
        if budget[0] <= 0 or not well_formed(candidate):
            return False
        budget[0] -= 1
        return diverges(path, candidate)

    # Cut after the operation whose output first differs.
    model, origin = run_model(lines)
    cpp, _ = run_driver(path, lines)
    k = first_difference(model, cpp)
    if k is not None and k < len(origin):
        cut = lines[:origin[k] + 1]
        if still(cut):
            lines = cut
    chunk = max(1, len(lines) // 2)
    while chunk >= 1 and budget[0] > 0:
        start, removed = 0, False
        while start < len(lines) and budget[0] > 0:
            candidate = lines[:start] + lines[start + chunk:]
            if candidate and still(candidate):
                lines, removed = candidate, True
            else:
                start += chunk
        if not removed:
            chunk //= 2
    return lines


def report(path, lines, title):
    model, origin = run_model(lines)
    cpp, status = run_driver(path, lines)
    k = first_difference(model, cpp)
    print('--- %s' % title)
    print('operations (%d):' % len(lines))
    for n, line in enumerate(lines):
        print('  %3d  %s' % (n, line))
    if status != 0:
        print('driver exit status: %d' % status)
    if k is not None:
        print('first differing output line %d%s:' % (
            k, ' (after operation %d)' % origin[k] if k < len(origin) else ''))
        print('  model : %s' % (model[k] if k < len(model) else '<none>'))
        print('  c++   : %s' % (cpp[k] if k < len(cpp) else '<none>'))
    print('model output:')
    for text in model:
        print('  %s' % text)
    print('c++ output:')
    for text in cpp:
        print('  %s' % text)


def main():
    parser = argparse.ArgumentParser(description='status registers: C++ against the model')
    parser.add_argument('--driver', required=True, help='path of scpi_status_dump')
    parser.add_argument('--seed', type=int, default=1)
    parser.add_argument('--sequences', type=int, default=200)
    parser.add_argument('--length', type=int, default=120)
    parser.add_argument('--save', help='write the shortened divergent sequence to this file')
    parser.add_argument('--replay', help='run one protocol file through both and compare')
    args = parser.parse_args()

    try:
        if args.replay:
            with open(args.replay, encoding='ascii') as f:
                lines = [line.rstrip('\r\n') for line in f]
            same = not diverges(args.driver, lines)
            report(args.driver, lines, 'replay of %s: %s' % (args.replay,
                                                            'identical' if same else 'divergent'))
            return 0 if same else 1

        counted = 0
        for index in range(args.sequences):
            lines = Generator(args.seed * 1000003 + index).sequence(args.length)
            counted += len(lines)
            if not diverges(args.driver, lines):
                continue
            print('sequence %d of seed %d diverges (%d operations); shortening'
                  % (index, args.seed, len(lines)))
            short = shorten(args.driver, lines)
            report(args.driver, short, 'divergence, shortened from %d to %d operations'
                   % (len(lines), len(short)))
            if args.save:
                with open(args.save, 'w', encoding='ascii') as f:
                    f.write(''.join(line + '\n' for line in short))
            print('status differential: %d sequences run, divergence in sequence %d'
                  % (index + 1, index))
            return 1
    except DriverFailure as e:
        print(e)
        return 2
    print('status differential: %d sequences, %d operations, no divergence'
          % (args.sequences, counted))
    return 0


if __name__ == '__main__':
    sys.exit(main())
