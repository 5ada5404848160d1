"""Self-tests of the device simulator: a small client of its own opens the
simulator's port with termios, speaks the device's two languages and checks
the answers byte for byte. Nothing of the program's code is used."""
import os
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import json
import unittest

TLXSIM = os.environ["TLXSIM"]
IMAGE = os.path.join(os.environ["TLX_SOURCE_DIR"], "firmware", "images", "VEL2346-2.57.img")
RATES = {19200: termios.B19200, 115200: termios.B115200, 9600: termios.B9600}


def packet(data):
    return bytes([len(data) + 2, sum(data) & 0xFF]) + bytes(data)


class Client:
    def __init__(self, *options):
        self.dir = tempfile.mkdtemp(prefix="tlxsimtest.")
        self.report = os.path.join(self.dir, "report.json")
        self.proc = subprocess.Popen([TLXSIM, "--report", self.report] + list(options),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.path = self.proc.stdout.readline().decode().strip()
        self.fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY)
        self.rate(19200)

    def rate(self, baud):
        attrs = termios.tcgetattr(self.fd)
        attrs[0] = 0
        attrs[1] = 0
        attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
        attrs[3] = 0
        attrs[4] = attrs[5] = RATES[baud]
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        time.sleep(0.02)

    def send(self, data):
        os.write(self.fd, data)

    def read(self, count=None, timeout=1.0):
        """Everything that comes until `count` bytes or a quiet `timeout`."""
        got = b""
        deadline = time.monotonic() + timeout
        while count is None or len(got) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                break
            got += os.read(self.fd, 4096)
            if count is None:
                deadline = time.monotonic() + 0.2
        return got

    def read_for(self, seconds):
        """Everything that comes within `seconds`, however it comes."""
        got = b""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return got
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                got += os.read(self.fd, 4096)

    def close(self):
        os.close(self.fd)
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        with open(self.report) as f:
            return json.load(f)


class Application(unittest.TestCase):
    def test_version_reply(self):
        c = Client()
        c.send(b"^V$")
        self.assertEqual(c.read(), b'^=V "VEL2346" 2.56,68,10,1F$')
        c.close()

    def test_reply_without_identity_after_empty_messages(self):
        c = Client("--no-identity", "--no-name", "--version", "2.57.03b", "--pre-message", "", "--pre-message", "+")
        c.send(b"^V$")
        self.assertEqual(c.read(), b'^$^+$^=V "" 2.57.03b(Beta)$')
        c.close()

    def test_version_letters_as_the_updater_shows_them(self):
        # The letter code counts from 1 for "a"; past "z" it stands for the
        # character it adds up to, and one that is no printable character
        # is "?". The reply and the report say the same.
        cases = [
            ("0x02390001", "2.57a"),
            ("0x0239031A", "2.57.03z(Beta)"),
            ("0x0239001B", "2.57{"),
            ("0x0239001E", "2.57~"),
            ("0x0239001F", "2.57?"),
            ("0x023903A0", "2.57.03?(Beta)"),
            ("0x023900C0", "2.57 "),
            ("0x023900FF", "2.57_"),
        ]
        for given, shown in cases:
            with self.subTest(given):
                c = Client("--version", given)
                c.send(b"^V$")
                self.assertEqual(c.read(), b'^=V "VEL2346" ' + shown.encode() + b",68,10,1F$")
                self.assertEqual(c.close()["version"], shown)

    def test_wrong_rate_is_noise(self):
        c = Client()
        c.rate(115200)
        c.send(b"^V$")
        self.assertEqual(c.read(timeout=0.5), b"")
        report = c.close()
        self.assertEqual(report["versionQueries"], 0)
        self.assertEqual(report["noiseReceived"], 3)


