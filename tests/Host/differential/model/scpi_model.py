"""Reference model of the SCPI message engine: splitter, header matcher and parameter parser.

A second, deliberately simple reading of how the instrument cuts a program message into
message units, resolves each header against the command patterns with the current
compound path (IEEE 488.2 program message syntax, SCPI compound headers), and turns the
parameters into typed records (decimal numbers with suffixes, character data, strings,
arbitrary blocks, channel lists). It is used only by the differential test (compare.py),
which feeds the same messages to the C++ engine's dump tool and to this model and compares
the results.

Runs in one Python process, single-threaded; depends on the standard library and
command_table.py only. Limits: it models the parse (split, resolve, parameter records and
the expansion of channel lists) but no execution; channel-range expansion is computed in full
up to EXPANSION_LIMIT paths and only counted above it (see intended_deviations.md).
"""

from command_table import COMMANDS, UNIT_SUFFIXES
from command_table import (TYPE_NUMBER, TYPE_BOOLEAN, TYPE_KEYWORD, TYPE_STRING, TYPE_TEXT,
                           TYPE_CHANNELS, TYPE_BLOCK)

# Engine status codes.
OK = 0
SECOND_SUFFIX = 5
EMPTY = 10
BAD_SUFFIX = 14
BAD_LIST_VALUE = 16
BAD_DIMENSIONS = 17
OVERFLOW = 20
BAD_UNIT = 30
SYNTAX = 40
PARAM_COUNT = 50
UNTERMINATED_STRING = 60
PARENTHESIS = 65
NO_MATCH = 70
END_OF_LIST = 200
CAPACITY = 210

U64_MAX = (1 << 64) - 1
U32_MAX = (1 << 32) - 1
I32_MAX = (1 << 31) - 1
EXPONENT_LIMIT = 44
CHANNEL_CAPACITY = 6      # numbers per range end that the argument collection reads
CHANNEL_PATH_BYTES = 5    # path bytes that one instrument channel holds
EXPANSION_LIMIT = 100000  # paths the model expands in full; above it only the count is kept

QUOTES = (0x22, 0x27)
SEMICOLON, HASH, COLON, COMMA, STAR = 0x3B, 0x23, 0x3A, 0x2C, 0x2A
LPAREN, RPAREN, AT, BANG, DOT, NEWLINE = 0x28, 0x29, 0x40, 0x21, 0x2E, 0x0A


def is_blank(c):
    """A character with a code from 1 to 32 (NUL is not blank)."""
    return 1 <= c <= 32


def is_digit(c):
    return 0x30 <= c <= 0x39


def is_lower(c):
    return 0x61 <= c <= 0x7A


def fold(c):
    """ASCII upper case; bytes 0x80 and above are left alone."""
    return c - 32 if is_lower(c) else c


def strip_trailing_blanks(t):
    end = len(t)
    while end > 0 and is_blank(t[end - 1]):
        end -= 1
    return t[:end]


class ParseError(Exception):
    def __init__(self, status):
        super().__init__(status)
        self.status = status


# ----------------------------------------------------------------------------------- patterns

def match_pattern(pattern, text, mode=0, suffix_count=0):
    """Match one text against one pattern; returns (status, suffix count, suffix value)."""
    p = t = 0
    restart = 0
    in_optional = False
    long_form = False
    value = 0
    np, nt = len(pattern), len(text)
    while p < np:
        c = pattern[p]
        if c == ord('['):
            restart = t
            in_optional = True
            p += 1
            continue
        if c == ord(']'):
            in_optional = False
            p += 1
            continue
        if c == HASH:
            if suffix_count:
                return SECOND_SUFFIX, suffix_count, value
            if t < nt and is_digit(text[t]):
                v = 0
                while t < nt and is_digit(text[t]):
                    v = v * 10 + (text[t] - 0x30)
                    if v > U32_MAX:
                        return BAD_SUFFIX, suffix_count, value
                    t += 1
                if v == 0:
                    return BAD_SUFFIX, suffix_count, value
            else:
                v = 1
            value = v
            suffix_count = 1
            p += 1
            continue
        if t < nt and fold(c) == fold(text[t]):
            p += 1
            t += 1
            if is_lower(c):
                long_form = True
            if c == COLON:
                long_form = False
            continue
        if not is_lower(c) or long_form:
            if in_optional:
                p = pattern.index(ord(']'), p)
                t = restart
                long_form = False
                continue
            return NO_MATCH, suffix_count, value
        while p < np and is_lower(pattern[p]):
            p += 1
    if t != nt:
        return NO_MATCH, suffix_count, value
    return OK, suffix_count, value


