// COM numbers to device paths on POSIX systems.
#include "serial/port_names.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// A port list as in TLXUP_PORTS, a port number counted from 1, and the expected path.
struct ListCase {
    const char* list;
    unsigned port;
    const char* path;    // null: no such port
};

class PortList : public ::testing::TestWithParam<ListCase> {};

TEST_P(PortList, PicksTheEntryOfThePortNumber)
{
    const ListCase& c = GetParam();
    // Preset to "unchanged"; the path is compared only when one is found.
    char path[kPortPathCapacity] = "unchanged";
    const int found = PortPathFromList(c.list, c.port, path, sizeof path);
    if (c.path == nullptr) {
        EXPECT_EQ(found, 0);
    } else {
        ASSERT_EQ(found, 1);
        EXPECT_STREQ(path, c.path);
    }
}

// Entries are split on ':' and counted from 1. An empty entry, a number past the end and port 0
// all give no port: ":/dev/pts/7" has an empty port 1, and its port 2 is "/dev/pts/7".
INSTANTIATE_TEST_SUITE_P(
    Lists, PortList,
    ::testing::Values(ListCase{"/dev/pts/3", 1, "/dev/pts/3"}, ListCase{"/dev/pts/3", 2, nullptr},
                      ListCase{":/dev/pts/7", 1, nullptr}, ListCase{":/dev/pts/7", 2, "/dev/pts/7"},
                      ListCase{"a:b:c", 3, "c"}, ListCase{"a:b:c", 4, nullptr}, ListCase{"a::c", 2, nullptr},
                      ListCase{"a:b:", 3, nullptr}, ListCase{"", 1, nullptr}, ListCase{"a", 0, nullptr}));

// "\:" is a colon of the path, "\\" a backslash; every other ":" separates.
INSTANTIATE_TEST_SUITE_P(
    EscapedColons, PortList,
    ::testing::Values(
        ListCase{R"(/dev/serial/by-path/pci-0000\:00\:14.0-usb-0\:1.1\:1.0-port0)", 1,
                 "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.1:1.0-port0"},
        ListCase{R"(/dev/ttyUSB0:/dev/serial/by-path/pci-0000\:00\:14.0-usb-0\:1.1\:1.0-port0)", 2,
                 "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.1:1.0-port0"},
        ListCase{R"(a\:b:c)", 2, "c"}, ListCase{R"(a\:b:c)", 3, nullptr},
        ListCase{R"(a\\:b)", 1, R"(a\)"}, ListCase{R"(a\\:b)", 2, "b"},
        ListCase{R"(a\\\:b)", 1, R"(a\:b)"},
        ListCase{R"(a\b)", 1, R"(a\b)"}, ListCase{R"(a\)", 1, R"(a\)"},
        ListCase{R"(\:)", 1, ":"}, ListCase{R"(\::x)", 2, "x"},
        ListCase{R"(:\:)", 1, nullptr}, ListCase{R"(:\:)", 2, ":"}));

// An escape pair takes one byte of output: "a\:b" becomes "a:b", 3 bytes plus NUL in 4. "a:bc"
// would need 5, so the entry is rejected rather than cut.
TEST(PortList, EscapesCountOnceTowardsTheBuffer)
{
    char path[4];
    EXPECT_EQ(PortPathFromList(R"(a\:b)", 1, path, sizeof path), 1);
    EXPECT_STREQ(path, "a:b");
    EXPECT_EQ(PortPathFromList(R"(a\:bc)", 1, path, sizeof path), 0);
}

TEST(PortList, MeaningDoesNotDependOnWhichFilesExist)
{
    // "/tmp" exists, "/tmp:x" does not: the list is read the same either way.
    char path[kPortPathCapacity];
    ASSERT_EQ(PortPathFromList("/tmp:x", 1, path, sizeof path), 1);
    EXPECT_STREQ(path, "/tmp");
    // The escaped colon keeps the whole text as one path, even though no such file exists.
    ASSERT_EQ(PortPathFromList(R"(/tmp\:x)", 1, path, sizeof path), 1);
    EXPECT_STREQ(path, "/tmp:x");
}

