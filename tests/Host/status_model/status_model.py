#!/usr/bin/python3
"""Reference model of the instrument's status registers (IEEE 488.2 §11, SCPI STATus).

An independent, deliberately plain model of the status records that the host connections and
the instrument-wide records keep: seven register sets per record, the summary links between
them, the error/event queue, the service-request decision and its retry. It is used to check
the C++ status module through the line protocol of PROTOCOL.md: run as a program it reads that
protocol on standard input and prints what the C++ driver (scpi_status_dump) prints.

Standard library only; single-threaded (the C++ module's status lock has no counterpart here:
every operation below runs whole, as it does under that lock).

Readings this model takes where the register description leaves a choice (each is marked
"Reading:" at the place it applies):
- Only the operations that carry a defer flag (SetCondition, SetDeviceCondition, PostError,
  SetEnable) when not deferred, and UpdateAll, raise a pending service request. The updates made
  by Open, Clear, Preset, ReadStatusByte, ReadEvent and ReadCondition do not raise it; the next
  raising operation (at the latest the UpdateAll at the end of a program message) does.
- "Each changed record" of SetCondition is each record whose condition bit actually changed
  value (the given record, or each record of the list for an every-record event); a record
  whose bit already had that value is neither updated nor raised.
- The ESR condition bit of an error's class is set in the record the error is queued in, even
  when the class event is an every-record event; it does not spread to other records.
- A record without an engine device keeps its pending flag: there is nobody to accept it.
- The record list keeps the order of opening; every-record events, every-record errors and
  UpdateAll visit the records in that order.
- Set 0's previous condition is never written by the update (the update writes the previous
  condition only of the child sets of the summary links).
"""

import sys

# ------------------------------------------------------------------------------ register sets

STB, ESR, OPER, QUES, QUES_BIT12, OPER_BIT11, OPER_BIT12 = range(7)
SET_COUNT = 7
SET_NAMES = ('status byte', 'ESR', 'OPERation', 'QUEStionable', 'QUEStionable:BIT12',
             'OPERation:BIT11', 'OPERation:BIT12')

# {child register set, parent event}, processed in this order by every update.
SUMMARY_LINKS = (
    (OPER_BIT11, 26),
    (OPER_BIT12, 27),
    (QUES_BIT12, 42),
    (QUES, 5),
    (OPER, 6),
    (ESR, 2),
)

QUEUE_LIMIT = 10
QUEUE_OVERFLOW = 107          # error index of -350 "Queue overflow"
REQUEST_SERVICE_EVENT = 3     # its bit mask is bit 6 of the status byte
SRE_CLEARED_BIT = 0x40        # *SRE never enables the request-service bit itself
ENABLE_CLEARED_BIT = 0x8000   # bit 15 of an enable register is never stored