class IdentitySwap(unittest.TestCase):
    """--swap-identity: another unit takes the cable's place after the Nth
    identity reply, version replies and BootInfo replies counted together."""

    def test_next_replies_of_both_sides_carry_the_other_identity(self):
        c = Client("--swap-identity", "2,56,1,RK510")
        c.send(b"^V$")
        self.assertEqual(c.read(), b'^=V "VEL2346" 2.56,68,10,1F$')
        c.send(b"^BOOTL$^BOOTL$^BOOTL$")
        time.sleep(0.1)
        c.rate(115200)
        c.send(b"\x03\x26\x26")
        reply = c.read(1 + 67)
        self.assertEqual(reply[0], 0xCC)
        self.assertEqual(reply[3 + 2:3 + 4], (68).to_bytes(2, "little"), "the 2nd reply is still the first unit's")
        c.send(b"\xcc\x03\x26\x26")
        reply = c.read(1 + 67)
        info = bytearray(65)
        info[0:2] = (0x0800).to_bytes(2, "little")
        info[2:4] = (56).to_bytes(2, "little")
        info[6:8] = (1).to_bytes(2, "little")
        info[28:32] = (0x02380000).to_bytes(4, "little")
        info[32:37] = b"RK510"
        self.assertEqual(reply, b"\xcc" + packet(info))
        c.send(b"\xcc\x03\x25\x25")
        time.sleep(0.01)
        c.rate(19200)
        self.assertEqual(c.read(), b'\xcc^=V "RK510" 2.56,56,1,1F$')
        report = c.close()
        self.assertEqual(report["identityReplies"], 4)

    def test_bad_values_are_refused(self):
        cases = ["", "2", "2,56,1", "0,56,1,X", "-1,56,1,X", "2,65536,1,X", "2,56,x1,X", "2, 56,1,X", "2,,1,X"]
        for value in cases:
            with self.subTest(value=value):
                proc = subprocess.run([TLXSIM, "--swap-identity", value, "--exit-after", "5"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=3)
                self.assertIn("bad value '%s' for --swap-identity: N,FAMILY,PCB,NAME is expected" % value,
                              proc.stderr.decode())
                self.assertEqual(proc.stdout, b"")
                self.assertGreater(proc.returncode, 0)


class BootLoader(unittest.TestCase):
    def enter(self, *options):
        c = Client(*options)
        c.send(b"^BOOTL$^BOOTL$^BOOTL$")
        time.sleep(0.1)
        c.rate(115200)
        return c

    def test_information_query_new_layout(self):
        c = self.enter()
        c.send(b"\x00" * 8 + b"\x03\x26\x26")
        reply = c.read(1 + 67)
        self.assertEqual(reply[0], 0xCC)
        info = bytearray(65)
        info[0:2] = (0x0800).to_bytes(2, "little")
        info[2:4] = (68).to_bytes(2, "little")
        info[6:8] = (10).to_bytes(2, "little")
        info[28:32] = (0x02380000).to_bytes(4, "little")
        info[32:39] = b"VEL2346"
        self.assertEqual(reply[1:], packet(info))
        c.send(b"\xcc")
        c.close()

    def test_information_query_older_layout(self):
        c = Client("--start-in-bootloader", "--bootinfo-old")
        c.rate(115200)
        c.send(b"\x03\x26\x26")
        reply = c.read(1 + 47)
        info = bytearray(45)
        info[8:12] = (0x02380000).to_bytes(4, "little")
        info[12:19] = b"VEL2346"
        self.assertEqual(reply, b"\xcc" + packet(info))
        c.close()

    def test_command_status_and_nak(self):
        c = Client("--start-in-bootloader", "--fail-start-once")
        c.rate(115200)
        start = bytes([0x21, 0, 0, 0x20, 0, 0, 2, 0x3E, 0x3C, 1, 2, 3, 4, 5, 6, 7])
        c.send(packet(start))
        self.assertEqual(c.read(1), b"\xcc")
        c.send(b"\x03\x23\x23")
        self.assertEqual(c.read(4), b"\xcc\x03\x44\x44")
        c.send(b"\xcc")
        c.send(packet(start))
        self.assertEqual(c.read(1), b"\xcc")
        c.send(b"\x03\x23\x23")
        self.assertEqual(c.read(4), b"\xcc\x03\x40\x40")
        c.send(b"\xcc")
        c.send(b"\x03\x23\x24")    # bad checksum
        self.assertEqual(c.read(1), b"\x33")
        report = c.close()
        self.assertEqual(report["downloadStarts"], 2)
        self.assertEqual(report["naksSent"], 1)

    def test_older_layout_name_fills_all_33_bytes(self):
        c = Client("--start-in-bootloader", "--bootinfo-old", "--name", "N" * 33)
        c.rate(115200)
        c.send(b"\x03\x26\x26")
        reply = c.read(1 + 47)
        info = bytearray(45)
        info[8:12] = (0x02380000).to_bytes(4, "little")
        info[12:45] = b"N" * 33
        self.assertEqual(reply, b"\xcc" + packet(info))
        c.close()

    def test_reply_sent_while_the_port_is_at_another_rate_is_noise(self):
        c = Client("--start-in-bootloader", "--boot-delay-ms", "50", "--dsp-banks", "0")
        c.rate(115200)
        c.send(b"\x03\x25\x25")    # the port stays at 115200: the 19200 reply arrives garbled
        reply = c.read(timeout=0.6)
        version = b'^=V "VEL2346" 2.56,68,10,1F$'
        self.assertEqual(reply, b"\xcc" + b"\x00" * len(version))
        self.assertEqual(c.close()["noiseSent"], len(version))

    def test_failed_download_keeps_the_old_version(self):
        c = Client("--start-in-bootloader", "--fail-record", "2", "--boot-delay-ms", "50",
                   "--dsp-start-ms", "20", "--dsp-step-ms", "20")
        c.rate(115200)
        start = bytes([0x21, 0, 0, 0x20, 0, 0, 2, 0x3E, 0x3C, 1, 2, 3, 4, 5, 6, 7])
        for data, status in ((start, 0x40), (bytes([0x24, 1, 2, 3]), 0x40), (bytes([0x24, 4, 5, 6]), 0x44)):
            c.send(packet(data))
            self.assertEqual(c.read(1), b"\xcc")
            c.send(b"\x03\x23\x23")
            self.assertEqual(c.read(4), b"\xcc" + packet([status]))
            c.send(b"\xcc")
        c.send(b"\x03\x25\x25")
        time.sleep(0.01)
        c.rate(19200)
        # No DSP progress and no ready message after a refused record.
        self.assertEqual(c.read(timeout=0.8), b'\xcc^=V "VEL2346" 2.56,68,10,1F$')
        report = c.close()
        self.assertFalse(report["downloadComplete"])
        self.assertEqual(report["recordsAccepted"], 1)

    def test_ack_after_filler_and_reset_to_application(self):
        c = Client("--start-in-bootloader", "--ack-with-zero", "--boot-delay-ms", "50", "--dsp-start-ms", "20",
                   "--dsp-step-ms", "20")
        c.rate(115200)
        c.send(bytes(packet([0x24, 9, 9, 9])))
        self.assertEqual(c.read(2), b"\x00\xcc")
        c.send(b"\x03\x25\x25")
        time.sleep(0.01)
        c.rate(19200)
        self.assertEqual(c.read(), b"\x00\xcc" + b'^=V "VEL2346" 2.57,68,10,1F$'
                         + b"".join(b"^!100,%d,%d$" % (bank, step) for bank in (1, 2, 3) for step in range(6))
                         + b"^=P$")
        c.close()


    def test_boot_loader_stops_the_dsp_progress(self):
        # Entering the boot loader while the restarted application reports
        # its DSP update: the boot loader speaks alone from then on.
        c = Client("--start-in-bootloader", "--boot-delay-ms", "50", "--dsp-start-ms", "20",
                   "--dsp-step-ms", "100")
        c.rate(115200)
        c.send(bytes(packet([0x24, 9, 9, 9])))
        self.assertEqual(c.read(1), b"\xcc")
        c.send(b"\x03\x25\x25")
        time.sleep(0.01)
        c.rate(19200)
        first = b'\xcc^=V "VEL2346" 2.57,68,10,1F$^!100,1,0$'
        self.assertEqual(c.read(len(first)), first)
        c.send(b"^BOOTL$^BOOTL$^BOOTL$")
        time.sleep(0.1)
        c.rate(115200)
        # At most the message that was under way when the command came.
        self.assertLessEqual(c.read_for(0.7).count(b"!100"), 1)
        c.send(b"\x03\x26\x26")
        reply = c.read(1 + 67)
        self.assertEqual(reply[0], 0xCC)
        self.assertEqual(reply[1:3], bytes([67, sum(reply[3:]) & 0xFF]))
        c.send(b"\xcc")
        self.assertEqual(c.read_for(0.5), b"")
        c.close()

class Download(unittest.TestCase):
    def test_report_matches_the_image(self):
        with open(IMAGE, "rb") as f:
            image = f.read()
        c = Client("--start-in-bootloader", "--image", IMAGE, "--dsp-banks", "0")
        c.rate(115200)
        buffer = bytearray(256)
        start = bytes([0x21]) + int.from_bytes(image[32:36], "little").to_bytes(4, "big") \
            + int.from_bytes(image[28:32], "little").to_bytes(4, "big") + image[44:51]
        buffer[0:16] = start
        packets = [bytes(start)]
        at = 84
        for _ in range(int.from_bytes(image[24:28], "little")):
            length = int.from_bytes(image[at:at + 2], "little")
            buffer[0] = 0x24
            buffer[1:length - 2] = image[at + 2:at + length - 1]
            packets.append(bytes(buffer[:length + 1]))
            at += length
        for data in packets:
            c.send(packet(data))
            self.assertEqual(c.read(1), b"\xcc")
            c.send(b"\x03\x23\x23")
            self.assertEqual(c.read(4), b"\xcc\x03\x40\x40")
            c.send(b"\xcc")
        report = c.close()
        self.assertTrue(report["imageMatches"])
        self.assertEqual(report["recordsAccepted"], 657)

    def test_report_names_the_first_wrong_record(self):
        with open(IMAGE, "rb") as f:
            image = f.read()
        c = Client("--start-in-bootloader", "--image", IMAGE)
        c.rate(115200)
        start = bytes([0x21]) + int.from_bytes(image[32:36], "little").to_bytes(4, "big") \
            + int.from_bytes(image[28:32], "little").to_bytes(4, "big") + image[44:51]
        length = int.from_bytes(image[84:86], "little")
        record = bytearray([0x24]) + image[86:84 + length - 1] + bytes(3)
        record[10] ^= 0x01    # one bit wrong in the first record
        for data in (start, bytes(record)):
            c.send(packet(data))
            self.assertEqual(c.read(1), b"\xcc")
            c.send(b"\x03\x23\x23")
            self.assertEqual(c.read(4), b"\xcc\x03\x40\x40")
            c.send(b"\xcc")
        report = c.close()
        self.assertTrue(report["startPacketMatches"])
        self.assertEqual(report["firstMismatchedRecord"], 1)
        self.assertFalse(report["imageMatches"])

    def test_power_cut_during_a_download_keeps_the_flash_incomplete(self):
        c = Client("--start-in-bootloader", "--interrupt", "power@start", "--restore-after-ms", "300",
                   "--boot-delay-ms", "50")
        c.rate(115200)
        start = bytes([0x21, 0, 0, 0x20, 0, 0, 2, 0x3E, 0x3C, 1, 2, 3, 4, 5, 6, 7])
        c.send(packet(start))
        self.assertEqual(c.read(1), b"\xcc")
        c.send(b"\x03\x23\x23")
        self.assertEqual(c.read(4), b"\xcc\x03\x40\x40")
        c.send(b"\xcc")
        self.assertEqual(c.proc.stdout.readline(), b"moment start\n")
        # Without power nothing is answered.
        c.send(b"\x03\x26\x26")
        self.assertEqual(c.read(timeout=0.2), b"")
        self.assertEqual(c.proc.stdout.readline(), b"restored\n")
        # Back in the boot loader, which a reset does not leave.
        c.send(b"\x03\x26\x26")
        self.assertEqual(c.read(1 + 67)[0], 0xCC)
        c.send(b"\xcc\x03\x25\x25")
        time.sleep(0.2)
        c.send(b"\x03\x26\x26")
        self.assertEqual(c.read(1 + 67)[:2], b"\xcc\xcc")    # the reset's ACK, then the query's
        report = c.close()
        self.assertEqual(report["mode"], "bootloader")
        self.assertEqual(report["version"], "2.56")

    def test_power_cut_after_a_complete_download_starts_the_new_application(self):
        c = Client("--start-in-bootloader", "--interrupt", "power@record:1", "--restore-after-ms", "300",
                   "--dsp-banks", "0")
        c.rate(115200)
        c.send(packet([0x24, 1, 2, 3]))    # without --image one record completes a download
        self.assertEqual(c.read(1), b"\xcc")
        c.send(b"\x03\x23\x23")
        self.assertEqual(c.read(4), b"\xcc\x03\x40\x40")
        c.send(b"\xcc")
        c.rate(19200)
        self.assertEqual(c.proc.stdout.readline(), b"moment record:1\n")
        self.assertEqual(c.proc.stdout.readline(), b"restored\n")
        self.assertEqual(c.read(), b'^=V "VEL2346" 2.57,68,10,1F$^=P$')
        self.assertEqual(c.close()["mode"], "application")

    def test_unplug_after_record(self):
        c = Client("--start-in-bootloader", "--unplug-after-record", "1")
        c.rate(115200)
        c.send(packet([0x24, 1, 2, 3]))
        self.assertEqual(c.read(1), b"\xcc")
        c.send(b"\x03\x23\x23")
        self.assertEqual(c.read(4), b"\xcc\x03\x40\x40")
        time.sleep(0.2)
        with self.assertRaises(OSError):
            os.write(c.fd, b"\x00")
            os.read(c.fd, 1)
        self.assertEqual(c.close()["mode"], "unplugged")


def limit_memory():
    """In the child: a runaway read fails at 1 GiB instead of filling the machine."""
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tlxsimargs.")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def file(self, name, content=b""):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def test_bad_invocations_end_at_once_with_a_message(self):
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        missing = os.path.join(self.dir, "no-such-dir")
        plain = self.file("plain.txt", b"keep me\n")
        big = self.file("big.img", bytes(1024 * 1024 + 1))
        bad_line = self.file("bad-line.scn", b"# a comment\nfail-record 5x\n")
        no_value = self.file("no-value.scn", b"name\npace\n")
        cases = [
            # Files: each refused before anything blocks or grows.
            (["--image", self.dir], "--image %s: cannot read: not a regular file (a directory)" % self.dir),
            (["--image", fifo], "--image %s: cannot read: not a regular file (a FIFO)" % fifo),
            (["--image", "/dev/zero"], "--image /dev/zero: cannot read: not a regular file (a character device)"),
            (["--image", big], "larger than the limit of 1048576 bytes"),
            (["--image", os.path.join(missing, "x.img")], "No such file or directory"),
            (["--report", os.path.join(missing, "r.json")],
             "--report %s: cannot write: No such file or directory" % os.path.join(missing, "r.json")),
            (["--report", self.dir], "--report %s: cannot write" % self.dir),
            (["--log", os.path.join(missing, "l.log")],
             "--log %s: cannot open for writing: No such file or directory" % os.path.join(missing, "l.log")),
            (["--log", fifo], "--log %s: cannot open for writing: a FIFO that nobody reads" % fifo),
            (["--pty-file", os.path.join(missing, "pty")], "--pty-file %s: cannot write" % os.path.join(missing, "pty")),
            (["--flash-out", os.path.join(missing, "f.bin")], "--flash-out %s: cannot open" % os.path.join(missing, "f.bin")),
            (["--link", plain], "--link %s: exists and is not a symbolic link" % plain),
            (["--report", ""], "bad value '' for --report: a file name is expected"),
            (["--scenario", "/dev/zero"], "--scenario /dev/zero: cannot read: not a regular file"),
            (["--scenario", fifo], "--scenario %s: cannot read: not a regular file (a FIFO)" % fifo),
            (["--scenario", bad_line], "%s:2: bad value '5x' for --fail-record" % bad_line),
            (["--scenario", no_value], "%s:1: --name needs a value" % no_value),
            # Numbers: range, sign, trailing characters, wrap-around, not-a-number.
            (["--fail-record", "-5"], "bad value '-5' for --fail-record: a whole number from 1 to 2147483647"),
            (["--fail-record", "0"], "bad value '0' for --fail-record"),
            (["--no-ack-record", "12x"], "bad value '12x' for --no-ack-record"),
            (["--unplug-after-record", "4294967297"], "bad value '4294967297' for --unplug-after-record"),
            (["--latency-ms", "-1"], "bad value '-1' for --latency-ms: a whole number from 0 to 2147483647"),
            (["--reply-delay-ms", "1e3"], "bad value '1e3' for --reply-delay-ms"),
            (["--dsp-banks", "4294967296"], "bad value '4294967296' for --dsp-banks"),
            (["--dsp-silent-after-bank", "-1"], "bad value '-1' for --dsp-silent-after-bank"),
            (["--packet-timeout-ms", " 5"], "bad value ' 5' for --packet-timeout-ms"),
            (["--unplug-after-ms", "-1"], "bad value '-1' for --unplug-after-ms"),
            (["--interrupt", "power@record:0"], "bad value 'power@record:0' for --interrupt: WHAT@MOMENT is expected"),
            (["--interrupt", "power@record:5x"], "bad value 'power@record:5x' for --interrupt"),
            (["--interrupt", "zap@start"], "bad value 'zap@start' for --interrupt"),
            (["--interrupt", "power"], "bad value 'power' for --interrupt"),
            (["--interrupt", "hold@later"], "bad value 'hold@later' for --interrupt"),
            (["--restore-after-ms", "600001"], "bad value '600001' for --restore-after-ms: a whole number from 0 to 600000"),
            (["--answer-info-from", "0"], "bad value '0' for --answer-info-from"),
            (["--family", "70000"], "bad value '70000' for --family: a whole number from 0 to 65535"),
            (["--pcb", "65536"], "bad value '65536' for --pcb"),
            (["--layout-word", "0x10000"], "bad value '0x10000' for --layout-word"),
            (["--option-word", "100000000"], "bad value '100000000' for --option-word: a hexadecimal number from 0 to FFFFFFFF"),
            (["--option-word", "-1"], "bad value '-1' for --option-word"),
            (["--fail-code", "100"], "bad value '100' for --fail-code: a hexadecimal number from 0 to FF"),
            (["--seed", "-1"], "bad value '-1' for --seed: a whole number from 0 to 4294967295"),
            (["--seed", "12x"], "bad value '12x' for --seed"),
            (["--flip-rate", "nan"], "bad value 'nan' for --flip-rate: a number from 0 to 1"),
            (["--drop-rate", "1.5"], "bad value '1.5' for --drop-rate"),
            (["--drop-rate", "-0.1"], "bad value '-0.1' for --drop-rate"),
            (["--exit-after", "inf"], "bad value 'inf' for --exit-after"),
            (["--exit-after", ""], "bad value '' for --exit-after"),
            (["--version", "4294967298.0"], "bad value '4294967298.0' for --version"),
            (["--version", "0x100000000"], "bad value '0x100000000' for --version"),
            (["--new-version", "2.57b9"], "bad value '2.57b9' for --new-version"),
            (["--rx-noise", "loud"], "bad value 'loud' for --rx-noise: garble or drop"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                start = time.monotonic()
                proc = subprocess.Popen([TLXSIM] + args + ["--exit-after", "5"], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, preexec_fn=limit_memory)
                try:
                    out, err = proc.communicate(timeout=3)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.communicate()
                    self.fail("still running after 3 s")
                elapsed = time.monotonic() - start
                self.assertIn(message, err.decode())
                self.assertEqual(out, b"", "no pty path for a refused invocation")
                self.assertGreater(proc.returncode, 0)
                self.assertLess(elapsed, 1.0)
        with open(plain, "rb") as f:
            self.assertEqual(f.read(), b"keep me\n", "--link leaves a file that is not a link alone")

    def test_good_invocation_starts_and_tidies_up(self):
        link = os.path.join(self.dir, "port")
        os.symlink("/nonexistent", link)    # a stale link from an earlier run is replaced
        pty_file = os.path.join(self.dir, "pty.txt")
        report = os.path.join(self.dir, "report.json")
        scenario = self.file("ok.scn", b"fail-record 1  # boundary\nlatency-ms=0\n")
        proc = subprocess.Popen([TLXSIM, "--image", IMAGE, "--report", report, "--log", os.path.join(self.dir, "l.log"),
                                 "--pty-file", pty_file, "--link", link, "--flash-out", os.path.join(self.dir, "f.bin"),
                                 "--scenario", scenario, "--family", "65535", "--pcb", "0", "--option-word", "FFFFFFFF",
                                 "--fail-code", "FF", "--layout-word", "0xFFFF", "--seed", "4294967295",
                                 "--flip-rate", "0", "--drop-rate", "1", "--unplug-after-ms", "100000",
                                 "--dsp-silent-after-bank", "0", "--exit-after", "10"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            ready, _, _ = select.select([proc.stdout], [], [], 3)
            self.assertTrue(ready, "no pty path within 3 s")
            path = proc.stdout.readline().decode().strip()
            self.assertTrue(path.startswith("/dev/"), path)
            with open(pty_file) as f:
                self.assertEqual(f.read(), path + "\n")
            self.assertEqual(os.readlink(link), path)
            self.assertTrue(os.path.exists(report))
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(10)
            err = proc.stderr.read().decode()
            proc.stdout.close()
            proc.stderr.close()
        self.assertEqual(proc.returncode, 0, err)
        self.assertFalse(os.path.lexists(link), "the link is removed at exit")

    def test_values_are_taken_as_given(self):
        scenario = os.path.join(self.dir, "identity.scn")
        with open(scenario, "w") as f:
            f.write('# identity\n--name  "A B"\nversion=2.57.03b\n')
        c = Client("--scenario", scenario, "--family", "65535", "--pcb", "0", "--option-word", "0xffffffff")
        try:
            c.send(b"^V$")
            self.assertEqual(c.read(), b'^=V "A B" 2.57.03b(Beta),65535,0,FFFFFFFF$')
        finally:
            c.close()

    def test_empty_reply_text_is_sent(self):
        c = Client("--reply-text", "")
        try:
            c.send(b"^V$")
            self.assertEqual(c.read(), b"^$")
        finally:
            c.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
