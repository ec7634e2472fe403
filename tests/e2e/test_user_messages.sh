#!/usr/bin/env bash
# test_user_messages.sh SOURCE-DIR NV3318 NV-SETTINGS CASE - what a user
# reads on the terminal, run as a user runs it:
#   serving      nv3318 in loopback mode says where it serves, in a line that
#                holds the VISA resource string; SIGTERM then stops it with
#                exit status 0 and no error line of the acquisition's wait
#   second       a second nv3318 in the same network namespace (another
#                instance) cannot take the name-service port: besides the
#                failed bind it says which service is off and what to do,
#                (its VXI-11 server is refused too: no serving line)
#   settings     nv-settings on a directory that does not exist names it,
#                exits 1 and makes nothing
#   run          scripts/run --exe: the VISA resource string once the
#                instrument serves; on an instance in use, exit 1 and no
#                resource string
#   slow_start   SIGTERM 50 ms after the launch, during a start-up made slow
#                by long ticks (--tick-us 500000: some 40 s of start-up):
#                a normal stop once the start-up has handed over (exit
#                status 0), not cut by the stop's bound
# Each case runs in a network namespace of its own (`unshare -n` as root,
# `unshare -rn` otherwise).
# Exit status: 0 passed; 1 failed; 77 skipped (no network namespace here).
set -euo pipefail

src=$1
exe=$2
settings=$3
case_name=$4

skip() {
  echo "SKIP: $*" >&2
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.log; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}
# wait_for_line SECONDS FILE ERE [PID]: FILE holds a line matching ERE (false
# at the bound, or when PID has ended without it).
wait_for_line() {
  local end=$((SECONDS + $1))
  until grep -qE "$3" "$2" 2>/dev/null; do
    ((SECONDS < end)) || return 1
    if [ -n "${4:-}" ] && ! kill -0 "$4" 2>/dev/null; then
      grep -qE "$3" "$2" 2>/dev/null
      return
    fi
    sleep 0.05
  done
}
# stop PID: SIGTERM, then its exit status in rc.
stop() {
  kill -TERM "$1"
  rc=0
  wait "$1" || rc=$?
}

work=$(mktemp -d "${TMPDIR:-/tmp}/nv3318-msgs.XXXXXX")
pids=()
cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# Everything below runs again inside a network namespace of its own.
if [ "${NV_MSGS_IN_NS:-}" != 1 ]; then
  flags=(-n)
  [ "$(id -u)" = 0 ] || flags=(-r -n)
  unshare "${flags[@]}" true 2>/dev/null || skip "unshare ${flags[*]} is refused here"
  rm -rf "$work"
  trap - EXIT
  NV_MSGS_IN_NS=1 exec timeout --kill-after=5 120 unshare "${flags[@]}" "$0" "$@"
fi
ip link set lo up

SERVING='^Serving VXI-11 on 127\.0\.0\.1 \(TCPIP::127\.0\.0\.1::INSTR\)$'

