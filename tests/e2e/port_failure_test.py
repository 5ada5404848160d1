"""Why a port could not be used: each cause provoked for real, one line on
standard error naming it and its remedy, and standard output exactly the
screen it always was.

Cases that change a device's owner or run the program as another user need
root (they are skipped otherwise); the unprivileged user is `nobody`, run
through setpriv with no supplementary groups.
"""
import grp
import os
import pty
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import IMAGE, PROMPT, Screen, SilentPort, Sim  # noqa: E402

TLXUP = os.environ["TLXUP"]
BANNER = ("\nTolvex firmware update utility. Version 2.09"
          "\nCopyright (C) Tolvex Audio Systems. All rights reserved.\n")
FOUND = "\nCOM1: A Tolvex device compatible with this firmwware was found.\n"
NOBODY = 65534
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]


def not_opened(ports):
    """The whole screen of a run in which none of `ports` could be opened."""
    lines = "".join("\nCOM%d: Could not open port." % n for n in ports)
    return BANNER + lines + "\n\nNo updatable Tolvex devices found.\n" + PROMPT + "\n"


def needs_root(test):
    return unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"),
                               "needs root and setpriv to act as another user")(test)


class PortFailures(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tlxfail.")
        self.cleanups = []

    def tearDown(self):
        for cleanup in reversed(self.cleanups):
            cleanup()
        shutil.rmtree(self.work, ignore_errors=True)

    def run_tlxup(self, ports, args=("1",), prefix=(), keys=b""):
        """Runs tlxup with `ports` as TLXUP_PORTS and its keys from a pipe;
        returns (status, standard output, standard error) as text."""
        env = dict(os.environ, TLXUP_PORTS=ports)
        proc = subprocess.run(list(prefix) + [TLXUP] + list(args), input=keys, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env, timeout=120)
        return proc.returncode, proc.stdout.decode("latin-1"), proc.stderr.decode("latin-1")

    def silent_port(self):
        port = SilentPort()
        self.cleanups.append(port.close)
        return port

    def sim(self):
        sim = Sim(self.work, "sim", ["--dsp-banks", "1", "--dsp-step-ms", "20"], image=IMAGE)
        self.cleanups.append(sim.stop)
        return sim

    def holder(self, path, prefix=()):
        """A plain process that keeps `path` open and does nothing with it."""
        with open(path, "rb", buffering=0) as device:
            proc = subprocess.Popen(list(prefix) + ["sleep", "120"], stdin=device)

        def stop():
            proc.kill()
            proc.wait()
        self.cleanups.append(stop)
        # Wait until the device is among its descriptors (setpriv execs sleep).
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with open("/proc/%d/comm" % proc.pid) as comm:
                    if comm.read().strip() == "sleep":
                        break
            except OSError:
                pass
            time.sleep(0.02)
        return proc

    def assert_refused(self, ports, line, args=("1",), prefix=(), screen_ports=(1,)):
        status, out, err = self.run_tlxup(ports, args, prefix)
        self.assertEqual(status, 1)
        self.assertEqual(out, not_opened(screen_ports), "standard output is the screen it always was")
        self.assertEqual(err, line + "\n")

    @needs_root
    def test_permission_denied_names_the_group(self):
        # (group of the device, the remedy the line gives)
        cases = [
            ("dialout", "the device belongs to group dialout: sudo usermod -aG dialout $USER, then log in again"),
            ("tty", "the device belongs to group tty, which is not for serial ports: "
                    "ask the administrator for access to it"),
            ("root", "the device belongs to group root, which is not for serial ports: "
                     "ask the administrator for access to it"),
        ]
        for group, remedy in cases:
            with self.subTest(group):
                port = self.silent_port()
                os.chown(port.path, 0, grp.getgrnam(group).gr_gid)
                os.chmod(port.path, 0o660)
                self.assert_refused(port.path, "tlxup: COM1 (%s): permission denied; %s" % (port.path, remedy),
                                    prefix=AS_NOBODY)

    def test_port_held_by_another_process(self):
        sim = self.sim()
        holder = self.holder(sim.path)
        self.assert_refused(sim.path, "tlxup: COM1 (%s): in use by another program (PID %d, sleep); "
                                      "close it or keep it off this port" % (sim.path, holder.pid))
        holder.kill()
        holder.wait()
        # The simulator holds the master side too: it is the line's far end.
        status, out, err = self.run_tlxup(sim.path)
        self.assertIn(FOUND, out)
        self.assertEqual(err, "")

    def test_far_end_in_another_process_is_no_competitor(self):
        # A process that holds both sides of a terminal with nothing behind
        # it: the port is used, and nothing answers.
        master, slave = pty.openpty()
        path = os.ttyname(slave)
        proc = subprocess.Popen(["sleep", "120"], pass_fds=(master, slave))
        self.cleanups.append(lambda: (proc.kill(), proc.wait()))
        os.close(master)
        os.close(slave)
        status, out, err = self.run_tlxup(path)
        self.assertEqual(out, BANNER + "\nCOM1: No Tolvex devices detected.\n\nNo updatable Tolvex devices found.\n"
                         + PROMPT + "\n")
        self.assertEqual(err, "")

    def test_second_tlxup_is_named(self):
        sim = self.sim()
        first = Screen([TLXUP, "1"], env=dict(os.environ, TLXUP_PORTS=sim.path))
        self.cleanups.append(first.kill)
        self.assertTrue(first.wait_for("(Y,N) ", 30), first.text())
        self.assert_refused(sim.path, "tlxup: COM1 (%s): in use by another program (PID %d, tlxup); "
                                      "close it or keep it off this port" % (sim.path, first.proc.pid))

    @needs_root
    def test_unprivileged_user_sees_its_own_processes_holding_the_port(self):
        sim = self.sim()
        os.chown(sim.path, NOBODY, NOBODY)
        holder = self.holder(sim.path, prefix=AS_NOBODY)
        self.assert_refused(sim.path, "tlxup: COM1 (%s): in use by another program (PID %d, sleep); "
                                      "close it or keep it off this port" % (sim.path, holder.pid),
                            prefix=AS_NOBODY)

    @needs_root
    def test_unprivileged_user_second_tlxup_meets_the_exclusive_flag(self):
        # The first copy sets the port for exclusive use, so the second's
        # open itself is refused (busy); the holder is still named.
        sim = self.sim()
        os.chown(sim.path, NOBODY, NOBODY)
        first = Screen(AS_NOBODY + [TLXUP, "1"], env=dict(os.environ, TLXUP_PORTS=sim.path))
        self.cleanups.append(first.kill)
        self.assertTrue(first.wait_for("(Y,N) ", 30), first.text())
        self.assert_refused(sim.path, "tlxup: COM1 (%s): in use by another program (PID %d, tlxup); "
                                      "close it or keep it off this port" % (sim.path, first.proc.pid),
                            prefix=AS_NOBODY)

    def test_missing_device_is_said_even_in_a_search_and_absent_ports_are_not(self):
        missing = os.path.join(self.work, "ttyUSB9")
        # COM1 named but not there; COM2 to COM16 are past the end of the list.
        self.assert_refused(missing, "tlxup: COM1 (%s): no such device; is it plugged in, and is the name "
                                     "right (ls -l /dev/serial/by-id)?" % missing,
                            args=(), screen_ports=range(1, 17))
        # A number past the end of the list, named on the command line.
        self.assert_refused(missing, "tlxup: COM5: no such port; check the port number (Windows: Device Manager; "
                                     "Linux: TLXUP_PORTS or the port order in tlxup(1))",
                            args=("5",), screen_ports=(5,))

    def test_path_with_colons_is_reached_through_escapes(self):
        sim = self.sim()
        link = os.path.join(self.work, "pci-0000:00:14.0-usb-0:1.1:1.0-port0")
        os.symlink(sim.path, link)
        status, out, err = self.run_tlxup(link.replace("\\", "\\\\").replace(":", "\\:"))
        self.assertIn(FOUND, out)
        self.assertEqual(err, "")
        # Unescaped, the same text is several entries, the first of them missing.
        status, out, err = self.run_tlxup(link)
        self.assertEqual(out, not_opened((1,)))
        self.assertIn("no such device", err)

    def test_kernel_console_named_in_the_list_is_refused(self):
        consoles = ["/dev/console"]
        try:
            with open("/sys/class/tty/console/active") as active:
                consoles += ["/dev/" + name for name in active.read().split()]
        except OSError:
            pass
        for console in consoles:
            if not os.path.exists(console):
                continue
            with self.subTest(console):
                self.assert_refused(console, "tlxup: COM1 (%s): the kernel's console, never used as a port; "
                                             "name another device" % console)

    def test_users_own_terminal_is_said(self):
        master, slave = pty.openpty()
        path = os.ttyname(slave)
        try:
            proc = subprocess.Popen([TLXUP, "1"], env=dict(os.environ, TLXUP_PORTS=path), stdin=slave,
                                    stdout=slave, stderr=subprocess.PIPE, start_new_session=True)
            screen = b""
            deadline = time.monotonic() + 20
            while PROMPT.encode() not in screen and time.monotonic() < deadline:
                import select
                if select.select([master], [], [], 0.1)[0]:
                    screen += os.read(master, 4096)
            # No key: a terminal that is not the program's own reads as ended
            # input, so the exit prompt ends by itself.
            err = proc.stderr.read().decode("latin-1")
            self.assertEqual(proc.wait(20), 1)
            # The program has ended: what it wrote after the prompt is all
            # in the terminal's buffer by now.
            import select
            while select.select([master], [], [], 0.2)[0]:
                more = os.read(master, 4096)
                if not more:
                    break
                screen += more
        finally:
            os.close(master)
            os.close(slave)
        self.assertEqual(screen.decode("latin-1").replace("\r\n", "\n"), not_opened((1,)))
        # The terminal is not the program's controlling one (a session of its
        # own): it is also left alone as the keyboard, which says so first.
        self.assertEqual(err, "tlxup: standard input is a terminal but not this program's controlling terminal; "
                              "it is left as it is and no key is read from it\n"
                              "tlxup: COM1 (%s): your own terminal, not a serial port; name the device's port "
                              "instead\n" % path)


if __name__ == "__main__":
    unittest.main()