# ----------------------------------------------------------------------------- status events
# One row per status event: (register set, bit mask, pulse, every record).
# A pulse bit does not persist in the condition register; an every-record event is applied
# to every record of the list.
Y, N = True, False
EVENT_TABLE = (
    (STB, 0x0000, N, N),   # 0 no event
    (STB, 0x0010, N, N),   # 1 message available (computed by the update)
    (STB, 0x0020, N, N),   # 2 ESR summary (computed)
    (STB, 0x0040, N, N),   # 3 request service / master summary (computed when read)
    (STB, 0x0004, N, N),   # 4 error/event queue not empty (computed)
    (STB, 0x0008, N, N),   # 5 QUEStionable summary (computed)
    (STB, 0x0080, N, N),   # 6 OPERation summary (computed)
    (ESR, 0x0001, Y, N),   # 7 operation complete (*OPC); class of -800
    (ESR, 0x0002, Y, N),   # 8 request control; class of -700
    (ESR, 0x0004, Y, N),   # 9 query error; class of -4xx
    (ESR, 0x0008, Y, Y),   # 10 device-dependent error; class of -3xx and device errors
    (ESR, 0x0010, Y, Y),   # 11 execution error; class of -2xx
    (ESR, 0x0020, Y, N),   # 12 command error; class of -1xx
    (ESR, 0x0040, Y, N),   # 13 user request; class of -600
    (ESR, 0x0080, N, Y),   # 14 power on; class of -500
    (OPER, 0x0001, N, Y),  # 15
    (OPER, 0x0002, N, N),  # 16
    (OPER, 0x0004, N, Y),  # 17 peripheral channels scanned or switched
    (OPER, 0x0008, N, Y),  # 18 acquisition state 1
    (OPER, 0x0010, N, Y),  # 19 acquisition states 2 and 3
    (OPER, 0x0020, N, Y),  # 20 acquisition state 2
    (OPER, 0x0040, N, Y),  # 21
    (OPER, 0x0080, N, N),  # 22
    (OPER, 0x0100, Y, Y),  # 23 measurement sequence partially succeeded
    (OPER, 0x0200, Y, Y),  # 24 measurement sequence succeeded
    (OPER, 0x0400, N, Y),  # 25 measurement initiated
    (OPER, 0x0800, N, Y),  # 26 OPERation:BIT11 summary
    (OPER, 0x1000, N, Y),  # 27 OPERation:BIT12 summary
    (OPER, 0x2000, N, N),  # 28
    (OPER, 0x4000, N, N),  # 29
    (QUES, 0x0001, N, N),  # 30
    (QUES, 0x0002, N, N),  # 31
    (QUES, 0x0004, N, N),  # 32
    (QUES, 0x0008, N, N),  # 33
    (QUES, 0x0010, N, N),  # 34
    (QUES, 0x0020, N, Y),  # 35
    (QUES, 0x0040, N, N),  # 36
    (QUES, 0x0080, N, N),  # 37
    (QUES, 0x0100, N, N),  # 38
    (QUES, 0x0200, N, Y),  # 39 acquisition error
    (QUES, 0x0400, Y, N),  # 40 setting accepted but not in effect
    (QUES, 0x0800, N, Y),  # 41 search mode and reference-clock state
    (QUES, 0x1000, N, Y),  # 42 QUEStionable:BIT12 summary
    (QUES, 0x2000, N, N),  # 43
    (QUES, 0x4000, N, N),  # 44
    (QUES_BIT12, 0x0001, N, Y),  # 45 DSP status bit
    (QUES_BIT12, 0x0002, N, Y),  # 46 DSP status bit
    (QUES_BIT12, 0x0004, Y, Y),  # 47 DSP status bit
    (OPER_BIT11, 0x0001, Y, Y),  # 48 communication settings changed
    (OPER_BIT11, 0x0002, Y, Y),  # 49 status reporting
    (OPER_BIT11, 0x0004, Y, Y),  # 50 settings loaded
    (OPER_BIT11, 0x0008, Y, Y),  # 51 user files
    (OPER_BIT11, 0x0010, Y, Y),  # 52 measurement configuration
    (OPER_BIT11, 0x0020, Y, Y),  # 53 routing
    (OPER_BIT11, 0x0040, Y, Y),  # 54 reference-clock input
    (OPER_BIT11, 0x0080, Y, Y),  # 55 trigger output
    (OPER_BIT11, 0x0100, Y, Y),  # 56 sweep
    (OPER_BIT11, 0x0200, Y, Y),  # 57 pulse
    (OPER_BIT11, 0x0400, Y, Y),  # 58 trigger
    (OPER_BIT11, 0x0800, Y, Y),  # 59 averaging
    (OPER_BIT11, 0x1000, Y, Y),  # 60 data format
    (OPER_BIT11, 0x2000, Y, Y),  # 61 units
    (OPER_BIT11, 0x4000, Y, Y),  # 62
    (OPER_BIT11, 0x7FFF, Y, Y),  # 63 all settings changed (*RST, MMEMory:LOAD)
    (OPER_BIT12, 0x0001, N, Y),  # 64 DSP start problem
    (OPER_BIT12, 0x0008, Y, Y),  # 65
    (OPER_BIT12, 0x0010, Y, Y),  # 66 DSP status bit
    (OPER_BIT12, 0x0020, Y, Y),  # 67 NMR path broken
    (OPER_BIT12, 0x0040, Y, Y),  # 68 peripheral plugged
    (OPER_BIT12, 0x0080, Y, Y),  # 69 front-end remote state
)
EVENT_COUNT = len(EVENT_TABLE)