case "$case_name" in
  serving)
    "$exe" --instance "$work/a" 2>"$work/a.log" >/dev/null </dev/null &
    pid=$!
    pids+=("$pid")
    wait_for_line 60 "$work/a.log" "$SERVING" "$pid" || fail "no serving line"
    [ "$(grep -c '^Serving VXI-11' "$work/a.log")" = 1 ] || fail "more than one serving line"
    stop "$pid"
    [ "$rc" = 0 ] || fail "exit status $rc after SIGTERM"
    ! grep -q "WaitForEvent" "$work/a.log" || fail "the clean stop printed the wait's error line"
    ;;
  second)
    "$exe" --instance "$work/a" 2>"$work/a.log" >/dev/null </dev/null &
    first=$!
    pids+=("$first")
    wait_for_line 60 "$work/a.log" "$SERVING" "$first" || fail "the first instrument does not serve"
    "$exe" --instance "$work/b" 2>"$work/b.log" >/dev/null </dev/null &
    second=$!
    pids+=("$second")
    wait_for_line 60 "$work/b.log" "NetBIOS name service is off" "$second" ||
      fail "the second instrument does not say that the name service is off"
    grep -qx "bind failed on port 137" "$work/b.log" || fail "the failed bind's line is gone"
    line=$(grep "NetBIOS name service is off" "$work/b.log")
    [ "$(wc -l <<<"$line")" = 1 ] || fail "more than one line: $line"
    for what in "port 137 is in use" "another nv3318 in this network namespace" \
      "network namespace of its own"; do
      [[ "$line" == *"$what"* ]] || fail "the line does not say '$what': $line"
    done
    # Its VXI-11 server is refused as well (the first one is registered):
    # it must not claim to serve.
    ! grep -q "^Serving VXI-11" "$work/b.log" || fail "the refused second one says it serves"
    ! grep -q "NetBIOS name service is off" "$work/a.log" || fail "the first one says it too"
    stop "$second"
    [ "$rc" = 0 ] || fail "the second: exit status $rc after SIGTERM"
    stop "$first"
    [ "$rc" = 0 ] || fail "the first: exit status $rc after SIGTERM"
    ;;
  settings)
    mkdir "$work/cwd"
    for missing in "$work/missing" "$work/missing/deeper"; do
      rc=0
      (cd "$work/cwd" && "$settings" --instance "$missing" </dev/null >"$work/out" \
        2>"$work/err") || rc=$?
      [ "$rc" = 1 ] || fail "nv-settings --instance $missing: exit status $rc, expected 1"
      [ "$(wc -l <"$work/err")" = 1 ] || fail "not one line: $(cat "$work/err")"
      grep -qF "no instance $missing " "$work/err" || fail "the line does not name $missing"
      ! grep -q "status" "$work/err" || fail "the line gives a status code: $(cat "$work/err")"
      [ ! -e "$work/missing" ] || fail "nv-settings made $work/missing"
      [ -z "$(ls -A "$work/cwd")" ] || fail "nv-settings left files in its directory"
      [ ! -s "$work/out" ] || fail "nv-settings printed on standard output"
    done
    ;;
  run)
    "$exe" --instance "$work/a" 2>"$work/a.log" >/dev/null </dev/null &
    first=$!
    pids+=("$first")
    wait_for_line 60 "$work/a.log" "$SERVING" "$first" || fail "the instrument does not serve"
    # The same instance again: refused, and no resource string.
    rc=0
    timeout 60 "$src/scripts/run" --exe "$exe" --instance "$work/a" </dev/null \
      >"$work/run-in-use.log" 2>&1 || rc=$?
    [ "$rc" = 1 ] || fail "scripts/run on an instance in use: exit status $rc, expected 1"
    grep -q "is in use by process $first" "$work/run-in-use.log" || fail "the refusal is not shown"
    ! grep -q "TCPIP::" "$work/run-in-use.log" || fail "a refused start printed a resource string"
    stop "$first"
    [ "$rc" = 0 ] || fail "exit status $rc after SIGTERM"
    # A start that serves: the resource string, after the serving line.
    "$src/scripts/run" --exe "$exe" --instance "$work/a" </dev/null >"$work/run.log" 2>&1 &
    launcher=$!
    pids+=("$launcher")
    wait_for_line 60 "$work/run.log" '^== VISA resource: TCPIP::127\.0\.0\.1::INSTR ' "$launcher" ||
      fail "scripts/run did not print the resource string"
    serving=$(grep -nE "$SERVING" "$work/run.log" | cut -d: -f1)
    resource=$(grep -n '^== VISA resource' "$work/run.log" | cut -d: -f1)
    [ -n "$serving" ] && ((serving < resource)) || fail "the resource string came before serving"
    stop "$launcher"
    [ "$rc" = 0 ] || fail "scripts/run: exit status $rc after SIGTERM"
    ;;
  slow_start)
    "$exe" --instance "$work/a" --tick-us 500000 2>"$work/a.log" >/dev/null </dev/null &
    pid=$!
    pids+=("$pid")
    sleep 0.05
    # The signal is for the firmware's handler: on a loaded machine the
    # process may take longer than 50 ms to install it (its first line).
    wait_for_line 60 "$work/a.log" '^Starting main thread' "$pid" || fail "no start-up line"
    # Still in the start-up: the parser starts only after the measurement's
    # start, tens of ticks of half a second each.
    ! grep -q '^Starting the SCPI parser' "$work/a.log" || fail "the start-up ended before the signal"
    stop "$pid"
    [ "$rc" = 0 ] || fail "exit status $rc after SIGTERM during the start-up"
    ! grep -q 'did not end within' "$work/a.log" || fail "a bound cut the stop short"
    grep -q '^Starting the SCPI parser' "$work/a.log" || fail "the start-up did not go on to its end"
    ;;
  *)
    echo "test_user_messages: unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "user messages, case $case_name: passed"
