#!/usr/bin/python3
"""The NMR signal of a measurement and its spectrum, drawn to a PNG.

    /usr/bin/python3 examples/plot_signal.py [--resource RESOURCE]
                                             [--output FILE]

Measures once (MEAS?), reads the whole recorded signal
(FETCh:ARRay:NMRSignal?), the spectrum around the resonance
(FETCh:ARRay:SPECtrum?) and the intermediate frequency (FETCh:IFRequency?)
and draws them with matplotlib (Debian: python3-matplotlib) without a
display (Agg). The signal is the probe's free induction decay after the
receiver has mixed it down from the resonance to the intermediate frequency
(100 kHz): the oscillation seen is that frequency, the envelope the decay.
The PNG goes to --output (default signal.png in the current directory).
From another script, figure() gives the matplotlib figure itself.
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


def drain_errors(inst):
    """Every entry of the error queue, read so that none is left for the
    next client (the queue is shared by every link of the interface)."""
    entries = []
    while True:
        entry = inst.query("SYST:ERR?")
        if entry.split(",", 1)[0] in ("0", "+0"):
            return entries
        entries.append(entry)


def longest(inst, command, most):
    """The data of COMMAND with the largest count the instrument has: the
    count starts at the largest the command takes (`most`) and is halved
    while the answer is empty (fewer values than asked for: 204 "Data not
    all available", read from the queue each time)."""
    count = most
    while count >= 1:
        data = query_block(inst, "%s %d" % (command, count))
        if data:
            return data
        drain_errors(inst)
        count //= 2
    return b""


def figure(field, if_hz, signal, spectrum):
    """The figure: the signal over time above, the spectrum below.

    signal: the block of FETCh:ARRay:NMRSignal? (sample period, samples in
    volts); spectrum: the block of FETCh:ARRay:SPECtrum? (centre frequency
    and resolution in hertz, then the values); 32-bit floats, least
    significant byte first."""
    (period,) = struct.unpack("<f", signal[:4])
    samples = np.frombuffer(signal[4:], dtype="<f4")
    centre, resolution = struct.unpack("<2f", spectrum[:8])
    values = np.frombuffer(spectrum[8:], dtype="<f4")

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(8, 6))
    top.plot(np.arange(len(samples)) * period * 1e3, samples, linewidth=0.6)
    top.set_xlabel("time after the pulse / ms")
    top.set_ylabel("NMR signal / V")
    top.set_title("%s: free induction decay mixed down to the %g kHz intermediate frequency"
                  % (field, if_hz / 1e3), fontsize="medium")
    offsets = (np.arange(len(values)) - len(values) // 2) * resolution
    bottom.plot((centre + offsets) / 1e3, values)
    bottom.set_xlabel("frequency (intermediate frequency) / kHz")
    bottom.set_ylabel("power spectrum / arbitrary units")
    bottom.set_title("spectrum around the resonance, %d points %g Hz apart"
                     % (len(values), resolution), fontsize="medium")
    fig.tight_layout()
    return fig


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--resource", default="TCPIP::127.0.0.1::INSTR",
                        help="VISA resource string (default %(default)s)")
    parser.add_argument("--output", default="signal.png",
                        help="PNG file to write (default %(default)s, in the current directory)")
    args = parser.parse_args()

    rm = pyvisa.ResourceManager("@py")
    inst = rm.open_resource(args.resource, timeout=30000)
    inst.read_termination = inst.write_termination = "\n"
    try:
        field = inst.query("MEAS?")
        if not field:
            sys.exit("MEAS? answered nothing: %s" % "; ".join(drain_errors(inst)))
        if_hz = float(inst.query("FETC:IFR?").split(" ")[0])
        inst.write("FORM INT")
        try:
            # the largest counts the command reference gives
            signal = longest(inst, "FETC:ARR:NMRS?", 4096)
            spectrum = longest(inst, "FETC:ARR:SPEC?", 512)
        finally:
            inst.write("FORM ASC")
        if not signal or not spectrum:
            sys.exit("no signal or spectrum: %s" % "; ".join(drain_errors(inst)))
    finally:
        inst.close()

    fig = figure(field, if_hz, signal, spectrum)
    fig.savefig(args.output)
    print("%s: %d signal samples, %d spectrum points" % (args.output, (len(signal) - 4) // 4,
                                                         (len(spectrum) - 8) // 4))


if __name__ == "__main__":
    main()
