#!/usr/bin/env bash
# The release packages, tried as a user would (run by scripts/test.sh):
#   - scripts/package.sh makes them;
#   - the manual pages render without a warning (groff -man -ww -z), and
#     every text the program prints is in tlxup(1) and in README.md;
#   - lintian reports nothing on each .deb (amd64, arm64, armhf) beyond the
#     overrides it ships;
#   - the amd64 .deb is installed with dpkg -i, /usr/bin/tlxup 120 shows the
#     exact invalid-port screen with exit status 1, man finds the page, and
#     the package is removed again (also when a check fails);
#   - the x86-64 .tar.gz is unpacked: a static program that shows the same
#     screen;
#   - each machine's programs, taken out of its .deb and .tar.gz, make a
#     whole update against the simulator, arm64 and armhf under qemu-user
#     (CTest label `packages`, tests/e2e/package_test.py);
#   - a second build elsewhere gives the same bytes
#     (scripts/test_reproducible.sh), and SHA256SUMS lists them;
#   - the .zip is unpacked: README.txt has CRLF line ends, and tlxup.exe 120
#     shows the same screen under Wine (line ends aside), in a fresh prefix.
# The install step needs root (or sudo) and is skipped, and said so, when
# tlxup is already installed on this machine: that copy is left alone.
# TLX_STATIC_DIR, TLX_MINGW_DIR and TLX_PACKAGE_DIR as for scripts/package.sh.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/package.sh
static_dir=${TLX_STATIC_DIR:-build/static}
out=${TLX_PACKAGE_DIR:-build/packages}
deb=$(ls "$out"/tlxup_*_amd64.deb)
debs=("$out"/tlxup_*_amd64.deb "$out"/tlxup_*_arm64.deb "$out"/tlxup_*_armhf.deb)
tgz=$(ls "$out"/tlxup-*-linux-x86_64.tar.gz)
zip=$(ls "$out"/tlxup-*-windows-x64.zip)
version=$(dpkg-deb -f "$deb" Version)

work=$(mktemp -d)
installed_here=0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo -n"
cleanup() {
  if [ "$installed_here" -eq 1 ]; then
    $SUDO dpkg -P tlxup >/dev/null || echo "test_packages: could not remove the tlxup package" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAILED: $*" >&2; exit 1; }

# The screen of `tlxup 120` with its input ended: the banner with this
# package's version, the invalid-port message and the exit prompt.
printf '\nTolvex firmware update utility. Version %s\nCopyright (C) Tolvex Audio Systems. All rights reserved.\n\nCOM120 is an invalid COM port number.\nChoose a COM port number between 1 and 99\n\nPress any key to exit...\n' \
  "$version" >"$work/expected"

# Runs a program with the argument 120 and no input; checks its screen
# against the expected one (after "\r\n" -> "\n" when $2 is crlf) and its
# exit status (1).
check_invalid_port_screen() {
  local label=$1 line_ends=$2
  shift 2
  local status=0
  "$@" 120 </dev/null >"$work/screen.raw" 2>"$work/screen.err" || status=$?
  if [ "$line_ends" = crlf ]; then
    python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); open(sys.argv[2],"wb").write(d.replace(b"\r\n",b"\n"))' \
      "$work/screen.raw" "$work/screen"
  else
    cp "$work/screen.raw" "$work/screen"
  fi
  if ! cmp -s "$work/expected" "$work/screen"; then
    echo "$label: screen differs from the expected one:" >&2
    diff <(od -c "$work/expected") <(od -c "$work/screen") >&2 || true
    cat "$work/screen.err" >&2
    fail "$label 120"
  fi
  [ "$status" -eq 1 ] || fail "$label 120 ended with exit status $status, not 1"
  echo "ok: $label 120 shows the invalid-port screen, exit status 1"
}

echo "== Manual pages"
for page in "$static_dir/package/tlxup.1" "$static_dir/package/tlximage.1" "$static_dir/package/tlxbatch.1"; do
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff warnings for $page: $warnings"
  echo "ok: $page renders without warnings"