def path_of(pattern):
    """(raw, visible) current path after resolving this pattern: up to its last ':'."""
    last = pattern.rfind(b':')
    raw = pattern[:last + 1] if last >= 0 else b''
    return raw, raw.replace(b'[', b'').replace(b']', b'')


PATTERNS = [p.encode('ascii') for p, _ in COMMANDS]
DESCRIPTORS = [d for _, d in COMMANDS]
SUFFIXES = [(s.upper().encode('ascii'), k, pw) for s, k, pw in UNIT_SUFFIXES]


def descriptor_limits(descriptors):
    """(minimum, maximum) parameter count that a command's descriptors allow."""
    maximum = len(descriptors)
    minimum = 0
    for i, d in enumerate(descriptors):
        if not d[0]:
            minimum = i + 1
    return minimum, maximum


# ------------------------------------------------------------------------------------ numbers

class Number:
    __slots__ = ('neg', 'mantissa', 'exp', 'quantity')

    def __init__(self, neg, mantissa, exp, quantity=0):
        self.neg, self.mantissa, self.exp, self.quantity = neg, mantissa, exp, quantity

    def record(self):
        return {"kind": 1, "neg": self.neg, "mantissa": str(self.mantissa), "exp": self.exp,
                "quantity": self.quantity}


def parse_number(t):
    """Read one decimal number; returns (Number, consumed) or raises ParseError."""
    n = len(t)
    i = 0
    while i < n and is_blank(t[i]):
        i += 1
    neg = False
    if i < n and t[i] in (0x2B, 0x2D):
        neg = t[i] == 0x2D
        i += 1
    mantissa = 0
    adjust = 0
    digits = 0
    full = False
    while i < n and is_digit(t[i]):
        d = t[i] - 0x30
        digits += 1
        if not full and mantissa * 10 + d <= U64_MAX:
            mantissa = mantissa * 10 + d
        else:
            full = True
            adjust += 1
        i += 1
    if i < n and t[i] == DOT:
        i += 1
        while i < n and is_digit(t[i]):
            d = t[i] - 0x30
            digits += 1
            if not full and mantissa * 10 + d <= U64_MAX:
                mantissa = mantissa * 10 + d
                adjust -= 1
            else:
                full = True
            i += 1
    if digits == 0:
        raise ParseError(SYNTAX)
    given = 0
    j = i
    while j < n and is_blank(t[j]):
        j += 1
    if j < n and t[j] in (0x45, 0x65):
        j += 1
        while j < n and is_blank(t[j]):
            j += 1
        exp_neg = False
        if j < n and t[j] in (0x2B, 0x2D):
            exp_neg = t[j] == 0x2D
            j += 1
        if not (j < n and is_digit(t[j])):
            raise ParseError(SYNTAX)
        e = 0
        while j < n and is_digit(t[j]):
            e = e * 10 + (t[j] - 0x30)
            j += 1
        given = -e if exp_neg else e
        if given > I32_MAX or given < -I32_MAX - 1:
            raise ParseError(OVERFLOW)
        i = j
    while i < n and is_blank(t[i]):
        i += 1
    exp = given + adjust
    if mantissa != 0:
        while mantissa % 10 == 0:
            mantissa //= 10
            exp += 1
    if exp >= EXPONENT_LIMIT:
        raise ParseError(OVERFLOW)
    if exp <= -EXPONENT_LIMIT:
        mantissa, exp = 0, 0
    return Number(neg, mantissa, exp), i


