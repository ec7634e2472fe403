#!/usr/bin/python3
"""test_scpi_reference.py - the SCPI command reference says what the
instrument does: every entry of the command texts (docs/scpi-commands.txt)
is checked against an instrument started from the factory settings.

    test_scpi_reference.py --coverage TEXTS CHECKS...
    test_scpi_reference.py NV3318 TEXTS CHECKS
    test_scpi_reference.py --errors [NV3318] ERRORS CHECKS

The checks files (tests/e2e/reference/*.txt) hold, for every header of the
reference, how each claim of its entry is shown; the texts themselves are
the expected answers:

  * Example (every query): the query is asked (the header's short form, or
    `ask:`) after the entry's `setup:` messages; its answer must be the
    Example, character for character, and the set-up and the query together
    must post exactly the errors of `setup posts:` and `example posts:`
    (none unless they say so).
  * Value (settings, and queries that state one): read through the
    setting's query (`read:`, else the header with "?") before anything
    else of the file has run, on a factory-started instrument; the answer
    must be the `value:` given, and the words after `as` must stand in the
    entry's Value text (what the answer means there: "off" for 0).
  * Errors: every error an entry lists needs an `error CODE:` row that
    provokes it; the row's messages are sent on an empty error queue and
    exactly that error must be posted, nothing else (a refused query gives
    no answer, and the read that finds nothing adds -420: that one is
    expected after a query without an answer). A row may not name an error
    the entry does not list. "as `X`" in an entry's Errors lists X's errors
    for this entry too (and, through X, those X names so), but for those
    named in an "except" clause there ("as `FETCh?`, except 204 "...": why").
  * Set-up: an entry's `setup:` messages must post exactly the errors of
    `setup posts:` (none unless it says so): a refused or mistyped set-up
    fails the entry.
  * Effects: an entry with an Effects text needs at least one `effect:` row,
    "messages => query = answer"; its messages and query must post exactly
    the errors of a `posts:` line right after it (none without one).
A claim that cannot be shown on the simulated board is a `skip` with its
reason, in place of the row ("example: skip the time of day"); the count of
skipped claims is printed. --coverage checks only that every claim has its
row or its skip, and every row its header, without an instrument.

With --errors the checks are those of the guide's error table (ERRORS,
docs/scpi-errors.txt, "code | cause | what to do"): an entry "== CODE" per
row, whose `cause:` messages post exactly that error, and whose `remedy:`
(MESSAGES => QUERY = ANSWER, the row's "what to do" carried out) posts
nothing and shows the condition cleared; either may be a skip with its
reason. Without NV3318 only the coverage is checked.

Checks file format: "== HEADER" starts an entry, as in the texts; then "key:
text" lines: restart: (a fresh instrument first), continued: yes (more error
and effect rows of an entry whose Example and Value are checked elsewhere,
in this file or another: an entry's rows may need a state that the rows
between would spoil), setup:, setup posts: CODES, ask:, example posts:
CODES, read:, wait: (seconds a query of an error row may take to answer,
default 1; a refused query gives none, and waits that long), example: skip
REASON, value: ANSWER [as "WORDS"] | skip REASON, error CODE: MESSAGE [|
MESSAGE...] | skip REASON ("error CODE*2:" when the error is posted twice;
an error with several causes has a row for each), effect: MESSAGE [|
MESSAGE...] => QUERY = ANSWER | skip REASON, posts: CODES after an effect
row; error and effect rows run in the order written, each on an empty error
queue. CODES: error codes in the order posted ("203, -221"). Messages and
the answers of effect rows may hold \\xNN escapes (an answer "sha256 HEX" is
the digest of a long answer whose bytes are fixed); in a message
\\block(N) is a definite-length block of N bytes "x"; "board LINE" sends LINE
to the simulated board's control socket instead (its reply must be ok:
"board dsp heartbeat freeze"), "pause SECONDS" waits, "read" reads (the
answer of a query sent before, or nothing: -420) and "link2 MESSAGE" sends
MESSAGE on a second VXI-11 link; "reconnect" goes on with a new link,
"reset" waits for the process to end with 81 (a reset), starts it again on
its instance as the launcher does, and goes on with a new link. Answers are
read whole, up to their END; an Example ending in "..." shows how the answer
begins. ";" starts a comment line.

Run inside a network namespace of its own (tests/e2e/run_in_netns.sh).
Exit status 0 passed, 1 failed, 2 usage, 77 skipped (pyvisa-py missing).
"""

