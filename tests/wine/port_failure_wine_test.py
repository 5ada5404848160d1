"""Why a COM port could not be used, by the Windows program under Wine: a
port that another program holds, and a port named on the command line
that does not exist, each say so in one line on standard error, while
standard output shows the screen it always did.

The other program is a peer on the POSIX side that keeps the port's
pseudo-terminal open for exclusive use (TIOCEXCL), as a terminal program
does. Root passes that flag by, so the prefix's server, which opens the
devices, runs here without capabilities. (Wine keeps no second Windows
program off a device that one already has open, so two copies of
tlxup.exe cannot show it.)

Needs TLXUP_EXE (the Windows program) and TLX_SOURCE_DIR in the
environment.
"""
import fcntl
import os
import shutil
import subprocess
import sys
import termios
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from harness import PROMPT, SilentPort  # noqa: E402
from wineprefix import Prefix, wine_available  # noqa: E402

TLXUP_EXE = os.environ.get("TLXUP_EXE", "")
BANNER = ("\nTolvex firmware update utility. Version 2.09"
          "\nCopyright (C) Tolvex Audio Systems. All rights reserved.\n")
RUN_LIMIT_S = 300
# The prefix's server started by the first program under this, with no
# capabilities: root's override of the exclusive-use flag is gone.
NO_CAPABILITIES = ["setpriv", "--bounding-set=-all", "--inh-caps=-all"]


def not_opened(port):
    return BANNER + "\nCOM%d: Could not open port.\n\nNo updatable Tolvex devices found.\n" % port + PROMPT + "\n"


@unittest.skipIf(wine_available(), "Wine cannot run here: %s" % wine_available())
@unittest.skipUnless(shutil.which("setpriv"), "needs setpriv")
class PortFailuresUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(TLXUP_EXE):
            raise RuntimeError("TLXUP_EXE=%r is not a program; build the Windows program first" % TLXUP_EXE)
        cls.prefix = Prefix()
        cls.prefix.stop_server()

    @classmethod
    def tearDownClass(cls):
        cls.prefix.remove()

    def run_windows(self, args):
        proc = subprocess.run(NO_CAPABILITIES + ["wine", TLXUP_EXE] + list(args), input=b"",
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.prefix.env,
                              timeout=RUN_LIMIT_S)
        return (proc.returncode, proc.stdout.decode("latin-1").replace("\r\n", "\n"),
                proc.stderr.decode("latin-1").replace("\r\n", "\n"))

    def test_port_held_by_another_program(self):
        peer = SilentPort()
        try:
            fcntl.ioctl(peer.slave, termios.TIOCEXCL)
            self.prefix.point_port(1, peer.path)
            status, out, err = self.run_windows(["1"])
        finally:
            peer.close()
            self.prefix.point_port(1, None)
        self.assertEqual(status, 1)
        self.assertEqual(out, not_opened(1))
        self.assertEqual(err, "tlxup: COM1: in use by another program; close it or keep it off this port\n")

    def test_missing_port_named_on_the_command_line(self):
        # COM7 is not among the prefix's ports.
        status, out, err = self.run_windows(["7"])
        self.assertEqual(status, 1)
        self.assertEqual(out, not_opened(7))
        self.assertEqual(err, "tlxup: COM7: no such port; check the port number (Windows: Device Manager; "
                              "Linux: TLXUP_PORTS or the port order in tlxup(1))\n")


if __name__ == "__main__":
    unittest.main()
