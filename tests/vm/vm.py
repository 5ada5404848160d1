"""A QEMU guest running the real program on real Linux serial drivers.

The guest is a Debian kernel with a busybox initramfs (tests/vm/setup.sh
makes both, in build/vm/). Its console is ttyS0, which the host sees
through `harness.Screen` (QEMU's standard input and output are a
pseudo-terminal here): the host reads what the guest's programs write and
types keys into it. Its serial ports are wired to simulators on the host:

- `serial=[path, ...]`: 16550 UARTs, the guest's ttyS1, ttyS2, ...
  (the kernel's 8250 driver);
- `ftdi=path`: an FTDI FT232 on an xHCI controller, the guest's ttyUSB0
  (usbcore, usbserial, ftdi_sio).

`-chardev serial` passes the guest's line settings on to the host's
pseudo-terminal, so the simulator checks the rate of every byte as it does
with the program on the host.

`machine="aarch64"` boots the arm64 kernel on QEMU's virt board instead
(setup.sh aarch64, in build/vm/aarch64/) with the arm64 tlxup
(`TLXUP_STATIC_AARCH64`): its console is the virtio console hvc0, and
`serial=[path]` is its one PL011 UART, the guest's ttyAMA0 (the kernel's
amba-pl011 driver). QEMU's PL011 does not pass the line settings on, so
its simulator must not check the rate (`--ignore-baud`).

The guest runs one scenario: a shell script (with tests/vm/guest/lib.sh's
helpers) that runs the statically linked tlxup; then it powers off. Each
run is bounded twice: by `timeout` around QEMU (which also outlives this
process) and by the caller's waits; `close()` kills what is left.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import Screen  # noqa: E402

SOURCE_DIR = os.environ.get("TLX_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
VM_DIR = os.environ.get("TLX_VM_DIR", os.path.join(SOURCE_DIR, "build", "vm"))
TLXUP_STATIC = os.environ.get("TLXUP_STATIC", os.path.join(SOURCE_DIR, "build", "static", "bin", "tlxup"))
# tlxbatch, when built, goes beside it (it runs the tlxup next to itself).
TLXBATCH_STATIC = os.environ.get("TLXBATCH_STATIC", os.path.join(SOURCE_DIR, "build", "static", "bin", "tlxbatch"))
TLXUP_STATIC_AARCH64 = os.environ.get("TLXUP_STATIC_AARCH64",
                                      os.path.join(SOURCE_DIR, "build", "static-arm64", "bin", "tlxup"))
FTDI_DEVICE = "usb-serial,id=ftdi,chardev=u1,bus=xhci.0"
# Per machine: QEMU, the guest's folder, its tlxup (and tlxbatch), how to
# build them, the board and how its console is wired.
MACHINES = {
    "x86_64": dict(qemu="qemu-system-x86_64", dir=VM_DIR, tlxup=TLXUP_STATIC, tlxbatch=TLXBATCH_STATIC,
                   preset="static", board=["-machine", "pc"], console="ttyS0",
                   console_device=["-serial", "chardev:con"]),
    "aarch64": dict(qemu="qemu-system-aarch64", dir=os.path.join(VM_DIR, "aarch64"), tlxup=TLXUP_STATIC_AARCH64,
                    tlxbatch=None, preset="static-arm64", board=["-machine", "virt", "-cpu", "cortex-a53"],
                    console="hvc0",
                    console_device=["-device", "virtio-serial-device", "-device", "virtconsole,chardev=con"]),
}


def assets_missing(machine="x86_64"):
    """Why a guest of `machine` cannot be made, or None."""
    m = MACHINES[machine]
    setup = "run tests/vm/setup.sh %s" % machine
    for path, what in [(os.path.join(m["dir"], "vmlinuz"), "the kernel (%s)" % setup),
                       (os.path.join(m["dir"], "base.cpio"), "the initramfs (%s)" % setup),
                       (m["tlxup"], "the static tlxup (cmake --preset %s && cmake --build --preset %s)"
                        % (m["preset"], m["preset"]))]:
        if not os.path.isfile(path):
            return "%s is missing: %s" % (what, path)
    if shutil.which(m["qemu"]) is None:
        return "%s is not installed (%s)" % (m["qemu"], setup)
    return None


class Guest:
    def __init__(self, work, script, serial=(), ftdi=None, limit=120, files=None, machine="x86_64"):
        """Boots a guest that runs `script` (shell, after lib.sh's helpers)
        and powers off. `limit` bounds the whole run in seconds."""
        self.work = work
        self.machine = MACHINES[machine]
        self.monitor_path = os.path.join(work, "monitor.sock")
        files = dict(files or {}, limit="%d\n" % int(limit))
        initrd = self._initrd(script, ftdi is not None, files)
        argv = ["timeout", "-k", "5", str(int(limit)), self.machine["qemu"]] + self.machine["board"] + [
                "-accel", "tcg", "-m", "256", "-smp", "1", "-nodefaults", "-no-user-config",
                "-display", "none", "-no-reboot",
                "-kernel", os.path.join(self.machine["dir"], "vmlinuz"), "-initrd", initrd,
                "-append", "console=%s quiet loglevel=1 panic=-1 rdinit=/init" % self.machine["console"],
                "-chardev", "stdio,id=con,signal=off"] + self.machine["console_device"] + [
                "-monitor", "unix:%s,server=on,wait=off" % self.monitor_path]
        for i, path in enumerate(serial):
            argv += ["-chardev", "serial,id=s%d,path=%s" % (i + 1, path), "-serial", "chardev:s%d" % (i + 1)]
        if ftdi is not None:
            argv += ["-device", "qemu-xhci,id=xhci",
                     "-chardev", "serial,id=u1,path=%s" % ftdi, "-device", FTDI_DEVICE]
        # QEMU's own complaints go to a file, shown with a failure.
        self.errors_path = os.path.join(work, "qemu.err")
        self.started = time.monotonic()
        self.screen = Screen(["sh", "-c", 'exec "$@" 2>"$0"', self.errors_path] + argv)
        self.status = None
        self.elapsed = None

    def _initrd(self, script, usb, files):
        """The base initramfs followed by an archive with this run's
        program and scenario (the kernel unpacks them one after the other)."""
        stage = os.path.join(self.work, "stage")
        os.makedirs(os.path.join(stage, "scenario"))
        os.makedirs(os.path.join(stage, "bin"))
        shutil.copy(self.machine["tlxup"], os.path.join(stage, "bin", "tlxup"))
        if self.machine["tlxbatch"] and os.path.isfile(self.machine["tlxbatch"]):
            shutil.copy(self.machine["tlxbatch"], os.path.join(stage, "bin", "tlxbatch"))
        with open(os.path.join(stage, "scenario", "run.sh"), "w") as f:
            f.write(". /lib/tlxvm.sh\n" + script)
        if usb:
            open(os.path.join(stage, "scenario", "usb"), "w").close()
        for name, text in files.items():
            with open(os.path.join(stage, "scenario", name), "w") as f:
                f.write(text)
        run_cpio = os.path.join(self.work, "run.cpio")
        names = subprocess.run("find . -mindepth 1 | LC_ALL=C sort", shell=True, cwd=stage,
                               stdout=subprocess.PIPE, check=True).stdout
        with open(run_cpio, "wb") as out:
            subprocess.run(["cpio", "-o", "-H", "newc", "--quiet", "-R", "0:0"], cwd=stage, input=names,
                           stdout=out, check=True)
        initrd = os.path.join(self.work, "initrd.cpio")
        with open(initrd, "wb") as out:
            for part in (os.path.join(self.machine["dir"], "base.cpio"), run_cpio):
                with open(part, "rb") as f:
                    shutil.copyfileobj(f, out)
        return initrd

    def errors(self):
        """What QEMU (or the timeout around it) wrote to its standard error."""
        try:
            with open(self.errors_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    # The console.
    def text(self):
        return self.screen.text()

    def wait_for(self, needle, timeout, since=0):
        """Waits until `needle` appears on the console after its first
        `since` characters; True when it has."""
        deadline = time.monotonic() + timeout
        while needle not in self.text()[since:]:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            if not self.screen._pump(min(left, 0.1)) and self.screen.proc.poll() is not None:
                self.screen._drain()
                return needle in self.text()[since:]
        return True

    def wait_for_screen(self, name, needle, timeout):
        """Waits until `needle` appears in the screen of the run named
        `name` (which may not have started yet)."""
        deadline = time.monotonic() + timeout
        begin = "\n@@begin %s\n" % name
        if not self.wait_for(begin, timeout):
            return False
        return self.wait_for(needle, max(0.0, deadline - time.monotonic()), self.text().find(begin))

    def type(self, keys):
        self.screen.type(keys)

    def wait_off(self, timeout):
        """Waits until the guest has powered off; its exit status or None."""
        self.status = self.screen.wait_exit(timeout)
        self.elapsed = time.monotonic() - self.started
        return self.status

    def screen_of(self, name):
        """What the run named `name` wrote, and its exit status: (text, status),
        or (None, None) when it has not ended."""
        text = self.text()
        begin = "\n@@begin %s\n" % name
        start = text.find(begin)
        if start < 0:
            return None, None
        start += len(begin)
        end = text.find("\n@@end %s " % name, start)
        if end < 0:
            return None, None
        status = text[end:].split("\n", 2)[1].split()[2]
        return text[start:end], int(status)

    def values(self):
        """Every "@@ KEY=VALUE" the guest said, in order (later ones win)."""
        found = {}
        for line in self.text().replace("\r", "").split("\n"):
            if line.startswith("@@ ") and "=" in line:
                key, value = line[3:].split("=", 1)
                found[key] = value
        return found

    # QEMU's monitor.
    def monitor(self, command, timeout=10):
        """Runs one human-monitor command; returns what the monitor said."""
        deadline = time.monotonic() + timeout
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        try:
            s.connect(self.monitor_path)
            reply = b""
            while not reply.endswith(b"(qemu) "):
                reply += s.recv(4096)
            s.sendall(command.encode() + b"\n")
            reply = b""
            while not reply.endswith(b"(qemu) ") and time.monotonic() < deadline:
                reply += s.recv(4096)
        finally:
            s.close()
        # The monitor echoes the command with terminal escapes; keep the answer.
        lines = reply.decode("latin-1").replace("\r", "").split("\n")
        return "\n".join(lines[1:-1]).strip()

    def unplug_adapter(self):
        return self.monitor("device_del ftdi")

    def plug_adapter(self):
        return self.monitor("device_add " + FTDI_DEVICE)

    def close(self):
        self.screen.kill()
        if self.screen.proc.stderr is not None:
            self.screen.proc.stderr.close()


class Workdir:
    """A temporary directory for one test, removed afterwards."""

    def __init__(self, prefix="tlxvm."):
        self.path = tempfile.mkdtemp(prefix=prefix)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)
