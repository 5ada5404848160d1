"""The whole program on real Linux serial drivers: tlxup, statically
linked, inside a QEMU guest, on the kernel's 8250 driver (an emulated
16550, the guest's ttyS1) and on usb-serial's ftdi_sio (an emulated FTDI
FT232 on xHCI, the guest's ttyUSB0), each wired to tlxsim on the host.

The guest's screens are compared as the end-to-end tests compare them (their
texts and checks come from tests/e2e), and so are the simulator's reports.
Times are the host's: the emulation adds about 20 % to the guest's work, so
the bounds here are the end-to-end ones with that margin. One test per
scenario (`-k NAME`); tests/vm/CMakeLists.txt lists them. Each prints one
line with its time.
"""
import json
import os
import re
import sys
import time
import unittest

sys.dont_write_bytecode = True    # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import vm  # noqa: E402

os.environ.setdefault("TLXUP", vm.TLXUP_STATIC)    # what the e2e modules read at import
import fault_matrix_test as matrix  # noqa: E402
import safety_test as safety  # noqa: E402
import update_test as e2e  # noqa: E402
from harness import Sim  # noqa: E402

BANNER, FOUND, NEWER_QUESTION, PROMPT = e2e.BANNER, e2e.FOUND, e2e.NEWER_QUESTION, e2e.PROMPT
progress, dsp, lost, MISMATCH = e2e.progress, e2e.dsp, e2e.lost, e2e.MISMATCH
NOT_MATCHING = "A Tolvex device was found, but it does not match this firmware."
NONE_UPDATABLE = "\n\nNo updatable Tolvex devices found.\n"
# The emulation's share of a bound that the program's own waits make.
EMULATION = 1.25
SLACK = 3.0
USB = "/dev/ttyUSB0"
CBAUD, B57600 = 0o10017, 0o10001
LATENCY = "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer"


