#!/usr/bin/python3
"""Continuous measuring: every new result with its time stamps, as CSV.

    /usr/bin/python3 examples/continuous.py [--resource RESOURCE] [--count N]
                                            [--poll SECONDS] [--output FILE]

Switches continuous measuring on (INITiate:CONTinuous ON: the instrument
measures again as soon as a measurement ends) and asks for the latest result
again and again with "FETCh?;:FETCh:TIMestamp?": both queries of one message
read the same measurement, and FETCh? answers at once with the latest one, so
most answers repeat a result already logged. A new result is told by its time
stamp (microseconds of the instrument's clock, in steps of 10 ms): each
measurement has a later one than the one before. Each row is the computer's
time (ISO 8601, UTC) when the new result was first seen, the instrument's
time stamp, the field and its unit. At the end continuous measuring is
switched off and the script waits until the running measurement has ended
(OPERation bit 10 clear), so that settings are taken again; a summary goes to
standard error. Routes channel 1 first when nothing is routed. Without
--output the CSV goes to standard output.
"""

import argparse
import csv
import datetime
import sys
import time

import pyvisa

OPER_INITIATED = 1 << 10  # STATus:OPERation:CONDition? bit 10: initiated


def errors(inst):
    """Empties the error queue; its entries, oldest first."""
    out = []
    while (error := inst.query("SYST:ERR?")) != '0,"No error"':
        out.append(error)
    return out


def stop(inst, seconds=10):
    """Continuous measuring off; returns once the last measurement ended."""
    inst.write("INIT:CONT OFF")
    deadline = time.monotonic() + seconds
    while int(inst.query("STAT:OPER:COND?")) & OPER_INITIATED:
        if time.monotonic() > deadline:
            inst.write("ABOR")
            break
        time.sleep(0.01)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--resource", default="TCPIP::127.0.0.1::INSTR",
                        help="VISA resource string (default %(default)s)")
    parser.add_argument("--count", type=int, default=20,
                        help="number of results to log (default %(default)s)")
    parser.add_argument("--poll", type=float, default=0.01,
                        help="seconds between two asks (default %(default)s)")
    parser.add_argument("--output", help="CSV file to write (default: standard output)")
    args = parser.parse_args()
    if args.count < 1:
        parser.error("--count must be at least 1")
    if args.poll < 0:
        parser.error("--poll must not be negative")

    rm = pyvisa.ResourceManager("@py")
    # The first result comes after the instrument set the measurement up
    # (a search): a few seconds.
    inst = rm.open_resource(args.resource, timeout=30000)
    inst.read_termination = inst.write_termination = "\n"
    out = open(args.output, "w", newline="") if args.output else sys.stdout
    try:
        errors(inst)  # start with an empty queue: what follows is ours
        if inst.query("ROUT:CLOS:STAT?") == "(@)":
            inst.write("ROUT:CLOS (@1)")
        inst.write("INIT:CONT ON")
        if failed := errors(inst):
            sys.exit("continuous measuring refused: %s" % ", ".join(failed))
        writer = csv.writer(out)
        writer.writerow(["time", "timestamp_us", "field", "unit"])
        last = None     # the time stamp of the result logged last
        results = repeats = 0
        first = newest = 0.0       # when the first and the last result came
        first_stamp = 0
        while results < args.count:
            answer = inst.query("FETC?;:FETC:TIM?")
            field, _, stamp = answer.partition(";")
            if not field or not stamp:
                # No result: the measurement failed; the reason is queued.
                sys.exit("FETC? answered nothing: %s" % ", ".join(errors(inst)))
            if stamp == last:
                repeats += 1
                time.sleep(args.poll)
                continue
            newest = time.monotonic()
            if results == 0:
                first, first_stamp = newest, int(stamp)
            now = datetime.datetime.now(datetime.timezone.utc)
            value, unit = field.split(" ")
            writer.writerow([now.isoformat(timespec="milliseconds"), int(stamp),
                             float(value), unit])
            out.flush()
            last = stamp
            results += 1
        if results > 1:
            print("%d results, %.1f per second after the first (%.0f ms apart on the"
                  " instrument's clock); %d answers repeated one"
                  % (results, (results - 1) / (newest - first),
                     (int(last) - first_stamp) / 1000 / (results - 1), repeats),
                  file=sys.stderr)
    finally:
        stop(inst)
        if out is not sys.stdout:
            out.close()
        inst.close()


if __name__ == "__main__":
    main()
