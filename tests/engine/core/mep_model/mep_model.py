#!/usr/bin/python3
"""Independent model of the IEEE 488.2 Message Exchange Protocol block of the engine.

What it is: a second reading, in Python, of the device's Message Exchange Protocol (IEEE 488.2
§6.3: the IDLE, READ, QUERY, SEND, RESPONSE, DONE and DEADLOCK states and the INTERRUPTED,
UNTERMINATED and DEADLOCK conditions of §6.3.2), written without looking at the C++ block, so
that a differential run (compare.py) can hold the two against each other.

Two layers:
  (a) standard_verdict(): what IEEE 488.2 §6.3 alone says about one event -- the next state and
      the query errors raised -- or None where the standard has no opinion (bookkeeping between
      the block and the application, device-clear processing, an error still being handled).
  (b) step(): the engine's own rules, flag for flag: own changes of the event, the action of the
      current state, delivery of pending input, and the action word that the device acts on.
Where (b) intentionally differs from (a), the difference is a named deviation in DEVIATIONS
(documented in intended_deviations.md); compare.py checks that every difference between the
layers is covered by one of them.

Codes (states, condition-word bits, events, action bits) follow tests/engine/core/MEP_FORMAT.md.
Runs in the test process only; standard library only; pure functions, no I/O.
Limits: the pending-trigger count is carried in 8 bits, as in the dump format (0-255).
"""

import dataclasses

# ---------------------------------------------------------------------------------- states
IDLE, READ, QUERY, SEND, RESPONSE, DONE, DEADLOCK = range(7)
STATE_NAMES = ('IDLE', 'READ', 'QUERY', 'SEND', 'RESPONSE', 'DONE', 'DEADLOCK')

# --------------------------------------------------------------------------------- events
EVENT_NAMES = (
    'DataReceived', 'EndReceived', 'QueryDetected', 'MessageProcessed', 'EndConsumed',
    'ResponseRequested', 'ResponseQueued', 'ResponseRequestReported', 'ResponseSent',
    'TriggerReceived', 'TriggerReported', 'TriggerDone', 'DeviceClearDone',
    'DeadlockSignalled', 'InterruptedReported', 'UnterminatedReported', 'UnterminatedHandled',
    'Reset', 'DeviceClear', 'EnableRelaxedMode', 'DisableRelaxedMode',
    'ClearRelaxedRequestReport')
(DATA_RECEIVED, END_RECEIVED, QUERY_DETECTED, MESSAGE_PROCESSED, END_CONSUMED,
 RESPONSE_REQUESTED, RESPONSE_QUEUED, RESPONSE_REQUEST_REPORTED, RESPONSE_SENT,
 TRIGGER_RECEIVED, TRIGGER_REPORTED, TRIGGER_DONE, DEVICE_CLEAR_DONE, DEADLOCK_SIGNALLED,
 INTERRUPTED_REPORTED, UNTERMINATED_REPORTED, UNTERMINATED_HANDLED, RESET, DEVICE_CLEAR,
 ENABLE_RELAXED, DISABLE_RELAXED, CLEAR_RELAXED_REQUEST_REPORT) = range(len(EVENT_NAMES))
# Events 0-16 run the state action and deliver pending input; 17-21 only change conditions.
FIRST_PLAIN_OPERATION = RESET

# ------------------------------------------------------------------------ condition word
# (attribute name, bit) in the order of the word; bits 24-31 carry the pending-trigger count.
FLAG_BITS = (
    ('message_active', 0), ('message_start_pending', 1), ('response_requested', 2),
    ('end_received', 3), ('end_pending', 4), ('request_to_report', 5),
    ('request_reported', 6), ('response_queued', 7), ('response_sent', 8),
    ('device_clear_active', 9), ('trigger_active', 10), ('trigger_reported', 11),
    ('interrupted_to_report', 12), ('unterminated_detected', 13),
    ('unterminated_reported', 14), ('relaxed_mode', 15))