class Guests(unittest.TestCase):
    def setUp(self):
        self.work = vm.Workdir()
        self.sims = []
        self.guest = None
        self.started = time.monotonic()

    def tearDown(self):
        if self.guest:
            self.guest.close()
        for sim in self.sims:
            try:
                sim.stop()
            except Exception:
                pass
        self.work.remove()
        print("\n%s: %.1f s" % (self.id().split(".")[-1], time.monotonic() - self.started))

    def sim(self, *options, dsp=e2e.FAST_DSP):
        sim = Sim(self.work.path, "sim%d" % len(self.sims),
                  list(options) + list(dsp) + ["--exit-after", "600"], image=e2e.IMAGE)
        self.sims.append(sim)
        return sim

    def boot(self, script, serial=(), ftdi=None, limit=120, machine="x86_64"):
        missing = vm.assets_missing(machine)
        if missing:
            self.fail(missing)
        self.guest = vm.Guest(self.work.path, script, serial=[s.path for s in serial],
                              ftdi=ftdi.path if ftdi else None, limit=limit, machine=machine)
        return self.guest

    def expect(self, name, text, timeout=60):
        """Waits for `text` on the screen of the run named `name`."""
        self.assertTrue(self.guest.wait_for_screen(name, text, timeout),
                        "waited for %r in %s; console:\n%s\nQEMU: %s"
                        % (text, name, self.guest.text()[-3000:], self.guest.errors()))

    def finish(self, timeout=60):
        """Waits for the guest to power off; returns the whole console."""
        status = self.guest.wait_off(timeout)
        self.assertIsNotNone(status, "the guest did not power off; console:\n%s\nQEMU: %s"
                             % (self.guest.text()[-3000:], self.guest.errors()))
        text = self.guest.text()
        self.assertIn("@@ guest done 0", text, text[-3000:])
        for trouble in ("@@ insmod", "@@ no ttyUSB0", "=failed", "@@ watchdog"):
            self.assertNotIn(trouble, text, text[-3000:])
        return text

    def screen(self, name):
        text, status = self.guest.screen_of(name)
        self.assertIsNotNone(text, "no screen %r; console:\n%s" % (name, self.guest.text()[-3000:]))
        self.assertEqual(status, 1, "tlxup's exit status")
        return text

    def answer_and_finish(self, name, question=NEWER_QUESTION):
        """At the question: Y, then a key at the exit prompt."""
        self.expect(name, question, 60)
        self.guest.type("y")
        self.expect(name, PROMPT, 120)
        self.exit_key(name)

    def exit_key(self, name):
        """One key at the exit prompt of the run named `name`, which then
        ends. Should it not, the guest's watchdog shows where the program
        waits (its wait channel, stack and the console's settings) before
        the case fails."""
        self.guest.type("q")
        if not self.guest.wait_for_screen(name, "\n@@end %s " % name, 10):
            self.guest.wait_for("@@ watchdog done", 180)
            self.fail("no end 10 s after the exit key; console:\n%s" % self.guest.text()[-4000:])

    def assert_whole_update(self, sim, screen):
        self.assertEqual(screen, BANNER + "\nCOM1: " + FOUND + NEWER_QUESTION + "Y\n" + progress() + dsp()
                         + PROMPT + "\n")
        report = sim.stop()
        e2e.Update.assert_download(self, report)
        self.assertEqual((report["bootCommandsAt19200"], report["bootCommandsAtOtherRates"]), (3, 0))
        self.assertEqual(report["resets"], 1)
        self.assertEqual(report["version"], "2.57")

    # The whole update, on each driver.
    def whole_update(self, port, usb):
        sim = self.sim()
        self.boot("TLXUP_PORTS=%s run update tlxup 1\n" % port,
                  serial=[] if usb else [sim], ftdi=sim if usb else None)
        self.answer_and_finish("update")
        self.finish()
        self.assert_whole_update(sim, self.screen("update"))

    def test_whole_update_16550(self):
        self.whole_update("/dev/ttyS1", False)

    def test_whole_update_ftdi(self):
        self.whole_update(USB, True)

    # COM numbers without TLXUP_PORTS.
    def test_default_ports_16550_alone(self):
        """The console (ttyS0) and the placeholders (ttyS2, ttyS3) take no
        COM number: ttyS1 is COM1, and COM2 to COM16 do not exist."""
        sim = self.sim("--family", "69")
        self.boot("run scan tlxup </dev/null\n", serial=[sim])
        self.finish()
        self.assertEqual(self.screen("scan"), BANNER + "\nCOM1: " + NOT_MATCHING
                         + "".join("\nCOM%d: Could not open port." % n for n in range(2, 17))
                         + NONE_UPDATABLE + PROMPT + "\n")
        self.assertGreaterEqual(sim.stop()["versionQueries"], 1)

    def test_default_ports_with_adapter(self):
        """The adapter comes first: ttyUSB0 is COM1, ttyS1 COM2."""
        adapter = self.sim("--family", "69")
        uart = self.sim()
        self.boot("run scan tlxup </dev/null\n", serial=[uart], ftdi=adapter)
        self.finish()
        self.assertEqual(self.screen("scan"), BANNER + "\nCOM1: " + NOT_MATCHING + "\nCOM2: " + FOUND
                         + NEWER_QUESTION + PROMPT + "\n")
        self.assertGreaterEqual(adapter.stop()["versionQueries"], 1)
        self.assertGreaterEqual(uart.stop()["versionQueries"], 1)

    # What the program leaves on the port.
    def test_low_latency_while_open(self):
        """The adapter's latency timer is 1 ms while tlxup has the port, and
        what it was before once tlxup has ended."""
        sim = self.sim()
        self.boot(HOLD + "echo 10 >%(l)s\nsay before \"$(cat %(l)s)\"\nhold %(p)s\n"
                  "say during \"$(cat %(l)s)\"\nrelease\nsay after \"$(cat %(l)s)\"\n" % {"l": LATENCY, "p": USB},
                  ftdi=sim)
        self.finish()
        values = self.guest.values()
        self.assertEqual((values.get("before"), values.get("during"), values.get("after")), ("10", "1", "10"),
                         self.guest.text()[-3000:])
        self.assertIn("COM1: " + FOUND.strip(), values.get("held", ""))

    def test_port_settings_restored(self):
        """Line settings (stty: rate, flags, characters) and the UART's flags
        are as they were before tlxup, on both drivers, after a detection
        and after a whole update."""
        adapter = self.sim()
        uart = self.sim()
        script = ""
        for port in ("/dev/ttyS1", USB):
            name = os.path.basename(port)
            script += ("stty -F %(p)s 57600 -icrnl -echo\n"
                       "say %(n)s.before \"$(stty -g -F %(p)s) $(cat /sys/class/tty/%(n)s/flags 2>/dev/null)\"\n"
                       "TLXUP_PORTS=%(p)s run %(n)s.detect tlxup 1 </dev/null\n"
                       "say %(n)s.after \"$(stty -g -F %(p)s) $(cat /sys/class/tty/%(n)s/flags 2>/dev/null)\"\n"
                       % {"p": port, "n": name})
        script += ("TLXUP_PORTS=/dev/ttyS1 run update tlxup 1\n"
                   "say ttyS1.update \"$(stty -g -F /dev/ttyS1) $(cat /sys/class/tty/ttyS1/flags)\"\n")
        self.boot(script, serial=[uart], ftdi=adapter)
        self.answer_and_finish("update")
        self.finish()
        values = self.guest.values()
        for name in ("ttyS1", "ttyUSB0"):
            # stty -g: input, output, control and local flags, then the
            # control characters; the rate is in the control flags.
            cflag = int(values[name + ".before"].split(":")[2], 16)
            self.assertEqual(cflag & CBAUD, B57600, values[name + ".before"])
            self.assertIn(FOUND, self.screen(name + ".detect"))
            self.assertEqual(values[name + ".after"], values[name + ".before"], name)
        self.assertEqual(values["ttyS1.update"], values["ttyS1.before"])
        self.assert_whole_update(uart, self.screen("update"))

    # The adapter pulled out, and plugged back.
    def pulled(self, at, sim, question_again):
        """Runs tlxup on the adapter, pulls the adapter when `at` is on the
        screen, plugs it back after the exit prompt's key; then a second run
        does the whole update (after `question_again`). Returns (first
        screen, seconds from the pull to the exit prompt, second screen)."""
        self.boot("TLXUP_PORTS=%s run pulled tlxup 1\n"
                  "wait_host replugged\n"
                  "wait_until 20 test -e %s || say replug failed\n"
                  "TLXUP_PORTS=%s run again tlxup 1\n" % (USB, USB, USB), ftdi=sim, limit=180)
        self.expect("pulled", NEWER_QUESTION)
        self.guest.type("y")
        self.expect("pulled", at, 60)
        self.assertEqual(self.guest.unplug_adapter(), "")
        pulled = time.monotonic()
        self.expect("pulled", PROMPT, 60)
        waited = time.monotonic() - pulled
        self.exit_key("pulled")
        self.assertEqual(self.guest.plug_adapter(), "")
        self.guest.type("replugged\n")
        self.answer_and_finish("again", question_again)
        self.finish()
        self.assertNotIn("@@ replug=failed", self.guest.text())
        return self.screen("pulled"), waited, self.screen("again")

    def test_adapter_pulled_during_download(self):
        sim = self.sim()
        first, waited, again = self.pulled("Updating firmware:  10% complete.", sim, NEWER_QUESTION)
        match = re.fullmatch(re.escape(BANNER + "\nCOM1: " + FOUND + NEWER_QUESTION + "Y\n")
                             + r"\n(\rUpdating firmware: +\d+% complete\.)+"
                             + r"(\nError: Lost\(2-0[123]\) communications with the bootloader, check cables and power\.\n)"
                             + re.escape("\nNo Tolvex device found on COM1.\n" + PROMPT + "\n"), first)
        self.assertIsNotNone(match, first)
        self.assertNotIn("100% complete", first)
        # As with the simulator's unplugging: the lost record's ACK wait,
        # the reset's version wait, detection on the vanished port.
        self.assertLess(waited, 20 * EMULATION, "%.1f s from the pull to the exit prompt" % waited)
        self.assertTrue(again.endswith(progress() + dsp() + PROMPT + "\n"), again[-600:])
        report = sim.stop()
        self.assertTrue(report["imageMatches"])
        self.assertEqual(report["version"], "2.57")
        print("pulled during the download: exit prompt %.1f s after the pull" % waited)

    def test_adapter_pulled_during_dsp_progress(self):
        sim = self.sim(dsp=["--dsp-start-ms", "50", "--dsp-step-ms", "1000"])
        first, waited, again = self.pulled("\rUpdating DSPs: Bank = 1, Complete =  33%", sim,
                                             "\nThe firmware in the VEL2346 matches this update.\n")
        # The download is done: the program follows the DSPs, which it no
        # longer hears, for its 30 s of silence.
        self.assertTrue(re.fullmatch(re.escape(BANNER + "\nCOM1: " + FOUND + NEWER_QUESTION + "Y\n" + progress()
                                               + "\n") + r"(\rUpdating DSPs: Bank = 1, Complete = +\d+%)+"
                                     + re.escape(PROMPT + "\n"), first), first[-600:])
        self.assertGreater(waited, 28)
        self.assertLess(waited, 30 + 3 * EMULATION + SLACK, "%.1f s from the pull to the exit prompt" % waited)
        self.assertTrue(again.endswith(progress() + dsp() + PROMPT + "\n"), again[-600:])
        report = sim.stop()
        self.assertTrue(report["imageMatches"])
        self.assertEqual(report["resets"], 2)
        print("pulled during the DSP progress: exit prompt %.1f s after the pull" % waited)

    # Exclusive use.
    def test_second_program_cannot_open_the_port(self):
        uart = self.sim()
        adapter = self.sim()
        script = ""
        for port in ("/dev/ttyS1", USB):
            name = os.path.basename(port)
            # Its standard error, said apart from the screen.
            script += ("hold %s\nTLXUP_PORTS=%s run %s tlxup 1 </dev/null 2>/tmp/err\n"
                       "say %s.err \"$(cat /tmp/err)\"\nrelease\n" % (port, port, name, name))
        self.boot(HOLD + script, serial=[uart], ftdi=adapter)
        self.finish()
        for port in ("/dev/ttyS1", USB):
            name = os.path.basename(port)
            self.assertEqual(self.screen(name), BANNER + safety.NOT_OPENED)
            self.assertRegex(self.guest.values().get(name + ".err", ""),
                             r"^tlxup: COM1 \(%s\): in use by another program \(PID [0-9]+, tlxup\); "
                             r"close it or keep it off this port$" % re.escape(port))
        self.assertIn("COM1: " + FOUND.strip(), self.guest.values().get("held", ""))

    # Faults whose outcome depends on the driver, on the 16550.
    def fault(self, row):
        name, options, message, bound, asks_again = next(r for r in matrix.FAULTS if r[0] == row)
        sim = self.sim(*options, dsp=["--dsp-banks", "0"])
        serial = [sim]
        script = "TLXUP_PORTS=/dev/ttyS1 run fault tlxup 1\n"
        if not asks_again:
            # The device is left in its boot loader: a clean one behind ttyS2
            # takes the update, as in the end-to-end fault matrix.
            serial.append(self.sim("--start-in-bootloader", dsp=["--dsp-banks", "0"]))
            script += "TLXUP_PORTS=/dev/ttyS2 run clean tlxup 1\n"
        self.boot(script, serial=serial, limit=150)
        self.expect("fault", NEWER_QUESTION, 60)
        self.guest.type("y")
        started = time.monotonic()
        limit = bound * EMULATION + SLACK
        self.expect("fault", message, limit + 30)
        self.expect("fault", message + NEWER_QUESTION if asks_again else PROMPT, 10)
        elapsed = time.monotonic() - started
        self.assertLessEqual(elapsed, limit, "took %.1f s" % elapsed)
        self.assertNotIn(e2e.progress(), self.guest.text())
        if asks_again:
            # Y again brings the same device to the new image.
            self.guest.type("y")
            self.expect("fault", PROMPT, 120)
            self.exit_key("fault")
        else:
            # A key ends it; then the clean device takes the update.
            self.exit_key("fault")
            self.answer_and_finish("clean")
        self.finish()
        faulty = sim.stop()
        clean = serial[-1].stop()
        self.assertTrue(clean["imageMatches"])
        self.assertEqual(clean["version"], "2.57")
        print("%s: %s after %.1f s (bound %.1f s)" % (row, "asked again" if asks_again else "ended", elapsed, limit))
        return self.screen("fault"), faulty

    def test_fault_boot_loader_silent(self):
        screen, report = self.fault("boot loader silent")
        self.assertEqual(screen, BANNER + "\nCOM1: " + FOUND + NEWER_QUESTION + "Y\n"
                         "\nError: No response from the bootloader, check cables and power.\n"
                         "\nNo Tolvex device found on COM1.\n" + PROMPT + "\n")
        # Three unanswered queries and detection's one, no reset; the boot
        # command once at 19200, then after each failed try at 115200.
        self.assertEqual(report["informationQueries"], 3 + 1)
        self.assertEqual(report["resets"], 0)
        self.assertEqual(report["bootCommandsAt19200"] + report["bootCommandsAtOtherRates"], 12)
        # QEMU's UART sends at once, whatever the rate: the simulator reads
        # the last command only after the switch back to 19200, as on a
        # pseudo-terminal.
        self.assertGreaterEqual(report["bootCommandsAtOtherRates"], 6)
        print("boot commands at 19200: %d, at other rates: %d"
              % (report["bootCommandsAt19200"], report["bootCommandsAtOtherRates"]))

    def test_fault_status_0x44_at_a_record(self):
        screen, report = self.fault("status 0x44 at record 300")
        self.assertEqual(screen, BANNER + "\nCOM1: " + FOUND + NEWER_QUESTION + "Y\n" + progress(300, False)
                         + MISMATCH + NEWER_QUESTION + "Y\n" + progress() + PROMPT + "\n")
        self.assertEqual(report["resets"], 2)

    def test_fault_nak(self):
        screen, report = self.fault("NAK at record 1")
        self.assertEqual(screen, BANNER + "\nCOM1: " + FOUND + NEWER_QUESTION + "Y\n" + progress(1, False)
                         + lost(2, 1) + NEWER_QUESTION + "Y\n" + progress() + PROMPT + "\n")
        self.assertEqual(report["resets"], 2)

    # Many devices at once.
    def test_batch_16550_and_ftdi_at_once(self):
        """tlxbatch updates the device behind the adapter (COM1) and the one
        on the UART (COM2) at the same time, by the default mapping."""
        if not os.path.isfile(vm.TLXBATCH_STATIC):
            self.fail("the static tlxbatch is missing: %s" % vm.TLXBATCH_STATIC)
        adapter = self.sim()
        uart = self.sim()
        self.boot("run batch tlxbatch --plain --json /tmp/results.json\nrun results cat /tmp/results.json\n",
                  serial=[uart], ftdi=adapter, limit=240)
        self.finish(240)
        out, status = self.guest.screen_of("batch")
        self.assertEqual(status, 0, out)
        text, _ = self.guest.screen_of("results")
        results = json.loads(text)
        self.assertEqual([(r["port"], r["device"], r["outcome"], r["attempts"], r["versionAfter"]) for r in results],
                         [(1, USB, "updated", 1, "2.57"), (2, "/dev/ttyS1", "updated", 1, "2.57")])
        reports = [adapter.stop(), uart.stop()]
        for report in reports:
            e2e.Update.assert_download(self, report)
            self.assertEqual(report["resets"], 1)
        # At the same time: each download began before the other ended (the
        # two simulators started within a second of each other).
        phases = [r["downloadPhase"] for r in reports]
        self.assertLess(max(p["startMs"] for p in phases), min(p["endMs"] for p in phases) - 1000, phases)
        print("download phases (ms from each simulator's start): %s" % ", ".join(
            "%.0f to %.0f" % (p["startMs"], p["endMs"]) for p in phases))

    # 64-bit ARM.
    def test_aarch64_pl011(self):
        """The arm64 tlxup on an arm64 kernel (QEMU's virt board, software
        emulation of a Cortex-A53) on the kernel's amba-pl011 driver: the
        PL011 (ttyAMA0) is COM1 by the default mapping, the console hvc0
        takes no COM number and is refused when named; a whole update, the
        port's settings as they were before, and a second tlxup refused
        while a first one has the port. QEMU's PL011 does not pass the rate
        on: the simulator takes every byte."""
        sim = self.sim("--ignore-baud")
        self.boot(HOLD + "stty -F /dev/ttyAMA0 57600 -icrnl -echo\n"
                  "say before \"$(stty -g -F /dev/ttyAMA0)\"\n"
                  "say console \"$(cat /sys/class/tty/console/active)\"\n"
                  "run update tlxup 1\n"
                  "say after \"$(stty -g -F /dev/ttyAMA0)\"\n"
                  "run console env TLXUP_PORTS=/dev/hvc0 tlxup 1 </dev/null 2>/tmp/console.err\n"
                  "say console.err \"$(cat /tmp/console.err)\"\n"
                  "hold /dev/ttyAMA0\n"
                  "run second env TLXUP_PORTS=/dev/ttyAMA0 tlxup 1 </dev/null 2>/tmp/second.err\n"
                  "say second.err \"$(cat /tmp/second.err)\"\n"
                  "release\n",
                  serial=[sim], limit=240, machine="aarch64")
        self.answer_and_finish("update")
        self.finish(120)
        values = self.guest.values()
        self.assertEqual(values.get("console"), "hvc0", self.guest.text()[-3000:])
        self.assertEqual(int(values["before"].split(":")[2], 16) & CBAUD, B57600, values["before"])
        self.assertEqual(values["after"], values["before"])
        self.assertEqual(self.screen("console"), BANNER + safety.NOT_OPENED)
        self.assertEqual(values.get("console.err"), "tlxup: COM1 (/dev/hvc0): the kernel's console, never used "
                                                    "as a port; name another device")
        self.assertEqual(self.screen("second"), BANNER + safety.NOT_OPENED)
        self.assertRegex(values.get("second.err", ""),
                         r"^tlxup: COM1 \(/dev/ttyAMA0\): in use by another program \(PID [0-9]+, tlxup\); "
                         r"close it or keep it off this port$")
        self.assertIn("COM1: " + FOUND.strip(), values.get("held", ""))
        self.assert_whole_update(sim, self.screen("update"))
        print("guest's run: %.1f s" % self.guest.elapsed)


# hold PORT: a first tlxup takes PORT and waits at its question (its keys
# come from a pipe that stays open); its screen goes to /tmp/held and is
# said as "held". release: ends it (the pipe closes: no key can come).
HOLD = r"""
hold() {
  mkfifo /tmp/keys
  TLXUP_PORTS=$1 tlxup 1 </tmp/keys >/tmp/held 2>&1 &
  exec 3>/tmp/keys
  wait_until 30 grep -q '(Y,N)' /tmp/held || say hold failed
}
release() {
  exec 3>&-
  wait
  rm -f /tmp/keys
  say held "$(tr '\n' ' ' </tmp/held)"
}
"""

if __name__ == "__main__":
    unittest.main()
