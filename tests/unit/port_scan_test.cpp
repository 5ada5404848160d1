// Port scan on the fake port and its virtual clock: how long a scan of the
// whole range can take when every port has a device that never falls
// silent.
#include "app/port_scan.h"
#include "fake.h"
#include "protocol/app_messages.h"
#include "protocol/boot_packets.h"
#include "serial/serial.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

size_t CountOf(const std::string& text, const std::string& piece)
{
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++count;
    return count;
}

TEST(PortScanDrip, SixteenDrippingPortsEndInBoundedTime)
{
    // On every port a device that answers "^V$" with a message that never
    // ends, one byte every 200 ms, and the information command with filler
    // bytes, one a second: each query ends at its time limit, so each port
    // costs at most both limits and a read wait after each, beside the
    // flush of 256 single zero bytes.
    fake::Reset();
    fake::SetResponder([](const uint8_t* bytes, int count, int baud) {
        const std::string written(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
        if (baud == 19200 && written == kVersionCommand) {
            fake::ClearPending();
            fake::DeliverAt(fake::Now(), std::vector<uint8_t>(2000, 'x'), 200);
        } else if (baud == 115200 && count == 1 && bytes[0] == kCommandInformation) {
            fake::ClearPending();
            fake::DeliverAt(fake::Now(), std::vector<uint8_t>(2000, 0x00), 1000);
        }
    });
    int status = -1;
    try {
        ScanPorts(1, 16);
    } catch (const fake::ProcessEnded& ended) {
        status = ended.status;
    }
    EXPECT_EQ(status, 1);
    const std::string screen = fake::Output();
    EXPECT_EQ(CountOf(screen, "No Tolvex devices detected."), 16u);
    EXPECT_NE(screen.find("No updatable Tolvex devices found."), std::string::npos);
    const uint32_t perPortMs = kVersionQueryLimitMs + kFirstByteWaitMs + kInformationQueryLimitMs + kFirstByteWaitMs;
    EXPECT_LE(fake::Now(), 16u * perPortMs);
}

}  // namespace
