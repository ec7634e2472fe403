#!/usr/bin/env bash
# Makes the guest of the USB end-to-end tests under OUT:
#   OUT/vmlinux         Debian's own amd64 kernel, uncompressed (an ELF with a
#                       PVH entry note, so qemu boots it without running the
#                       bzImage's xz decompressor under TCG)
#   OUT/initrd.cpio.gz  busybox-static, the kernel's USB host and usbtmc
#                       modules, the guest client, /init (guest-init.sh)
# The kernel package is downloaded once into OUT/deb (never installed) and
# reused; the initramfs is rebuilt every time (it is small).
#   build-guest.sh OUT CLIENT
# Needs: apt-get, dpkg-deb, xz, readelf, busybox (busybox-static), gzip.
set -euo pipefail
mkdir -p "$1"
OUT=$(cd "$1" && pwd)
CLIENT=$2
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$OUT/deb"
# Several tests may build at once: one at a time.
exec 9>"$OUT/.lock"
flock -w 600 9

for tool in apt-get dpkg-deb xz readelf busybox gzip; do
  command -v "$tool" >/dev/null || { echo "build-guest: $tool is missing" >&2; exit 77; }
done

# The ABI-named kernel package behind the metapackage; its name changes with
# every kernel update, so it is looked up each time the cache is empty.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'
}
if ! ls "$OUT"/deb/linux-image-*.deb >/dev/null 2>&1; then
  chown _apt "$OUT/deb" 2>/dev/null || true
  pkg=$(kernel_package)
  if [ -z "$pkg" ] || ! (cd "$OUT/deb" && apt-get download -q "$pkg" >/dev/null 2>&1); then
    apt-get update -q >/dev/null
    pkg=$(kernel_package)
    (cd "$OUT/deb" && apt-get download -q "$pkg" >/dev/null)
  fi
fi
deb=$(ls "$OUT"/deb/linux-image-*.deb | head -n 1)
kver=$(dpkg-deb -f "$deb" Package | sed 's/^linux-image-//')

# In load order: usbcore needs usb-common, the xHCI driver usbcore.
modules=(drivers/usb/common/usb-common drivers/usb/core/usbcore drivers/usb/host/xhci-hcd
         drivers/usb/host/xhci-pci drivers/usb/class/usbtmc)
if [ ! -s "$OUT/vmlinux" ] || [ "$deb" -nt "$OUT/vmlinux" ] || [ ! -d "$OUT/kernel/lib" ]; then
  rm -rf "$OUT/kernel"
  mkdir -p "$OUT/kernel"
  paths=("./boot/vmlinuz-$kver")
  for m in "${modules[@]}"; do paths+=("./lib/modules/$kver/kernel/$m.ko"); done
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$OUT/kernel" "${paths[@]}"
  # The bzImage carries the kernel as one xz stream: cut it out at its magic.
  at=$(grep -abo $'\xfd7zXZ\x00' "$OUT/kernel/boot/vmlinuz-$kver" | head -n 1 | cut -d: -f1)
  tail -c +$((at + 1)) "$OUT/kernel/boot/vmlinuz-$kver" | xz -dc 2>/dev/null >"$OUT/vmlinux.new" || true
  if ! readelf -n "$OUT/vmlinux.new" 2>/dev/null | grep -q 0x00000012; then
    echo "build-guest: the kernel has no PVH entry note" >&2
    exit 1
  fi
  mv "$OUT/vmlinux.new" "$OUT/vmlinux"
fi

root="$OUT/initramfs"
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,lib/modules}
cp "$(command -v busybox)" "$root/bin/busybox"
for applet in sh mount insmod cat cut echo sleep poweroff ls readlink tr; do
  ln -s busybox "$root/bin/$applet"
done
for m in "${modules[@]}"; do cp "$OUT/kernel/lib/modules/$kver/kernel/$m.ko" "$root/lib/modules/"; done
install -m 755 "$CLIENT" "$root/bin/usbtmc_guest_client"
install -m 755 "$HERE/guest-init.sh" "$root/init"
(cd "$root" && find . | busybox cpio -o -H newc -R 0:0 2>/dev/null | gzip -1 >"$OUT/initrd.cpio.gz.new")
mv "$OUT/initrd.cpio.gz.new" "$OUT/initrd.cpio.gz"
echo "build-guest: kernel $kver, $(du -h "$OUT/initrd.cpio.gz" | cut -f1) initramfs"
