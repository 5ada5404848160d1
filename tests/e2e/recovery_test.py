"""Recovery from any interruption, end to end: an update is interrupted at
each moment of the exchange, in each way a technician meets it (the program
killed, the device's power cut and restored, the adapter pulled and put
back), and a second run that answers Y to whichever question it asks must
bring the device to 2.57 with the image exact.

The simulator interrupts itself at the moment (`--interrupt`): a power cut
keeps its flash, and a cut during a download leaves it starting in its boot
loader; an unplugged cable comes back as a new pseudo-terminal behind the
same link, as an adapter comes back under another name; for the program
killed it holds still while the test sends SIGKILL. Each row prints one
line; the table at the end is the one in README's Safety section.

Arguments after the script's own: the interruptions to run (kill, power,
unplug); all of them when none is named."""
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import IMAGE, PROMPT, QUESTION, RECORDS, Screen, Sim  # noqa: E402

TLXUP = os.environ["TLXUP"]
COMPLETE = "Updating firmware: 100% complete."

# (name in the table, simulator moment)
MOMENTS = [
    ('1000 ms after "^BOOTL$"', "bootl"),
    ("after the start packet", "start"),
    ("first record", "record:1"),
    ("about half", "record:%d" % (RECORDS // 2)),
    ("last record", "record:%d" % RECORDS),
    ("during the reset", "reset"),
    ("during the DSP progress", "dsp"),
]
# (name in the table, simulator interruption)
INTERRUPTIONS = [
    ("tlxup killed (SIGKILL)", "kill", "hold"),
    ("power cut and restored", "power", "power"),
    ("adapter pulled and put back", "unplug", "unplug"),
]
RESTORE_MS = 1000
# The device's DSP update after a restart: one bank, six messages 300 ms
# apart, so that the progress is still under way when the next run starts.
DSP = ["--dsp-banks", "1", "--dsp-step-ms", "300", "--dsp-start-ms", "200"]

# How long the run that was interrupted may go on by itself before the test
# ends it: a port that is gone costs the post-update monitor its 30 s.
FIRST_RUN_S = 45

rows = []


class SimLines:
    """The simulator's standard output after its first line, line by line."""

    def __init__(self, stream):
        self.lines = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self.cond:
                self.lines.append(raw.decode("latin-1").strip())
                self.cond.notify_all()

    def seen(self, text):
        with self.cond:
            return any(line.startswith(text) for line in self.lines)

    def wait_for(self, text, timeout, screen=None):
        """Waits for a line that begins with `text`; meanwhile takes what
        `screen`'s program writes, so that it never blocks on a full
        terminal."""
        deadline = time.monotonic() + timeout
        while not self.seen(text):
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            if screen is not None:
                screen.wait_for(PROMPT, min(left, 0.05))
            else:
                with self.cond:
                    self.cond.wait(min(left, 0.05))
        return True


def question_of(text):
    """The question a run asked last, as the table shows it."""
    for line in reversed(text.replace("\r", "\n").split("\n")):
        if QUESTION.strip() in line:
            return line.split("?")[0].strip() + "?"
    return "-"


def first_run_outcome(text, after):
    """What the interrupted run showed after Y, in a few words."""
    tail = text[after:]
    for needle, words in (("Lost(1-", "Lost(1-..)"), ("Lost(2-", "Lost(2-..)"),
                          ("No response from the bootloader", "no boot loader"),
                          ("did not match", "flash mismatch"), ("No Tolvex device found", "device gone")):
        if needle in tail:
            return words
    if COMPLETE in tail:
        return "completed"
    return "-"


class Recovery(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tlxrecovery.")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def screen(self, link):
        return Screen([TLXUP, "1"], env=dict(os.environ, TLXUP_PORTS=link))

    def end_first_run(self, screen, asked):
        """Lets the interrupted run go on until it asks again or shows the
        exit prompt (at most FIRST_RUN_S), then ends it as a user would."""
        deadline = time.monotonic() + FIRST_RUN_S
        while time.monotonic() < deadline and screen.proc.poll() is None:
            text = screen.text()
            if PROMPT in text or text.count(QUESTION) > asked:
                break
            screen.wait_for(PROMPT, 0.2)
        if PROMPT in screen.text():
            screen.type("q")
        elif screen.proc.poll() is None:
            screen.proc.send_signal(signal.SIGTERM)
        screen.wait_exit(10)
        screen.kill()

    def run_row(self, kind, what, moment):
        link = os.path.join(self.work, "port")
        sim = Sim(self.work, "device", ["--interrupt", "%s@%s" % (what, moment), "--restore-after-ms",
                                        str(RESTORE_MS), "--link", link] + DSP, image=IMAGE)
        lines = SimLines(sim.proc.stdout)
        first = second = None
        start = time.monotonic()
        try:
            first = self.screen(link)
            self.assertTrue(first.wait_for(QUESTION, 30), first.text()[-500:])
            asked = first.text().count(QUESTION)
            yes_at = len(first.output)
            first.type("y")
            self.assertTrue(lines.wait_for("moment", 60, first), "the moment %s never came:\n%s"
                            % (moment, first.text()[-500:]))
            if kind == "kill":
                os.killpg(first.proc.pid, signal.SIGKILL)
            self.assertTrue(lines.wait_for("restored", RESTORE_MS / 1000 + 10, None if kind == "kill" else first))
            if kind == "kill":
                first.kill()
                outcome = "killed"
            else:
                self.end_first_run(first, asked)
                outcome = first_run_outcome(first.text(), yes_at)

            second = self.screen(link)
            self.assertTrue(second.wait_for(QUESTION, 30), second.text()[-800:])
            asked_what = question_of(second.text())
            done_at = len(second.output)
            second.type("y")
            self.assertTrue(second.wait_for(PROMPT, 90), second.text()[-800:])
            text = second.text()[done_at:]
            self.assertIn(COMPLETE, text)
            self.assertNotIn("Error:", text[text.index(COMPLETE):])
            second.type("q")
            second.wait_exit(10)
        finally:
            for screen in (first, second):
                if screen is not None:
                    screen.kill()
            report = sim.stop()
        self.assertTrue(report["imageMatches"], "the download does not match the image")
        self.assertEqual(report["version"], "2.57")
        self.assertEqual(report["mode"], "application")
        return outcome, asked_what, time.monotonic() - start

    def run_kind(self, kind, what):
        for moment_name, moment in MOMENTS:
            with self.subTest(interruption=kind, moment=moment):
                outcome, asked, seconds = self.run_row(kind, what, moment)
                rows.append((kind, moment_name, outcome, asked, seconds))
                print("  %-7s %-26s first run: %-14s second run asked: %-60s %.1f s"
                      % (kind, moment_name, outcome, asked, seconds), flush=True)

    @unittest.skipUnless(os.geteuid() == 0, "a killed program's exclusive-use flag stays on the pty while the "
                         "simulator holds its master: only root opens it again")
    def test_killed(self):
        self.run_kind("kill", "hold")

    def test_power_cut(self):
        self.run_kind("power", "power")

    def test_unplugged(self):
        self.run_kind("unplug", "unplug")


def tearDownModule():
    if rows:
        print("\n| interruption | moment | the interrupted run | the next run asks | row time |")
        print("|---|---|---|---|---|")
        for kind, moment, outcome, asked, seconds in rows:
            name = next(n for n, k, _ in INTERRUPTIONS if k == kind)
            print("| %s | %s | %s | %s | %.1f s |" % (name, moment, outcome, asked, seconds))


if __name__ == "__main__":
    unittest.main()
