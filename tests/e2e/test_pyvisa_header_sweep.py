#!/usr/bin/python3
"""Every one of the instrument's command headers once, through pyvisa-py
(TCPIP::127.0.0.1::INSTR), against the running instrument on the board of
sweep_board.scenario (a multiplexer with a probe on port 1 and a camera on
port 3): the query form where the header has one, a valid argument for a
setting (the value its query reported, so the instrument's state stays as
it was). Every query is answered (no time-out), the instrument keeps
serving, no value reports "nan", and the error queue after each header
holds only the errors named for it in the table.

Three headers end the instrument's run by their nature: *RST (restart),
SYSTem:POFF (power off) and DIAGnostic:UPGRade (the boot loader's upgrade
mode). `--ending NV3318` runs those, each against an instrument of its own
that this script starts (inside a network namespace of the caller's), and
checks that the instrument ends with the exit status of that action, in
time. Without it the sweep runs against the served instrument
(tests/e2e/with_instrument.sh starts it).

A watchdog ends the run after NV_E2E_SECONDS (default 240). Exit status 77
(a skip) without pyvisa-py.
"""

import contextlib
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import test_pyvisa as base  # exits 77 without pyvisa-py
import pyvisa

HERE = os.path.dirname(os.path.abspath(__file__))
PATTERNS = os.path.join(HERE, "..", "..", "src", "Host", "scpi", "scpi_commands.inc")

DATA_NOT_ALL_AVAILABLE = '204,"Data not all available"'
SETTINGS_CONFLICT = '-221,"Settings conflict"'

USER_FILE = "/yaffs/user/sweep.bin"

# Answers that are texts or bytes rather than values: the log, the help
# texts, files and device memory.
TEXT_ANSWERS = {"DIAGnostic:LOG[:DATA]?", "SYSTem:HELP:HEADers?", "SYSTem:HELP:SYNTax?",
                "MMEMory:DATA?", "ROUTe:MMEMory:DATA?", "MMEMory[:CATalog]?"}


def command_patterns():
    """The patterns in command-index order, from the command table."""
    with open(PATTERNS, encoding="ascii") as table:
        return re.findall(r'^NV_SCPI_COMMAND\(\w+, "([^"]*)",', table.read(), re.M)


def command_rows():
    """The number of rows of the command table, however a row is written."""
    with open(PATTERNS, encoding="ascii") as table:
        return len(re.findall(r'^\s*NV_SCPI_COMMAND\s*\(', table.read(), re.M))


