// Boot loader packets, commands, the information query and the zero-byte
// flush, on the fake port and its virtual clock.
#include "fake.h"
#include "protocol/boot_packets.h"
#include "protocol_fake_device.h"
#include "serial/serial.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using testdevice::Packet;

// Fixture for the boot loader tests: a reset fake and port 1 opened at 115200 baud.
class BootPacketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::Reset();
        ASSERT_EQ(OpenPort(&gSerialPort, 1, 115200), 1);
    }
};

// --- checksum and sending ------------------------------------------------------

TEST(BootPacketChecksum, SumsModulo256)
{
    const unsigned char bytes[] = {0xFF, 0x02, 0x10};
    // 0xFF + 0x02 + 0x10 = 0x111, of which only the low byte 0x11 is kept; no bytes sum to 0.
    EXPECT_EQ(PacketChecksum(bytes, 3), 0x11);
    EXPECT_EQ(PacketChecksum(bytes, 0), 0x00);
}

struct WireCase {
    // Bytes given to SendPacket.
    Bytes data;
    // Expected bytes on the line, in order.
    Bytes wire;
    // Size of each write call, in order.
    std::vector<int> writeSizes;
};

class BootPacketWire : public BootPacketTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(BootPacketWire, SizeChecksumAndDataGoOutInSeparateWrites)
{
    const WireCase& c = GetParam();
    // A third argument of 0 means no acknowledgement is awaited, so the 2000 ms budget goes
    // unused.
    EXPECT_EQ(SendPacket(c.data.data(), static_cast<int>(c.data.size()), 0, 2000), 0);
    EXPECT_EQ(fake::SentBytes(), c.wire);
    EXPECT_EQ(fake::WriteSizes(), c.writeSizes);
}

// The size byte counts itself and the checksum, so one data byte gives 0x03. For 0x24, 0xF0 and
// 0x20 the sum is 0x134, kept as 0x34, and the size is 0x05. An empty packet is only the size 0x02
// and the checksum 0x00, with no third write.
INSTANTIATE_TEST_SUITE_P(
    Packets, BootPacketWire,
    ::testing::Values(WireCase{{0x23}, {0x03, 0x23, 0x23}, {1, 1, 1}},
                      WireCase{{0x26}, {0x03, 0x26, 0x26}, {1, 1, 1}},
                      WireCase{{}, {0x02, 0x00}, {1, 1}},
                      WireCase{{0x24, 0xF0, 0x20}, {0x05, 0x34, 0x24, 0xF0, 0x20}, {1, 1, 3}}));

TEST_F(BootPacketTest, SendWithoutAcknowledgementWaitReadsNothing)
{
    // A NAK is queued before the call; without an acknowledgement wait it is neither read nor
    // waited for, and the clock stays at 0.
    fake::Deliver(Bytes{0x33});
    const unsigned char data[] = {0x25};
    EXPECT_EQ(SendPacket(data, 1, 0, 500), 0);
    EXPECT_EQ(fake::PendingCount(), 1u);
    EXPECT_EQ(fake::Now(), 0u);
}