FLAG_LABELS = {
    'message_active': 'MA', 'message_start_pending': 'MSP', 'response_requested': 'RR',
    'end_received': 'ER', 'end_pending': 'EP', 'request_to_report': 'RTR',
    'request_reported': 'RREP', 'response_queued': 'RQ', 'response_sent': 'RS',
    'device_clear_active': 'DCA', 'trigger_active': 'TA', 'trigger_reported': 'TREP',
    'interrupted_to_report': 'INTR', 'unterminated_detected': 'UD',
    'unterminated_reported': 'UREP', 'relaxed_mode': 'RELAX'}
UNUSED_MASK = 0x00FF0000
MESSAGE_ACTIVE_BIT = 1 << 0
END_RECEIVED_BIT = 1 << 3
RELAXED_MODE_BIT = 1 << 15
TRIGGER_COUNT_SHIFT = 24
TRIGGER_COUNT_MAX = 0xFF

# ---------------------------------------------------------------------------- action word
ACT_INTERRUPTED = 0x0001       # INTERRUPTED raised (§6.3.2.3)
ACT_UNTERMINATED = 0x0002      # UNTERMINATED raised (§6.3.2.2)
ACT_DEADLOCK = 0x0004          # DEADLOCK entered (§6.3.1.7)
ACT_REQUEST_TO_REPORT = 0x0008
ACT_RESPONSE_DISCARDED = 0x0010
ACT_MESSAGE_STARTED = 0x0020
ACT_END_DELIVERED = 0x0040
ACT_TRIGGER_DELIVERED = 0x0080
ACT_MAY_QUEUE = 0x0100
ACT_MAY_SEND = 0x0200
ACTION_NAMES = (
    (ACT_INTERRUPTED, 'INTERRUPTED'), (ACT_UNTERMINATED, 'UNTERMINATED'),
    (ACT_DEADLOCK, 'DEADLOCK'), (ACT_REQUEST_TO_REPORT, 'request-to-report'),
    (ACT_RESPONSE_DISCARDED, 'response-discarded'), (ACT_MESSAGE_STARTED, 'message-started'),
    (ACT_END_DELIVERED, 'END-delivered'), (ACT_TRIGGER_DELIVERED, 'trigger-delivered'),
    (ACT_MAY_QUEUE, 'may-queue'), (ACT_MAY_SEND, 'may-send'))
# The query-error part of the action word: what layer (a) speaks about.
ACT_ERRORS = ACT_INTERRUPTED | ACT_UNTERMINATED | ACT_DEADLOCK


@dataclasses.dataclass
class Block:
    """The protocol block: state, persistent conditions and the one-event pulses."""
    state: int = IDLE
    message_active: bool = False
    message_start_pending: bool = False
    response_requested: bool = False
    end_received: bool = False
    end_pending: bool = False
    request_to_report: bool = False
    request_reported: bool = False
    response_queued: bool = False
    response_sent: bool = False
    device_clear_active: bool = False
    trigger_active: bool = False
    trigger_reported: bool = False
    pending_triggers: int = 0
    interrupted_to_report: bool = False
    unterminated_detected: bool = False
    unterminated_reported: bool = False
    relaxed_mode: bool = False
    # pulses: set only while the state action of their own event runs
    message_processed: bool = False
    query_detected: bool = False
    request_pulse: bool = False
    deadlock_signal: bool = False
    # what the current step delivered (reported in the action word, not kept)
    delivered_message: bool = False
    delivered_end: bool = False
    delivered_trigger: bool = False


def decode(state, word):
    """Builds a block from a state code and a condition word (pulses clear)."""
    if not 0 <= state < len(STATE_NAMES):
        raise ValueError('unknown state %r' % state)
    if word & UNUSED_MASK or not 0 <= word <= 0xFFFFFFFF:
        raise ValueError('condition word 0x%x uses reserved bits' % word)
    block = Block(state=state, pending_triggers=word >> TRIGGER_COUNT_SHIFT)
    for name, bit in FLAG_BITS:
        setattr(block, name, bool(word >> bit & 1))
    return block


def encode(block):
    """Returns the condition word of a block (pulses are not part of it)."""
    if not 0 <= block.pending_triggers <= TRIGGER_COUNT_MAX:
        raise OverflowError('pending-trigger count %d does not fit the condition word'
                            % block.pending_triggers)
    word = block.pending_triggers << TRIGGER_COUNT_SHIFT
    for name, bit in FLAG_BITS:
        if getattr(block, name):
            word |= 1 << bit
    return word


