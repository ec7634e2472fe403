#!/usr/bin/env bash
# test_eth0_namespaces.sh NV3318 CASE - the eth0 mode where users put the
# instrument, on an interface that is not called eth0 (--interface ifx0):
#   host        refused in the host's own network namespace (exit 1, one
#               line that says why), nothing changed there
#   netns       a namespace of `ip netns add` with any name, a veth end ifx0
#               moved into it: the instrument leases its address from a DHCP
#               server on the link and serves *IDN? there (pyvisa-py)
#   unshare     the same in a namespace of `unshare -n -p -f --mount-proc`:
#               a PID namespace of its own, where PID 1 is the namespace's
#   missing     a namespace without the named interface: refused, naming it
#   linklocal   a link without a DHCP server: the instrument says that none
#               answered, claims a link-local address and says it serves there
# Refusals make nothing (no instance directory); a served instrument logs
# "Serving VXI-11 on ADDR (TCPIP::ADDR::INSTR)" with its address, and its
# clean stop prints no error of the acquisition's wait.
# The far end of the link lives in a namespace of its own ("peer"), where
# dnsmasq leases 10.78.0.1; nothing is made in the host's namespace.
# Exit status: 0 passed; 1 failed; 77 skipped (not root, a tool missing, or
# for "host" when this test does not run in the host's namespace).
set -euo pipefail

exe=$1
case_name=$2
here=$(cd "$(dirname "$0")" && pwd)
CORE=395183
ADDR=10.78.0.1

skip() {
  echo "SKIP: $*" >&2
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  [ -f "${work:-}/nv3318.log" ] && tail -n 40 "$work/nv3318.log" >&2
  exit 1
}
wait_until() {
  local end=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || return 1
    sleep 0.05
  done
}