TEST(PortList, EntryLongerThanTheBufferIsNoPort)
{
    char path[8];
    // An entry that does not fit is no port, never a truncated path: 12 characters need 13 bytes,
    // while 7 characters fit in 8.
    EXPECT_EQ(PortPathFromList("/dev/ttyUSB0", 1, path, sizeof path), 0);
    EXPECT_EQ(PortPathFromList("/dev/tt", 1, path, sizeof path), 1);
}

// Builds a throwaway tree with dev and sys directories, so ListSystemPorts and IsKernelConsole
// read it instead of the real system.
class SystemPorts : public ::testing::Test {
protected:
    std::string root;

    void SetUp() override
    {
        char pattern[] = "/tmp/tlxports.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        mkdir((root + "/dev").c_str(), 0755);
        mkdir((root + "/sys").c_str(), 0755);
    }

    // Removes the whole temporary tree after each test.
    void TearDown() override { std::system(("rm -rf " + root).c_str()); }

    // Creates a one-byte regular file under dev with the given name; these tests show the listing
    // selects it by its name.
    void Device(const std::string& name) { std::ofstream(root + "/dev/" + name).put('x'); }

    // Mimics sysfs: name/device/subsystem is a relative symlink whose last component names the
    // bus, and its target need not exist.
    void Hardware(const std::string& name, const std::string& subsystem)
    {
        const std::string dir = root + "/sys/" + name;
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/device").c_str(), 0755);
        ASSERT_EQ(symlink(("../../../bus/" + subsystem).c_str(), (dir + "/device/subsystem").c_str()), 0);
    }
};

// USB ports come first in numeric order (2 before 10), then ACM, neither needing a sysfs entry.
// ttyS1 (pnp) and ttyAMA0 (amba) follow, while ttyS0 (platform) and ttyS2, which has no sysfs
// entry, are dropped.
TEST_F(SystemPorts, UsbFirstThenAcmThenSerialPortsWithHardware)
{
    Device("ttyS0");
    Hardware("ttyS0", "platform");    // a placeholder without a UART
    Device("ttyS1");
    Hardware("ttyS1", "pnp");
    Device("ttyS2");                  // no sysfs device at all
    Device("ttyACM0");
    Device("ttyUSB10");
    Device("ttyUSB2");
    Device("ttyAMA0");
    Hardware("ttyAMA0", "amba");

    char paths[8][kPortPathCapacity];
    ASSERT_EQ(ListSystemPorts((root + "/dev").c_str(), (root + "/sys").c_str(), paths, 8), 5);
    EXPECT_EQ(std::string(paths[0]), root + "/dev/ttyUSB2");
    EXPECT_EQ(std::string(paths[1]), root + "/dev/ttyUSB10");
    EXPECT_EQ(std::string(paths[2]), root + "/dev/ttyACM0");
    EXPECT_EQ(std::string(paths[3]), root + "/dev/ttyS1");
    EXPECT_EQ(std::string(paths[4]), root + "/dev/ttyAMA0");
}

TEST_F(SystemPorts, TheKernelConsoleIsLeftOut)
{
    Device("ttyS0");
    Hardware("ttyS0", "pnp");
    Device("ttyS1");
    Hardware("ttyS1", "pnp");
    Device("ttyS10");
    Hardware("ttyS10", "pnp");
    Device("ttyUSB0");
    mkdir((root + "/sys/console").c_str(), 0755);
    // ttyS1 is named in console/active, so it is dropped while ttyS10 stays.
    std::ofstream(root + "/sys/console/active") << "tty0 ttyS1\n";

    char paths[8][kPortPathCapacity];
    ASSERT_EQ(ListSystemPorts((root + "/dev").c_str(), (root + "/sys").c_str(), paths, 8), 3);
    EXPECT_EQ(std::string(paths[0]), root + "/dev/ttyUSB0");
    EXPECT_EQ(std::string(paths[1]), root + "/dev/ttyS0");
    EXPECT_EQ(std::string(paths[2]), root + "/dev/ttyS10") << "only the whole name is the console";
}