def describe_flags(word):
    """Short readable form of a condition word, e.g. 'MA|ER|PT=2'."""
    parts = [FLAG_LABELS[name] for name, bit in FLAG_BITS if word >> bit & 1]
    if word >> TRIGGER_COUNT_SHIFT:
        parts.append('PT=%d' % (word >> TRIGGER_COUNT_SHIFT))
    return '|'.join(parts) or '-'


def describe_action(action):
    """Short readable form of an action word."""
    return '|'.join(name for bit, name in ACTION_NAMES if action & bit) or '-'


# ======================================================================= layer (b): engine
def _in_relaxed_window(b):
    """Relaxed output-queue rules apply: the message is finished (DONE) or none was started
    (IDLE) and no UNTERMINATED is pending."""
    return b.relaxed_mode and (b.state == DONE or
                               (b.state == IDLE and not b.unterminated_detected))


def may_queue_response(b):
    """The application may place a response in the output queue."""
    return b.state in (QUERY, SEND, RESPONSE) or _in_relaxed_window(b)


def may_send_response(b):
    """A queued response may go to the controller."""
    return may_queue_response(b) and b.state in (SEND, RESPONSE)


def _pending_input(b):
    return b.pending_triggers > 0 or b.message_start_pending


def _unterminated_condition(b):
    """The controller waits for a response that no complete message can produce: the current
    message has no END, no trigger runs, and nothing else is waiting behind it."""
    return not (b.end_received or b.trigger_active or b.pending_triggers or
                b.message_start_pending or b.end_pending)


def _detect_unterminated(b):
    if _unterminated_condition(b) and not b.unterminated_detected:
        b.unterminated_detected = True
        b.unterminated_reported = False


def _raise_interrupted(b, also_requests=False):
    b.interrupted_to_report = True
    b.state = READ
    b.response_queued = False
    if also_requests:
        b.request_to_report = False
        b.request_reported = False


def _request_to_report_unless_served(b):
    if not (b.response_queued or b.request_reported):
        b.request_to_report = True


def _run_idle(b):
    if b.message_active or b.trigger_active:
        b.state = READ
    elif b.response_requested and not b.relaxed_mode and _unterminated_condition(b):
        _detect_unterminated(b)


def _read_query_check(b):
    if not b.query_detected:
        return
    if b.trigger_active and b.message_active:
        b.state = QUERY
    elif _pending_input(b) and not b.unterminated_detected:
        b.interrupted_to_report = True
        b.response_queued = False
    else:
        b.state = SEND
        _request_to_report_unless_served(b)
    b.response_sent = False


def _run_read(b):
    if not b.response_requested:
        if b.message_processed:
            b.state = IDLE
        elif b.query_detected:
            b.state = QUERY
            b.response_sent = False
        return
    if b.relaxed_mode and b.message_processed:
        b.state = IDLE
        _request_to_report_unless_served(b)
    else:
        _detect_unterminated(b)
    _read_query_check(b)


def _run_query(b):
    if b.message_processed:
        if _pending_input(b):
            _raise_interrupted(b)
        else:
            b.state = RESPONSE
    elif b.response_requested and not (b.trigger_active and b.message_active):
        _detect_unterminated(b)
        if _pending_input(b) and not b.unterminated_detected:
            _raise_interrupted(b)
        else:
            b.state = SEND
            _request_to_report_unless_served(b)
    elif b.deadlock_signal and (b.message_active or not b.trigger_active):
        b.state = DEADLOCK
        b.request_to_report = False
        b.request_reported = False
        b.response_queued = False


def _run_send(b):
    if b.message_processed:
        b.state = DONE if b.response_sent else RESPONSE
    elif _unterminated_condition(b) and not b.unterminated_detected:
        _detect_unterminated(b)
    elif _pending_input(b) and not b.unterminated_detected:
        _raise_interrupted(b, also_requests=True)


def _run_response(b):
    if b.response_sent:
        b.state = DONE
    elif b.request_pulse and not b.response_queued and not b.request_reported:
        b.request_to_report = True
    elif b.message_active or b.trigger_active:
        _raise_interrupted(b, also_requests=True)