def parse_numeric_with_unit(t, record):
    """A number followed by an optional unit suffix, checked against a numeric record."""
    default_kind, further, default_power = record
    number, used = parse_number(t)
    rest = bytes(fold(c) for c in t[used:] if not is_blank(c))
    if rest:
        for text, kind, power in SUFFIXES:
            if text == rest:
                break
        else:
            raise ParseError(BAD_UNIT)
        if kind != default_kind and not (further and kind in further):
            raise ParseError(BAD_UNIT)
    else:
        kind, power = default_kind, default_power
    number.exp += power
    number.quantity = kind
    if number.exp >= EXPONENT_LIMIT:
        raise ParseError(OVERFLOW)
    if number.exp < -(EXPONENT_LIMIT - 1):
        number.mantissa, number.exp = 0, 0
    return number


def rounds_to_nonzero(number):
    """True when the value rounded half away from zero is not zero."""
    if number.mantissa == 0:
        return False
    if number.exp >= 0:
        return True
    return 2 * number.mantissa >= 10 ** (-number.exp)


def parse_boolean(t, flags):
    if not t:
        if flags & 1:
            return {"kind": 2, "value": (flags >> 1) & 1}
        raise ParseError(SYNTAX)
    folded = bytes(fold(c) for c in t)
    if folded == b'ON':
        return {"kind": 2, "value": 1}
    if folded == b'OFF':
        return {"kind": 2, "value": 0}
    try:
        number = parse_numeric_with_unit(t, (0, None, 0))
    except ParseError:
        raise ParseError(SYNTAX)
    return {"kind": 2, "value": 1 if rounds_to_nonzero(number) else 0}


def parse_string(t):
    if not t or t[0] not in QUOTES:
        raise ParseError(SYNTAX)
    q = t[0]
    i = 1
    while i < len(t):
        if t[i] == q:
            if i + 1 < len(t) and t[i + 1] == q:
                i += 2
                continue
            if i + 1 != len(t):
                raise ParseError(SYNTAX)
            return {"kind": 4, "quote": chr(q), "hex": t[1:i].hex()}
        i += 1
    raise ParseError(UNTERMINATED_STRING)


def block_length(t, i):
    """For '#n<digits>' at t[i]: (data start, data length), or None when malformed or too long."""
    if i + 1 >= len(t) or not (0x31 <= t[i + 1] <= 0x39):
        return None
    n = t[i + 1] - 0x30
    digits = t[i + 2:i + 2 + n]
    if len(digits) != n or not all(is_digit(c) for c in digits):
        return None
    length = int(digits)
    start = i + 2 + n
    if length > len(t) - start:
        return None
    return start, length


def parse_block(t):
    if not t or t[0] != HASH:
        raise ParseError(SYNTAX)
    if len(t) >= 2 and t[1] == 0x30:
        # IEEE 488.2 7.7.6.2: the final NL^END terminates the message; it is not data.
        data = t[2:]
        if data.endswith(b"\n"):
            data = data[:-1]
        return {"kind": 9, "hex": data.hex()}
    if len(t) >= 2 and 0x31 <= t[1] <= 0x39:
        found = block_length(t, 0)
        if found is None:
            raise ParseError(BAD_LIST_VALUE)
        start, length = found
        # Nothing but white space may follow the declared bytes.
        if not all(is_blank(c) for c in t[start + length:]):
            raise ParseError(SYNTAX)
        return {"kind": 9, "hex": t[start:start + length].hex()}
    raise ParseError(SYNTAX)


# ------------------------------------------------------------------------------ channel lists

