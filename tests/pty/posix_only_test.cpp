// What only the POSIX backend can show, over real pseudo-terminals: the
// terminal's own settings put back, the exclusive-use flag of the terminal
// driver, and the user's own terminal refused. What every backend promises
// is in tests/contract.
#include "serial/serial.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <string>

namespace {

class PosixPort : public ::testing::Test {
protected:
    int master = -1;
    int slave = -1;
    std::string path;

    void SetUp() override
    {
        char name[256] = {};
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        path = name;
        setenv("TLXUP_PORTS", path.c_str(), 1);
    }

    void TearDown() override
    {
        ClosePort(&gSerialPort);
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
        unsetenv("TLXUP_PORTS");
    }

    struct termios Settings()
    {
        struct termios settings = {};
        EXPECT_EQ(tcgetattr(slave, &settings), 0);
        return settings;
    }

    // Gives the terminal settings no raw port has: a cooked line at 9600
    // with 7 data bits.
    struct termios Cooked()
    {
        struct termios settings = Settings();
        settings.c_iflag |= IXON | ICRNL;
        settings.c_oflag |= OPOST;
        settings.c_lflag |= ICANON | ECHO | ISIG;
        settings.c_cflag = (settings.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7;
        cfsetispeed(&settings, B9600);
        cfsetospeed(&settings, B9600);
        EXPECT_EQ(tcsetattr(slave, TCSANOW, &settings), 0);
        return Settings();
    }
};

void ExpectSameSettings(const struct termios& expected, const struct termios& actual)
{
    EXPECT_EQ(actual.c_iflag, expected.c_iflag);
    EXPECT_EQ(actual.c_oflag, expected.c_oflag);
    EXPECT_EQ(actual.c_cflag, expected.c_cflag);
    EXPECT_EQ(actual.c_lflag, expected.c_lflag);
    EXPECT_EQ(cfgetispeed(&actual), cfgetispeed(&expected));
    EXPECT_EQ(cfgetospeed(&actual), cfgetospeed(&expected));
}

// The ways the port is let go: each puts the terminal's settings back.
enum class LetGo { kClose, kRefusedRate, kSignal };

class SettingsPutBack : public PosixPort, public ::testing::WithParamInterface<LetGo> {};

TEST_P(SettingsPutBack, TheTerminalsOwnSettingsComeBack)
{
    const struct termios before = Cooked();
    ASSERT_EQ(OpenPort(&gSerialPort, 1, 115200), 1);
    EXPECT_EQ(Settings().c_lflag & ICANON, 0u) << "the port was not made raw";
    switch (GetParam()) {
    case LetGo::kClose:
        EXPECT_EQ(ClosePort(&gSerialPort), 1);
        break;
    case LetGo::kRefusedRate:
        EXPECT_EQ(SetBaudRate(&gSerialPort, 12345), 0);
        break;
    case LetGo::kSignal:
        RestorePortOnSignal(&gSerialPort);
        EXPECT_EQ(PortIsOpen(&gSerialPort), 1) << "the signal path changed the port record";
        break;
    }
    ExpectSameSettings(before, Settings());
}

INSTANTIATE_TEST_SUITE_P(Ways, SettingsPutBack,
                         ::testing::Values(LetGo::kClose, LetGo::kRefusedRate, LetGo::kSignal));

// TIOCEXCL keeps out every other open but root's; the flag itself shows
// whoever runs the test.
TEST_F(PosixPort, TerminalIsMarkedExclusiveWhileOpen)
{
    int exclusive = -1;
    ASSERT_EQ(ioctl(slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    ASSERT_EQ(OpenPort(&gSerialPort, 1, 19200), 1);
    ASSERT_EQ(ioctl(slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    if (geteuid() != 0) {
        const int other = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_LT(other, 0) << "another open got through";
        if (other >= 0)
            close(other);
    }
    ClosePort(&gSerialPort);
    ASSERT_EQ(ioctl(slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "the flag stayed after close";
}

// A terminal behind one of the standard streams is the user's: it is
// refused, and nothing on it is changed.
class UsersTerminal : public PosixPort, public ::testing::WithParamInterface<int> {};

TEST_P(UsersTerminal, IsRefusedAndLeftAlone)
{
    const int stream = GetParam();
    const struct termios before = Cooked();
    const int saved = dup(stream);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(slave, stream), stream);
    const int opened = OpenPort(&gSerialPort, 1, 115200);
    ClosePort(&gSerialPort);
    ASSERT_EQ(dup2(saved, stream), stream);
    close(saved);
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(gPortFailure.reason, kPortUsersTerminal);
    ExpectSameSettings(before, Settings());
}

INSTANTIATE_TEST_SUITE_P(Streams, UsersTerminal,
                         ::testing::Values(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO));

// The update loop's tick: one poll on the port and the keyboard. Standard
// input is an empty pipe here, so only the port can end the wait.
class TickWait : public PosixPort {
protected:
    int savedInput = -1;
    int pipeEnds[2] = {-1, -1};

    void SetUp() override
    {
        PosixPort::SetUp();
        ASSERT_EQ(pipe(pipeEnds), 0);
        savedInput = dup(STDIN_FILENO);
        ASSERT_GE(dup2(pipeEnds[0], STDIN_FILENO), 0);
        ASSERT_EQ(OpenPort(&gSerialPort, 1, 19200), 1);
    }

    void TearDown() override
    {
        dup2(savedInput, STDIN_FILENO);
        close(savedInput);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        PosixPort::TearDown();
    }
};

TEST_F(TickWait, ByteArrivingDuringTheWaitIsReportedAfterTheWholePause)
{
    std::thread device([this] {
        PauseMs(30);
        const unsigned char byte = 0x21;
        EXPECT_EQ(write(master, &byte, 1), 1);
    });
    const uint32_t start = ClockNow();
    EXPECT_EQ(WaitForPortOrKeys(&gSerialPort, 100), kPortHasBytes);
    device.join();
    EXPECT_GE(ClockNow() - start, 100u) << "what comes within the pause is taken after it";
    EXPECT_LT(ClockNow() - start, 1000u);
}

TEST_F(TickWait, NothingComingSitsOutThePauseWithBothBitsClear)
{
    const uint64_t start = ClockNowUs();
    EXPECT_EQ(WaitForPortOrKeys(&gSerialPort, 5), 0);
    EXPECT_GE(ClockNowUs() - start, 5000u);
}

TEST_F(TickWait, WaitingKeyIsReportedAndBothAreSeen)
{
    const char key = 'k';
    ASSERT_EQ(write(pipeEnds[1], &key, 1), 1);
    EXPECT_EQ(WaitForPortOrKeys(&gSerialPort, 20), kKeyMayWait);
    const unsigned char byte = 0x21;
    ASSERT_EQ(write(master, &byte, 1), 1);
    PauseMs(20);
    EXPECT_EQ(WaitForPortOrKeys(&gSerialPort, 20), kKeyMayWait | kPortHasBytes);
}

TEST_F(TickWait, HungUpPortCountsAsNothingWaiting)
{
    close(master);
    master = -1;
    const uint64_t start = ClockNowUs();
    EXPECT_EQ(WaitForPortOrKeys(&gSerialPort, 20) & kPortHasBytes, 0);
    EXPECT_GE(ClockNowUs() - start, 20000u) << "a hung-up port must not make the tick spin";
}

// The output drain pauses for tens of microseconds at a time; the timer
// slack a process has by default (50 us) would stretch each of those
// pauses by as much again. The clock's pauses take it away.
TEST(PosixClock, PausesRunWithoutTimerSlack)
{
    PauseUs(1);
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL), 1);
}

}  // namespace
