"""Recovery from an interruption on a real USB serial driver: the rows of
the end-to-end recovery matrix (tests/e2e/recovery_test.py) in which the
program is killed with SIGKILL or the adapter is pulled and put back, with
tlxup inside a QEMU guest on ftdi_sio and tlxsim behind the emulated
adapter.

The simulator holds still at the moment (`--interrupt hold@MOMENT`) and
says so; the host then has the guest kill the program, or pulls the adapter
through QEMU's monitor and puts it back; the guest then looks the adapter's
name up again, since it may come back under another ttyUSB number. A second run answers Y to whichever
question it asks and must bring the device to 2.57 with the image exact.

The interrupted run reads its keys from a FIFO, not from the console, so
that the guest's shell can take the host's orders on the console meanwhile:
"key K" (K to the program), "signal N" (kill -N to the program), "next".
One test per interruption (`-k killed`, `-k pulled`), one guest per moment;
each row prints one line with its time.
"""
import os
import signal
import sys
import time
import unittest

sys.dont_write_bytecode = True    # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import vm  # noqa: E402

os.environ.setdefault("TLXUP", vm.TLXUP_STATIC)    # what the e2e modules read at import
import recovery_test as matrix  # noqa: E402
import update_test as e2e  # noqa: E402
from harness import Sim  # noqa: E402

QUESTION = matrix.QUESTION
PROMPT = matrix.PROMPT
COMPLETE = matrix.COMPLETE
# The hold covers the host's order reaching the guest under emulation.
HOLD_MS = 4000

GUEST_SCRIPT = r"""stty -echo
mkfifo /tmp/keys
(
  printf '\n@@begin first\n'
  TLXUP_PORTS=/dev/ttyUSB0 tlxup 1 </tmp/keys &
  echo $! >/tmp/tlxup.pid
  wait $!
  printf '\n@@end first %d\n' $?
) &
exec 3>/tmp/keys
while read -r word arg; do
  case $word in
    key) printf '%s' "$arg" >&3 ;;
    signal) kill -"$arg" "$(cat /tmp/tlxup.pid)" ;;
    next) break ;;
  esac
done
exec 3>&-
wait
wait_until 30 sh -c 'ls /dev/ttyUSB* >/dev/null 2>&1' || say replug failed
port=$(ls /dev/ttyUSB* | head -n 1)
say port "$port"
TLXUP_PORTS=$port run again tlxup 1
"""

rows = []


class Recovery(unittest.TestCase):
    def setUp(self):
        missing = vm.assets_missing()
        if missing:
            self.fail(missing)

    def order(self, guest, words):
        guest.type(words + "\n")

    def run_row(self, kind, moment):
        work = vm.Workdir()
        guest = None
        sim = Sim(work.path, "device", ["--interrupt", "hold@" + moment, "--restore-after-ms", str(HOLD_MS),
                                        "--exit-after", "600"] + matrix.DSP, image=e2e.IMAGE)
        lines = matrix.SimLines(sim.proc.stdout)
        start = time.monotonic()
        try:
            guest = vm.Guest(work.path, GUEST_SCRIPT, ftdi=sim.path, limit=300)
            self.assertTrue(guest.wait_for_screen("first", QUESTION, 90),
                            "console:\n%s\nQEMU: %s" % (guest.text()[-3000:], guest.errors()))
            self.order(guest, "key y")
            self.assertTrue(lines.wait_for("moment", 120, guest.screen),
                            "the moment %s never came; console:\n%s" % (moment, guest.text()[-3000:]))
            if kind == "killed":
                self.order(guest, "signal %d" % signal.SIGKILL)
            else:
                self.assertEqual(guest.unplug_adapter(), "")
            self.assertTrue(lines.wait_for("restored", HOLD_MS / 1000 + 10, guest.screen))
            if kind == "pulled":
                self.assertEqual(guest.plug_adapter(), "")
                first_text = guest.text()[guest.text().find("\n@@begin first\n"):]
                asked = first_text.count(QUESTION)
                deadline = time.monotonic() + matrix.FIRST_RUN_S
                while time.monotonic() < deadline:
                    first_text = guest.text()[guest.text().find("\n@@begin first\n"):]
                    if PROMPT in first_text or first_text.count(QUESTION) > asked or "@@end first" in first_text:
                        break
                    guest.wait_for(PROMPT, 0.2)
                if "@@end first" not in first_text:
                    self.order(guest, "key q" if PROMPT in first_text else "signal %d" % signal.SIGTERM)
            self.assertTrue(guest.wait_for("\n@@end first ", 30), guest.text()[-3000:])
            self.order(guest, "next")
            self.assertTrue(guest.wait_for_screen("again", QUESTION, 90), guest.text()[-3000:])
            guest.type("y")
            self.assertTrue(guest.wait_for_screen("again", PROMPT, 180), guest.text()[-3000:])
            guest.type("q")
            self.assertTrue(guest.wait_for("\n@@end again ", 20), guest.text()[-3000:])
            self.assertIsNotNone(guest.wait_off(60), guest.text()[-3000:])
            text, status = guest.screen_of("again")
            self.assertEqual(status, 1)
            self.assertIn(COMPLETE, text)
            self.assertNotIn("Error:", text[text.index(COMPLETE):])
            self.assertNotIn("@@ replug=failed", guest.text())
            port = guest.values().get("port", "?")
            asked_what = matrix.question_of(text)
        finally:
            if guest is not None:
                guest.close()
            report = sim.stop()
            work.remove()
        self.assertTrue(report["imageMatches"], "the download does not match the image")
        self.assertEqual(report["version"], "2.57")
        return port, asked_what, time.monotonic() - start

    def run_kind(self, kind):
        for moment_name, moment in matrix.MOMENTS:
            with self.subTest(interruption=kind, moment=moment):
                port, asked, seconds = self.run_row(kind, moment)
                rows.append((kind, moment_name, port, asked, seconds))
                print("  %-7s %-26s second run on %-13s asked: %-45s %.1f s"
                      % (kind, moment_name, port, asked, seconds), flush=True)

    def test_killed(self):
        self.run_kind("killed")

    def test_pulled(self):
        self.run_kind("pulled")


if __name__ == "__main__":
    unittest.main()
