#!/usr/bin/python3
"""Runs the examples of docs/guide.md against a running instrument and
checks what they print.

    test_guide.py --nv3318 EXE --build BUILD_DIR --source SOURCE_DIR

A code block right after a line "<!-- run -->" is run (```python with
/usr/bin/python3, ```sh with bash -e), in the guide's order, in a scratch
directory that holds `build` (the build tree), `examples` and `instance`,
where `scripts/run --exe EXE` runs the instrument as the guide tells users
to. A block right after "<!-- output -->" that follows it is what the run
must print (standard output and error): line by line, "..." stands for any
text. Every block must exit with 0 and leave the error queue of the
instrument's network interface empty (an example that provokes an error
reads it). After a block marked
"<!-- run, powers off -->" scripts/run must have ended with 80 (power off)
and is started again on the same instance, as a user would. At the end the
launcher is stopped with SIGTERM and must end with 0.

Run in a network namespace of its own (run_in_netns.sh), where the
instrument's portmapper owns port 111.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxi11_raw as v  # noqa: E402

BLOCK_SECONDS = 90


def blocks(text):
    """[(line number, language, code, expected output or None, powers off)]"""
    lines = text.split("\n")
    out = []
    i = 0

    def fence(at):
        m = re.match(r"^```(\w*)\s*$", lines[at]) if at < len(lines) else None
        if not m:
            raise SystemExit("guide line %d: a marker must be followed by a code block" % (at + 1))
        end = at + 1
        while end < len(lines) and lines[end] != "```":
            end += 1
        return m.group(1), "\n".join(lines[at + 1:end]), end + 1

    while i < len(lines):
        marker = lines[i].strip()
        if marker in ("<!-- run -->", "<!-- run, powers off -->"):
            start = i + 2
            lang, code, i = fence(i + 1)
            expected = None
            j = i
            while j < len(lines) and not lines[j].strip():
                j += 1
            if j < len(lines) and lines[j].strip() == "<!-- output -->":
                _, expected, i = fence(j + 1)
            out.append((start, lang, code, expected, marker != "<!-- run -->"))
        else:
            i += 1
    return out


def matches(expected, got):
    want = expected.rstrip("\n").split("\n")
    have = got.rstrip("\n").split("\n")
    if len(want) != len(have):
        return False
    for w, h in zip(want, have):
        pattern = ".*".join(re.escape(part) for part in w.split("..."))
        if not re.fullmatch(pattern, h):
            return False
    return True


def wait_served(launcher):
    """Returns once the instrument that `launcher` (scripts/run) runs serves
    VXI-11 (vxi11_raw.wait_served)."""
    try:
        v.wait_served(lambda: launcher.poll() is None, seconds=60)
    except RuntimeError as e:
        raise SystemExit("the instrument is not served: %s%s" % (
            e, "" if launcher.poll() is None else
            " (scripts/run ended with %d)" % launcher.returncode))


def left_errors():
    """The entries of the error queue that the network interface's links
    share, read (and so emptied) on a link of its own."""
    port = v.portmap_getport("127.0.0.1", v.DEVICE_CORE, v.DEVICE_CORE_VERSION, timeout=5)
    client = v.CoreClient("127.0.0.1", port, timeout=30)
    try:
        lid = client.create_link().lid
        found = []
        for _ in range(40):
            entry = client.query(lid, b"SYST:ERR?\n").decode(errors="replace").strip()
            if entry.split(",", 1)[0] in ("0", "+0"):
                break
            found.append(entry)
        client.destroy_link(lid)
        left_errors.last = found
        return found
    finally:
        client.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nv3318", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    args.nv3318, args.build, args.source = (
        os.path.abspath(p) for p in (args.nv3318, args.build, args.source))
    if os.getuid() != 0:
        print("SKIP: the instrument's portmapper needs port 111 (root)", file=sys.stderr)
        sys.exit(77)
    for tool in ("lxi", "rpcinfo"):
        if shutil.which(tool) is None:
            print("SKIP: %s is not installed" % tool, file=sys.stderr)
            sys.exit(77)
    try:
        import matplotlib  # noqa: F401
        import numpy  # noqa: F401
        import pyvisa_py  # noqa: F401
    except ImportError as missing:
        print("SKIP: %s" % missing, file=sys.stderr)
        sys.exit(77)

    with open(os.path.join(args.source, "docs", "guide.md")) as f:
        examples = blocks(f.read())
    if not examples:
        raise SystemExit("no marked example in the guide")

    work = tempfile.mkdtemp(prefix="nv3318-guide.")
    os.symlink(os.path.abspath(args.build), os.path.join(work, "build"))
    os.symlink(os.path.join(os.path.abspath(args.source), "examples"), os.path.join(work, "examples"))
    log = open(os.path.join(work, "launcher.log"), "w")

    def start_launcher():
        return subprocess.Popen(
            [os.path.join(args.source, "scripts", "run"), "--exe", args.nv3318,
             "--instance", os.path.join(work, "instance")],
            cwd=work, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    launcher = start_launcher()
    failures = 0
    try:
        wait_served(launcher)
        for line, lang, code, expected, powers_off in examples:
            if lang == "python":
                command = ["/usr/bin/python3", "-c", code]
            elif lang == "sh":
                command = ["bash", "-e", "-o", "pipefail", "-c", code]
            else:
                raise SystemExit("guide line %d: no way to run a ```%s block" % (line, lang))
            try:
                run = subprocess.run(command, cwd=work, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True,
                                     timeout=BLOCK_SECONDS)
                got, status = run.stdout, run.returncode
            except subprocess.TimeoutExpired as expired:
                got, status = (expired.stdout or b"").decode(errors="replace"), "time-out"
            if status != 0:
                failures += 1
                print("FAIL: guide line %d: exit status %s:\n%s" % (line, status, got))
            elif expected is not None and not matches(expected, got):
                failures += 1
                print("FAIL: guide line %d: printed\n%s\nexpected\n%s" % (line, got, expected))
            elif not powers_off and launcher.poll() is None and left_errors():
                failures += 1
                print("FAIL: guide line %d: the example left errors in the queue: %s"
                      % (line, left_errors.last))
            else:
                print("ok: guide line %d (%s)" % (line, lang))
            if powers_off:
                try:
                    rc = launcher.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    rc = "still running"
                if rc != 80:
                    raise SystemExit("scripts/run after the example at line %d: %s, not the"
                                     " power off (80)" % (line, rc))
                launcher = start_launcher()
            elif launcher.poll() is not None:
                raise SystemExit("scripts/run ended with %d after the example at line %d"
                                 % (launcher.returncode, line))
            wait_served(launcher)
        launcher.send_signal(signal.SIGTERM)
        rc = launcher.wait(timeout=30)
        if rc != 0:
            failures += 1
            print("FAIL: scripts/run ended with %d after SIGTERM" % rc)
    finally:
        if launcher.poll() is None:
            # The launcher hands SIGTERM on to the firmware it runs.
            launcher.send_signal(signal.SIGTERM)
            try:
                launcher.wait(timeout=20)
            except subprocess.TimeoutExpired:
                launcher.kill()
                launcher.wait()
        log.close()
        if failures:
            with open(os.path.join(work, "launcher.log")) as f:
                print("--- scripts/run output\n" + f.read()[-4000:])
        shutil.rmtree(work, ignore_errors=True)
    print("%d of %d examples failed" % (failures, len(examples)) if failures
          else "all %d examples ran as the guide shows" % len(examples))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
