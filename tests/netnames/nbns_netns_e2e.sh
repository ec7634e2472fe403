#!/usr/bin/env bash
# nbns_netns_e2e.sh - the NetBIOS name server end to end, run by
# netns_harness.sh: the instrument's side runs the server on a real veth
# "eth0" (nbns_netns_tool), the peer's side uses unmodified Debian clients
# (Samba's nmblookup, impacket) and small peers of ours (nbns_netns_peer.py).
#
#   1. conflict at start: the peer refuses the first registration
#      (negative registration response, ACT_ERR) and nbns_start returns 1;
#   2. lookups: nmblookup by broadcast (NAME, NAME#20, '*'), by unicast
#      (-U) and by node status (-A) find the instrument; a master browser of
#      ours answers WORKGROUP<1D>, then the instrument's host announcements
#      reach port 138 (the instrument never answers <1D> itself);
#   3. conflict from the peer: impacket's name registration request for the
#      instrument's name is refused ("Active error");
#   4. restart and stop: one "nbns" thread after the restart, none after the
#      stop, and a release broadcast for each stop;
#   each phase in its own capture: no malformed packet and no expert error.
#
# The server's clock runs SPEED (5) times faster than the wall clock (the
# tool's clock hook): the 250 ms registration pauses take 50 ms, the 10 s
# browse step 2 s, so the master-browser phase sees two announcements within
# seconds. nbns_start's wait of 500 ticks (5 s) keeps its length.
#
# Usage (under the harness): nbns_netns_e2e.sh TOOL PEER_SCRIPT
# Needs tshark, nmblookup (samba-common-bin) and python3-impacket (skips,
# status 77, without them).
set -euo pipefail
TOOL=$1
PEER=$2
NAME=NVBENCH7
WORKGROUP=NVLAB
SPEED=5
BCAST=${NV_INST_ADDR%.*}.255
PY=/usr/bin/python3