done

# Every text the program prints, cut at its line breaks and format fields,
# is in the manual page and in README's guide (white space aside).
groff -man -Tascii -P-cbu -rLL=3000n -rHY=0 "$static_dir/package/tlxup.1" >"$work/tlxup.txt"
python3 - "$work/tlxup.txt" README.md app/*.cpp update/*.cpp firmware/compatibility.cpp serial/port_*.cpp <<'PY'
import re, sys
def squeeze(text):
    return " ".join(text.split())
manual = squeeze(open(sys.argv[1]).read())
readme = squeeze(open(sys.argv[2]).read())
literal = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
missing = []
for source in sys.argv[3:]:
    for line in open(source):
        code = line.split("//")[0]
        if code.lstrip().startswith("#"):
            continue
        for text in literal.findall(code):
            text = text.replace('\\"', '"').replace("\\\\", "\\")
            if " " not in text:
                continue    # paths, names: not screen text
            for piece in re.split(r"\\[nr]|%[-0-9.*]*[a-zA-Z]", text):
                piece = squeeze(piece.replace("%%", "%"))
                if len(piece) < 8:
                    continue
                for name, document in (("manual page", manual), ("README", readme)):
                    if piece not in document:
                        missing.append("%s: %r is not in the %s" % (source, piece, name))
for line in missing:
    print(line)
sys.exit(1 if missing else 0)
PY
echo "ok: every text the program prints is in the manual page and in README"

echo "== lintian $(lintian --version | sed 's/^Lintian v//')"
# Errors and warnings fail; the overrides the package ships are shown
# (lintian's own exit status counts overridden tags too once they are shown).
# lintian reads a package of another machine's architecture as a file.
for package in "${debs[@]}"; do
  lintian_report=$(lintian --fail-on none --show-overrides "$package" 2>&1) || fail "lintian failed: $lintian_report"
  grep -v 'running with root privileges' <<<"$lintian_report" || true
  ! grep -q '^[EW]: ' <<<"$lintian_report" || fail "lintian reports errors or warnings on $package"
  echo "ok: lintian: no error or warning on $package beyond the package's overrides"
done

echo "== Installing $deb"
if [ "$(dpkg-query -W -f='${Status}' tlxup 2>/dev/null || true)" = "install ok installed" ]; then
  echo "== Installing: SKIPPED: a tlxup package is already installed here and is left alone"
elif [ -n "$SUDO" ] && ! sudo -n true 2>/dev/null; then
  echo "== Installing: SKIPPED: needs root or password-less sudo"
else
  # Container images often keep manual pages and documents out of every
  # installation (path-exclude in /etc/dpkg/dpkg.cfg.d/). This install takes
  # this package's own back in, on the command line only: the machine's
  # configuration is not changed.
  excludes=$(grep -hs '^path-exclude' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/* || true)
  if [ -n "$excludes" ]; then
    echo "dpkg here excludes: $(echo "$excludes" | tr '\n' ' ')"
  else
    echo "dpkg here excludes nothing"
  fi
  installed_here=1
  $SUDO dpkg --path-include='/usr/share/man/man1/tlx*' --path-include='/usr/share/doc/tlxup/*' \
    -i "$deb" >/dev/null
  for f in /usr/bin/tlxup /usr/bin/tlximage /usr/share/man/man1/tlxup.1.gz \
           /usr/share/doc/tlxup/README.md /usr/share/doc/tlxup/copyright; do
    [ -e "$f" ] || fail "$f is missing after dpkg -i"
  done
  check_invalid_port_screen /usr/bin/tlxup lf /usr/bin/tlxup
  page=$(man -w tlxup) || fail "man -w tlxup finds no page"
  [ "$page" = /usr/share/man/man1/tlxup.1.gz ] || fail "man -w tlxup answers $page"
  man_text=$(MANWIDTH=80 MANPAGER=cat man tlxup 2>&1) || fail "man tlxup failed: $man_text"
  grep -q 'tlxup - update the firmware of a Tolvex device' <<<"$man_text" || fail "man tlxup does not show the page"
  echo "ok: man tlxup shows $page"
  $SUDO dpkg -P tlxup >/dev/null
  installed_here=0
  [ ! -e /usr/bin/tlxup ] && [ ! -e /usr/share/man/man1/tlxup.1.gz ] || fail "files left after dpkg -P tlxup"
  echo "ok: removed again"
fi

echo "== Unpacking $tgz"
mkdir "$work/tgz"
tar -xzf "$tgz" -C "$work/tgz"
tree=$(ls -d "$work"/tgz/tlxup-*)
for f in bin/tlxup bin/tlximage share/man/man1/tlxup.1.gz share/man/man1/tlximage.1.gz \
         share/doc/tlxup/README.md share/doc/tlxup/copyright share/doc/tlxup/changelog.gz; do
  [ -e "$tree/$f" ] || fail "$f is missing from $tgz"
done
for program in "$tree"/bin/*; do
  headers=$(readelf -lW "$program") || fail "readelf cannot read bin/${program##*/}"
  if grep -q 'INTERP\|DYNAMIC' <<<"$headers"; then
    fail "bin/${program##*/} in $tgz is not statically linked"
  fi
  echo "ok: bin/${program##*/} is statically linked"
