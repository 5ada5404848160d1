"""Another unit on the cable between the question and the answer: the real
tlxup on a terminal against a simulator that answers as an RK510 (family
56, PCB 1) from a chosen identity reply on, after the question was asked
for its VEL2346 (family 68, PCB 10). Nothing may be written into it."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Screen, Sim  # noqa: E402
from update_test import BANNER, FAST_DSP, FOUND, IMAGE, NEWER_QUESTION, PROMPT, TLXUP  # noqa: E402

OTHER_DEVICE = "\nThe device on COM1 is not the one this update was confirmed for; nothing was written.\n"
# The scan's identity reply and the first tick's: the question is asked
# for the VEL2346, and the next reply is the RK510's.
SWAP = ["--swap-identity", "2,56,1,RK510"]


class SwapBeforeTheAnswer(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tlxe2e.")
        self.sim = None
        self.screen = None

    def tearDown(self):
        if self.screen:
            self.screen.kill()
        if self.sim:
            try:
                self.sim.stop()
            except Exception:
                pass
        shutil.rmtree(self.work, ignore_errors=True)

    def run_swap(self, *options):
        """Answers Y to the question; returns the screen and the report."""
        self.sim = Sim(self.work, "sim", list(options) + SWAP + FAST_DSP, image=IMAGE)
        self.screen = Screen([TLXUP, "1"], env=dict(os.environ, TLXUP_PORTS=self.sim.path))
        self.assertTrue(self.screen.wait_for(NEWER_QUESTION, 30), self.screen.text()[-2000:])
        self.screen.type("y")
        self.assertTrue(self.screen.wait_for(PROMPT, 60), self.screen.text()[-2000:])
        self.screen.type("q")
        self.assertEqual(self.screen.wait_exit(10), 1)
        report = self.sim.stop()
        self.sim = None
        screen = self.screen.text()
        self.assertEqual(screen, BANNER + "\nCOM1: " + FOUND + NEWER_QUESTION + "Y\n" + OTHER_DEVICE + PROMPT + "\n")
        self.assertEqual(report["downloadStarts"], 0)
        self.assertEqual(report["recordPackets"], 0)
        self.assertEqual(report["version"], "2.56")
        return report

    def test_application_path(self):
        # The boot loader entry's information reply is the RK510's: the unit
        # it woke up is reset back to its application.
        report = self.run_swap()
        # Scan, first tick, the entry's BootInfo, the reset unit's version reply.
        self.assertEqual(report["identityReplies"], 4)
        self.assertEqual(report["bootCommandsAt19200"], 3)
        self.assertEqual(report["informationQueries"], 1)
        self.assertEqual(report["resets"], 1)

    def test_boot_loader_path(self):
        # Found in its boot loader: asked once more after Y, and left there.
        report = self.run_swap("--start-in-bootloader")
        self.assertEqual(report["identityReplies"], 3)
        self.assertEqual(report["bootCommandsAt19200"] + report["bootCommandsAtOtherRates"], 0)
        self.assertEqual(report["informationQueries"], 3)
        self.assertEqual(report["resets"], 0)
        self.assertEqual(report["mode"], "bootloader")


if __name__ == "__main__":
    unittest.main()