# ------------------------------------------------------------------------------ SCPI errors
# One row per error/event queue entry: (code, class event, posted to every record, text).
# The class event is the ESR event the error sets; 0 for "No error".
CMD, EXE, DEV, QRY = 12, 11, 10, 9
ERROR_TABLE = (
    (0, 0, N, "No error"),                                      # 0
    (-100, CMD, N, "Command error"),                            # 1
    (-101, CMD, N, "Invalid character"),
    (-102, CMD, N, "Syntax error"),
    (-103, CMD, N, "Invalid separator"),
    (-104, CMD, N, "Data type error"),                          # 5
    (-105, CMD, N, "GET not allowed"),
    (-108, CMD, N, "Parameter not allowed"),
    (-109, CMD, N, "Missing parameter"),
    (-110, CMD, N, "Command header error"),
    (-111, CMD, N, "Header separator error"),                   # 10
    (-112, CMD, N, "Program mnemonic too long"),
    (-113, CMD, N, "Undefined header"),
    (-114, CMD, N, "Header suffix out of range"),
    (-115, CMD, N, "Unexpected number of parameters"),
    (-120, CMD, N, "Numeric data error"),                       # 15
    (-121, CMD, N, "Invalid character in number"),
    (-123, CMD, N, "Exponent too large"),
    (-124, CMD, N, "Too many digits"),
    (-128, CMD, N, "Numeric data not allowed"),
    (-130, CMD, N, "Suffix error"),                             # 20
    (-131, CMD, N, "Invalid suffix"),
    (-134, CMD, N, "Suffix too long"),
    (-138, CMD, N, "Suffix not allowed"),
    (-140, CMD, N, "Character data error"),
    (-141, CMD, N, "Invalid character data"),                   # 25
    (-144, CMD, N, "Character data too long"),
    (-148, CMD, N, "Character data not allowed"),
    (-150, CMD, N, "String data error"),
    (-151, CMD, N, "Invalid string data"),
    (-158, CMD, N, "String data not allowed"),                  # 30
    (-160, CMD, N, "Block data error"),
    (-161, CMD, N, "Invalid block data"),
    (-168, CMD, N, "Block data not allowed"),
    (-170, CMD, N, "Expression error"),
    (-171, CMD, N, "Invalid expression"),                       # 35
    (-178, CMD, N, "Expression data not allowed"),
    (-180, CMD, N, "Macro error"),
    (-181, CMD, N, "Invalid outside macro definition"),
    (-183, CMD, N, "Invalid inside macro definition"),
    (-184, CMD, N, "Macro parameter error"),                    # 40
    (-200, EXE, Y, "Execution error"),                          # 41
    (-201, EXE, Y, "Invalid while in local"),
    (-202, EXE, N, "Settings lost due to rtl"),
    (-203, EXE, Y, "Command protected"),
    (-210, EXE, Y, "Trigger error"),                            # 45
    (-211, EXE, Y, "Trigger ignored"),
    (-212, EXE, Y, "Arm ignored"),
    (-213, EXE, Y, "Init ignored"),
    (-214, EXE, Y, "Trigger deadlock"),
    (-215, EXE, Y, "Arm deadlock"),                             # 50
    (-220, EXE, Y, "Parameter error"),
    (-221, EXE, Y, "Settings conflict"),
    (-222, EXE, Y, "Data out of range"),
    (-223, EXE, Y, "Too much data"),
    (-224, EXE, Y, "Illegal parameter value"),                  # 55
    (-225, EXE, Y, "Out of memory"),
    (-226, EXE, Y, "Lists not same length"),
    (-230, EXE, Y, "Data corrupt or stale"),
    (-231, EXE, Y, "Data questionable"),
    (-232, EXE, Y, "Invalid format"),                           # 60
    (-233, EXE, N, "Invalid version"),
    (-240, EXE, Y, "Hardware error"),
    (-241, EXE, Y, "Hardware missing"),
    (-250, EXE, Y, "Mass storage error"),
    (-251, EXE, Y, "Missing mass storage"),                     # 65
    (-252, EXE, Y, "Missing media"),
    (-253, EXE, Y, "Corrupt media"),
    (-254, EXE, Y, "Media full"),
    (-255, EXE, Y, "Directory full"),
    (-256, EXE, Y, "File name not found"),                      # 70
    (-257, EXE, Y, "File name error"),
    (-258, EXE, Y, "Media protected"),
    (-260, EXE, N, "Expression error"),
    (-261, EXE, N, "Math error in expression"),
    (-270, EXE, N, "Macro error"),                              # 75
    (-271, EXE, N, "Macro syntax error"),
    (-272, EXE, N, "Macro execution error"),
    (-273, EXE, N, "Illegal macro label"),
    (-274, EXE, N, "Macro parameter error"),
    (-275, EXE, N, "Macro definition too long"),                # 80
    (-276, EXE, N, "Macro recursion error"),
    (-277, EXE, N, "Macro redefinition not allowed"),
    (-278, EXE, N, "Macro header not found"),
    (-280, EXE, N, "Program error"),
    (-281, EXE, N, "Cannot create program"),                    # 85
    (-282, EXE, N, "Illegal program name"),
    (-283, EXE, N, "Illegal variable name"),
    (-284, EXE, N, "Program currently running"),
    (-285, EXE, N, "Program syntax error"),
    (-286, EXE, N, "Program runtime error"),                    # 90
    (-290, EXE, N, "Memory use error"),
    (-291, EXE, N, "Out of memory"),
    (-292, EXE, N, "Referenced name does not exist"),
    (-293, EXE, N, "Referenced name already exists"),
    (-294, EXE, N, "Incompatible type"),                        # 95
    (-300, DEV, Y, "Device-specific error"),                    # 96
    (-310, DEV, Y, "System error"),
    (-311, DEV, Y, "Memory error"),
    (-312, DEV, N, "PUD memory lost"),
    (-313, DEV, N, "Calibration memory lost"),                  # 100
    (-314, DEV, N, "Save/recall memory lost"),
    (-315, DEV, Y, "Configuration memory lost"),
    (-320, DEV, Y, "Storage fault"),
    (-321, DEV, N, "Out of memory"),
    (-330, DEV, Y, "Self-test failed"),                         # 105
    (-340, DEV, N, "Calibration failed"),
    (-350, DEV, N, "Queue overflow"),                           # 107
    (-360, DEV, N, "Communication error"),
    (-361, DEV, N, "Parity error in program message"),
    (-362, DEV, N, "Framing error in program message"),         # 110
    (-363, DEV, N, "Input buffer overrun"),
    (-365, DEV, Y, "Time out error"),                           # 112
    (-400, QRY, N, "Query error"),                              # 113
    (-410, QRY, N, "Query INTERRUPTED"),
    (-420, QRY, N, "Query UNTERMINATED"),                       # 115
    (-430, QRY, N, "Query DEADLOCKED"),
    (-440, QRY, N, "Query UNTERMINATED after indefinite response"),
    (-500, 14, Y, "Power on"),                                  # 118
    (-600, 13, N, "User request"),                              # 119
    (-700, 8, N, "Request control"),                            # 120
    (-800, 7, N, "Operation complete"),                         # 121
    (101, DEV, N, "Invalid value in list"),                     # 122
    (102, DEV, N, "Wrong units for parameter"),
    (103, DEV, N, "Invalid number of dimensions in channel"),
    (104, DEV, N, "Error in channel list"),                     # 125
    (105, DEV, N, "Numeric suffix invalid"),
    (200, DEV, Y, "Firmware error"),
    (201, DEV, Y, "No probe"),
    (202, DEV, Y, "No selected channel"),
    (203, DEV, Y, "Invalid Channel List"),                      # 130
    (204, DEV, N, "Data not all available"),
    (205, DEV, Y, "Topology Changed"),                          # 132
)
ERROR_COUNT = len(ERROR_TABLE)
del Y, N


