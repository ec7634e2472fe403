#!/usr/bin/python3
"""Seeded generator of SCPI program messages for the differential test of the message engine.

Produces valid and nearly valid program messages from the command table: compound messages
with ';' and leading ':', relative headers under the current path, short, long and mixed-case
spellings, optional nodes given or left out, numeric suffixes, and parameters of every
descriptor type (numbers with signs, decimals, exponents, blanks and unit suffixes; booleans;
keywords with fallback; quoted strings with doubled quotes; definite and indefinite blocks;
channel lists with ranges), then byte mutations of some of them.

Deterministic for a seed (one random.Random, no other source). Standard library only.
Usage: generate.py --count N --seed S   prints one message per line as lowercase hex.
"""

import argparse
import os
import random
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'model'))

from command_table import COMMANDS, UNIT_SUFFIXES  # noqa: E402
from command_table import (TYPE_NUMBER, TYPE_BOOLEAN, TYPE_KEYWORD, TYPE_STRING,  # noqa: E402
                           TYPE_TEXT, TYPE_CHANNELS, TYPE_BLOCK)

PATTERNS = [p for p, _ in COMMANDS]
DESCRIPTORS = [d for _, d in COMMANDS]

SPECIAL_BYTES = b';,#"\'():*?@!. \t\n\r+-eE0123456789'

# Messages at the edges of the rules, mixed into the stream (and mutated like the others).
EDGE_MESSAGES = [
    b'AVER:COUN 10;STAT ON', b'AVER3:COUN 10;COUN 5', b'SYST:ERR?;STAT:OPER?',
    b'SYST:ERR?;*CLS;NEXT?', b'TRIG:COUN 5;SEQ2:LEV 1', b'FETC:SCAL?;SIGM?;:FETC?;SIGM?',
    b'*ESE 0e50', b'*ESE 0.000', b'*ESE -0', b'*ESE -1e-50', b'*ESE 5.', b'*ESE .5',
    b'*ESE 1e-2147483648', b'*ESE 184467440737095516160', b'*ESE 0.99999999999999999999',
    b'OUTP 1e50', b'OUTP 0.49999999999999999999', b'OUTP -.5', b'OUTP 1 V',
    b'ROUT:CLOS ),(@1)', b"ROUT:CLOS (@1,'x)", b'ROUT:CLOS (@1!1!1!1!1!1)',
    b'ROUT:CLOS (@1!1!1!1!1!1:1!1!1!1!1!2)', b'ROUT:CLOS (@1!300!1!1!1!1!1)',
    b'ROUT:CLOS (@1!1!1!1!1!1!1,1!300)', b'ROUT:CLOS (@1!2 , 1!3)', b'ROUT:CLOS (@5:1)',
    b'ROUT:CLOS (@1!1!1:1!64!64)', b'ROUT:CLOS (@1!1!1:1!64!65)',
    b'ROUT:CLOS (@1!1!1:1!64!64,1!1:1!2)', b'ROUT:CLOS (@1!1!1:1!64!64,2)',
    b"MMEM:DATA 'f',#13abcxyz", b"MMEM:DATA 'f',#13abc  \n", b'MMEM:DATA "x", #0\n',
    b'MMEM:DATA "x",#0abc\n;*CLS\n', b'ROUT:MMEM:DATA (@1!2),#0abc,1\n',
    b'ROUT:LOWL? #13abc#13abc', b'ROUT:LOWL? #13a,b', b'SYST:COMM:ETH:ADDR "a;b" x',
    b'MEAS:ARR? 1,1 T,2,(@1)', b'MEAS? ,,(@2);*CLS', b'*CLS\x00*RST', b'*\xc5SE 1',
    b'CONF:SEAR:MODE AUTO;LOW 1.2 T;HIGH 2 T', b':CONF:SEAR:MODE AUTO;:CONF:SEAR:LOW 1.2 T',
]


def pattern_nodes(pattern):
    """A pattern as ([(node text, optional)], query)."""
    query = pattern.endswith('?')
    body = pattern[:-1] if query else pattern
    nodes, optional, cur = [], False, ''
    for c in body:
        if c in '[]:':
            if cur:
                nodes.append((cur, optional))
                cur = ''
            if c == '[':
                optional = True
            elif c == ']':
                optional = False
        else:
            cur += c
    if cur:
        nodes.append((cur, optional))
    return nodes, query


def raw_path(pattern):
    last = pattern.rfind(':')
    return pattern[:last + 1] if last >= 0 else ''


def path_node_count(pattern):
    visible = raw_path(pattern).replace('[', '').replace(']', '')
    return len([n for n in visible.split(':') if n])


