#!/usr/bin/env python3
"""Extract the status event table and the SCPI error table into C++ rows.

Reads the SCPI status and error reference (a markdown text) given as the
first argument and writes src/Host/status/scpi_status_tables.inc (or the path given
with -o): one X-macro row per status event and per SCPI error, in index
order.

    NV_STATUS_EVENT(event, register set, bit mask, pulse, every record)
    NV_SCPI_ERROR(index, code, class event, every record, Name, "text")

The reference holds the status event table as a markdown table whose first
column is an event number, a list ("28, 29") or a range ("48-62") and whose
bit-mask column is a mask, a list of masks or a run of single bits
("0x01 to 0x4000"); and the error table as a bullet list of index ranges with
their class event and rows of code "text" (all).

The script checks that there are exactly 70 status events (0 to 69) and 133
errors (0 to 132), each index once; it stops with a message otherwise.

Python 3 standard library only. The build does not run it: the generated
file is kept with the sources.
"""

import argparse
import os
import re
import sys

STATUS_EVENT_COUNT = 70
SCPI_ERROR_COUNT = 133


class ExtractError(Exception):
    pass


def parse_numbers(text):
    """'7' -> [7]; '28, 29' -> [28, 29]; '48-62' -> [48..62]."""
    text = text.strip()
    m = re.fullmatch(r"(\d+)\s*-\s*(\d+)", text)
    if m:
        first, last = int(m.group(1)), int(m.group(2))
        if last < first:
            raise ExtractError("descending range %r" % text)
        return list(range(first, last + 1))
    parts = [p.strip() for p in text.split(",")]
    if not all(re.fullmatch(r"\d+", p) for p in parts):
        raise ExtractError("not an event number list: %r" % text)
    return [int(p) for p in parts]


def parse_masks(text, count):
    """Masks for `count` events: one mask, a list, or a run of single bits."""
    text = re.sub(r"\(.*?\)", "", text).strip()
    m = re.fullmatch(r"(0x[0-9A-Fa-f]+)\s+to\s+(0x[0-9A-Fa-f]+)", text)
    if m:
        first, last = int(m.group(1), 16), int(m.group(2), 16)
        masks = [first << i for i in range(count)]
        if first & (first - 1) or masks[-1] != last:
            raise ExtractError("bit run %r does not cover %d events" % (text, count))
        return masks
    parts = [p.strip() for p in text.split(",")]
    if not all(re.fullmatch(r"0x[0-9A-Fa-f]+|0", p) for p in parts):
        raise ExtractError("not a bit mask: %r" % text)
    masks = [int(p, 16) if p.startswith("0x") else 0 for p in parts]
    if len(masks) != count:
        raise ExtractError("%d masks for %d events: %r" % (len(masks), count, text))
    return masks


def parse_flag(text):
    text = text.strip().lower()
    if text not in ("yes", "no"):
        raise ExtractError("flag is neither yes nor no: %r" % text)
    return 1 if text == "yes" else 0


def extract_status_events(lines):
    header = None
    for i, line in enumerate(lines):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.lstrip().startswith("|") and cells[:5] == [
            "event", "register set", "bit mask", "pulse", "every record"
        ]:
            header = i
            break
    if header is None:
        raise ExtractError("status event table not found")
    events = {}
    for line in lines[header + 2:]:
        if not line.lstrip().startswith("|"):
            break
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 5:
            raise ExtractError("short status event row: %r" % line)
        numbers = parse_numbers(cells[0])
        register_set = int(cells[1])
        masks = parse_masks(cells[2], len(numbers))
        pulse = parse_flag(cells[3])
        every = parse_flag(cells[4])
        for number, mask in zip(numbers, masks):
            if number in events:
                raise ExtractError("status event %d given twice" % number)
            events[number] = (register_set, mask, pulse, every)
    if sorted(events) != list(range(STATUS_EVENT_COUNT)):
        raise ExtractError("expected status events 0 to %d, found %d rows"
                           % (STATUS_EVENT_COUNT - 1, len(events)))
    return [(n,) + events[n] for n in range(STATUS_EVENT_COUNT)]


ENTRY = re.compile(r'(-?\d+)\s+"([^"]*)"(\s*\(all\))?')
RANGE_ITEM = re.compile(r"^-\s+(\d+)-(\d+),[^(]*\(event\s+(\d+)\):\s*(.*)$")
SINGLE_ITEM = re.compile(r'(\d+):\s+(-?\d+)\s+"([^"]*)"\s+\(([^)]*)\)')