def _run_done(b):
    if b.message_active or b.trigger_active:
        b.state = READ


def _run_deadlock(b):
    if b.message_processed:
        b.state = DONE


_STATE_ACTIONS = (_run_idle, _run_read, _run_query, _run_send, _run_response, _run_done,
                  _run_deadlock)


def _run_state_action(b):
    _STATE_ACTIONS[b.state](b)


def _delivery_blocked(b):
    return (b.end_received or b.trigger_active or b.unterminated_detected or
            b.device_clear_active)


def _deliver_pending_input(b):
    """Hands input that waited behind the current message to the protocol, once."""
    if not (b.pending_triggers or b.message_start_pending or b.end_pending):
        return
    if _delivery_blocked(b):
        return
    if b.message_start_pending:
        b.message_start_pending = False
        b.message_active = True
        b.delivered_message = True
        _run_state_action(b)
    if b.end_pending:
        if not (b.end_received or b.trigger_active):
            b.end_pending = False
            b.end_received = True
            b.delivered_end = True
        _run_state_action(b)
        return
    if b.pending_triggers:
        if not _delivery_blocked(b):
            b.pending_triggers -= 1
            b.trigger_reported = False
            b.trigger_active = True
            b.delivered_trigger = True
        _run_state_action(b)


def _own_changes(b, event):
    """The changes an event makes before the state action runs."""
    if event == DATA_RECEIVED:
        b.response_requested = False
        if not (b.end_received or b.trigger_active):
            b.message_active = True
        else:
            b.message_start_pending = True
    elif event == END_RECEIVED:
        if not (b.end_received or b.trigger_active):
            b.end_received = True
        else:
            b.end_pending = True
    elif event == QUERY_DETECTED:
        b.query_detected = True
    elif event == MESSAGE_PROCESSED:
        b.end_received = False
        b.message_active = False
        b.trigger_active = False
        b.message_processed = True
    elif event == END_CONSUMED:
        b.end_received = False
    elif event == RESPONSE_REQUESTED:
        if _in_relaxed_window(b) and not (b.response_queued or b.request_reported):
            b.request_to_report = True
        b.request_pulse = True
        b.response_requested = True
    elif event == RESPONSE_QUEUED:
        if _in_relaxed_window(b):
            b.state = RESPONSE
            b.end_received = False
            b.message_active = False
            b.response_requested = False
            b.response_sent = False
        b.request_to_report = False
        b.request_reported = False
        b.response_queued = True
    elif event == RESPONSE_REQUEST_REPORTED:
        b.request_reported = True
        b.request_to_report = False
    elif event == RESPONSE_SENT:
        b.response_queued = False
        b.response_sent = True
    elif event == TRIGGER_RECEIVED:
        b.response_requested = False
        if not _delivery_blocked(b):
            b.trigger_reported = False
            b.trigger_active = True
            b.delivered_trigger = True
        else:
            b.pending_triggers += 1
    elif event == TRIGGER_REPORTED:
        b.trigger_reported = True
    elif event == TRIGGER_DONE:
        b.trigger_active = False
    elif event == DEVICE_CLEAR_DONE:
        b.device_clear_active = False
    elif event == DEADLOCK_SIGNALLED:
        b.deadlock_signal = True
    elif event == INTERRUPTED_REPORTED:
        b.interrupted_to_report = False
    elif event == UNTERMINATED_REPORTED:
        b.unterminated_reported = True
    elif event == UNTERMINATED_HANDLED:
        b.unterminated_detected = False
        b.response_queued = False
        b.request_to_report = False
        b.request_reported = False
        b.message_active = False
        b.state = DONE
    else:
        raise ValueError('unknown event %r' % event)


_TRANSIENT_FIELDS = ('message_processed', 'query_detected', 'request_pulse', 'deadlock_signal',
                     'delivered_message', 'delivered_end', 'delivered_trigger')


def _clear_all_conditions(b):
    relaxed = b.relaxed_mode
    fresh = Block(relaxed_mode=relaxed)
    for field in dataclasses.fields(Block):
        if field.name not in _TRANSIENT_FIELDS:
            setattr(b, field.name, getattr(fresh, field.name))


