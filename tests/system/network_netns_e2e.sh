#!/usr/bin/env bash
# network_netns_e2e.sh - the network thread end to end in eth0 mode, run by
# tests/netnames/netns_harness.sh (--inst-addr none): nv3318 configures the
# veth end "eth0" of its namespace for real and talks to a DHCP server on
# the peer's side, dnsmasq or a small responder of ours.
#
# Usage (under the harness): network_netns_e2e.sh CASE NV3318 HERE
#   HERE is tests/system (nv_scpi.py, dhcp_responder.py). Cases:
#   lease          DHCP lease from dnsmasq with the instrument's host name;
#                  the nodes show address, mask, gateway and DNS server from
#                  options 3 and 6 (dnsmasq's next-server address is its
#                  own, neither of them) and the domain of option 15; the
#                  default route goes through the gateway; the lease is
#                  renewed (T1 2 s) without the address changing
#   fallback       dnsmasq is stopped: the lease expires (ticks of 2 ms: the
#                  2-minute lease lasts 24 s) and the instrument falls back to
#                  a link-local address, shown by the interface and the nodes;
#                  the log says where it serves before and after, and that no
#                  DHCP server answered before the claim
#   nak_malformed  our responder sends malformed replies before each OFFER
#                  and a NAK to the first REQUEST: the instrument ends with
#                  the address offered after the NAK
#   static         static addressing after a DHCP lease, with the server gone:
#                  the interface takes the address the nodes hold (the
#                  lease's, published there), the peer reaches its VXI-11
#                  server there
#   restart_twice  SYST:COMM:ETH:REST twice in a row: the instrument stays
#                  up (no upgrade-mode exit) and serves on its lease again
#   static_bad_address  a settings file with static addressing and an
#                  address no host can have, one start each: "hello",
#                  255.255.255.255, 127.0.0.5/8 and the subnet's broadcast
#                  address 10.77.0.255/24: the start leaves eth0 down
#                  (logged): no address, no DHCP request, no VXI-11 server
#   static_bad_mask  the same for a mask that is not a prefix, in a
#                  communication file loaded with MMEM:LOAD (a restart)
#   static_bad_gateway  a static set-up whose gateway is no address: the
#                  static address is kept, without a default route;
#                  ADDR 127.0.0.5 is refused with -222
# Exit status 0 when every check held; 77 (a skip) without dnsmasq or
# pyvisa-py.
set -euo pipefail
CASE=$1
NV3318=$2
HERE=$3
PY=/usr/bin/python3
SCPI=("$PY" "$HERE/nv_scpi.py")
RANGE_FIRST=10.77.0.50
RANGE_LAST=10.77.0.99
ROUTER=10.77.0.254
DNS=10.77.0.53
DOMAIN=bench.example
HOST=nvbench7

command -v dnsmasq >/dev/null 2>&1 || { echo "SKIP: dnsmasq (dnsmasq-base) is not installed" >&2; exit 77; }
"$PY" -c "import pyvisa, pyvisa_py" 2>/dev/null || { echo "SKIP: python3-pyvisa-py is not installed" >&2; exit 77; }

NV_PID=""
SERVER_PID=""
LOG=$NV_WORK/nv3318.log
DNSMASQ_LOG=$NV_WORK/dnsmasq.log

fail() {
  echo "FAIL: $*" >&2
  for f in "$LOG" "$DNSMASQ_LOG" "$NV_WORK/responder.log"; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
  done
  echo "--- eth0" >&2
  in_inst ip -4 addr show eth0 >&2 || true
  in_inst ip link show eth0 >&2 || true
  in_inst ip route >&2 || true
  in_peer ip neigh >&2 || true
  exit 1
}

cleanup() {
  set +e
  [ -n "$NV_PID" ] && kill -KILL "$NV_PID" 2>/dev/null
  [ -n "$SERVER_PID" ] && kill -KILL "$SERVER_PID" 2>/dev/null
}
trap cleanup EXIT

