#!/usr/bin/env bash
# ipv4ll_netns_e2e.sh - link-local addressing end to end, run by
# netns_harness.sh: the instrument's side claims and watches an address on a
# real veth "eth0" against the peer's Linux kernel and Debian tools.
#
#   1. the eth0 mode is refused outside the instrument's namespace;
#   2. the peer holds the first candidate of the instrument's MAC, so its
#      kernel answers the probe and the claim moves to the next candidate;
#   3. `arping -D` from the peer finds the claimed address taken (the
#      instrument's kernel answers for it) and the monitor keeps watching;
#   4. `arping -U` from the peer announcing the address reaches the monitor's
#      callback, and the instrument does not fight it;
#   5. the capture (tshark) holds no malformed frame and no expert error,
#      and shows the probes and three announcements of the claimed address
#      with their waits, none shorter than it must be: 1 s after the
#      conflict, the wait generator's values between the probes, 2 s after
#      the third probe and between the announcements.
#
# Usage (under the harness): ipv4ll_netns_e2e.sh TOOL
# Needs iputils-arping and tshark (skips, status 77, without them).
set -euo pipefail
TOOL=$1
MAC=02:1b:2c:3d:4e:5f
CAP=$NV_WORK/ll.pcapng

fail() {
  echo "FAIL: $*" >&2
  for f in "$NV_WORK"/*.out "$NV_WORK"/*.log; do
    [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}

command -v tshark >/dev/null 2>&1 || { echo "SKIP: tshark is not installed" >&2; exit 77; }
arping -V 2>&1 | grep -q iputils || { echo "SKIP: arping is not iputils-arping" >&2; exit 77; }

# 1. Refused where this is not the instrument's namespace.
if "$TOOL" refusal >"$NV_WORK/host.out"; then fail "eth0 mode allowed in the harness's own namespace"; fi
if in_peer "$TOOL" refusal >"$NV_WORK/peer.out"; then fail "eth0 mode allowed without eth0"; fi
in_inst "$TOOL" refusal >"$NV_WORK/inst.out" || fail "eth0 mode refused in the instrument's namespace"

mapfile -t CANDIDATES < <("$TOOL" candidates "$MAC" 2)
mapfile -t WAITS < <("$TOOL" waits 6)
FIRST=${CANDIDATES[0]}
SECOND=${CANDIDATES[1]}

# 2. The peer holds the first candidate; its kernel defends it.
in_peer ip addr add "$FIRST/16" dev "$NV_PEER_IF"
in_peer tshark -i "$NV_PEER_IF" -f arp -w "$CAP" >"$NV_WORK/tshark.log" 2>&1 &
TSHARK=$!
# Hang bounds: tshark took more than 30 s to start on two CPUs shared with
# a build.
nv_wait_for 180 "$NV_WORK/tshark.log" "Capturing on" || fail "tshark did not start"

in_inst "$TOOL" run "$MAC" 60 >"$NV_WORK/tool.out" 2>&1 &
INSTRUMENT=$!
nv_wait_for 120 "$NV_WORK/tool.out" "^monitoring" || fail "the claim did not end"
CLAIMED=$(sed -n 's/^claimed //p' "$NV_WORK/tool.out")
[ "$CLAIMED" = "$SECOND" ] || fail "claimed $CLAIMED, expected the second candidate $SECOND ($FIRST is the peer's)"
grep -q "^configured $CLAIMED/255.255.0.0 brd 169.254.255.255" "$NV_WORK/tool.out" || fail "eth0 not configured"

# 3. A probe for the address is answered: it is taken.
dad=0
in_peer arping -D -I "$NV_PEER_IF" -c 2 -w 5 "$CLAIMED" >"$NV_WORK/arping-D.out" 2>&1 || dad=$?
[ "$dad" = 1 ] || fail "arping -D found $CLAIMED free (status $dad): not defended"
grep -q "^conflict" "$NV_WORK/tool.out" && fail "a probe for the address was taken as a conflict"

# 4. Another host announcing the address: the monitor's callback.
in_peer sysctl -qw net.ipv4.ip_nonlocal_bind=1
in_peer arping -U -I "$NV_PEER_IF" -c 2 "$CLAIMED" >"$NV_WORK/arping-U.out" 2>&1 || true
nv_wait_for 60 "$NV_WORK/tool.out" "^cleared" || fail "the monitor did not report the conflict"
grep -q "^conflict" "$NV_WORK/tool.out" || fail "no conflict reported"
grep -q "^cleared 0.0.0.0" "$NV_WORK/tool.out" || fail "the address was not taken away"
status=0
wait "$INSTRUMENT" || status=$?
[ "$status" = 0 ] || fail "the instrument's side ended with $status"

# TERM, not INT: a background job of a script ignores SIGINT. tshark takes
# what its capture holds into the file and ends it on TERM; wait for it to
# end, bounded.
kill -TERM "$TSHARK"
end=$((SECONDS + 60))
while kill -0 "$TSHARK" 2>/dev/null; do
  ((SECONDS < end)) || fail "tshark did not end"
  sleep 0.1
done
wait "$TSHARK" || true

# 5. The capture.
nv_read_capture "$CAP" "$NV_WORK/frames.log" "$NV_WORK/expert.log" -T fields -E separator=' ' \
  -e frame.time_relative -e eth.src -e arp.opcode -e arp.src.proto_ipv4 -e arp.dst.proto_ipv4 \
  -e frame.len -e eth.padding || fail "the capture"

/usr/bin/python3 - "$NV_WORK/frames.log" "$MAC" "$FIRST" "$CLAIMED" "${WAITS[@]}" <<'EOF' || fail "the frames on the wire"
import sys

path, mac, first, claimed = sys.argv[1:5]
waits = [int(w) / 100.0 for w in sys.argv[5:]]  # seconds at 10 ms a tick
frames = []
for line in open(path):
    f = line.split()
    frames.append(dict(t=float(f[0]), src=f[1], op=int(f[2]), sip=f[3], tip=f[4], length=int(f[5]),
                       pad=f[6] if len(f) > 6 else ""))
ours = [f for f in frames if f["src"] == mac and f["op"] == 1]
errors = []

def near(gap, wait, what):
    # A wait runs to an absolute tick, so it may be up to one tick (10 ms)
    # shorter. How much longer it lasts on the wire is the machine's (a
    # thread woken late on busy CPUs): which wait the claim chose is checked
    # on the kernel's ticks by ipv4ll_claim_test.
    if gap < wait - 0.012:
        errors.append("%s: %.3f s, expected at least %.2f s" % (what, gap, wait))

for f in ours:
    if f["length"] != 56 or f["pad"].strip("0:"):
        errors.append("frame at %.3f: %d bytes, trailer %r" % (f["t"], f["length"], f["pad"]))
probes_first = [f for f in ours if f["sip"] == "0.0.0.0" and f["tip"] == first]
if not 1 <= len(probes_first) <= 2:
    errors.append("%d probes for the defended %s" % (len(probes_first), first))
defence = [f for f in frames if f["src"] != mac and f["op"] == 2 and f["sip"] == first]
if not defence:
    errors.append("the peer's kernel did not answer for %s" % first)
probes = [f for f in ours if f["sip"] == "0.0.0.0" and f["tip"] == claimed]
announcements = [f for f in ours if f["sip"] == claimed and f["tip"] == claimed]
if len(probes) != 3 or len(announcements) != 3:
    errors.append("%d probes and %d announcements of %s" % (len(probes), len(announcements), claimed))
else:
    near(probes[0]["t"] - defence[0]["t"], 1.0, "conflict to the next probe")
    used = len(probes_first)  # generator values the first candidate took
    near(probes[1]["t"] - probes[0]["t"], waits[used], "first probe wait")
    near(probes[2]["t"] - probes[1]["t"], waits[used + 1], "second probe wait")
    near(announcements[0]["t"] - probes[2]["t"], 2.0, "third probe wait")
    near(announcements[1]["t"] - announcements[0]["t"], 2.0, "first announcement wait")
    near(announcements[2]["t"] - announcements[1]["t"], 2.0, "second announcement wait")
    after = [f for f in ours if f["t"] > announcements[2]["t"]]
    if after:
        errors.append("the instrument sent %d requests after claiming (a conflict is not fought)" % len(after))
for e in errors:
    print(e)
sys.exit(1 if errors else 0)
EOF
echo "link-local end to end: claimed $CLAIMED after $FIRST was defended; defended against arping -D; arping -U reported"