import hashlib
import os
import re
import shutil
import sys
import tempfile
import time

ERROR_CODE = re.compile(r'(?<![\w.-])(-?\d{3}) "')
QUERY_UNTERMINATED = -420


class Refused(Exception):
    """A fault of the texts or the checks files themselves."""


# ------------------------------------------------------------ the texts ---

def read_texts(path):
    """{header: {key: text}} of the command texts, in file order."""
    entries = {}
    header = key = None
    with open(path, encoding="utf-8") as texts:
        for line in texts:
            line = line.rstrip("\n")
            if not line or line.startswith(";"):
                continue
            if line.startswith("== "):
                header = line[3:].strip()
                entries[header] = {}
                key = None
            elif line[0] in " \t" and key is not None:
                entries[header][key] += " " + line.strip()
            elif ":" in line and header is not None:
                key, text = line.split(":", 1)
                entries[header][key.strip()] = text.strip()
    return entries


# "as `FETCh?`" in an entry's Errors: that entry's errors apply here too,
# but for those named in an "except" clause of the same text (`as `FETCh?`,
# except 204 "..." ...`); a code the text names elsewhere applies all the
# same (as it does without a delegation).
DELEGATION = re.compile(r"\bas `([^`]+)`(?! answers)")
EXCEPTION = re.compile(r'\bexcept((?:,? (?:and |or )?-?\d{3} "[^"]*")+)')


def literal_errors(entry):
    """The codes an entry's Errors text names, outside its except clauses."""
    text = EXCEPTION.sub("", entry.get("Errors", ""))
    return {int(code) for code in ERROR_CODE.findall(text)}


def excepted_errors(entry):
    return {int(code) for clause in EXCEPTION.findall(entry.get("Errors", ""))
            for code in ERROR_CODE.findall(clause)}


def delegates(entry):
    """The names after "as" in an entry's Errors ("as `FETCh?`")."""
    return DELEGATION.findall(entry.get("Errors", ""))


def resolve_errors(texts):
    """{header: sorted codes}: each entry's own codes and, transitively, those
    of the entries it names with "as `X`" that it does not except; and the
    faults of names that are no header of the reference."""
    by_short = {short_form(header): header for header in texts}
    unknown = []
    resolved = {}

    def errors_of(header, trail):
        if header in resolved:
            return resolved[header]
        entry = texts[header]
        delegated = set()
        for name in delegates(entry):
            target = by_short.get(short_form(name))
            if target is None:
                unknown.append(f"{header}: its Errors name `{name}`, no header of the reference")
            elif target in trail:
                unknown.append(f"{header}: its Errors go round through `{name}`")
            else:
                delegated |= errors_of(target, trail | {header})
        resolved[header] = literal_errors(entry) | (delegated - excepted_errors(entry))
        return resolved[header]

    for header in texts:
        errors_of(header, frozenset())
    return {header: sorted(codes) for header, codes in resolved.items()}, unknown


def listed_errors(entry):
    return sorted(literal_errors(entry))


def short_form(header):
    """The header as a user types it shortest: optional nodes left out,
    each node's capitals, digits and marks ("[CALCulate:]AVERage#:COUNt?"
    is "AVER:COUN?")."""
    text = re.sub(r"\[[^\]]*\]", "", header)
    nodes = [node for node in text.split(":") if node]
    return ":".join("".join(c for c in node if c.isupper() or c.isdigit() or c in "*?")
                    for node in nodes)


# ------------------------------------------------------ the checks files ---

