"""tlxbatch end to end: the real program runs the real tlxup on several
simulators at once, each on a pseudo-terminal of its own, and its results
file and exit status are checked exactly; the simulators' reports say what
reached each device."""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import Screen, SimulatorCase  # noqa: E402

TLXBATCH = os.environ["TLXBATCH"]
FAST_DSP = ["--dsp-start-ms", "50", "--dsp-step-ms", "20"]
LOST_2_01 = "Error: Lost(2-01) communications with the bootloader, check cables and power."
MISMATCH = "Error: FLASH firmware did not match update firmware."
# What tlxup says on standard error for a port past the end of TLXUP_PORTS:
# that line, not the screen's "Could not open port.", is the reason.
NO_SUCH_PORT = ("tlxup: COM%u: no such port; check the port number (Windows: Device Manager; "
                "Linux: TLXUP_PORTS or the port order in tlxup(1))")
RUN_LIMIT_S = 120


def result(port, device, outcome, before="2.56", after="2.57", attempts=1, error=None, lost=None, reason=None,
           model="VEL2346", update="2.57", in_download=False):
    """One object of the results file, without its duration."""
    return {"port": port, "device": device, "model": model, "versionBefore": before, "versionAfter": after,
            "updateVersion": update, "outcome": outcome, "reason": reason, "error": error, "lostCode": lost,
            "attempts": attempts, "interruptedInDownload": in_download}