start_dnsmasq() {
  # Writes nothing outside the test's folder; renews within seconds.
  ip netns exec "$NV_NS_PEER" dnsmasq --no-daemon --conf-file=/dev/null --pid-file --port=0 --no-resolv --no-hosts \
    --log-facility=- --no-ping --interface="$NV_PEER_IF" --bind-interfaces \
    --dhcp-range="$RANGE_FIRST,$RANGE_LAST,2m" --dhcp-leasefile="$NV_WORK/leases" \
    --dhcp-option=option:T1,2 --dhcp-option=option:T2,3 \
    --dhcp-option=option:router,"$ROUTER" --dhcp-option=option:dns-server,"$DNS" \
    --dhcp-option=option:domain-name,"$DOMAIN" >"$DNSMASQ_LOG" 2>&1 &
  SERVER_PID=$!
  nv_wait_for "$NV_HANG_SECONDS" "$DNSMASQ_LOG" "DHCP, IP range" || fail "dnsmasq did not start"
}

start_instrument() {  # start_instrument [ARGS...]
  ip netns exec "$NV_NS_INST" "$NV3318" --instance "$NV_WORK/instance" --net eth0 "$@" \
    2>"$LOG" </dev/null &
  NV_PID=$!
}

stop_server() {
  kill -TERM "$SERVER_PID"
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=""
}

scpi() { in_inst "${SCPI[@]}" 127.0.0.1 "$@"; }
query() {  # query MESSAGE: its answer, the quotes of a string removed
  in_inst "${SCPI[@]}" --wait 30 127.0.0.1 "$1" | tr -d '"'
}
default_route() {  # the gateway of eth0's default route, or "none"
  local via
  via=$(in_inst ip -4 route show default dev eth0 | awk '$1 == "default" && $2 == "via" {print $3}')
  echo "${via:-none}"
}
inst_address() { in_inst ip -4 -o addr show eth0 | awk '{print $4}'; }

# Waits (bounded) until the node of ADDRess? shows an address matching RE
# and the interface has it too.
await_address() {  # await_address SECONDS RE
  local end=$((SECONDS + $1)) got=""
  while ((SECONDS < end)); do
    kill -0 "$NV_PID" 2>/dev/null || fail "nv3318 ended"
    got=$(query "SYST:COMM:ETH:ADDR?" 2>/dev/null || true)
    if [[ "$got" =~ ^$2$ ]] && inst_address | grep -qE "^$got/"; then
      echo "$got"
      return 0
    fi
    sleep 0.2
  done
  fail "no address matching $2 within $1 s (last: '$got', interface: $(inst_address))"
}

expect() {  # expect WHAT GOT WANTED
  [ "$2" = "$3" ] || fail "$1: '$2', expected '$3'"
  echo "$1: $2"
}

# Settings files edited as a user would: set_value FILE NODE VALUE sets the
# value of the node named NODE (the first of that name) in FILE.
FACTORY=$HERE/../../romfs/factory.xml
STATIC_ADDR=10.77.0.200
STAYS_DOWN="; the interface stays down"
set_value() {
  sed -i "0,/name=\"$2\" value=/s|\\(name=\"$2\" value=\"\\)[^\"]*\"|\\1$3\"|" "$1"
  grep -qF "name=\"$2\" value=\"$3\"" "$1" || fail "$2 was not set to $3 in $1"
}
# static_settings FILE ADDRESS MASK GATEWAY: static addressing on the
# factory settings, written as FILE.
static_settings() {
  cp "$FACTORY" "$1"
  set_value "$1" auto_address 0
  set_value "$1" ip_address "$2"
  set_value "$1" net_mask "$3"
  set_value "$1" broadcast 10.77.0.255
  set_value "$1" gateway "$4"
}

# Waits (bounded) until eth0 has a lease of dnsmasq's range and the peer
# reaches the instrument's VXI-11 server there; prints the address.
await_lease_served() {  # await_lease_served SECONDS
  local end=$((SECONDS + $1)) got=""
  while ((SECONDS < end)); do
    kill -0 "$NV_PID" 2>/dev/null || fail "nv3318 ended"
    got=$(inst_address | sed -n 's|^\(10\.77\.0\.[0-9]*\)/24$|\1|p' | head -n 1)
    if [ -n "$got" ] && in_peer "${SCPI[@]}" --wait 2 "$got" "*IDN?" >/dev/null 2>&1; then
      echo "$got"
      return 0
    fi
    sleep 0.2
  done
  fail "not served on a lease within $1 s (interface: $(inst_address))"
}

