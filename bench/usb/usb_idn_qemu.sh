#!/usr/bin/env bash
# usb_idn_qemu.sh BUILD_DIR [N] - the median "*IDN?" round trip that a qemu
# guest's own usbtmc driver sees (write, then read, of /dev/usbtmc0; guest
# clock), against the instrument (`nv3318 --usb-redir`) and against the
# minimal device of bench/usb (which answers at once), in the same run: two
# boots of the same guest (TCG), N timed round trips each (default 500).
# Prints one line per device and the ratio. Root only (the instrument runs in
# a network namespace of its own); exit 77 when something is missing.
set -uo pipefail
build=$(cd "$1" && pwd)
n=${2:-500}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
exe=$build/src/main/nv3318
minimal=$build/bench/minimal_usbtmc_device
client=$build/tests/sim/usbtmc_guest_client
out=$build/usb-guest

if [ "${NV_USB_BENCH_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "usb_idn_qemu: root only" >&2; exit 77; }
  for f in "$exe" "$minimal" "$client"; do
    [ -x "$f" ] || { echo "usb_idn_qemu: $f is not built" >&2; exit 77; }
  done
  bash "$root/tests/e2e/usb/build-guest.sh" "$out" "$client" >/dev/null || exit 77
  export NV_USB_BENCH_INSIDE=1
  exec timeout --kill-after=5 300 unshare --net -- bash "$0" "$@"
fi

ip link set lo up
work=$(mktemp -d "${TMPDIR:-/tmp}/nv3318-usbbench.XXXXXX")
trap 'kill -KILL $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

# run NAME CMD...: one boot against the device that CMD starts; prints the
# guest's BENCH line's median.
run() {
  local name=$1
  shift
  local sock=$work/$name.sock console=$work/$name.console
  bash "$root/tests/e2e/usb/run-guest.sh" "$out" "$sock" "$console" idn 0 "$n" 120 &
  local guest=$!
  "$@" "$sock" 2>"$work/$name.log" </dev/null &
  local device=$!
  wait "$guest"
  kill -TERM "$device" 2>/dev/null
  wait "$device" 2>/dev/null
  local line
  line=$(grep -a "^BENCH 0 idn_rtt_us" "$console" | tr -d '\r')
  [ -n "$line" ] || { echo "usb_idn_qemu: no figure from $name" >&2; tail -n 20 "$console" >&2; return 1; }
  echo "$line" | sed -n 's/.*median=\([0-9]*\).*/\1/p'
  echo "$name: $line" >&2
}

instrument=$(run instrument "$exe" --instance "$work/instance" --net loopback --usb-redir) || exit 1
minimal_us=$(run minimal "$minimal") || exit 1
echo "USB *IDN? round trip seen by the guest's usbtmc driver (qemu TCG, median of $n):"
echo "  instrument (nv3318 --usb-redir): $instrument us"
echo "  minimal device (answers at once): $minimal_us us"
awk -v a="$instrument" -v b="$minimal_us" 'BEGIN { printf "  ratio: %.2f\n", a / b }'
