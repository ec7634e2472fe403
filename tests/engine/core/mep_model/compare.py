#!/usr/bin/python3
"""Differential run of the engine's Message Exchange Protocol block against the model.

Feeds (state, condition word, event) lines to the C++ step tool `mep_dump` (format in
tests/engine/core/MEP_FORMAT.md) and to mep_model.py, and compares:
  1. every block reachable from the power-on blocks (relaxed mode off and on) by well-formed
     moves (bus input, reads, the application's calls under the device object's own
     preconditions), exhaustively by breadth-first search, following the successors of both
     sides;
  2. every block within RAW_DEPTH events of power-on, with all events in every block, also
     those the device object never sends there;
  3. seeded random sequences of all events, each following the C++ block's own trajectory;
  4. recovery: from every block of 1., once the application finishes what it holds, the next
     query is received and answered (in particular after every UNTERMINATED);
  5. the model's two layers, on every step of 1.: each difference between the IEEE 488.2
     reading (a) and the engine rules (b) must be a named deviation of
     intended_deviations.md.
A C++ result that differs from layer (b) fails the run unless a 'mend' deviation covers it.
The first divergences of each kind are printed readably.

Usage: compare.py --dump PATH [--seed S] [--sequences N] [--length L] [--show K]
Standard library only; every line batch goes to one run of the tool.
"""

import argparse
import os
import random
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import mep_model as m  # noqa: E402

# Bounds of the search: the pending-trigger count only repeats behaviour beyond a few.
MAX_PENDING_TRIGGERS = 3
RAW_DEPTH = 4  # search over every event, also those the device object never sends there
# Events a random sequence draws from, with weights close to a bus and an application at work.
RANDOM_WEIGHTS = {
    m.DATA_RECEIVED: 8, m.END_RECEIVED: 6, m.QUERY_DETECTED: 5, m.MESSAGE_PROCESSED: 6,
    m.END_CONSUMED: 1, m.RESPONSE_REQUESTED: 6, m.RESPONSE_QUEUED: 5,
    m.RESPONSE_REQUEST_REPORTED: 2, m.RESPONSE_SENT: 4, m.TRIGGER_RECEIVED: 2,
    m.TRIGGER_REPORTED: 1, m.TRIGGER_DONE: 1, m.DEVICE_CLEAR_DONE: 2, m.DEADLOCK_SIGNALLED: 1,
    m.INTERRUPTED_REPORTED: 3, m.UNTERMINATED_REPORTED: 2, m.UNTERMINATED_HANDLED: 2,
    m.RESET: 1, m.DEVICE_CLEAR: 1, m.ENABLE_RELAXED: 1, m.DISABLE_RELAXED: 1,
    m.CLEAR_RELAXED_REQUEST_REPORT: 1}
RECOVERY_ROUNDS = 24


class DumpError(Exception):
    pass


def run_dump(dump, inputs):
    """Runs the tool once over a batch of (state, flags, event); returns (state, flags, action)."""
    if not inputs:
        return []
    text = ''.join('%d %x %d\n' % item for item in inputs)
    proc = subprocess.run([dump], input=text, capture_output=True, text=True, timeout=300)
    lines = proc.stdout.splitlines()
    if len(lines) != len(inputs):
        raise DumpError('%s printed %d lines for %d inputs (exit %d): %s'
                        % (dump, len(lines), len(inputs), proc.returncode, proc.stderr[-500:]))
    results = []
    for item, line in zip(inputs, lines):
        fields = line.split()
        if len(fields) != 3 or fields[0] == 'error':
            raise DumpError('input "%d %x %d" gave "%s"' % (item + (line,)))
        results.append((int(fields[0]), int(fields[1], 16), int(fields[2], 16)))
    if proc.returncode != 0:
        raise DumpError('%s exited %d on valid input' % (dump, proc.returncode))
    return results


def show_input(item):
    state, flags, event = item
    return '%s [%s] --%s-->' % (m.STATE_NAMES[state], m.describe_flags(flags),
                                m.EVENT_NAMES[event])


def show_result(result):
    state, flags, action = result
    return '%s [%s] {%s}' % (m.STATE_NAMES[state], m.describe_flags(flags),
                             m.describe_action(action))


