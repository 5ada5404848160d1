// Why a port could not be used: the line on standard error for each
// recorded reason, the group file it names the group from, and the scan
// that says it for each port tried while standard output stays as it was.
#include "app/port_failure.h"
#include "app/port_scan.h"
#include "fake.h"
#include "serial/port_holders.h"
#include "serial/serial.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Builds a failure record the way the port code fills one. It is zeroed first, then each text is
// copied by CopyFailureText, bounded by its own field's size. The defaults give an empty path, PID
// 0, no holder and no group.
PortOpenFailure Failure(int reason, const char* path = "", int pid = 0, const char* holder = "",
                        const char* group = "")
{
    PortOpenFailure failure = {};
    failure.reason = reason;
    failure.holderPid = pid;
    CopyFailureText(path, failure.path, sizeof failure.path);
    CopyFailureText(holder, failure.holderName, sizeof failure.holderName);
    CopyFailureText(group, failure.groupName, sizeof failure.groupName);
    return failure;
}

// One recorded failure, whether the port was named by the user (1) or reached in a search (0), and
// the expected line for port 3.
struct LineCase {
    const char* name;
    PortOpenFailure failure;
    int named;
    const char* line;    // null: nothing to say
};

class FailureLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(FailureLines, NameTheCauseAndTheRemedy)
{
    const LineCase& c = GetParam();
    // Preset to "unchanged" so a case with nothing to say proves FormatPortFailure empties the
    // line rather than leaving it.
    char line[kPortFailureLineCapacity] = "unchanged";
    // The 3 is the port number, printed as COM3; a non-empty path follows it in parentheses.
    const int said = FormatPortFailure(c.failure, 3, c.named, line, sizeof line);
    if (c.line == nullptr) {
        EXPECT_EQ(said, 0);
        EXPECT_STREQ(line, "");
    } else {
        EXPECT_EQ(said, 1);
        EXPECT_STREQ(line, c.line);
    }
}