def channel_number_status(number, flags, min_value, max_value):
    """0, or 16 when one number of a channel path breaks the record's rules."""
    status = OK
    if number.exp < 0 and not flags & 1:
        status = BAD_LIST_VALUE
    if number.neg and not flags & 2:
        status = BAD_LIST_VALUE
    if flags & 4:
        value = number.mantissa * 10 ** number.exp if number.exp >= 0 else None
        if value is None or value > I32_MAX:
            status = BAD_LIST_VALUE
        else:
            if number.neg:
                value = -value
            if value < min_value or value > max_value:
                status = BAD_LIST_VALUE
    return status


def scan_channel_entries(inner):
    """Cut the text of a channel list into entries: list of (ends), each end a list of Number.

    Raises ParseError(40) on a syntax error."""
    entries = []
    n = len(inner)
    i = 0
    while True:
        ends = [[]]
        while True:
            number, used = parse_number(inner[i:])
            i += used
            ends[-1].append(number)
            if i == n:
                entries.append(ends)
                return entries
            c = inner[i]
            if c == BANG:
                i += 1
            elif c == COLON:
                if len(ends) == 2:
                    raise ParseError(SYNTAX)
                ends.append([])
                i += 1
            elif c == COMMA:
                i += 1
                if i == n:
                    raise ParseError(SYNTAX)
                entries.append(ends)
                break
            else:
                raise ParseError(SYNTAX)
            if i == n:
                raise ParseError(SYNTAX)


def parse_channel_list(t, record):
    flags, min_count, max_count, min_value, max_value = record
    if len(t) < 4 or t[0] != LPAREN or t[1] != AT or t[-1] != RPAREN:
        raise ParseError(SYNTAX)
    inner = t[2:-1]
    status = OK
    # The scan goes on after value and dimension errors; the last one is reported. A syntax
    # error anywhere stops it, so cut first and apply the value rules in text order.
    try:
        entries = scan_channel_entries(inner)
    except ParseError:
        raise ParseError(SYNTAX)
    for ends in entries:
        for end in ends:
            for number in end:
                s = channel_number_status(number, flags, min_value, max_value)
                if s:
                    status = s
        counts = [len(end) for end in ends]
        if any(c < min_count or c > max_count for c in counts) or \
                (len(counts) == 2 and counts[0] != counts[1]):
            status = BAD_DIMENSIONS
    if status:
        raise ParseError(status)
    return {"kind": 8, "hex": inner.hex(), "_entries": entries}


def integer_of(number):
    """Signed 32-bit value of a number (truncated toward zero), or raises 20."""
    m = number.mantissa
    if m > U32_MAX:
        raise ParseError(OVERFLOW)
    if number.exp >= 0:
        for _ in range(number.exp):
            m *= 10
            if m > U32_MAX:
                raise ParseError(OVERFLOW)
    else:
        for _ in range(-number.exp):
            m //= 10
    if m > I32_MAX:
        raise ParseError(OVERFLOW)
    return -m if number.neg else m


def expand_channels(entries):
    """Paths of a parsed channel list as the argument collection builds them.

    Returns (status, paths, count): status 0 with the list of paths, or the refusing status
    (None when the model stops expanding above EXPANSION_LIMIT paths); count is the number of
    paths that the entries up to the one where the expansion stopped describe."""
    paths = []
    total = 0
    for ends in entries:
        total += entry_path_count(ends)
        values = []
        for end in ends:
            if len(end) > CHANNEL_CAPACITY:
                return CAPACITY, None, total
            try:
                vs = [integer_of(x) for x in end]
            except ParseError as e:
                return e.status, None, total
            if vs[0] != 1 or any(v < 1 or v > 255 for v in vs[1:]):
                return BAD_LIST_VALUE, None, total
            if len(vs) > CHANNEL_PATH_BYTES:
                return BAD_DIMENSIONS, None, total
            values.append(vs)
        if total > EXPANSION_LIMIT:
            continue
        if len(values) == 1:
            paths.append(values[0])
            continue
        ranges = []
        for a, b in zip(*values):
            step = 1 if a <= b else -1
            ranges.append(range(a, b + step, step))
        paths.extend(expand_product(ranges))
    if total > EXPANSION_LIMIT:
        return None, None, total
    return OK, paths, total


