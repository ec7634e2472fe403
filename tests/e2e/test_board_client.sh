#!/usr/bin/env bash
# test_board_client.sh NV3318-BOARD - nv3318-board against the control socket
# of a running nv3318 (run by with_instrument.sh, which gives
# NV3318_INSTANCE): replies printed and the exit status taken from them, one
# command per invocation and from standard input, options ending at the
# first command word, a missing board, and a board command whose effect the
# firmware reports over VXI-11 (pyvisa-py).
set -euo pipefail

board=$1
inst=${NV3318_INSTANCE:?run by with_instrument.sh}
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# check NAME WANT-STATUS STDOUT-ERE STDIN CMD...: CMD's exit status and its
# whole standard output (matched as one text, lines joined by '/').
check() {
  local name=$1 want=$2 pattern=$3 input=$4
  shift 4
  local out rc=0
  out=$(printf '%b' "$input" | timeout 20 "$@" 2>"$NV_WORK/stderr") || rc=$?
  local joined
  joined=$(printf '%s' "$out" | paste -sd '/' -)
  if [ "$rc" != "$want" ]; then
    fail "$name: exit status $rc, expected $want (stdout '$joined', stderr '$(cat "$NV_WORK/stderr")')"
  elif ! [[ "$joined" =~ $pattern ]]; then
    fail "$name: stdout '$joined' does not match /$pattern/"
  else
    echo "ok: $name -> $joined"
  fi
}

# name ~ exit status ~ stdout (ERE; lines joined by '/') ~ standard input ~ arguments
states='(held|boot-wait|booting|running|halted)'
cases=(
  "state query~0~^ok $states\$~~--instance $inst dsp state"
  "setting~0~^ok\$~~--instance $inst temperature 30"
  "negative value after the command word~0~^ok\$~~--instance $inst temperature -20"
  "value out of range~1~^error .+~~--instance $inst temperature 500"
  "unknown command~1~^error .+~~--instance $inst no such command"
  "socket named directly~0~^ok\$~~--socket $inst/sim.sock temperature 25"
  "commands from standard input, one in error~1~^ok/ok $states/error [^/]+/ok\$~# a comment\ntemperature 35\n\n  dsp state\ntemperature 999\ntemperature 36\n~--instance $inst"
  "commands from standard input, CRLF, no last newline~0~^ok/ok\$~temperature 20\r\ntemperature 21~--instance $inst"
  "no board there~3~^\$~~--instance $NV_WORK/no-such-instance dsp state"
)
for row in "${cases[@]}"; do
  IFS='~' read -r name want pattern input args <<<"$row"
  # shellcheck disable=SC2086  # the arguments are words
  check "$name" "$want" "$pattern" "$input" "$board" $args
done

# A missing board is one line on standard error.
"$board" --instance "$NV_WORK/no-such-instance" dsp state 2>"$NV_WORK/stderr" >/dev/null || true
[ "$(wc -l <"$NV_WORK/stderr")" = 1 ] || fail "no board: stderr is not one line: $(cat "$NV_WORK/stderr")"

# The board's temperature set through the client is what the firmware reads
# from its sensor at its next update and answers to SYSTem:TEMPerature? (the
# update interval is 10 s; the wait for it is a hang bound).
"$board" --instance "$inst" temperature 42 >/dev/null || fail "temperature 42 was not accepted"
if ! out=$(/usr/bin/python3 - <<'EOF'
import re, sys, time
import pyvisa
inst = pyvisa.ResourceManager("@py").open_resource("TCPIP::127.0.0.1::INSTR", timeout=10000)
inst.read_termination = inst.write_termination = "\n"
answer = ""
deadline = time.monotonic() + 90
# The firmware reads its sensor at every update interval.
while time.monotonic() < deadline:
    answer = inst.query("SYST:TEMP?")
    match = re.match(r"\s*([-+0-9.eE]+)", answer)
    if match and abs(float(match.group(1)) - 42) < 0.01:
        print(answer)
        sys.exit(0)
    time.sleep(0.2)
sys.exit("SYST:TEMP? answers %r, not 42" % answer)
EOF
); then
  fail "the temperature set through the board client: $out"
else
  echo "ok: SYST:TEMP? after 'temperature 42' -> $out"
fi

if [ "$failures" != 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "nv3318-board: every case passed"
