#!/usr/bin/env bash
# The packages rebuild bit for bit (run by scripts/test_packages.sh): makes
# them a second time in a copy of this tree at another path, later, from
# fresh compiles (no compiler cache), with another umask, time zone and
# locale, and compares every file with the first build's in build/packages/
# (TLX_PACKAGE_DIR), which scripts/package.sh makes when missing. Both use
# the same SOURCE_DATE_EPOCH (by default the commit's time); the copy holds
# the tree's files as they are now, uncommitted changes included.
#
# On a difference, installs diffoscope-minimal (without its recommended
# packages) when missing, shows what differs, and exits 1.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)

first=$(realpath -m "${TLX_PACKAGE_DIR:-build/packages}")
if [ ! -f "$first/SHA256SUMS" ]; then
  TLX_PACKAGE_DIR=$first scripts/package.sh
fi
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH

echo "== Reproducible packages: a second build in another directory"
work=$(mktemp -d /tmp/tlx-second-build.XXXXXX)
trap 'rm -rf "$work"' EXIT
copy="$work/a/longer/path/to/the/tree"
mkdir -p "$copy"
# The tree's files (tracked, and new ones not ignored), not its builds.
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf - | (umask 027; tar -xf - --no-same-permissions -C "$copy")
second="$work/packages"
(
  umask 027
  unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
  export CCACHE_DISABLE=1 TZ=Pacific/Kiritimati LANG=C.UTF-8 LC_ALL=C.UTF-8
  cd "$copy"
  TLX_PACKAGE_DIR=$second scripts/package.sh >"$work/second-build.log" 2>&1
) || { tail -n 40 "$work/second-build.log" >&2; echo "FAILED: the second build" >&2; exit 1; }

(cd "$first" && sha256sum --quiet -c SHA256SUMS) || { echo "FAILED: $first/SHA256SUMS does not match its packages" >&2; exit 1; }
if ! diff <(cd "$first" && ls) <(cd "$second" && ls) >&2; then
  echo "FAILED: the two builds made different sets of files" >&2
  exit 1
fi
differing=()
for f in "$first"/*; do
  name=${f##*/}
  if cmp -s "$f" "$second/$name"; then
    echo "ok: $name is the same in both builds"
  else
    differing+=("$name")
  fi
done
if [ ${#differing[@]} -gt 0 ]; then
  echo "FAILED: these files differ between $first and a second build: ${differing[*]}" >&2
  if ! command -v diffoscope >/dev/null 2>&1; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo -n"
    $SUDO apt-get update -qq || true
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends diffoscope-minimal >/dev/null ||
      echo "diffoscope-minimal could not be installed" >&2
  fi
  if command -v diffoscope >/dev/null 2>&1; then
    for name in "${differing[@]}"; do
      [ "$name" = SHA256SUMS ] && continue
      diffoscope --no-progress --text - "$first/$name" "$second/$name" | head -n 200 >&2 || true
    done
  fi
  exit 1
fi
echo "== Reproducible packages: the same bytes (second build and comparison: $(($(date +%s) - started)) s)"