# One step per header: (pattern, how, message, errors allowed after it).
#   "query"   the message is a query; its answer is read
#   "command" the message has no answer
#   "echo"    the message is the setting's query: its answer is sent back
#             as the setting's argument (pattern of the setting)
#   "block"   the message is a query of a channel whose answer is a
#             definite-length block: the block is sent back to that channel
#             with the setting
# Steps without a pattern prepare the next ones: a setting that is not the
# header swept, a wait until the trigger system waits for its trigger, or
# until it is idle again, or until the scan finds the devices again.
SWEEP = (
    # IEEE 488.2 common commands (*RST: --ending)
    ("*CLS", "command", "*CLS", ()),
    ("*ESE?", "query", "*ESE?", ()),
    ("*ESE", "echo", "*ESE?", ()),
    ("*ESR?", "query", "*ESR?", ()),
    ("*IDN?", "query", "*IDN?", ()),
    ("*OPC", "command", "*OPC", ()),
    ("*OPC?", "query", "*OPC?", ()),
    ("*SRE?", "query", "*SRE?", ()),
    ("*SRE", "echo", "*SRE?", ()),
    ("*STB?", "query", "*STB?", ()),
    ("*TST?", "query", "*TST?", ()),
    ("*WAI", "command", "*WAI", ()),
    ("SYSTem:ERRor[:NEXT]?", "query", "SYST:ERR?", ()),
    ("SYSTem:VERSion?", "query", "SYST:VERS?", ()),
    ("SYSTem:HELP:HEADers?", "query", "SYST:HELP:HEAD?", ()),
    ("SYSTem:HELP:SYNTax?", "query", "SYST:HELP:SYNT? UNIT:PPMR", ()),
    # STATus
    ("STATus:OPERation[:EVENt]?", "query", "STAT:OPER?", ()),
    ("STATus:OPERation:CONDition?", "query", "STAT:OPER:COND?", ()),
    ("STATus:OPERation:ENABle?", "query", "STAT:OPER:ENAB?", ()),
    ("STATus:OPERation:ENABle", "echo", "STAT:OPER:ENAB?", ()),
    ("STATus:QUEStionable[:EVENt]?", "query", "STAT:QUES?", ()),
    ("STATus:QUEStionable:CONDition?", "query", "STAT:QUES:COND?", ()),
    ("STATus:QUEStionable:ENABle?", "query", "STAT:QUES:ENAB?", ()),
    ("STATus:QUEStionable:ENABle", "echo", "STAT:QUES:ENAB?", ()),
    ("STATus:PRESet", "command", "STAT:PRES", ()),
    ("STATus:OPERation:NTRansition?", "query", "STAT:OPER:NTR?", ()),
    ("STATus:OPERation:NTRansition", "echo", "STAT:OPER:NTR?", ()),
    ("STATus:OPERation:PTRansition?", "query", "STAT:OPER:PTR?", ()),
    ("STATus:OPERation:PTRansition", "echo", "STAT:OPER:PTR?", ()),
    ("STATus:OPERation:BIT11[:EVENt]?", "query", "STAT:OPER:BIT11?", ()),
    ("STATus:OPERation:BIT11:CONDition?", "query", "STAT:OPER:BIT11:COND?", ()),
    ("STATus:OPERation:BIT11:ENABle?", "query", "STAT:OPER:BIT11:ENAB?", ()),
    ("STATus:OPERation:BIT11:ENABle", "echo", "STAT:OPER:BIT11:ENAB?", ()),
    ("STATus:OPERation:BIT11:NTRansition?", "query", "STAT:OPER:BIT11:NTR?", ()),
    ("STATus:OPERation:BIT11:NTRansition", "echo", "STAT:OPER:BIT11:NTR?", ()),
    ("STATus:OPERation:BIT11:PTRansition?", "query", "STAT:OPER:BIT11:PTR?", ()),
    ("STATus:OPERation:BIT11:PTRansition", "echo", "STAT:OPER:BIT11:PTR?", ()),
    ("STATus:OPERation:BIT12[:EVENt]?", "query", "STAT:OPER:BIT12?", ()),
    ("STATus:OPERation:BIT12:CONDition?", "query", "STAT:OPER:BIT12:COND?", ()),
    ("STATus:OPERation:BIT12:ENABle?", "query", "STAT:OPER:BIT12:ENAB?", ()),
    ("STATus:OPERation:BIT12:ENABle", "echo", "STAT:OPER:BIT12:ENAB?", ()),
    ("STATus:OPERation:BIT12:NTRansition?", "query", "STAT:OPER:BIT12:NTR?", ()),
    ("STATus:OPERation:BIT12:NTRansition", "echo", "STAT:OPER:BIT12:NTR?", ()),
    ("STATus:OPERation:BIT12:PTRansition?", "query", "STAT:OPER:BIT12:PTR?", ()),
    ("STATus:OPERation:BIT12:PTRansition", "echo", "STAT:OPER:BIT12:PTR?", ()),
    ("STATus:QUEStionable:NTRansition?", "query", "STAT:QUES:NTR?", ()),
    ("STATus:QUEStionable:NTRansition", "echo", "STAT:QUES:NTR?", ()),
    ("STATus:QUEStionable:PTRansition?", "query", "STAT:QUES:PTR?", ()),
    ("STATus:QUEStionable:PTRansition", "echo", "STAT:QUES:PTR?", ()),
    ("STATus:QUEStionable:BIT12[:EVENt]?", "query", "STAT:QUES:BIT12?", ()),
    ("STATus:QUEStionable:BIT12:CONDition?", "query", "STAT:QUES:BIT12:COND?", ()),
    ("STATus:QUEStionable:BIT12:ENABle?", "query", "STAT:QUES:BIT12:ENAB?", ()),
    ("STATus:QUEStionable:BIT12:ENABle", "echo", "STAT:QUES:BIT12:ENAB?", ()),
    ("STATus:QUEStionable:BIT12:NTRansition?", "query", "STAT:QUES:BIT12:NTR?", ()),
    ("STATus:QUEStionable:BIT12:NTRansition", "echo", "STAT:QUES:BIT12:NTR?", ()),
    ("STATus:QUEStionable:BIT12:PTRansition?", "query", "STAT:QUES:BIT12:PTR?", ()),
    ("STATus:QUEStionable:BIT12:PTRansition", "echo", "STAT:QUES:BIT12:PTR?", ()),
    # Settings of the measurement, read and written back
    ("[CALCulate:]AVERage#:COUNt?", "query", "AVER:COUN?", ()),
    ("[CALCulate:]AVERage#:COUNt", "echo", "AVER:COUN?", ()),
    ("[CALCulate:]AVERage#[:STATe]?", "query", "AVER?", ()),
    ("[CALCulate:]AVERage#[:STATe]", "echo", "AVER?", ()),
    ("[CALCulate:]AVERage#:TCONtrol?", "query", "AVER:TCON?", ()),
    ("[CALCulate:]AVERage#:TCONtrol", "echo", "AVER:TCON?", ()),
    ("CONFigure?", "query", "CONF?", ()),
    ("CONFigure[:MEASure]:MODE?", "query", "CONF:MODE?", ()),
    ("CONFigure[:MEASure]:MODE", "echo", "CONF:MODE?", ()),
    ("CONFigure[:MEASure]:REJect?", "query", "CONF:REJ?", ()),
    ("CONFigure[:MEASure]:REJect", "echo", "CONF:REJ?", ()),
    ("CONFigure[:MEASure]:LEVel?", "query", "CONF:LEV?", ()),
    ("CONFigure[:MEASure]:LEVel", "echo", "CONF:LEV?", ()),
    ("CONFigure[:MEASure]:BANDwidth?", "query", "CONF:BAND?", ()),
    ("CONFigure[:MEASure]:BANDwidth", "echo", "CONF:BAND?", ()),
    ("CONFigure[:MEASure]:POINts?", "query", "CONF:POIN?", ()),
    ("CONFigure[:MEASure]:POINts", "echo", "CONF:POIN?", ()),
    ("CONFigure[:MEASure]:HYSTeresis?", "query", "CONF:HYST?", ()),
    ("CONFigure[:MEASure]:HYSTeresis", "echo", "CONF:HYST?", ()),
    ("CONFigure:PROBe:MODE?", "query", "CONF:PROB:MODE?", ()),
    ("CONFigure:PROBe:MODE", "echo", "CONF:PROB:MODE?", ()),
    ("CONFigure:PROBe:MATChing?", "query", "CONF:PROB:MATC?", ()),
    ("CONFigure:PROBe:MATChing", "echo", "CONF:PROB:MATC?", ()),
    ("CONFigure:PROBe:TUNing?", "query", "CONF:PROB:TUN?", ()),
    ("CONFigure:PROBe:TUNing", "echo", "CONF:PROB:TUN?", ()),
    ("CONFigure:SEARch:LEVel?", "query", "CONF:SEAR:LEV?", ()),
    ("CONFigure:SEARch:LEVel", "echo", "CONF:SEAR:LEV?", ()),
    ("CONFigure:SEARch:FSTEp?", "query", "CONF:SEAR:FSTE?", ()),
    ("CONFigure:SEARch:FSTEp", "echo", "CONF:SEAR:FSTE?", ()),
    ("CONFigure:SEARch:MODE?", "query", "CONF:SEAR:MODE?", ()),
    ("CONFigure:SEARch:MODE", "echo", "CONF:SEAR:MODE?", ()),
    ("CONFigure:SEARch:HALLenable?", "query", "CONF:SEAR:HALL?", ()),
    ("CONFigure:SEARch:HALLenable", "echo", "CONF:SEAR:HALL?", ()),
    ("CONFigure:SEARch[:LIMit]:HIGH?", "query", "CONF:SEAR:HIGH?", ()),
    ("CONFigure:SEARch[:LIMit]:HIGH", "echo", "CONF:SEAR:HIGH?", ()),
    ("CONFigure:SEARch[:LIMit]:LOW?", "query", "CONF:SEAR:LOW?", ()),
    ("CONFigure:SEARch[:LIMit]:LOW", "echo", "CONF:SEAR:LOW?", ()),
    ("CONFigure:SEARch[:LIMit]:VALue?", "query", "CONF:SEAR:VAL?", ()),
    ("CONFigure:SEARch[:LIMit]:VALue", "echo", "CONF:SEAR:VAL?", ()),
    ("CONFigure:TRACking[:LIMit]:HIGH?", "query", "CONF:TRAC:HIGH?", ()),
    ("CONFigure:TRACking[:LIMit]:HIGH", "echo", "CONF:TRAC:HIGH?", ()),
    ("CONFigure:TRACking[:LIMit]:LOW?", "query", "CONF:TRAC:LOW?", ()),
    ("CONFigure:TRACking[:LIMit]:LOW", "echo", "CONF:TRAC:LOW?", ()),
    ("CONFigure:TRACking:HYSTeresis?", "query", "CONF:TRAC:HYST?", ()),
    ("CONFigure:TRACking:HYSTeresis", "echo", "CONF:TRAC:HYST?", ()),
    ("FORMat[:DATA]?", "query", "FORM?", ()),
    ("FORMat[:DATA]", "echo", "FORM?", ()),
    ("INPut:CLOCk[:SOURce]?", "query", "INP:CLOC?", ()),
    ("INPut:CLOCk[:SOURce]", "echo", "INP:CLOC?", ()),
    ("OUTPut[:TRIGger][:STATe]?", "query", "OUTP?", ()),
    ("OUTPut[:TRIGger][:STATe]", "echo", "OUTP?", ()),
    ("OUTPut[:TRIGger]:SHAPe?", "query", "OUTP:SHAP?", ()),
    ("OUTPut[:TRIGger]:SHAPe", "echo", "OUTP:SHAP?", ()),
    ("OUTPut[:TRIGger]:POLarity?", "query", "OUTP:POL?", ()),
    ("OUTPut[:TRIGger]:POLarity", "echo", "OUTP:POL?", ()),
    ("OUTPut[:TRIGger]:WIDTh?", "query", "OUTP:WIDT?", ()),
    ("OUTPut[:TRIGger]:WIDTh", "echo", "OUTP:WIDT?", ()),
    ("OUTPut[:TRIGger]:DELay?", "query", "OUTP:DEL?", ()),
    ("OUTPut[:TRIGger]:DELay", "echo", "OUTP:DEL?", ()),
    ("OUTPut[:TRIGger]:IMMediate", "command", "OUTP:IMM", ()),
    ("[SENSe:]SWEep[:MODE]?", "query", "SWE?", ()),
    ("[SENSe:]SWEep[:MODE]", "echo", "SWE?", ()),
    ("[SENSe:]SWEep:OFFSet:TIME?", "query", "SWE:OFFS:TIME?", ()),
    ("[SENSe:]SWEep:OFFSet:TIME", "echo", "SWE:OFFS:TIME?", ()),
    ("[SENSe:]SWEep:TIME?", "query", "SWE:TIME?", ()),
    ("[SENSe:]SWEep:TIME", "echo", "SWE:TIME?", ()),
    ("[SENSe:]SWEep:FREQuency?", "query", "SWE:FREQ?", ()),
    ("[SENSe:]SWEep:FREQuency", "echo", "SWE:FREQ?", ()),
    ("[SOURce:]PULSe[:MODE]?", "query", "PULS?", ()),
    ("[SOURce:]PULSe[:MODE]", "echo", "PULS?", ()),
    ("[SOURce:]PULSe:PERiod?", "query", "PULS:PER?", ()),
    ("[SOURce:]PULSe:PERiod", "echo", "PULS:PER?", ()),
    ("[SOURce:]PULSe:WIDTh?", "query", "PULS:WIDT?", ()),
    ("[SOURce:]PULSe:WIDTh", "echo", "PULS:WIDT?", ()),
    ("TRIGger[:SEQuence1]:COUNt?", "query", "TRIG:COUN?", ()),
    ("TRIGger[:SEQuence1]:COUNt", "echo", "TRIG:COUN?", ()),
    ("TRIGger[:SEQuence1]:SLOPe?", "query", "TRIG:SLOP?", ()),
    ("TRIGger[:SEQuence1]:SLOPe", "echo", "TRIG:SLOP?", ()),
    ("TRIGger[:SEQuence1]:SOURce?", "query", "TRIG:SOUR?", ()),
    ("TRIGger[:SEQuence1]:SOURce", "echo", "TRIG:SOUR?", ()),
    ("TRIGger[:SEQuence1]:TIMer?", "query", "TRIG:TIM?", ()),
    ("TRIGger[:SEQuence1]:TIMer", "echo", "TRIG:TIM?", ()),
    ("TRIGger:SEQuence2:LEVel?", "query", "TRIG:SEQ2:LEV?", ()),
    ("TRIGger:SEQuence2:LEVel", "echo", "TRIG:SEQ2:LEV?", ()),
    ("TRIGger:SEQuence2:SLOPe?", "query", "TRIG:SEQ2:SLOP?", ()),
    ("TRIGger:SEQuence2:SLOPe", "echo", "TRIG:SEQ2:SLOP?", ()),
    ("UNIT?", "query", "UNIT?", ()),
    ("UNIT", "echo", "UNIT?", ()),
    ("UNIT:ALL?", "query", "UNIT:ALL?", ()),
    ("UNIT:PPMReference?", "query", "UNIT:PPMR?", ()),
    ("UNIT:PPMReference", "echo", "UNIT:PPMR?", ()),
    # Routing, topology and the devices
    ("ROUTe:CLOSe", "command", "ROUT:CLOS (@1!1)", ()),
    ("ROUTe:CLOSe:STATe?", "query", "ROUT:CLOS:STAT?", ()),
    ("ROUTe:CLOSe:ACTive?", "query", "ROUT:CLOS:ACT?", ()),
    ("ROUTe:CLOSe:LLISt[:STATe]?", "query", "ROUT:CLOS:LLIS?", ()),
    ("ROUTe:CLOSe:LLISt[:STATe]", "echo", "ROUT:CLOS:LLIS?", ()),
    ("ROUTe:ESCan?", "query", "ROUT:ESC?", ()),
    ("ROUTe:PROBe:SCAN?", "query", "ROUT:PROB:SCAN?", ()),
    ("ROUTe:PROBe:MODel?", "query", "ROUT:PROB:MOD? (@1,1!1,1!3,1!3!2)", ()),
    ("ROUTe:PROBe:SERialno?", "query", "ROUT:PROB:SER? (@1,1!1,1!3,1!3!2)", ()),
    ("ROUTe:PROBe:DESignation?", "query", "ROUT:PROB:DES? (@1!1,1!3!2)", ()),
    ("ROUTe:PROBe:MINimum?", "query", "ROUT:PROB:MIN? (@1!1,1!3!1)", ()),
    ("ROUTe:PROBe:MAXimum?", "query", "ROUT:PROB:MAX? (@1!1,1!3!3)", ()),
    ("ROUTe:PROBe:HALL[:CALibrated]?", "query", "ROUT:PROB:HALL?", ()),
    ("ROUTe:PROBe:HALL:RAW?", "query", "ROUT:PROB:HALL:RAW?", ()),
    ("ROUTe:MMEMory:DATA?", "query", "ROUT:MMEM:DATA? (@1!1)", ()),
    ("ROUTe:MMEMory:NORMalization?", "query", "ROUT:MMEM:NORM? (@1!3)", ()),
    ("ROUTe:MMEMory:NORMalization", "block", "ROUT:MMEM:NORM? (@1!3)", ()),
    ("ROUTe:LOWLevel?", "query", "ROUT:LOWL? #12\x02\x00", ()),
    # A device's memory written: the peripherals are read again, the
    # selection is gone.
    ("ROUTe:MMEMory:DATA", "block", "ROUT:MMEM:DATA? (@1!1)", ()),
    (None, "scan", "(@1!1,1!3,1!3!1,1!3!2,1!3!3)", ()),
    (None, "command", "ROUT:CLOS (@1!1)", ()),
    # Measurements: armed, triggered by the bus, fetched; measured
    (None, "command", "TRIG:SOUR BUS", ()),
    ("INITiate[:IMMediate][:ALL]", "command", "INIT", ()),
    (None, "trigger wait", "", ()),
    ("*TRG", "command", "*TRG", ()),
    ("FETCh[:SCALar][:FLUX]?", "query", "FETC?", ()),
    ("FETCh[:SCALar]:SIGMa?", "query", "FETC:SIGM?", ()),
    ("FETCh[:SCALar]:UNIFormity?", "query", "FETC:UNIF?", ()),
    ("FETCh[:SCALar]:CHANnel?", "query", "FETC:CHAN?", ()),
    ("FETCh[:SCALar]:TIMestamp?", "query", "FETC:TIM?", ()),
    ("FETCh[:SCALar]:STATus?", "query", "FETC:STAT?", ()),
    ("FETCh[:SCALar]:VLMeasurements?", "query", "FETC:VLM?", ()),
    ("FETCh[:SCALar]:IFRequency?", "query", "FETC:IFR?", ()),
    ("FETCh[:SCALar]:RELaxation?", "query", "FETC:REL?", ()),
    ("FETCh[:SCALar]:RFFRequency?", "query", "FETC:RFFR?", ()),
    ("FETCh[:SCALar]:SPRogress?", "query", "FETC:SPR?", ()),
    ("FETCh:ARRay[:FLUX]?", "query", "FETC:ARR? 1", ()),
    ("FETCh:ARRay:SIGMa?", "query", "FETC:ARR:SIGM? 1", ()),
    ("FETCh:ARRay:UNIFormity?", "query", "FETC:ARR:UNIF? 1", ()),
    ("FETCh:ARRay:CHANnel?", "query", "FETC:ARR:CHAN? 1", ()),
    ("FETCh:ARRay:TIMestamp?", "query", "FETC:ARR:TIM? 1", ()),
    ("FETCh:ARRay:STATus?", "query", "FETC:ARR:STAT? 1", ()),
    ("FETCh:ARRay:VLMeasurements?", "query", "FETC:ARR:VLM? 1", ()),
    ("FETCh:ARRay:NMRSignal?", "query", "FETC:ARR:NMRS? 4", ()),
    ("FETCh:ARRay:FFTBuffer?", "query", "FETC:ARR:FFTB? 4", ()),
    ("FETCh:ARRay:SPECtrum?", "query", "FETC:ARR:SPEC? 4", ()),
    ("FETCh:ARRay:FIT?", "query", "FETC:ARR:FIT? 4", ()),
    (None, "idle", "", ()),
    (None, "command", "TRIG:SOUR IMM", ()),
    ("ABORt", "command", "ABOR", ()),
    ("INITiate[:IMMediate]:CONTinuous?", "query", "INIT:CONT?", ()),
    ("INITiate[:IMMediate]:CONTinuous", "echo", "INIT:CONT?", ()),
    ("MEASure[:SCALar][:FLUX]?", "query", "MEAS? 1.0,6,(@1!1)", ()),
    (None, "idle", "", ()),
    ("MEASure:ARRay[:FLUX]?", "query", "MEAS:ARR? 1,1.0,6,(@1!1)", ()),
    (None, "idle", "", ()),
    ("READ[:SCALar][:FLUX]?", "query", "READ?", ()),
    (None, "idle", "", ()),
    ("READ:ARRay[:FLUX]?", "query", "READ:ARR? 1", ()),
    (None, "idle", "", ()),
    # Files
    ("MMEMory[:CATalog]?", "query", "MMEM?", ()),
    ("MMEMory:DATA", "command", "MMEM:DATA '%s',#15sweep" % USER_FILE, ()),
    ("MMEMory:DATA?", "query", "MMEM:DATA? '%s'" % USER_FILE, ()),
    ("MMEMory:DELete", "command", "MMEM:DEL '%s'" % USER_FILE, ()),
    ("MMEMory:STORe[:STATe]", "command", "MMEM:STOR 0,'sweep.xml',MEAS", ()),
    ("MMEMory:LOAD[:STATe]", "command",
     "MMEM:LOAD 0,'/yaffs/settings/measure_parms/sweep.xml'", ()),
    ("DIAGnostic:LOG[:DATA]?", "query", "DIAG:LOG?", ()),
    # System (SYSTem:POFF: --ending)
    ("SYSTem:TEMPerature?", "query", "SYST:TEMP?", ()),
    ("SYSTem:CDATe?", "query", "SYST:CDAT?", ()),
    ("SYSTem:MDATe?", "query", "SYST:MDAT?", ()),
    ("SYSTem:LOCK:REQuest?", "query", "SYST:LOCK:REQ?", ()),
    ("SYSTem:LOCK:RELease", "command", "SYST:LOCK:REL", ()),
    ("SYSTem:COMMunicate:ETHernet[:ENABle]?", "query", "SYST:COMM:ETH?", ()),
    ("SYSTem:COMMunicate:ETHernet[:ENABle]", "echo", "SYST:COMM:ETH?", ()),
    ("SYSTem:COMMunicate:ETHernet:IDENtifier?", "query", "SYST:COMM:ETH:IDEN?", ()),
    ("SYSTem:COMMunicate:ETHernet:IDENtifier", "echo", "SYST:COMM:ETH:IDEN?", ()),
    ("SYSTem:COMMunicate:ETHernet:AUTO?", "query", "SYST:COMM:ETH:AUTO?", ()),
    ("SYSTem:COMMunicate:ETHernet:AUTO", "echo", "SYST:COMM:ETH:AUTO?", ()),
    ("SYSTem:COMMunicate:ETHernet:ADDRess?", "query", "SYST:COMM:ETH:ADDR?", ()),
    ("SYSTem:COMMunicate:ETHernet:ADDRess", "echo", "SYST:COMM:ETH:ADDR?", ()),
    ("SYSTem:COMMunicate:ETHernet:MASK?", "query", "SYST:COMM:ETH:MASK?", ()),
    ("SYSTem:COMMunicate:ETHernet:MASK", "echo", "SYST:COMM:ETH:MASK?", ()),
    ("SYSTem:COMMunicate:ETHernet:BROadcast?", "query", "SYST:COMM:ETH:BRO?", ()),
    ("SYSTem:COMMunicate:ETHernet:BROadcast", "echo", "SYST:COMM:ETH:BRO?", ()),
    ("SYSTem:COMMunicate:ETHernet:GATeway?", "query", "SYST:COMM:ETH:GAT?", ()),
    ("SYSTem:COMMunicate:ETHernet:GATeway", "echo", "SYST:COMM:ETH:GAT?", ()),
    ("SYSTem:COMMunicate:ETHernet:DNSServer?", "query", "SYST:COMM:ETH:DNSS?", ()),
    ("SYSTem:COMMunicate:ETHernet:DNSServer", "echo", "SYST:COMM:ETH:DNSS?", ()),
    ("SYSTem:COMMunicate:ETHernet:DOMain?", "query", "SYST:COMM:ETH:DOM?", ()),
    ("SYSTem:COMMunicate:ETHernet:DOMain", "echo", "SYST:COMM:ETH:DOM?", ()),
    ("SYSTem:COMMunicate:ETHernet:NBNS?", "query", "SYST:COMM:ETH:NBNS?", ()),
    ("SYSTem:COMMunicate:ETHernet:NBNS", "echo", "SYST:COMM:ETH:NBNS?", ()),
    ("SYSTem:COMMunicate:MODBus[:ENABle]?", "query", "SYST:COMM:MODB?", ()),
    ("SYSTem:COMMunicate:MODBus[:ENABle]", "echo", "SYST:COMM:MODB?", ()),
    ("SYSTem:COMMunicate:MODBus:HOSTs?", "query", "SYST:COMM:MODB:HOST?", ()),
    ("SYSTem:COMMunicate:MODBus:HOSTs", "command", 'SYST:COMM:MODB:HOST ""', ()),
    ("SYSTem:COMMunicate:MODBus:NCONnections?", "query", "SYST:COMM:MODB:NCON?", ()),
    ("SYSTem:COMMunicate:MODBus:NCONnections", "echo", "SYST:COMM:MODB:NCON?", ()),
    ("SYSTem:COMMunicate:MODBus:F32?", "query", "SYST:COMM:MODB:F32?", ()),
    ("SYSTem:COMMunicate:MODBus:F32", "echo", "SYST:COMM:MODB:F32?", ()),
    ("SYSTem:COMMunicate:USBTmc[:ENABle]?", "query", "SYST:COMM:USBT?", ()),
    ("SYSTem:COMMunicate:USBTmc[:ENABle]", "echo", "SYST:COMM:USBT?", ()),
    ("SYSTem:COMMunicate:VXI11[:ENABle]?", "query", "SYST:COMM:VXI11?", ()),
    ("SYSTem:COMMunicate:VXI11[:ENABle]", "echo", "SYST:COMM:VXI11?", ()),
    ("SYSTem:COMMunicate:ETHernet:RESTart", "restart", "SYST:COMM:ETH:REST", ()),
)

