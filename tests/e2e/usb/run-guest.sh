#!/usr/bin/env bash
# One boot of the USB end-to-end guest: qemu (TCG only) listens on the
# usbredir socket SOCK for the device to connect (connected = plugged in),
# the console goes to CONSOLE, and the whole boot is bounded by TIMEOUT
# seconds. Exit status: qemu's, 124 when the timeout ended it.
#   run-guest.sh OUT SOCK CONSOLE CASES [REPLUG [BENCH [TIMEOUT]]]
# OUT is build-guest.sh's directory; NV_GUEST_APPEND in the environment adds kernel
# arguments.
set -uo pipefail
OUT=$1 SOCK=$2 CONSOLE=$3 CASES=$4 REPLUG=${5:-0} BENCH=${6:-0} TIMEOUT=${7:-90}
rm -f "$SOCK"
exec timeout -k 5 "$TIMEOUT" qemu-system-x86_64 -accel tcg -m 256 -smp 1 -nographic -nodefaults \
  -no-reboot -serial "file:$CONSOLE" -monitor none \
  -kernel "$OUT/vmlinux" -initrd "$OUT/initrd.cpio.gz" \
  -append "console=ttyS0 panic=-1 quiet nvcases=$CASES nvreplug=$REPLUG nvbench=$BENCH ${NV_GUEST_APPEND:-}" \
  -device qemu-xhci,id=xhci \
  -chardev "socket,id=usbredir,path=$SOCK,server=on,wait=off" \
  -device usb-redir,chardev=usbredir,bus=xhci.0 </dev/null