class Entry:
    def __init__(self, header, where):
        self.header = header
        self.where = where
        self.restart = False
        self.continued = False     # more rows of an entry of another file
        self.setup = []
        self.setup_posts = []      # the errors the set-up posts, in order
        self.example_posts = []    # the errors the Example's query posts
        self.ask = None
        self.read = None
        self.wait = 1.0
        self.example = None        # None: asked; else the skip reason
        self.value = None          # (answer, words) or ("skip", reason)
        self.errors = {}           # code: [messages] or ("skip", reason)
        self.effects = []          # (messages, query, answer) or ("skip", reason)
        self.rows = []             # error and effect rows in the file's order: (kind,
        #                            (code, times) of an error, the errors an effect
        #                            posts, row)
        self.cause = None          # error table: [messages] or ("skip", reason)
        self.remedy = None         # error table: (messages, query, answer) or skip


def skip_reason(text):
    if text.startswith("skip"):
        reason = text[4:].strip()
        if not reason:
            raise Refused("a skip needs its reason")
        return reason
    return None


def messages(text):
    return [part.strip() for part in text.split(" | ") if part.strip()]


def observation(key, text):
    """An effect's or a remedy's row: (messages, query, answer)."""
    match = re.fullmatch(r"(.*?)\s*=>\s*(.*?)\s*=\s*(.*)", text)
    if match is None:
        raise Refused(f"{key}: is MESSAGES => QUERY = ANSWER")
    return messages(match.group(1)), match.group(2), match.group(3)


def codes(text):
    """"204, -420": the error codes a row's messages post, in order."""
    try:
        return [int(code) for code in text.replace(",", " ").split()]
    except ValueError:
        raise Refused(f"not a list of error codes: {text!r}")


def read_checks(path):
    entries = []
    entry = None
    with open(path, encoding="utf-8") as checks:
        for number, line in enumerate(checks, 1):
            line = line.rstrip("\n")
            where = f"{os.path.basename(path)}:{number}"
            if not line.strip() or line.startswith(";"):
                continue
            if line.startswith("== "):
                entry = Entry(line[3:].strip(), where)
                entries.append(entry)
                continue
            if entry is None or ":" not in line:
                raise Refused(f"{where}: not a key line of an entry: {line!r}")
            key, text = (part.strip() for part in line.split(":", 1))
            try:
                parse_key(entry, key, text)
            except Refused as refused:
                raise Refused(f"{where}: {refused}")
    return entries


def parse_key(entry, key, text):
    reason = skip_reason(text)
    if key == "restart":
        entry.restart = text == "yes"
    elif key == "continued":
        entry.continued = text == "yes"
    elif key == "setup posts":
        entry.setup_posts = codes(text)
    elif key == "example posts":
        entry.example_posts = codes(text)
    elif key == "posts":
        if not entry.rows or entry.rows[-1][0] != "effect" or entry.rows[-1][2][0] == "skip":
            raise Refused("posts: follows the effect: row whose messages post them")
        kind, _, row = entry.rows[-1]
        entry.rows[-1] = (kind, codes(text), row)
    elif key == "setup":
        entry.setup.extend(messages(text))
    elif key == "ask":
        entry.ask = text
    elif key == "read":
        entry.read = text
    elif key == "wait":
        entry.wait = float(text)
    elif key == "example":
        if reason is None:
            raise Refused("example: only takes a skip (the Example is the answer)")
        entry.example = reason
    elif key == "value":
        if reason is not None:
            entry.value = ("skip", reason)
        else:
            match = re.fullmatch(r'(.*?)(?:\s+as\s+"([^"]*)")?', text)
            entry.value = (match.group(1), match.group(2))
    elif key.startswith("error "):
        code, _, times = key.split()[1].partition("*")
        code = int(code)
        row = ("skip", reason) if reason is not None else messages(text)
        # One error may have rows for several causes; a skip stands alone.
        if code in entry.errors and "skip" in (row[0], entry.errors[code][0]):
            raise Refused(f"error {code} twice, one of them a skip")
        entry.errors.setdefault(code, row)
        entry.rows.append(("error", (code, int(times or 1)), row))
    elif key == "cause":
        entry.cause = ("skip", reason) if reason is not None else messages(text)
    elif key == "remedy":
        entry.remedy = ("skip", reason) if reason is not None else observation(key, text)
    elif key == "effect":
        entry.effects.append(("skip", reason) if reason is not None else observation(key, text))
        entry.rows.append(("effect", [], entry.effects[-1]))
    else:
        raise Refused(f"unknown key {key!r}")