class Report:
    """Collects the divergences of the run by kind and prints the first ones."""

    def __init__(self, show):
        self.show = show
        self.failures = {}
        self.covered = {}

    def fail(self, kind, text):
        self.failures.setdefault(kind, []).append(text)

    def cover(self, name):
        self.covered[name] = self.covered.get(name, 0) + 1

    def print(self, out):
        for name, count in sorted(self.covered.items()):
            out.write('covered by intended deviation %s: %d\n' % (name, count))
        for kind, texts in self.failures.items():
            out.write('\n%s: %d divergence(s)\n' % (kind, len(texts)))
            for text in texts[:self.show]:
                out.write('  %s\n' % text)
            if len(texts) > self.show:
                out.write('  ... %d more\n' % (len(texts) - self.show))


def check_step(report, kind, item, got, context=''):
    """Compares one C++ step with layer (b); returns True when they agree."""
    want = m.step(*item)
    if got == want:
        return True
    mends = m.deviations_covering('mend', *item)
    if mends:
        for name in mends:
            report.cover(name)
        return True
    report.fail(kind, '%s%s\n      engine: %s\n      model:  %s'
                % (context, show_input(item), show_result(got), show_result(want)))
    return False


def check_layers(report, item, checked):
    """Every difference between layer (a) and layer (b) must be a named deviation."""
    if item in checked:
        return
    checked.add(item)
    verdict = m.standard_verdict(*item)
    if verdict is None:
        return
    state, _, action = m.step(*item)
    if verdict.state == state and verdict.errors == action & m.ACT_ERRORS:
        return
    names = m.deviations_covering('engine', *item)
    if names:
        for name in names:
            report.cover(name)
        return
    report.fail('IEEE 488.2 reading (a) vs engine rules (b), no deviation recorded',
                '%s\n      engine rules: %s {%s}\n      IEEE 488.2:   %s {%s}'
                % (show_input(item), m.STATE_NAMES[state],
                   m.describe_action(action & m.ACT_ERRORS), m.STATE_NAMES[verdict.state],
                   m.describe_action(verdict.errors)))


def expandable(flags):
    return flags >> m.TRIGGER_COUNT_SHIFT <= MAX_PENDING_TRIGGERS


def well_formed_moves(state, flags):
    """The moves the device object can make on a block: bus input (data, data with END, GET,
    a read, device clear), the application's calls, each under the device object's own
    preconditions (a response is queued only when allowed and none is queued, a message is
    finished only after its END or as a lone GET, a report only of what is to report)."""
    b = m.decode(state, flags)
    executing = b.message_active or b.trigger_active
    moves = [(m.DATA_RECEIVED,), (m.DATA_RECEIVED, m.END_RECEIVED), (m.RESPONSE_REQUESTED,),
             (m.TRIGGER_RECEIVED,), (m.RESET,), (m.DEVICE_CLEAR,),
             (m.CLEAR_RELAXED_REQUEST_REPORT,),
             (m.DISABLE_RELAXED if b.relaxed_mode else m.ENABLE_RELAXED,)]
    guarded = (
        # the parser reports a query, or that it is blocked, only while it executes
        (m.QUERY_DETECTED, executing),
        (m.DEADLOCK_SIGNALLED, executing),
        (m.MESSAGE_PROCESSED, b.end_received or (b.trigger_active and not b.message_active)),
        (m.END_CONSUMED, b.end_received),
        (m.RESPONSE_QUEUED, m.may_queue_response(b) and not b.response_queued),
        (m.RESPONSE_REQUEST_REPORTED, b.request_to_report),
        (m.RESPONSE_SENT, b.response_queued and m.may_send_response(b)),
        (m.TRIGGER_REPORTED, b.trigger_active and not b.trigger_reported),
        # a GET inside a message is reported with the input, and only that report is
        # acknowledged as a finished trigger; a lone GET ends as a finished message
        (m.TRIGGER_DONE, b.trigger_active and b.message_active),
        (m.DEVICE_CLEAR_DONE, b.device_clear_active),
        (m.INTERRUPTED_REPORTED, b.interrupted_to_report),
        (m.UNTERMINATED_REPORTED, b.unterminated_detected and not b.unterminated_reported),
        (m.UNTERMINATED_HANDLED, b.unterminated_detected))
    moves.extend((event,) for event, allowed in guarded if allowed)
    return moves


def run_moves(dump, report, kind, starts, moves_of, layers_checked=None):
    """Applies every move of every start block, event by event, through the tool and the
    model; returns {(start, move): end block of the C++ side, end block of the model}."""
    work = [(start, move) for start in starts for move in moves_of(*start)]
    cpp = {key: key[0] for key in work}
    mod = {key: key[0] for key in work}
    position = 0
    while True:
        keys = [key for key in work if len(key[1]) > position]
        if not keys:
            break
        inputs = [cpp[key] + (key[1][position],) for key in keys]
        for key, item, got in zip(keys, inputs, run_dump(dump, inputs)):
            check_step(report, kind, item, got)
            if layers_checked is not None:
                check_layers(report, item, layers_checked)
            cpp[key] = got[:2]
            mod[key] = m.step(*(mod[key] + (key[1][position],)))[:2]
        position += 1
    return {key: (cpp[key], mod[key]) for key in work}


