// The post-update monitor: message framing, dispatch, DSP progress lines
// and the ready message.
#include "app/monitor.h"
#include "fake.h"
#include "protocol/device_info.h"
#include "protocol/update_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class Monitor : public ::testing::Test {
protected:
    // Each test starts from a reset fake and an emptied assembler, so leftovers from the previous
    // test cannot join the next message.
    void SetUp() override
    {
        fake::Reset();
        // A "^" puts the assembler back to an empty message.
        FeedMessageByte('^');
        // Nonzero on purpose: a progress message sets lastProgressTime to 5000, which can be told
        // apart from the untouched value 0.
        fake::SetNow(5000);
    }

    void Feed(const std::string& bytes)
    {
        // Iterating as unsigned char passes bytes such as 0x80 and 0xFF to FeedMessageByte as 128
        // and 255, not as negative chars.
        for (unsigned char c : bytes)
            FeedMessageByte(c);
    }
};

// One byte stream, the exact screen text it must produce, and whether it counts as DSP progress.
struct ScreenCase {
    const char* bytes;
    const char* shown;
    bool progress;    // lastProgressTime set
};

class MonitorScreens : public Monitor, public ::testing::WithParamInterface<ScreenCase> {};

TEST_P(MonitorScreens, ShowsWhatTheDeviceReports)
{
    Feed(GetParam().bytes);
    EXPECT_EQ(fake::Output(), GetParam().shown);
    EXPECT_EQ(gUpdateState.lastProgressTime, GetParam().progress ? 5000u : 0u);
    EXPECT_EQ(gUpdateState.deviceReady, 0);
}

// The percent is (step + 1) * 100 / 6 in whole numbers, right-aligned in three places: step 0
// gives 16, 1 gives 33, 5 gives 100, 6 gives 116 and -1 gives 0. In these cases only step 0,
// including a missing step, starts with a line break. Non-progress '!' messages are echoed with
// their '$', while "!Ok" and '=' messages show nothing. The bytes 0x80, 0xFF and 0x01 before '!'
// leave the progress message intact.
INSTANTIATE_TEST_SUITE_P(
    Messages, MonitorScreens,
    ::testing::Values(
        ScreenCase{"^!100,2,0$", "\n\rUpdating DSPs: Bank = 2, Complete =  16%", true},
        ScreenCase{"^!100,2,5$", "\rUpdating DSPs: Bank = 2, Complete = 100%", true},
        ScreenCase{"^!100,2,1\r\n$", "\rUpdating DSPs: Bank = 2, Complete =  33%", true},
        ScreenCase{"^!100,1,2$^!100,1,3$^!100,1,4$",
                   "\rUpdating DSPs: Bank = 1, Complete =  50%\rUpdating DSPs: Bank = 1, Complete =  66%"
                   "\rUpdating DSPs: Bank = 1, Complete =  83%",
                   true},
        ScreenCase{"^!100,3,-1$", "\rUpdating DSPs: Bank = 3, Complete =   0%", true},
        ScreenCase{"^!100,3,6$", "\rUpdating DSPs: Bank = 3, Complete = 116%", true},
        ScreenCase{"^!7,Flash erased$", "!7,Flash erased$", false},
        ScreenCase{"!7,no caret$", "!7,no caret$", false},
        // Control bytes never reach the screen: below 0x20 they are dropped
        // on arrival, DEL is shown as "?".
        ScreenCase{"^!7,\x1b[2J\x7f$", "!7,[2J?$", false},
        ScreenCase{"^!Ok$", "", false},
        ScreenCase{"^=V \"VEL2346\" 2.57,68,10,1F$", "", false},
        ScreenCase{"^\x80\xff!\x01" "100,4,5$", "\rUpdating DSPs: Bank = 4, Complete = 100%", true},
        // Progress that ends early: the missing numbers read as 0.
        ScreenCase{"^!100$", "\n\rUpdating DSPs: Bank = 0, Complete =  16%", true},
        ScreenCase{"^!100,7$", "\n\rUpdating DSPs: Bank = 7, Complete =  16%", true}));

// Only "=P" followed by '$' or a digit sets deviceReady, with or without a leading caret; a
// following letter or a lower-case p leaves it at 0 and prints nothing.
TEST_F(Monitor, ReadyMessageSetsDeviceReady)
{
    for (const char* text : {"^=P$", "^=P1$", "=P$"}) {
        gUpdateState.deviceReady = 0;
        Feed(text);
        EXPECT_EQ(gUpdateState.deviceReady, 1) << text;
    }
    gUpdateState.deviceReady = 0;
    Feed("^=PA$");
    Feed("^=p$");
    EXPECT_EQ(gUpdateState.deviceReady, 0);
    EXPECT_EQ(fake::Output(), "");
}

// The caret midway drops the unfinished "!10", so only the ready message is dispatched.
TEST_F(Monitor, CaretRestartsTheMessage)
{
    Feed("^!10^=P$");
    EXPECT_EQ(gUpdateState.deviceReady, 1);
    EXPECT_EQ(fake::Output(), "");
}

// After a '$' the next message is assembled without a caret.
TEST_F(Monitor, MessageAfterDollarNeedsNoCaret)
{
    Feed("^=X$!7,hello$");
    EXPECT_EQ(fake::Output(), "!7,hello$");
}

// 300 body characters arrive; only the first 254 are kept, the '$' still ends the message and is
// echoed, and MessageBuffer[255] holds the NUL.
TEST_F(Monitor, OverlongMessageKeepsFirst254Characters)
{
    const std::string body = "!7," + std::string(297, 'a');
    Feed("^" + body + "$");
    EXPECT_EQ(fake::Output(), body.substr(0, 254) + "$");
    EXPECT_EQ(MessageBuffer[255], '\0');
}

TEST_F(Monitor, ShortProgressAfterLongMessageNeverReadsItsLeftovers)
{
    // A long message leaves digits behind the next message's NUL.
    Feed("^!7," + std::string(200, '9') + "$");
    fake::TakeOutput();
    // The new message's NUL stops the parse, so the 9s left behind it never become the bank.
    Feed("^!100$");
    EXPECT_EQ(fake::Output(), "\n\rUpdating DSPs: Bank = 0, Complete =  16%");
}

TEST_F(Monitor, FullBufferProgressStaysInsideIt)
{
    // Only 249 fives fit after "!100,", the bank stops at 2147483647 instead of wrapping, and the
    // missing step reads as 0, giving 16%.
    Feed("^!100," + std::string(260, '5') + "$");
    // The bank saturates; the step is missing and reads as 0.
    EXPECT_EQ(fake::Output(), "\n\rUpdating DSPs: Bank = 2147483647, Complete =  16%");
}

// DispatchMessage returns 0 when a table entry matched and 1 otherwise: a letter after "=P", a
// bare "=" and an unknown first character all give 1.
TEST(DispatchTable, MatchesPatternNotFollowedByLetter)
{
    fake::Reset();
    std::strcpy(MessageBuffer, "=P$");
    EXPECT_EQ(DispatchMessage(MessageBuffer), 0);
    EXPECT_EQ(gUpdateState.deviceReady, 1);
    std::strcpy(MessageBuffer, "=PA$");
    EXPECT_EQ(DispatchMessage(MessageBuffer), 1);
    std::strcpy(MessageBuffer, "=$");
    EXPECT_EQ(DispatchMessage(MessageBuffer), 1);
    std::strcpy(MessageBuffer, "?$");
    EXPECT_EQ(DispatchMessage(MessageBuffer), 1);
}

}  // namespace
