#!/usr/bin/env bash
# launcher_test.sh LAUNCHER - the launcher's handling of the firmware's exit
# codes, against a stand-in executable that records its arguments and ends
# with the next code of a list: which codes restart it and with which boot
# conditions, which end the launcher with which message and code, and that
# SIGTERM to the launcher stops the firmware without a restart.
# Every run is bounded (timeout); exit status 0 passed, 1 failed.
set -euo pipefail

launcher=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/nv3318-launcher.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

# The stand-in: one line of arguments per start in $work/starts; the exit
# code is the next line of $work/codes ("term": wait for SIGTERM, then end
# with the code after it).
cat >"$work/firmware" <<'EOF'
#!/usr/bin/env bash
dir=$(dirname "$0")
echo "$*" >>"$dir/starts"
n=$(wc -l <"$dir/starts")
code=$(sed -n "${n}p" "$dir/codes")
if [ "$code" = term ]; then
  trap 'trap "" TERM; exit 81' TERM  # a reset as it ends: must not be restarted
  echo ready >"$dir/ready"
  while :; do sleep 0.05; done
fi
exit "$code"
EOF
chmod +x "$work/firmware"

# run_case NAME "CODES" EXPECTED_STATUS EXPECTED_MESSAGE "EXPECTED_BOOTS" [LAUNCHER ARGS...]
# EXPECTED_BOOTS: the boot conditions given to each start ("-" for none).
run_case() {
  local name=$1 codes=$2 want_status=$3 want_message=$4 want_boots=$5
  shift 5
  rm -f "$work/starts" "$work/ready"
  tr ' ' '\n' <<<"$codes" >"$work/codes"
  local status=0
  timeout 30 "$launcher" --exe "$work/firmware" --instance "$work/instance" "$@" \
    >"$work/out" 2>&1 || status=$?
  check "$name" "$status" "$want_status" "$want_message" "$want_boots"
}

check() {
  local name=$1 status=$2 want_status=$3 want_message=$4 want_boots=$5
  local boots
  boots=$(sed -E 's/.*--boot-conditions ([0-9]).*/\1/; t; s/.*/-/' "$work/starts" | tr '\n' ' ')
  boots=${boots% }
  if [ "$status" != "$want_status" ] || ! grep -qF -- "$want_message" "$work/out" ||
    [ "$boots" != "$want_boots" ]; then
    echo "FAIL $name: status $status (want $want_status), boots '$boots' (want '$want_boots')"
    sed 's/^/  | /' "$work/out"
    failures=$((failures + 1))
  else
    echo "ok $name"
  fi
}

run_case reset_then_watchdog_then_power_off "81 83 80" 80 "== power off" "- 1 2"
run_case upgrade_mode_ends_it "82" 82 "== firmware-upgrade mode" "-"
run_case factory_start_then_reset "81 80" 80 "== reset: restarting" "3 1" --boot-conditions 3
run_case clean_stop "0" 0 "== stopped" "-"
run_case another_status_ends_it "1" 1 "== nv3318 ended with status 1" "-"

# SIGTERM to the launcher alone (timeout --foreground passes it on to the
# launcher only) reaches the firmware, which is not restarted even when it
# ends with a reset code.
rm -f "$work/starts" "$work/ready"
printf 'term\n81\n' >"$work/codes"
timeout --foreground 30 "$launcher" --exe "$work/firmware" --instance "$work/instance" \
  >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 200); do
  [ -e "$work/ready" ] && break
  sleep 0.05
done
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
check sigterm_stops_without_restart "$status" 81 "== stopped (status 81)" "-"

[ "$failures" = 0 ]
