"""Running the real programs for end-to-end tests.

`Screen` runs tlxup with its standard input and output on a pseudo-terminal,
as a user's terminal would be: keys are typed into it, and everything the
program writes is collected byte for byte. `SimulatorCase` is a test case
that starts simulators and silent ports and ends them after each test.
"""
import fcntl
import os
import re
import pty
import select
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import unittest

SOURCE_DIR = os.environ.get("TLX_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# The image built into tlxup, its record count, and the screen texts that
# every run waits for: the end of each question and the exit prompt.
IMAGE = os.path.join(SOURCE_DIR, "firmware", "images", "VEL2346-2.57.img")
RECORDS = 657
QUESTION = "(Y,N) "
PROMPT = "\nPress any key to exit..."


class Screen:
    def __init__(self, argv, env=None, keep_terminal=False):
        """The terminal becomes the program's controlling terminal, so the
        interrupt key works as on a user's. With `keep_terminal` its slave
        side stays open here (`self.terminal`) to look at its settings."""
        self.master, slave = pty.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.ONLCR        # keep the program's bytes as written
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        self.initial_settings = termios.tcgetattr(slave)

        def take_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=subprocess.PIPE,
                                     env=env, preexec_fn=take_terminal)
        self.terminal = slave if keep_terminal else None
        if not keep_terminal:
            os.close(slave)
        self.output = b""
        self.status = None

    def _pump(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.master, 65536)
        except OSError:
            return False
        if not data:
            return False
        self.output += data
        return True

    def text(self):
        return self.output.decode("latin-1")

    def wait_for(self, needle, timeout, read_every_s=0):
        """Waits until `needle` has been written; True when it was. With
        `read_every_s`, the screen is read only that often, as a terminal
        that redraws at intervals would: the reader is not woken by each of
        the program's writes."""
        deadline = time.monotonic() + timeout
        while needle not in self.text():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            if read_every_s > 0:
                time.sleep(min(left, read_every_s))
                while self._pump(0):
                    pass
                if self.proc.poll() is not None:
                    self._drain()
                    return needle in self.text()
            elif not self._pump(min(left, 0.1)) and self.proc.poll() is not None:
                self._drain()
                return needle in self.text()
        return True

    def wait_for_match(self, pattern, timeout):
        """Waits until the text written matches the regular expression
        `pattern`; True when it does."""
        deadline = time.monotonic() + timeout
        while re.search(pattern, self.text()) is None:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            if not self._pump(min(left, 0.1)) and self.proc.poll() is not None:
                self._drain()
                return re.search(pattern, self.text()) is not None
        return True

    def type(self, keys):
        os.write(self.master, keys.encode("latin-1") if isinstance(keys, str) else keys)

    def _drain(self):
        while self._pump(0.05):
            pass

    def wait_exit(self, timeout):
        """Waits for the program to end; returns its exit status or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self._pump(0.05)
            if self.proc.poll() is not None:
                self._drain()
                self.status = self.proc.returncode
                return self.status
        return None

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        for fd in (self.master, self.terminal):
            try:
                if fd is not None:
                    os.close(fd)
            except OSError:
                pass


def run_piped(argv, stdin_bytes=b"", env=None, timeout=30):
    """Runs a program with its standard input from a pipe; returns (status, output)."""
    proc = subprocess.run(argv, input=stdin_bytes, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=env, timeout=timeout)
    return proc.returncode, proc.stdout.decode("latin-1")


class Sim:
    """The device simulator on a pseudo-terminal of its own."""

    def __init__(self, workdir, name, options=(), image=None):
        self.report_path = os.path.join(workdir, name + ".json")
        self.log_path = os.path.join(workdir, name + ".log")
        argv = [os.environ["TLXSIM"], "--report", self.report_path, "--log", self.log_path]
        if image:
            argv += ["--image", image]
        argv += list(options)
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
        line = self.proc.stdout.readline().decode().strip()
        if not line.startswith("/dev/"):
            self.proc.kill()
            raise RuntimeError("tlxsim did not start: %r %s" % (line, self.proc.stderr.read()))
        self.path = line

    def stop(self):
        """Ends the simulator and returns its report."""
        import json
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream is not None:
                stream.close()
        with open(self.report_path) as f:
            return json.load(f)


def port_settings(path):
    """The termios settings of a terminal device, read without changing it."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


class SilentPort:
    """A pseudo-terminal with nothing behind it: a port where no device answers."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        self.path = os.ttyname(self.slave)

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


class SimulatorCase(unittest.TestCase):
    """A test case whose tests start simulators and silent ports in a work
    folder of their own. After each test, every simulator still in
    `self.sims` is stopped, every port in `self.silent` closed and the
    folder removed, whatever the outcome; a test that stops a simulator
    itself takes it out of `self.sims`. A subclass that starts programs
    ends them in its own tearDown before calling this one."""
    WORK_PREFIX = "tlxtest."

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix=self.WORK_PREFIX)
        self.sims = []
        self.silent = []

    def tearDown(self):
        for sim in self.sims:
            try:
                sim.stop()
            except Exception:
                pass
        for port in self.silent:
            port.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def start_sim(self, name, options, image=IMAGE):
        sim = Sim(self.work, name, list(options), image=image)
        self.sims.append(sim)
        return sim

    def open_silent_port(self):
        port = SilentPort()
        self.silent.append(port)
        return port
