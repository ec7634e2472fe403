#!/usr/bin/python3
"""test_clock_points.py NV3318 POINT - the instrument's timed behaviour on
both sides of a point of its clock, with its kernel clock started (nv3318
--clock-start) 20 s before the point:

  hour     one hour of uptime (3,600 s)
  us32     a 32-bit count of microseconds wraps (2^32 us, 71.6 min)
  ms32     a 32-bit count of milliseconds wraps (2^32 ms, 49.7 days)
  ticks32  a 32-bit count of 10 ms ticks wraps (2^32 ticks, 497 days)

One instrument runs a round of checks and is stopped with SIGTERM before
the point; a second one runs a round before the point, a second round after
it, and is stopped after it. A round: a device_read on a link with nothing pending ends with error
15 at its io_timeout (1 s); MEAS? answers a field; *IDN? answers. Each step
is bounded by the client's own time-out, far above the instrument's normal
time, so that a wait that never ends shows as a failure, not a hang.

Run inside a network namespace of its own (tests/e2e/run_in_netns.sh).
Exit status 0 when every check holds, 1 otherwise.
"""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import instrument_run  # noqa: E402
import vxi11_raw as v  # noqa: E402
from instrument_run import Failure, check  # noqa: E402

TICK_US = 10000  # the firmware's tick
POINTS_US = {
    "hour": 3600 * 10**6,
    "us32": 2**32,
    "ms32": 2**32 * 1000,
    "ticks32": 2**32 * TICK_US,
}
LEAD_SECONDS = 20  # the clock starts this long before the point


def round_of_checks(inst, when):
    raw = instrument_run.RawSession()
    try:
        began = time.monotonic()
        reply = raw.client.device_read(raw.lid, io_timeout=1000)
        took = time.monotonic() - began
        check(reply.error == 15,
              f"{when}: device_read with nothing pending ends with 15 (got {reply.error})")
        check(took >= 0.9, f"{when}: ... at its io_timeout ({took:.2f} s)")
    finally:
        raw.client.close()
    answer = inst.query("MEAS?")
    check(float(answer.split(" ")[0]) > 0, f"{when}: MEAS? answers a field ({answer})")
    check("NV3318" in inst.query("*IDN?"), f"{when}: *IDN? answers")


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in POINTS_US:
        sys.exit("usage: test_clock_points.py NV3318 " + "|".join(POINTS_US))
    exe, name = sys.argv[1], sys.argv[2]
    point_ticks = POINTS_US[name] // TICK_US
    start = point_ticks - LEAD_SECONDS * 1000000 // TICK_US
    work = tempfile.mkdtemp(prefix="nv3318-clock-")
    instruments = []
    try:
        def started(directory):
            """An instrument on the late clock, served and checked before
            the point; with the time it was launched."""
            instrument = instrument_run.Instrument(exe, os.path.join(work, directory), work,
                                                   ["--clock-start", str(start)])
            instruments.append(instrument)
            launched = time.monotonic()
            instrument.serve(seconds=LEAD_SECONDS - 5)
            round_of_checks(instrument, "before the point")
            return instrument, launched

        # One instrument stopped before the point (one at a time: each takes
        # the namespace's ports).
        first, launched = started("a")
        first.stop()
        if time.monotonic() - launched >= LEAD_SECONDS:
            raise Failure("the first instrument ran past the point")
        # One that runs across it.
        inst, launched = started("b")
        if time.monotonic() - launched >= LEAD_SECONDS:
            raise Failure("the round before the point ran past it")
        # Its clock passes the point (a wait for time itself).
        time.sleep(max(0.0, launched + LEAD_SECONDS + 1 - time.monotonic()))
        round_of_checks(inst, "after the point")
        inst.stop()
    except (Failure, v.ProtocolError, OSError) as error:
        print(f"FAIL ({name}): {error}", flush=True)
        for instrument in instruments:
            instrument.kill()
            print(f"--- {instrument.log_path}\n" + instrument.text()[-3000:], flush=True)
        sys.exit(1)
    finally:
        for instrument in instruments:
            instrument.kill()
    print(f"clock point {name}: all checks hold")


if __name__ == "__main__":
    main()