def coverage(texts, checks, whole=True):
    """Every claim of the texts has its row or its skip; every row its
    claim. Returns the list of faults, the count of skipped claims and the
    headers seen. Not `whole` (one file of several, before it runs): only
    that every row has its claim; a claim's row may be in another file."""
    faults = []
    skipped = 0
    seen = {}
    resolved, unknown = resolve_errors(texts)
    faults += unknown
    # An entry's rows may go on in another file ("continued: yes"): only
    # error and effect rows, each code in one of them.
    mains = {}
    errors = {}
    effects = {}
    for entry in sorted(checks, key=lambda entry: entry.continued):
        if not entry.continued:
            if entry.header in seen:
                faults.append(f"{entry.where}: {entry.header} also at {seen[entry.header]}")
                continue
            seen[entry.header] = entry.where
            mains[entry.header] = entry
            errors[entry.header] = dict(entry.errors)
            effects[entry.header] = list(entry.effects)
            continue
        if entry.header not in seen:
            if whole:
                faults.append(f"{entry.where}: {entry.header} continues no entry")
                continue
            seen[entry.header] = entry.where
            errors[entry.header] = {}
            effects[entry.header] = []
        if entry.example or entry.value or entry.ask or entry.read or entry.example_posts:
            faults.append(f"{entry.where}: {entry.header}: a continued entry holds only error "
                          f"and effect rows")
        for code in entry.errors:
            # Several causes of one error may have their rows in either
            # file; a skip stands alone.
            if code in errors[entry.header] and "skip" in (errors[entry.header][code][0],
                                                           entry.errors[code][0]):
                faults.append(f"{entry.where}: {entry.header}: error {code} also at "
                              f"{seen[entry.header]}")
            else:
                errors[entry.header][code] = entry.errors[code]
        effects[entry.header] += entry.effects
    for header, where in seen.items():
        text = texts.get(header)
        if text is None:
            faults.append(f"{where}: {header} is no header of the reference")
            continue
        entry = mains.get(header)
        if entry is not None:
            skipped += entry.example is not None
            if "Example" in text and entry.example is None and entry.ask is None \
                    and not header.endswith("?"):
                faults.append(f"{where}: {header} has an Example but no ask:")
            if "Value" in text:
                if entry.value is None:
                    if whole:
                        faults.append(f"{where}: {header}: its Value has no value: row")
                elif entry.value[0] == "skip":
                    skipped += 1
                elif entry.value[1] is not None and entry.value[1] not in text["Value"]:
                    faults.append(f"{where}: {header}: \"{entry.value[1]}\" does not stand in "
                                  f"its Value text: {text['Value']}")
            elif entry.value is not None:
                faults.append(f"{where}: {header} states no Value")
        listed = resolved[header]
        rows = errors[header]
        for code in listed:
            if code not in rows:
                if whole:
                    how = "" if code in literal_errors(text) else " (delegated)"
                    faults.append(f"{where}: {header}: error {code}{how} has no row")
            elif rows[code][0] == "skip":
                skipped += 1
        for code in rows:
            if code not in listed:
                faults.append(f"{where}: {header}: error {code} is not listed")
        if "Effects" in text and not effects[header] and whole:
            faults.append(f"{where}: {header}: its Effects have no effect: row")
        # Effects stated elsewhere in the entry ("`MEASure?` switches it
        # off" in a Value) have their rows too.
        skipped += sum(1 for effect in effects[header] if effect[0] == "skip")
    return faults, skipped, seen


