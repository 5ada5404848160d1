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

(cd "$first" && sha256sum --quiet -c SHA256SUMS) || { echo "FAILED: $first/SHA256SUMS does not match its packages" >&2; exit 1; }
[ "$(cd "$first" && ls -- *.deb *.tar.gz *.zip | LC_ALL=C sort)" = "$(awk '{print $2}' "$first/SHA256SUMS" | LC_ALL=C sort)" ] ||
  { echo "FAILED: SHA256SUMS does not name every package" >&2; exit 1; }
echo "ok: SHA256SUMS lists every package with its sum"

# What makes the archives the same, looked at in the first build's: sorted
# entries, each folder an entry of its own, owners 0/0, fixed modes, the one
# time, gzip streams without name and time.
python3 - "$first" <<'CHECK'
import io, os, sys, tarfile, time, zipfile
epoch = int(os.environ["SOURCE_DATE_EPOCH"])
problems = []


def key(name):
    return tuple(p for p in name.rstrip("/").split("/") if p)


def check_tar(label, data):
    if data[:3] != b"\x1f\x8b\x08" or data[3] & 0x08 or data[4:8] != b"\0\0\0\0":
        problems.append("%s: a gzip stream with a file name or a time" % label)
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as t:
        members = t.getmembers()
    names = [m.name.rstrip("/") for m in members]
    if [key(n) for n in names] != sorted(key(n) for n in names):
        problems.append("%s: entries not sorted: %s" % (label, names))
    for m in members:
        parent = os.path.dirname(m.name.rstrip("/"))
        if parent not in ("", ".") and parent not in names:
            problems.append("%s: %s has no entry for its folder" % (label, m.name))
        mode = 0o755 if m.isdir() or m.mode & 0o111 else 0o644
        if (m.uid, m.gid, m.uname, m.gname, m.mtime, m.mode) != (0, 0, "root", "root", epoch, mode):
            problems.append("%s: %s is %d/%d %s/%s, time %d, mode %o"
                            % (label, m.name, m.uid, m.gid, m.uname, m.gname, m.mtime, m.mode))


for name in sorted(os.listdir(sys.argv[1])):
    path = os.path.join(sys.argv[1], name)
    with open(path, "rb") as f:
        data = f.read()
    if name.endswith(".tar.gz"):
        check_tar(name, data)
    elif name.endswith(".zip"):
        with zipfile.ZipFile(path) as z:
            infos = z.infolist()
        if [key(i.filename) for i in infos] != sorted(key(i.filename) for i in infos):
            problems.append("%s: entries not sorted" % name)
        for i in infos:
            if i.date_time != time.gmtime(max(epoch, 315532800) // 2 * 2)[:6]:    # zip: 1980 on, even seconds
                problems.append("%s: %s has the time %s" % (name, i.filename, i.date_time))
    elif name.endswith(".deb"):
        at = 8
        while at < len(data):
            header = data[at:at + 60]
            member, size = header[:16].decode().strip(), int(header[48:58])
            if (int(header[16:28]), int(header[28:34]), int(header[34:40])) != (epoch, 0, 0):
                problems.append("%s: ar member %s has another time or owner" % (name, member))
            if member.endswith(".tar.gz"):
                check_tar(name + ": " + member, data[at + 60:at + 60 + size])
            at += 60 + size + (size & 1)
for p in problems:
    print("FAILED: " + p, file=sys.stderr)
sys.exit(1 if problems else 0)
CHECK
echo "ok: every archive has sorted entries, folders as entries, owners 0/0, fixed modes and the one time"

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
