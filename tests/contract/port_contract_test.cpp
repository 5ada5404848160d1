// What every serial backend promises (serial/serial.h), one set of cases
// for all of them: built with the fake (virtual time), with the POSIX
// backend on a pseudo-terminal and with the Win32 backend under Wine. The
// device behind COM1 is played by the peer linked in (peer.h).
//
// Durations are measured with ClockNow and waits made with PauseMs, so the
// same case runs on virtual and real time: on the fake a duration must come
// out exactly as the rules say; on real time it must fall within bounds.
#include "peer.h"

#include "serial/serial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using peer::Bytes;
using peer::Shows;

// True only when the linked peer gives no reason against virtual time. The pseudo-terminal and
// Wine peers both give one.
bool VirtualTime()
{
    return peer::CannotShow(Shows::kVirtualTime) == nullptr;
}

// A duration measured on ClockNow: exactly `exactMs` on virtual time; at
// least `lowMs` and less than `highMs` on real time.
void ExpectDuration(uint32_t measuredMs, uint32_t exactMs, uint32_t lowMs, uint32_t highMs, const char* what)
{
    // For example, a silent read must take exactly kFirstByteWaitMs on virtual time, and on real
    // time at least kSilentLowMs and strictly less than kSilentHighMs.
    if (VirtualTime()) {
        EXPECT_EQ(measuredMs, exactMs) << what;
    } else {
        EXPECT_GE(measuredMs, lowMs) << what;
        EXPECT_LT(measuredMs, highMs) << what;
    }
}

// A silent read gives up after its first-byte wait; real time gets the
// scheduler's slack on top.
constexpr uint32_t kSilentLowMs = kFirstByteWaitMs - 10;
// The real-time window is 10 ms below and 600 ms above the first-byte wait.
constexpr uint32_t kSilentHighMs = kFirstByteWaitMs + 600;
// What "at once" means on real time.
constexpr uint32_t kAtOnceMs = 100;