def pulse_mask(register_set):
    """The bits of a register set that some status event declares as pulses."""
    bits = 0
    for rset, mask, pulse, _ in EVENT_TABLE:
        if rset == register_set and pulse:
            bits |= mask
    return bits


# -------------------------------------------------------------------------------- the record

class StatusRecord:
    """One status record: seven register sets, the error/event queue and the request state."""

    def __init__(self, name, device=None, source=None):
        self.name = name            # the record's number in the protocol
        self.initialised = False
        self.device = device        # object with request_service() -> int, or None
        self.source = source        # object with .available (bool), or None
        self.cond = [0] * SET_COUNT
        self.prev = [0] * SET_COUNT
        self.ptr = [0] * SET_COUNT
        self.ntr = [0] * SET_COUNT
        self.event = [0] * SET_COUNT   # event[STB] is the status byte of the last update
        self.enable = [0] * SET_COUNT
        self.mask = [0] * SET_COUNT
        self.queue = []                # oldest first
        self.msum = 0
        self.pending = 0
        self.last_sre = 0


class StatusModule:
    """The records of the instrument, their list, and the operations on them."""

    def __init__(self):
        self.records = []          # the record list, in order of opening
        self.device_record = StatusRecord(0)
        self.open(self.device_record, None, None, None)

    # -- lifecycle ----------------------------------------------------------------------

    def open(self, rec, device, source, template):
        """Initialise a record, optionally from a template's conditions, and list it."""
        rec.initialised = False
        rec.device = device
        rec.source = source
        rec.queue = []
        rec.msum = 0
        rec.pending = 0
        rec.last_sre = 0
        rec.cond = [0] * SET_COUNT
        rec.prev = [0] * SET_COUNT
        rec.cond[ESR] = 0x80
        rec.prev[ESR] = 0x80
        if template is not None and template.initialised:
            rec.cond = list(template.cond)
            rec.prev = list(template.prev)
        rec.ptr = [0xFF, 0xFF] + [0xFFFF] * 5
        rec.ntr = [0] * SET_COUNT
        rec.enable = [0, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF]
        rec.event = [0] * SET_COUNT
        rec.event[ESR] = 0x80
        rec.mask = [0xFFFF & ~pulse_mask(s) for s in range(SET_COUNT)]
        self._update(rec)
        self.records.append(rec)
        rec.initialised = True

    def close(self, rec):
        """Take a record off the list and release its queue."""
        if rec in self.records:
            self.records.remove(rec)
        rec.queue = []

    # -- update and service request -----------------------------------------------------

    def _update(self, rec):
        """Bring the summaries, the event registers and the service-request decision up to date."""
        if rec.source is not None:
            rec.cond[STB] = _with_bit(rec.cond[STB], 0x10, rec.source.available)
        rec.cond[STB] = _with_bit(rec.cond[STB], 0x04, len(rec.queue) != 0)
        for child, parent_event in SUMMARY_LINKS:
            c, p = rec.cond[child], rec.prev[child]
            rising = c & ~p & 0xFFFF
            falling = p & ~c & 0xFFFF
            rec.event[child] |= (rec.ptr[child] & rising) | (rec.ntr[child] & falling)
            pset, pbits, _, _ = EVENT_TABLE[parent_event]
            rec.cond[pset] = _with_bit(rec.cond[pset], pbits,
                                       (rec.event[child] & rec.enable[child]) != 0)
            rec.cond[child] &= rec.mask[child]
            rec.prev[child] = rec.cond[child]
        stb, sre = rec.cond[STB], rec.enable[STB]
        rec.msum = 1 if (stb & sre) != 0 else 0
        if (stb & sre) & ~(rec.event[STB] & rec.last_sre):
            rec.pending = 1
        rec.event[STB] = stb
        rec.last_sre = sre

    def _raise(self, rec):
        """Hand a pending service request to the engine; a refusal keeps it for later."""
        # Reading: without an engine device nobody can accept, so the flag stays set.
        if rec.pending and rec.device is not None:
            if rec.device.request_service() == 0:
                rec.pending = 0

    def _update_and_raise(self, rec):
        self._update(rec)
        self._raise(rec)

    def update_all(self):
        """Update every record of the list and raise their pending service requests."""
        for rec in list(self.records):
            self._update_and_raise(rec)

    # -- conditions -----------------------------------------------------------------------

    def set_condition(self, rec, event, set_, defer):
        """Set or clear an event's condition bit; every-record events go to every record."""
        rset, bits, _, every = EVENT_TABLE[event]
        if every:
            self.set_condition_all(event, set_, defer)
            return
        changed = _with_bit(rec.cond[rset], bits, set_) != rec.cond[rset]
        rec.cond[rset] = _with_bit(rec.cond[rset], bits, set_)
        # Reading: a record whose bit already had that value is not updated.
        if changed and not defer:
            self._update_and_raise(rec)

    def set_device_condition(self, event, set_, defer):
        self.set_condition(self.device_record, event, set_, defer)

    def set_condition_all(self, event, set_, defer):
        rset, bits, _, _ = EVENT_TABLE[event]
        for rec in list(self.records):
            changed = _with_bit(rec.cond[rset], bits, set_) != rec.cond[rset]
            rec.cond[rset] = _with_bit(rec.cond[rset], bits, set_)
            if changed and not defer:
                self._update_and_raise(rec)

    # -- error/event queue ------------------------------------------------------------------

    def post_error(self, rec, index, defer):
        """Queue an error in its record or, for an every-record error, in every record."""
        if index == 0:
            return
        targets = list(self.records) if ERROR_TABLE[index][2] else [rec]
        for target in targets:
            self.push_error(target, index)
        if not defer:
            for target in targets:
                self._update_and_raise(target)

    def push_error(self, rec, index):
        """Append an error; a full queue has its newest entry replaced by -350."""
        if len(rec.queue) >= QUEUE_LIMIT:
            rec.queue.pop()
            rec.queue.append(QUEUE_OVERFLOW)
        else:
            rec.queue.append(index)
        # Reading: the class bit is set in this record only, even for an every-record class.
        class_event = ERROR_TABLE[index][1]
        if class_event:
            rset, bits, _, _ = EVENT_TABLE[class_event]
            rec.cond[rset] |= bits

    def pop_error(self, rec):
        return rec.queue.pop(0) if rec.queue else 0

    @staticmethod
    def error_text(index):
        code, _, _, text = ERROR_TABLE[index]
        return code, text

    # -- common commands and STATus ---------------------------------------------------------

    def clear(self, rec):
        """*CLS: event registers, queue and last status byte to 0, then update."""
        for s in range(OPER, SET_COUNT):
            rec.event[s] = 0
        rec.queue = []
        rec.event[ESR] = 0
        rec.event[STB] = 0
        self._update(rec)   # Reading: no service request raised here

    def preset(self, rec):
        """STATus:PRESet: filters and the SCPI enables to their preset values, then update."""
        rec.ptr = [0xFF, 0xFF] + [0xFFFF] * 5
        rec.ntr = [0] * SET_COUNT
        rec.enable[OPER] = 0
        rec.enable[QUES] = 0
        for s in (QUES_BIT12, OPER_BIT11, OPER_BIT12):
            rec.enable[s] = 0xFFFF
        self._update(rec)   # Reading: no service request raised here

    def read_status_byte(self, rec, mode):
        """The status byte after an update; bit 6 from the master summary (mode 0) or the
        pending request (mode 1), clear for any other mode."""
        self._update(rec)
        rqs_bits = EVENT_TABLE[REQUEST_SERVICE_EVENT][1]
        value = rec.cond[STB] & ~rqs_bits
        if (mode == 0 and rec.msum) or (mode == 1 and rec.pending):
            value |= rqs_bits
        return value

    def read_event(self, rec, rset):
        self._update(rec)
        return rec.event[rset]

    def clear_event(self, rec, rset):
        rec.event[rset] = 0

    def read_condition(self, rec, rset):
        self._update(rec)
        return rec.cond[rset]

    def set_enable(self, rec, rset, value, defer):
        if rset == STB:
            value &= ~SRE_CLEARED_BIT
        value &= ~ENABLE_CLEARED_BIT & 0xFFFF
        rec.enable[rset] = value
        if not defer:
            self._update_and_raise(rec)

    @staticmethod
    def set_ptr(rec, rset, value):
        rec.ptr[rset] = value

    @staticmethod
    def set_ntr(rec, rset, value):
        rec.ntr[rset] = value


