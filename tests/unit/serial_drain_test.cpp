// The output drain after each write, driven on the fake port with a USB
// serial adapter's queue: the bytes stay counted while they go out at the
// line's rate, and the last one for a while longer. A write must return
// once the queue is empty, not before, and not much after.
#include "fake.h"
#include "serial/serial.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct DrainCase {
    int baud;
    int bytes;
    uint32_t holdUs;    // how long the adapter still counts its last byte
};

class Drain : public ::testing::TestWithParam<DrainCase> {
protected:
    void SetUp() override
    {
        fake::Reset();
        fake::ModelUsbAdapter(GetParam().holdUs);
        ASSERT_EQ(OpenPort(&gSerialPort, 1, GetParam().baud), 1);
    }
};

TEST_P(Drain, WriteReturnsWithinATenthOfAMillisecondOfTheQueueEmptying)
{
    const std::vector<unsigned char> bytes(static_cast<size_t>(GetParam().bytes), 0x5A);
    for (int write = 0; write < 3; ++write) {
        ASSERT_EQ(WriteBytes(&gSerialPort, bytes.data(), GetParam().bytes), GetParam().bytes);
        const uint64_t emptiedUs = fake::QueueEmptiedAtUs();
        EXPECT_GE(fake::NowUs(), emptiedUs) << "returned while bytes were still queued";
        EXPECT_LE(fake::NowUs() - emptiedUs, 100u) << "write " << write;
    }
}

INSTANTIATE_TEST_SUITE_P(
    UsbAdapter, Drain,
    ::testing::Values(DrainCase{115200, 1, 0}, DrainCase{115200, 3, 250}, DrainCase{115200, 239, 250},
                      DrainCase{115200, 239, 900}, DrainCase{19200, 3, 250}, DrainCase{19200, 21, 1000},
                      DrainCase{115200, 256, 0}),
    [](const ::testing::TestParamInfo<DrainCase>& info) {
        return std::to_string(info.param.baud) + "baud_" + std::to_string(info.param.bytes) + "bytes_hold" +
               std::to_string(info.param.holdUs) + "us";
    });

TEST(DrainLooks, ALongRecordIsWaitedOutInFewLooks)
{
    // A 239-byte record at 115200 baud takes 20.7 ms on the wire: one pause
    // for nearly all of it, then a few short looks while the adapter holds
    // its last byte.
    fake::Reset();
    fake::ModelUsbAdapter(250);
    ASSERT_EQ(OpenPort(&gSerialPort, 1, 115200), 1);
    const std::vector<unsigned char> record(239, 0);
    ASSERT_EQ(WriteBytes(&gSerialPort, record.data(), 239), 239);
    EXPECT_LE(fake::PausesTaken(), 1 + 250 / kDrainPollUs + 2);
}

TEST(DrainLooks, QueueThatNeverEmptiesGivesUpAtTheTransferBoundAndDiscards)
{
    fake::Reset();
    fake::ModelUsbAdapter(60u * 1000u * 1000u);    // a stuck adapter
    ASSERT_EQ(OpenPort(&gSerialPort, 1, 115200), 1);
    const unsigned char bytes[3] = {1, 2, 3};
    const uint64_t startUs = fake::NowUs();
    EXPECT_EQ(WriteBytes(&gSerialPort, bytes, 3), 0);
    EXPECT_EQ(fake::NowUs() - startUs, static_cast<uint64_t>(kTransferWaitMs) * 1000u);
}

}  // namespace
