#!/usr/bin/env bash
# test_usb_instrument.sh NV3318 CLIENT GUEST_OUT - the instrument's USB
# interface driven by a real host: a qemu guest (TCG) with Debian's kernel and
# its own usbtmc driver, given `nv3318 --usb-redir` as its USB device. One
# boot serves four rounds of the guest client's cases:
#   round 0  the first attach;
#   round 1  after the instrument was stopped (SIGTERM) and started again:
#            its shut-down switches the USB module off, which drops the
#            pull-up (device_disconnect), then the socket closes; the new
#            process connects and raises the pull-up again;
#   round 2  after the instrument was killed (SIGKILL, as a crash) and
#            started again: the socket just closes, a plain unplug;
#   round 3  after the USB module was switched off and on again by a
#            VXI-11 client (SYSTem:COMMunicate:USBTmc OFF, then ON): the
#            pull-up dropped and raised on one connection.
# Every case must pass in every round, and the instrument must stop cleanly.
# After round 0 the Ethernet interface's error queue (VXI-11) must hold the
# trigger case's -210 (an execution error reaches both interfaces) and not
# the -102 that the own_queue case left in USB's own queue.
# The instrument runs in a network namespace of its own (VXI-11 on its
# loopback, its own portmapper on port 111).
# Exit status: 0 pass, 1 fail, 77 skip (not root, a tool or the kernel
# package missing).
set -uo pipefail