def read_error_table(path):
    """The codes of the guide's error table, in file order."""
    codes = []
    with open(path, encoding="utf-8") as table:
        for line in table:
            if line.strip() and not line.startswith("#"):
                codes.append(int(line.split("|", 1)[0]))
    return codes


def error_table_coverage(codes, checks):
    faults = []
    skipped = 0
    seen = set()
    for entry in checks:
        try:
            code = int(entry.header)
        except ValueError:
            faults.append(f"{entry.where}: {entry.header} is no error code")
            continue
        if code not in codes:
            faults.append(f"{entry.where}: {code} is no row of the error table")
        if code in seen:
            faults.append(f"{entry.where}: {code} twice")
        seen.add(code)
        for what, row in (("cause", entry.cause), ("remedy", entry.remedy)):
            if row is None:
                faults.append(f"{entry.where}: {code} has no {what}: row")
            elif row[0] == "skip":
                skipped += 1
    faults += [f"{code}: no checks entry" for code in codes if code not in seen]
    return faults, skipped


# ------------------------------------------------------- the instrument ---

def encoded(message):
    """A message's bytes: \\xNN is the byte NN, \\block(N) a definite-length
    block of N bytes "x" (a block too long for a checks line)."""
    parts = re.split(r"\\block\((\d+)\)", message)
    data = b""
    for at, part in enumerate(parts):
        if at % 2:
            count = str(int(part)).encode()
            data += b"#" + str(len(count)).encode() + count + b"x" * int(part)
        else:
            data += re.sub(r"\\x([0-9A-Fa-f]{2})", lambda m: chr(int(m.group(1), 16)),
                           part).encode("latin-1")
    return data


def matches(answer, example):
    """An Example that ends in "..." shows how the answer begins (a long or
    binary answer); any other is the whole answer."""
    if example.endswith("...") and answer is not None:
        return answer.startswith(example[:-3])
    return answer == example


def answers(answer, expected):
    """An effect's or a remedy's answer: the text given (\\xNN escapes for
    the bytes of a block), or "sha256 HEX", the digest of the whole answer
    (a long block whose bytes are fixed)."""
    if answer is None:
        return False
    if expected.startswith("sha256 "):
        return hashlib.sha256(answer.encode("latin-1")).hexdigest() == expected[7:]
    return answer.encode("latin-1") == encoded(expected)


def shown(answer):
    """An answer as a fault shows it (a long one by its digest)."""
    if answer is not None and len(answer) > 200:
        return f"{answer[:40]!r}... (sha256 {hashlib.sha256(answer.encode('latin-1')).hexdigest()})"
    return repr(answer)


def is_query(message):
    return "?" in re.sub(r'"[^"]*"', "", message)