# Waits (bounded) for the start's line about an unusable static set-up
# (its text given), then checks for a few seconds that eth0 stays down: no
# address, no DHCP request beyond the DISCOVERED ones counted before, no
# VXI-11 server, the instrument still running.
await_down() {  # await_down WHAT DISCOVERED
  nv_wait_for "$NV_HANG_SECONDS" "$LOG" "$STAYS_DOWN" || fail "$1: no line says the interface stays down"
  grep -qF "$1" "$LOG" || fail "the unusable setting is not logged as $1"
  sleep 3
  kill -0 "$NV_PID" 2>/dev/null || fail "nv3318 ended"
  [ -z "$(inst_address)" ] || fail "$1: eth0 has an address: $(inst_address)"
  expect "DHCP requests" "$(discovers)" "$2"
  if in_inst "${SCPI[@]}" --wait 2 127.0.0.1 "*IDN?" >/dev/null 2>&1; then fail "$1: served all the same"; fi
  echo "$1: eth0 stays down"
}
discovers() { grep -c "DHCPDISCOVER(" "$DNSMASQ_LOG" || true; }

stop_instrument() {
  kill -TERM "$NV_PID"
  local rc=0
  wait "$NV_PID" || rc=$?
  NV_PID=""
  [ "$rc" = 0 ] || fail "nv3318 exit status $rc after SIGTERM"
  ! grep -q "CEventRegister::WaitForEvent" "$LOG" || fail "the clean stop printed the wait's error"
  if grep -qE "ERROR: (Address|Leak|Thread)Sanitizer|runtime error:" "$LOG"; then fail "sanitizer report"; fi
}

case "$CASE" in
  lease)
    start_dnsmasq
    start_instrument
    address=$(await_address "$NV_HANG_SECONDS" '10\.77\.0\.[0-9]+')
    # The host name: given, then a restart asks again with it.
    scpi "SYST:COMM:ETH:IDEN $HOST" "SYST:COMM:ETH:REST"
    nv_wait_for "$NV_HANG_SECONDS" "$DNSMASQ_LOG" "DHCPACK\($NV_PEER_IF\) [0-9.]+ [0-9a-f:]+ $HOST" ||
      fail "dnsmasq never acknowledged a lease for $HOST"
    address=$(await_address "$NV_HANG_SECONDS" '10\.77\.0\.[0-9]+')
    grep -qE " $address $HOST " "$NV_WORK/leases" || fail "the lease file lacks $address $HOST"
    expect mask "$(query SYST:COMM:ETH:MASK?)" 255.255.255.0
    expect gateway "$(query SYST:COMM:ETH:GAT?)" "$ROUTER"
    expect dns "$(query SYST:COMM:ETH:DNSS?)" "$DNS"
    expect domain "$(query SYST:COMM:ETH:DOM?)" "$DOMAIN"
    expect broadcast "$(query SYST:COMM:ETH:BRO?)" 10.77.0.255
    expect "default route" "$(default_route)" "$ROUTER"
    # Renewals: T1 is 2 s; three more ACKs for the same address, unicast
    # REQUESTs from the bound address.
    acks=$(grep -cE "DHCPACK\($NV_PEER_IF\) $address " "$DNSMASQ_LOG" || true)
    end=$((SECONDS + 20))
    until (($(grep -cE "DHCPACK\($NV_PEER_IF\) $address " "$DNSMASQ_LOG" || true) >= acks + 3)); do
      ((SECONDS < end)) || fail "no renewals within 20 s"
      sleep 0.2
    done
    expect "address after renewals" "$(query SYST:COMM:ETH:ADDR?)" "$address"
    nv_wait_for "$NV_HANG_SECONDS" "$LOG" "^Serving VXI-11 on $address \\(TCPIP::$address::INSTR\\)$" ||
      fail "the log does not say that VXI-11 is served on $address"
    stop_instrument
    ;;
  fallback)
    start_dnsmasq
    # At the firmware's tick: a shorter one shortens the start-up's budgets
    # with it (at 2 ms the acquisition's 500 ms start budget became 100 ms,
    # which a start on busy CPUs overran and panicked).
    start_instrument
    leased=$(await_address "$NV_HANG_SECONDS" '10\.77\.0\.[0-9]+')
    stop_server
    # Expiry after 120 lease seconds, DHCP tried (28 s), claim.
    address=$(await_address 240 '169\.254\.[0-9]+\.[0-9]+')
    # Where it serves, in order: the lease, the end of DHCP, the claim.
    nv_wait_for "$NV_HANG_SECONDS" "$LOG" "^Serving VXI-11 on $address " || fail "no serving line for $address"
    lines=$(grep -E '^(Serving VXI-11|No DHCP server answered)' "$LOG")
    expect "the log's address lines" "$lines" "Serving VXI-11 on $leased (TCPIP::$leased::INSTR)