def _plain_operation(b, event):
    """Operations that only change conditions: no state action, no delivery."""
    if event == RESET:
        _clear_all_conditions(b)
    elif event == DEVICE_CLEAR:
        _clear_all_conditions(b)
        b.device_clear_active = True
    elif event == ENABLE_RELAXED:
        b.relaxed_mode = True
    elif event == DISABLE_RELAXED:
        b.relaxed_mode = False
    elif event == CLEAR_RELAXED_REQUEST_REPORT:
        if _in_relaxed_window(b):
            b.request_reported = False
    else:
        raise ValueError('unknown event %r' % event)


def action_word(before, after, event):
    """What the step asks of the device: the block before and after it, and what the step
    delivered."""
    action = 0
    if after.interrupted_to_report and not before.interrupted_to_report:
        action |= ACT_INTERRUPTED
    if after.unterminated_detected and not before.unterminated_detected:
        action |= ACT_UNTERMINATED
    if after.state == DEADLOCK and before.state != DEADLOCK:
        action |= ACT_DEADLOCK
    if after.request_to_report and not before.request_to_report:
        action |= ACT_REQUEST_TO_REPORT
    if before.response_queued and not after.response_queued and event != RESPONSE_SENT:
        action |= ACT_RESPONSE_DISCARDED
    # What the step delivered: a GET activated, a waiting message start or END handed on
    # (Reset and DeviceClear discard waiting input, which is no delivery).
    if after.delivered_message:
        action |= ACT_MESSAGE_STARTED
    if after.delivered_end:
        action |= ACT_END_DELIVERED
    if after.delivered_trigger:
        action |= ACT_TRIGGER_DELIVERED
    if may_queue_response(after):
        action |= ACT_MAY_QUEUE
    if may_send_response(after):
        action |= ACT_MAY_SEND
    return action


def step_block(block, event):
    """Applies one event to a block in place (own changes, state action, delivery)."""
    block.delivered_message = block.delivered_end = block.delivered_trigger = False
    if event >= FIRST_PLAIN_OPERATION:
        _plain_operation(block, event)
        return
    _own_changes(block, event)
    _run_state_action(block)
    block.message_processed = False
    block.query_detected = False
    block.request_pulse = False
    block.deadlock_signal = False
    _deliver_pending_input(block)


def step(state, flags, event):
    """Layer (b): one event on the engine's block -> (state, condition word, action word)."""
    if not 0 <= event < len(EVENT_NAMES):
        raise ValueError('unknown event %r' % event)
    before = decode(state, flags)
    after = dataclasses.replace(before)
    step_block(after, event)
    return after.state, encode(after), action_word(before, after, event)


# ==================================================================== layer (a): IEEE 488.2
@dataclasses.dataclass(frozen=True)
class Verdict:
    """What IEEE 488.2 §6.3 says of one event: the next state and the query errors raised
    (a subset of ACT_ERRORS)."""
    state: int
    errors: int = 0


# Events that only pass information between the block and the application (or switch a mode
# the standard does not know): the standard has nothing to say about them.
_BOOKKEEPING = frozenset((
    END_CONSUMED, RESPONSE_REQUEST_REPORTED, TRIGGER_REPORTED, TRIGGER_DONE, DEVICE_CLEAR_DONE,
    INTERRUPTED_REPORTED, UNTERMINATED_REPORTED, UNTERMINATED_HANDLED, ENABLE_RELAXED,
    DISABLE_RELAXED, CLEAR_RELAXED_REQUEST_REPORT))


def standard_verdict(state, flags, event):
    """Layer (a): the §6.3 reading of one event, or None where the standard is silent.

    Terms: the parser is busy with a message or a GET (§6.1.4.2.5 places GET in the input
    buffer like a message element); the message's <PROGRAM MESSAGE TERMINATOR> arrived
    (END received); another message or GET waits behind it in the input buffer; the controller
    made the device talk (MTA: response requested); the output queue holds a response.
    Relaxed mode is not part of the standard: layer (a) ignores it, deviation RELAXED_MODE
    covers the difference.
    """
    f = decode(state, flags)
    if event in (RESET, DEVICE_CLEAR):
        # pon / dcas (§5.8, §5.12): input buffer and output queue cleared, parser reset, IDLE.
        return Verdict(IDLE)
    if event in _BOOKKEEPING or f.device_clear_active:
        return None
    if f.state in (IDLE, DONE) and (f.message_active or f.trigger_active):
        return None  # the parser cannot be busy while no message is being read
    verdict = _standard_event(f, event)
    if verdict is None:
        return None
    errors = verdict.errors
    if f.interrupted_to_report:
        errors &= ~ACT_INTERRUPTED  # already raised, still being reported
    if f.unterminated_detected:
        errors &= ~ACT_UNTERMINATED
    return Verdict(verdict.state, errors)