# The headers that end the instrument's run, the message sent and the exit
# status of the board's action (sim/README.md: 80 power off, 81 reset, 82
# the boot loader's upgrade mode).
ENDING = (
    ("*RST", "*RST", 81),
    ("SYSTem:POFF", "SYST:POFF", 80),
    ("DIAGnostic:UPGRade[:INITiate]", "DIAG:UPGR", 82),
)


class SweepTable(unittest.TestCase):
    def test_every_header_once(self):
        patterns = command_patterns()
        self.assertEqual(len(patterns), command_rows())
        swept = [step[0] for step in SWEEP if step[0]] + [step[0] for step in ENDING]
        self.assertEqual(sorted(swept), sorted(patterns))


class HeaderSweepTest(base.Session):
    def setUp(self):
        super().setUp()
        self.inst.timeout = base.MEASURE_TIMEOUT_MS

    def answer(self, message):
        """The whole answer to `message`, its newline removed."""
        self.inst.read_termination = None
        try:
            self.inst.write_raw(message.encode("latin-1") + b"\n")
            raw = self.inst.read_raw()
        finally:
            self.inst.read_termination = "\n"
        self.assertTrue(raw.endswith(b"\n"), (message, raw[-40:]))
        return raw[:-1]

    def test_every_header(self):
        done = []
        for pattern, how, message, allowed in SWEEP:
            if pattern is None:
                if how == "trigger wait":
                    self.wait_until(lambda: int(self.inst.query("STAT:OPER:COND?")) & (1 << 5))
                elif how == "scan":
                    self.wait_until(lambda: self.inst.query("ROUT:PROB:SCAN?") == message)
                elif how == "idle":
                    self.wait_until(lambda: not self.initiated())
                else:
                    self.inst.write(message)
                self.assertEqual(self.errors(), [], message)
                continue
            with self.subTest(header=pattern, message=message):
                if how == "query":
                    answer = self.answer(message)
                    if pattern not in TEXT_ANSWERS:
                        self.assertNotIn(b"nan", answer.lower(), answer[:200])
                    sent = message
                elif how == "command":
                    self.inst.write(message)
                    sent = message
                elif how == "restart":
                    # Ends this link as it runs: its error queue is not
                    # asked here; the instrument must answer a new link.
                    self.inst.write(message)
                    done.append(pattern)
                    continue
                elif how == "echo":
                    value = self.answer(message).decode("latin-1")
                    header = message.rstrip("?")
                    sent = "%s %s" % (header, value)
                    self.inst.write(sent)
                else:  # block
                    block = self.answer(message)
                    header, _, channels = message.rstrip().partition(" ")
                    payload = ("%s %s," % (header.rstrip("?"), channels)).encode() + block
                    self.inst.write_raw(payload + b"\n")
                    sent = payload[:60]
                errors = self.errors()
                self.assertEqual([e for e in errors if e not in allowed], [],
                                 "%r gave %r" % (sent, errors))
                done.append(pattern)
        # The last header restarts the Ethernet interface, which ends every
        # link: the instrument answers a client that connects again. The
        # restart runs after the message: a link made before it would end
        # with it, so the old link is seen to end first.
        self.wait_link_ended(self.inst)
        self.assert_identifies(self.reconnect())
        self.assertEqual(len(done), len([step for step in SWEEP if step[0]]))

    def wait_link_ended(self, inst):
        deadline = time.monotonic() + 30
        inst.timeout = 2000
        while True:
            try:
                inst.query("*IDN?")
            except pyvisa.VisaIOError as error:
                if error.error_code != pyvisa.constants.StatusCode.error_timeout:
                    return
            except Exception:  # noqa: BLE001 - pyvisa-py's own, on a closed socket
                return
            self.assertLess(time.monotonic(), deadline, "the restart never ended the link")
            time.sleep(0.2)

    def reconnect(self):
        deadline = time.monotonic() + 30
        while True:
            try:
                inst = base.open_session()
                self.addCleanup(inst.close)
                inst.query("*IDN?")
                return inst
            # pyvisa-py raises a bare Exception when create_link is refused
            # while the interface comes back ("error creating link: 21").
            except Exception as refused:  # noqa: BLE001
                self.assertLess(time.monotonic(), deadline, "no link after the restart: %s" % refused)
                time.sleep(0.2)

    def wait_until(self, condition):
        deadline = time.monotonic() + 30
        while not condition():
            self.assertLess(time.monotonic(), deadline, "the trigger system never got there")
            time.sleep(0.05)


