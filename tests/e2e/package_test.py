"""The Linux release packages' programs, taken out of the packages and run
as a user would: for each machine (x86-64 natively, arm64 and armhf under
qemu-user), the program in the .deb and the one in the .tar.gz are the same
file, statically linked and built for that machine; it shows the
invalid-port screen, its tlximage checks the built-in image, and it makes a
whole update against the simulator (an x86-64 program on a pseudo-terminal)
with the image exact.

TLX_PACKAGE_DIR names the folder scripts/package.sh wrote; without it the
test is not run (exit status 77, which CTest counts as skipped):
scripts/test_packages.sh runs it after making the packages.
"""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Screen, SimulatorCase  # noqa: E402
import update_test  # noqa: E402
from update_test import BANNER, FOUND, IMAGE, NEWER_QUESTION, PROMPT, dsp, progress  # noqa: E402

PACKAGES = os.environ.get("TLX_PACKAGE_DIR", "")
VERSION = "2.09"
INVALID_PORT = (BANNER + "\nCOM120 is an invalid COM port number.\nChoose a COM port number between 1 and 99\n"
                + PROMPT + "\n")

# Debian's architecture, the .tar.gz's name for it, the ELF machine as
# readelf names it, and the emulator that runs it here (None: natively).
MACHINES = {
    "amd64": ("x86_64", "Advanced Micro Devices X86-64", None),
    "arm64": ("aarch64", "AArch64", "qemu-aarch64-static"),
    "armhf": ("armhf", "ARM", "qemu-arm-static"),
}


class Package(SimulatorCase):
    WORK_PREFIX = "tlxpkg."

    def setUp(self):
        super().setUp()
        self.screen = None

    def end_screen(self):
        if self.screen:
            self.screen.kill()
            self.screen.proc.stderr.close()
            self.screen = None

    def tearDown(self):
        self.end_screen()
        super().tearDown()

    def unpack(self, arch):
        """The program as the .deb and the .tar.gz carry it: (argv prefix
        to run tlxup, argv prefix to run tlximage)."""
        processor, machine, emulator = MACHINES[arch]
        deb = os.path.join(PACKAGES, "tlxup_%s_%s.deb" % (VERSION, arch))
        tgz = os.path.join(PACKAGES, "tlxup-%s-linux-%s.tar.gz" % (VERSION, processor))
        deb_root = os.path.join(self.work, "deb")
        subprocess.run(["dpkg-deb", "-x", deb, deb_root], check=True)
        subprocess.run(["tar", "-xzf", tgz, "-C", self.work], check=True)
        tgz_root = os.path.join(self.work, "tlxup-%s-linux-%s" % (VERSION, processor))
        for program in ("tlxup", "tlximage"):
            in_deb = os.path.join(deb_root, "usr", "bin", program)
            in_tgz = os.path.join(tgz_root, "bin", program)
            with open(in_deb, "rb") as a, open(in_tgz, "rb") as b:
                self.assertTrue(a.read() == b.read(), "%s differs between %s and %s" % (program, deb, tgz))
            header = subprocess.run(["readelf", "-hlW", in_tgz], check=True, stdout=subprocess.PIPE,
                                    universal_newlines=True).stdout
            self.assertIn("Machine:                           %s\n" % machine, header)
            self.assertNotIn("INTERP", header, "%s is not statically linked" % in_tgz)
            self.assertNotIn("DYNAMIC", header, "%s is not statically linked" % in_tgz)
        if emulator and not shutil.which(emulator):
            self.fail("%s is not installed (scripts/setup.sh installs qemu-user-static)" % emulator)
        prefix = [emulator] if emulator else []
        return prefix + [os.path.join(tgz_root, "bin", "tlxup")], prefix + [os.path.join(tgz_root, "bin", "tlximage")]

    def check(self, arch):
        tlxup, tlximage = self.unpack(arch)

        # The invalid-port screen, on a terminal, the key answered.
        self.screen = Screen(tlxup + ["120"])
        self.assertTrue(self.screen.wait_for(PROMPT, 30), self.screen.text())
        self.screen.type("q")
        self.assertEqual(self.screen.wait_exit(30), 1)
        self.assertEqual(self.screen.text(), INVALID_PORT)
        self.end_screen()

        shown = subprocess.run(tlximage + ["show", IMAGE], stdout=subprocess.PIPE, universal_newlines=True)
        self.assertEqual(shown.returncode, 0, shown.stdout)
        self.assertIn("CRC ok", shown.stdout)

        # A whole update, the simulator unpaced: the line's speed is not the
        # subject here, the program's own waits under emulation are.
        sim = self.start_sim("sim", update_test.FAST_DSP)
        self.screen = Screen(tlxup + ["1"], env=dict(os.environ, TLXUP_PORTS=sim.path))
        self.assertTrue(self.screen.wait_for(NEWER_QUESTION, 60), self.screen.text())
        self.screen.type("y")
        self.assertTrue(self.screen.wait_for(PROMPT, 120), self.screen.text()[-3000:])
        self.screen.type("q")
        self.assertEqual(self.screen.wait_exit(30), 1)
        self.assertEqual(self.screen.text(), BANNER + "\nCOM1: " + FOUND + NEWER_QUESTION + "Y\n" + progress()
                         + dsp() + PROMPT + "\n")
        report = sim.stop()
        self.sims.remove(sim)
        update_test.Update.assert_download(self, report)
        self.assertEqual(report["resets"], 1)

    def test_amd64(self):
        self.check("amd64")

    def test_arm64(self):
        self.check("arm64")

    def test_armhf(self):
        self.check("armhf")


if __name__ == "__main__":
    if not PACKAGES:
        print("TLX_PACKAGE_DIR is not set: scripts/test_packages.sh runs this test on the packages it makes")
        sys.exit(77)
    unittest.main()
