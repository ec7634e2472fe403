#!/bin/sh
# /init of the USB end-to-end guest (busybox sh): loads the USB host and
# usbtmc modules, runs the guest client's cases against /dev/usbtmc0, and
# after each re-plug of the device runs them again, then powers off.
# Kernel arguments:
#   nvcases=a,b,c   the client's cases (default idn)
#   nvreplug=K      after the first round, K more rounds, each on a device
#                   that went away and came back (a new enumeration); it
#                   prints "GUEST GONE <round>" once it has seen the device go
#   nvbench=N       time N "*IDN?" round trips after the first round's cases
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sysfs /sys
/bin/busybox mount -t devtmpfs devtmpfs /dev
for m in usb-common usbcore xhci-hcd xhci-pci usbtmc; do
  insmod /lib/modules/$m.ko || echo "GUEST insmod $m failed"
done
CASES=idn; REPLUG=0; BENCH=0
for a in $(cat /proc/cmdline); do
  case "$a" in
    nvcases=*) CASES=${a#nvcases=} ;;
    nvreplug=*) REPLUG=${a#nvreplug=} ;;
    nvbench=*) BENCH=${a#nvbench=} ;;
  esac
done
# The bus number and address of the device behind /dev/usbtmc0 (a new
# enumeration gives a new address).
device_id() {
  d=$(readlink -f /sys/class/usbmisc/usbtmc0/device 2>/dev/null) || return 0
  [ -n "$d" ] && cat "$d/../busnum" "$d/../devnum" 2>/dev/null | tr '\n' ':'
}
round=0
while :; do
  /bin/usbtmc_guest_client $round "$CASES" $([ $round = 0 ] && echo $BENCH)
  [ $round -ge "$REPLUG" ] && break
  seen=$(device_id)
  echo "GUEST REPLUG WAIT $round"
  i=0; gone=0
  while [ $i -lt 600 ]; do
    now=$(device_id)
    [ -n "$now" ] && [ "$now" != "$seen" ] && break
    if [ -z "$now" ] && [ $gone = 0 ]; then
      echo "GUEST GONE $round"; gone=1
    fi
    sleep 0.05; i=$((i + 1))
  done
  round=$((round + 1))
done
echo "GUEST POWEROFF"
poweroff -f
