#!/usr/bin/python3
# nv3318_smoke_client.py - a VXI-11 session with the running instrument
# through pyvisa-py: identification, the error queue, a setting written and
# read back, then "SYST:COMM:VXI11 OFF" sent over the link it switches off.
#
# Usage: nv3318_smoke_client.py SECONDS   (how long to wait for the service)
# Prints one line per step; exit status 0 when every check held, 1 otherwise.
import sys
import time

import pyvisa

RESOURCE = "TCPIP::127.0.0.1::INSTR"


def open_when_served(rm, seconds):
    deadline = time.monotonic() + seconds
    while True:
        try:
            return rm.open_resource(RESOURCE, timeout=5000)
        except Exception as error:  # not served yet
            if time.monotonic() > deadline:
                raise SystemExit(f"FAIL: {RESOURCE} not served within {seconds} s: {error}")
            time.sleep(0.1)


def check(what, got, expected):
    print(f"{what} -> {got!r}")
    if got != expected:
        raise SystemExit(f"FAIL: {what}: expected {expected!r}")


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 20
    rm = pyvisa.ResourceManager("@py")
    inst = open_when_served(rm, seconds)
    inst.read_termination = "\n"
    inst.write_termination = "\n"

    idn = inst.query("*IDN?")
    print(f"*IDN? -> {idn!r}")
    fields = idn.split(",")
    if len(fields) != 4 or fields[1] != "NV3318":
        raise SystemExit("FAIL: *IDN? is not four fields naming the NV3318")
    check("SYST:ERR?", inst.query("SYST:ERR?"), '0,"No error"')
    inst.write("SYST:COMM:ETH:AUTO OFF")
    check("SYST:COMM:ETH:AUTO?", inst.query("SYST:COMM:ETH:AUTO?"), "0")
    inst.write("SYST:COMM:ETH:AUTO ON")
    check("SYST:COMM:ETH:AUTO?", inst.query("SYST:COMM:ETH:AUTO?"), "1")
    check("SYST:ERR?", inst.query("SYST:ERR?"), '0,"No error"')

    # The command stops the module that carries it: the write is answered,
    # what follows on this link answers or fails, and nothing serves after.
    inst.write("SYST:COMM:VXI11 OFF")
    print("SYST:COMM:VXI11 OFF -> written")
    try:
        inst.close()
    except Exception as error:
        print(f"close after OFF -> {type(error).__name__}")
    deadline = time.monotonic() + seconds
    while True:
        try:
            again = rm.open_resource(RESOURCE, timeout=2000)
            again.close()
        except Exception:
            print("new session after OFF -> refused")
            break
        if time.monotonic() > deadline:
            raise SystemExit("FAIL: the instrument still serves VXI-11 after SYST:COMM:VXI11 OFF")
        time.sleep(0.1)
    print("OK")


if __name__ == "__main__":
    main()
