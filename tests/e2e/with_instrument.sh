#!/usr/bin/env bash
# with_instrument.sh [--seconds N] NV3318 [NV3318-ARG...] -- CMD [ARGS...] -
# runs CMD against a running instrument: a network namespace of its own
# (loopback up), nv3318 on a fresh instance in loopback mode (with the
# NV3318-ARGs, e.g. --scenario FILE), CMD once the portmapper on port 111
# maps the VXI-11 core channel and inst0 accepts a link there, then SIGTERM,
# which must stop nv3318 cleanly (exit status 0, no sanitizer report).
# Everything started here is killed and removed on the way out.
#
# NV_E2E_CLOCK_START=TICKS in the environment starts nv3318 with
# --clock-start TICKS (the suites run again at a long uptime with it).
#
# CMD sees in its environment NV3318_PID (the instrument's process),
# NV3318_LOG (its standard error), NV3318_INSTANCE (its instance directory,
# where the board's control socket sim.sock is), NV_WORK (a scratch
# directory) and NV_E2E_SECONDS: what is left of the whole run's bound when
# CMD starts, less the time the stop may take; the test scripts' own
# watchdogs take it, so that a hang is reported by the script (with its
# threads' stacks) before this bound ends the run.
#   --seconds N   bound of the whole run (default 280; a hang bound)
# Exit status: CMD's, or 1 when the instrument failed; 77 (a skip) when not
# root or a tool is missing.
set -euo pipefail

seconds=280
# What the stop after CMD may take (SIGTERM to the exit, under a sanitizer).
stop_seconds=20
if [ "${1:-}" = --seconds ]; then
  seconds=$2
  shift 2
fi
usage() {
  echo "usage: with_instrument.sh [--seconds N] NV3318 [NV3318-ARG...] -- CMD [ARGS...]" >&2
  exit 2
}
(($# >= 1)) || usage
exe=$1
shift
exe_args=()
while (($#)) && [ "$1" != -- ]; do
  exe_args+=("$1")
  shift
done
(($# >= 2)) || usage
shift
here=$(cd "$(dirname "$0")" && pwd)

skip() {
  echo "SKIP: $*" >&2
  exit 77
}

if [ "${NV_WITH_INSTRUMENT_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || skip "a network namespace with port 111 needs root"
  command -v unshare >/dev/null 2>&1 || skip "unshare (util-linux) is not installed"
  command -v ip >/dev/null 2>&1 || skip "ip (iproute2) is not installed"
  export NV_WITH_INSTRUMENT_INSIDE=1
  NV_WITH_INSTRUMENT_END=$(($(date +%s) + seconds))
  export NV_WITH_INSTRUMENT_END
  exec timeout --kill-after=5 "$seconds" unshare --net -- bash "$0" "$exe" "${exe_args[@]}" -- "$@"
fi

# Inside the namespace.
ip link set lo up
NV_WORK=$(mktemp -d "${TMPDIR:-/tmp}/nv3318-e2e.XXXXXX")
NV3318_LOG=$NV_WORK/nv3318.log
NV3318_INSTANCE=$NV_WORK/instance
NV3318_PID=""
export NV_WORK NV3318_LOG NV3318_INSTANCE
cleanup() {
  set +e
  [ -n "$NV3318_PID" ] && kill -KILL "$NV3318_PID" 2>/dev/null
  rm -rf "$NV_WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

dump_log() {
  echo "--- nv3318 standard error" >&2
  tail -n 60 "$NV3318_LOG" >&2
}

[ -n "${NV_E2E_CLOCK_START:-}" ] && exe_args+=(--clock-start "$NV_E2E_CLOCK_START")
"$exe" --instance "$NV3318_INSTANCE" --net loopback "${exe_args[@]}" 2>"$NV3318_LOG" </dev/null &
NV3318_PID=$!
export NV3318_PID

# Served once the portmapper maps the core channel and the device inst0
# accepts a link there (it opens a moment after the mapping): vxi11_raw's
# wait_served, with a hang bound.
if ! /usr/bin/python3 "$here/vxi11_raw.py" "$NV3318_PID"; then
  dump_log
  exit 1
fi

left=$((NV_WITH_INSTRUMENT_END - $(date +%s) - stop_seconds))
NV_E2E_SECONDS=$((left > 10 ? left : 10))
export NV_E2E_SECONDS
status=0
"$@" || status=$?
if ! kill -0 "$NV3318_PID" 2>/dev/null; then
  echo "FAIL: nv3318 ended during the client's run" >&2
  dump_log
  exit 1
fi
kill -TERM "$NV3318_PID"
rc=0
wait "$NV3318_PID" || rc=$?
NV3318_PID=""
if [ "$rc" != 0 ]; then
  echo "FAIL: nv3318 exit status $rc after SIGTERM" >&2
  status=1
fi
if grep -qE "ERROR: (Address|Leak|Thread)Sanitizer|runtime error:" "$NV3318_LOG"; then
  echo "FAIL: sanitizer report" >&2
  status=1
fi
[ "$status" = 0 ] || dump_log
exit "$status"
