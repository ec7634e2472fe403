#!/usr/bin/env bash
# nv3318_smoke_test.sh - the executable end to end: nv3318 on a fresh
# instance in a network namespace of its own (loopback up inside, so the
# built-in portmapper takes port 111 and nothing collides with the host), a
# pyvisa-py session with it, then SIGTERM, which must stop it cleanly (exit
# status 0, the TCP/IP SCPI module stopped, no sanitizer report).
#
# Usage: nv3318_smoke_test.sh NV3318 CLIENT.py [SECONDS]
# Exit status: 0 passed; 1 failed; 77 skipped (no namespace can be made
# here, or pyvisa-py is missing).
set -euo pipefail

exe=$1
client=$2
seconds=${3:-60}

skip() {
  echo "SKIP: $*" >&2
  exit 77
}

if [ "${NV_SMOKE_INSIDE:-}" != 1 ]; then
  /usr/bin/python3 -c 'import pyvisa, pyvisa_py' 2>/dev/null ||
    skip "python3-pyvisa and python3-pyvisa-py are not installed"
  command -v unshare >/dev/null 2>&1 || skip "unshare (util-linux) is not installed"
  # Root makes a network namespace alone; anyone else inside a user
  # namespace of their own, where they are root too.
  flags=(-n)
  [ "$(id -u)" = 0 ] || flags=(-r -n)
  unshare "${flags[@]}" true 2>/dev/null || skip "unshare ${flags[*]} is refused here"
  export NV_SMOKE_INSIDE=1
  exec timeout --kill-after=5 "$((seconds + 30))" unshare "${flags[@]}" bash "$0" "$@"
fi

# Inside the namespace.
ip link set lo up
work=$(mktemp -d "${TMPDIR:-/tmp}/nv3318-smoke.XXXXXX")
pid=""
cleanup() {
  set +e
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$exe" --instance "$work/instance" 2>"$work/stderr" &
pid=$!

status=0
/usr/bin/python3 "$client" 20 || status=$?
if [ "$status" != 0 ]; then
  echo "FAIL: the session failed ($status); the instrument said:" >&2
  cat "$work/stderr" >&2
  exit 1
fi
kill -0 "$pid" 2>/dev/null || { echo "FAIL: nv3318 ended during the session" >&2; cat "$work/stderr" >&2; exit 1; }

kill -TERM "$pid"
rc=0
# Bounded: the whole script runs under timeout (above).
wait "$pid" || rc=$?
pid=""
echo "--- nv3318 standard error"
cat "$work/stderr"
[ "$rc" = 0 ] || { echo "FAIL: nv3318 exit status $rc after SIGTERM" >&2; exit 1; }
grep -q "Stopping TCP/IP SCPI module." "$work/stderr" ||
  { echo "FAIL: no stop of the TCP/IP SCPI module logged" >&2; exit 1; }
if grep -qE "ERROR: (Address|Leak|Thread)Sanitizer|runtime error:" "$work/stderr"; then
  echo "FAIL: sanitizer report" >&2
  exit 1
fi
echo "PASS"
