// The version display and the confirmation before a download: text form
// and width of versions, the two aligned version lines, the three cases,
// their questions and the keys that answer them.
#include "platform/console.h"
#include "fake.h"
#include "firmware/image.h"
#include "firmware_test_image.h"
#include "update/confirm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Packs one byte per field, major first, so comparing whole words orders versions. Version(2, 57,
// 3) is 0x02390300; a field of 256 or more would spill into the next byte.
constexpr FirmwareVersion Version(unsigned major, unsigned minor, unsigned beta = 0, unsigned letter = 0)
{
    return major << 24 | minor << 16 | beta << 8 | letter;
}

// True when text ends with end; comparing is only attempted when text is at least as long.
bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// --- text form and width -------------------------------------------------

struct VersionCase {
    // The packed version word under test.
    FirmwareVersion version;
    // The exact text PrintVersion gives, without its trailing comma.
    const char* text;
    // The width VersionTextWidth reports, which need not equal the text's length.
    int32_t width;
};

// Resets the fake console before each case, so TakeOutput holds only this case's output.
class VersionForms : public ::testing::TestWithParam<VersionCase> {
protected:
    void SetUp() override { fake::Reset(); }
};

// With padding 0, PrintVersion writes the text and a comma. The width counts the text alone:
// "2.57a" is 5.
TEST_P(VersionForms, TextAndWidth)
{
    const VersionCase& c = GetParam();
    PrintVersion(c.version, 0);
    EXPECT_EQ(fake::TakeOutput(), std::string(c.text) + ",");
    EXPECT_EQ(VersionTextWidth(c.version), c.width);
}

// A major of 10 or more counts as two digits, while minor and beta count two digits each. So
// "255.255.255z(Beta)" reports 15, like "10.01.02b(Beta)", and "2.100" reports 4, like "2.57".
// Letter codes 1 to 26 show as a to z.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionForms,
    ::testing::Values(VersionCase{0, "None", 4}, VersionCase{Version(2, 56), "2.56", 4},
                      VersionCase{Version(2, 57), "2.57", 4}, VersionCase{Version(2, 57, 0, 1), "2.57a", 5},
                      VersionCase{Version(2, 57, 3), "2.57.03(Beta)", 13}, VersionCase{Version(10, 0), "10.00", 5},
                      VersionCase{Version(10, 1, 2, 2), "10.01.02b(Beta)", 15},
                      VersionCase{Version(0, 0, 0, 1), "0.00a", 5}, VersionCase{Version(0, 0, 1), "0.00.01(Beta)", 13},
                      VersionCase{Version(2, 5), "2.05", 4}, VersionCase{Version(9, 99), "9.99", 4},
                      // Fields of 100 and more, and letters past "z", go beyond the width.
                      VersionCase{Version(255, 255, 255, 26), "255.255.255z(Beta)", 15},
                      VersionCase{Version(2, 100), "2.100", 4},
                      // A letter code that is no printable character shows as "?".
                      VersionCase{Version(2, 57, 0, 31), "2.57?", 5},
                      VersionCase{Version(2, 57, 0, 187), "2.57?", 5}));

TEST(VersionForm, PadAddsSpacesAfterTheComma)
{
    fake::Reset();
    // Padding 3 puts three spaces after the comma; the negative padding below adds none.
    PrintVersion(Version(2, 57), 3);
    PrintVersion(0, -2);
    EXPECT_EQ(fake::TakeOutput(), "2.57,   None,");
}

// --- the version lines and the confirmation ---------------------------------

class Confirm : public ::testing::Test {
protected:
    void SetUp() override { fake::Reset(); }

    // Writes into the global gDeviceInfo and returns it, so each call overwrites the last. strncpy
    // with the full size leaves no NUL when a name fills the array.
    DeviceInfo& Device(FirmwareVersion version, const char* productName = "VEL2346")
    {
        DeviceInfo& device = gDeviceInfo;
        device.familyCode = 68;
        device.pcbRevision = 10;
        device.version = version;
        std::strncpy(device.productName, productName, sizeof device.productName);
        device.modelName = device.productName;
        return device;
    }

