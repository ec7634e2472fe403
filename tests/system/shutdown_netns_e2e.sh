#!/usr/bin/env bash
# shutdown_netns_e2e.sh - the shut-down of a running nv3318 whatever its
# network is doing, run by tests/netnames/netns_harness.sh (--inst-addr
# none): a short press of the power button (held on the board's control
# socket until the power-down monitor has seen it) must power off (exit 80),
# and SIGTERM must stop the process (exit 0), without waiting for what the
# network is doing (a wait that never ends fails on the hang bound); after
# "Unmounting YAFFS" no module may start; a NetBIOS name server whose
# name another node refused must still be stopped (it releases its name and
# no longer answers).
#
# Usage (under the harness): shutdown_netns_e2e.sh CASE NV3318 HERE [NBNS_PEER]
#   HERE is tests/system (nv_scpi.py, arp_defender.py) and NBNS_PEER the
#   refusing peer (tests/netnames/nbns_netns_peer.py). Cases:
#   settled           loopback mode, nothing in progress (the name server's
#                     start wait is over): press
#   press_nbns_start  loopback mode, pressed as soon as "Starting NBNS" is
#                     logged (the name server's start waits 5 s)
#   term_nbns_start   the same with SIGTERM
#   press_no_dhcp     eth0 mode, nobody answers DHCP: pressed once the
#                     first DISCOVER has reached the peer
#   press_defended    eth0 mode, no DHCP server and a peer that defends
#                     every link-local address: pressed once the claim
#                     has lost more than ten candidates (its probes then
#                     wait a minute each)
#   nbns_refused_off  eth0 mode, a DHCP lease (dnsmasq) and a peer that
#                     refuses the instrument's name: the name server keeps
#                     answering unicast queries; SYST:COMM:ETH:NBNS OFF
#                     releases the name and ends the answers
#   nbns_refused_press  the same, ended by a press of the power button: the
#                     name is released
# Each case prints the time the end took; it is not checked (on CPUs shared
# with a build a settled power-off took 9 s): the firmware bounds its wait
# for the network thread itself, and its unit tests check that the waits of
# the network end at once.
# Exit status 0 when every check held; 77 (a skip) without a tool it needs.
set -euo pipefail
CASE=$1
NV3318=$2
HERE=$3
NBNS_PEER=${4:-}
PY=/usr/bin/python3
SCPI=("$PY" "$HERE/nv_scpi.py")
HANG_SECONDS=90  # the end of the instrument after the request; a hang bound
NAME=NV3318_12345  # the factory host name ("comm_parms/ethernet/id")

"$PY" -c "import pyvisa, pyvisa_py" 2>/dev/null || { echo "SKIP: python3-pyvisa-py is not installed" >&2; exit 77; }
command -v bc >/dev/null 2>&1 || { echo "SKIP: bc is not installed" >&2; exit 77; }
case "$CASE" in
  nbns_refused_*)
    command -v dnsmasq >/dev/null 2>&1 || { echo "SKIP: dnsmasq (dnsmasq-base) is not installed" >&2; exit 77; }
    command -v nmblookup >/dev/null 2>&1 || { echo "SKIP: nmblookup is not installed" >&2; exit 77; }
    ;;
esac

NV_PID=""
PIDS=()
LOG=$NV_WORK/nv3318.log
INSTANCE=$NV_WORK/instance