done
check_invalid_port_screen "tar.gz bin/tlxup" lf "$tree/bin/tlxup"
"$tree/bin/tlximage" show firmware/images/VEL2346-2.57.img >/dev/null || fail "tar.gz bin/tlximage show failed"
echo "ok: tar.gz bin/tlximage checks the built-in image"

echo "== Each machine's programs from its packages against the simulator"
cmake --preset ci >/dev/null
cmake --build --preset ci --target tlxsim tlxup
TLX_PACKAGE_DIR=$(realpath "$out") ctest --preset ci -L packages

TLX_PACKAGE_DIR=$out scripts/test_reproducible.sh

echo "== Unpacking $zip"
mkdir "$work/zip"
python3 -m zipfile -e "$zip" "$work/zip"
for f in tlxup.exe tlximage.exe README.txt; do
  [ -e "$work/zip/$f" ] || fail "$f is missing from $zip"
done
python3 - "$work/zip/README.txt" <<'PY' || fail "README.txt in the zip has line ends other than CRLF"
import sys
data = open(sys.argv[1], "rb").read()
lf = data.count(b"\n")
sys.exit(0 if lf > 0 and data.count(b"\r\n") == lf and data.count(b"\r") == lf else 1)
PY
echo "ok: README.txt has CRLF line ends"
if ! command -v wine >/dev/null 2>&1 || ! command -v wineserver >/dev/null 2>&1; then
  echo "== Windows package: SKIPPED: Wine is not installed, so tlxup.exe from the zip was not run"
  exit 0
fi
# A fresh prefix of its own, made and removed as the Windows tests do.
prefix_env="$work/prefix.env"
python3 - "$root/tests/wine" "$prefix_env" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import wineprefix
prefix = wineprefix.Prefix()
with open(sys.argv[2], "w") as f:
    f.write("%s\n%s\n" % (prefix.root, prefix.path))
PY
wine_root=$(sed -n 1p "$prefix_env")
wine_prefix=$(sed -n 2p "$prefix_env")
stop_wine() {
  WINEPREFIX="$wine_prefix" wineserver -k >/dev/null 2>&1 || true
  WINEPREFIX="$wine_prefix" wineserver -w >/dev/null 2>&1 || true
  rm -rf "$wine_root"
}
trap 'stop_wine; cleanup' EXIT
check_invalid_port_screen "zip tlxup.exe (Wine $(wine --version))" crlf \
  env WINEPREFIX="$wine_prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=" DISPLAY= \
  wine "$work/zip/tlxup.exe"