// Gives 0 to 255 in order, so each index equals its value.
Bytes AllByteValues()
{
    Bytes all(256);
    for (int i = 0; i < 256; ++i)
        all[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    return all;
}

class PortContract : public ::testing::Test {
protected:
    // Every case starts with a new device behind COM1 and with the port closed.
    void SetUp() override { peer::Start(); }

    void TearDown() override
    {
        // The port is closed before the device goes. ClosePort on an already closed port also
        // returns 1, so this is harmless after cases that closed it themselves.
        ClosePort(&gSerialPort);
        peer::Stop();
    }

    // Skips the case when the peer cannot show `what`.
    bool Needs(Shows what)
    {
        // Gives no reason when the peer can show what; otherwise keeps the reason for GTEST_SKIP.
        // Cases that only add optional checks call it without skipping.
        const char* reason = peer::CannotShow(what);
        if (reason == nullptr)
            return true;
        missing = reason;
        return false;
    }

    // Empty until Needs finds something the peer cannot show.
    const char* missing = "";
};

// --- opening -----------------------------------------------------------------

TEST_F(PortContract, OpenSetsTheLineAndKeepsParityAndStopBits)
{
    if (!Needs(Shows::kLineFlags))
        GTEST_SKIP() << missing;
    peer::PresetAwkwardLine();
    const peer::LineSettings before = peer::Line();    // a pseudo-terminal refuses parity; compare with what it kept
    EXPECT_EQ(before.cstopb, 1) << "the far end did not take two stop bits";

    // OpenPort gives 1 on success and 0 on failure.
    ASSERT_EQ(OpenPort(&gSerialPort, 1, 19200), 1);
    const peer::LineSettings after = peer::Line();
    EXPECT_EQ(after.ospeed, 19200);
    EXPECT_EQ(after.ispeed, 19200);
    EXPECT_EQ(after.csize, 8);
    EXPECT_EQ(after.ixon, 0);
    EXPECT_EQ(after.ixoff, 0);
    EXPECT_EQ(after.icrnl, 0);
    EXPECT_EQ(after.istrip, 0);
    EXPECT_EQ(after.crtscts, 0);
    EXPECT_EQ(after.opost, 0);
    EXPECT_EQ(after.icanon, 0);
    EXPECT_EQ(after.echo, 0);
    EXPECT_EQ(after.isig, 0);
    // Parity, odd parity, parity checking and stop bits are compared with what the device kept
    // before the open, not with fixed values.
    EXPECT_EQ(after.parenb, before.parenb);
    EXPECT_EQ(after.parodd, before.parodd);
    EXPECT_EQ(after.inpck, before.inpck);
    EXPECT_EQ(after.ignpar, before.ignpar);
    EXPECT_EQ(after.cstopb, before.cstopb);
}

// What the handlers of the signals (on Windows, the console events) that
// end the process call: the line as it was found, while the port record
// stays as it is.
TEST_F(PortContract, PutBackForAnEndingSignalRestoresTheLineAsFound)
{
    if (!Needs(Shows::kLineFlags))
        GTEST_SKIP() << missing;
    peer::PresetAwkwardLine();
    const peer::LineSettings before = peer::Line();
    // The port is opened at a rate other than the preset one, so the put-back shows in the speeds.
    ASSERT_EQ(OpenPort(&gSerialPort, 1, 115200), 1);
    ASSERT_EQ(peer::Line().ospeed, 115200);
    RestorePortOnSignal(&gSerialPort);
    const peer::LineSettings after = peer::Line();
    EXPECT_EQ(after.ospeed, before.ospeed);
    EXPECT_EQ(after.ispeed, before.ispeed);
    EXPECT_EQ(after.csize, before.csize);
    EXPECT_EQ(after.ixon, before.ixon);
    EXPECT_EQ(after.ixoff, before.ixoff);
    EXPECT_EQ(after.crtscts, before.crtscts);
    EXPECT_EQ(after.cstopb, before.cstopb);
    // The port record still counts as open, even though the line was put back.
    EXPECT_EQ(PortIsOpen(&gSerialPort), 1) << "the put-back changed the port record";
}

TEST_F(PortContract, PortWithoutDeviceFailsAndStaysClosed)
{
    const unsigned char byte = 1;
    // Numbers 2 and 42 have nothing behind them; a write after the failed open must send nothing
    // and return 0.
    for (unsigned number : {2u, 42u}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(OpenPort(&gSerialPort, number, 19200), 0);
        EXPECT_EQ(PortIsOpen(&gSerialPort), 0);
        EXPECT_EQ(WriteBytes(&gSerialPort, &byte, 1), 0);
    }
    // COM1 itself now leads to a missing device, and its open must fail the same way.
    peer::Unplug();
    EXPECT_EQ(OpenPort(&gSerialPort, 1, 19200), 0);
    EXPECT_EQ(PortIsOpen(&gSerialPort), 0);
    peer::Plug();
    // After Plug the same port opens, so the failed open left nothing behind.
    EXPECT_EQ(OpenPort(&gSerialPort, 1, 19200), 1);
}

TEST_F(PortContract, PortHeldByAnotherProgramCannotBeOpened)
{
    if (!Needs(Shows::kHolding))
        GTEST_SKIP() << missing;
    // Another program holds the device, so this process's open must fail; after Release it must
    // succeed.
    ASSERT_TRUE(peer::Hold());
    EXPECT_EQ(OpenPort(&gSerialPort, 1, 19200), 0);
    peer::Release();
    EXPECT_EQ(OpenPort(&gSerialPort, 1, 19200), 1);
}

TEST_F(PortContract, OpenPortIsExclusiveWhileOpen)
{
    if (!Needs(Shows::kHolding))
        GTEST_SKIP() << missing;
    ASSERT_EQ(OpenPort(&gSerialPort, 1, 19200), 1);
    // Release is harmless even though Hold failed, because the holder stays -1.
    EXPECT_FALSE(peer::Hold()) << "another program got the port while it was open";
    peer::Release();
    ClosePort(&gSerialPort);
    // Holding succeeds only once ClosePort has given the device up.
    EXPECT_TRUE(peer::Hold()) << "the port was not let go at close";
    peer::Release();
}

TEST_F(PortContract, OpenWhileOpenKeepsTheRate)
{
    ASSERT_EQ(OpenPort(&gSerialPort, 1, 115200), 1);
    peer::CatchOutput();
    // A second open with another number and rate reports success. It prints the new number and
    // leaves both the line and the record at 115200.
    EXPECT_EQ(OpenPort(&gSerialPort, 7, 19200), 1);
    EXPECT_EQ(peer::CaughtOutput(), "Com7 already open!\n");
    EXPECT_EQ(peer::Line().ospeed, 115200);
    EXPECT_EQ(PortBaud(&gSerialPort), 115200);
}

// --- bytes both ways -----------------------------------------------------------

TEST_F(PortContract, EveryByteValuePassesUntranslatedBothWays)
{
    ASSERT_EQ(OpenPort(&gSerialPort, 1, 115200), 1);
    const Bytes all = AllByteValues();
    // All 256 values go out and must come back unchanged: to the device within 1000 ms, and from
    // it within a 2000 ms budget.
    EXPECT_EQ(WriteBytes(&gSerialPort, all.data(), 256), 256);
    EXPECT_EQ(peer::Receive(256, 1000), all);

    peer::Send(all);
    Bytes got(256);
    EXPECT_EQ(ReadWithDeadline(&gSerialPort, got.data(), 256, 2000), 256);
    EXPECT_EQ(got, all);
}

TEST_F(PortContract, WriteReturnsWhenItsBytesHaveLeft)
{
    ASSERT_EQ(OpenPort(&gSerialPort, 1, 115200), 1);
    const Bytes packet = {0x03, 0x26, 0x26};
    EXPECT_EQ(WriteBytes(&gSerialPort, packet.data(), 3), 3);
    // Receive has only 200 ms, so the three bytes must already be on their way when WriteBytes
    // returns.
    EXPECT_EQ(peer::Receive(3, 200), packet) << "the bytes were on their way when the write returned";
    // A write of zero bytes returns 0, and the device sees nothing within 100 ms.
    EXPECT_EQ(WriteBytes(&gSerialPort, packet.data(), 0), 0);
    EXPECT_EQ(peer::Receive(1, 100), Bytes{}) << "a write of nothing sent something";
}

TEST_F(PortContract, WriteThatCannotLeaveGivesUpAndNeverTouchesItsBuffer)
{
    ASSERT_EQ(OpenPort(&gSerialPort, 1, 115200), 1);
    // Nobody reads the far end, so a block of 1 << 20 = 1,048,576 bytes cannot all leave. It is
    // static so it does not sit on the stack.
    peer::StallLine();
    static unsigned char block[1 << 20];
    std::memset(block, 0x55, sizeof block);
    const uint32_t start = ClockNow();
    const int written = WriteBytes(&gSerialPort, block, static_cast<int>(sizeof block));
    ExpectDuration(ClockNow() - start, kTransferWaitMs, kTransferWaitMs - 100, kTransferWaitMs + 2000,
                   "the write gave up after its transfer wait");
    EXPECT_LT(written, static_cast<int>(sizeof block));
    // After the write returns, the buffer is overwritten with 0xEE. Any 0xEE reaching the device
    // later would have been sent from the buffer after the return.
    std::memset(block, 0xEE, sizeof block);
    const int arrived = peer::Drain();
    // The count the write reports must not be more than what actually reached the device.
    EXPECT_GE(arrived, written) << "fewer bytes arrived than the write reported";
    for (unsigned char b : peer::Receive(16, 300))
        EXPECT_NE(b, 0xEE) << "the cancelled write sent from its buffer after it returned";
}

// --- reads -------------------------------------------------------------------

TEST_F(PortContract, ReadOfBurstReturnsAboutTenMsAfterLastByte)
{
    ASSERT_EQ(OpenPort(&gSerialPort, 1, 19200), 1);
    // All five bytes are waiting before the read starts, thanks to the 50 ms pause.
    peer::Send({1, 2, 3, 4, 5});
    PauseMs(50);
    unsigned char buffer[10] = {};
    const uint32_t start = ClockNow();
    EXPECT_EQ(ReadBytes(&gSerialPort, buffer, 10), 5);
    // The read ends at the first millisecond past the gap: kByteGapMs + 1 on virtual time, and
    // from kByteGapMs to under 200 ms on real time.
    ExpectDuration(ClockNow() - start, kByteGapMs + 1, kByteGapMs, 200, "the read ended a gap after the burst");
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[4], 5);
    // Only five bytes are stored; buffer[5] keeps its 0.
    EXPECT_EQ(buffer[5], 0);
}