class Generator:
    def __init__(self, seed):
        self.rng = random.Random(seed)

    # ------------------------------------------------------------------ spelling helpers
    def case(self, text):
        r = self.rng.random()
        if r < 0.45:
            return text.upper()
        if r < 0.75:
            return text.lower()
        return ''.join(c.upper() if self.rng.random() < 0.5 else c.lower() for c in text)

    def suffix(self):
        r = self.rng.random()
        if r < 0.45:
            return ''
        if r < 0.65:
            return '1'
        if r < 0.8:
            return str(self.rng.choice([2, 3, 4, 5, 8, 10, 16]))
        return self.rng.choice(['0', '00', '007', '01', '258', '255', '256', '65537',
                                '2147483647', '2147483648', '4294967295', '4294967296',
                                '99999999999999999999'])

    def spell_node(self, node):
        short = ''.join(c for c in node if not c.islower())
        r = self.rng.random()
        if r < 0.5:
            word = short
        elif r < 0.975:
            word = node
        else:
            # a partial long form (more than the short form, less than the long form)
            extra = len(node) - len(short)
            if extra > 1:
                word = node[:len(short) + self.rng.randint(1, extra - 1)]
                # keep literal characters behind the lowercase run (such as the 1 of SEQuence1)
                word += ''.join(c for c in node[len(word):] if not c.isalpha() and c != '#')
                if '#' in node:
                    word = word.replace('#', '') + '#'
            else:
                word = node
        word = self.case(word)
        if '#' in word:
            word = word.replace('#', self.suffix())
        return word

    def spell_header(self, index, skip_nodes=0):
        nodes, query = pattern_nodes(PATTERNS[index])
        parts = []
        for k, (node, optional) in enumerate(nodes):
            if k < skip_nodes:
                continue
            if optional and self.rng.random() < 0.5:
                continue
            parts.append(self.spell_node(node))
        header = ':'.join(parts)
        if query:
            header += '?' if self.rng.random() < 0.97 else ''
        elif self.rng.random() < 0.02:
            header += '?'
        return header

    def blank(self, allow_empty=True):
        r = self.rng.random()
        if allow_empty and r < 0.55:
            return ''
        return ''.join(self.rng.choice(' \t\r') for _ in range(self.rng.randint(1, 3)))

    # ------------------------------------------------------------------ parameter values
    def digits(self, lo, hi):
        return ''.join(self.rng.choice('0123456789') for _ in range(self.rng.randint(lo, hi)))

    def number_text(self, plain=False):
        r = self.rng.random()
        if r < 0.08:
            return self.rng.choice(['0', '-0', '+0', '0.000', '00012', '.5', '5.', '.', '+',
                                    '-', '1e', '1e+', 'e5', '1.2.3', '--1', '#H1F', '1e43',
                                    '1e44', '10e43', '100e-45', '1e-43', '1e-44', '1e-50',
                                    '1e2147483647', '1e2147483648', '1e-2147483647',
                                    '18446744073709551615', '18446744073709551616',
                                    '184467440737095516150', '1844674407370955161.57',
                                    '0.00000000000000000000000000000000000000000001',
                                    '123456789012345678901234567890',
                                    '0.123456789012345678901234567890'])
        sign = self.rng.choice(['', '', '', '+', '-'])
        intpart = self.digits(0 if self.rng.random() < 0.15 else 1,
                              3 if self.rng.random() < 0.85 else 24)
        frac = ''
        if self.rng.random() < 0.35:
            frac = '.' + self.digits(0 if intpart else 1, 3 if self.rng.random() < 0.85 else 24)
        if not intpart and not frac:
            intpart = '1'
        exp = ''
        if self.rng.random() < 0.3:
            width = 2 if self.rng.random() < 0.9 else 11
            exp = self.blank() + self.rng.choice('eE') + self.blank() + \
                self.rng.choice(['', '+', '-']) + self.digits(1, width)
        return sign + intpart + frac + exp

    def unit_text(self, record):
        default_kind, further, _ = record
        accepted = {default_kind} | set(further or ())
        r = self.rng.random()
        if r < 0.45:
            return ''
        if r < 0.75:
            rows = [s for s in UNIT_SUFFIXES if s[1] in accepted] or list(UNIT_SUFFIXES)
        elif r < 0.9:
            rows = list(UNIT_SUFFIXES)
        else:
            return self.blank(False) + self.rng.choice(['GAUS', 'KGAU', 'X', 'HZZ', 'M', 'MHZ',
                                                        'TT', 'E', 'dB5', 'S S'])
        text = self.rng.choice(rows)[0]
        if self.rng.random() < 0.1 and len(text) > 1:
            k = self.rng.randint(1, len(text) - 1)
            text = text[:k] + self.rng.choice([' ', '\t']) + text[k:]
        return self.blank() + self.case(text)

    def number_param(self, record):
        return self.number_text() + self.unit_text(record)

    def boolean_param(self):
        return self.rng.choice(['ON', 'OFF', 'on', 'Off', 'oN', '0', '1', '0.5', '0.49', '-0.5',
                                '-0.49', '2', '1e-1', '5e-1', '1e50', 'ONN', 'OF', 'TRUE',
                                '1 V', '1V', '', '0.4999999', '+1', '-1'])

    def keyword_param(self, data):
        keywords, _, fallback = data
        words = keywords.split('|')
        r = self.rng.random()
        if r < 0.55 or fallback is None and r < 0.85:
            word = self.rng.choice(words)
            short = ''.join(c for c in word if not c.islower())
            s = self.rng.random()
            if s < 0.45:
                text = short
            elif s < 0.9:
                text = word
            else:
                text = word[:self.rng.randint(1, len(word))]
            return self.case(text)
        if fallback is None:
            return self.rng.choice(['FOO', '1', 'M', 'MINI', 'MAXIMUMS', 'DEF AULT'])
        if fallback[0] == TYPE_NUMBER:
            return self.number_param(fallback[1])
        return self.boolean_param()

    def string_param(self):
        q = self.rng.choice(['"', "'"])
        other = '"' if q == "'" else "'"
        body = ''
        for _ in range(self.rng.randint(0, 8)):
            body += self.rng.choice(['a', 'b', 'Z', ' ', ';', ',', '#', '(', ')', other,
                                     q + q, 'x.xml', '/', '#15ab'])
        r = self.rng.random()
        if r < 0.85:
            return q + body + q
        if r < 0.93:
            return q + body                      # unterminated
        return q + body + q + self.rng.choice(['x', q, ' y', '1'])

    def text_param(self):
        return ''.join(self.rng.choice('abcXYZ019.-_ /') for _ in range(self.rng.randint(1, 12)))

    def channel_path(self, count, first_one=True):
        values = []
        for k in range(count):
            if k == 0 and first_one and self.rng.random() < 0.9:
                values.append('1')
            else:
                r = self.rng.random()
                if r < 0.85:
                    values.append(str(self.rng.randint(1, 8)))
                elif r < 0.95:
                    values.append(self.rng.choice(['0', '255', '256', '-1', '1.5', '2e0', '1e2',
                                                   '+3', '300', '99999999999']))
                else:
                    values.append(str(self.rng.randint(1, 255)))
        sep = '!' if self.rng.random() < 0.9 else self.rng.choice([' ! ', '!!', '.', ' '])
        return sep.join(values)

    def channel_param(self):
        if self.rng.random() < 0.04:
            # a wide range: expanded into many paths
            return self.rng.choice(['(@1!1:1!255)', '(@1!1!1:1!8!8)', '(@1!1!1:1!64!64)',
                                    '(@1!1!1!1!1:1!255!255!255!255)', '(@1!1!1:1!255!255)',
                                    '(@1!1!1:1!32!32)', '(@1!1!1:1!63!63)', '(@1!1!1!1:1!9!9!9)'])
        entries = []
        for _ in range(self.rng.randint(1, 3)):
            count = self.rng.choice([1, 2, 2, 2, 3, 3, 4, 5, 6, 7])
            first = self.channel_path(count)
            if self.rng.random() < 0.35:
                count2 = count if self.rng.random() < 0.9 else self.rng.randint(1, 6)
                entries.append(first + ':' + self.channel_path(count2))
            else:
                entries.append(first)
        inner = ','.join(entries)
        r = self.rng.random()
        if r < 0.9:
            return '(@' + inner + ')'
        return self.rng.choice(['(@' + inner + ',)', '(@' + inner, '(' + inner + ')',
                                '(@)', '(@' + inner + ':1)', '(@' + inner + '))', '((@1))',
                                '(@' + inner.replace(',', ' , ') + ')', '(@1:2:3)'])

    def block_data(self):
        size = self.rng.choice([0, 1, 2, 5, 9, 10, 11, 40, 100, 4096] if self.rng.random() < 0.05
                               else [0, 1, 2, 5, 9, 10, 11, 40, 100])
        return bytes(self.rng.choice(b'ab;,#"\'\n\r\x00\x01\x7f\x80\xff ()')
                     if self.rng.random() < 0.3 else self.rng.randint(0, 255)
                     for _ in range(size))

    def block_param(self, last):
        data = self.block_data()
        r = self.rng.random()
        if r < 0.75 or not last:
            length = str(len(data))
            n = len(length)
            if self.rng.random() < 0.15:
                length = length.zfill(n + self.rng.randint(1, 3))
                n = len(length)
            if self.rng.random() < 0.1:
                # declared longer than what follows
                length = str(len(data) + self.rng.randint(1, 1000))
                n = len(length)
            if n > 9:
                return b'#9' + length[:9].encode() + data
            return b'#' + str(n).encode() + length.encode() + data
        return b'#0' + data

    def parameter(self, descriptor, last):
        _, kind, data = descriptor
        if kind == TYPE_NUMBER:
            return self.number_param(data).encode()
        if kind == TYPE_BOOLEAN:
            return self.boolean_param().encode()
        if kind == TYPE_KEYWORD:
            return self.keyword_param(data).encode()
        if kind == TYPE_STRING:
            return self.string_param().encode()
        if kind == TYPE_TEXT:
            return self.text_param().encode()
        if kind == TYPE_CHANNELS:
            return self.channel_param().encode()
        if kind == TYPE_BLOCK:
            return self.block_param(last)
        raise ValueError(kind)

    def parameters(self, index, last):
        descriptors = list(DESCRIPTORS[index])
        count = len(descriptors)
        r = self.rng.random()
        if r < 0.05:
            count = max(0, count - 1)
        elif r < 0.09:
            count += 1
        elif count and r < 0.4:
            # leave trailing optional parameters out
            while count and descriptors[count - 1][0] and self.rng.random() < 0.6:
                count -= 1
        params = []
        for k in range(count):
            if k < len(descriptors):
                d = descriptors[k]
                if d[0] and self.rng.random() < 0.2:
                    params.append(b'')
                    continue
                params.append(self.parameter(d, last and k == count - 1))
            else:
                params.append(self.rng.choice([b'1', b'ON', b'"x"', b'MIN', b'(@1)', b'#13abc']))
        if not params:
            if self.rng.random() < 0.05:
                return self.blank(False).encode()
            return b''
        out = self.blank(False).encode()
        for k, p in enumerate(params):
            if k:
                out += self.blank().encode() + b',' + self.blank().encode()
            out += p
        if self.rng.random() < 0.2:
            out += self.blank(False).encode()
        return out

    # ------------------------------------------------------------------ messages
    def unit(self, previous, last):
        """One message unit; returns (bytes, pattern index)."""
        rng = self.rng
        if previous is not None and not PATTERNS[previous].startswith('*') and rng.random() < 0.45:
            prefix = raw_path(PATTERNS[previous])
            family = [i for i, p in enumerate(PATTERNS) if prefix and p.startswith(prefix)]
            if family:
                index = rng.choice(family)
                header = self.spell_header(index, path_node_count(PATTERNS[previous]))
                return header.encode() + self.parameters(index, last), index
        index = rng.randrange(len(PATTERNS))
        header = self.spell_header(index)
        if previous is not None and not header.startswith('*') and rng.random() < 0.85:
            header = ':' + header
        elif previous is None and rng.random() < 0.1:
            header = ':' + header
        return header.encode() + self.parameters(index, last), index

    def valid_message(self):
        rng = self.rng
        units = []
        previous = None
        count = rng.choice([1, 1, 1, 2, 2, 3, 4])
        for k in range(count):
            text, index = self.unit(previous, k == count - 1)
            units.append(text)
            if not PATTERNS[index].startswith('*'):
                previous = index
        sep = [b';', b';', b'; ', b' ;', b';;', b'; \t']
        message = units[0]
        for u in units[1:]:
            message += rng.choice(sep) + u
        r = rng.random()
        if r < 0.35:
            message += b'\n'
        elif r < 0.4:
            message += rng.choice([b';', b'\r\n', b' ', b';\n'])
        if rng.random() < 0.03:
            message = rng.choice([b'', b';', b' ;; ', b';; *CLS;', b'\n', b'*IDN?;*OPC?'])
        elif rng.random() < 0.03:
            message = rng.choice(EDGE_MESSAGES)
        return message

    def mutate(self, message):
        rng = self.rng
        data = bytearray(message)
        for _ in range(rng.randint(1, 3)):
            op = rng.random()
            r = rng.random()
            if r < 0.45:
                b = rng.choice(SPECIAL_BYTES)
            elif r < 0.65:
                b = rng.randint(0x80, 0xFF)
            elif r < 0.75:
                b = 0
            else:
                b = rng.randint(0x01, 0x7F)
            pos = rng.randint(0, len(data))
            if op < 0.4 or not data:
                data.insert(pos, b)
            elif op < 0.7:
                del data[min(pos, len(data) - 1)]
            else:
                data[min(pos, len(data) - 1)] = b
        return bytes(data)

    def message(self):
        m = self.valid_message()
        if self.rng.random() < 0.25:
            m = self.mutate(m)
        return m

    def messages(self, count):
        return [self.message() for _ in range(count)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--count', type=int, default=1000)
    parser.add_argument('--seed', type=int, default=1)
    args = parser.parse_args()
    for m in Generator(args.seed).messages(args.count):
        print(m.hex())


if __name__ == '__main__':
    main()