def _standard_event(f, event):
    s = f.state
    busy = f.message_active or f.trigger_active
    ended = f.end_received
    waiting = f.message_start_pending or f.pending_triggers > 0
    # §6.3.2.2: the controller reads although no complete query message can answer it.
    unterminated_read = not (ended or f.trigger_active or waiting or f.end_pending)

    if (s == READ and f.response_requested and unterminated_read and
            event in (QUERY_DETECTED, DEADLOCK_SIGNALLED)):
        # A read outstanding before the terminator of the message (§6.3.2.2), whatever the
        # parser does next; a query found now still goes out as far as it is formed.
        return Verdict(SEND if event == QUERY_DETECTED else READ, ACT_UNTERMINATED)
    if event in (DATA_RECEIVED, TRIGGER_RECEIVED):
        # A dab (or a GET) from the controller.
        behind = ended or f.trigger_active  # it starts a further message behind the current
        if s in (IDLE, DONE):
            return None if behind else Verdict(READ)
        if s in (READ, QUERY, DEADLOCK):
            # READ: still reading; QUERY: the new message waits in the input buffer, the
            # parser meets it (and INTERRUPTED) only when the current one is done; DEADLOCK:
            # input goes on being read, responses discarded.
            return Verdict(s)
        if s == SEND:
            if event == DATA_RECEIVED and not behind:
                return None  # SEND before the terminator is already UNTERMINATED
            return Verdict(READ, ACT_INTERRUPTED)  # §6.3.2.3: controller wrote instead of reading
        if s == RESPONSE:
            if f.response_sent or busy:
                return None
            return Verdict(READ, ACT_INTERRUPTED)  # §6.3.2.3: new message, response unread
    if event == END_RECEIVED:
        if not busy or s == RESPONSE:
            return None  # an END always comes with (or after) the data of a message
        return Verdict(s)
    if event == QUERY_DETECTED:
        if not busy:
            return None
        if s == READ:
            if not f.response_requested:
                return Verdict(QUERY)
            if waiting:
                return Verdict(READ, ACT_INTERRUPTED)  # the read meets the next message
            return Verdict(SEND)  # the controller already waits: send as the response forms
        if s in (QUERY, SEND, DEADLOCK):
            return Verdict(s)  # a further query of the same message
        return None
    if event == MESSAGE_PROCESSED:
        if not (ended or f.trigger_active):
            return None  # the parser cannot finish a message whose terminator is missing
        if s == READ:
            if waiting:
                return Verdict(READ)
            if f.response_requested:
                return Verdict(IDLE, ACT_UNTERMINATED)  # a read with nothing to answer it
            return Verdict(IDLE)
        if s == QUERY:
            if waiting:
                return Verdict(READ, ACT_INTERRUPTED)
            return Verdict(RESPONSE)
        if s == SEND:
            if f.response_sent:
                return Verdict(READ if waiting else DONE)
            if waiting:
                return Verdict(READ, ACT_INTERRUPTED)
            return Verdict(RESPONSE)
        if s == DEADLOCK:
            return Verdict(READ if waiting else IDLE)  # §6.3.1.7: back to IDLE at the pmt
        return None
    if s in (IDLE, DONE) and f.response_requested:
        return None  # a read outstanding in IDLE or DONE was judged when it arrived
    if event == RESPONSE_REQUESTED:
        if s == IDLE:
            if busy or waiting or f.response_queued:
                return None
            return Verdict(IDLE, ACT_UNTERMINATED if unterminated_read else 0)
        if s == READ:
            return Verdict(READ, ACT_UNTERMINATED if unterminated_read else 0)
        if s == QUERY:
            if waiting:
                return Verdict(READ, ACT_INTERRUPTED)
            return Verdict(SEND, ACT_UNTERMINATED if unterminated_read else 0)
        if s in (SEND, RESPONSE, DEADLOCK):
            return Verdict(s)
        if s == DONE:
            if busy or waiting:
                return None
            # nothing left to send, no new query
            return Verdict(DONE, ACT_UNTERMINATED if unterminated_read else 0)
    if event == RESPONSE_QUEUED:
        if s in (QUERY, SEND, RESPONSE):
            return Verdict(s)
        return None  # the device refuses a response outside a query
    if event == RESPONSE_SENT:
        if not f.response_queued:
            return None
        if s == SEND:
            return Verdict(SEND)  # the parser may still work on the message
        if s == RESPONSE:
            return Verdict(DONE)
        return None
    if event == DEADLOCK_SIGNALLED:
        if s == QUERY:
            if f.message_active:
                return Verdict(DEADLOCK, ACT_DEADLOCK)  # input and output both blocked
            return Verdict(QUERY) if f.trigger_active else None
        return Verdict(s)
    return None