def entry_path_count(ends):
    """Number of paths one entry describes (1 for a path, the range's size for a range)."""
    if len(ends) == 1:
        return 1
    count = 1
    for a, b in zip(*ends):
        try:
            count *= abs(integer_of(b) - integer_of(a)) + 1
        except ParseError:
            return 1
    return count


def expand_product(ranges):
    out = [[]]
    for r in ranges:
        out = [p + [v] for p in out for v in r]
    return out


# ---------------------------------------------------------------------------------- parameters

def parse_typed(kind, data, t):
    if kind == TYPE_NUMBER:
        return parse_numeric_with_unit(t, data).record()
    if kind == TYPE_BOOLEAN:
        return parse_boolean(t, data)
    if kind == TYPE_KEYWORD:
        keywords, default_index, fallback = data
        if not t:
            if default_index != 255:
                return {"kind": 3, "index": default_index}
        else:
            for index, keyword in enumerate(keywords.split('|')):
                if match_pattern(keyword.encode('ascii'), t, mode=1)[0] == OK:
                    return {"kind": 3, "index": index}
        if fallback is None:
            raise ParseError(SYNTAX)
        return parse_typed(fallback[0], fallback[1], t)
    if kind == TYPE_STRING:
        return parse_string(t)
    if kind == TYPE_TEXT:
        return {"kind": 5, "hex": t.hex()}
    if kind == TYPE_CHANNELS:
        return parse_channel_list(t, data)
    if kind == TYPE_BLOCK:
        return parse_block(t)
    raise ParseError(SYNTAX)


def cut_parameter(section, pos):
    """Cut the next parameter from the section at pos: returns (parameter text, next pos)."""
    n = len(section)
    i = pos
    while i < n and is_blank(section[i]):
        i += 1
    start = i
    quote = None
    depth = 0
    end = n
    nxt = n
    while i < n:
        c = section[i]
        if quote is not None:
            if c == quote:
                quote = None
            i += 1
            continue
        if c in QUOTES:
            quote = c
        elif c == LPAREN:
            depth += 1
        elif c == RPAREN:
            if depth == 0:
                raise ParseError(PARENTHESIS)
            depth -= 1
        elif c == COMMA and depth == 0:
            end = i
            nxt = i + 1
            break
        elif c == HASH:
            if i + 1 < n and section[i + 1] == 0x30:
                i = n
                break
            found = block_length(section, i)
            if found is not None:
                i = found[0] + found[1]
                continue
        i += 1
    if quote is not None:
        raise ParseError(UNTERMINATED_STRING)
    if depth > 0:
        raise ParseError(PARENTHESIS)
    param = section[start:end]
    if not param.startswith(b'#'):
        param = strip_trailing_blanks(param)
    return param, nxt


def count_parameters(section):
    """Number of parameters in the section behind a header."""
    if all(is_blank(c) for c in section):
        return 0
    count = 1
    depth = 0
    quote = None
    i = 0
    n = len(section)
    while i < n:
        c = section[i]
        if quote is not None:
            if c == quote:
                quote = None
        elif c in QUOTES:
            quote = c
        elif c == HASH:
            if i + 1 < n and section[i + 1] == 0x30:
                break
            found = block_length(section, i)
            if found is not None:
                i = found[0] + found[1]
                continue
        elif c == LPAREN:
            depth += 1
        elif c == RPAREN:
            depth -= 1
        elif c == COMMA and depth == 0:
            count += 1
        i += 1
    return count


def parse_parameters(descriptors, section):
    records = []
    pos = 0
    for optional, kind, data in descriptors:
        param, pos = cut_parameter(section, pos)
        try:
            records.append(parse_typed(kind, data, param))
        except ParseError:
            if not param and optional:
                continue
            raise
    return records


# ------------------------------------------------------------------------------------- engine