No DHCP server answered on eth0: claiming a link-local address (169.254/16)
Serving VXI-11 on $address (TCPIP::$address::INSTR)"
    inst_address | grep -qE "^$address/16$" || fail "eth0 has $(inst_address), not $address/16"
    expect mask "$(query SYST:COMM:ETH:MASK?)" 255.255.0.0
    expect broadcast "$(query SYST:COMM:ETH:BRO?)" 169.254.255.255
    expect gateway "$(query SYST:COMM:ETH:GAT?)" 0.0.0.0
    expect dns "$(query SYST:COMM:ETH:DNSS?)" 0.0.0.0
    expect domain "$(query SYST:COMM:ETH:DOM?)" local
    expect "default route" "$(default_route)" none
    stop_instrument
    ;;
  nak_malformed)
    ip netns exec "$NV_NS_PEER" "$PY" "$HERE/dhcp_responder.py" "$NV_PEER_IF" "$NV_PEER_ADDR" 10.77.0.60 10.77.0.61 \
      "$NV_WORK/responder.log" 2>"$NV_WORK/responder.err" &
    SERVER_PID=$!
    nv_wait_for "$NV_HANG_SECONDS" "$NV_WORK/responder.log" "^ready" || fail "the responder did not start"
    start_instrument
    address=$(await_address "$NV_HANG_SECONDS" '10\.77\.0\.[0-9]+')
    expect address "$address" 10.77.0.61
    grep -q "sent NAK" "$NV_WORK/responder.log" || fail "no NAK was sent"
    # After a NAK the client starts over with a DISCOVER and takes what is
    # offered then. How many DISCOVERs come before or after is the client's:
    # it sends one again when a reply is late (a loaded machine).
    nak=$(grep -n -m1 "^sent NAK" "$NV_WORK/responder.log" | cut -d: -f1)
    sed -n "$((nak + 1)),\$p" "$NV_WORK/responder.log" >"$NV_WORK/after-nak.log"
    grep -q "^DISCOVER" "$NV_WORK/after-nak.log" || fail "no DISCOVER after the NAK"
    grep -q "^sent OFFER 10.77.0.61$" "$NV_WORK/after-nak.log" ||
      fail "10.77.0.61 was not offered after the NAK"
    expect gateway "$(query SYST:COMM:ETH:GAT?)" "$NV_PEER_ADDR"
    expect dns "$(query SYST:COMM:ETH:DNSS?)" 0.0.0.0
    stop_instrument
    ;;
  static)
    start_dnsmasq
    start_instrument
    address=$(await_address "$NV_HANG_SECONDS" '10\.77\.0\.[0-9]+')
    # The nodes hold the lease's texts; as static settings they configure
    # the interface without any server (a DHCP run would end link-local).
    stop_server
    scpi "SYST:COMM:ETH:AUTO OFF" "SYST:COMM:ETH:REST"
    # The module is stopped and started again around the new configuration.
    end=$((SECONDS + 20))
    until grep -q "Stopping TCP/IP SCPI module" "$LOG" &&
      (($(grep -c "Starting the TCP/IP SCPI module" "$LOG") >= 2)); do
      ((SECONDS < end)) || fail "the restart did not restart the TCP/IP SCPI module"
      sleep 0.1
    done
    again=$(await_address "$NV_HANG_SECONDS" '10\.77\.0\.[0-9]+')
    expect "static address" "$again" "$address"
    inst_address | grep -qE "^$address/24$" || fail "eth0 has $(inst_address)"
    expect mask "$(query SYST:COMM:ETH:MASK?)" 255.255.255.0
    expect gateway "$(query SYST:COMM:ETH:GAT?)" "$ROUTER"
    expect "default route" "$(default_route)" "$ROUTER"
    idn=$(in_peer "${SCPI[@]}" "$address" "*IDN?") || fail "the peer does not reach $address"
    echo "*IDN? from the peer: $idn"
    stop_instrument
    ;;
  restart_twice)
    start_dnsmasq
    start_instrument
    address=$(await_address "$NV_HANG_SECONDS" '10\.77\.0\.[0-9]+')
    scpi "SYST:COMM:ETH:REST" "SYST:COMM:ETH:REST" || true
    scpi "SYST:COMM:ETH:REST;:SYST:COMM:ETH:REST" || true
    again=$(await_address "$NV_HANG_SECONDS" '10\.77\.0\.[0-9]+')
    expect "address after the restarts" "$again" "$address"
    kill -0 "$NV_PID" 2>/dev/null || fail "nv3318 ended"
    idn=$(query "*IDN?")
    [ -n "$idn" ] || fail "no answer to *IDN?"
    echo "*IDN? $idn"
    stop_instrument
    ;;
  static_bad_address)
    start_dnsmasq
    mkdir -p "$NV_WORK/instance/yaffs/settings"
    # One start per stored address and mask: no text of an address, the
    # limited broadcast, one on 127/8 and the subnet's broadcast address.
    for row in "hello 255.255.255.0" "255.255.255.255 255.255.255.0" "127.0.0.5 255.0.0.0" \
      "10.77.0.255 255.255.255.0"; do
      read -r stored mask <<<"$row"
      static_settings "$NV_WORK/instance/yaffs/settings/LastPowerOff.xml" "$stored" "$mask" 10.77.0.254
      start_instrument
      await_down "comm_parms/ethernet/ip_address \"$stored\" cannot be used" 0
      stop_instrument
    done
    ;;
  static_bad_mask)
    start_dnsmasq
    start_instrument
    await_address "$NV_HANG_SECONDS" '10\.77\.0\.[0-9]+' >/dev/null
    # A write returns once the instrument has the message, not once it has
    # run it: *OPC? answers after it has.
    scpi 'MMEM:STOR 0,"lab.xml",COMMunication' '*OPC?' >/dev/null || fail "MMEM:STOR failed"
    comm=$NV_WORK/instance/yaffs/settings/comm_parms/lab.xml
    [ -f "$comm" ] || fail "MMEM:STOR wrote no $comm"
    set_value "$comm" auto_address 0
    set_value "$comm" ip_address "$STATIC_ADDR"
    set_value "$comm" net_mask 255.0.255.0
    scpi 'MMEM:LOAD 0,"/yaffs/settings/comm_parms/lab.xml"' || true
    rc=0
    wait "$NV_PID" || rc=$?
    NV_PID=""
    expect "exit status after MMEM:LOAD" "$rc" 81
    discovered=$(discovers)
    start_instrument --boot-conditions 1
    await_down 'comm_parms/ethernet/net_mask "255.0.255.0" cannot be used' "$discovered"
    stop_instrument
    ;;
  static_bad_gateway)
    mkdir -p "$NV_WORK/instance/yaffs/settings"
    static_settings "$NV_WORK/instance/yaffs/settings/LastPowerOff.xml" "$STATIC_ADDR" 255.255.255.0 999.9.9.9
    start_instrument
    end=$((SECONDS + 60))
    until inst_address | grep -qx "$STATIC_ADDR/24"; do
      ((SECONDS < end)) || fail "eth0 has not got $STATIC_ADDR/24: $(inst_address)"
      sleep 0.2
    done
    idn=$(in_peer "${SCPI[@]}" --wait 30 "$STATIC_ADDR" "*IDN?") || fail "the peer does not reach $STATIC_ADDR"
    echo "*IDN? from the peer: $idn"
    grep -qF 'comm_parms/ethernet/gateway "999.9.9.9" cannot be used; going on without it' "$LOG" ||
      fail "the unusable gateway is not logged"
    if grep -qF "$STAYS_DOWN" "$LOG"; then fail "the static address was given up"; fi
    expect "default route" "$(default_route)" none
    expect "GAT?" "$(query SYST:COMM:ETH:GAT?)" 999.9.9.9
    # An address on 127/8 is refused at the input in eth0 mode.
    expect "ADDR 127.0.0.5" \
      "$(query "SYST:COMM:ETH:ADDR 127.0.0.5;:SYST:ERR?;:SYST:COMM:ETH:ADDR?;AUTO?")" \
      "-222,Data out of range;$STATIC_ADDR;0"
    stop_instrument
    ;;
  *)
    echo "unknown case $CASE" >&2
    exit 2
    ;;
esac
echo "PASS: $CASE"
