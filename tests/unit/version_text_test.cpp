// One text form of a version for the program and for tlximage: the tool
// that inspects an image shows its version exactly as the program's
// version lines do, non-printable letter codes included.
#include "fake.h"
#include "firmware/tools/image_file.h"
#include "protocol/device_info.h"
#include "update/confirm.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr FirmwareVersion Version(unsigned major, unsigned minor, unsigned beta = 0, unsigned letter = 0)
{
    return major << 24 | minor << 16 | beta << 8 | letter;
}

class ToolShowsVersionAsProgram : public ::testing::TestWithParam<FirmwareVersion> {
protected:
    void SetUp() override { fake::Reset(); }
};

TEST_P(ToolShowsVersionAsProgram, SameText)
{
    const FirmwareVersion version = GetParam();
    PrintVersion(version, 0);
    const std::string program = fake::TakeOutput();
    ASSERT_FALSE(program.empty());
    ASSERT_EQ(program.back(), ',');
    EXPECT_EQ(image_file::VersionText(version), program.substr(0, program.size() - 1)) << std::hex << version;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToolShowsVersionAsProgram,
    ::testing::Values(0u, Version(2, 57), Version(2, 57, 0, 1), Version(10, 1, 2, 2), Version(255, 255, 255, 26),
                      // Letter codes past "z": printable bytes, then bytes that are not.
                      Version(2, 57, 0, 27), Version(2, 57, 0, 30),
                      Version(2, 57, 0, 31),          // DEL
                      Version(2, 57, 0, 0x80),        // 0xE0
                      Version(2, 57, 0, 0xA0),        // adds up to 0x00
                      Version(2, 57, 0, 0xA9),        // adds up to 0x09, a tab
                      Version(2, 57, 0, 0xBB),        // adds up to 0x1B, an escape
                      Version(2, 57, 0, 0xC0),        // adds up to 0x20, a blank
                      Version(1, 2, 3, 0xFF)));       // 0x5F, "_"

// The capacity the program formats into holds the longest text.
TEST(VersionText, LongestTextFitsItsCapacity)
{
    char text[kVersionTextSize];
    const int length = FormatVersion(Version(255, 255, 255, 0xFF), text, sizeof text);
    EXPECT_EQ(std::string(text), "255.255.255_(Beta)");
    EXPECT_LT(length, kVersionTextSize);
}

TEST(VersionText, CutToASmallBufferAndStillTerminated)
{
    char text[5] = {'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(FormatVersion(Version(2, 57, 3), text, sizeof text), 13);
    EXPECT_EQ(std::string(text), "2.57");
}

}  // namespace