// kPortNotThere is said only when the port was named, while kPortNoSuchDevice is said in a search
// too. Groups tty and root get the administrator remedy instead of usermod, and so does an unknown
// group. The held message puts PID and holder name in parentheses only when they are known.
// Control bytes in text from the system, including 0x9B, print as '?'.
INSTANTIATE_TEST_SUITE_P(
    Reasons, FailureLines,
    ::testing::Values(
        LineCase{"none", Failure(kPortFailureNone), 1, nullptr},
        LineCase{"not there in a search", Failure(kPortNotThere), 0, nullptr},
        LineCase{"not there, named", Failure(kPortNotThere), 1,
                 "tlxup: COM3: no such port; check the port number (Windows: Device Manager; Linux: "
                 "TLXUP_PORTS or the port order in tlxup(1))"},
        LineCase{"no such device, even in a search", Failure(kPortNoSuchDevice, "/dev/ttyUSB7"), 0,
                 "tlxup: COM3 (/dev/ttyUSB7): no such device; is it plugged in, and is the name right "
                 "(ls -l /dev/serial/by-id)?"},
        LineCase{"permission, a group to join", Failure(kPortNoPermission, "/dev/ttyUSB0", 0, "", "dialout"), 0,
                 "tlxup: COM3 (/dev/ttyUSB0): permission denied; the device belongs to group dialout: "
                 "sudo usermod -aG dialout $USER, then log in again"},
        LineCase{"permission, group tty", Failure(kPortNoPermission, "/dev/pts/4", 0, "", "tty"), 0,
                 "tlxup: COM3 (/dev/pts/4): permission denied; the device belongs to group tty, which is not "
                 "for serial ports: ask the administrator for access to it"},
        LineCase{"permission, group root", Failure(kPortNoPermission, "/dev/ttyS1", 0, "", "root"), 0,
                 "tlxup: COM3 (/dev/ttyS1): permission denied; the device belongs to group root, which is not "
                 "for serial ports: ask the administrator for access to it"},
        LineCase{"permission, group unknown", Failure(kPortNoPermission, "/dev/ttyS1"), 0,
                 "tlxup: COM3 (/dev/ttyS1): permission denied; ask the administrator for access to the device"},
        LineCase{"held, named holder", Failure(kPortHeld, "/dev/ttyACM0", 812, "ModemManager"), 0,
                 "tlxup: COM3 (/dev/ttyACM0): in use by another program (PID 812, ModemManager); close it or "
                 "keep it off this port"},
        LineCase{"held, holder without a name", Failure(kPortHeld, "/dev/ttyACM0", 812), 0,
                 "tlxup: COM3 (/dev/ttyACM0): in use by another program (PID 812); close it or keep it off this "
                 "port"},
        LineCase{"held, holder not seen (Windows)", Failure(kPortHeld), 0,
                 "tlxup: COM3: in use by another program; close it or keep it off this port"},
        LineCase{"the user's terminal", Failure(kPortUsersTerminal, "/dev/pts/0"), 0,
                 "tlxup: COM3 (/dev/pts/0): your own terminal, not a serial port; name the device's port "
                 "instead"},
        LineCase{"the console", Failure(kPortKernelConsole, "/dev/ttyS0"), 0,
                 "tlxup: COM3 (/dev/ttyS0): the kernel's console, never used as a port; name another device"},
        LineCase{"not a terminal", Failure(kPortNotSerial, "/dev/null"), 0,
                 "tlxup: COM3 (/dev/null): not a serial port; name a serial device"},
        LineCase{"settings refused", Failure(kPortSettingsRefused, "/dev/ttyS4"), 0,
                 "tlxup: COM3 (/dev/ttyS4): the port refused the line settings; try another port or adapter"},
        LineCase{"other", [] {
                     // systemError is not a parameter of Failure, so this case sets it afterwards;
                     // the line shows the number as it is.
                     PortOpenFailure f = Failure(kPortOtherError, "/dev/ttyS4");
                     f.systemError = 5;
                     return f;
                 }(),
                 0, "tlxup: COM3 (/dev/ttyS4): could not be opened (system error 5)"},
        LineCase{"text from the system is printed safely",
                 Failure(kPortHeld, "/dev/\x1b[2Jx", 9, "\x1b]0;pwn\x07", "g"), 0,
                 "tlxup: COM3 (/dev/?[2Jx): in use by another program (PID 9, ?]0;pwn?); close it or keep it "
                 "off this port"},
        LineCase{"group names too", Failure(kPortNoPermission, "/dev/ttyS1", 0, "", "ser\x9b" "ial"), 0,
                 "tlxup: COM3 (/dev/ttyS1): permission denied; the device belongs to group ser?ial: "
                 "sudo usermod -aG ser?ial $USER, then log in again"}),
    [](const ::testing::TestParamInfo<LineCase>& info) {
        // Test parameter names may hold only letters, digits and underscores, so every other
        // character of the case name becomes '_'.
        std::string name;
        for (const char* c = info.param.name; *c != '\0'; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

// A path and holder name filled to capacity still give a line that is cut at the buffer's end: 63
// characters plus NUL in 64 bytes, with 1 returned. With the full line capacity and a two-digit
// port, the remedy at the very end still fits.
TEST(FailureLines, ALongPathIsCutNotOverrun)
{
    PortOpenFailure failure = Failure(kPortHeld, std::string(kFailurePathCapacity - 1, 'p').c_str(), 1,
                                      std::string(kFailureNameCapacity - 1, 'n').c_str());
    char line[64];
    EXPECT_EQ(FormatPortFailure(failure, 3, 0, line, sizeof line), 1);
    EXPECT_EQ(std::strlen(line), sizeof line - 1);
    char full[kPortFailureLineCapacity];
    EXPECT_EQ(FormatPortFailure(failure, 99, 0, full, sizeof full), 1);
    EXPECT_NE(std::string(full).find("close it or keep it off this port"), std::string::npos)
        << "the longest texts fit the line";
}

// The group that owns a device, from the group file itself.
TEST(GroupFile, NamesTheGroupOfANumber)
{
    // mkstemp creates a unique file and fills in the X's; the descriptor is closed and the file
    // rewritten through ofstream.
    char pattern[] = "/tmp/tlxgroup.XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream file(pattern);
        // The lines cover a comment-looking name, a line without fields, an empty name with gid 20
        // ahead of the real one, a 2000-character name, a gid near the 32-bit top, and a last line
        // without a newline.
        file << "root:x:0:\n"
             << "# a comment:x:77:\n"
             << "broken line\n"
             << "::20:\n"
             << std::string(2000, 'l') << ":x:21:\n"
             << "dialout:x:20:alice,bob\n"
             << "tty:x:5:\n"
             << "big:x:4294967294:\n"
             << "last:x:30:";    // no line break at the end
    }
    // (gid, name; empty: not listed)
    const std::pair<unsigned, const char*> cases[] = {
        {0, "root"}, {20, "dialout"}, {5, "tty"}, {30, "last"}, {4294967294u, "big"}, {21, ""}, {77, "# a comment"},
        {99, ""},
    };
    // gid 20 skips the empty-named entry and finds dialout, and the over-long name for 21 is not
    // returned. "# a comment" comes back as an ordinary name, and an unlisted gid returns 0 with
    // the name emptied.
    for (const auto& c : cases) {
        char name[kFailureNameCapacity] = "unchanged";
        EXPECT_EQ(GroupNameFromFile(pattern, c.first, name, sizeof name), c.second[0] != '\0' ? 1 : 0) << c.first;
        EXPECT_STREQ(name, c.second) << c.first;
    }
    // A 4-byte buffer still returns 1, with the name cut to three characters plus NUL.
    char small[4];
    EXPECT_EQ(GroupNameFromFile(pattern, 20, small, sizeof small), 1);
    EXPECT_STREQ(small, "dia");
    char name[kFailureNameCapacity];
    // A group file that cannot be opened returns 0 and still empties the name.
    EXPECT_EQ(GroupNameFromFile("/nonexistent/group", 0, name, sizeof name), 0);
    EXPECT_STREQ(name, "");
    unlink(pattern);
}

class ScanReports : public ::testing::Test {
protected:
    void SetUp() override { fake::Reset(); }

    // Runs the scan of `first` to `last`, which finds nothing; returns
    // what standard output showed.
    std::string Scan(int first, int last)
    {
        // When nothing is found, ScanPorts ends through the fake, which throws ProcessEnded; any
        // status other than 1 fails the test, and the screen is returned either way.
        try {
            ScanPorts(first, last);
        } catch (const fake::ProcessEnded& ended) {
            EXPECT_EQ(ended.status, 1);
        }
        return fake::Output();
    }
};

TEST_F(ScanReports, OneLineForEachPortThatCouldNotBeUsedAndNoneForPortsThatAreNotThere)
{
    // Every port is marked missing, yet ports 2 and 4 carry recorded failures. Standard output
    // shows the same line for all four, and standard error gets lines only for those two, because
    // an unnamed missing port has nothing to say.
    for (unsigned port = 1; port <= 4; ++port)
        fake::SetPortMissing(port, true);
    fake::SetPortFailure(2, Failure(kPortHeld, "/dev/ttyUSB1", 4242, "brltty"));
    fake::SetPortFailure(4, Failure(kPortNoPermission, "/dev/ttyUSB3", 0, "", "uucp"));
    const std::string screen = Scan(1, 4);
    EXPECT_EQ(screen,
              "\nCOM1: Could not open port.\nCOM2: Could not open port.\nCOM3: Could not open port."
              "\nCOM4: Could not open port.\n\nNo updatable Tolvex devices found.\n\nPress any key to exit...\n");
    EXPECT_EQ(fake::Diagnostics(),
              "tlxup: COM2 (/dev/ttyUSB1): in use by another program (PID 4242, brltty); close it or keep it "
              "off this port\n"
              "tlxup: COM4 (/dev/ttyUSB3): permission denied; the device belongs to group uucp: "
              "sudo usermod -aG uucp $USER, then log in again\n");
}

TEST_F(ScanReports, APortNamedOnTheCommandLineThatIsNotThereIsSaid)
{
    // Scanning only port 7, the range the command line gives for one port, reports the missing
    // port that a search leaves out.
    fake::SetPortMissing(7, true);
    Scan(7, 7);
    EXPECT_EQ(fake::Diagnostics(),
              "tlxup: COM7: no such port; check the port number (Windows: Device Manager; Linux: TLXUP_PORTS or "
              "the port order in tlxup(1))\n");
}

TEST_F(ScanReports, APortThatOpensLeavesNoRecordBehind)
{
    // COM1's failure is recorded first, then COM2 opens; after the scan gPortFailure holds no
    // reason or path, and COM2 is never reported.
    fake::SetPortFailure(1, Failure(kPortHeld, "/dev/ttyUSB0", 1, "x"));
    Scan(1, 2);    // COM2 opens, nothing answers
    EXPECT_EQ(gPortFailure.reason, kPortFailureNone);
    EXPECT_EQ(gPortFailure.path[0], '\0');
    EXPECT_EQ(fake::Diagnostics().find("COM2"), std::string::npos);
}

}  // namespace
