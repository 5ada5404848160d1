"""Why a COM port could not be used, by the Windows program under Wine: a
port that another program has open, and a port named on the command line
that does not exist, each say so in one line on standard error, while
standard output shows the screen it always did; a search says nothing of
ports that simply are not there.

Needs TLXUP_EXE (the Windows program), TLXSIM and TLX_SOURCE_DIR in the
environment.
"""
import os
import subprocess
import sys
import tempfile
import shutil
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from harness import Sim  # noqa: E402
from wineprefix import Prefix, wine_available  # noqa: E402

TLXUP_EXE = os.environ.get("TLXUP_EXE", "")
IMAGE = os.path.join(os.environ.get("TLX_SOURCE_DIR", os.path.join(HERE, "..", "..")),
                     "firmware", "images", "VEL2346-2.57.img")
BANNER = ("\nTolvex firmware update utility. Version 2.09"
          "\nCopyright (C) Tolvex Audio Systems. All rights reserved.\n")
PROMPT = "\nPress any key to exit..."
HELD = "tlxup: COM1: in use by another program; close it or keep it off this port\n"
RUN_LIMIT_S = 180


def not_opened(ports):
    lines = "".join("\nCOM%d: Could not open port." % n for n in ports)
    return BANNER + lines + "\n\nNo updatable Tolvex devices found.\n" + PROMPT + "\n"


@unittest.skipIf(wine_available(), "Wine cannot run here: %s" % wine_available())
class PortFailuresUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(TLXUP_EXE):
            raise RuntimeError("TLXUP_EXE=%r is not a program; build the Windows program first" % TLXUP_EXE)
        cls.prefix = Prefix()

    @classmethod
    def tearDownClass(cls):
        cls.prefix.remove()

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tlxwinefail.")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def run_windows(self, args):
        proc = subprocess.run(["wine", TLXUP_EXE] + list(args), input=b"", stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=self.prefix.env, timeout=RUN_LIMIT_S)
        return (proc.returncode, proc.stdout.decode("latin-1").replace("\r\n", "\n"),
                proc.stderr.decode("latin-1").replace("\r\n", "\n"))

    def test_port_held_by_another_program_and_missing_ports(self):
        sim = Sim(self.work, "sim", ["--link", self.prefix.port_link(1)], image=IMAGE)
        for n in range(2, 5):
            self.prefix.point_port(n, None)
        # The first program keeps COM1 while it waits at its question (its
        # standard input stays open with no key in it).
        first = subprocess.Popen(["wine", TLXUP_EXE, "1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, env=self.prefix.env)
        try:
            screen = b""
            deadline = time.monotonic() + RUN_LIMIT_S
            while b"(Y,N) " not in screen and time.monotonic() < deadline and first.poll() is None:
                chunk = os.read(first.stdout.fileno(), 4096)
                if not chunk:
                    break
                screen += chunk
            self.assertIn(b"(Y,N) ", screen, screen.decode("latin-1"))

            cases = [
                # (arguments, ports on the screen, standard error)
                (["1"], (1,), HELD),
                # A search: COM2 to COM16 are not there and are not mentioned.
                ([], range(1, 17), HELD),
                (["3"], (3,), "tlxup: COM3: no such port; check the port number (Windows: Device Manager; "
                              "Linux: TLXUP_PORTS or the port order in tlxup(1))\n"),
            ]
            for args, ports, err in cases:
                with self.subTest(args=args):
                    status, out, errors = self.run_windows(args)
                    self.assertEqual(status, 1)
                    self.assertEqual(out, not_opened(ports))
                    self.assertEqual(errors, err)
        finally:
            first.kill()
            first.wait()
            first.stdout.close()
            first.stdin.close()
            sim.stop()


if __name__ == "__main__":
    unittest.main()
