#!/usr/bin/env bash
# Makes the release packages in build/packages/, each with the programs
# (statically linked on Linux), their manual pages, README.md, copyright
# and change log:
#   tlxup_<version>_amd64.deb, tlxup-<version>-linux-x86_64.tar.gz   (`static` tree)
#   tlxup_<version>_arm64.deb, tlxup-<version>-linux-aarch64.tar.gz  (`static-arm64`)
#   tlxup_<version>_armhf.deb, tlxup-<version>-linux-armhf.tar.gz    (`static-armhf`)
#   tlxup-<version>-windows-x64.zip (`mingw` tree: the .exe programs and
#   README.txt with CRLF line ends)
# and SHA256SUMS beside them. Prints each package with its size. Exits
# non-zero on any failure.
#
# The packages are reproducible: the same commit gives the same bytes in
# any directory, at any time, under any umask, time zone or locale. The
# time in them is SOURCE_DATE_EPOCH, by default the commit's time (a tree
# that is not a git checkout must set it); the builds write no paths of the
# tree into the programs, and scripts/normalize_packages.py writes every
# archive again with sorted entries, owners 0/0 and fixed modes and times.
#
# The trees are the presets' own (build/static, ...); the variables
# TLX_STATIC_DIR, TLX_ARM64_DIR, TLX_ARMHF_DIR, TLX_MINGW_DIR and
# TLX_PACKAGE_DIR put the trees and the packages elsewhere.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if ! SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) || [ -z "$SOURCE_DATE_EPOCH" ]; then
    echo "package.sh: not a git checkout: set SOURCE_DATE_EPOCH to the release's time" >&2
    exit 1
  fi
fi
export SOURCE_DATE_EPOCH
# What the machine's settings could otherwise change in the packages.
export TZ=UTC LC_ALL=C
umask 022

out=${TLX_PACKAGE_DIR:-build/packages}
rm -rf "$out"
mkdir -p "$out"

# Each tree: its preset, its folder, what it is for.
presets=(static static-arm64 static-armhf mingw)
dirs=("${TLX_STATIC_DIR:-build/static}" "${TLX_ARM64_DIR:-build/static-arm64}"
      "${TLX_ARMHF_DIR:-build/static-armhf}" "${TLX_MINGW_DIR:-build/mingw}")
names=("Linux x86-64" "Linux arm64" "Linux armhf" "Windows x64")
for i in "${!presets[@]}"; do
  dir=${dirs[$i]}
  echo "== ${names[$i]} packages ($dir)"
  tree_started=$(date +%s)
  cmake --preset "${presets[$i]}" -B "$dir" >/dev/null
  cmake --build "$dir" --target tlx_packaged_programs
  cpack --config "$dir/CPackConfig.cmake" -B "$out"
  echo "== ${names[$i]} packages: $(($(date +%s) - tree_started)) s"
done
rm -rf "$out/_CPack_Packages"

packages=("$out"/*.deb "$out"/*.tar.gz "$out"/*.zip)
python3 scripts/normalize_packages.py "${packages[@]}"
(cd "$out" && sha256sum -- "${packages[@]##*/}" >SHA256SUMS)

echo "== Packages (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH, $(date -u -d "@$SOURCE_DATE_EPOCH" '+%F %T UTC'))"
for f in "${packages[@]}"; do
  printf '%-50s %9d bytes\n' "$f" "$(stat -c %s "$f")"
done
echo "$out/SHA256SUMS"
