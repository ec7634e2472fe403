#!/usr/bin/env bash
# netns_harness.sh - two network namespaces joined by a veth pair, for the
# end-to-end tests of the network services: the instrument's side (the veth
# end is named "eth0" there, and only there) and a peer side with ordinary
# tools. Runs one scenario script in them and removes everything again.
#
# Usage: netns_harness.sh [--seconds N] [--inst-addr CIDR|none]
#                         [--peer-addr CIDR|none] -- SCENARIO [ARGS...]
#   --seconds    bound of the scenario in seconds (default 120); the
#                scenario and everything it started are ended after it, and
#                the end of the scenario's trace is shown
#   --inst-addr  address of the instrument's eth0 (default 10.77.0.2/24;
#                none: the instrument configures it itself, as with
#                link-local addressing)
#   --peer-addr  address of the peer's interface (default 10.77.0.1/24;
#                none: no address)
#
# The scenario runs under bash with, in its environment:
#   NV_NS_INST, NV_NS_PEER  the two namespaces (named "nv-inst-PID" and
#                           "nv-peer-PID", so that stale ones can be found)
#   NV_INST_IF (eth0), NV_PEER_IF (peer0), NV_INST_MAC, NV_PEER_MAC
#   NV_INST_ADDR, NV_PEER_ADDR  the addresses given (without the prefix
#                           length; empty for none)
#   NV_WORK                 a scratch directory, removed afterwards
#   NV_HANG_SECONDS         the bound of a wait for a daemon or a tool the
#                           scenario started to be ready, or for a step of
#                           an exchange it began (60): it only stops a hang,
#                           as a start takes seconds on busy CPUs
#   and the functions in_inst CMD... and in_peer CMD... (run a command in
#   that namespace) and nv_wait_for SECONDS FILE PATTERN (wait, bounded,
#   until a line of FILE matches PATTERN).
# IPv6 is off on both sides so that the link carries only what the test
# sends.
#
# Exit status: the scenario's; 77 (a skip) when not run as root, when
# `ip netns` is missing or refused; 124 when the scenario ran out of time.
# Nothing here touches the host's own interfaces: the veth ends are created
# directly inside the two namespaces, and deleting a namespace deletes its
# end.
set -euo pipefail