def explore(dump, report, kind, starts, moves_of, depth, layers_checked=None):
    """Breadth-first search from the start blocks, following the successors of both sides;
    returns the blocks seen and the number of moves made."""
    seen = set(starts)
    frontier = sorted(seen)
    moves = 0
    for _ in range(depth):
        if not frontier:
            break
        ends = run_moves(dump, report, kind, frontier, moves_of, layers_checked)
        moves += len(ends)
        following = set()
        for pair in ends.values():
            for block in pair:
                if block not in seen and expandable(block[1]):
                    seen.add(block)
                    following.add(block)
        frontier = sorted(following)
    return seen, moves


POWER_ON = ((m.IDLE, 0), (m.IDLE, m.RELAXED_MODE_BIT))


def all_events(state, flags):
    return [(event,) for event in range(len(m.EVENT_NAMES))]


def random_runs(dump, report, seed, count, length):
    """Seeded random event sequences; each follows the C++ block and stops at its first
    divergence."""
    rng = random.Random(seed)
    events = list(RANDOM_WEIGHTS)
    weights = [RANDOM_WEIGHTS[e] for e in events]
    current = [(m.IDLE, m.RELAXED_MODE_BIT if rng.random() < 0.3 else 0) for _ in range(count)]
    history = [[] for _ in range(count)]
    alive = list(range(count))
    steps = 0
    for _ in range(length):
        if not alive:
            break
        inputs = []
        for i in alive:
            state, flags = current[i]
            event = rng.choices(events, weights)[0]
            if event == m.TRIGGER_RECEIVED and flags >> m.TRIGGER_COUNT_SHIFT >= 200:
                event = m.MESSAGE_PROCESSED
            inputs.append((state, flags, event))
        results = run_dump(dump, inputs)
        steps += len(inputs)
        still = []
        for i, item, got in zip(alive, inputs, results):
            history[i].append(m.EVENT_NAMES[item[2]])
            context = 'sequence %d after %s:\n      ' % (i, ' '.join(history[i][-8:-1]) or '-')
            if check_step(report, 'engine vs model, random sequence', item, got, context):
                current[i] = got[:2]
                still.append(i)
        alive = still
    return steps


def finish_held_work(f):
    """The next move of the application (or of the controller reading) to finish what the
    block holds, or None when it holds nothing more."""
    if f.device_clear_active:
        return m.DEVICE_CLEAR_DONE
    if f.interrupted_to_report:
        return m.INTERRUPTED_REPORTED
    if f.unterminated_detected:
        return m.UNTERMINATED_HANDLED if f.unterminated_reported else m.UNTERMINATED_REPORTED
    if f.state in (m.QUERY, m.SEND, m.RESPONSE) and not f.response_queued:
        return m.RESPONSE_QUEUED  # every query gets its response
    if f.end_received or (f.trigger_active and not f.message_active):
        return m.MESSAGE_PROCESSED
    if f.trigger_active:
        return m.TRIGGER_DONE  # with a message active, see well_formed_moves
    if f.message_active:
        return m.END_RECEIVED  # the controller completes the message in progress
    if f.response_queued and m.may_send_response(f):
        # the controller reads the response
        return m.RESPONSE_SENT if f.response_requested else m.RESPONSE_REQUESTED
    return None


def _query_recognised(state, flags, action):
    return state == m.QUERY and action & m.ACT_MAY_QUEUE


def _response_queued(state, flags, action):
    return m.decode(state, flags).response_queued


def _message_finished(state, flags, action):
    return state == m.RESPONSE


def _read_served(state, flags, action):
    return action & m.ACT_MAY_SEND and not action & m.ACT_ERRORS


def _done_and_clean(state, flags, action):
    b = m.decode(state, flags)
    held = (b.message_active or b.message_start_pending or b.end_received or b.end_pending or
            b.request_to_report or b.response_queued or b.device_clear_active or
            b.trigger_active or b.pending_triggers or b.interrupted_to_report or
            b.unterminated_detected)
    return state == m.DONE and b.response_sent and not held