    firmware_test::TestImage Image(FirmwareVersion version, const char* modelName = "VEL2346")
    {
        // Family 68 and revision 10 match Device, so only the version and the name differ between
        // device and image.
        return firmware_test::MakeImage(68, 10, version, modelName);
    }

    struct Outcome {
        int result;
        std::string screen;
    };

    // The keys are queued before ConfirmUpdate runs, so they act as typed ahead. The outcome pairs
    // its result with everything printed.
    Outcome Ask(FirmwareVersion deviceVersion, FirmwareVersion imageVersion, const std::string& keys, int askIfSame = 1,
                int askIfNewer = 1, int askIfOlder = 1)
    {
        fake::QueueKeys(keys);
        const firmware_test::TestImage image = Image(imageVersion);
        const int result = ConfirmUpdate(Device(deviceVersion), image.data(), askIfSame, askIfNewer, askIfOlder);
        return Outcome{result, fake::TakeOutput()};
    }
};

struct LinesCase {
    FirmwareVersion device;
    FirmwareVersion image;
    const char* lines;
};

class VersionLines : public Confirm, public ::testing::WithParamInterface<LinesCase> {};

// The shorter version text is padded so both "Model:" columns line up. With 2.57 (width 4) against
// 10.01.02b(Beta) (width 15), "2.57," is followed by 11 + 1 spaces.
TEST_P(VersionLines, ModelTextsStartInOneColumn)
{
    const LinesCase& c = GetParam();
    const firmware_test::TestImage image = Image(c.image);
    PrintVersions(Device(c.device), image.data());
    EXPECT_EQ(fake::TakeOutput(), c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Screens, VersionLines,
    ::testing::Values(LinesCase{Version(2, 56), Version(2, 57),
                                "\n Current Version: 2.56, Model: VEL2346"
                                "\n Update Version:  2.57, Model: VEL2346"},
                      LinesCase{Version(2, 57), Version(10, 1, 2, 2),
                                "\n Current Version: 2.57,            Model: VEL2346"
                                "\n Update Version:  10.01.02b(Beta), Model: VEL2346"},
                      LinesCase{Version(10, 0), Version(2, 57),
                                "\n Current Version: 10.00, Model: VEL2346"
                                "\n Update Version:  2.57,  Model: VEL2346"},
                      LinesCase{0, Version(2, 57),
                                "\n Current Version: None, Model: VEL2346"
                                "\n Update Version:  2.57, Model: VEL2346"}));

TEST_F(Confirm, VersionLinesNameTheDeviceAndTheImageEachByItsOwnName)
{
    const firmware_test::TestImage image = Image(Version(2, 57), "NEWNAME");
    PrintVersions(Device(Version(2, 56), "RKM510"), image.data());
    EXPECT_EQ(fake::TakeOutput(), "\n Current Version: 2.56, Model: RKM510"
                                  "\n Update Version:  2.57, Model: NEWNAME");
}

// 'Z' bytes fill the memory right after the record. Any read past productName would therefore
// print Z, while the expected text holds exactly kProductNameSize Q's.
TEST_F(Confirm, DeviceNameWithoutNulIsPrintedAtItsFullSizeOnly)
{
    struct {
        DeviceInfo device;
        char after[16];
    } memory;
    std::memset(&memory, 'Z', sizeof memory);
    memory.device.version = Version(2, 57);
    const std::string full(kProductNameSize, 'Q');
    std::memcpy(memory.device.productName, full.data(), kProductNameSize);
    memory.device.modelName = memory.device.productName;
    const firmware_test::TestImage image = Image(Version(2, 57));
    // With all three flags clear and equal versions, the result is 0 and no question is asked.
    EXPECT_EQ(ConfirmUpdate(memory.device, image.data(), 0, 0, 0), 0);
    EXPECT_EQ(fake::TakeOutput(), "\nThe firmware in the " + full + " matches this update.\n"
                                  "\n Current Version: 2.57, Model: " + full +
                                  "\n Update Version:  2.57, Model: VEL2346\n");
}

TEST_F(Confirm, DeviceNameCannotSendControlSequencesToTheTerminal)
{
    // A name that would retitle the terminal and clear the screen.
    DeviceInfo& device = Device(Version(2, 56), "");
    // The 14 bytes carry the string's own terminating NUL into productName.
    std::memcpy(device.productName, "\x1b]0;x\a\x1b[2J\xc3\xa9Z", 14);
    const firmware_test::TestImage image = Image(Version(2, 57));
    EXPECT_EQ(ConfirmUpdate(device, image.data(), 0, 0, 0), 1);
    // Each escape, bell and high byte is printed as a single '?', while printable ASCII passes
    // through unchanged.
    EXPECT_EQ(fake::TakeOutput(), "\n\nThis update is newer than the firmware inside the ?]0;x??[2J??Z.\n"
                                  "\n Current Version: 2.56, Model: ?]0;x??[2J??Z"
                                  "\n Update Version:  2.57, Model: VEL2346\n");
}

TEST_F(Confirm, ImageNameCannotSendControlSequencesToTheTerminal)
{
    // The same filtering applies to the name read from the image.
    const firmware_test::TestImage image = Image(Version(2, 57), "NEW\x1b[8m\x07\xc3\xa9");
    PrintVersions(Device(Version(2, 56), "RKM510"), image.data());
    EXPECT_EQ(fake::TakeOutput(), "\n Current Version: 2.56, Model: RKM510"
                                  "\n Update Version:  2.57, Model: NEW?[8m???");
}

TEST_F(Confirm, NewerImageAnsweredYes)
{
    const Outcome outcome = Ask(Version(2, 56), Version(2, 57), "y");
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.screen, "\n\nThis update is newer than the firmware inside the VEL2346.\n"
                              "\n Current Version: 2.56, Model: VEL2346"
                              "\n Update Version:  2.57, Model: VEL2346"
                              "\n\nContinue with update to newer version? (Y,N) Y\n");
}