[ "$(id -u)" = 0 ] || skip "network namespaces need root"
for tool in ip unshare; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/nv3318-eth0.XXXXXX")
# Names that the firmware used to refuse ("nv-" was once required).
lab="lab-$$"
peer="peer-$$"
inner=""
instrument=""
dhcp=""
cleanup() {
  set +e
  [ -n "$instrument" ] && kill -KILL "$instrument" 2>/dev/null
  [ -n "$dhcp" ] && { kill -TERM "$dhcp" 2>/dev/null; wait "$dhcp" 2>/dev/null; }
  [ -n "$inner" ] && kill -KILL "$inner" 2>/dev/null
  for ns in "$lab" "$peer"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns delete "$ns" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

# expect_refusal WHY-ERE CMD...: CMD (an nv3318 in eth0 mode) ends at once
# with exit status 1 and one line that matches WHY-ERE.
expect_refusal() {
  local why=$1 rc=0
  shift
  timeout 20 "$@" >"$work/out" 2>"$work/nv3318.log" </dev/null || rc=$?
  [ "$rc" = 1 ] || fail "exit status $rc, expected 1 (refused)"
  [ "$(wc -l <"$work/nv3318.log")" = 1 ] || fail "the refusal is not one line"
  grep -qE "$why" "$work/nv3318.log" || fail "the refusal does not say /$why/"
  [ ! -e "$work/instance" ] || fail "the refused start made the instance directory"
  echo "refused: $(cat "$work/nv3318.log")"
}

# The peer's namespace with a veth pair whose end ifx0 is still there (to be
# moved), the peer0 end up with 10.78.0.2/24 and dnsmasq leasing 10.78.0.1.
make_peer() {
  command -v dnsmasq >/dev/null 2>&1 || skip "dnsmasq is not installed"
  ip netns add "$peer" || skip "ip netns add was refused"
  ip netns exec "$peer" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip -n "$peer" link set lo up
  ip -n "$peer" link add ifx0 type veth peer name peer0
  ip -n "$peer" addr add 10.78.0.2/24 brd + dev peer0
  ip -n "$peer" link set peer0 up
  ip netns exec "$peer" dnsmasq --no-daemon --conf-file=/dev/null --pid-file --port=0 \
    --no-resolv --no-hosts --log-facility=- --no-ping --interface=peer0 --bind-interfaces \
    --dhcp-range=$ADDR,$ADDR,2m --dhcp-leasefile="$work/leases" >"$work/dnsmasq.log" 2>&1 &
  dhcp=$!
}

# The instrument serves on its leased address: *IDN? through pyvisa-py from
# the peer's side, then a clean stop on SIGTERM.
expect_served() {
  if ! wait_until 30 ip netns exec "$peer" rpcinfo -t "$ADDR" "$CORE" 1; then
    fail "the instrument is not served at $ADDR"
  fi
  local idn
  idn=$(ip netns exec "$peer" /usr/bin/python3 -c '
import sys, pyvisa
inst = pyvisa.ResourceManager("@py").open_resource("TCPIP::%s::INSTR" % sys.argv[1], timeout=10000)
inst.read_termination = inst.write_termination = "\n"
print(inst.query("*IDN?"))
' "$ADDR") || fail "no *IDN? answer at $ADDR"
  [[ "$idn" =~ ^[^,]+,NV3318,[^,]+,[^,]+$ ]] || fail "*IDN? answered '$idn'"
  expect_serving_line "$ADDR"
  echo "served on ifx0 at $ADDR: $idn"
}

# expect_serving_line ADDR: the log says once that VXI-11 is served at ADDR.
expect_serving_line() {
  local line="Serving VXI-11 on $1 (TCPIP::$1::INSTR)"
  wait_until 30 grep -qxF "$line" "$work/nv3318.log" || fail "no line '$line'"
  [ "$(grep -c '^Serving VXI-11' "$work/nv3318.log")" = 1 ] || fail "more than one serving line"
}

# expect_clean_stop RC: exit status 0 after SIGTERM, without an error line.
expect_clean_stop() {
  [ "$1" = 0 ] || fail "nv3318 exit status $1 after SIGTERM"
  ! grep -q "WaitForEvent" "$work/nv3318.log" || fail "the clean stop printed the wait's error"
}

case "$case_name" in
  host)
    ino=$(stat -L -c %i /proc/self/ns/net)
    [ "$ino" = $((0xEFFFFFF9)) ] || skip "this test does not run in the host's network namespace"
    before=$(ip -br addr)
    expect_refusal "refused here: .*host's own" \
      "$exe" --instance "$work/instance" --net eth0 --interface lo
    [ "$(ip -br addr)" = "$before" ] || fail "the host's addresses changed"
    ;;
  netns)
    make_peer
    ip netns add "$lab" || skip "ip netns add was refused"
    ip -n "$peer" link set ifx0 netns "$lab"
    ip -n "$lab" link set lo up
    ip netns exec "$lab" "$exe" --instance "$work/instance" --net eth0 --interface ifx0 \
      >"$work/out" 2>"$work/nv3318.log" </dev/null &
    instrument=$!
    expect_served
    ip -n "$lab" -br addr show ifx0 | grep -q "$ADDR/24" || fail "ifx0 has not got $ADDR/24"
    kill -TERM "$instrument"
    rc=0
    wait "$instrument" || rc=$?
    instrument=""
    expect_clean_stop "$rc"
    ;;
  unshare)
    make_peer
    # The instrument starts once ifx0 has arrived in the new namespace.
    unshare -n -p -f --mount-proc -- bash -c '
      until ip link show ifx0 >/dev/null 2>&1; do sleep 0.05; done
      ip link set lo up
      exec "$1" --instance "$2/instance" --net eth0 --interface ifx0
    ' inner "$exe" "$work" >"$work/out" 2>"$work/nv3318.log" </dev/null &
    inner=$!
    # unshare -f runs the command as its child, PID 1 of the new namespace.
    wait_until 10 pgrep -P "$inner" || fail "the namespace's first process did not start"
    first=$(pgrep -P "$inner" | head -n 1)
    ip -n "$peer" link set ifx0 netns "$first"
    expect_served
    kill -TERM "$(pgrep -P "$first" | head -n 1)" 2>/dev/null || kill -TERM "$first"
    rc=0
    wait "$inner" || rc=$?
    inner=""
    expect_clean_stop "$rc"
    ;;
  missing)
    ip netns add "$lab" || skip "ip netns add was refused"
    expect_refusal "refused here: .*no interface nosuch0" \
      ip netns exec "$lab" "$exe" --instance "$work/instance" --net eth0 --interface nosuch0
    ;;
  linklocal)
    # A link with nobody on the far end but the peer's interface.
    ip netns add "$peer" || skip "ip netns add was refused"
    ip netns add "$lab" || skip "ip netns add was refused"
    ip -n "$peer" link add ifx0 type veth peer name peer0
    ip -n "$peer" link set peer0 up
    ip -n "$peer" link set ifx0 netns "$lab"
    ip -n "$lab" link set lo up
    # At the firmware's tick (a shorter one shortens the start-up's budgets
    # with it): the DHCP attempt takes 28 s before the claim.
    ip netns exec "$lab" "$exe" --instance "$work/instance" --net eth0 --interface ifx0 \
      >"$work/out" 2>"$work/nv3318.log" </dev/null &
    instrument=$!
    wait_until 180 grep -q '^Serving VXI-11' "$work/nv3318.log" || fail "no serving line"
    claimed=$(ip -n "$lab" -4 -br addr show ifx0 | grep -oE '169\.254\.[0-9]+\.[0-9]+' || true)
    [ -n "$claimed" ] || fail "ifx0 has no link-local address"
    expect_serving_line "$claimed"
    said=$(grep -n '^No DHCP server answered on eth0: claiming a link-local address' \
      "$work/nv3318.log" | cut -d: -f1)
    serving=$(grep -n '^Serving VXI-11' "$work/nv3318.log" | cut -d: -f1)
    [ -n "$said" ] && ((said < serving)) || fail "the end of the DHCP attempt is not said first"
    ip netns exec "$lab" rpcinfo -t "$claimed" "$CORE" 1 >/dev/null ||
      fail "nothing served at $claimed"
    kill -TERM "$instrument"
    rc=0
    wait "$instrument" || rc=$?
    instrument=""
    expect_clean_stop "$rc"
    echo "served on ifx0 at $claimed (link-local)"
    ;;
  *)
    echo "test_eth0_namespaces: unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "eth0 mode, case $case_name: passed"
