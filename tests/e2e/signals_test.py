"""Signals, the terminal and the process: what each signal does to a running
tlxup (at the question and during the download), what a parent that ignores
signals chose (nohup, trap ''), a file-size limit on the screen's file, the
suspend key where the system discards the stop, a start in the background,
and a terminal that is not the controlling terminal (setsid). The terminal's
and the port's settings are compared with what they were before each run.

The real tlxup on a pseudo-terminal that is its controlling terminal,
against the simulator."""
import concurrent.futures
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import IMAGE, PROMPT, QUESTION, RECORDS, Screen, Sim, port_settings  # noqa: E402

TLXUP = os.environ["TLXUP"]
FAST_DSP = ["--dsp-banks", "1", "--dsp-start-ms", "50", "--dsp-step-ms", "20"]
DOWNLOADING = "Updating firmware:   2%"

# Signals that end the process and are caught: each puts everything back,
# then ends the process with its own default action.
ENDING = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGALRM,
          signal.SIGUSR1, signal.SIGUSR2, signal.SIGVTALRM, signal.SIGPROF, signal.SIGIO,
          signal.SIGPWR, signal.SIGXCPU, getattr(signal, "SIGSTKFLT", 16),
          signal.SIGRTMIN, signal.SIGRTMIN + 7, signal.SIGRTMAX]
# Signals of a fault in the program: the same, except in sanitizer builds.
FAULTS = [signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE, signal.SIGABRT,
          signal.SIGTRAP, signal.SIGSYS]


def sanitizer_build():
    with open(TLXUP, "rb") as program:
        return b"__asan_init" in program.read()


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return "SIGRTMIN+%d" % (number - signal.SIGRTMIN)


