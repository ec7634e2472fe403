#!/usr/bin/python3
"""test_scpi_examples.py NV3318 TEXTS - the example answers of the SCPI
command reference are answers the instrument really gives: nv3318 is started
from the factory settings on a fresh instance, and a sample of queries whose
answer after a factory start does not depend on time or chance is sent over
VXI-11 (pyvisa-py); each answer must equal the "Example:" of its header in
the command texts file TEXTS (docs/scpi-commands.txt).

Run inside a network namespace of its own (tests/e2e/run_in_netns.sh).
Exit status 0 passed, 1 failed, 77 skipped (pyvisa-py missing).
"""

import os
import shutil
import sys
import tempfile

try:
    import pyvisa  # noqa: F401
    import pyvisa_py  # noqa: F401
except ImportError as missing:
    print(f"SKIP: python3-pyvisa and python3-pyvisa-py are needed: {missing}", file=sys.stderr)
    sys.exit(77)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from instrument_run import Failure, Instrument, check  # noqa: E402

# (header of the command texts, what to send): the query is sent in the
# order of the table, so an example that depends on an earlier one
# (*ESR? after the connection's first read) is placed after it.
SAMPLE = [
    ("*IDN?", "*IDN?"),
    ("*OPC?", "*OPC?"),
    ("*TST?", "*TST?"),
    ("SYSTem:VERSion?", "SYST:VERS?"),
    ("[CALCulate:]AVERage#:COUNt?", "AVER2:COUN?"),
    ("[CALCulate:]AVERage#:TCONtrol?", "AVER:TCON?"),
    ("CONFigure[:MEASure]:LEVel?", "CONF:MEAS:LEV?"),
    ("CONFigure[:MEASure]:BANDwidth?", "CONF:BAND?"),
    ("CONFigure:SEARch:FSTEp?", "CONF:SEAR:FSTE?"),
    ("CONFigure:TRACking[:LIMit]:HIGH?", "CONF:TRAC:HIGH?"),
    ("FORMat[:DATA]?", "FORM?"),
    ("OUTPut[:TRIGger]:WIDTh?", "OUTP:WIDT?"),
    ("[SOURce:]PULSe:WIDTh?", "PULS:WIDT?"),
    ("[SENSe:]SWEep:FREQuency?", "SWE:FREQ?"),
    ("STATus:OPERation:BIT11:ENABle?", "STAT:OPER:BIT11:ENAB?"),
    ("STATus:QUEStionable:PTRansition?", "STAT:QUES:PTR?"),
    ("SYSTem:COMMunicate:MODBus:NCONnections?", "SYST:COMM:MODB:NCON?"),
    ("TRIGger:SEQuence2:LEVel?", "TRIG:SEQ2:LEV?"),
    ("TRIGger[:SEQuence1]:TIMer?", "TRIG:TIM?"),
    ("UNIT:PPMReference?", "UNIT:PPMR?"),
    ("ROUTe:ESCan?", "ROUT:ESC?"),
    ("MEASure[:SCALar][:FLUX]?", "MEAS?"),
    ("ROUTe:PROBe:HALL[:CALibrated]?", "ROUT:PROB:HALL?"),
    ("ROUTe:PROBe:HALL:RAW?", "ROUT:PROB:HALL:RAW?"),
    ("ROUTe:PROBe:MINimum?", "ROUT:PROB:MIN? (@1)"),
    ("ROUTe:PROBe:MAXimum?", "ROUT:PROB:MAX? (@1)"),
    ("FETCh[:SCALar][:FLUX]?", "FETC?"),
    ("FETCh[:SCALar]:CHANnel?", "FETC:CHAN?"),
    ("ROUTe:CLOSe:STATe?", "ROUT:CLOS:STAT?"),
    ("SYSTem:CDATe?", "SYST:CDAT?"),
    ("SYSTem:MDATe?", "SYST:MDAT?"),
]


def examples(path):
    """The Example of every header of the command texts file."""
    found = {}
    header = None
    with open(path, encoding="utf-8") as texts:
        for line in texts:
            line = line.rstrip("\n")
            if line.startswith("== "):
                header = line[3:].strip()
            elif line.startswith("Example:") and header is not None:
                found[header] = line[len("Example:"):].strip()
    return found


def main():
    if len(sys.argv) != 3:
        print("usage: test_scpi_examples.py NV3318 TEXTS", file=sys.stderr)
        return 2
    documented = examples(sys.argv[2])
    work = tempfile.mkdtemp(prefix="nv3318-examples.")
    instrument = None
    try:
        # No saved settings: the start is a factory start.
        instrument = Instrument(sys.argv[1], os.path.join(work, "instance"), work).serve()
        mismatches = []
        for header, query in SAMPLE:
            if header not in documented:
                raise Failure(f"{header}: no Example in {sys.argv[2]}")
            answer = instrument.query(query)
            if answer != documented[header]:
                mismatches.append(f"{query}: the instrument answers {answer!r}, "
                                  f"the reference shows {documented[header]!r}")
        check(not mismatches, "every sampled example is the instrument's answer"
              + "".join("\n  " + m for m in mismatches))
        check(instrument.errors() == [], "the sample leaves no error")
        return 0
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        if instrument is not None:
            print(instrument.text()[-4000:], file=sys.stderr)
        return 1
    finally:
        if instrument is not None:
            instrument.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
