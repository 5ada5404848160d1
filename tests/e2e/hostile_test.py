"""Hostile surroundings: closed standard streams, the user's own terminal
given as the port, a reader that goes away, the suspend key, and the port's
own settings after every way out. The real tlxup against the simulator or a
bare pseudo-terminal."""
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import IMAGE, PROMPT, QUESTION, RECORDS, Screen, SilentPort, Sim, port_settings  # noqa: E402

TLXUP = os.environ["TLXUP"]
NOT_OPENED = "\nCOM1: Could not open port.\n\nNo updatable Tolvex devices found.\n" + PROMPT + "\n"
FAST_DSP = ["--dsp-banks", "1", "--dsp-start-ms", "50", "--dsp-step-ms", "20"]


def closing(fds):
    """A preexec_fn that closes the given descriptors in the child."""
    def close():
        for fd in fds:
            os.close(fd)
    return close


class Hostile(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tlxhostile.")
        self.sim = None
        self.all_sims = []
        self.procs = []
        self.screens = []
        self.silent = None

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        for screen in self.screens:
            screen.kill()
        for sim in self.all_sims:
            if sim.proc.poll() is None:
                try:
                    sim.stop()
                except (OSError, ValueError):
                    pass
        if self.silent:
            self.silent.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def start_sim(self, *options):
        self.sim = Sim(self.work, "sim", list(options) + FAST_DSP, image=IMAGE)
        self.all_sims.append(self.sim)
        return self.sim

    def env(self, ports=None):
        return dict(os.environ, TLXUP_PORTS=self.sim.path if ports is None else ports)

    def run_closed(self, fds, stdin_bytes=None, timeout=60):
        """Runs `tlxup 1` with the descriptors `fds` closed; returns
        (status, output, seconds). Standard input is a pipe fed with
        `stdin_bytes` unless it is closed; output is collected unless
        standard output is closed."""
        start = time.monotonic()
        proc = subprocess.Popen([TLXUP, "1"], env=self.env(),
                                stdin=subprocess.DEVNULL if 0 in fds else subprocess.PIPE,
                                stdout=subprocess.DEVNULL if 1 in fds else subprocess.PIPE,
                                stderr=subprocess.DEVNULL, preexec_fn=closing(fds))
        self.procs.append(proc)
        out, _ = proc.communicate(None if 0 in fds else stdin_bytes, timeout=timeout)
        return proc.returncode, (out or b"").decode("latin-1"), time.monotonic() - start

    # --- closed standard streams ---------------------------------------------

    def test_closed_stdin_reads_as_ended_input_not_the_device(self):
        # The device sends "yy" after its version reply: were the port to
        # land on descriptor 0, those bytes would answer the question.
        self.start_sim("--reply-text", '=V "VEL2346" 2.56,68,10,1F$yy^')
        status, out, seconds = self.run_closed([0], timeout=30)
        self.assertEqual(status, 1)
        self.assertTrue(out.endswith("(Y,N) " + PROMPT + "\n"), out[-300:])
        self.assertLess(seconds, 15)
        report = self.sim.stop()
        self.sim = None
        self.assertEqual(report["recordPackets"], 0)
        self.assertEqual(report["resets"], 0)

    def test_closed_stdout_or_stderr_never_sends_text_to_the_device(self):
        for fd in (1, 2):
            with self.subTest(closed=fd):
                self.start_sim()
                status, out, _ = self.run_closed([fd], stdin_bytes=b"xy", timeout=90)
                self.assertEqual(status, 1)
                if fd == 2:
                    self.assertIn("Updating firmware: 100% complete.", out)
                report = self.sim.stop()
                self.sim = None
                self.assertEqual(report["recordsAccepted"], RECORDS)
                self.assertTrue(report["imageMatches"])
                self.assertEqual(report["version"], "2.57")

    def test_reader_gone_does_not_stop_the_update(self):
        # `tlxup 1 | head -c 1500`: the reader goes away during the download.
        self.start_sim()
        proc = subprocess.Popen([TLXUP, "1"], env=self.env(), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        proc.stdin.write(b"xy")
        proc.stdin.close()
        got = b""
        while len(got) < 1500:
            chunk = proc.stdout.read(1500 - len(got))
            if not chunk:
                break
            got += chunk
        proc.stdout.close()
        self.assertEqual(proc.wait(90), 1, "ends through its normal exit, not by SIGPIPE")
        self.assertIn(b"Updating firmware:", got)
        report = self.sim.stop()
        self.sim = None
        self.assertEqual(report["recordsAccepted"], RECORDS)
        self.assertTrue(report["imageMatches"])

    # --- the user's own terminal as the port -------------------------------

    def test_users_own_terminal_is_refused_as_a_port(self):
        # (name, how the terminal is given as COM1, whether it is the
        # controlling terminal)
        cases = [
            ("/dev/tty", lambda slave: "/dev/tty", True),
            ("controlling terminal by name", os.ttyname, True),
            ("standard streams' terminal, not controlling", os.ttyname, False),
        ]
        for name, port_of, controlling in cases:
            with self.subTest(name):
                master, slave = pty.openpty()
                try:
                    before = termios.tcgetattr(slave)
                    port = port_of(slave)

                    def setup():
                        os.setsid()
                        if controlling:
                            import fcntl
                            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
                    proc = subprocess.Popen([TLXUP, "1"], env=dict(os.environ, TLXUP_PORTS=port),
                                            stdin=slave, stdout=slave, stderr=subprocess.DEVNULL,
                                            preexec_fn=setup)
                    self.procs.append(proc)
                    screen = b""
                    deadline = time.monotonic() + 20
                    while PROMPT.encode() not in screen and time.monotonic() < deadline:
                        if not select.select([master], [], [], 0.1)[0]:
                            continue
                        try:
                            screen += os.read(master, 4096)
                        except OSError:
                            break
                    if controlling:
                        os.write(master, b"q")
                    else:
                        # Not the controlling terminal: read as ended input,
                        # so the exit prompt ends at once, without a key.
                        self.assertEqual(proc.wait(20), 1)
                        screen += os.read(master, 4096) if select.select([master], [], [], 0.5)[0] else b""
                    self.assertEqual(proc.wait(20), 1)
                    text = screen.decode("latin-1").replace("\r\n", "\n")
                    self.assertTrue(text.endswith(NOT_OPENED if not controlling else NOT_OPENED[:-1]), text)
                    self.assertNotIn("^V$", text)
                    self.assertNotIn("\0", text)
                    self.assertEqual(termios.tcgetattr(slave), before)
                finally:
                    os.close(master)
                    os.close(slave)

    # --- the port's own settings -------------------------------------------

    def test_port_settings_are_put_back_after_every_way_out(self):
        cases = [
            ("no device answers", None, None),
            ("normal end after an update", [], "q"),
            ("interrupted during the download", ["--pace"], signal.SIGINT),
            ("terminated during the download", ["--pace"], signal.SIGTERM),
            ("hang-up during the download", ["--pace"], signal.SIGHUP),
        ]
        for name, sim_options, ending in cases:
            with self.subTest(name):
                if sim_options is None:
                    self.silent = SilentPort()
                    path = self.silent.path
                    # Settings a port might have been left with by its owner.
                    attrs = termios.tcgetattr(self.silent.slave)
                    attrs[4] = attrs[5] = termios.B9600
                    attrs[3] |= termios.ICANON | termios.ECHO
                    termios.tcsetattr(self.silent.slave, termios.TCSANOW, attrs)
                else:
                    path = self.start_sim(*sim_options).path
                before = port_settings(path)
                screen = Screen([TLXUP, "1"], env=self.env(path))
                self.screens.append(screen)
                if sim_options is None:
                    self.assertTrue(screen.wait_for(PROMPT, 30), screen.text())
                    screen.type("q")
                    self.assertEqual(screen.wait_exit(20), 1)
                else:
                    self.assertTrue(screen.wait_for(QUESTION, 30), screen.text())
                    screen.type("y")
                    if ending == "q":
                        self.assertTrue(screen.wait_for(PROMPT, 90), screen.text()[-300:])
                        screen.type("q")
                        self.assertEqual(screen.wait_exit(20), 1)
                    else:
                        self.assertTrue(screen.wait_for("Updating firmware:  10%", 60), screen.text()[-300:])
                        screen.proc.send_signal(ending)
                        self.assertEqual(screen.wait_exit(20), -ending)
                after = port_settings(path)
                self.assertEqual(after, before)
                screen.kill()
                self.screens.remove(screen)
                if self.sim:
                    self.sim.stop()
                    self.sim = None
                if self.silent:
                    self.silent.close()
                    self.silent = None

    # --- the suspend key -----------------------------------------------------

    def test_suspend_and_fg_keep_the_key_mode(self):
        self.start_sim()
        env = dict(self.env(), PS1="$ ", TERM="dumb", HISTFILE="/dev/null")
        # The shell's prompt and job messages go to standard error: onto the terminal with them.
        shell = Screen(["sh", "-c", "exec bash --norc --noprofile --noediting -i 2>&1"], env=env,
                       keep_terminal=True)
        self.screens.append(shell)
        self.assertTrue(shell.wait_for("$ ", 10), shell.text())
        user = termios.tcgetattr(shell.terminal)
        shell.type(TLXUP + " 1\n")
        self.assertTrue(shell.wait_for(QUESTION, 30), shell.text())
        self.assertEqual(termios.tcgetattr(shell.terminal)[3] & termios.ECHO, 0, "key mode at the question")
        shell.type("\x1a")
        self.assertTrue(shell.wait_for("Stopped", 10), shell.text()[-300:])
        stopped = termios.tcgetattr(shell.terminal)
        self.assertEqual(stopped[3] & (termios.ECHO | termios.ICANON), user[3] & (termios.ECHO | termios.ICANON))
        shell.type("fg\n")
        deadline = time.monotonic() + 10
        while termios.tcgetattr(shell.terminal)[3] & termios.ECHO and time.monotonic() < deadline:
            shell.wait_for("never", 0.1)
        self.assertEqual(termios.tcgetattr(shell.terminal)[3] & (termios.ECHO | termios.ICANON), 0,
                         "key mode again after fg")
        mark = len(shell.text())
        shell.type("n")    # one key, no Enter
        self.assertTrue(shell.wait_for("Update cancelled.", 10), shell.text()[mark:])
        self.assertNotIn("nN", shell.text()[mark:], "the key is not echoed")
        shell.type("\x03")    # ends tlxup; the shell is back
        self.assertTrue(shell.wait_for("\n$ ", 10), shell.text()[-300:])


if __name__ == "__main__":
    unittest.main()
