// Another process that has the port open, over real pseudo-terminals and
// real processes: found through /proc, named, and the open refused before
// anything on the port is changed. The line's far end (a process that also
// holds the master side) and this process's own descriptors do not count.
#include "serial/port_holders.h"
#include "serial/serial.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class PortHolders : public ::testing::Test {
protected:
    int master = -1;
    int slave = -1;
    std::string path;
    dev_t device = 0;
    pid_t child = -1;

    void SetUp() override
    {
        char name[256] = {};
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        path = name;
        struct stat info;
        ASSERT_EQ(fstat(slave, &info), 0);
        device = info.st_rdev;
        setenv("TLXUP_PORTS", path.c_str(), 1);
    }

    void TearDown() override
    {
        ClosePort(&gSerialPort);
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        close(slave);
        close(master);
        unsetenv("TLXUP_PORTS");
    }

    // Starts a process named `name` that keeps open the slave side
    // (`holdSlave`), the master side (`holdMaster`), and, with `otherPty`,
    // the master of another pseudo-terminal; returns once it holds them.
    void StartHolder(const char* name, bool holdSlave, bool holdMaster, bool otherPty = false)
    {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            prctl(PR_SET_NAME, name, 0, 0, 0);
            if (!holdSlave)
                close(slave);
            if (!holdMaster)
                close(master);
            int otherMaster = -1;
            int otherSlave = -1;
            if (otherPty && openpty(&otherMaster, &otherSlave, nullptr, nullptr, nullptr) != 0)
                _exit(1);
            const char byte = 'r';
            if (write(ready[1], &byte, 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
    }

    struct termios Settings()
    {
        struct termios settings = {};
        EXPECT_EQ(tcgetattr(slave, &settings), 0);
        return settings;
    }
};

TEST_F(PortHolders, AProcessWithTheDeviceOpenIsFoundAndNamed)
{
    StartHolder("minicom", true, false);
    char name[64] = "unchanged";
    EXPECT_EQ(FindPortHolder("/proc", device, name, sizeof name), child);
    EXPECT_STREQ(name, "minicom");
}

TEST_F(PortHolders, TheLinesFarEndIsNoCompetitor)
{
    StartHolder("tlxsim", true, true);
    char name[64];
    EXPECT_EQ(FindPortHolder("/proc", device, name, sizeof name), 0);
    EXPECT_STREQ(name, "");
}

TEST_F(PortHolders, OnlyTheMasterOfThisVeryTerminalMakesAFarEnd)
{
    StartHolder("socat", true, false, true);
    char name[64];
    EXPECT_EQ(FindPortHolder("/proc", device, name, sizeof name), child);
}

TEST_F(PortHolders, ThisProcesssOwnDescriptorsDoNotCount)
{
    const int second = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(second, 0);
    char name[64];
    EXPECT_EQ(FindPortHolder("/proc", device, name, sizeof name), 0);
    close(second);
    close(master);    // not the far end any more: still this process's own
    master = -1;
    EXPECT_EQ(FindPortHolder("/proc", device, name, sizeof name), 0);
}

TEST_F(PortHolders, OpenIsRefusedBeforeAnythingOnThePortChanges)
{
    const struct termios before = Settings();
    StartHolder("ModemManager", true, false);
    EXPECT_EQ(OpenPort(&gSerialPort, 1, 19200), 0);
    EXPECT_EQ(PortIsOpen(&gSerialPort), 0);
    EXPECT_EQ(gPortFailure.reason, kPortHeld);
    EXPECT_EQ(gPortFailure.holderPid, child);
    EXPECT_STREQ(gPortFailure.holderName, "ModemManager");
    EXPECT_EQ(std::string(gPortFailure.path), path);
    const struct termios after = Settings();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the port's settings were changed";
    int exclusive = -1;
    ASSERT_EQ(ioctl(slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);

    // Once the holder is gone the port is free.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    child = -1;
    EXPECT_EQ(OpenPort(&gSerialPort, 1, 19200), 1);
    EXPECT_EQ(gPortFailure.reason, kPortFailureNone);
}

TEST_F(PortHolders, ALockHeldByAnotherOpenIsRefusedToo)
{
    // A lock on a descriptor of its own (as a second tlxup holds it): the
    // holder is this very process, which is not named.
    const int locker = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(locker, 0);
    ASSERT_EQ(flock(locker, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(OpenPort(&gSerialPort, 1, 19200), 0);
    EXPECT_EQ(gPortFailure.reason, kPortHeld);
    EXPECT_EQ(gPortFailure.holderPid, 0);
    close(locker);
    EXPECT_EQ(OpenPort(&gSerialPort, 1, 19200), 1);
}

TEST_F(PortHolders, EveryReasonIsRecorded)
{
    // (TLXUP_PORTS, port number, reason)
    struct Case {
        const char* list;
        unsigned port;
        int reason;
    };
    const std::string missing = "/dev/tlxup-no-such-device";
    const Case cases[] = {
        {"/dev/null", 1, kPortNotSerial},
        {missing.c_str(), 1, kPortNoSuchDevice},
        {"/dev/null", 2, kPortNotThere},
        {":/dev/null", 1, kPortNotThere},
        {"/dev/console", 1, kPortKernelConsole},
    };
    for (const Case& c : cases) {
        setenv("TLXUP_PORTS", c.list, 1);
        EXPECT_EQ(OpenPort(&gSerialPort, c.port, 19200), 0) << c.list;
        EXPECT_EQ(gPortFailure.reason, c.reason) << c.list << " COM" << c.port;
    }
}

}  // namespace
