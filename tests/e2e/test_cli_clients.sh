#!/usr/bin/env bash
# test_cli_clients.sh NV3318 CASE - the instrument with command-line clients
# as users run them, unmodified, one case per run:
#   lxi_scpi      lxi-tools asks for the identification
#   rpcinfo       rpcinfo through the built-in portmapper (port 111)
#   rpcbind       the system's rpcbind owns port 111: the instrument
#                 registers there while it runs and unregisters on SIGTERM
#   tshark        a capture of a pyvisa-py session has no malformed packet
#                 and no error-level expert info
#   lxi_discover  two namespaces joined by a veth pair: lxi-tools' broadcast
#                 discovery finds the instrument (eth0 mode, its address
#                 leased by dnsmasq) and its *IDN?
# Every case runs in network namespaces of its own and removes them again.
# Exit status: 0 passed; 1 failed; 77 skipped (not root, or a client is not
# installed).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
exe=$1
case_name=$2
IDN_RE='^[^,]+,NV3318,[^,]+,[^,]+$'
CORE=395183

skip() {
  echo "SKIP: $*" >&2
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
need() {
  local tool
  for tool; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
  done
}
# expect_match WHAT TEXT ERE: TEXT has a line matching ERE.
expect_match() {
  printf '%s\n' "$2" | grep -qE -- "$3" || fail "$1: no line matches /$3/ in:
$2"
}
# wait_until SECONDS CMD...: runs CMD until it succeeds (bounded).
wait_until() {
  local end=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || return 1
    sleep 0.05
  done
}

# ---- cases run by with_instrument.sh, inside its namespace -----------------

client_lxi_scpi() {
  local out
  out=$(timeout 10 lxi scpi -a 127.0.0.1 "*IDN?")
  expect_match "lxi scpi *IDN?" "$out" "$IDN_RE"
}

client_rpcinfo() {
  # args | exit status | a line of the output
  local table=(
    "-t 127.0.0.1 $CORE 1|0|^program $CORE version 1 ready and waiting$"
    "-t 127.0.0.1 100000 2|0|^program 100000 version 2 ready and waiting$"
    "-t 127.0.0.1 $CORE 2|1|Program not registered"
  )
  local row args want pattern out rc
  for row in "${table[@]}"; do
    IFS='|' read -r args want pattern <<<"$row"
    rc=0
    # shellcheck disable=SC2086  # the arguments are words
    out=$(timeout 10 rpcinfo $args 2>&1) || rc=$?
    [ "$rc" = "$want" ] || fail "rpcinfo $args: exit status $rc, expected $want: $out"
    expect_match "rpcinfo $args" "$out" "$pattern"
    echo "rpcinfo $args -> $out"
  done
}

client_tshark() {
  local cap=$NV_WORK/session.pcapng err=$NV_WORK/tshark.err ts rc=0 out
  # Bounded by its own duration too, should the stop below never come. Its
  # start (dissectors loaded) took more than 20 s on two CPUs shared with a
  # build: the wait for it is a hang bound.
  tshark -i lo -n -q --no-promiscuous -a duration:600 -w "$cap" >"$err" 2>&1 </dev/null &
  ts=$!
  wait_until 120 grep -q "Capturing on" "$err" || fail "tshark does not capture: $(cat "$err")"
  NV_E2E_SECONDS=80 /usr/bin/python3 "$here/test_pyvisa.py" >"$NV_WORK/pyvisa.out" 2>&1 || rc=$?
  # The whole report on a failure (which case, its traceback), its end else.
  if [ "$rc" = 0 ]; then tail -n 3 "$NV_WORK/pyvisa.out"; else cat "$NV_WORK/pyvisa.out"; fi
  kill -INT "$ts"
  wait "$ts" || true
  [ "$rc" = 0 ] || fail "the pyvisa-py session failed"
  # The capture was dissected as VXI-11 (else an empty result proves nothing).
  out=$(tshark -r "$cap" -n -Y vxi11_core 2>/dev/null | wc -l)
  ((out > 100)) || fail "only $out VXI-11 frames in the capture"
  out=$(tshark -r "$cap" -n -Y '_ws.malformed || _ws.expert.severity >= error' 2>&1 |
        grep -v '^Running as user' || true)
  [ -z "$out" ] || fail "malformed or error-level frames:
$out"
  tshark -r "$cap" -n -q -z expert,error 2>/dev/null | grep -qE '^Errors \(' &&
    fail "expert errors: $(tshark -r "$cap" -n -q -z expert,error 2>/dev/null)"
  echo "tshark: $(tshark -r "$cap" -n 2>/dev/null | wc -l) frames, none malformed or in error"
}

# ---- cases that set up their own namespaces --------------------------------

# rpcbind writes its socket, lock and saved registrations under /run, which
# a network namespace shares with the host: a mount namespace with a tmpfs
# there keeps them apart (and -w then finds nothing stale to restore).
case_rpcbind_inside() {
  ip link set lo up
  mount -t tmpfs tmpfs /run
  mkdir -p /run/rpcbind
  local out
  # Globals: the exit trap runs after this function has returned.
  RB_PID="" NV_PID=""
  RB_WORK=$(mktemp -d "${TMPDIR:-/tmp}/nv3318-rpcbind.XXXXXX")
  local work=$RB_WORK
  trap 'set +e; [ -n "$NV_PID" ] && kill -KILL "$NV_PID"; [ -n "$RB_PID" ] && kill -KILL "$RB_PID"; rm -rf "$RB_WORK"' EXIT
  rpcbind -f -w >"$work/rpcbind.log" 2>&1 </dev/null &
  RB_PID=$!
  wait_until 10 rpcinfo -p 127.0.0.1 || fail "rpcbind does not answer"
  "$exe" --instance "$work/instance" --net loopback >"$work/nv3318.log" 2>&1 </dev/null &
  NV_PID=$!
  registered() { rpcinfo -p 127.0.0.1 | grep -qE "^ +$CORE +1 +tcp +[0-9]+"; }
  if ! wait_until 20 registered; then
    cat "$work/nv3318.log" >&2
    fail "no $CORE version 1 tcp in rpcinfo -p: $(rpcinfo -p 127.0.0.1)"
  fi
  out=$(timeout 10 lxi scpi -a 127.0.0.1 "*IDN?")
  expect_match "lxi scpi through rpcbind" "$out" "$IDN_RE"
  kill -TERM "$NV_PID"
  local rc=0
  wait "$NV_PID" || rc=$?
  NV_PID=""
  [ "$rc" = 0 ] || { cat "$work/nv3318.log" >&2; fail "nv3318 exit status $rc after SIGTERM"; }
  out=$(rpcinfo -p 127.0.0.1)
  if printf '%s\n' "$out" | grep -qE "^ +$CORE "; then
    fail "the mapping of $CORE outlives the instrument: $out"
  fi
  echo "rpcbind: registered while running, gone after SIGTERM"
}

# In the harness's scenario: the client's peer0 gets 10.77.0.2/24 with its
# broadcast address, where lxi-tools sends its portmapper GETPORT; a DHCP
# server there leases the instrument's eth0 10.77.0.1/24.
case_lxi_discover_scenario() {
  local pid out dhcp
  in_peer ip addr add 10.77.0.2/24 brd + dev "$NV_PEER_IF"
  ip netns exec "$NV_NS_PEER" dnsmasq --no-daemon --conf-file=/dev/null --pid-file --port=0 \
    --no-resolv --no-hosts --log-facility=- --no-ping --interface="$NV_PEER_IF" --bind-interfaces \
    --dhcp-range=10.77.0.1,10.77.0.1,2m --dhcp-leasefile="$NV_WORK/leases" \
    >"$NV_WORK/dnsmasq.log" 2>&1 &
  dhcp=$!
  ip netns exec "$NV_NS_INST" "$exe" --instance "$NV_WORK/instance" --net eth0 \
    >"$NV_WORK/nv3318.log" 2>&1 </dev/null &
  pid=$!
  if ! wait_until 20 in_peer rpcinfo -t 10.77.0.1 "$CORE" 1; then
    cat "$NV_WORK/nv3318.log" >&2
    fail "the instrument is not served at 10.77.0.1"
  fi
  out=$(in_peer timeout 15 lxi discover -t 2)
  echo "$out"
  expect_match "lxi discover" "$out" \
    '^ *Found "[^,"]+,NV3318,[^,"]+,[^,"]+" on address 10\.77\.0\.1$'
  kill -TERM "$pid"
  wait "$pid" || { cat "$NV_WORK/nv3318.log" >&2; fail "nv3318 did not stop cleanly"; }
  kill -TERM "$dhcp"
}

# ---- dispatch ---------------------------------------------------------------

if [ "${NV_CLI_PHASE:-}" = client ]; then
  "client_$case_name"
  exit 0
fi
if [ "${NV_CLI_PHASE:-}" = inside ]; then
  "case_${case_name}_inside"
  exit 0
fi
if [ "${NV_CLI_PHASE:-}" = scenario ]; then
  # The harness's functions come through the environment.
  "case_${case_name}_scenario"
  exit 0
fi

[ "$(id -u)" = 0 ] || skip "network namespaces need root"
case "$case_name" in
  lxi_scpi | rpcinfo | tshark)
    tools=(lxi)
    [ "$case_name" = rpcinfo ] && tools=(rpcinfo)
    [ "$case_name" = tshark ] && tools=(tshark)
    need "${tools[@]}"
    if [ "$case_name" = tshark ]; then
      /usr/bin/python3 -c 'import pyvisa, pyvisa_py' 2>/dev/null || skip "pyvisa-py is not installed"
    fi
    NV_CLI_PHASE=client exec "$here/with_instrument.sh" --seconds 280 "$exe" -- \
      bash "$0" "$exe" "$case_name"
    ;;
  rpcbind)
    need rpcbind rpcinfo lxi unshare
    NV_CLI_PHASE=inside exec timeout --kill-after=5 60 \
      unshare --net --mount --propagation private -- bash "$0" "$exe" "$case_name"
    ;;
  lxi_discover)
    need lxi rpcinfo dnsmasq
    NV_CLI_PHASE=scenario exec "$here/../netnames/netns_harness.sh" --seconds 60 \
      --inst-addr none --peer-addr none -- "$0" "$exe" "$case_name"
    ;;
  *)
    echo "test_cli_clients: unknown case $case_name" >&2
    exit 2
    ;;
esac