TEST_F(Confirm, NewerImageAnsweredNoIsCancelled)
{
    const Outcome outcome = Ask(Version(2, 56), Version(2, 57), "n");
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.screen, "\n\nThis update is newer than the firmware inside the VEL2346.\n"
                              "\n Current Version: 2.56, Model: VEL2346"
                              "\n Update Version:  2.57, Model: VEL2346"
                              "\n\nContinue with update to newer version? (Y,N) N\n"
                              "\nUpdate cancelled.\n\n");
}

TEST_F(Confirm, SameVersionAsksToUpdateAnyway)
{
    Outcome outcome = Ask(Version(2, 57), Version(2, 57), "Y");
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.screen, "\nThe firmware in the VEL2346 matches this update.\n"
                              "\n Current Version: 2.57, Model: VEL2346"
                              "\n Update Version:  2.57, Model: VEL2346"
                              "\n\nUpdate anyway? (Y,N) Y\n");
    outcome = Ask(Version(2, 57), Version(2, 57), "N");
    EXPECT_EQ(outcome.result, 0);
    EXPECT_TRUE(EndsWith(outcome.screen, "\n\nUpdate anyway? (Y,N) N\n\nUpdate cancelled.\n\n")) << outcome.screen;
}

TEST_F(Confirm, OlderImageAsksWhetherTheUserIsSure)
{
    Outcome outcome = Ask(Version(10, 0), Version(2, 57), "y");
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.screen, "\n\nThis update is OLDER than the firmware inside the VEL2346!\n"
                              "\n Current Version: 10.00, Model: VEL2346"
                              "\n Update Version:  2.57,  Model: VEL2346"
                              "\n\nAre you sure you want to update with an OLDER version of firmware? (Y,N) Y\n");
    outcome = Ask(Version(10, 0), Version(2, 57), "n");
    EXPECT_EQ(outcome.result, 0);
    EXPECT_NE(outcome.screen.find("firmware? (Y,N) N\n\nUpdate cancelled.\n\n"), std::string::npos) << outcome.screen;
}

