#!/usr/bin/env bash
# The vm suite: the statically linked tlxup inside QEMU guests on real
# serial drivers (the kernel's 8250 on an emulated 16550, ftdi_sio on an
# emulated FTDI adapter, and on an arm64 guest amba-pl011), against tlxsim
# on the host. Installs QEMU, busybox-static and cpio and fetches the
# guests' kernels when missing (tests/vm/setup.sh), builds the static
# presets' tlxup and the ci preset's tlxsim, and runs the tests labelled
# vm one guest at a time.
#
# Where QEMU cannot start (not installable, or it fails to run), says
# "== vm: SKIPPED: <reason>" and exits 0; every other failure fails.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
qemu=qemu-system-x86_64

echo "== vm: the program on real serial drivers inside QEMU"
if ! tests/vm/setup.sh; then
  if ! command -v "$qemu" >/dev/null 2>&1; then
    echo "== vm: SKIPPED: $qemu is not installed and could not be installed"
    exit 0
  fi
  echo "== vm: the guest could not be prepared (tests/vm/setup.sh failed)" >&2
  exit 1
fi
if ! command -v "$qemu" >/dev/null 2>&1; then
  echo "== vm: SKIPPED: $qemu is not installed"
  exit 0
fi
# QEMU starts, with the software emulation the guests use, and quits.
if ! probe=$(echo quit | timeout 60 "$qemu" -accel tcg -machine pc -nodefaults -no-user-config \
                 -display none -S -monitor stdio 2>&1 >/dev/null); then
  echo "== vm: SKIPPED: $qemu cannot start here: $(echo "$probe" | head -n1)"
  exit 0
fi

cmake --preset static >/dev/null
cmake --build --preset static --target tlxup tlxbatch
cmake --preset ci >/dev/null
cmake --build --preset ci --target tlxsim

# The arm64 guest needs the arm64 program (Debian's cross compiler,
# which scripts/setup.sh installs).
skip=()
if command -v aarch64-linux-gnu-g++ >/dev/null 2>&1; then
  cmake --preset static-arm64 >/dev/null
  cmake --build --preset static-arm64 --target tlxup
else
  echo "== vm: the arm64 guest SKIPPED: no aarch64-linux-gnu-g++ (crossbuild-essential-arm64)"
  skip=(-E aarch64)
fi

ctest --preset vm "${skip[@]}"
echo "== vm: done in $(($(date +%s) - started)) s"
