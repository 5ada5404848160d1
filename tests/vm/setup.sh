#!/usr/bin/env bash
# Makes what the vm tests need, and nothing that is there already.
#
#   tests/vm/setup.sh [x86_64|aarch64]      (default x86_64)
#
# x86_64, in the build tree (build/vm/ unless TLX_VM_DIR says otherwise):
# the Debian packages qemu-system-x86, busybox-static and cpio; the kernel
# of the package that linux-image-amd64 depends on, unpacked, never
# installed; the usb-serial modules the guest loads; and the guest's base
# initramfs (busybox, the modules, tests/vm/guest/*).
#
# aarch64, in build/vm/aarch64/: qemu-system-arm and cpio; the arm64
# kernel of linux-image-arm64 and the arm64 busybox-static, both fetched
# through a package index of their own in that folder (the machine's
# package architectures are not touched); the virtio modules of the
# guest's console; and its base initramfs.
#
# The program and the scenario go into a second, small archive for each
# run (tests/vm/vm.py). Running it again is cheap: the kernel is fetched
# once, the initramfs is made again only when its parts have changed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
machine="${1:-x86_64}"
out="${TLX_VM_DIR:-$root/build/vm}"
case "$machine" in
  x86_64)
    qemu_package=qemu-system-x86
    kernel_meta=linux-image-amd64
    modules=(usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio)
    ;;
  aarch64)
    out="$out/aarch64"
    qemu_package=qemu-system-arm
    kernel_meta=linux-image-arm64
    modules=(virtio_mmio virtio_console)
    ;;
  *)
    echo "vm setup: no guest for machine '$machine' (x86_64 or aarch64)" >&2
    exit 2
    ;;
esac
mkdir -p "$out"

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
missing=()
for p in "$qemu_package" busybox-static cpio; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "vm setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The guest's packages come from the machine's own index (x86_64) or from
# an arm64 index kept in the guest's folder: the same sources, another
# architecture. apt_env runs an apt command on the guest's index.
apt_env=(env)
refresh_index() { $SUDO apt-get update -qq; }
if [ "$machine" = aarch64 ]; then
  index="$out/apt"
  mkdir -p "$index/lists/partial" "$index/cache/archives/partial"
  touch "$index/status"
  cat >"$index/apt.conf" <<CONF
APT::Architecture "arm64";
APT::Architectures { "arm64"; };
Dir::State::Lists "$index/lists";
Dir::State::status "$index/status";
Dir::Cache "$index/cache";
CONF
  apt_env=(env "APT_CONFIG=$index/apt.conf")
  refresh_index() { "${apt_env[@]}" apt-get update -qq; }
  [ -n "$(ls "$index/lists" | grep -v partial)" ] || refresh_index
fi

# fetch PACKAGE DIR: the package's files unpacked into DIR/root.
fetch() {
  (cd "$2" && "${apt_env[@]}" apt-get download "$1" >/dev/null 2>&1) \
    || { echo "vm setup: could not fetch $1" >&2; exit 1; }
  mkdir -p "$2/root"
  dpkg-deb -x "$2"/"$1"_*.deb "$2/root"
}

# The kernel: fetched and unpacked once.
last_module="${modules[${#modules[@]}-1]}"
if [ ! -f "$out/vmlinuz" ] || [ ! -f "$out/modules/$last_module.ko" ]; then
  [ -n "$("${apt_env[@]}" apt-cache depends "$kernel_meta" 2>/dev/null | grep Depends)" ] || refresh_index
  kpkg="$("${apt_env[@]}" apt-cache depends "$kernel_meta" | awk '/Depends: linux-image-/ {print $2; exit}')"
  [ -n "$kpkg" ] || { echo "vm setup: no kernel package behind $kernel_meta" >&2; exit 1; }
  echo "vm setup: fetching $kpkg"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  fetch "$kpkg" "$tmp"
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

# busybox: the machine's own, or the arm64 package's (fetched once).
busybox=/bin/busybox
if [ "$machine" = aarch64 ]; then
  busybox="$out/busybox"
  if [ ! -f "$busybox" ]; then
    tmp="$(mktemp -d)"
    trap 'rm -rf "$tmp"' EXIT
    fetch busybox-static "$tmp"
    cp "$tmp/root/bin/busybox" "$busybox.new"
    mv "$busybox.new" "$busybox"
    rm -rf "$tmp"
    trap - EXIT
  fi
fi

# The base initramfs: made again when busybox, the modules or the guest's
# scripts change. The applets are those of the machine's busybox, which
# is the same Debian release's.
stamp="$( (sha256sum "$busybox" "$out"/modules/*.ko "$here"/guest/*) | sha256sum | cut -d' ' -f1)"
if [ ! -f "$out/base.cpio" ] || [ "$(cat "$out/base.stamp" 2>/dev/null)" != "$stamp" ]; then
  echo "vm setup: making the base initramfs"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp"/{bin,dev,proc,sys,tmp,lib/modules,scenario}
  cp "$busybox" "$tmp/bin/busybox"
  for applet in $(/bin/busybox --list); do
    [ "$applet" = busybox ] || ln -s busybox "$tmp/bin/$applet"
  done
  cp "$out"/modules/*.ko "$tmp/lib/modules/"
  cp "$here/guest/init" "$tmp/init"
  cp "$here/guest/lib.sh" "$tmp/lib/tlxvm.sh"
  chmod 755 "$tmp/init" "$tmp/bin/busybox"
  (cd "$tmp" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) >"$out/base.cpio.new"
  mv "$out/base.cpio.new" "$out/base.cpio"
  echo "$stamp" >"$out/base.stamp"
  rm -rf "$tmp"
  trap - EXIT
fi
echo "vm setup: ready in $out ($(cat "$out/kernel-package"))"