TEST_F(PortContract, ReadReturnsAtItsCountAndKeepsTheRest)
{
    ASSERT_EQ(OpenPort(&gSerialPort, 1, 19200), 1);
    peer::Send({1, 2, 3, 4, 5});
    PauseMs(50);
    unsigned char buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    const uint32_t start = ClockNow();
    EXPECT_EQ(ReadWithDeadline(&gSerialPort, buffer, 3, 1000), 3);
    // Once its count of 3 is reached, the read returns at once: 0 ms on virtual time, under
    // kByteGapMs on real time.
    ExpectDuration(ClockNow() - start, 0, 0, kByteGapMs, "the read waited for a gap after its count");
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[2], 3);
    EXPECT_EQ(buffer[3], 0xEE) << "nothing past the count";
    // The two bytes past the count stay queued for the next read.
    EXPECT_EQ(ReadBytes(&gSerialPort, buffer, 4), 2);
    EXPECT_EQ(buffer[0], 4);
    EXPECT_EQ(buffer[1], 5);
}

TEST_F(PortContract, BytesAlreadyWaitingAreReadTogetherWhateverTheirGap)
{
    ASSERT_EQ(OpenPort(&gSerialPort, 1, 19200), 1);
    peer::Send({1, 2});
    unsigned char buffer[4] = {};
    // Clears the first two bytes, so the next read starts with nothing waiting.
    EXPECT_EQ(ReadBytes(&gSerialPort, buffer, 2), 2);
    peer::Send({3});
    PauseMs(40);
    peer::Send({4});
    PauseMs(20);
    // The 40 ms between bytes 3 and 4 is more than kByteGapMs, but both were already waiting, so
    // one read takes them both.
    EXPECT_EQ(ReadBytes(&gSerialPort, buffer, 2), 2) << "both bytes were already waiting";
    EXPECT_EQ(buffer[0], 3);
    EXPECT_EQ(buffer[1], 4);
}

