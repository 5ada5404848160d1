#!/usr/bin/env bash
# Makes the release packages in build/packages/:
#   tlxup_<version>_amd64.deb and tlxup-<version>-linux-x86_64.tar.gz from
#   the `static` tree (tlxup and tlximage statically linked, the manual
#   pages, README.md, copyright and change log), and
#   tlxup-<version>-windows-x64.zip from the `mingw` tree (tlxup.exe,
#   tlximage.exe, README.txt with CRLF line ends).
# Prints each package with its size. Exits non-zero on any failure.
#
# The trees are the presets' own (build/static, build/mingw); the variables
# TLX_STATIC_DIR, TLX_MINGW_DIR and TLX_PACKAGE_DIR put the two trees and
# the packages elsewhere.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

static_dir=${TLX_STATIC_DIR:-build/static}
mingw_dir=${TLX_MINGW_DIR:-build/mingw}
out=${TLX_PACKAGE_DIR:-build/packages}
rm -rf "$out"
mkdir -p "$out"

echo "== Linux packages ($static_dir)"
cmake --preset static -B "$static_dir" >/dev/null
cmake --build "$static_dir" --target tlxup tlximage tlxbatch
cpack --config "$static_dir/CPackConfig.cmake" -B "$out"

echo "== Windows package ($mingw_dir)"
cmake --preset mingw -B "$mingw_dir" >/dev/null
cmake --build "$mingw_dir" --target tlxup tlximage tlxbatch
cpack --config "$mingw_dir/CPackConfig.cmake" -B "$out"

rm -rf "$out/_CPack_Packages"
echo "== Packages"
for f in "$out"/*.deb "$out"/*.tar.gz "$out"/*.zip; do
  printf '%-50s %9d bytes\n' "$f" "$(stat -c %s "$f")"
done