def ignored_signals(pid):
    """The set of signal numbers that process `pid` ignores (from /proc)."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("SigIgn:"):
                mask = int(line.split()[1], 16)
                return {n for n in range(1, 65) if mask & (1 << (n - 1))}
    return set()


class Signals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Signals with a core-dumping default action must not litter.
        resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tlxsignals.")
        self.sims = []
        self.screens = []
        self.procs = []

    def tearDown(self):
        for screen in self.screens:
            screen.kill()
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        for sim in self.sims:
            if sim.proc.poll() is None:
                try:
                    sim.stop()
                except (OSError, ValueError):
                    pass
        shutil.rmtree(self.work, ignore_errors=True)

    def start_sim(self, name, *options):
        sim = Sim(self.work, name, list(options) + FAST_DSP, image=IMAGE)
        self.sims.append(sim)
        return sim

    def screen(self, argv, sim, keep_terminal=True):
        screen = Screen(argv, env=dict(os.environ, TLXUP_PORTS=sim.path), keep_terminal=keep_terminal)
        self.screens.append(screen)
        return screen

    # --- each signal, at the question and during the download ---------------

    def one_signal(self, number, when):
        """Runs tlxup 1, sends `number` at the question or during the
        download, and returns what went wrong (empty when nothing did)."""
        name = "%s-%s" % (signal_name(number), when)
        sim = self.start_sim(name, *(["--pace"] if when == "download" else []))
        port_before = port_settings(sim.path)
        screen = self.screen([TLXUP, "1"], sim)
        problems = []
        if not screen.wait_for(QUESTION, 30):
            return ["no question: " + screen.text()[-200:]]
        if termios.tcgetattr(screen.terminal)[3] & termios.ECHO:
            problems.append("no key mode at the question")
        if when == "download":
            screen.type("y")
            if not screen.wait_for(DOWNLOADING, 60):
                return problems + ["no download: " + screen.text()[-200:]]
        screen.proc.send_signal(number)
        status = screen.wait_exit(20)
        if status != -number:
            problems.append("exit status %r, not %d" % (status, -number))
        if termios.tcgetattr(screen.terminal) != screen.initial_settings:
            problems.append("terminal settings not put back")
        if port_settings(sim.path) != port_before:
            problems.append("port settings not put back")
        if when == "download":
            report = sim.stop()
            if report["recordsAccepted"] >= RECORDS:
                problems.append("the download was over before the signal")
        return problems

    def run_table(self, cases):
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda case: self.one_signal(*case), cases))
        for (number, when), problems in zip(cases, results):
            with self.subTest(signal=signal_name(number), when=when):
                self.assertEqual(problems, [])

    def test_each_ending_signal_at_the_question_puts_everything_back(self):
        faults = [] if sanitizer_build() else FAULTS
        self.run_table([(number, "question") for number in ENDING + faults])

    def test_each_ending_signal_during_the_download_puts_everything_back(self):
        self.run_table([(number, "download") for number in ENDING])

    # --- what the parent chose stays chosen -----------------------------------

    def test_signals_ignored_by_the_parent_stay_ignored(self):
        chosen = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM]
        sim = self.start_sim("trap")
        screen = self.screen(["sh", "-c", "trap '' HUP INT QUIT TERM; exec \"$0\" 1", TLXUP], sim)
        self.assertTrue(screen.wait_for(QUESTION, 30), screen.text())
        self.assertTrue(set(chosen) <= ignored_signals(screen.proc.pid))
        screen.type("y")
        self.assertTrue(screen.wait_for("Updating firmware:", 30), screen.text()[-300:])
        for number in chosen:
            screen.proc.send_signal(number)
        screen.type("\x03")    # the interrupt key: SIGINT, ignored too
        self.assertTrue(screen.wait_for(PROMPT, 90), screen.text()[-300:])
        screen.type("q")
        self.assertEqual(screen.wait_exit(20), 1)
        report = sim.stop()
        self.assertEqual(report["recordsAccepted"], RECORDS)
        self.assertTrue(report["imageMatches"])

    def test_nohup_update_survives_the_terminal_closing(self):
        # As typed in a shell: `nohup tlxup 1 <keys >log &`, then the
        # terminal window is closed during the download.
        sim = self.start_sim("nohup", "--pace")
        keys = os.path.join(self.work, "keys")
        log = os.path.join(self.work, "log")
        pidfile = os.path.join(self.work, "pid")
        os.mkfifo(keys)
        script = 'nohup "$0" 1 <"$1" >"$2" 2>&1 & echo $! >"$3"; wait'
        screen = self.screen(["sh", "-c", script, TLXUP, keys, log, pidfile], sim, keep_terminal=False)
        feeder = os.open(keys, os.O_WRONLY)    # waits for tlxup to open it
        try:
            os.write(feeder, b"xy")
            deadline = time.monotonic() + 60
            text = ""
            while DOWNLOADING not in text and time.monotonic() < deadline:
                time.sleep(0.1)
                with open(log, "rb") as f:
                    text = f.read().decode("latin-1")
            self.assertIn(DOWNLOADING, text)
            with open(pidfile) as f:
                pid = int(f.read())
            os.close(screen.master)    # the terminal goes away: hang-up
            screen.master = None
            self.assertEqual(screen.proc.wait(10), -signal.SIGHUP, "the shell is ended by the hang-up")
            deadline = time.monotonic() + 120
            while PROMPT not in text and time.monotonic() < deadline:
                time.sleep(0.2)
                with open(log, "rb") as f:
                    text = f.read().decode("latin-1")
            self.assertIn("Updating firmware: 100% complete.", text)
            os.write(feeder, b"q")
        finally:
            os.close(feeder)
        deadline = time.monotonic() + 20
        while os.path.exists("/proc/%d/status" % pid) and time.monotonic() < deadline:
            with open("/proc/%d/status" % pid) as status:
                if "State:\tZ" in status.read():
                    break
            time.sleep(0.1)
        report = sim.stop()
        self.assertEqual(report["recordsAccepted"], RECORDS)
        self.assertTrue(report["imageMatches"])

    def test_file_size_limit_on_the_screens_file_does_not_stop_the_update(self):
        # `ulimit -f 4; tlxup 1 >file`: the screen's file stops growing at
        # 4 KiB; the writes fail and the update goes on to its normal end.
        sim = self.start_sim("fsize")
        out_path = os.path.join(self.work, "screen")
        limit = 4096

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        with open(out_path, "wb") as out:
            proc = subprocess.Popen([TLXUP, "1"], env=dict(os.environ, TLXUP_PORTS=sim.path),
                                    stdin=subprocess.PIPE, stdout=out, stderr=subprocess.DEVNULL,
                                    preexec_fn=limited)
            self.procs.append(proc)
            proc.communicate(b"xy", timeout=120)
        self.assertEqual(proc.returncode, 1, "normal end, not SIGXFSZ")
        self.assertEqual(os.path.getsize(out_path), limit)
        report = sim.stop()
        self.assertEqual(report["recordsAccepted"], RECORDS)
        self.assertTrue(report["imageMatches"])

    # --- the terminal ------------------------------------------------------------

    def test_suspend_key_discarded_in_an_orphaned_group_keeps_the_key_mode(self):
        # tlxup leads its own session on the terminal (as under script,
        # ssh -t or a terminal window's -e): the system discards the stop.
        sim = self.start_sim("orphan")
        screen = self.screen([TLXUP, "1"], sim)
        self.assertTrue(screen.wait_for(QUESTION, 30), screen.text())
        screen.type("\x1a")
        time.sleep(0.5)
        self.assertEqual(termios.tcgetattr(screen.terminal)[3] & (termios.ECHO | termios.ICANON), 0,
                         "key mode as it was")
        mark = len(screen.text())
        screen.type("n")    # one key, no Enter
        self.assertTrue(screen.wait_for("Update cancelled.", 10), screen.text()[mark:])
        screen.type("\x03")
        self.assertEqual(screen.wait_exit(10), -signal.SIGINT)
        self.assertEqual(termios.tcgetattr(screen.terminal), screen.initial_settings)

    def test_started_in_the_background_takes_key_mode_only_after_fg(self):
        # (case, what the shell runs first, where the program stops): with
        # SIGTTOU ignored the terminal driver does not stop it at the key
        # mode; it runs up to the question and stops when it reads a key.
        cases = [("plain", "", "before the banner"),
                 ("SIGTTOU ignored", "trap '' TTOU; ", "at the question")]
        for name, prefix, where in cases:
            with self.subTest(name):
                self.background_then_fg(prefix, where == "at the question")

    def background_then_fg(self, prefix, reaches_question):
        sim = self.start_sim("background%d" % len(self.sims))
        env = dict(os.environ, TLXUP_PORTS=sim.path, PS1="$ ", TERM="dumb", HISTFILE="/dev/null")
        shell = Screen(["sh", "-c", "exec bash --norc --noprofile --noediting -i 2>&1"], env=env,
                       keep_terminal=True)
        self.screens.append(shell)
        self.assertTrue(shell.wait_for("$ ", 10), shell.text())
        user = termios.tcgetattr(shell.terminal)
        shell.type(prefix + TLXUP + " 1 &\n")
        if reaches_question:
            self.assertTrue(shell.wait_for(QUESTION, 30), shell.text()[-300:])
        deadline = time.monotonic() + 10
        while "Stopped" not in shell.text() and time.monotonic() < deadline:
            shell.type("jobs\n")    # the shell tells of a stopped job at its next prompt
            shell.wait_for("Stopped", 0.5)
        self.assertIn("Stopped", shell.text()[-300:])
        self.assertEqual(termios.tcgetattr(shell.terminal)[3], user[3], "the shell's terminal untouched")
        if not reaches_question:
            self.assertNotIn(QUESTION, shell.text(), "waits for the foreground before anything else")
        mark = len(shell.text())
        shell.type("fg\n")
        if not reaches_question:
            self.assertTrue(shell.wait_for(QUESTION, 30), shell.text()[-300:])
        deadline = time.monotonic() + 10
        while termios.tcgetattr(shell.terminal)[3] & (termios.ECHO | termios.ICANON) and time.monotonic() < deadline:
            shell.wait_for("never", 0.1)
        self.assertEqual(termios.tcgetattr(shell.terminal)[3] & (termios.ECHO | termios.ICANON), 0,
                         "key mode after fg")
        mark = len(shell.text())
        shell.type("n")    # one key, no Enter
        self.assertTrue(shell.wait_for("Update cancelled.", 10), shell.text()[mark:])
        mark = len(shell.text())
        shell.type("\x03")
        deadline = time.monotonic() + 10
        while "\n$ " not in shell.text()[mark:] and time.monotonic() < deadline:
            shell.wait_for("never", 0.1)
        self.assertIn("\n$ ", shell.text()[mark:], "the shell is back")
        self.assertEqual(termios.tcgetattr(shell.terminal)[3], user[3])
        shell.type("exit\n")

    def test_setsid_leaves_the_terminal_alone_and_reads_ended_input(self):
        # `setsid tlxup 1` from a shell: the terminal is the shell's, not
        # this program's controlling terminal.
        sim = self.start_sim("setsid")
        screen = self.screen(["sh", "-c", "setsid \"$0\" 1; echo \"status $?\"", TLXUP], sim)
        self.assertTrue(screen.wait_for("status ", 30), screen.text()[-300:])
        self.assertTrue(screen.wait_for("\n", 5))
        self.assertIn("status 1", screen.text())
        text = screen.text()
        self.assertIn(QUESTION + PROMPT, text, "the question ends as on ended input")
        self.assertEqual(termios.tcgetattr(screen.terminal), screen.initial_settings)
        self.assertEqual(screen.wait_exit(10), 0)
        stderr = screen.proc.stderr.read().decode("latin-1")
        self.assertEqual(len(stderr.splitlines()), 1, stderr)
        self.assertIn("not this program's controlling terminal", stderr)
        report = sim.stop()
        self.assertEqual(report["recordPackets"], 0)


if __name__ == "__main__":
    unittest.main()
