#!/usr/bin/python3
"""test_power_loss.py NV3318 [KILLS] [SEED] - power lost while the instrument
saves its settings: nv3318 on one instance is killed with SIGKILL at a
random moment of a save, KILLS times (20 when not given), each kill
followed by a start on the same instance. The saves take turns:

  stor     the settings written (and confirmed) over SCPI, then
           MMEM:STOR 0,"LastPowerOff.xml",ALL (the start-up's own file);
  button   the settings written and confirmed, then a short push of the
           power button (the power-off save);
  rushed   the settings written over SCPI and the button pushed at once,
           without waiting for the writes.

Every start must load the settings of the last completed save or those of
the interrupted one (checked on two settings that change together, so a mix
shows), never the factory file once a save has completed, and must leave no
temporary file of a save behind. The kill moment is drawn from the save's
own log line on: a little before it, inside the time earlier saves took, or
just after. Prints how the kills fell (before, during, after the save).

Run inside a network namespace of its own (tests/e2e/run_in_netns.sh).
Exit status 0 passed, 1 failed, 77 skipped (pyvisa-py missing).
"""

import os
import random
import shutil
import sys
import tempfile
import time

try:
    import pyvisa  # noqa: F401
    import pyvisa_py  # noqa: F401
except ImportError as missing:
    print(f"SKIP: python3-pyvisa and python3-pyvisa-py are needed: {missing}", file=sys.stderr)
    sys.exit(77)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from instrument_run import Failure, Instrument  # noqa: E402

NUMBER = "SYST:COMM:MODB:NCON"  # 1 to 8, factory 2
TEXT = "UNIT"  # units_parms/selected, a String
UNITS = ["T", "MT", "UT", "NT", "GAUSs", "KGAUss", "MGAUss", "UGAUss"]
SAVE_STARTS = {"stor": "Saving parms in /yaffs/settings/LastPowerOff.xml",
               "button": "Writing /yaffs/settings/LastPowerOff.xml",
               "rushed": "Writing /yaffs/settings/LastPowerOff.xml"}
SAVED = "Settings successfully written to yaffs"
FACTORY = "NV3318LoadStartupSettings: Reading /romfs/factory.xml"


def wait_for_line(instrument, line, offset, seconds=30):
    """Polls the log for `line` after `offset`; the moment it was seen."""
    deadline = time.monotonic() + seconds
    while True:
        if line in instrument.text()[offset:]:
            return time.monotonic()
        if instrument.process.poll() is not None:
            return None
        if time.monotonic() > deadline:
            raise Failure(f"'{line}' not logged within {seconds} s")
        time.sleep(0.001)


def run(exe, kills, seed, work):
    rng = random.Random(seed)
    instance = os.path.join(work, "instance")
    staging = os.path.join(instance, "yaffs", ".staging")
    started = []
    ever_saved = False  # a save has completed (the factory file is no longer acceptable)
    old = None          # (number, text) the instrument had before the save
    allowed = []        # what the next start may load
    window = 0.05       # the kill window after the save's line (s), adapted as kills fall
    fell = {"before": 0, "during": 0, "after": 0}
    try:
        for cycle in range(kills + 1):
            instrument = Instrument(exe, instance, work)
            started.append(instrument)
            instrument.serve()
            text = instrument.text()
            leftovers = os.listdir(staging) if os.path.isdir(staging) else []
            if leftovers:
                raise Failure(f"start {cycle}: temporaries left: {leftovers}")
            got = (int(instrument.query(f"{NUMBER}?")), instrument.query(f"{TEXT}?").strip('"'))
            if FACTORY in text:
                if ever_saved:
                    raise Failure(f"start {cycle}: fell back to the factory file after a save")
            elif allowed and got not in allowed:
                raise Failure(f"start {cycle}: loaded {got}, not one of {allowed}")
            else:
                ever_saved = True
            old = got
            if cycle == kills:
                instrument.stop()
                break

            mode = ("stor", "button", "rushed")[cycle % 3]
            new = (rng.choice([n for n in range(1, 9) if n != old[0]]),
                   rng.choice([u for u in UNITS if u != old[1]]))
            # The number is written first: a rushed save may catch it alone.
            allowed = [old, new] + ([(new[0], old[1])] if mode == "rushed" else [])
            offset = len(instrument.text())
            # The kill ends the link with the process: our own client, whose
            # close only drops its socket.
            instrument.close_session()
            raw = instrument.raw_session()
            raw.write(f"{NUMBER} {new[0]}".encode())
            raw.write(f"{TEXT} {new[1]}".encode())
            if mode != "rushed" and raw.errors():
                raise Failure(f"cycle {cycle}: the settings were refused")
            if mode == "stor":
                raw.write(b'MMEM:STOR 0,"LastPowerOff.xml",ALL')
            else:
                instrument.control("button press 300", may_end=True)
            seen = wait_for_line(instrument, SAVE_STARTS[mode], offset)
            if seen is not None:
                # From a little before the save's line to a little past the
                # window, which follows where the kills fall.
                moment = rng.uniform(-0.1 * window, 1.2 * window)
                time.sleep(max(0.0, seen + moment - time.monotonic()))
            instrument.kill()
            raw.close()
            log = instrument.text()[offset:]
            if SAVED in log:
                fell["after"] += 1
                ever_saved = True
                window = max(0.002, window * 0.85)
                if mode != "rushed":
                    allowed = [new]  # completed: the next start must have it
            else:
                fell["during" if SAVE_STARTS[mode] in log else "before"] += 1
                window = min(1.0, window * 1.15)
        print(f"{kills} kills: {fell['before']} before the save's line, {fell['during']} during "
              f"the save, {fell['after']} after it completed; every start loaded the old or the "
              f"new settings and left no temporary", flush=True)
        return 0
    except Failure as failure:
        print(f"FAIL (seed {seed}): {failure}", file=sys.stderr)
        if started:
            print("--- the last nv3318's standard error", file=sys.stderr)
            print(started[-1].text()[-5000:], file=sys.stderr)
        return 1
    finally:
        for instrument in started:
            instrument.kill()


def main():
    if len(sys.argv) < 2:
        print("usage: test_power_loss.py NV3318 [KILLS] [SEED]", file=sys.stderr)
        return 2
    kills = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else random.SystemRandom().randrange(1 << 30)
    print(f"seed {seed}", flush=True)
    work = tempfile.mkdtemp(prefix="nv3318-power-loss.")
    try:
        return run(sys.argv[1], kills, seed, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