def parse_class(text):
    """'no class' -> (0, 0); 'event 13' -> (13, 0); 'class event 14, all' -> (14, 1)."""
    text = text.strip()
    if text == "no class":
        return 0, 0
    m = re.fullmatch(r"(?:class\s+)?event\s+(\d+)(,\s*all)?", text)
    if not m:
        raise ExtractError("unknown error class %r" % text)
    return int(m.group(1)), 1 if m.group(2) else 0


def extract_scpi_errors(lines):
    start = None
    for i, line in enumerate(lines):
        if line.startswith("`SCPIErrorTable`"):
            start = i
            break
    if start is None:
        raise ExtractError("error table not found")
    items = []
    for line in lines[start + 1:]:
        if line.startswith("- "):
            items.append(line.rstrip())
        elif items and line.strip() == "":
            break
        elif items:
            raise ExtractError("unexpected line in the error table: %r" % line)
    errors = {}

    def add(index, code, class_event, every, text):
        if index in errors:
            raise ExtractError("error index %d given twice" % index)
        errors[index] = (code, class_event, every, text)

    for item in items:
        m = RANGE_ITEM.match(item)
        if m:
            first, last, class_event = int(m.group(1)), int(m.group(2)), int(m.group(3))
            entries = ENTRY.findall(m.group(4))
            if len(entries) != last - first + 1:
                raise ExtractError("indexes %d-%d list %d errors" % (first, last, len(entries)))
            for offset, (code, text, all_flag) in enumerate(entries):
                add(first + offset, int(code), class_event, 1 if all_flag else 0, text)
            continue
        singles = SINGLE_ITEM.findall(item)
        if not singles:
            raise ExtractError("unknown error table item: %r" % item)
        for index, code, text, klass in singles:
            class_event, every = parse_class(klass)
            add(int(index), int(code), class_event, every, text)
    if sorted(errors) != list(range(SCPI_ERROR_COUNT)):
        raise ExtractError("expected errors 0 to %d, found %d rows"
                           % (SCPI_ERROR_COUNT - 1, len(errors)))
    rows = [(n,) + errors[n] for n in range(SCPI_ERROR_COUNT)]
    codes = [row[1] for row in rows]
    if len(set(codes)) != len(codes):
        raise ExtractError("an SCPI error number appears twice")
    return rows


def identifier(text):
    """'Query INTERRUPTED' -> 'QueryInterrupted'; 'Save/recall memory lost' -> 'SaveRecallMemoryLost'."""
    words = re.findall(r"[A-Za-z0-9]+", text)
    return "".join(w[0].upper() + w[1:].lower() for w in words)


def error_names(rows):
    base = [identifier(row[4]) for row in rows]
    names = [name + str(abs(row[1])) if base.count(name) > 1 else name
             for name, row in zip(base, rows)]
    if len(set(names)) != len(names):
        raise ExtractError("error names are not unique")
    return names


def render(events, errors):
    out = []
    out.append("// scpi_status_tables.inc - the status event table and the SCPI error table.")
    out.append("//")
    out.append("// Generated by tools/extract_status_tables.py from the SCPI status and error")
    out.append("// reference; do not edit by hand, run the script again.")
    out.append("//")
    out.append("// NV_STATUS_EVENT(event, register set, bit mask, pulse, every record)")
    out.append("// NV_SCPI_ERROR(index, code, class event, every record, Name, \"text\")")
    out.append("// The negative error numbers and their texts are the SCPI standard's")
    out.append("// error/event list (SCPI-99); the positive ones are the instrument's own.")
    out.append("// Names repeat the text; a text used twice adds the error number.")
    out.append("// The includer defines both macros.")
    out.append("")
    for number, register_set, mask, pulse, every in events:
        out.append("NV_STATUS_EVENT(%d, %d, 0x%04X, %d, %d)" % (number, register_set, mask, pulse, every))
    out.append("")
    for (index, code, class_event, every, text), name in zip(errors, error_names(errors)):
        out.append('NV_SCPI_ERROR(%d, %d, %d, %d, %s, "%s")' % (index, code, class_event, every, name, text))
    return "\n".join(out) + "\n"


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    default_out = os.path.join(os.path.dirname(here), "src", "Host", "status", "scpi_status_tables.inc")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("reference", help="markdown text holding the two tables")
    parser.add_argument("-o", "--output", default=default_out, help="the .inc file to write")
    args = parser.parse_args(argv)
    with open(args.reference, encoding="utf-8") as f:
        lines = f.read().splitlines()
    try:
        events = extract_status_events(lines)
        errors = extract_scpi_errors(lines)
        text = render(events, errors)
    except ExtractError as e:
        print("extract_status_tables: %s" % e, file=sys.stderr)
        return 1
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(text)
    print("extract_status_tables: %d status events, %d SCPI errors -> %s"
          % (len(events), len(errors), args.output))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