TEST_F(PortContract, GapOfMoreThanTenMsEndsRead)
{
    ASSERT_EQ(OpenPort(&gSerialPort, 1, 19200), 1);
    peer::Send({3});
    // Byte 4 arrives 100 ms after byte 3.
    peer::SendAfterMs(100, {4});
    unsigned char buffer[2] = {};
    const uint32_t start = ClockNow();
    EXPECT_EQ(ReadBytes(&gSerialPort, buffer, 2), 1);
    // The read must end a gap after byte 3: kByteGapMs + 1 on virtual time, under 90 ms on real
    // time, well before byte 4 is due at 100 ms.
    ExpectDuration(ClockNow() - start, kByteGapMs + 1, 0, 90, "the read waited for the late byte");
    EXPECT_EQ(buffer[0], 3);
    EXPECT_EQ(ReadBytes(&gSerialPort, buffer, 2), 1) << "the late byte was kept for the next read";
    EXPECT_EQ(buffer[0], 4);
}

TEST_F(PortContract, BytesAvailableCountsWaitingInput)
{
    ASSERT_EQ(OpenPort(&gSerialPort, 1, 19200), 1);
    EXPECT_EQ(BytesAvailable(&gSerialPort), 0);
    peer::Send({9, 9, 9});
    PauseMs(50);
    // The 50 ms pause lets all three bytes arrive before they are counted.
    EXPECT_EQ(BytesAvailable(&gSerialPort), 3);
    DrainInput();
    EXPECT_EQ(BytesAvailable(&gSerialPort), 0);
}

TEST_F(PortContract, SilentReadGivesUpAfterItsFirstByteWait)
{
    ASSERT_EQ(OpenPort(&gSerialPort, 1, 19200), 1);
    unsigned char byte = 0;
    const uint32_t start = ClockNow();
    // The read gives up at kFirstByteWaitMs, whatever its 2000 ms budget.
    EXPECT_EQ(ReadWithDeadline(&gSerialPort, &byte, 1, 2000), 0);
    ExpectDuration(ClockNow() - start, kFirstByteWaitMs, kSilentLowMs, kSilentHighMs,
                   "a read with a shorter budget still waits one full read");
}

