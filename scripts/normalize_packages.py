#!/usr/bin/env python3
"""Rewrites release packages so that the same files give the same bytes,
whoever builds them, wherever and whenever (run by scripts/package.sh).

    normalize_packages.py FILE...      (.deb, .tar.gz, .zip; rewritten in place)

Every archive, and each tar inside a .deb, is written again with:
  - its entries sorted by path, a directory before what it holds, and every
    directory that holds an entry an entry of its own (the .tar.gz's top
    directory among them);
  - owner and group 0/root, directories 0755, files 0755 when any execute
    bit was set and 0644 otherwise;
  - every time the one of SOURCE_DATE_EPOCH (seconds since 1970, UTC; the
    zip stores it as that UTC date and time, since zip has no time zone,
    to the even second at or below it, zip's resolution);
  - gzip streams at level 9 without a file name and with time 0.
The contents of the files are kept as they are. Exits 1 with a message on
a file it cannot read or whose kind it does not know, and when
SOURCE_DATE_EPOCH is not set.
"""
import gzip
import io
import os
import sys
import tarfile
import time
import zipfile


def fail(message):
    print("normalize_packages: " + message, file=sys.stderr)
    sys.exit(1)


def sort_key(name):
    return tuple(part for part in name.rstrip("/").split("/") if part)


def normal_mode(is_directory, mode):
    if is_directory or mode & 0o111:
        return 0o755
    return 0o644


def gzip_bytes(data):
    out = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=out, compresslevel=9, mtime=0) as stream:
        stream.write(data)
    return out.getvalue()


def normal_tar(data, epoch):
    """The bytes of a .tar.gz (data: the .tar.gz's bytes), normalised."""
    entries = {}
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as source:
        for member in source.getmembers():
            if not (member.isdir() or member.isfile() or member.issym()):
                fail("%s: an entry that is neither a file, a directory nor a link" % member.name)
            content = source.extractfile(member).read() if member.isfile() else None
            entries[member.name.rstrip("/")] = (member, content)
    # Every folder that holds something is an entry of its own.
    for name in list(entries):
        parent = os.path.dirname(name)
        while parent not in ("", ".") and parent not in entries:
            directory = tarfile.TarInfo(parent)
            directory.type = tarfile.DIRTYPE
            entries[parent] = (directory, None)
            parent = os.path.dirname(parent)
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as target:
        for name in sorted(entries, key=sort_key):
            member, content = entries[name]
            info = tarfile.TarInfo(name)
            info.type = member.type
            info.linkname = member.linkname
            info.mode = 0o777 if member.issym() else normal_mode(member.isdir(), member.mode)
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            info.mtime = epoch
            if content is not None:
                info.size = len(content)
                target.addfile(info, io.BytesIO(content))
            else:
                target.addfile(info)
    return gzip_bytes(out.getvalue())


def normal_zip(data, epoch):
    # zip's dates start in 1980, and its times count in 2-second steps: an odd
    # second is written as the even one below it, here as on reading it back
    stamp = time.gmtime(max(epoch, 315532800) // 2 * 2)[:6]
    entries = []
    with zipfile.ZipFile(io.BytesIO(data)) as source:
        for info in source.infolist():
            if info.is_dir():
                continue    # the zip holds files only; folders come with their paths
            entries.append((info.filename, (info.external_attr >> 16) & 0o777, source.read(info)))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as target:
        for name, mode, content in sorted(entries, key=lambda e: sort_key(e[0])):
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.create_system = 3
            info.external_attr = (0o100000 | normal_mode(False, mode)) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            target.writestr(info, content, compresslevel=9)
    return out.getvalue()


def read_ar(data):
    if not data.startswith(b"!<arch>\n"):
        fail("not an ar archive")
    members, at = [], 8
    while at < len(data):
        header = data[at:at + 60]
        if len(header) < 60 or header[58:60] != b"`\n":
            fail("a broken ar member header at byte %d" % at)
        name = header[0:16].decode("ascii").rstrip().rstrip("/")
        size = int(header[48:58].decode("ascii").strip())
        members.append((name, data[at + 60:at + 60 + size]))
        at += 60 + size + (size & 1)
    return members


def write_ar(members, epoch):
    out = bytearray(b"!<arch>\n")
    for name, content in members:
        header = b"%-16s%-12d%-6d%-6d%-8s%-10d`\n" % (name.encode("ascii"), epoch, 0, 0, b"100644", len(content))
        out += header + content
        if len(content) & 1:
            out += b"\n"
    return bytes(out)


def normal_deb(data, epoch):
    members = []
    for name, content in read_ar(data):
        if name.endswith(".tar.gz"):
            content = normal_tar(content, epoch)
        elif name != "debian-binary":
            fail("%s: a member this script cannot normalise (only gzip tars)" % name)
        members.append((name, content))
    # dpkg wants debian-binary, control, data in this order: it is kept.
    return write_ar(members, epoch)


def main(paths):
    if "SOURCE_DATE_EPOCH" not in os.environ:
        fail("SOURCE_DATE_EPOCH is not set")
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    for path in paths:
        with open(path, "rb") as f:
            data = f.read()
        if path.endswith(".deb"):
            result = normal_deb(data, epoch)
        elif path.endswith(".tar.gz"):
            result = normal_tar(data, epoch)
        elif path.endswith(".zip"):
            result = normal_zip(data, epoch)
        else:
            fail("%s: not a .deb, .tar.gz or .zip" % path)
        with open(path + ".tmp", "wb") as f:
            f.write(result)
        os.replace(path + ".tmp", path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
