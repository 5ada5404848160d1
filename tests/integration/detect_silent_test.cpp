// Device detection over the real POSIX serial backend on a bare
// pseudo-terminal whose far end the test holds and never answers. Real time.
#include "protocol/detect.h"
#include "protocol/device_info.h"
#include "protocol/update_state.h"
#include "serial/serial.h"

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds elapsed since start on the steady clock, so changes to the wall clock cannot skew
// the measured time.
long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A pseudo-terminal whose master side the test reads but never writes, so every query sent by
// detection goes unanswered.
class DetectOnSilentLine : public ::testing::Test {
protected:
    int master = -1;
    int slave = -1;

    void SetUp() override
    {
        char name[256] = {};
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        // Port 1 of the TLXUP_PORTS list is this pseudo-terminal, so OpenPort's COM1 opens it.
        setenv("TLXUP_PORTS", name, 1);
        ASSERT_EQ(OpenPort(&gSerialPort, 1, kApplicationBaud), 1);
        // The record has to agree with the rate the port was opened at, because detection starts
        // from it.
        gUpdateState.currentBaud = kApplicationBaud;
    }

    void TearDown() override
    {
        ClosePort(&gSerialPort);
        close(slave);
        close(master);
        unsetenv("TLXUP_PORTS");
    }

    // Collects every byte detection wrote to the line. It stops after 100 ms with nothing new, or
    // when the read ends or fails.
    std::vector<unsigned char> TakeWritten()
    {
        std::vector<unsigned char> got;
        unsigned char buffer[512];
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                break;
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
};

TEST_F(DetectOnSilentLine, NothingAnswersAndThePortGoesBackToTheApplicationRate)
{
    const Clock::time_point start = Clock::now();
    // 6 is the result for no answer, the same result a corrupted reply gives over the simulator.
    EXPECT_EQ(DetectDevice(), 6);
    const long long tookMs = MsSince(start);
    std::printf("detection on a silent port took %lld ms\n", tookMs);
    RecordProperty("silent_detection_ms", std::to_string(tookMs));

    EXPECT_EQ(gUpdateState.detectMode, kDetectNone);
    // After trying other rates, detection leaves both the record and the terminal's own output
    // speed at 19200.
    EXPECT_EQ(gUpdateState.currentBaud, 19200u);
    termios settings{};
    ASSERT_EQ(tcgetattr(slave, &settings), 0);
    EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B19200));

    // The exact byte stream of a whole silent detection: three query characters, 256 zero bytes,
    // then three more bytes. Any extra or missing byte fails the comparison.
    std::vector<unsigned char> expected = {'^', 'V', '$'};
    expected.insert(expected.end(), 256, 0x00);
    expected.insert(expected.end(), {0x03, 0x26, 0x26});
    EXPECT_EQ(TakeWritten(), expected);
}

}  // namespace
