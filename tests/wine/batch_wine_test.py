"""tlxbatch.exe under Wine driving tlxup.exe on several COM ports at once, each
with the simulator behind it in a fresh prefix: the results file and the
exit status, and what reached each device.

Needs TLXBATCH_EXE (beside it tlxup.exe, which it runs), TLXSIM and
TLX_SOURCE_DIR in the environment.
"""
import json
import os
import signal
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from harness import SimulatorCase  # noqa: E402
from wineprefix import Prefix, wine_available  # noqa: E402

TLXBATCH_EXE = os.environ.get("TLXBATCH_EXE", "")
RUN_LIMIT_S = 300
FAST_DSP = ["--dsp-banks", "1", "--dsp-start-ms", "50", "--dsp-step-ms", "50"]


@unittest.skipIf(wine_available(), "Wine cannot run here: %s" % wine_available())
class BatchUnderWine(SimulatorCase):
    @classmethod
    def setUpClass(cls):
        for name, path in (("TLXBATCH_EXE", TLXBATCH_EXE), ("TLXSIM", os.environ.get("TLXSIM", ""))):
            if not os.path.isfile(path):
                raise RuntimeError("%s=%r is not a program; build it first" % (name, path))
        tlxup_exe = os.path.join(os.path.dirname(TLXBATCH_EXE), "tlxup.exe")
        if not os.path.isfile(tlxup_exe):
            raise RuntimeError("no tlxup.exe beside %s" % TLXBATCH_EXE)
        cls.prefix = Prefix()

    @classmethod
    def tearDownClass(cls):
        cls.prefix.remove()

    WORK_PREFIX = "tlxwinebatch."

    def sim(self, port, *options):
        return self.start_sim("com%d" % port, list(options) + FAST_DSP + ["--link", self.prefix.port_link(port)])

    def test_three_com_ports_at_once(self):
        self.sim(1)
        self.sim(2, "--fail-record", "30")    # once: the retry succeeds
        self.sim(3, "--version", "2.57")
        proc = subprocess.run(["wine", TLXBATCH_EXE, "--json", "results.json", "1-3"], cwd=self.work,
                              env=self.prefix.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=RUN_LIMIT_S)
        out = proc.stdout.decode("latin-1")
        self.assertEqual(proc.returncode, 0, out + proc.stderr.decode("latin-1")[-2000:])
        with open(os.path.join(self.work, "results.json")) as f:
            results = json.load(f)
        for r in results:
            self.assertGreater(r.pop("durationMs"), 0)
        mismatch = "Error: FLASH firmware did not match update firmware."
        expected = [
            (1, "COM1", "2.56", "2.57", "updated", None, 1),
            (2, "COM2", "2.56", "2.57", "updated", mismatch, 2),
            (3, "COM3", "2.57", "2.57", "current", None, 0),
        ]
        self.assertEqual([(r["port"], r["device"], r["versionBefore"], r["versionAfter"], r["outcome"], r["error"],
                           r["attempts"]) for r in results], expected)
        self.assertIn("COM2  COM2           VEL2346   2.56    2.57    updated", out.replace("\r\n", "\n"))
        reports = [sim.stop() for sim in self.sims]
        self.sims = []
        self.assertTrue(reports[0]["imageMatches"])
        self.assertEqual(reports[1]["downloadStarts"], 2)
        self.assertTrue(reports[1]["imageMatches"])
        self.assertEqual(reports[2]["downloadStarts"], 0)

    def test_interrupt_names_the_device_in_its_download(self):
        """Ctrl+C (Wine turns SIGINT into the console's Ctrl+C event): every
        tlxup.exe is stopped and the one in its download is named. Under
        Wine, with no console to share, the CTRL_BREAK_EVENT does not reach
        the child; the stop's time limit ends it then."""
        sim = self.sim(1, "--pace")    # about 16 s of download
        proc = subprocess.Popen(["wine", TLXBATCH_EXE, "--json", "results.json", "1"], cwd=self.work,
                                env=self.prefix.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            seen = b""
            while b"downloading" not in seen:
                line = proc.stdout.readline()
                self.assertTrue(line, "tlxbatch.exe ended before the download: %r" % seen)
                seen += line
            proc.send_signal(signal.SIGINT)
            out, _ = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        out = (seen + out).decode("latin-1").replace("\r\n", "\n")
        self.assertEqual(proc.returncode, 5, out)
        self.assertRegex(out, r"Interrupted during the download: COM1 \(COM1\) at \d+%\.")
        with open(os.path.join(self.work, "results.json")) as f:
            [r] = json.load(f)
        self.assertEqual((r["outcome"], r["interruptedInDownload"], r["attempts"]), ("interrupted", True, 1))
        report = sim.stop()
        self.sims.remove(sim)
        self.assertLess(report["recordsAccepted"], 657)


if __name__ == "__main__":
    unittest.main()