# A query round trip: (event, check of the C++ block after it, what the check means).
ROUND_TRIP = (
    (m.DATA_RECEIVED, None, None),
    (m.END_RECEIVED, None, None),
    (m.QUERY_DETECTED, _query_recognised, 'the query is recognised, a response may be queued'),
    (m.RESPONSE_QUEUED, _response_queued, 'the response is queued'),
    (m.MESSAGE_PROCESSED, _message_finished, 'the message is finished with a response waiting'),
    (m.RESPONSE_REQUESTED, _read_served, 'the read may be served, without query error'),
    (m.RESPONSE_SENT, _done_and_clean, 'DONE with the response sent and nothing held back'),
)


def recovery(dump, report, blocks):
    """From every reachable block the application finishes its work (reports INTERRUPTED,
    handles UNTERMINATED, finishes messages and triggers, ends device clear); then the next
    query must be received and answered: data+END, query found, response queued, message
    finished, read, response sent, DONE."""
    pending = {b: b for b in blocks}
    finished = {}
    for _ in range(RECOVERY_ROUNDS):
        batch, owners = [], []
        for origin, (state, flags) in pending.items():
            event = finish_held_work(m.decode(state, flags))
            if event is None:
                finished[origin] = (state, flags)
            else:
                batch.append((state, flags, event))
                owners.append(origin)
        pending = {}
        for origin, item, got in zip(owners, batch, run_dump(dump, batch)):
            check_step(report, 'engine vs model, recovery step', item, got)
            pending[origin] = got[:2]
        if not pending:
            break
    for origin in pending:
        report.fail('recovery: the application never finishes',
                    'from %s [%s]' % (m.STATE_NAMES[origin[0]], m.describe_flags(origin[1])))
    current = dict(finished)
    trail = {origin: [] for origin in finished}
    for event, check, meaning in ROUND_TRIP:
        origins = sorted(current)
        inputs = [current[o] + (event,) for o in origins]
        for origin, item, got in zip(origins, inputs, run_dump(dump, inputs)):
            check_step(report, 'engine vs model, recovery step', item, got)
            trail[origin].append('%s -> %s' % (m.EVENT_NAMES[event], show_result(got)))
            if got[2] & (m.ACT_INTERRUPTED | m.ACT_UNTERMINATED) or (
                    check is not None and not check(*got)):
                report.fail('recovery: the next query is not answered',
                            'from %s [%s], work finished at %s [%s]: %s fails\n      %s'
                            % (m.STATE_NAMES[origin[0]], m.describe_flags(origin[1]),
                               m.STATE_NAMES[finished[origin][0]],
                               m.describe_flags(finished[origin][1]),
                               meaning or 'no query error on the new message',
                               '\n      '.join(trail[origin])))
                del current[origin]
            else:
                current[origin] = got[:2]
    return len(finished)


def check_deviation_document(report):
    """Every deviation of the model is written up in intended_deviations.md, and back."""
    with open(os.path.join(HERE, 'intended_deviations.md'), encoding='utf-8') as doc:
        documented = set(re.findall(r'^## ([A-Z_]+)\s*$', doc.read(), re.MULTILINE))
    for name in sorted(set(m.DEVIATIONS) ^ documented):
        report.fail('deviation document', '%s is in %s only' % (
            name, 'mep_model.py' if name in m.DEVIATIONS else 'intended_deviations.md'))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--dump', required=True, help='path of the mep_dump tool')
    parser.add_argument('--seed', type=int, default=4882)
    parser.add_argument('--sequences', type=int, default=300)
    parser.add_argument('--length', type=int, default=120)
    parser.add_argument('--show', type=int, default=10, help='divergences shown per kind')
    args = parser.parse_args()

    report = Report(args.show)
    check_deviation_document(report)
    try:
        layers_checked = set()
        blocks, moves = explore(args.dump, report, 'engine vs model, well-formed search',
                                POWER_ON, well_formed_moves, 10 ** 6, layers_checked)
        raw_blocks, raw_steps = explore(args.dump, report, 'engine vs model, raw search',
                                        POWER_ON, all_events, RAW_DEPTH)
        steps = random_runs(args.dump, report, args.seed, args.sequences, args.length)
        recovered = recovery(args.dump, report, blocks)
    except (DumpError, OSError, subprocess.TimeoutExpired) as error:
        print('mep_differential: cannot run the step tool: %s' % error)
        return 2
    print('mep_differential: %d blocks reachable by well-formed moves (%d moves), '
          '%d blocks within %d raw events (%d steps), %d random steps, %d recoveries'
          % (len(blocks), moves, len(raw_blocks), RAW_DEPTH, raw_steps, steps, recovered))
    report.print(sys.stdout)
    if report.failures:
        print('mep_differential: FAILED')
        return 1
    print('mep_differential: passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