def wait_exit(process, seconds):
    try:
        return process.wait(seconds)
    except subprocess.TimeoutExpired:
        return None


# How long an instrument may take to end after the header that ends its run
# (a hang bound).
EXIT_SECONDS = 120


class EndingHeaderTest(unittest.TestCase):
    """Each header that ends the run, against an instrument of its own."""

    NV3318 = None

    def start(self, work, cleanups):
        """An instrument on `work`, served (vxi11_raw.wait_served), and a
        session to it; both end with `cleanups` (the case's instrument ends
        before the next case starts one: they share port 111)."""
        log = cleanups.enter_context(open(os.path.join(work, "stderr.log"), "w+"))
        process = subprocess.Popen(
            [self.NV3318, "--instance", os.path.join(work, "instance"), "--net", "loopback",
             "--scenario", os.path.join(HERE, "sweep_board.scenario")],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

        @cleanups.callback
        def stop():
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                if wait_exit(process, EXIT_SECONDS) is None:
                    process.kill()
                    process.wait(5)

        base.v.wait_served(base.v.process_alive(process.pid))
        inst = base.open_session()
        cleanups.callback(inst.close)
        return process, inst

    def test_each_ends_the_run_with_its_action(self):
        for pattern, message, status in ENDING:
            with self.subTest(header=pattern), contextlib.ExitStack() as cleanups:
                work = cleanups.enter_context(tempfile.TemporaryDirectory(prefix="nv3318-sweep-"))
                process, inst = self.start(work, cleanups)
                self.assertEqual(inst.query("*OPC?"), "1")
                inst.write(message)
                self.assertEqual(wait_exit(process, EXIT_SECONDS), status)


def main():
    base.v.start_watchdog("test_pyvisa_header_sweep")
    argv = list(sys.argv)
    if "--ending" in argv:
        at = argv.index("--ending")
        EndingHeaderTest.NV3318 = argv[at + 1]
        del argv[at:at + 2]
        argv += ["SweepTable", "EndingHeaderTest"]
    else:
        argv += ["SweepTable", "HeaderSweepTest"]
    base.RM = pyvisa.ResourceManager("@py")
    prog = unittest.main(argv=argv, exit=False, verbosity=2)
    base.RM.close()
    sys.exit(0 if prog.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