def _with_bit(value, bits, on):
    return (value | bits) if on else (value & ~bits & 0xFFFF)


# ---------------------------------------------------------------------------- line protocol

class _Device:
    """The simulated engine device of a host record: logs and answers RequestService."""

    def __init__(self, number, out):
        self.number = number
        self.result = 0
        self._out = out

    def request_service(self):
        self._out('rsv %d' % self.number)
        return self.result


class _Source:
    def __init__(self):
        self.available = False


class Malformed(Exception):
    pass


def _int(text, low=None, high=None):
    body = text[1:] if text[:1] == '-' else text
    if not body or not body.isdigit() or not body.isascii():
        raise Malformed(text)
    value = int(text)
    if (low is not None and value < low) or (high is not None and value > high):
        raise Malformed(text)
    return value


def _flag(text):
    return _int(text, 0, 1)


class Driver:
    """Interprets the protocol of PROTOCOL.md on a fresh StatusModule.

    Besides the operations, it keeps the simulation the protocol defines around a host record:
    its engine device (RequestService answer) and its message-available flag. `msg` and
    `rsvresult` on a record without device or source are accepted and have no effect.
    A line that names a record not open (or opens one already open, or uses one not open as
    template), or has a value out of range, is malformed.
    """

    def __init__(self, out=None):
        self.lines = []
        self._out = out if out is not None else self.lines.append
        self.module = StatusModule()
        self.records = {0: self.module.device_record}
        self.devices = {}
        self.sources = {}

    # argument parsing
    def _rec(self, text):
        number = _int(text, 0)
        if number not in self.records:
            raise Malformed(text)
        return self.records[number]

    @staticmethod
    def _set(text):
        return _int(text, 0, SET_COUNT - 1)

    @staticmethod
    def _value(text):
        return _int(text, 0, 0xFFFF)

    def feed(self, line):
        """Run one protocol line; output goes to the output function."""
        line = line.rstrip('\r\n')
        if not line.strip() or line.startswith('#'):
            return
        words = line.split()
        try:
            handler, count = self._OPS.get(words[0], (None, -1))
            if handler is None or len(words) != count + 1:
                raise Malformed(line)
            handler(self, *words[1:])
        except Malformed:
            self._out('error %s' % line)

    def run(self, lines):
        for line in lines:
            self.feed(line)
        return self.lines

    # operations
    def op_open(self, r, t):
        number = _int(r, 0)
        if number in self.records:
            raise Malformed(r)
        template = None
        if t == '-':
            device = source = None
        else:
            if t != 'h':
                template = self._rec(t)
            device = _Device(number, self._out)
            source = _Source()
        rec = StatusRecord(number)
        self.module.open(rec, device, source, template)
        self.records[number] = rec
        if device is not None:
            self.devices[number] = device
            self.sources[number] = source

    def op_close(self, r):
        rec = self._rec(r)
        self.module.close(rec)
        del self.records[rec.name]
        self.devices.pop(rec.name, None)
        self.sources.pop(rec.name, None)

    def op_msg(self, r, b):
        rec, on = self._rec(r), _flag(b)
        if rec.name in self.sources:
            self.sources[rec.name].available = bool(on)

    def op_rsvresult(self, r, n):
        rec, result = self._rec(r), _int(n)
        if rec.name in self.devices:
            self.devices[rec.name].result = result

    def op_cond(self, r, e, s, d):
        rec, event = self._rec(r), _int(e, 0, EVENT_COUNT - 1)
        self.module.set_condition(rec, event, _flag(s), _flag(d))

    def op_devcond(self, e, s, d):
        if 0 not in self.records:
            raise Malformed(e)
        event = _int(e, 0, EVENT_COUNT - 1)
        self.module.set_device_condition(event, _flag(s), _flag(d))

    def op_post(self, r, i, d):
        rec, index = self._rec(r), _int(i, 0, ERROR_COUNT - 1)
        self.module.post_error(rec, index, _flag(d))

    def op_pop(self, r):
        rec = self._rec(r)
        self._out('pop %d %d' % (rec.name, self.module.pop_error(rec)))

    def op_clear(self, r):
        self.module.clear(self._rec(r))

    def op_preset(self, r):
        self.module.preset(self._rec(r))

    def op_stb(self, r, m):
        rec, mode = self._rec(r), _int(m)
        self._out('stb %d %d' % (rec.name, self.module.read_status_byte(rec, mode)))

    def op_event(self, r, s):
        rec, rset = self._rec(r), self._set(s)
        self._out('event %d %d %d' % (rec.name, rset, self.module.read_event(rec, rset)))

    def op_clearevent(self, r, s):
        rec, rset = self._rec(r), self._set(s)
        self.module.clear_event(rec, rset)

    def op_condition(self, r, s):
        rec, rset = self._rec(r), self._set(s)
        self._out('condition %d %d %d' % (rec.name, rset, self.module.read_condition(rec, rset)))

    def op_enable(self, r, s, v, d):
        rec, rset, value, defer = self._rec(r), self._set(s), self._value(v), _flag(d)
        self.module.set_enable(rec, rset, value, defer)

    def op_getenable(self, r, s):
        rec, rset = self._rec(r), self._set(s)
        self._out('getenable %d %d %d' % (rec.name, rset, rec.enable[rset]))

    def op_ptr(self, r, s, v):
        rec, rset, value = self._rec(r), self._set(s), self._value(v)
        self.module.set_ptr(rec, rset, value)

    def op_ntr(self, r, s, v):
        rec, rset, value = self._rec(r), self._set(s), self._value(v)
        self.module.set_ntr(rec, rset, value)

    def op_getptr(self, r, s):
        rec, rset = self._rec(r), self._set(s)
        self._out('getptr %d %d %d' % (rec.name, rset, rec.ptr[rset]))

    def op_getntr(self, r, s):
        rec, rset = self._rec(r), self._set(s)
        self._out('getntr %d %d %d' % (rec.name, rset, rec.ntr[rset]))

    def op_updateall(self):
        self.module.update_all()

    def op_dump(self, r):
        self._out(dump_line(self._rec(r)))

    _OPS = {
        'open': (op_open, 2), 'close': (op_close, 1), 'msg': (op_msg, 2),
        'rsvresult': (op_rsvresult, 2), 'cond': (op_cond, 4), 'devcond': (op_devcond, 3),
        'post': (op_post, 3), 'pop': (op_pop, 1), 'clear': (op_clear, 1),
        'preset': (op_preset, 1), 'stb': (op_stb, 2), 'event': (op_event, 2),
        'clearevent': (op_clearevent, 2), 'condition': (op_condition, 2),
        'enable': (op_enable, 4), 'getenable': (op_getenable, 2), 'ptr': (op_ptr, 3),
        'ntr': (op_ntr, 3), 'getptr': (op_getptr, 2), 'getntr': (op_getntr, 2),
        'updateall': (op_updateall, 0), 'dump': (op_dump, 1),
    }


def dump_line(rec):
    def seven(values):
        return ','.join('%d' % v for v in values)
    return ('dump %d cond=%s prev=%s ptr=%s ntr=%s event=%s enable=%s mask=%s queue=%s '
            'msum=%d pending=%d lastsre=%d'
            % (rec.name, seven(rec.cond), seven(rec.prev), seven(rec.ptr), seven(rec.ntr),
               seven(rec.event), seven(rec.enable), seven(rec.mask),
               ','.join('%d' % i for i in rec.queue), rec.msum, rec.pending, rec.last_sre))


def run_lines(lines):
    """Output lines of the protocol lines, as the driver would print them."""
    return Driver().run(lines)


def main():
    driver = Driver(out=lambda text: print(text, flush=False))
    for line in sys.stdin:
        driver.feed(line)
    sys.stdout.flush()
    return 0


if __name__ == '__main__':
    sys.exit(main())