TEST_F(SystemPorts, TheKernelConsoleIsKnownByItsDeviceNumbers)
{
    Hardware("ttyS0", "pnp");
    Hardware("ttyS1", "pnp");
    Hardware("tty0", "virtual");
    std::ofstream(root + "/sys/ttyS0/dev") << "4:64\n";
    std::ofstream(root + "/sys/ttyS1/dev") << "4:65\n";
    std::ofstream(root + "/sys/tty0/dev") << "4:0\n";
    const std::string sys = root + "/sys";
    // (console list, major, minor, is the console)
    struct Case {
        const char* active;
        unsigned major;
        unsigned minor;
        int console;
    };
    // The console list "tty0 ttyS1" makes both 4:0 and 4:65 the console, as those are the numbers
    // in their dev files. A listed name without a sysfs entry, such as ttyS9, matches nothing. 5:1
    // counts as the console even with an empty list, and also with no sysfs at all.
    const Case cases[] = {
        {"tty0 ttyS1\n", 4, 65, 1}, {"tty0 ttyS1\n", 4, 64, 0}, {"tty0 ttyS1\n", 4, 0, 1},
        {"ttyS0\n", 4, 64, 1},       {"ttyS0\n", 4, 65, 0},       {"", 4, 64, 0},
        {"ttyS9\n", 4, 64, 0},       {"", 5, 1, 1},               {"ttyS0", 188, 0, 0},
    };
    mkdir((root + "/sys/console").c_str(), 0755);
    for (const Case& c : cases) {
        std::ofstream(root + "/sys/console/active") << c.active;
        EXPECT_EQ(IsKernelConsole(sys.c_str(), c.major, c.minor), c.console)
            << c.active << " " << c.major << ":" << c.minor;
    }
    // No sysfs at all: only /dev/console is known.
    EXPECT_EQ(IsKernelConsole((root + "/nowhere").c_str(), 4, 64), 0);
    EXPECT_EQ(IsKernelConsole((root + "/nowhere").c_str(), 5, 1), 1);
}

TEST_F(SystemPorts, StopsAtCapacity)
{
    Device("ttyUSB0");
    Device("ttyUSB1");
    char paths[1][kPortPathCapacity];
    // With room for one path, the listing returns 1 even though two devices exist.
    EXPECT_EQ(ListSystemPorts((root + "/dev").c_str(), (root + "/sys").c_str(), paths, 1), 1);
}

// The environment list follows the same escape rules as PortPathFromList.
TEST(PortDevicePath, EscapedColonsInTheEnvironment)
{
    setenv("TLXUP_PORTS", R"(/dev/serial/by-path/pci-0000\:00\:14.0-usb-0\:1.1\:1.0-port0:/dev/ttyUSB1)", 1);
    char path[kPortPathCapacity];
    ASSERT_EQ(PortDevicePath(1, path, sizeof path), 1);
    EXPECT_STREQ(path, "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.1:1.0-port0");
    ASSERT_EQ(PortDevicePath(2, path, sizeof path), 1);
    EXPECT_STREQ(path, "/dev/ttyUSB1");
    // Unset so later tests see the environment as before.
    unsetenv("TLXUP_PORTS");
}

TEST(PortDevicePath, ListInEnvironmentWins)
{
    setenv("TLXUP_PORTS", ":/dev/pts/9", 1);
    char path[kPortPathCapacity];
    // With TLXUP_PORTS set, an empty entry or a number past its end gives no port instead of a
    // system device.
    EXPECT_EQ(PortDevicePath(1, path, sizeof path), 0);
    ASSERT_EQ(PortDevicePath(2, path, sizeof path), 1);
    EXPECT_STREQ(path, "/dev/pts/9");
    EXPECT_EQ(PortDevicePath(3, path, sizeof path), 0);
    unsetenv("TLXUP_PORTS");
}

}  // namespace
