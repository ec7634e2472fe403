#!/usr/bin/python3
"""Waits for a measurement through the status byte, not a long time-out.

    /usr/bin/python3 examples/wait_status.py [--resource RESOURCE]
                                             [--query QUERY] [--wait SECONDS]

Writes the query (default MEAS?) and then asks the status byte with the
VXI-11 read-status-byte call (pyvisa: read_stb), which the instrument answers
at once, even while the measurement runs. Bit 4 (MAV, message available, 16)
says the answer is ready: it is read then, so the read never waits. Bit 2
(the error queue is not empty, 4) without bit 4 says the query was refused
and no answer will come: the reason is read with SYST:ERR?. A program can do
other work between the polls, and keeps a short I/O time-out.

The status byte and the error queue are the interface's, shared by every
VXI-11 link: this reading of bit 2 holds while the program has the
instrument to itself. Another program's errors set bit 2 too (and the *CLS
below empties that program's errors as well).
"""

import argparse
import sys
import time

import pyvisa

MAV = 0x10  # status byte bit 4: an answer is waiting
EAV = 0x04  # status byte bit 2: the error queue is not empty


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--resource", default="TCPIP::127.0.0.1::INSTR",
                        help="VISA resource string (default %(default)s)")
    parser.add_argument("--query", default="MEAS?", help="the query (default %(default)s)")
    parser.add_argument("--wait", type=float, default=30,
                        help="seconds to wait for the answer at most (default %(default)s)")
    args = parser.parse_args()

    rm = pyvisa.ResourceManager("@py")
    inst = rm.open_resource(args.resource, timeout=2000)  # the short time-out is enough
    inst.read_termination = inst.write_termination = "\n"
    try:
        inst.write("*CLS")  # an empty error queue: bit 2 then means this query (no other client)
        inst.write(args.query)
        deadline = time.monotonic() + args.wait
        while True:
            status = inst.read_stb()
            if status & MAV:
                answer = inst.read()
                break
            if status & EAV:
                answer = None
                break
            if time.monotonic() > deadline:
                sys.exit("%s: no answer within %g s" % (args.query, args.wait))
            time.sleep(0.1)  # ... or do something useful ...
        if answer:
            print("%s -> %s" % (args.query, answer))
        else:
            # An empty answer (the query ran and failed) or none at all (it
            # was refused): either way the reason is in the error queue.
            errors = []
            while (error := inst.query("SYST:ERR?")) != '0,"No error"':
                errors.append(error)
            print("%s -> %s; %s" % (args.query, "empty answer" if answer == "" else "no answer",
                                    ", ".join(errors)))
    finally:
        inst.close()


if __name__ == "__main__":
    main()