TEST_F(Confirm, OtherKeysAreIgnoredWithoutEchoUntilYOrN)
{
    // The literal is split after "\x1b" because "\x1b5" would otherwise be read as one longer hex
    // escape.
    std::string keys = "\r\x1b" "5aq ";
    keys += "y";
    // Function keys come first in the queue; even one whose second code is 'Y' does not answer.
    fake::QueueKey(kFunctionKey + 'Y');    // a function key whose second code is "Y"
    fake::QueueKey(kFunctionKey + 'N');
    fake::QueueKeys(keys);
    const firmware_test::TestImage image = Image(Version(2, 57));
    EXPECT_EQ(ConfirmUpdate(Device(Version(2, 56)), image.data(), 1, 1, 1), 1);
    EXPECT_EQ(fake::TakeOutput(), "\n\nThis update is newer than the firmware inside the VEL2346.\n"
                                  "\n Current Version: 2.56, Model: VEL2346"
                                  "\n Update Version:  2.57, Model: VEL2346"
                                  "\n\nContinue with update to newer version? (Y,N) Y\n");
    // Every queued key was read: the ignored ones and the answering 'y', which is echoed as "Y".
    EXPECT_EQ(fake::KeysLeft(), 0u);
}

TEST_F(Confirm, AnswerLeavesLaterKeysWaiting)
{
    // 'x' is skipped and 'N' answers, which leaves 'y' unread.
    const Outcome outcome = Ask(Version(2, 56), Version(2, 57), "xNy");
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(fake::KeysLeft(), 1u) << "a key typed ahead before the question answers it; later ones stay";
}

TEST_F(Confirm, EndedInputGivesNoAnswerAndPrintsNothingAfterTheQuestion)
{
    fake::QueueKeys("x");    // then nothing can come any more
    const firmware_test::TestImage image = Image(Version(2, 57));
    // With the queue empty the fake reports ended input, so ConfirmUpdate returns kUpdateNoAnswer.
    // Nothing is printed after the prompt, not even a newline.
    EXPECT_EQ(ConfirmUpdate(Device(Version(2, 56)), image.data(), 1, 1, 1), kUpdateNoAnswer);
    const std::string screen = fake::TakeOutput();
    EXPECT_TRUE(EndsWith(screen, "(Y,N) ")) << screen;
}

struct UnaskedCase {
    FirmwareVersion device;
    int result;
    const char* screen;
};

class ConfirmWithoutQuestion : public Confirm, public ::testing::WithParamInterface<UnaskedCase> {};

// With every flag clear, no key is read. The newer case gives 1, while the same and older cases
// give 0; each screen ends with a newline after the version lines.
TEST_P(ConfirmWithoutQuestion, ClearFlagGivesALineBreakAndTheCasesResult)
{
    const UnaskedCase& c = GetParam();
    const firmware_test::TestImage image = Image(Version(2, 57));
    fake::QueueKeys("y");
    EXPECT_EQ(ConfirmUpdate(Device(c.device), image.data(), 0, 0, 0), c.result);
    EXPECT_EQ(fake::TakeOutput(), c.screen);
    EXPECT_EQ(fake::KeysLeft(), 1u) << "no key is read";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfirmWithoutQuestion,
    ::testing::Values(UnaskedCase{Version(2, 57), 0,
                                  "\nThe firmware in the VEL2346 matches this update.\n"
                                  "\n Current Version: 2.57, Model: VEL2346"
                                  "\n Update Version:  2.57, Model: VEL2346\n"},
                      UnaskedCase{Version(2, 56), 1,
                                  "\n\nThis update is newer than the firmware inside the VEL2346.\n"
                                  "\n Current Version: 2.56, Model: VEL2346"
                                  "\n Update Version:  2.57, Model: VEL2346\n"},
                      UnaskedCase{0, 1,
                                  "\n\nThis update is newer than the firmware inside the VEL2346.\n"
                                  "\n Current Version: None, Model: VEL2346"
                                  "\n Update Version:  2.57, Model: VEL2346\n"},
                      UnaskedCase{Version(10, 0), 0,
                                  "\n\nThis update is OLDER than the firmware inside the VEL2346!\n"
                                  "\n Current Version: 10.00, Model: VEL2346"
                                  "\n Update Version:  2.57,  Model: VEL2346\n"}));

