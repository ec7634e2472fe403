#!/usr/bin/python3
"""A series of measurements, each started by a bus trigger, written as CSV.

    /usr/bin/python3 examples/triggered_series.py [--resource RESOURCE]
                                                  [--channel N] [--count N]
                                                  [--output FILE]

Routes the measurement to one channel (ROUTe:CLOSe), sets the trigger source
to the bus (TRIGger:SOURce BUS) and then, for each point: INITiate arms the
measurement, *TRG starts it, FETCh? waits for its field and FETCh:TIMestamp?
gives its time stamp (microseconds since the instrument started). In a real
set-up the script changes something between INIT and *TRG (the magnet's
current, a sample's position): the measurement starts only at the trigger.
The trigger source is set back to what it was at the end. Without --output
the CSV goes to standard output.
"""

import argparse
import csv
import sys

import pyvisa


def errors(inst):
    """Empties the error queue; its entries, oldest first."""
    out = []
    while (error := inst.query("SYST:ERR?")) != '0,"No error"':
        out.append(error)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--resource", default="TCPIP::127.0.0.1::INSTR",
                        help="VISA resource string (default %(default)s)")
    parser.add_argument("--channel", type=int, default=1,
                        help="the probe's input (default %(default)s)")
    parser.add_argument("--count", type=int, default=5,
                        help="number of triggered measurements (default %(default)s)")
    parser.add_argument("--output", help="CSV file to write (default: standard output)")
    args = parser.parse_args()
    if args.count < 1:
        parser.error("--count must be at least 1")

    rm = pyvisa.ResourceManager("@py")
    # FETCh? waits for the measurement: a search and a measurement take a
    # few seconds.
    inst = rm.open_resource(args.resource, timeout=30000)
    inst.read_termination = inst.write_termination = "\n"
    out = open(args.output, "w", newline="") if args.output else sys.stdout
    source = inst.query("TRIG:SOUR?")
    try:
        errors(inst)  # start with an empty queue: what follows is ours
        inst.write("ROUT:CLOS (@%d)" % args.channel)
        inst.write("TRIG:SOUR BUS")
        if failed := errors(inst):
            sys.exit("routing or trigger set-up refused: %s" % ", ".join(failed))
        writer = csv.writer(out)
        writer.writerow(["point", "timestamp_us", "field", "unit"])
        for point in range(args.count):
            inst.write("INIT")
            # ... set the next point of the experiment here ...
            inst.write("*TRG")
            answer = inst.query("FETC?")
            if not answer:
                sys.exit("FETC? answered nothing: %s" % ", ".join(errors(inst)))
            value, unit = answer.split(" ")
            writer.writerow([point, int(inst.query("FETC:TIM?")), float(value), unit])
            out.flush()
    finally:
        inst.write("TRIG:SOUR %s" % source)
        if out is not sys.stdout:
            out.close()
        inst.close()


if __name__ == "__main__":
    main()