TEST_F(BootPacketTest, FullSizePacketGoesOut)
{
    unsigned char data[kMaxPacketData];
    for (int i = 0; i < kMaxPacketData; ++i)
        data[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(SendPacket(data, kMaxPacketData, 0, 2000), 0);
    const Bytes sent = fake::SentBytes();
    // 255 bytes: the size byte 0xFF, the checksum and kMaxPacketData data bytes, so 253 of them.
    ASSERT_EQ(sent.size(), 255u);
    EXPECT_EQ(sent[0], 0xFF);
    EXPECT_EQ(sent[1], PacketChecksum(data, kMaxPacketData));
}

TEST_F(BootPacketTest, LengthNoSizeByteCanExpressWritesNothing)
{
    unsigned char data[256] = {};
    // 254 data bytes would need a size of 256, which a byte cannot hold, and a negative length has
    // no size at all; both fail with 1 before the first write.
    EXPECT_EQ(SendPacket(data, 254, 1, 2000), 1);
    EXPECT_EQ(SendPacket(data, -1, 1, 2000), 1);
    EXPECT_TRUE(fake::SentBytes().empty());
}

struct AckCase {
    // Bytes the device sends once the packet's data write is done.
    Bytes answer;
    int status;
};

class BootPacketAck : public BootPacketTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(BootPacketAck, FirstByteOtherThanFillerDecides)
{
    const AckCase& c = GetParam();
    fake::SetResponder([&c](const uint8_t*, int count, int) {
        // After the third one-byte write (size, checksum, one data byte) has gone out, the device
        // answers.
        if (count == 1 && fake::SentBytes().size() == 3)
            fake::Deliver(c.answer);
    });
    const unsigned char data[] = {0x23};
    EXPECT_EQ(SendPacket(data, 1, 1, 2000), c.status);
}

// 0x00 is filler and is skipped; 0xCC acknowledges with 0; 0x33, or any other first byte such as
// 0x41, gives 5 even when 0xCC follows it.
INSTANTIATE_TEST_SUITE_P(Answers, BootPacketAck,
                         ::testing::Values(AckCase{{0xCC}, 0}, AckCase{{0x00, 0x00, 0xCC}, 0},
                                           AckCase{{0x33}, 5}, AckCase{{0x00, 0x33}, 5},
                                           AckCase{{0x41, 0xCC}, 5}));

TEST_F(BootPacketTest, SilenceAfterPacketIsStatus4AfterOneFullReadWait)
{
    const unsigned char data[] = {0x23};
    // The first read waits 4000 ms even with a 2000 ms budget.
    EXPECT_EQ(SendPacket(data, 1, 1, 2000), 4);
    EXPECT_EQ(fake::Now(), 4000u);

    // The clock is rewound to rerun with a 100 ms budget: the wait is still 4000 ms, not the
    // budget.
    fake::SetNow(0);
    EXPECT_EQ(SendPacket(data, 1, 1, 100), 4);
    EXPECT_EQ(fake::Now(), 4000u);
}

TEST_F(BootPacketTest, FillerBeforeAcknowledgementRestartsTheBudget)
{
    // Each zero comes 3000 ms after the one before, beyond a 2000 ms budget
    // for the whole; the ACK still counts.
    fake::DeliverAt(3000, {0x00, 0x00, 0xCC}, 3000);
    const unsigned char data[] = {0x23};
    EXPECT_EQ(SendPacket(data, 1, 1, 2000), 0);
    EXPECT_EQ(fake::Now(), 9000u);
}

TEST_F(BootPacketTest, EndlessFillerCountsAsSilence)
{
    // 5000 zeros, all due at time 0.
    fake::DeliverAt(0, std::vector<uint8_t>(5000, 0x00), 0);
    const unsigned char data[] = {0x23};
    EXPECT_EQ(SendPacket(data, 1, 1, 2000), 4);
    // The send reads kMaxFillerBytes + 1 zeros before giving up with 4.
    EXPECT_EQ(fake::PendingCount(), 5000u - kMaxFillerBytes - 1);
    unsigned char byte = 0;
    uint8_t length = 1;
    // The receive finds still more filler and treats it as silence where the size byte is due,
    // status 6.
    EXPECT_EQ(ReceivePacket(&byte, &length, 2000), 6);
}

struct WriteFailCase {
    // One-based number of the write call the fake fails.
    int failingWrite;
    // Byte count that the failing write reports.
    int reported;
    int status;
};

class BootPacketWriteFail : public BootPacketTest, public ::testing::WithParamInterface<WriteFailCase> {};

TEST_P(BootPacketWriteFail, NamesTheWriteThatFailedAndWaitsForNothing)
{
    const WriteFailCase& c = GetParam();
    fake::FailWriteCall(c.failingWrite, c.reported);
    fake::Deliver(Bytes{0xCC});
    const unsigned char data[] = {0x24, 0x01, 0x02};
    // The status names the failing write: 1 for the size byte, 2 for the checksum, 3 for the data,
    // the last even when 2 of the 3 data bytes are reported written.
    EXPECT_EQ(SendPacket(data, 3, 1, 2000), c.status);
    // No write follows the failure, and the queued ACK is never read.
    EXPECT_EQ(static_cast<int>(fake::WriteSizes().size()), c.failingWrite);
    EXPECT_EQ(fake::PendingCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Writes, BootPacketWriteFail,
                         ::testing::Values(WriteFailCase{1, 0, 1}, WriteFailCase{2, 0, 2},
                                           WriteFailCase{3, 2, 3}, WriteFailCase{3, 0, 3}));

TEST_F(BootPacketTest, ClosedPortFailsAtTheSizeByte)
{
    ClosePort(&gSerialPort);
    const unsigned char data[] = {0x23};
    // All three sending calls fail with 1 on a closed port.
    EXPECT_EQ(SendPacket(data, 1, 1, 2000), 1);
    EXPECT_EQ(SendAck(), 1);
    EXPECT_EQ(SendNak(), 1);
}

// --- receiving -------------------------------------------------------------------

TEST_F(BootPacketTest, ReceiveSkipsLeadingFillerAndAcknowledges)
{
    // The leading 0x00 is filler; 0x03 announces one data byte, 0x40 is the checksum and 0x40 the
    // data, which sums to it, so the packet is acknowledged with 0xCC.
    fake::Deliver(Bytes{0x00, 0x03, 0x40, 0x40});
    unsigned char byte = 0;
    uint8_t length = 1;
    EXPECT_EQ(ReceivePacket(&byte, &length, 2000), 0);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(byte, 0x40);
    EXPECT_EQ(fake::SentBytes(), (Bytes{0xCC}));
}

TEST_F(BootPacketTest, ChecksumZeroAfterSizeByteIsTakenAsChecksum)
{
    // Once the size byte is in, a 0x00 is the checksum, not filler: 03 00 00 is one data byte 0
    // with sum 0, and 02 00 is a packet with no data.
    fake::Deliver(Bytes{0x03, 0x00, 0x00, 0x02, 0x00});
    unsigned char byte = 0x55;
    uint8_t length = 1;
    EXPECT_EQ(ReceivePacket(&byte, &length, 2000), 0);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(byte, 0x00);

    byte = 0x55;
    length = 1;
    EXPECT_EQ(ReceivePacket(&byte, &length, 2000), 0);
    EXPECT_EQ(length, 0);
    // With no data the buffer keeps 0x55 and length becomes 0.
    EXPECT_EQ(byte, 0x55);
    EXPECT_EQ(fake::SentBytes(), (Bytes{0xCC, 0xCC}));
}

TEST_F(BootPacketTest, SilenceWhereSizeByteIsDueIsStatus6)
{
    // Only filler, then silence: 6 after one 4000 ms wait; length is left as given and nothing is
    // answered.
    fake::Deliver(Bytes{0x00, 0x00});
    unsigned char byte = 0;
    uint8_t length = 1;
    EXPECT_EQ(ReceivePacket(&byte, &length, 2000), 6);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(fake::Now(), 4000u);
    EXPECT_TRUE(fake::SentBytes().empty());
}

TEST_F(BootPacketTest, MissingChecksumIsStatus7)
{
    fake::Deliver(Bytes{0x03});
    unsigned char byte = 0;
    uint8_t length = 1;
    // A size byte with no checksum after it gives 7, with length untouched.
    EXPECT_EQ(ReceivePacket(&byte, &length, 2000), 7);
    EXPECT_EQ(length, 1);
    EXPECT_TRUE(fake::SentBytes().empty());
}

TEST_F(BootPacketTest, ShortDataIsStatus8WithLengthZeroAndNoAnswer)
{
    // Size 6 announces four data bytes; only two come, so status 8, length 0, and neither ACK nor
    // NAK.
    fake::Deliver(Bytes{0x06, 0x0A, 0x01, 0x02});
    unsigned char data[8] = {};
    uint8_t length = 8;
    EXPECT_EQ(ReceivePacket(data, &length, 2000), 8);
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(fake::SentBytes().empty());
}

TEST_F(BootPacketTest, ChecksumMismatchIsNakedAndFailsWithoutStoring)
{
    // Checksum 0x44 against data 0x40: NAKed with 0x33, status 9, length 0, and the buffer kept as
    // it was.
    fake::Deliver(Bytes{0x03, 0x44, 0x40});
    unsigned char byte = 0x23;
    uint8_t length = 1;
    EXPECT_EQ(ReceivePacket(&byte, &length, 2000), 9);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(byte, 0x23);
    EXPECT_EQ(fake::SentBytes(), (Bytes{0x33}));
}

TEST_F(BootPacketTest, ChecksumMismatchFailsEvenWhenNakCannotBeWritten)
{
    fake::Deliver(Bytes{0x03, 0x44, 0x40});
    // The NAK write fails; the status stays 9.
    fake::FailWriteCall(1, 0);
    unsigned char byte = 0;
    uint8_t length = 1;
    EXPECT_EQ(ReceivePacket(&byte, &length, 2000), 9);
}

TEST_F(BootPacketTest, UnwrittenAckIsStatus1WithTheData)
{
    // Packet builds the size, checksum and data for the given bytes.
    fake::Deliver(Packet({0x40}));
    // Only the ACK write fails: status 1, but the data and length are already stored.
    fake::FailWriteCall(1, 0);
    unsigned char byte = 0;
    uint8_t length = 1;
    EXPECT_EQ(ReceivePacket(&byte, &length, 2000), 1);
    EXPECT_EQ(byte, 0x40);
    EXPECT_EQ(length, 1);
}

TEST_F(BootPacketTest, LongerPacketIsReadWholeAndCutToCapacity)
{
    fake::Deliver(Packet({1, 2, 3, 4, 5}));
    fake::Deliver(Packet({9}));
    unsigned char data[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // Capacity 2 for a five-byte packet: all five are read and summed, two are stored, and data[2]
    // and data[3] keep 0xEE.
    uint8_t length = 2;
    EXPECT_EQ(ReceivePacket(data, &length, 2000), 0);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[1], 2);
    EXPECT_EQ(data[2], 0xEE);
    EXPECT_EQ(data[3], 0xEE);

    // The line stayed in step: the next packet is read from its size byte.
    length = 1;
    EXPECT_EQ(ReceivePacket(data, &length, 2000), 0);
    EXPECT_EQ(data[0], 9);
    EXPECT_EQ(fake::SentBytes(), (Bytes{0xCC, 0xCC}));
}

TEST_F(BootPacketTest, ChecksumOfCutPacketCoversAllItsData)
{
    // Right over the first two bytes only: the packet is corrupt.
    fake::Deliver(Bytes{0x07, 0x03, 1, 2, 3, 4, 5});
    unsigned char data[2] = {};
    uint8_t length = 2;
    // 0x07 announces five data bytes summing to 15, not the 0x03 the first two give, so 9; all
    // seven bytes are consumed.
    EXPECT_EQ(ReceivePacket(data, &length, 2000), 9);
    EXPECT_EQ(fake::PendingCount(), 0u);
}

TEST_F(BootPacketTest, SizeByteOneAnnounces255DataBytes)
{
    // A size byte of 1 wraps: 1 - 2 is 255 data bytes modulo 256, here the values 1 to 255, with
    // their sum kept modulo 256.
    Bytes data(255);
    uint8_t sum = 0;
    for (int i = 0; i < 255; ++i) {
        data[i] = static_cast<uint8_t>(i + 1);
        sum = static_cast<uint8_t>(sum + data[i]);
    }
    Bytes wire{0x01, sum};
    wire.insert(wire.end(), data.begin(), data.end());
    fake::Deliver(wire);
    // The byte past the capacity stays 0 to show nothing is written beyond it.
    unsigned char stored[kBootInfoSize + 1] = {};
    uint8_t length = kBootInfoSize;
    EXPECT_EQ(ReceivePacket(stored, &length, 2000), 0);
    EXPECT_EQ(length, kBootInfoSize);
    // data[i] is i + 1, so the last stored byte equals kBootInfoSize; the rest of the 257 bytes
    // are read and dropped.
    EXPECT_EQ(stored[kBootInfoSize - 1], kBootInfoSize);
    EXPECT_EQ(stored[kBootInfoSize], 0);
    EXPECT_EQ(fake::PendingCount(), 0u);
}

// --- commands ----------------------------------------------------------------------

class BootCommandTest : public BootPacketTest {
protected:
    // Fake device on the boot loader side: it answers packets with ack or ackScript, the status
    // request with statusReply and the information command with informationReply, and records what
    // it received in packets.
    testdevice::Device device;

    void SetUp() override
    {
        BootPacketTest::SetUp();
        // The side is chosen before Install.
        device.side = testdevice::Device::kBootLoader;
        device.Install();
    }
};

struct StatusCase {
    Bytes statusReply;
    int result;
};

// Prints the status reply bytes in hex.
void PrintTo(const StatusCase& c, std::ostream* out)
{
    *out << "status reply";
    for (uint8_t b : c.statusReply)
        *out << ' ' << std::hex << static_cast<int>(b);
}

class BootCommandStatus : public BootCommandTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(BootCommandStatus, ResultFollowsTheStatusPacket)
{
    device.statusReply = GetParam().statusReply;
    const unsigned char command[] = {0x21, 0x01, 0x02};
    // RunCommand sends the command packet, then a status request, and judges the status packet
    // that comes back.
    EXPECT_EQ(RunCommand(command, 3, 2000), GetParam().result);
}

// Status data 0x40 gives 0, 0x44 gives 4, 0x41 gives 5, and an empty status packet gives 5. A
// checksum mismatch, a short packet or no packet gives 3, so a damaged status is never taken as
// success.
INSTANTIATE_TEST_SUITE_P(
    Statuses, BootCommandStatus,
    ::testing::Values(StatusCase{{0x03, 0x40, 0x40}, 0}, StatusCase{{0x03, 0x44, 0x44}, 4},
                      StatusCase{{0x03, 0x41, 0x41}, 5},
                      StatusCase{{0x02, 0x00}, 5},                // no data: the request byte 0x23 stays
                      StatusCase{{0x00, 0x00, 0x03, 0x40, 0x40}, 0},
                      StatusCase{{0x03, 0x44, 0x40}, 3},          // corrupted: never taken as success
                      StatusCase{{0x03, 0x40, 0x44}, 3},
                      StatusCase{{0x04, 0x40}, 3},                // stops short
                      StatusCase{{}, 3}));

TEST_F(BootCommandTest, WireShowsCommandStatusRequestAndAck)
{
    device.statusReply = {0x03, 0x40, 0x40};
    const unsigned char command[] = {0x24, 0x10, 0x20};
    EXPECT_EQ(RunCommand(command, 3, 2000), 0);
    // Traced: 05 54 and the command (0x24 + 0x10 + 0x20 = 0x54), then the status request 03 23 23,
    // then 0xCC acknowledging the status packet; the device's own bytes are not in SentBytes.
    EXPECT_EQ(fake::SentBytes(), (Bytes{0x05, 0x54, 0x24, 0x10, 0x20, 0x03, 0x23, 0x23, 0xCC}));
}

TEST_F(BootCommandTest, CorruptedStatusIsNakedOnTheWire)
{
    device.statusReply = {0x03, 0x44, 0x40};
    const unsigned char command[] = {0x21};
    EXPECT_EQ(RunCommand(command, 1, 2000), 3);
    // The damaged status packet is answered with 0x33.
    EXPECT_EQ(fake::SentBytes().back(), 0x33);
}

TEST_F(BootCommandTest, RejectedCommandPacketIsResult1WithoutStatusRequest)
{
    device.ack = {0x33};
    const unsigned char command[] = {0x21};
    // A NAKed command returns 1 and no status request follows, so the device saw one packet.
    EXPECT_EQ(RunCommand(command, 1, 2000), 1);
    EXPECT_EQ(device.packets.size(), 1u);
}

TEST_F(BootCommandTest, RejectedStatusRequestIsResult2)
{
    // The command is acknowledged and the status request NAKed, giving 2.
    device.ackScript = {{0xCC}, {0x33}};
    device.statusReply = {0x03, 0x40, 0x40};
    const unsigned char command[] = {0x21};
    EXPECT_EQ(RunCommand(command, 1, 2000), 2);
    ASSERT_EQ(device.packets.size(), 2u);
    EXPECT_EQ(device.packets[1], (Bytes{0x23}));
}

TEST_F(BootCommandTest, SilentBootLoaderIsResult1AfterOneReadWait)
{
    device.ack.clear();
    const unsigned char command[] = {0x21};
    // With no acknowledgement the command fails with 1 after one 4000 ms wait.
    EXPECT_EQ(RunCommand(command, 1, 2000), 1);
    EXPECT_EQ(fake::Now(), 4000u);
}

TEST_F(BootCommandTest, SlowestDeviceWithinEveryBudgetStillFinishes)
{
    // Every byte 1999 ms after the one before: each budget met, and the
    // whole exchange well within the command's time limit.
    fake::SetResponder(nullptr);
    // The ACK of the command, the ACK of the status request and the status packet 03 40 40 arrive
    // at 1999, 3998, 5997, 7996 and 9995 ms.
    fake::DeliverAt(1999, Bytes{0xCC, 0xCC, 0x03, 0x40, 0x40}, 1999);
    // The command is TxBuffer itself, 16 bytes.
    EXPECT_EQ(RunCommand(TxBuffer, 16, 2000), 0);
    EXPECT_EQ(fake::Now(), 5u * 1999u);
}

TEST_F(BootCommandTest, DrippingFillerEndsAtTheCommandsTimeLimit)
{
    // Filler 3900 ms apart, each within a read's wait: the command ends
    // one read wait after its limit at most, as if no byte had come.
    fake::SetResponder(nullptr);
    // 300 zeros, one every 3900 ms; the command fails with 1 on the fifth, at 19500 ms.
    fake::DeliverAt(3900, Bytes(300, 0x00), 3900);
    EXPECT_EQ(RunCommand(TxBuffer, 16, 2000), 1);
    EXPECT_EQ(fake::Now(), 5u * 3900u);
    EXPECT_LE(fake::Now(), static_cast<uint32_t>(kCommandLimitMs + kFirstByteWaitMs));
}

TEST_F(BootCommandTest, StatusRequestIsNotBuiltInTxBuffer)
{
    // A pattern fills all of TxBuffer, with the command byte in front.
    for (int i = 0; i < kTxBufferSize; ++i)
        TxBuffer[i] = static_cast<unsigned char>(0xA0 ^ i);
    TxBuffer[0] = 0x21;
    unsigned char before[kTxBufferSize];
    std::memcpy(before, TxBuffer, sizeof before);
    device.statusReply = {0x03, 0x40, 0x40};
    device.informationReply = Packet(Bytes(8, 1));
    EXPECT_EQ(RunCommand(TxBuffer, 16, 2000), 0);
    EXPECT_EQ(QueryBootInfo(&gBootInfo), 0);
    // Neither the command run nor the information query changed TxBuffer, so the status request
    // and the query command are not built in it.
    EXPECT_EQ(std::memcmp(before, TxBuffer, sizeof before), 0);
}

// --- information query --------------------------------------------------------------

class BootInfoQueryTest : public BootCommandTest {
protected:
    void SetUp() override
    {
        BootCommandTest::SetUp();
        // Every record byte starts at 0xAA so the checks show which bytes the query wrote or
        // cleared.
        std::memset(gBootInfo.bytes, 0xAA, sizeof gBootInfo.bytes);
    }
};

TEST_F(BootInfoQueryTest, CurrentLayoutIsTakenAsReceived)
{
    // Record as set up here: little-endian words at 0 (layout), 2 (family) and 6 (PCB revision),
    // the version at 28 to 31, and the name at 32.
    Bytes reply(kBootInfoSize, 0x5A);
    reply[0] = 0x00; reply[1] = 0x08;                   // layout word 0x0800
    reply[2] = 68; reply[3] = 0;                        // family code
    reply[6] = 10; reply[7] = 0;                        // PCB revision
    reply[28] = 0x01; reply[29] = 0x03; reply[30] = 0x39; reply[31] = 0x02;
    std::memcpy(&reply[32], "VEL2346", 8);
    device.informationReply = Packet(reply);

    EXPECT_EQ(QueryBootInfo(&gBootInfo), 0);
    // The query command 03 26 26, then 0xCC for the reply.
    EXPECT_EQ(fake::SentBytes(), (Bytes{0x03, 0x26, 0x26, 0xCC}));
    EXPECT_EQ(BootInfoLayoutWord(gBootInfo), 0x0800);
    EXPECT_EQ(BootInfoFamilyCode(gBootInfo), 68);
    EXPECT_EQ(BootInfoPcbRevision(gBootInfo), 10);
    // 01 03 39 02 read little-endian is 0x02390301.
    EXPECT_EQ(BootInfoVersion(gBootInfo), 0x02390301u);
    EXPECT_STREQ(BootInfoProductName(gBootInfo), "VEL2346");
    // Byte 8 keeps the reply's 0x5A, and byte 64, past the record, is 0.
    EXPECT_EQ(gBootInfo.bytes[8], 0x5A);
    EXPECT_EQ(gBootInfo.bytes[64], 0);
}

TEST_F(BootInfoQueryTest, OlderLayoutIsConverted)
{
    // 45 bytes with a layout word of 0 form the older layout.
    Bytes reply(45);
    for (int i = 0; i < 45; ++i)
        reply[i] = static_cast<uint8_t>(0x80 + i);
    reply[0] = 0; reply[1] = 0;                                      // older layout
    reply[8] = 0x00; reply[9] = 0x00; reply[10] = 0x39; reply[11] = 0x02;
    device.informationReply = Packet(reply);

    EXPECT_EQ(QueryBootInfo(&gBootInfo), 0);
    // Converted: layout word 0x0800, family 56, PCB revision 1, the version from reply bytes 8 to
    // 11, bytes 8 to 27 cleared, the name moved from 12 to 32, and byte 4 copied unchanged.
    EXPECT_EQ(BootInfoLayoutWord(gBootInfo), 0x0800);
    EXPECT_EQ(BootInfoFamilyCode(gBootInfo), 56);
    EXPECT_EQ(BootInfoPcbRevision(gBootInfo), 1);
    EXPECT_EQ(BootInfoVersion(gBootInfo), 0x02390000u);
    for (int i = 8; i < 28; ++i)
        EXPECT_EQ(gBootInfo.bytes[i], 0) << "byte " << i;
    // Name from reply bytes 12 to 44: all 33 bytes, no NUL among them.
    for (int i = 0; i < kProductNameSize; ++i)
        EXPECT_EQ(gBootInfo.bytes[32 + i], reply[12 + i]) << "name byte " << i;
    EXPECT_EQ(gBootInfo.bytes[4], reply[4]);
}

// The caller learns whether the family code and PCB revision are the
// device's own or the older layout's converted 56 and 1.
TEST_F(BootInfoQueryTest, TellsItsCallerWhenItConvertedAnOlderLayout)
{
    struct Case {
        const char* what;
        uint8_t layoutLow;    // low byte of the layout word; the high byte is 0
        bool replies;
        int result;
        int olderLayout;
    };
    // No reply fails with 2 and still reports 0.
    const Case cases[] = {
        {"current layout", 0x01, true, 0, 0},
        {"older layout", 0x00, true, 0, 1},
        {"no reply", 0x00, false, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a fresh fake, device and port, since the fixture's SetUp ran once for
        // all three.
        fake::Reset();
        device = testdevice::Device();
        device.side = testdevice::Device::kBootLoader;
        device.Install();
        ASSERT_EQ(OpenPort(&gSerialPort, 1, 115200), 1);
        Bytes reply(45, 0);
        reply[0] = c.layoutLow;
        if (c.replies)
            device.informationReply = Packet(reply);
        // Seeded with 7 so that every case, the failure included, shows the query writing it.
        int olderLayout = 7;
        EXPECT_EQ(QueryBootInfo(&gBootInfo, &olderLayout), c.result);
        EXPECT_EQ(olderLayout, c.olderLayout);
    }
}

TEST_F(BootInfoQueryTest, ShortReplyKeepsWhatTheClearingLeft)
{
    // Eight bytes with layout word 0x0001, the current layout: family 45, PCB revision 2.
    device.informationReply = Packet({0x01, 0x00, 45, 0x00, 0x77, 0x77, 2, 0x00});
    EXPECT_EQ(QueryBootInfo(&gBootInfo), 0);
    EXPECT_EQ(BootInfoFamilyCode(gBootInfo), 45);
    EXPECT_EQ(BootInfoPcbRevision(gBootInfo), 2);
    // Bytes 8 to 32 were cleared and the short reply did not reach them; bytes 33 to 63 keep 0xAA,
    // and byte 64 is 0.
    EXPECT_EQ(BootInfoVersion(gBootInfo), 0u);
    for (int i = 8; i < 28; ++i)
        EXPECT_EQ(gBootInfo.bytes[i], 0) << "byte " << i;
    EXPECT_EQ(gBootInfo.bytes[32], 0);
    EXPECT_EQ(gBootInfo.bytes[33], 0xAA);
    EXPECT_EQ(gBootInfo.bytes[63], 0xAA);
    EXPECT_EQ(gBootInfo.bytes[64], 0);
}

TEST_F(BootInfoQueryTest, LongerReplyIsCutAtTheRecordsEnd)
{
    // 80 bytes in the current layout.
    Bytes reply(80, 'N');
    reply[0] = 1; reply[1] = 0;
    device.informationReply = Packet(reply);
    EXPECT_EQ(QueryBootInfo(&gBootInfo), 0);
    // Stored up to byte 63 and terminated at 64; the rest were read and dropped.
    EXPECT_EQ(gBootInfo.bytes[63], 'N');
    EXPECT_EQ(gBootInfo.bytes[64], 0);
    EXPECT_EQ(fake::PendingCount(), 0u);
}

TEST_F(BootInfoQueryTest, UnacknowledgedCommandIsResult1)
{
    device.ack = {0x33};
    // A NAK of the information command gives 1.
    EXPECT_EQ(QueryBootInfo(&gBootInfo), 1);
}

TEST_F(BootInfoQueryTest, SilentBootLoaderIsResult1AfterTheAcknowledgementBudget)
{
    // A 4000 ms budget whose first read ends just at it starts a second.
    device.ack.clear();
    EXPECT_EQ(QueryBootInfo(&gBootInfo), 1);
    EXPECT_EQ(fake::Now(), 8000u);
}

TEST_F(BootInfoQueryTest, MissingReplyIsResult2)
{
    // No informationReply: one 4000 ms wait, then 2.
    EXPECT_EQ(QueryBootInfo(&gBootInfo), 2);
    EXPECT_EQ(fake::Now(), 4000u);
}

TEST_F(BootInfoQueryTest, CorruptedReplyIsResult2AndNaked)
{
    Bytes reply = Packet(Bytes(20, 0x11));
    // Flipping the checksum's low bit makes the packet fail its sum.
    reply[1] ^= 0x01;
    device.informationReply = reply;
    EXPECT_EQ(QueryBootInfo(&gBootInfo), 2);
    EXPECT_EQ(fake::SentBytes().back(), 0x33);
    EXPECT_EQ(gBootInfo.bytes[0], 0xAA);    // nothing of it was stored
}

// A boot loader that drips filler bytes before its acknowledgement: the
// query's time limit ends it, at most one read wait after the limit; an
// acknowledgement and reply that are in by the limit still count.
struct InfoDripCase {
    // Case name, used as the suffix of the test's name.
    const char* name;
    uint32_t firstMs;      // first filler byte, from the query's start
    uint32_t spacingMs;
    int fillerBytes;
    bool thenReply;        // the ACK and the reply follow the last filler byte at once
    int result;
    // When QueryBootInfo returns, from the query's start.
    uint32_t endMs;
};

class BootInfoQueryDrip : public BootInfoQueryTest, public ::testing::WithParamInterface<InfoDripCase> {};

TEST_P(BootInfoQueryDrip, EndsWithinOneReadWaitOfTheLimit)
{
    const InfoDripCase& c = GetParam();
    // The device's own ACK is turned off; the ACK comes only with the timed delivery.
    device.ack.clear();
    const uint32_t startMs = fake::Now();
    fake::DeliverAt(startMs + c.firstMs, Bytes(static_cast<size_t>(c.fillerBytes), 0x00), c.spacingMs);
    if (c.thenReply) {
        Bytes reply{0xCC};
        const Bytes packet = Packet(Bytes(kBootInfoSize, 0x01));
        reply.insert(reply.end(), packet.begin(), packet.end());
        // The ACK and the whole reply arrive together with the last filler byte.
        fake::DeliverAt(startMs + c.firstMs + c.spacingMs * static_cast<uint32_t>(c.fillerBytes - 1), reply);
    }
    EXPECT_EQ(QueryBootInfo(&gBootInfo), c.result);
    EXPECT_EQ(fake::Now() - startMs, c.endMs);
    // Whatever the filler, the query returns no later than its limit plus one first-byte wait.
    EXPECT_LE(fake::Now() - startMs, static_cast<uint32_t>(kInformationQueryLimitMs + kFirstByteWaitMs));
}

// Traced: filler from 500 ms, one every 500 ms, puts the sixteenth byte, with the ACK and reply,
// at 500 + 15 × 500 = 8000 ms, the limit, and the query succeeds. Starting at 501 ms, it comes 1
// ms past the limit and the query fails there. Endless filler every 1000 ms ends at 9000, and
// every 3999 ms at 11997.
INSTANTIATE_TEST_SUITE_P(
    Limit, BootInfoQueryDrip,
    ::testing::Values(
        InfoDripCase{"ReplyInJustAtTheLimit", 500, 500, 16, true, 0, kInformationQueryLimitMs},
        InfoDripCase{"ReplyOneMsLaterIsTooLate", 501, 500, 16, true, 1, kInformationQueryLimitMs + 1},
        InfoDripCase{"EndlessFillerAt1s", 0, 1000, 400, false, 1, 9000},
        InfoDripCase{"EndlessFillerJustInsideEachByteBudget", 0, 3999, 400, false, 1, 11997}),
    [](const ::testing::TestParamInfo<InfoDripCase>& info) { return std::string(info.param.name); });

// --- zero-byte flush ---------------------------------------------------------------

TEST_F(BootPacketTest, FlushOnSilentLineWrites256SingleZerosAndReadsNothing)
{
    // On a silent line no read waits, so the clock stays at 0.
    FlushWithZeros();
    EXPECT_EQ(fake::SentBytes(), Bytes(256, 0x00));
    EXPECT_EQ(fake::WriteSizes(), std::vector<int>(256, 1));
    EXPECT_EQ(fake::Now(), 0u);
}

TEST_F(BootPacketTest, FlushDrainsWhatTheDeviceSendsAfterEachZero)
{
    int writes = 0;
    // Every 16th zero draws three bytes from the device; these and the packet queued before are
    // all drained by the end.
    fake::SetResponder([&writes](const uint8_t*, int, int) {
        ++writes;
        if (writes % 16 == 0)
            fake::Deliver(Bytes{0x33, 0x00, 0x33});
    });
    fake::Deliver(Bytes{0x03, 0x40, 0x40});
    FlushWithZeros();
    EXPECT_EQ(writes, 256);
    EXPECT_EQ(fake::PendingCount(), 0u);
}

TEST_F(BootPacketTest, FlushDrainsAtMostTheDrainLimitFromADeviceThatNeverStops)
{
    // Always more waiting than the reads take: without a bound the first
    // zero byte's draining would never end.
    fake::Deliver(Bytes(300000, 0x55));
    // 300000 bytes are more than the drain limit.
    FlushWithZeros();
    EXPECT_EQ(fake::SentBytes(), Bytes(256, 0x00));
    // Exactly kDrainLimitBytes are drained in all; the rest stay queued.
    EXPECT_EQ(fake::PendingCount(), 300000u - kDrainLimitBytes);
}

TEST_F(BootPacketTest, FlushGivesUpTheDrainWhenReadsDeliverNothing)
{
    // The fake reports one byte more than it holds, so every read finds nothing.
    fake::OverstateAvailable(1);
    FlushWithZeros();
    EXPECT_EQ(fake::SentBytes(), Bytes(256, 0x00));
    // One fruitless read wait per zero byte, then on to the next.
    EXPECT_EQ(fake::Now(), 256u * 4000u);
}

}  // namespace