class Checker:
    def __init__(self, exe, work):
        self.exe = exe
        self.work = work
        self.instrument = None
        self.second = None
        self.starts = 0

    def start(self):
        from instrument_run import Instrument
        self.stop()
        self.starts += 1
        self.instance = os.path.join(self.work, f"instance.{self.starts}")
        # No saved settings: every start is a factory start.
        self.instrument = Instrument(self.exe, self.instance, self.work).serve()
        self.inst = self.instrument.inst

    def stop(self):
        if self.second is not None:
            try:
                self.second.close()
            except Exception:
                pass
            self.second = None
        if self.instrument is not None:
            # Closed while the instrument still serves: a session left to
            # the interpreter's exit would wait for the killed one.
            self.instrument.close_session()
            self.instrument.kill()
        self.inst = None

    def send(self, message, wait):
        """One message; a query's answer, or None when it gives none
        within `wait` seconds."""
        if message.startswith("board "):
            self.instrument.control(message[len("board "):])
            return None
        if message.startswith("pause "):
            time.sleep(float(message[len("pause "):]))
            return None
        if message == "read":
            return self.read(wait)
        if message in ("reconnect", "reset"):
            self.reconnect(message == "reset")
            return None
        if message.startswith("link2 "):
            return self.on_second_link(message[len("link2 "):])
        self.inst.write_raw(encoded(message) + b"\n")
        if not is_query(message):
            return None
        return self.read(wait)

    def read(self, wait):
        """The whole answer, up to its END (lines and binary bytes alike)."""
        self.inst.timeout = int(wait * 1000)
        self.inst.read_termination = None
        try:
            return self.inst.read_raw().decode("latin-1").strip()
        except Exception as failed:
            if "TMO" not in str(failed) and "imeout" not in str(failed):
                raise
            return None
        finally:
            self.inst.timeout = 20000
            self.inst.read_termination = "\n"

    def reconnect(self, reset):
        """A new session, once the instrument serves again. After a reset
        (the process ends with 81) the process is started again on its
        instance first, as the launcher does."""
        from instrument_run import Failure, Instrument
        self.instrument.inst = None
        self.second = None
        if reset:
            rc = self.instrument.wait_end(30)
            if rc != 81:
                raise Failure(f"nv3318 ended with {rc}, not a reset (81)")
            self.instrument = Instrument(self.exe, self.instance, self.work)
        self.inst = self.instrument.serve().inst

    def on_second_link(self, message):
        """A message on a second VXI-11 link of the same instrument; a
        query's answer (or "" when it gives none)."""
        if self.second is None:
            self.second = self.instrument.raw_session()
        if not is_query(message):
            self.second.write(encoded(message))
            return None
        try:
            return self.second.query(message)
        except Exception:
            return ""

    def ask(self, query):
        return self.send(query, 20)

    def errors(self):
        return self.instrument.errors()

    def run(self, texts, checks):
        faults = []
        self.start()
        # Values first: nothing of the file has run yet.
        for entry in checks:
            if entry.value is None or entry.value[0] == "skip":
                continue
            query = entry.read or (entry.ask if entry.header.endswith("?") and entry.ask
                                   else short_form(entry.header).rstrip("?") + "?")
            answer = self.ask(query)
            if answer != entry.value[0]:
                faults.append(f"{entry.header}: Value: {query} answers {answer!r} after a "
                              f"factory start, the check expects {entry.value[0]!r}")
        left = self.errors()
        if left:
            faults.append(f"the Value reads posted {left}")
        for entry in checks:
            faults.extend(self.run_entry(entry, texts[entry.header]))
        return faults

    def prepare(self, entry, example):
        """A fresh instrument when the entry asks for one, an empty error
        queue, then the entry's set-up. Its errors are read here when no
        Example follows (else with the Example's, which may show them:
        `*STB?` with one in the queue); they must be those it declares."""
        if entry.restart:
            self.start()
        self.errors()
        for message in entry.setup:
            self.send(message, 20)
        if example:
            return []
        return self.posted(f"{entry.header}: the set-up {' | '.join(entry.setup)}",
                           entry.setup_posts)

    def posted(self, what, expected):
        """A fault when the errors posted since the queue was last emptied
        are not `expected`."""
        posted = self.errors()
        if posted == expected:
            return []
        return [f"{what} posted {posted}, the check expects {expected}"]

    def run_entry(self, entry, text):
        example = "Example" in text and entry.example is None and not entry.continued
        faults = self.prepare(entry, example)
        if example:
            query = entry.ask or short_form(entry.header)
            answer = self.ask(query)
            if not matches(answer, text["Example"]):
                faults.append(f"{entry.header}: Example: {query} answers {answer!r}, the "
                              f"reference shows {text['Example']!r}")
            faults += self.posted(f"{entry.header}: the set-up and the Example {query}",
                                  entry.setup_posts + entry.example_posts)
        for kind, code, row in entry.rows:
            if row[0] == "skip":
                continue
            self.errors()
            if kind == "error":
                faults.extend(self.provoke(entry, *code, row))
                continue
            sent, query, expected = row
            answer = self.observe(sent, query)
            if not answers(answer, expected):
                faults.append(f"{entry.header}: effect: after {' | '.join(sent)}, {query} "
                              f"answers {shown(answer)}, the check expects {expected!r}")
            faults += self.posted(f"{entry.header}: effect: {' | '.join(sent)} => {query}",
                                  code)
        return faults

    def observe(self, sent, query):
        """The answer to `query` after the messages `sent` (an effect row, a
        remedy)."""
        for message in sent:
            self.send(message, 20)
        return self.ask(query)

    def run_error_table(self, checks):
        faults = []
        self.start()
        for entry in checks:
            faults += self.prepare(entry, False)
            code = int(entry.header)
            if entry.cause[0] != "skip":
                faults.extend(self.provoke(entry, code, 1, entry.cause))
            if entry.remedy[0] != "skip":
                sent, query, expected = entry.remedy
                answer = self.observe(sent, query)
                posted = self.errors()
                if not answers(answer, expected) or posted:
                    faults.append(f"{code}: remedy: after {' | '.join(sent)}, {query} answers "
                                  f"{shown(answer)} (the check expects {expected!r}), posted "
                                  f"{posted}")
        return faults

    def provoke(self, entry, code, times, row):
        unanswered = False
        for message in row:
            answer = self.send(message, entry.wait)
            unanswered = answer is None and (is_query(message) or message == "read")
        posted = self.errors()
        # A read that finds nothing adds its own -420 (unless that is the
        # error shown).
        expected = [code] * times + ([QUERY_UNTERMINATED]
                             if unanswered and code != QUERY_UNTERMINATED else [])
        if posted == expected:
            return []
        return [f"{entry.header}: error {code}: {' | '.join(row)} posted {posted}"]