class Engine:
    """The message engine's module state (the current compound path) and its operations."""

    def __init__(self):
        self.path = b''  # visible characters of the current path

    def resolve(self, unit, new_message):
        """Resolve one message unit: (status, index, suffixes, records)."""
        if new_message:
            self.path = b''
        if unit[:1] == b':':
            unit = unit[1:]
            self.path = b''
        common = unit[:1] == b'*'
        h = 0
        while h < len(unit) and unit[h] != 0 and not is_blank(unit[h]):
            h += 1
        header = unit[:h] if common else self.path + unit[:h]
        section = unit[h:]
        count = count_parameters(section)
        best = NO_MATCH
        first_matched = (-1, [])
        for index, pattern in enumerate(PATTERNS):
            status, suffix_count, value = match_pattern(pattern, header, 0, 0)
            if status == OK:
                if first_matched[0] < 0:
                    first_matched = (index, [value] if suffix_count else [])
                minimum, maximum = descriptor_limits(DESCRIPTORS[index])
                if count < minimum or count > maximum:
                    status = PARAM_COUNT
                else:
                    try:
                        records = parse_parameters(DESCRIPTORS[index], section)
                    except ParseError as e:
                        status = e.status
            if status == OK:
                if not common:
                    self.path = path_of(pattern)[1]
                return OK, index, [value] if suffix_count else [], records
            best = min(best, status)
        # A failed unit reports the first pattern whose header matched (-1 when none did).
        return best, first_matched[0], first_matched[1], []

    def split(self, message, cursor, new_message):
        """Cut and resolve the next unit: (status, cursor, index, suffixes, records)."""
        n = len(message)
        i = cursor
        while i < n and (message[i] == SEMICOLON or is_blank(message[i])):
            i += 1
        start = i
        quote = None
        while i < n:
            c = message[i]
            if c == 0:
                break
            if quote is not None:
                if c == quote:
                    quote = None
                i += 1
                continue
            if c in QUOTES:
                quote = c
            elif c == SEMICOLON:
                break
            elif c == HASH:
                if i + 1 < n and message[i + 1] == 0x30:
                    if message[-1:] != b'\n':
                        return NO_MATCH, i, -1, [], []
                    i = n
                    break
                if i + 1 < n and 0x31 <= message[i + 1] <= 0x39:
                    found = block_length(message, i)
                    if found is None:
                        return BAD_LIST_VALUE, i, -1, [], []
                    i = found[0] + found[1]
                    continue
                return BAD_LIST_VALUE, i, -1, [], []
            i += 1
        if i == start:
            return EMPTY, i, -1, [], []
        status, index, suffixes, records = self.resolve(message[start:i], new_message)
        return status, i, index, suffixes, records


def public_record(record):
    """The dump form of one parameter record (channel lists get their expanded paths)."""
    if record["kind"] != 8:
        return dict(record)
    out = {"kind": 8, "hex": record["hex"]}
    status, paths, count = expand_channels(record["_entries"])
    out["_expansion"] = count
    if status is None:
        out["paths_status"] = None
    elif status:
        out["paths_status"] = status
    else:
        out["paths"] = paths
    return out


def dump(message):
    """The dump of one program message: {"units": [...]}, as the C++ dump tool prints it."""
    engine = Engine()
    units = []
    cursor = 0
    first = True
    while True:
        status, cursor, index, suffixes, records = engine.split(message, cursor, first)
        first = False
        if status == EMPTY:
            break
        units.append({"status": status, "index": index, "suffixes": suffixes,
                      "params": [public_record(r) for r in records]})
        if status != OK:
            break
    return {"units": units}


def without_annotations(value):
    """A dump without the model's private annotations (keys starting with '_')."""
    if isinstance(value, dict):
        return {k: without_annotations(v) for k, v in value.items() if not k.startswith('_')}
    if isinstance(value, list):
        return [without_annotations(v) for v in value]
    return value


if __name__ == '__main__':
    import json
    import sys
    for line in sys.stdin:
        line = line.strip()
        print(json.dumps(without_annotations(dump(bytes.fromhex(line))), separators=(',', ':')))