(($# == 3)) || { echo "usage: test_usb_instrument.sh NV3318 CLIENT GUEST_OUT" >&2; exit 2; }
exe=$1 client=$2 guest_out=$3
here=$(cd "$(dirname "$0")" && pwd)
cases=power_on,idn,caps,stb,clear,clear_pending,clear_stale,ren,trigger,pulse,srq,abort,abort_idle,abort_out,abort_block,clear_oversize,stb,own_queue

skip() {
  echo "SKIP: $*" >&2
  exit 77
}

if [ "${NV_USB_TEST_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || skip "root only (a network namespace with port 111)"
  for tool in qemu-system-x86_64 busybox unshare ip timeout flock; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
  done
  /usr/bin/python3 -c "import pyvisa, pyvisa_py" 2>/dev/null || skip "pyvisa-py is not installed"
  bash "$here/build-guest.sh" "$guest_out" "$client" || skip "the guest could not be built"
  export NV_USB_TEST_INSIDE=1
  exec timeout --kill-after=5 240 unshare --net -- bash "$0" "$@"
fi

ip link set lo up
work=$(mktemp -d "${TMPDIR:-/tmp}/nv3318-usb.XXXXXX")
sock=$work/usbredir.sock
console=$work/console.log
log=$work/nv3318.log
nv_pid="" guest_pid=""
cleanup() {
  set +e
  [ -n "$nv_pid" ] && kill -KILL "$nv_pid" 2>/dev/null
  [ -n "$guest_pid" ] && kill -KILL "$guest_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "FAIL: $*" >&2
  echo "--- guest console" >&2
  tr -d '\r' <"$console" | grep -a -v '^\s*$' >&2
  echo "--- nv3318 standard error" >&2
  tail -n 80 "$log" >&2
  exit 1
}

start_instrument() {
  "$exe" --instance "$work/instance" --net loopback --usb-redir "$sock" 2>>"$log" </dev/null &
  nv_pid=$!
}

stop_instrument() {
  kill -TERM "$nv_pid"
  local rc=0
  wait "$nv_pid" || rc=$?
  nv_pid=""
  [ "$rc" = 0 ] || fail "nv3318 did not stop cleanly (exit $rc)"
}

# scpi MESSAGE - one program message over VXI-11 (pyvisa-py), the error
# queue cleared first (the guest's cases leave their errors); prints the
# error queue's first entry after it.
scpi() {
  /usr/bin/python3 - "$1" <<'EOF'
import sys
import pyvisa
inst = pyvisa.ResourceManager("@py").open_resource("TCPIP::127.0.0.1::INSTR", timeout=10000)
inst.write("*CLS;:" + sys.argv[1])
print(inst.query("SYST:ERR?"))
inst.close()
EOF
}

# ethernet_errors - the entries of the Ethernet interface's error queue
# (VXI-11, pyvisa-py), one a line, taken out until it is empty.
ethernet_errors() {
  /usr/bin/python3 - <<'EOF'
import pyvisa
inst = pyvisa.ResourceManager("@py").open_resource("TCPIP::127.0.0.1::INSTR", timeout=10000)
inst.read_termination = inst.write_termination = "\n"
for _ in range(20):
    error = inst.query("SYST:ERR?")
    if error == '0,"No error"':
        break
    print(error)
inst.close()
EOF
}

# wait_log TEXT COUNT SECONDS - the instrument's log holds TEXT COUNT times.
wait_log() {
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    [ "$(grep -c "$1" "$log")" -ge "$2" ] && return 0
    sleep 0.05
  done
  return 1
}

# wait_console TEXT SECONDS
wait_console() {
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    grep -aq "$1" "$console" 2>/dev/null && return 0
    kill -0 "$guest_pid" 2>/dev/null || break
    sleep 0.05
  done
  grep -aq "$1" "$console" 2>/dev/null
}

bash "$here/run-guest.sh" "$guest_out" "$sock" "$console" "$cases" 3 "${NV_USB_BENCH:-0}" 190 &
guest_pid=$!
start_instrument
wait_console "CASES DONE 0" 90 || fail "round 0 did not end"
errors=$(ethernet_errors) || fail "the Ethernet error queue could not be read"
grep -qF -- '-210,"Trigger error"' <<<"$errors" ||
  fail "the USB trigger's -210 is not in the Ethernet error queue: ${errors:-empty}"
! grep -qF -- '-102,' <<<"$errors" || fail "USB's -102 is in the Ethernet error queue: $errors"

stop_instrument
start_instrument
wait_console "CASES DONE 1" 60 || fail "round 1 (instrument restarted) did not end"

kill -KILL "$nv_pid"
wait "$nv_pid" 2>/dev/null
start_instrument
wait_console "CASES DONE 2" 60 || fail "round 2 (instrument killed and started) did not end"

# The module off: the pull-up drops (the second detach in the log, the first
# was the SIGTERM's), then on again.
answer=$(scpi "SYST:COMM:USBT OFF") || fail "SYST:COMM:USBT OFF was not sent"
[ "$answer" = '0,"No error"' ] || fail "SYST:COMM:USBT OFF: $answer"
wait_log "pull-up dropped, device detached" 2 20 || fail "the module's stop did not drop the pull-up"
answer=$(scpi "SYST:COMM:USBT ON") || fail "SYST:COMM:USBT ON was not sent"
[ "$answer" = '0,"No error"' ] || fail "SYST:COMM:USBT ON: $answer"
wait_console "CASES DONE 3" 60 || fail "round 3 (module off and on) did not end"
wait_console "GUEST POWEROFF" 20 || fail "the guest did not power off"
wait "$guest_pid" || fail "qemu ended with $?"
guest_pid=""
stop_instrument

status=0
for round in 0 1 2 3; do
  for name in ${cases//,/ }; do
    grep -aq "CASE $round $name PASS" "$console" || { echo "missing: CASE $round $name PASS" >&2; status=1; }
  done
  grep -aq "CASES DONE $round 0" "$console" || status=1
done
# The first process's shut-down: the module off, the pull-up dropped.
grep -q "Stopping USB SCPI module." "$log" || { echo "the module was not switched off" >&2; status=1; }
grep -q "pull-up dropped, device detached" "$log" || { echo "no detach on the pull-up" >&2; status=1; }
tr -d '\r' <"$console" | grep -a -E '^(CASE|BENCH|CASES)'
[ "$status" = 0 ] || fail "a case failed"
echo "PASS: every case in every round"
