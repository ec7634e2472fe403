#!/usr/bin/python3
"""A series of field measurements with their time stamps, written as CSV.

    /usr/bin/python3 examples/measure.py [--resource RESOURCE] [--count N]
                                         [--output FILE]

Each row is the computer's time (ISO 8601, UTC) when the answer arrived,
the instrument's time stamp of the measurement (FETCh:TIMestamp?), the
value and its unit. Without --output the CSV goes to standard output.
"""

import argparse
import csv
import datetime
import sys

import pyvisa


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--resource", default="TCPIP::127.0.0.1::INSTR",
                        help="VISA resource string (default %(default)s)")
    parser.add_argument("--count", type=int, default=5,
                        help="number of measurements (default %(default)s)")
    parser.add_argument("--output", help="CSV file to write (default: standard output)")
    args = parser.parse_args()
    if args.count < 1:
        parser.error("--count must be at least 1")

    rm = pyvisa.ResourceManager("@py")
    # A measurement searches the resonance first and takes a few seconds.
    inst = rm.open_resource(args.resource, timeout=30000)
    inst.read_termination = inst.write_termination = "\n"
    out = open(args.output, "w", newline="") if args.output else sys.stdout
    try:
        writer = csv.writer(out)
        writer.writerow(["time", "timestamp", "field", "unit"])
        for _ in range(args.count):
            answer = inst.query("MEAS?")
            if not answer:
                # An empty answer: the reason is in the error queue.
                sys.exit("MEAS? answered nothing: %s" % inst.query("SYST:ERR?"))
            value, unit = answer.split(" ")
            stamp = inst.query("FETC:TIM?")
            now = datetime.datetime.now(datetime.timezone.utc)
            writer.writerow([now.isoformat(timespec="milliseconds"), int(stamp),
                             float(value), unit])
            out.flush()
    finally:
        if out is not sys.stdout:
            out.close()
        inst.close()


if __name__ == "__main__":
    main()