seconds=120
inst_addr=10.77.0.2/24
peer_addr=10.77.0.1/24
while (($#)); do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --inst-addr) inst_addr=$2; shift 2 ;;
    --peer-addr) peer_addr=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "netns_harness: unknown option $1" >&2; exit 2 ;;
  esac
done
if (($# == 0)); then
  echo "usage: netns_harness.sh [options] -- SCENARIO [ARGS...]" >&2
  exit 2
fi

skip() {
  echo "SKIP: $*" >&2
  exit 77
}

[ "$(id -u)" = 0 ] || skip "the network namespace tests need root"
command -v ip >/dev/null 2>&1 || skip "ip (iproute2) is not installed"
ip netns list >/dev/null 2>&1 || skip "ip netns is not available here"

export NV_NS_INST="nv-inst-$$"
export NV_NS_PEER="nv-peer-$$"
export NV_INST_IF=eth0
export NV_PEER_IF=peer0
NV_WORK=$(mktemp -d "${TMPDIR:-/tmp}/nv-netns.XXXXXX")
export NV_WORK
export NV_HANG_SECONDS=60

cleanup() {
  local ns pid
  set +e
  for ns in "$NV_NS_INST" "$NV_NS_PEER"; do
    # Whatever the scenario left running in our namespaces (only processes
    # this harness started can be in them).
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns delete "$ns" 2>/dev/null
  done
  rm -rf "$NV_WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Namespaces left by a harness that was killed (its process is gone).
for stale in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^nv-(inst|peer)-[0-9]+$' || true); do
  kill -0 "${stale##*-}" 2>/dev/null || ip netns delete "$stale" 2>/dev/null || true
done
ip netns add "$NV_NS_INST" 2>/dev/null || skip "ip netns add was refused"
ip netns add "$NV_NS_PEER" || skip "ip netns add was refused"
# Both ends are made inside their namespaces (never in the host's).
ip link add "nvi$$" netns "$NV_NS_INST" type veth peer name "nvp$$" netns "$NV_NS_PEER"
ip -n "$NV_NS_INST" link set "nvi$$" name "$NV_INST_IF"
ip -n "$NV_NS_PEER" link set "nvp$$" name "$NV_PEER_IF"
for ns in "$NV_NS_INST" "$NV_NS_PEER"; do
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip -n "$ns" link set lo up
done
ip netns exec "$NV_NS_INST" sysctl -qw "net.ipv6.conf.$NV_INST_IF.disable_ipv6=1"
ip netns exec "$NV_NS_PEER" sysctl -qw "net.ipv6.conf.$NV_PEER_IF.disable_ipv6=1"
[ "$inst_addr" = none ] || ip -n "$NV_NS_INST" addr add "$inst_addr" dev "$NV_INST_IF"
[ "$peer_addr" = none ] || ip -n "$NV_NS_PEER" addr add "$peer_addr" dev "$NV_PEER_IF"
ip -n "$NV_NS_INST" link set "$NV_INST_IF" up
ip -n "$NV_NS_PEER" link set "$NV_PEER_IF" up
NV_INST_MAC=$(ip -n "$NV_NS_INST" -br link show "$NV_INST_IF" | awk '{print $3}')
NV_PEER_MAC=$(ip -n "$NV_NS_PEER" -br link show "$NV_PEER_IF" | awk '{print $3}')
export NV_INST_MAC NV_PEER_MAC
export NV_INST_ADDR="" NV_PEER_ADDR=""
[ "$inst_addr" = none ] || NV_INST_ADDR=${inst_addr%/*}
[ "$peer_addr" = none ] || NV_PEER_ADDR=${peer_addr%/*}

in_inst() { ip netns exec "$NV_NS_INST" "$@"; }
in_peer() { ip netns exec "$NV_NS_PEER" "$@"; }
nv_wait_for() {
  local limit=$1 file=$2 pattern=$3 end
  end=$((SECONDS + limit))
  while ((SECONDS < end)); do
    grep -qE "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "timed out after ${limit} s waiting for /$pattern/ in $file" >&2
  return 1
}
# nv_read_capture CAP FIELDS EXPERT TSHARK-ARG...: one reading of the
# capture CAP (each tshark start takes seconds on busy CPUs): the fields the
# TSHARK-ARGs ask for (-T fields -e ...), one line a packet, into FIELDS,
# the expert errors into EXPERT. Status 1, with a message, when a packet is
# malformed or tshark found an expert error.
nv_read_capture() {
  local cap=$1 fields=$2 expert=$3 read
  shift 3
  read=$fields.read
  tshark -r "$cap" "$@" -z expert,error >"$read" 2>>"$NV_WORK/tshark-read.log"
  # The fields, then an empty line and the expert errors (nothing follows
  # the fields when there is none).
  awk 'NF == 0 { exit } { print }' "$read" >"$fields"
  awk 'seen { print } NF == 0 { seen = 1 }' "$read" >"$expert"
  if grep -q "Malformed" "$expert"; then
    echo "malformed packets in $cap" >&2
    return 1
  fi
  if grep -qiE "^\s*Error\b|Errors \([1-9]" "$expert"; then
    echo "expert errors in $cap" >&2
    return 1
  fi
}
export -f in_inst in_peer nv_wait_for nv_read_capture

status=0
# The scenario runs traced: NV_HARNESS_TRACE=1 traces it to standard error;
# otherwise the trace goes to a file, shown when the bound runs out (a
# scenario that is ended that way cannot say where it stood).
trace_file=$NV_WORK/.scenario-trace
if [ -n "${NV_HARNESS_TRACE:-}" ]; then
  timeout --kill-after=5 "$seconds" bash -x "$@" || status=$?
else
  exec 9>"$trace_file"
  BASH_XTRACEFD=9 timeout --kill-after=5 "$seconds" bash -x "$@" || status=$?
  exec 9>&-
fi
if [ "$status" = 124 ]; then
  echo "netns_harness: the scenario ran out of its ${seconds} s; the end of its trace:" >&2
  tail -n 40 "$trace_file" >&2 2>/dev/null || true
fi
exit "$status"