class Batch(SimulatorCase):
    WORK_PREFIX = "tlxbatch."

    def setUp(self):
        super().setUp()
        self.json_path = os.path.join(self.work, "results.json")

    def sim(self, *options):
        return self.start_sim("sim%d" % len(self.sims), list(options) + FAST_DSP)

    def run_batch(self, ports, args):
        env = dict(os.environ, TLXUP_PORTS=":".join(ports))
        started = time.monotonic()
        proc = subprocess.run([TLXBATCH, "--json", self.json_path] + list(args), env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_LIMIT_S)
        return proc.returncode, proc.stdout.decode("latin-1"), time.monotonic() - started

    def results(self, elapsed_s):
        """The results file; each duration is taken out after checking it
        lies within the whole run."""
        with open(self.json_path) as f:
            results = json.load(f)
        for r in results:
            duration = r.pop("durationMs")
            self.assertTrue(0 <= duration <= elapsed_s * 1000 + 50, (r, duration, elapsed_s))
        return results

    def test_four_devices_with_mixed_outcomes(self):
        newer = self.sim()
        same = self.sim("--version", "2.57")
        failing = self.sim("--fail-record", "5")    # once: the retry succeeds
        pulled = self.sim("--unplug-after-record", "100")
        ports = [newer.path, same.path, failing.path, "", pulled.path]
        status, out, elapsed = self.run_batch(ports, ["1-5"])
        self.assertEqual(status, 1, out)
        self.assertEqual(self.results(elapsed), [
            result(1, newer.path, "updated"),
            result(2, same.path, "current", before="2.57", after="2.57", attempts=0),
            result(3, failing.path, "updated", attempts=2, error=MISMATCH),
            result(4, None, "no-device", model=None, before=None, after=None, update=None, attempts=0,
                   reason=NO_SUCH_PORT % 4),
            result(5, pulled.path, "device-lost", after=None, error=LOST_2_01, lost="2-01"),
        ])
        # The table names each outcome; the plain lines each step.
        for line in ("COM1  %-14s VEL2346   2.56    2.57    updated" % newer.path,
                     "COM4  -              -         -       -       no-device"):
            self.assertIn(line, out)
        self.assertNotIn("\x1b[", out)
        reports = [sim.stop() for sim in self.sims]
        self.sims = []
        self.assertTrue(reports[0]["imageMatches"])
        self.assertEqual((reports[1]["downloadStarts"], reports[1]["recordPackets"]), (0, 0))
        self.assertEqual(reports[2]["downloadStarts"], 2)
        self.assertTrue(reports[2]["imageMatches"])
        self.assertEqual(reports[3]["recordsAccepted"], 100)

    def test_policy_and_exit_status(self):
        # (simulator options, tlxbatch options, exit status, outcome, attempts)
        cases = [
            (["--version", "3.00"], [], 4, "declined", 0),
            (["--version", "3.00"], ["--allow-older"], 0, "updated", 1),
            (["--version", "2.57"], ["--allow-same"], 0, "updated", 1),
            (["--fail-record", "5"], ["--retries", "0"], 1, "failed", 1),
            (["--fail-start"], ["--retries", "2"], 1, "failed", 3),
        ]
        for sim_options, options, expected_status, outcome, attempts in cases:
            with self.subTest(sim=sim_options, options=options):
                sim = self.sim(*sim_options)
                status, out, elapsed = self.run_batch([sim.path], options + ["1"])
                self.assertEqual(status, expected_status, out)
                [r] = self.results(elapsed)
                self.assertEqual((r["outcome"], r["attempts"]), (outcome, attempts), r)
                report = sim.stop()
                self.sims.remove(sim)
                self.assertEqual(report["downloadStarts"], attempts)

    def test_no_device_anywhere(self):
        silent = self.open_silent_port()
        status, out, elapsed = self.run_batch(["", silent.path], ["1", "2"])
        self.assertEqual(status, 3, out)
        self.assertEqual([(r["outcome"], r["reason"]) for r in self.results(elapsed)],
                         [("no-device", NO_SUCH_PORT % 1), ("no-device", "No Tolvex devices detected.")])

    def test_stalled_child_is_stopped(self):
        # tlxup probes a port where nothing answers for about 8 s in silence.
        silent = self.open_silent_port()
        sim = self.sim()
        status, out, elapsed = self.run_batch([silent.path, sim.path], ["--stall-limit", "2", "1", "2"])
        self.assertEqual(status, 1, out)
        results = self.results(elapsed)
        self.assertEqual([r["outcome"] for r in results], ["stalled", "updated"])
        self.assertLess(elapsed, 7, "the stalled tlxup was not stopped at its limit")

    def test_interrupt_stops_every_child(self):
        """Ctrl+C on tlxbatch's terminal: every tlxup is stopped, and those
        writing a device are named."""
        paced = self.sim("--pace")            # about 16 s of download
        waiting = self.sim("--version", "3.00")
        env = dict(os.environ, TLXUP_PORTS=paced.path + ":" + waiting.path, TERM="xterm")
        screen = Screen([TLXBATCH, "--json", self.json_path, "--allow-same"], env=env)
        try:
            # The live line is drawn again at its own pace, so it may pass
            # over a given percentage: any in the teens will do.
            self.assertTrue(screen.wait_for_match(r"downloading  1\d%", 60), screen.text()[-2000:])
            screen.type("\x03")
            status = screen.wait_exit(20)
        finally:
            screen.kill()
        text = screen.text()
        self.assertEqual(status, 5, text[-2000:])
        self.assertIn("\x1b[2A", text)    # the live lines, drawn again in place
        self.assertRegex(text, r"Interrupted during the download: COM1 \(%s\) at 1\d%%\." % paced.path)
        with open(self.json_path) as f:
            results = json.load(f)
        self.assertEqual([(r["outcome"], r["interruptedInDownload"]) for r in results],
                         [("interrupted", True), ("declined", False)])
        report = paced.stop()
        self.sims.remove(paced)
        # tlxup ended through its own handler, in the middle of the records.
        self.assertGreater(report["recordsAccepted"], 60)
        self.assertLess(report["recordsAccepted"], 600)
        self.assertEqual(report["resets"], 0)

    def test_surroundings(self):
        """Closed standard streams take no pipe's place; a tlxup that cannot
        be started is reported, not waited for."""
        sim = self.sim()
        env = dict(os.environ, TLXUP_PORTS=sim.path)
        proc = subprocess.run([TLXBATCH, "--json", self.json_path, "1"], env=env, timeout=RUN_LIMIT_S,
                              preexec_fn=lambda: [os.close(fd) for fd in (0, 1, 2)])
        self.assertEqual(proc.returncode, 0)
        with open(self.json_path) as f:
            self.assertEqual([r["outcome"] for r in json.load(f)], ["updated"])
        self.assertTrue(sim.stop()["imageMatches"])
        self.sims.remove(sim)

        status, out, elapsed = self.run_batch([sim.path], ["--tlxup", os.path.join(self.work, "none"), "1"])
        self.assertEqual(status, 1, out)
        [r] = self.results(elapsed)
        self.assertEqual(r["outcome"], "ended")
        self.assertRegex(r["reason"], r"^cannot start .*none: No such file or directory$")

    def test_usage_errors(self):
        for args in (["0"], ["100"], ["5-3"], ["--retries", "10"], ["--stall-limit", "x"], ["--frobnicate"],
                     ["--json"]):
            with self.subTest(args=args):
                proc = subprocess.run([TLXBATCH] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=10)
                self.assertEqual(proc.returncode, 2)
                self.assertEqual(proc.stdout, b"")
                self.assertEqual(len(proc.stderr.decode().splitlines()), 1, proc.stderr)


if __name__ == "__main__":
    unittest.main()
