#!/usr/bin/python3
# nv_scpi.py - sends SCPI messages to the instrument over VXI-11 (pyvisa-py)
# and prints the answers of the queries, one line each.
#
# Usage: nv_scpi.py [--wait SECONDS] HOST MESSAGE...
#   --wait   how long to keep trying to open the link (default 20 s): the
#            TCP/IP SCPI module comes and goes with the interface
# Each message may take 20 s: a new host name restarts the NetBIOS name
# server in the parser's thread, which waits 5 s for objections.
# A message that ends in "?" is a query; its answer is printed. Exit status
# 0, or 1 when the link cannot be opened in time or a message fails.
import sys
import time

import pyvisa


def main():
    args = sys.argv[1:]
    wait = 20.0
    if args[:1] == ["--wait"]:
        wait = float(args[1])
        args = args[2:]
    if not args:
        raise SystemExit("usage: nv_scpi.py [--wait SECONDS] HOST MESSAGE...")
    host, messages = args[0], args[1:]
    rm = pyvisa.ResourceManager("@py")
    deadline = time.monotonic() + wait
    while True:
        try:
            inst = rm.open_resource(f"TCPIP::{host}::INSTR", timeout=20000)
            break
        except Exception as error:  # not served (yet)
            if time.monotonic() > deadline:
                raise SystemExit(f"nv_scpi: {host} not served within {wait} s: {error}")
            time.sleep(0.1)
    inst.read_termination = "\n"
    inst.write_termination = "\n"
    try:
        for message in messages:
            if message.rstrip().endswith("?"):
                print(inst.query(message).strip())
            else:
                inst.write(message)
    finally:
        try:
            inst.close()
        except Exception:  # the link may be gone with a restart
            pass


if __name__ == "__main__":
    main()
