#!/usr/bin/python3
"""The NMR signal of the last measurement and its spectrum, drawn to a PNG.

    /usr/bin/python3 examples/plot_signal.py [--resource RESOURCE]
                                             [--points N] [--output FILE]

Measures once (MEAS?), reads the signal (FETCh:ARRay:NMRSignal?) and the
spectrum (FETCh:ARRay:SPECtrum?) in the binary format, and draws both with
matplotlib (Debian: python3-matplotlib) without a display (Agg).
"""

import argparse
import struct
import sys

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pyvisa  # noqa: E402


def query_block(inst, command):
    """The data of the definite-length block ("#6", six digits of length,
    the data) that answers COMMAND; empty when the instrument answered
    nothing (the reason is then in the error queue)."""
    inst.write(command)
    term = inst.read_termination
    inst.read_termination = None  # binary data: no end character
    try:
        raw = inst.read_raw()
    finally:
        inst.read_termination = term
    if not raw.startswith(b"#"):
        return b""
    digits = int(raw[1:2])
    length = int(raw[2:2 + digits])
    return raw[2 + digits:2 + digits + length]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--resource", default="TCPIP::127.0.0.1::INSTR",
                        help="VISA resource string (default %(default)s)")
    parser.add_argument("--points", type=int, default=256,
                        help="samples of the signal and of the spectrum (default %(default)s)")
    parser.add_argument("--output", default="signal.png", help="PNG file (default %(default)s)")
    args = parser.parse_args()

    rm = pyvisa.ResourceManager("@py")
    inst = rm.open_resource(args.resource, timeout=10000)
    inst.read_termination = inst.write_termination = "\n"
    try:
        field = inst.query("MEAS?")
        if not field:
            sys.exit("MEAS? answered nothing: %s" % inst.query("SYST:ERR?"))
        inst.write("FORM INT")
        try:
            signal = query_block(inst, "FETC:ARR:NMRS? %d" % args.points)
            spectrum = query_block(inst, "FETC:ARR:SPEC? %d" % args.points)
        finally:
            inst.write("FORM ASC")
        if not signal or not spectrum:
            sys.exit("no signal or spectrum: %s" % inst.query("SYST:ERR?"))
    finally:
        inst.close()

    # Signal: the sample period, then the samples; spectrum: its centre
    # frequency and resolution in hertz, then the values (32-bit floats,
    # least significant byte first).
    (period,) = struct.unpack("<f", signal[:4])
    samples = np.frombuffer(signal[4:], dtype="<f4")
    centre, resolution = struct.unpack("<2f", spectrum[:8])
    values = np.frombuffer(spectrum[8:], dtype="<f4")

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(8, 6))
    top.plot(np.arange(len(samples)) * period * 1e3, samples)
    top.set_xlabel("time / ms")
    top.set_ylabel("NMR signal")
    top.set_title("field %s" % field)
    offsets = (np.arange(len(values)) - len(values) // 2) * resolution
    bottom.plot((centre + offsets) / 1e3, values)
    bottom.set_xlabel("frequency / kHz")
    bottom.set_ylabel("spectrum")
    fig.tight_layout()
    fig.savefig(args.output)
    print("%s: %d signal samples, %d spectrum points" % (args.output, len(samples), len(values)))


if __name__ == "__main__":
    main()