fail() {
  echo "FAIL: $*" >&2
  for f in "$NV_WORK"/*.out "$NV_WORK"/*.log; do
    [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}

command -v tshark >/dev/null 2>&1 || { echo "SKIP: tshark is not installed" >&2; exit 77; }
command -v nmblookup >/dev/null 2>&1 || { echo "SKIP: nmblookup is not installed" >&2; exit 77; }
"$PY" -c "import impacket.nmb" 2>/dev/null || { echo "SKIP: python3-impacket is not installed" >&2; exit 77; }

# ------------------------------------------------------------- helpers ---

TSHARK=""
capture_start() {  # capture_start NAME: the peer's port 137 and 138 traffic
  CAP=$NV_WORK/$1.pcapng
  CAP_LOG=$NV_WORK/tshark-$1.log
  in_peer tshark -l -P -i "$NV_PEER_IF" -f "udp port 137 or udp port 138 or udp port 9" -w "$CAP" \
    >"$CAP_LOG" 2>&1 &
  TSHARK=$!
  # A hang bound: a live capture's start took 50 s on two busy CPUs.
  nv_wait_for 180 "$CAP_LOG" "Capturing on" || fail "tshark did not start"
  # "Capturing on" may come before the first packet is taken: the capture
  # runs once a marker datagram (to the discard port) shows in its summary.
  capture_marker "tshark does not see the link"
}
capture_marker() {  # capture_marker FAILURE: one more marker in the summary
  local seen end
  seen=$(grep -cE " 9 Len=" "$CAP_LOG" || true)
  end=$((SECONDS + 60))
  until (($(grep -cE " 9 Len=" "$CAP_LOG" || true) > seen)); do
    ((SECONDS < end)) || fail "$1"
    in_peer bash -c "echo nv-capture-marker >/dev/udp/$NV_INST_ADDR/9" || true
    sleep 0.2
  done
}
capture_stop() {  # and check it: no malformed packet, no expert error
  # The summary follows the file: once a marker sent now shows, every packet
  # sent before it is in the file.
  capture_marker "the last packets did not reach the capture"
  # TERM, not INT: a background job of a script ignores SIGINT. tshark ends
  # its file on TERM; wait for it to end, bounded.
  kill -TERM "$TSHARK"
  local end=$((SECONDS + 60))
  while kill -0 "$TSHARK" 2>/dev/null; do
    ((SECONDS < end)) || fail "tshark did not end"
    sleep 0.1
  done
  wait "$TSHARK" || true
  CAP_FIELDS=$NV_WORK/$(basename "$CAP" .pcapng)-packets.log
  nv_read_capture "$CAP" "$CAP_FIELDS" "$NV_WORK/expert.log" -T fields -E separator='|' \
    -e ip.src -e ip.dst -e udp.dstport -e nbns.flags.response -e nbns.flags.opcode \
    -e nbns.flags.rcode -e nbns.name -e browser.command -e browser.server -e browser.comment ||
    fail "the capture $CAP"
}
# Fields of the capture's name-service and browser packets, one line each:
# source, destination, UDP destination port, response flag, opcode, rcode,
# names, browser command, server name, comment (read by capture_stop).
fields() {
  cat "$CAP_FIELDS"
}

PEER_PID=""
peer_start() {  # peer_start LOG MODE ARGS...
  local log=$NV_WORK/$1.out
  shift
  in_peer "$PY" "$PEER" "$@" >"$log" 2>&1 &
  PEER_PID=$!
  nv_wait_for "$NV_HANG_SECONDS" "$log" "^ready" || fail "the peer $1 did not start"
}
peer_stop() {
  kill -TERM "$PEER_PID" 2>/dev/null || true
  wait "$PEER_PID" 2>/dev/null || true
}

INSTRUMENT=""
instrument_start() {  # instrument_start LOG: the tool, fed through a FIFO
  OUT=$NV_WORK/$1.out
  rm -f "$NV_WORK/ctl"
  mkfifo "$NV_WORK/ctl"
  in_inst "$TOOL" run "$NAME" "$WORKGROUP" "$SPEED" <"$NV_WORK/ctl" >"$OUT" 2>"$NV_WORK/$1.log" &
  INSTRUMENT=$!
  exec 3>"$NV_WORK/ctl"
}
instrument_stop() {
  echo stop >&3
  exec 3>&-
  local status=0
  wait "$INSTRUMENT" || status=$?
  [ "$status" = 0 ] || fail "the instrument's side ended with $status"
  grep -q "^stopped 0 threads 0/0$" "$OUT" || fail "the stop left a thread or failed"
}

# ------------------------------------------ 1. conflict at registration ---

capture_start conflict-start
peer_start refuse refuse "$NAME"
instrument_start conflict
nv_wait_for "$NV_HANG_SECONDS" "$OUT" "^started" || fail "nbns_start did not return"
grep -q "^started 1 threads 1/1$" "$OUT" || fail "nbns_start did not report the refused name"
grep -q "^refused 374 from $NV_INST_ADDR" "$NV_WORK/refuse.out" || fail "the first registration was not refused"
instrument_stop
peer_stop
capture_stop
fields >"$NV_WORK/conflict-fields.log"
# The negative response, then the release broadcast of the stop.
grep -q "^$NV_PEER_ADDR|$NV_INST_ADDR|137|1|5|6|$NAME<20>" "$NV_WORK/conflict-fields.log" ||
  fail "no negative registration response in the capture"
grep -q "^$NV_INST_ADDR|$BCAST|137|0|6||$NAME<20>" "$NV_WORK/conflict-fields.log" ||
  fail "no release after the refused start"

# ----------------------------------------- 2. lookups and master browser ---

capture_start lookups
peer_start master master "$WORKGROUP" "$NV_PEER_ADDR"
instrument_start server
nv_wait_for "$NV_HANG_SECONDS" "$OUT" "^started" || fail "nbns_start did not return"
grep -q "^started 0 threads 1/1$" "$OUT" || fail "nbns_start: $(cat "$OUT")"
# The browse step runs every 2 s here: the second announcement follows the first.
nv_wait_for "$NV_HANG_SECONDS" "$NV_WORK/server.log" "New master browser for $WORKGROUP at $NV_PEER_ADDR" ||
  fail "the master browser was not found"
for _ in $(seq 150); do
  (($(grep -c "^Sending host announcement" "$NV_WORK/server.log") >= 2)) && break
  sleep 0.1
done

lookup() {  # lookup NAME ARGS...: nmblookup on the peer, its output kept
  local log=$NV_WORK/nmblookup-$1.out
  shift
  in_peer nmblookup "$@" >"$log" 2>&1 || fail "nmblookup $*: $(cat "$log")"
  cat "$log"
}
lookup bcast -B "$BCAST" "$NAME" | grep -q "^$NV_INST_ADDR $NAME<00>" || fail "nmblookup -B $NAME"
lookup bcast20 -B "$BCAST" "$NAME#20" | grep -q "^$NV_INST_ADDR $NAME<20>" || fail "nmblookup -B $NAME#20"
lookup unicast -U "$NV_INST_ADDR" "$NAME" | grep -q "^$NV_INST_ADDR $NAME<00>" || fail "nmblookup -U $NAME"
lookup star -B "$BCAST" '*' | grep -q "^$NV_INST_ADDR \*<00>" || fail "nmblookup -B '*'"
status_out=$(lookup status -A "$NV_INST_ADDR")
for entry in "$NAME +<20> - +B <ACTIVE>" "$NAME +<00> - +B <ACTIVE>" "$NAME +<03> - +B <ACTIVE>" \
             "$WORKGROUP +<[0-9a-f]{2}> - <GROUP> B <ACTIVE>"; do
  grep -qE "^\s+$entry" <<<"$status_out" || fail "node status lacks /$entry/: $status_out"
done
# A name the instrument does not own, asked by unicast: no answer.
if in_peer nmblookup -U "$NV_INST_ADDR" NOTOURS >"$NV_WORK/nmblookup-notours.out" 2>&1; then
  fail "an answer for a name the instrument does not own"
fi
capture_stop
fields >"$NV_WORK/lookups-fields.log"
/usr/bin/python3 - "$NV_WORK/lookups-fields.log" "$NV_INST_ADDR" "$NV_PEER_ADDR" "$BCAST" \
  "$NAME" "$WORKGROUP" <<'EOF' || fail "the master-browser packets"
import sys

path, inst, peer, bcast, name, group = sys.argv[1:]
rows = [line.rstrip("\n").split("|") for line in open(path)]
errors = []
query = [i for i, r in enumerate(rows) if r[0] == inst and r[2] == "137" and r[3] == "0"
         and r[4] == "0" and r[6] == group + "<1d>"]
# (tshark appends the type's meaning to the names of responses)
answer = [i for i, r in enumerate(rows) if r[0] == peer and r[3] == "1"
          and r[6].startswith(group + "<1d>")]
announcements = [i for i, r in enumerate(rows) if r[0] == inst and r[1] == bcast and r[2] == "138"
                 and r[7] == "0x01"]
if not query:
    errors.append("no query of the instrument for %s<1d>" % group)
if not answer:
    errors.append("no answer of the master browser")
if len(announcements) < 2:
    errors.append("%d host announcements on port 138" % len(announcements))
elif query and announcements[0] < query[0]:
    errors.append("an announcement before the master browser was found")
for i in announcements:
    if rows[i][8] != name or rows[i][9] != "Varnholt NV3318":
        errors.append("announcement %s" % rows[i])
own_answers = [r for r in rows if r[0] == inst and r[3] == "1" and
               ("<1d>" in r[6] or "<01>" in r[6])]
if own_answers:
    errors.append("the instrument answered for a browser name: %s" % own_answers)
for e in errors:
    print(e)
sys.exit(1 if errors else 0)
EOF
peer_stop

# ---------------------------------------------- 3. conflict from the peer ---

capture_start conflict-peer
in_peer "$PY" - "$NAME" "$NV_INST_ADDR" "$NV_PEER_ADDR" >"$NV_WORK/impacket.out" 2>&1 <<'EOF' ||
import sys
from impacket import nmb

name, inst, peer = sys.argv[1:]
try:
    nmb.NetBIOS().name_registration_request(name, inst, nmb.TYPE_SERVER, None, 0, peer)
except nmb.NetBIOSError as error:
    print("refused: %s" % error)
    sys.exit(0)
print("registered")
sys.exit(1)
EOF
  fail "impacket: $(cat "$NV_WORK/impacket.out")"
capture_stop
grep -q "^refused: .*Active error" "$NV_WORK/impacket.out" || fail "impacket: $(cat "$NV_WORK/impacket.out")"

# ---------------------------------------------------- 4. restart and stop ---

capture_start restart
echo restart >&3
nv_wait_for "$NV_HANG_SECONDS" "$OUT" "^restarted" || fail "the restart did not return"
grep -q "^restarted 0 threads 1/1$" "$OUT" || fail "the restart: $(cat "$OUT")"
instrument_stop
capture_stop
fields >"$NV_WORK/restart-fields.log"
releases=$(grep -c "^$NV_INST_ADDR|$BCAST|137|0|6||$NAME<20>" "$NV_WORK/restart-fields.log" || true)
[ "$releases" = 2 ] || fail "$releases release broadcasts for a restart and a stop"
registrations=$(grep -c "^$NV_INST_ADDR|$BCAST|137|0|5||$NAME<20>" "$NV_WORK/restart-fields.log" || true)
((registrations >= 3)) || fail "$registrations registrations after the restart"
# The old server's release comes before the new server's registrations.
first_release=$(grep -n "^$NV_INST_ADDR|$BCAST|137|0|6||" "$NV_WORK/restart-fields.log" | head -1 | cut -d: -f1)
first_registration=$(grep -n "^$NV_INST_ADDR|$BCAST|137|0|5||" "$NV_WORK/restart-fields.log" | head -1 | cut -d: -f1)
((first_release < first_registration)) || fail "the restart registered before releasing"

echo "NetBIOS end to end: conflict at start, lookups (broadcast, unicast, '*', node status)," \
  "master browser and announcements, impacket refused, restart and stop with releases"