TEST_F(PortContract, ReadThatTimedOutNeverTouchesItsBuffer)
{
    ASSERT_EQ(OpenPort(&gSerialPort, 1, 19200), 1);
    unsigned char buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    const uint32_t start = ClockNow();
    EXPECT_EQ(ReadBytes(&gSerialPort, buffer, 4), 0);
    ExpectDuration(ClockNow() - start, kFirstByteWaitMs, kSilentLowMs, kSilentHighMs, "the read waited for a first byte");
    // Bytes sent after the read gave up must leave its buffer untouched and must be kept for the
    // next read.
    peer::Send({1, 2, 3, 4});
    PauseMs(200);
    for (unsigned char b : buffer)
        EXPECT_EQ(b, 0xEE) << "the cancelled read wrote into its buffer after it returned";
    unsigned char next[4] = {};
    EXPECT_EQ(ReadBytes(&gSerialPort, next, 4), 4) << "bytes after a cancelled read are kept";
    EXPECT_EQ(next[0], 1);
    EXPECT_EQ(next[3], 4);
}

// --- rate changes --------------------------------------------------------------

TEST_F(PortContract, SetBaudRateChangesOnlyTheRate)
{
    ASSERT_EQ(OpenPort(&gSerialPort, 1, 19200), 1);
    ASSERT_EQ(SetBaudRate(&gSerialPort, 115200), 1);
    const peer::LineSettings line = peer::Line();
    EXPECT_EQ(line.ospeed, 115200);
    EXPECT_EQ(line.ispeed, 115200);
    EXPECT_EQ(PortBaud(&gSerialPort), 115200);
    // The flag checks run only where the peer can show them; this call never skips the case.
    if (Needs(Shows::kLineFlags)) {
        EXPECT_EQ(line.csize, 8);
        EXPECT_EQ(line.icanon, 0);
        EXPECT_EQ(line.ixon, 0);
    }
    ASSERT_EQ(SetBaudRate(&gSerialPort, 19200), 1);
    EXPECT_EQ(peer::Line().ospeed, 19200);
}

TEST_F(PortContract, RefusedOrFailedRateChangeClosesThePort)
{
    ASSERT_EQ(OpenPort(&gSerialPort, 1, 19200), 1);
    // The pseudo-terminal peer gives a rate with no driver code. The Wine peer hangs up and gives
    // 115200.
    const int rate = peer::PrepareFailingRateChange();
    EXPECT_EQ(SetBaudRate(&gSerialPort, rate), 0);
    // The clock starts after the failed change: from here on, every call on the closed port must
    // return at once.
    const uint32_t start = ClockNow();
    EXPECT_EQ(PortIsOpen(&gSerialPort), 0);
    EXPECT_EQ(BytesAvailable(&gSerialPort), 0);
    unsigned char byte = 1;
    EXPECT_EQ(WriteBytes(&gSerialPort, &byte, 1), 0);
    EXPECT_EQ(ReadBytes(&gSerialPort, &byte, 1), 0);
    ExpectDuration(ClockNow() - start, 0, 0, kAtOnceMs, "the port was not closed");
    // ClosePort still gives 1 on the port the failure closed. The reopen after Recover shows the
    // device was let go.
    EXPECT_EQ(ClosePort(&gSerialPort), 1);
    peer::Recover();
    EXPECT_EQ(OpenPort(&gSerialPort, 1, 19200), 1) << "the port was released";
}

// --- closed and vanished ports -------------------------------------------------

TEST_F(PortContract, ClosedPortRefusesEverythingAtOnce)
{
    // This port was never opened in this case, so everything must be refused and nothing may wait.
    unsigned char byte = 1;
    const uint32_t start = ClockNow();
    EXPECT_EQ(WriteBytes(&gSerialPort, &byte, 1), 0);
    EXPECT_EQ(ReadBytes(&gSerialPort, &byte, 1), 0);
    EXPECT_EQ(BytesAvailable(&gSerialPort), 0);
    EXPECT_EQ(SetBaudRate(&gSerialPort, 19200), 0);
    // PortBaud gives 0 while the port is closed.
    EXPECT_EQ(PortBaud(&gSerialPort), 0);
    EXPECT_EQ(ClosePort(&gSerialPort), 1);
    EXPECT_EQ(ClosePort(&gSerialPort), 1);
    ExpectDuration(ClockNow() - start, 0, 0, kAtOnceMs, "a closed port waited");
    // After an open and a close, the port reads nothing and sends nothing.
    ASSERT_EQ(OpenPort(&gSerialPort, 1, 19200), 1);
    EXPECT_EQ(ClosePort(&gSerialPort), 1);
    EXPECT_EQ(PortIsOpen(&gSerialPort), 0);
    EXPECT_EQ(ReadBytes(&gSerialPort, &byte, 1), 0);
    EXPECT_EQ(peer::Receive(1, 100), Bytes{}) << "the closed port sent something";
}