# ============================================================== intended deviations (a)/(b)
# Each entry: name -> (kind, predicate(state, flags, event) or None, summary).
#   kind 'engine':   the engine's rules intentionally differ from the §6.3 reading; the
#                    predicate says where layers (a) and (b) may differ.
#   kind 'mend':     the C++ block intentionally differs from the engine's rules, mending a
#                    fault; the predicate says where the C++ block and layer (b) may differ.
#   kind 'property': how the device object uses the block, assumed by the recovery check;
#                    no step of the block differs (no predicate).
# The names are the headings of intended_deviations.md.

def _relaxed(state, flags, event):
    return bool(decode(state, flags).relaxed_mode)


def _done_read(state, flags, event):
    return state == DONE and event == RESPONSE_REQUESTED


def _deadlock_to_done(state, flags, event):
    return state == DEADLOCK and event == MESSAGE_PROCESSED


def _unterminated_stays_read(state, flags, event):
    f = decode(state, flags)
    return state == READ and event == MESSAGE_PROCESSED and f.response_requested


def _unterminated_pending(state, flags, event):
    return decode(state, flags).unterminated_detected


def _trigger_in_message(state, flags, event):
    f = decode(state, flags)
    both = f.trigger_active and f.message_active
    return both and ((state == READ and event == QUERY_DETECTED and f.response_requested) or
                     (state == QUERY and event == RESPONSE_REQUESTED))


DEVIATIONS = {
    'RELAXED_MODE': (
        'engine', _relaxed,
        'relaxed output-queue rules: no UNTERMINATED in IDLE, responses queued after the '
        'message is finished'),
    'DONE_READ_WITHOUT_UNTERMINATED': (
        'engine', _done_read,
        'a read in DONE raises no UNTERMINATED; the read waits'),
    'DEADLOCK_ENDS_IN_DONE': (
        'engine', _deadlock_to_done,
        'the message that deadlocked ends in DONE, not IDLE'),
    'UNTERMINATED_HOLDS_STATE': (
        'engine', _unterminated_stays_read,
        'a read pending when a message without query finishes raises UNTERMINATED in READ '
        'until the application handles it'),
    'UNTERMINATED_HOLDS_INPUT': (
        'engine', _unterminated_pending,
        'while an UNTERMINATED is not handled, input behind it waits and raises no '
        'INTERRUPTED; the handling ends in DONE'),
    'TRIGGER_IN_MESSAGE_HOLDS_QUERY': (
        'engine', _trigger_in_message,
        'while a GET and a message are both active, a read does not move QUERY to SEND'),
    'UNTERMINATED_ALWAYS_HANDLED': (
        'property', None,
        'the device handles every UNTERMINATED (UnterminatedHandled), so the next message '
        'is always received; checked by the recovery run of compare.py, no step differs'),
}


def deviations_covering(kind, state, flags, event):
    """Names of the deviations of a kind that cover one input."""
    return [name for name, (k, covers, _) in DEVIATIONS.items()
            if k == kind and covers is not None and covers(state, flags, event)]
