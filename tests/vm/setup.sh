#!/usr/bin/env bash
# Makes what the vm tests need, and nothing that is there already:
# - the Debian packages qemu-system-x86, busybox-static and cpio;
# - in the build tree (build/vm/ unless TLX_VM_DIR says otherwise): the
#   kernel of the package that linux-image-amd64 depends on, unpacked, never
#   installed; the usb-serial modules the guest loads; and the guest's base
#   initramfs (busybox, the modules, tests/vm/guest/*). The program and the
#   scenario go into a second, small archive for each run (tests/vm/vm.py).
# Running it again is cheap: the kernel is fetched once, the initramfs is
# made again only when its parts have changed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="${TLX_VM_DIR:-$root/build/vm}"
mkdir -p "$out"

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
missing=()
for p in qemu-system-x86 busybox-static cpio; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "vm setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The kernel: fetched and unpacked once.
modules=(usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio)
if [ ! -f "$out/vmlinuz" ] || [ ! -f "$out/modules/ftdi_sio.ko" ]; then
  [ -n "$(apt-cache depends linux-image-amd64 2>/dev/null | grep Depends)" ] || $SUDO apt-get update -qq
  kpkg="$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-/ {print $2; exit}')"
  [ -n "$kpkg" ] || { echo "vm setup: no kernel package behind linux-image-amd64" >&2; exit 1; }
  echo "vm setup: fetching $kpkg"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && apt-get download "$kpkg" >/dev/null 2>&1)
  dpkg-deb -x "$tmp"/*.deb "$tmp/root"
  rm -rf "$out/modules"
  mkdir -p "$out/modules"
  for m in "${modules[@]}"; do
    f="$(find "$tmp/root/lib/modules" -name "$m.ko*" | head -n1)"
    [ -n "$f" ] || { echo "vm setup: module $m is not in $kpkg" >&2; exit 1; }
    case "$f" in
      *.ko) cp "$f" "$out/modules/$m.ko" ;;
      *.ko.xz) xz -dc "$f" >"$out/modules/$m.ko" ;;
      *.ko.zst) zstd -dqc "$f" >"$out/modules/$m.ko" ;;
      *) echo "vm setup: cannot unpack $f" >&2; exit 1 ;;
    esac
  done
  cp "$tmp"/root/boot/vmlinuz-* "$out/vmlinuz.new"
  echo "$kpkg" >"$out/kernel-package"
  mv "$out/vmlinuz.new" "$out/vmlinuz"
  rm -rf "$tmp"
  trap - EXIT
fi

# The base initramfs: made again when busybox, the modules or the guest's
# scripts change.
stamp="$( (sha256sum /bin/busybox "$out"/modules/*.ko "$here"/guest/*) | sha256sum | cut -d' ' -f1)"
if [ ! -f "$out/base.cpio" ] || [ "$(cat "$out/base.stamp" 2>/dev/null)" != "$stamp" ]; then
  echo "vm setup: making the base initramfs"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp"/{bin,dev,proc,sys,tmp,lib/modules,scenario}
  cp /bin/busybox "$tmp/bin/busybox"
  for applet in $(/bin/busybox --list); do
    [ "$applet" = busybox ] || ln -s busybox "$tmp/bin/$applet"
  done
  cp "$out"/modules/*.ko "$tmp/lib/modules/"
  cp "$here/guest/init" "$tmp/init"
  cp "$here/guest/lib.sh" "$tmp/lib/tlxvm.sh"
  chmod 755 "$tmp/init"
  (cd "$tmp" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) >"$out/base.cpio.new"
  mv "$out/base.cpio.new" "$out/base.cpio"
  echo "$stamp" >"$out/base.stamp"
  rm -rf "$tmp"
  trap - EXIT
fi
echo "vm setup: ready in $out ($(cat "$out/kernel-package"))"