TEST_F(PortContract, VanishedDeviceMakesOperationsFailWithoutHanging)
{
    ASSERT_EQ(OpenPort(&gSerialPort, 1, 19200), 1);
    // The device loses its far end while the port is still open.
    peer::HangUp();
    unsigned char byte = 1;
    const uint32_t start = ClockNow();
    EXPECT_EQ(ReadBytes(&gSerialPort, &byte, 1), 0);
    EXPECT_EQ(WriteBytes(&gSerialPort, &byte, 1), 0);
    EXPECT_EQ(BytesAvailable(&gSerialPort), 0);
    // Reads, writes and counts on the vanished device must each fail quickly; together they must
    // take under 500 ms.
    ExpectDuration(ClockNow() - start, 0, 0, 500, "an operation on the vanished device waited");
    // This is measured from the same start as the calls above. On virtual time those calls took 0
    // ms, so this read accounts for all 301.
    EXPECT_EQ(ReadWithDeadline(&gSerialPort, &byte, 1, 300), 0);
    ExpectDuration(ClockNow() - start, 301, 300, 1000, "the read waited out its budget and no more");
}

TEST_F(PortContract, TickWaitLastsItsWholePauseAndReportsBytesThatCame)
{
    ASSERT_EQ(OpenPort(&gSerialPort, 1, 19200), 1);
    peer::Send({7});
    PauseMs(50);
    const uint32_t start = ClockNow();
    // WaitForPortOrKeys gives a bit mask; a byte already waiting sets kPortHasBytes. The wait
    // still lasts its full 200 ms.
    EXPECT_NE(WaitForPortOrKeys(&gSerialPort, 200) & kPortHasBytes, 0) << "a waiting byte is reported";
    ExpectDuration(ClockNow() - start, 200, 195, 400, "the wait");
    unsigned char byte = 0;
    // The wait only reports the byte; it does not take it.
    EXPECT_EQ(ReadBytes(&gSerialPort, &byte, 1), 1) << "the byte is still there to read";
    EXPECT_EQ(byte, 7);
}

// --- the clock -----------------------------------------------------------------

TEST(ClockContract, ClockAdvancesWithPauses)
{
    const uint32_t start = ClockNow();
    PauseMs(50);
    ExpectDuration(ClockNow() - start, 50, 45, 300, "the pause");
    // 50 ms have passed, so 40 ms count as elapsed; measured from this moment, 1000 ms have not.
    EXPECT_TRUE(HasElapsed(start, 40));
    EXPECT_FALSE(HasElapsed(ClockNow(), 1000));
}

TEST(ClockContract, MicrosecondPausesHaveNoMillisecondFloor)
{
    // Pauses of 200 us: each lasts at least that; on real time a little
    // longer, but most of them far less than a millisecond (the median is
    // looked at, so that a busy machine's odd late wake-up does not count).
    std::vector<uint64_t> pausesUs;
    // Takes eleven samples; after sorting, index 5 is the median.
    for (int i = 0; i < 11; ++i) {
        const uint64_t start = ClockNowUs();
        PauseUs(200);
        pausesUs.push_back(ClockNowUs() - start);
    }
    std::sort(pausesUs.begin(), pausesUs.end());
    EXPECT_GE(pausesUs.front(), 200u);
    EXPECT_LT(pausesUs[pausesUs.size() / 2], 900u);
    // Both readings come from one clock.
    const uint64_t beforeUs = ClockNowUs();
    const uint32_t nowMs = ClockNow();
    const uint64_t afterUs = ClockNowUs();
    // The whole-millisecond reading must lie between the two microsecond readings divided by 1000.
    // The cast matches ClockNow's 32-bit milliseconds.
    EXPECT_GE(nowMs, static_cast<uint32_t>(beforeUs / 1000u));
    EXPECT_LE(nowMs, static_cast<uint32_t>(afterUs / 1000u));
}

}  // namespace