def main(argv):
    if len(argv) >= 3 and argv[0] == "--coverage":
        texts = read_texts(argv[1])
        checks = [entry for path in argv[2:] for entry in read_checks(path)]
        faults, skipped, seen = coverage(texts, checks)
        faults += [f"{header}: no checks entry" for header in texts if header not in seen]
        for fault in faults:
            print(f"FAIL: {fault}", file=sys.stderr)
        print(f"{len(texts)} entries, {len(faults)} faults, {skipped} claims skipped "
              f"with their reason")
        return 1 if faults else 0
    table = argv[0] == "--errors"
    if table:
        argv = argv[1:]
        if len(argv) == 2:
            faults, skipped = error_table_coverage(read_error_table(argv[0]),
                                                   read_checks(argv[1]))
            for fault in faults:
                print(f"FAIL: {fault}", file=sys.stderr)
            print(f"the error table: {len(faults)} faults, {skipped} claims skipped with "
                  f"their reason")
            return 1 if faults else 0
    if len(argv) != 3:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    try:
        import pyvisa  # noqa: F401
        import pyvisa_py  # noqa: F401
    except ImportError as missing:
        print(f"SKIP: python3-pyvisa and python3-pyvisa-py are needed: {missing}",
              file=sys.stderr)
        return 77
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from instrument_run import Failure
    checks = read_checks(argv[2])
    if table:
        faults, skipped = error_table_coverage(read_error_table(argv[1]), checks)
    else:
        texts = read_texts(argv[1])
        faults, skipped, _ = coverage(texts, checks, whole=False)
    work = tempfile.mkdtemp(prefix="nv3318-reference.")
    checker = Checker(argv[0], work)
    try:
        if faults:
            pass  # the checks themselves are at fault: nothing to run
        elif table:
            faults += checker.run_error_table(checks)
        else:
            faults += checker.run(texts, checks)
    except Failure as failure:
        faults.append(str(failure))
        if checker.instrument is not None:
            print(checker.instrument.text()[-4000:], file=sys.stderr)
    finally:
        checker.stop()
        shutil.rmtree(work, ignore_errors=True)
    for fault in faults:
        print(f"FAIL: {fault}", file=sys.stderr)
    print(f"{os.path.basename(argv[2])}: {len(checks)} entries, {len(faults)} faults, "
          f"{skipped} claims skipped with their reason, {checker.starts} starts")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