// The flags are askIfSame, askIfNewer and askIfOlder, in that order. A case whose flag is clear
// returns its result without reading a key.
TEST_F(Confirm, EachFlagBelongsToItsCase)
{
    // Only the newer case asks: the same and the older case answer at once.
    EXPECT_EQ(Ask(Version(2, 57), Version(2, 57), "", 0, 1, 0).result, 0);
    EXPECT_EQ(Ask(Version(2, 58), Version(2, 57), "", 0, 1, 0).result, 0);
    // The newer case asks, and the queued 'n' answers it with 0.
    EXPECT_EQ(Ask(Version(2, 56), Version(2, 57), "n", 0, 1, 0).result, 0);
    EXPECT_EQ(fake::KeysLeft(), 0u);
    // Only the same case asks.
    EXPECT_EQ(Ask(Version(2, 56), Version(2, 57), "", 1, 0, 0).result, 1);
    EXPECT_EQ(Ask(Version(2, 57), Version(2, 57), "y", 1, 0, 0).result, 1);
    // Only the older case asks.
    EXPECT_EQ(Ask(Version(2, 58), Version(2, 57), "y", 0, 0, 1).result, 1);
}

struct OrderCase {
    FirmwareVersion device;
    FirmwareVersion image;
    const char* headlineStart;
};

class VersionOrder : public Confirm, public ::testing::WithParamInterface<OrderCase> {};

// rfind with position 0 matches only at the start, so this checks how the headline begins.
TEST_P(VersionOrder, WholeWordDecidesTheCase)
{
    const OrderCase& c = GetParam();
    const Outcome outcome = Ask(c.device, c.image, "", 0, 0, 0);
    EXPECT_EQ(outcome.screen.rfind(c.headlineStart, 0), 0u) << outcome.screen;
}

// The newer and older headlines start with two newlines, the same-version one with one.
const char kNewer[] = "\n\nThis update is newer";
const char kOlder[] = "\n\nThis update is OLDER";
const char kSame[] = "\nThe firmware in the";

// Versions compare as whole words. 2.57.01 (0x02390100) against 2.57a (0x02390001) makes the image
// older, and 0 against 0xFFFFFFFF makes it newer.
INSTANTIATE_TEST_SUITE_P(
    Comparisons, VersionOrder,
    ::testing::Values(OrderCase{Version(2, 57), Version(2, 57, 1), kNewer},
                      OrderCase{Version(2, 57), Version(2, 57, 0, 1), kNewer},
                      OrderCase{Version(2, 57, 1), Version(2, 57, 0, 1), kOlder},
                      OrderCase{Version(9, 99), Version(10, 0), kNewer},
                      OrderCase{Version(10, 0), Version(9, 99), kOlder}, OrderCase{0, Version(0, 0, 0, 1), kNewer},
                      OrderCase{0, 0xFFFFFFFFu, kNewer}, OrderCase{0xFFFFFFFFu, Version(255, 255, 255), kOlder},
                      OrderCase{Version(2, 57, 0, 1), Version(2, 57, 0, 1), kSame}));

}  // namespace