fail() {
  echo "FAIL: $*" >&2
  for f in "$LOG" "$NV_WORK"/*.out; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}

cleanup() {
  set +e
  [ -n "$NV_PID" ] && kill -KILL "$NV_PID" 2>/dev/null
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null; done
}
trap cleanup EXIT

start_instrument() {  # start_instrument MODE
  ip netns exec "$NV_NS_INST" "$NV3318" --instance "$INSTANCE" --net "$1" 2>"$LOG" </dev/null &
  NV_PID=$!
}

peer_run() {  # peer_run LOG CMD...: in the peer's namespace, until "ready"
  local out=$NV_WORK/$1.out
  shift
  in_peer "$@" >"$out" 2>&1 &
  PIDS+=($!)
  nv_wait_for "$NV_HANG_SECONDS" "$out" "^ready|DHCP, IP range" || fail "$out: not ready"
}

# Waits (bounded) for a line of the instrument's log, failing if it ends.
await_log() {  # await_log SECONDS PATTERN
  local end=$((SECONDS + $1))
  until grep -qE "$2" "$LOG"; do
    kill -0 "$NV_PID" 2>/dev/null || fail "nv3318 ended before /$2/"
    ((SECONDS < end)) || fail "/$2/ not logged within $1 s"
    sleep 0.02
  done
}

# The power button, pressed, or SIGTERM. A helper connects to the control
# socket beforehand (arm, once the instrument has made it) and acts on a
# line of its standard input ("go"), or as soon as a line of the
# instrument's log matches PATTERN: polled every 5 ms in that process, so
# that the request follows the log line it waits for as closely as it can.
# The press is a short one, but it lasts until the power-down monitor has
# logged it: the monitor takes a press only while the button is held when
# it looks, and on busy CPUs it may look later than a fixed 50 ms press
# lasts (the press is then lost, as a bounce would be).
TRIGGER_CODE='
import os, re, signal, socket, sys, time
sock_path, action, pid, log_path, pattern = sys.argv[1:6]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(60)
for _ in range(3000):
    try:
        s.connect(sock_path)
        break
    except OSError:
        time.sleep(0.02)
print("armed", flush=True)
if pattern:
    matcher = re.compile(pattern, re.M)
    deadline = time.monotonic() + 120
    while True:
        with open(log_path, errors="replace") as log:
            if matcher.search(log.read()):
                break
        if time.monotonic() > deadline:
            print("no " + pattern, flush=True)
            sys.exit(1)
        time.sleep(0.005)
else:
    sys.stdin.readline()
if action == "term":
    os.kill(int(pid), signal.SIGTERM)
    print("ok", flush=True)
else:
    s.sendall(b"button press\n")
    print("ok" if s.recv(256).startswith(b"ok") else "refused", flush=True)
    deadline = time.monotonic() + 60  # a hang bound: released all the same
    while time.monotonic() < deadline:
        with open(log_path, errors="replace") as log:
            if "PowerDownMonitorThreadMain: Power-down" in log.read():
                break
        try:
            os.kill(int(pid), 0)
        except OSError:
            break
        time.sleep(0.005)
    try:
        s.sendall(b"button release\n")
    except OSError:
        pass  # the instrument has ended
'
arm() {  # arm press|term [PATTERN]
  local end=$((SECONDS + 60))
  until [ -S "$INSTANCE/sim.sock" ]; do
    ((SECONDS < end)) || fail "no control socket"
    sleep 0.02
  done
  coproc TRIGGER { "$PY" -c "$TRIGGER_CODE" "$INSTANCE/sim.sock" "$1" "$NV_PID" "$LOG" "${2:-}"; }
  PIDS+=("$TRIGGER_PID")
  local line=""
  read -r -t 30 line <&"${TRIGGER[0]}" || true
  [ "$line" = armed ] || fail "the control socket cannot be reached"
}
fire() {  # now, or (armed with a PATTERN) when the pattern is logged
  [ "${1:-}" = on-log ] || echo go >&"${TRIGGER[1]}"
  local line=""
  read -r -t 90 line <&"${TRIGGER[0]}" || true
  [ "$line" = ok ] || fail "the request was not made ($line)"
}

# Times the end of the instrument from now: sets ELAPSED (seconds) and RC.
# The wait is bounded so that a hanging shut-down fails rather than blocks.
await_end() {
  local start end limit=$((SECONDS + HANG_SECONDS))
  start=$(date +%s.%N)
  while ((SECONDS < limit)); do
    kill -0 "$NV_PID" 2>/dev/null || break
    sleep 0.01
  done
  end=$(date +%s.%N)
  ELAPSED=$(echo "$end - $start" | bc)
  if kill -0 "$NV_PID" 2>/dev/null; then
    fail "nv3318 still runs $ELAPSED s after the request"
  fi
  RC=0
  wait "$NV_PID" || RC=$?
  NV_PID=""
}

expect_end() {  # expect_end STATUS WHAT
  await_end
  echo "$2: exit $RC after $ELAPSED s"
  [ "$RC" = "$1" ] || fail "$2: exit status $RC, expected $1"
  if grep -qE "ERROR: (Address|Leak|Thread)Sanitizer|runtime error:" "$LOG"; then fail "sanitizer report"; fi
  # Nothing starts on an instrument whose files are unmounted.
  local late
  late=$(sed -n '/^Unmounting YAFFS/,$p' "$LOG" | grep "Starting" || true)
  [ -z "$late" ] || fail "started after the unmount: $late"
}

scpi() { in_inst "${SCPI[@]}" --wait 30 127.0.0.1 "$@"; }

# eth0 with a lease from dnsmasq and a peer refusing NAME: returns once the
# refusal went out (the name server may still be in its start wait).
start_refused() {
  peer_run refuse "$PY" "$NBNS_PEER" refuse "$NAME"
  peer_run dnsmasq dnsmasq --no-daemon --conf-file=/dev/null --pid-file --port=0 --no-resolv \
    --no-hosts --log-facility=- --no-ping --interface="$NV_PEER_IF" --bind-interfaces \
    --dhcp-range=10.77.0.50,10.77.0.99,1h --dhcp-leasefile="$NV_WORK/leases"
  start_instrument eth0
  arm press
  await_log "$NV_HANG_SECONDS" "^Starting NBNS: host = $NAME,"
  nv_wait_for "$NV_HANG_SECONDS" "$NV_WORK/refuse.out" "^refused " || fail "the peer refused nothing"
  INST_ADDR=$(scpi "SYST:COMM:ETH:ADDR?" | tr -d '"')
  [[ "$INST_ADDR" =~ ^10\.77\.0\.[0-9]+$ ]] || fail "no lease: '$INST_ADDR'"
  # The refused name is still served (the server keeps defending it).
  in_peer nmblookup -U "$INST_ADDR" "$NAME" >"$NV_WORK/lookup-before.out" 2>&1 || true
  grep -q "^$INST_ADDR $NAME<00>" "$NV_WORK/lookup-before.out" ||
    fail "the server of the refused name does not answer"
}

expect_released() {
  nv_wait_for "$NV_HANG_SECONDS" "$NV_WORK/refuse.out" "^released " || fail "no release of $NAME"
}

case "$CASE" in
  settled)
    start_instrument loopback
    arm press
    await_log "$NV_HANG_SECONDS" "^Starting NBNS"
    # NBNS ON answers after the name server's start wait: nothing waits then.
    scpi "SYST:COMM:ETH:NBNS OFF" "SYST:COMM:ETH:NBNS ON" "*OPC?" >/dev/null ||
      fail "the NBNS switch failed"
    fire
    expect_end 80 "press, settled"
    ;;
  press_nbns_start)
    start_instrument loopback
    arm press "^Starting NBNS"
    fire on-log
    expect_end 80 "press right after Starting NBNS"
    ;;
  term_nbns_start)
    start_instrument loopback
    arm term "^Starting NBNS"
    fire on-log
    expect_end 0 "SIGTERM right after Starting NBNS"
    ;;
  press_no_dhcp)
    # Hears DHCP and never answers.
    peer_run discover "$PY" -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 67))
print("ready", flush=True)
while True:
    s.recv(2048)
    print("heard", flush=True)
'
    start_instrument eth0
    arm press
    nv_wait_for "$NV_HANG_SECONDS" "$NV_WORK/discover.out" "^heard" || fail "no DHCP request reached the peer"
    fire
    expect_end 80 "press during DHCP without a server"
    ;;
  press_defended)
    peer_run defender "$PY" "$HERE/arp_defender.py" "$NV_PEER_IF"
    start_instrument eth0
    arm press
    # DHCP gives up after about 28 s; then each candidate is defended.
    end=$((SECONDS + 90))
    until (($(grep -c "^defended " "$NV_WORK/defender.out") > 10)); do
      kill -0 "$NV_PID" 2>/dev/null || fail "nv3318 ended"
      ((SECONDS < end)) || fail "fewer than 11 candidates were defended within 90 s"
      sleep 0.1
    done
    fire
    expect_end 80 "press during a defended link-local claim"
    ;;
  nbns_refused_off)
    start_refused
    scpi "SYST:COMM:ETH:NBNS OFF" >/dev/null || fail "SYST:COMM:ETH:NBNS OFF failed"
    [ "$(scpi "SYST:COMM:ETH:NBNS?")" = 0 ] || fail "NBNS still reads on"
    if in_peer nmblookup -U "$INST_ADDR" "$NAME" >"$NV_WORK/lookup-after.out" 2>&1 &&
      grep -q "^$INST_ADDR $NAME<00>" "$NV_WORK/lookup-after.out"; then
      fail "the switched-off name server still answers"
    fi
    expect_released
    kill -TERM "$NV_PID"
    expect_end 0 "SIGTERM"
    ;;
  nbns_refused_press)
    start_refused
    fire
    expect_end 80 "press with a refused name"
    expect_released
    ;;
  *)
    echo "unknown case $CASE" >&2
    exit 2
    ;;
esac
echo "PASS: $CASE"
