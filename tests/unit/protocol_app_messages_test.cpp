// Application messages: framing, the version reply parser and the version
// query, on the fake port and its virtual clock.
#include "fake.h"
#include "protocol/app_messages.h"
#include "protocol/device_info.h"
#include "protocol_fake_device.h"
#include "serial/serial.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

namespace {

// Fixture for the framing and query tests: each test starts from a reset fake and an open port 1
// at 19200 baud, so every timing check below counts from the clock as Reset leaves it.
class AppMessageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::Reset();
        // OpenPort reports success with 1; asserting it stops the test before any read is judged
        // on a port that failed to open.
        ASSERT_EQ(OpenPort(&gSerialPort, 1, 19200), 1);
    }
};

// --- framing -----------------------------------------------------------------

TEST_F(AppMessageTest, MessageKeepsTextAfterCaretUpToDollar)
{
    // Traced: "junk" is dropped at the first caret. The text runs from after that caret up to and
    // including the first "$", and reading stops there, so "^next$" is never touched.
    fake::Deliver("junk^=V \"A\" 1.2$^next$");
    char text[100];
    ASSERT_EQ(ReadMessage(text, sizeof text), 0);
    EXPECT_STREQ(text, "=V \"A\" 1.2$");
    // "^next$" is six bytes, all still queued for the next read.
    EXPECT_EQ(fake::PendingCount(), 6u);
}

// With no caret at all nothing is discarded: the bytes from the start of the read up to "$" form
// the message.
TEST_F(AppMessageTest, BytesBeforeFirstCaretAreKeptWhenNoCaretComes)
{
    fake::Deliver("ab$");
    char text[100];
    ASSERT_EQ(ReadMessage(text, sizeof text), 0);
    EXPECT_STREQ(text, "ab$");
}

TEST_F(AppMessageTest, EveryCaretRestartsTheMessage)
{
    // The second caret throws away '=V "A' read so far; only what follows the last caret before
    // "$" survives.
    fake::Deliver("^=V \"A^=V \"B\" 1.0$");
    char text[100];
    ASSERT_EQ(ReadMessage(text, sizeof text), 0);
    EXPECT_STREQ(text, "=V \"B\" 1.0$");
}

TEST_F(AppMessageTest, LongMessageIsCutAtCapacityAndRestStaysWaiting)
{
    // One caret, 120 "x" and a "$" make 122 bytes. A 100-byte buffer holds 99 characters plus the
    // NUL, so the read takes the caret and 99 "x" (100 bytes) and returns, leaving 21 "x" and the
    // "$", 22 bytes, queued.
    fake::Deliver("^" + std::string(120, 'x') + "$");
    char text[100];
    ASSERT_EQ(ReadMessage(text, sizeof text), 0);
    EXPECT_EQ(std::strlen(text), 99u);
    EXPECT_EQ(fake::PendingCount(), 22u);
}

TEST_F(AppMessageTest, ByteLateByMoreThanItsBudgetEndsTheRead)
{
    // Three bytes arrive at once at time 0 and no "$" ever follows, so the read can only end by
    // timing out, with result 1.
    fake::DeliverAt(0, testdevice::Bytes("^=V"));
    char text[100];
    EXPECT_EQ(ReadMessage(text, sizeof text), 1);
    // The silent read waits its full first-byte time, not just the budget.
    EXPECT_EQ(fake::Now(), 4000u);
}

TEST_F(AppMessageTest, EachByteHasItsOwnBudget)
{
    // Bytes come at 1500, 3000, 4500 and 6000 ms. Each gap of 1500 ms is inside a byte's wait,
    // though the whole read lasts 6000 ms, longer than the 4000 ms a silent read is given; the
    // wait restarts with every byte.
    fake::DeliverAt(1500, testdevice::Bytes("^AB$"), 1500);
    char text[100];
    ASSERT_EQ(ReadMessage(text, sizeof text), 0);
    EXPECT_STREQ(text, "AB$");
    EXPECT_EQ(fake::Now(), 6000u);
}

TEST_F(AppMessageTest, TinyBufferIsRefusedWithoutReading)
{
    fake::Deliver("^$");
    // A capacity of 1 leaves room for the NUL only: the call fails with 1, still writes the NUL,
    // and leaves both queued bytes unread.
    char text[1] = {'x'};
    EXPECT_EQ(ReadMessage(text, 1), 1);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(fake::PendingCount(), 2u);
}

// --- version reply parser ------------------------------------------------------

struct ParseCase {
    // Reply text handed to ParseVersionReply.
    const char* text;
    // Expected return: 0 for a whole reply, 1 when the text does not start with '=V "', 2 when the
    // name is not closed or does not fit, 3 when parsing stops after the name.
    int result;
    const char* productName;
    // Packed one byte each from the high end as major, minor, sub and a letter: "2.57.03b" gives
    // 0x02, 0x39 (57), 0x03 and 0x02 for "b", so 0x02390302; "1.2z" ends in 0x1A, 26 for "z".
    FirmwareVersion version;
    // Cases whose reply gives no numbers expect 56 here, 1 for pcbRevision and 0xFFFFFFFF for
    // optionWord.
    uint16_t familyCode;
    uint16_t pcbRevision;
    uint32_t optionWord;
};

// Lets googletest print a failing case as its reply text.
void PrintTo(const ParseCase& c, std::ostream* out)
{
    *out << '"' << c.text << '"';
}

// A field still holding one of these values shows the parser never wrote it; productName starts as
// "marker" for the same reason.
const DeviceInfo kMarker = {0xBEEF, 0xBEEF, 0xBEEFBEEF, 0xBEEFBEEF, nullptr, "marker"};

class VersionReplyParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(VersionReplyParse, FillsTheRecordAsFarAsItParses)
{
    const ParseCase& c = GetParam();
    // modelName gets a pointer of its own so a failed parse can be checked for leaving it alone.
    DeviceInfo info = kMarker;
    const char* const keep = "earlier";
    info.modelName = keep;
    ASSERT_EQ(ParseVersionReply(&info, c.text), c.result) << c.text;
    EXPECT_STREQ(info.productName, c.productName) << c.text;
    EXPECT_EQ(info.version, c.version) << c.text;
    EXPECT_EQ(info.familyCode, c.familyCode) << c.text;
    EXPECT_EQ(info.pcbRevision, c.pcbRevision) << c.text;
    EXPECT_EQ(info.optionWord, c.optionWord) << c.text;
    // Only on failure is modelName pinned to its earlier value; what success stores there is
    // checked by the VersionReplyModelName tests.
    if (c.result != 0) {
        EXPECT_EQ(info.modelName, keep) << c.text;
    }
}

// A 31-character name is the longest the cases accept. kReply32 adds one more "N", which gives
// result 2 with the name cut to 31 characters and no field after it written.
const std::string kName31(31, 'N');
const std::string kReply31 = "=V \"" + kName31 + "\" 1.0$";
const std::string kReply32 = "=V \"" + kName31 + "N\" 1.0$";

// Worked cases: minor 256 carries into the major byte, so "1.256" gives 0x01000000 + 0x01000000 =
// 0x02000000. Family 70000 wraps modulo 65536 to 4464. A missing space after the name loses the
// major digit, so '"X"2.57' gives 0x00390000. A list without the option word stores 0 there and
// returns 3. A reply cut off right after the name returns 3 with version 0.
INSTANTIATE_TEST_SUITE_P(
    Replies, VersionReplyParse,
    ::testing::Values(
        ParseCase{"=V \"VEL2346\" 2.57.03b(Beta),68,10,1F$", 0, "VEL2346", 0x02390302, 68, 10, 0x1F},
        ParseCase{"=V \"\" 2.57$", 0, "", 0x02390000, 56, 1, 0xFFFFFFFF},
        ParseCase{"=V \"X\"2.57$", 0, "X", 0x00390000, 56, 1, 0xFFFFFFFF},
        ParseCase{"=V \"A\" 1.2z$", 0, "A", 0x0102001A, 56, 1, 0xFFFFFFFF},
        ParseCase{"=V \"A\" 1.256$", 0, "A", 0x02000000, 56, 1, 0xFFFFFFFF},            // minor carries
        ParseCase{"=V \"A\" 1.2,70000,3,0x1FFFFFFFF$", 0, "A", 0x01020000, 4464, 3, 0xFFFFFFFF},
        ParseCase{"=V \"A\" 1.2,68,10$", 3, "A", 0x01020000, 68, 10, 0},               // no option word
        ParseCase{"=V \"A\" 1.2 $", 3, "A", 0x01020000, 56, 1, 0xFFFFFFFF},
        ParseCase{"=V \"A\" 1.2B$", 3, "A", 0x01020000, 56, 1, 0xFFFFFFFF},
        ParseCase{"=V \"A\" 1.2,68,10,1F $", 3, "A", 0x01020000, 68, 10, 0x1F},
        ParseCase{"=V \"A\" 1.2(open,68,10,1F$", 3, "A", 0x01020000, 56, 1, 0xFFFFFFFF},
        ParseCase{"=V \"A\" 1.2(", 3, "A", 0x01020000, 56, 1, 0xFFFFFFFF},
        ParseCase{"=V \"A", 2, "A", 0xBEEFBEEF, 0xBEEF, 0xBEEF, 0xBEEFBEEF},
        ParseCase{"=V \"A\"", 3, "A", 0, 56, 1, 0xFFFFFFFF},
        ParseCase{"=V 'A' 1.2$", 1, "marker", 0xBEEFBEEF, 0xBEEF, 0xBEEF, 0xBEEFBEEF},
        ParseCase{"=P \"A\" 1.2$", 1, "marker", 0xBEEFBEEF, 0xBEEF, 0xBEEF, 0xBEEFBEEF},
        ParseCase{"", 1, "marker", 0xBEEFBEEF, 0xBEEF, 0xBEEF, 0xBEEFBEEF},
        ParseCase{kReply31.c_str(), 0, kName31.c_str(), 0x01000000, 56, 1, 0xFFFFFFFF},
        ParseCase{kReply32.c_str(), 2, kName31.c_str(), 0xBEEFBEEF, 0xBEEF, 0xBEEF, 0xBEEFBEEF}));

TEST(VersionReplyModelName, RefersToTheRecordsOwnProductName)
{
    DeviceInfo info = {};
    // The EXPECT_EQ below compares pointers: on success modelName must hold the address of this
    // record's own productName array.
    ASSERT_EQ(ParseVersionReply(&info, "=V \"VEL2346\" 2.57.03b(Beta),68,10,1F$"), 0);
    EXPECT_EQ(info.modelName, info.productName);
}

TEST(VersionReplyModelName, EmptyProductNameTakesTheModelTableName)
{
    DeviceInfo info = {};
    // An empty name with the default family code 56 takes its name from a model table, "RK510"
    // here.
    ASSERT_EQ(ParseVersionReply(&info, "=V \"\" 2.57$"), 0);
    ASSERT_NE(info.modelName, nullptr);
    EXPECT_STREQ(info.modelName, "RK510");
}

TEST(VersionReplyModelName, UnlistedDeviceHasNone)
{
    DeviceInfo info = {};
    info.modelName = "earlier";
    // Family code 99 is not found, and modelName is cleared to nullptr although it held a pointer
    // before.
    ASSERT_EQ(ParseVersionReply(&info, "=V \"\" 2.57,99,1,0$"), 0);
    EXPECT_EQ(info.modelName, nullptr);
}

TEST(VersionReplyRemark, UnclosedRemarkStopsAtTheTextsEnd)
{
    // The text ends at the "(" right before a region the parser must not
    // reach: a ")" and "$" beyond the terminating NUL.
    char buffer[] = "=V \"A\" 1.2(\0),1,2,3$";
    DeviceInfo info = {};
    EXPECT_EQ(ParseVersionReply(&info, buffer), 3);
    // 56 is the default family code; a parser that read past the NUL would have taken 1 from
    // ",1,2,3".
    EXPECT_EQ(info.familyCode, 56);
}

// --- version query ----------------------------------------------------------------

class VersionQueryTest : public AppMessageTest {
protected:
    // Fake device that answers the version command with versionAnswer; tests that never set
    // versionAnswer get no reply.
    testdevice::Device device;

    void SetUp() override
    {
        AppMessageTest::SetUp();
        device.Install();
        // gDeviceInfo is shared by all tests, so modelName is set to a known pointer here to show
        // whether a query replaced it.
        gDeviceInfo.modelName = "earlier";
    }
};

TEST_F(VersionQueryTest, SendsTheCommandInOneWriteAndParsesTheReply)
{
    device.versionAnswer = "^=V \"VEL2346\" 2.57.03b(Beta),68,10,1F$";
    // A second argument of 0 makes the query send its command; the listen-only test below passes
    // 1.
    EXPECT_EQ(QueryVersion(&gDeviceInfo, 0), 0);
    EXPECT_EQ(fake::SentBytes(), testdevice::Bytes("^V$"));
    // The three command bytes "^V$" go out in a single write call.
    EXPECT_EQ(fake::WriteSizes(), std::vector<int>{3});
    // "2.57.03b" packs to 0x02390302, and family 68 comes from the list after the remark.
    EXPECT_EQ(gDeviceInfo.version, 0x02390302u);
    EXPECT_EQ(gDeviceInfo.familyCode, 68);
    EXPECT_EQ(gDeviceInfo.modelName, gDeviceInfo.productName);
}

TEST_F(VersionQueryTest, EmptyAndPlusMessagesArePassedOver)
{
    // Three empty messages and one "+" are read and skipped before the "=V" reply is parsed.
    device.versionAnswer = "^$^+$^$^=V \"\" 2.57$";
    EXPECT_EQ(QueryVersion(&gDeviceInfo, 0), 0);
    EXPECT_STREQ(gDeviceInfo.modelName, "RK510");
}

TEST_F(VersionQueryTest, OtherMessageFirstEndsTheQueryWithItsParseResult)
{
    device.versionAnswer = "^!100,1,2$^=V \"A\" 1.0$";
    // The first message that is neither empty nor "+" ends the query: "!100,1,2" fails the parser
    // with 1, and the "=V" reply behind it stays queued.
    EXPECT_EQ(QueryVersion(&gDeviceInfo, 0), 1);
    EXPECT_EQ(fake::PendingCount(), testdevice::Bytes("^=V \"A\" 1.0$").size());
    EXPECT_STREQ(gDeviceInfo.modelName, "earlier");
}

TEST_F(VersionQueryTest, FailedQueryLeavesTheResetValues)
{
    // The fields get a good reply's values and the name is filled with "Z" to its end, so the
    // checks below show the query resetting them before it waits.
    gDeviceInfo.familyCode = 68;
    gDeviceInfo.pcbRevision = 10;
    gDeviceInfo.version = 0x02390302;
    gDeviceInfo.optionWord = 0x1F;
    std::memset(gDeviceInfo.productName, 'Z', sizeof gDeviceInfo.productName);
    // No versionAnswer is set, so the device never replies and the query returns 1 with only the
    // reset values.
    EXPECT_EQ(QueryVersion(&gDeviceInfo, 0), 1);
    // The reset leaves family and PCB revision at 0 and the option word at 0xFFFFFFFF and empties
    // productName, while modelName keeps its pointer.
    EXPECT_EQ(gDeviceInfo.familyCode, 0);
    EXPECT_EQ(gDeviceInfo.pcbRevision, 0);
    EXPECT_EQ(gDeviceInfo.version, 0u);
    EXPECT_EQ(gDeviceInfo.optionWord, 0xFFFFFFFFu);
    EXPECT_STREQ(gDeviceInfo.productName, "");
    EXPECT_STREQ(gDeviceInfo.modelName, "earlier");
}

TEST_F(VersionQueryTest, SilentDeviceEndsAfterOneReadWait)
{
    // No reply: one first-byte wait of 4000 ms, then result 1.
    EXPECT_EQ(QueryVersion(&gDeviceInfo, 0), 1);
    EXPECT_EQ(fake::Now(), 4000u);
}

TEST_F(VersionQueryTest, UnparsableReplyGivesTheParserResult)
{
    device.versionAnswer = "^=V \"A\" 1.2,68,10$";
    // The parser's 3 is returned unchanged, and the family 68 it read before stopping stays in the
    // record.
    EXPECT_EQ(QueryVersion(&gDeviceInfo, 0), 3);
    EXPECT_EQ(gDeviceInfo.familyCode, 68);
}

TEST_F(VersionQueryTest, ListenOnlySendsNothingAndTakesTheUnaskedMessage)
{
    // Listen-only mode: the message starts at 700 ms, one byte per millisecond, and "3.01" packs
    // to 0x03010000.
    fake::DeliverAt(700, testdevice::Bytes("^=V \"\" 3.01,56,2,0$"), 1);
    EXPECT_EQ(QueryVersion(&gDeviceInfo, 1), 0);
    EXPECT_TRUE(fake::SentBytes().empty());
    EXPECT_EQ(gDeviceInfo.version, 0x03010000u);
    EXPECT_STREQ(gDeviceInfo.modelName, "RK510");
}

// --- a device that talks without end ---------------------------------------

// What the device sends before its version reply, and what the query makes
// of it: each bound is met exactly on one side and missed on the other.
struct ChatterCase {
    // Case name, used as the suffix of the test's name.
    const char* name;
    std::string before;    // sent ahead of the reply
    int result;            // QueryVersion's result
};

// Joins times copies of piece; returns an empty string when times is 0 or less.
std::string Repeat(const std::string& piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

class VersionQueryChatter : public VersionQueryTest, public ::testing::WithParamInterface<ChatterCase> {};

TEST_P(VersionQueryChatter, BoundsTheQuery)
{
    const ChatterCase& c = GetParam();
    // The same reply follows every chatter; "2.56" packs to 0x02380000, 56 being 0x38.
    device.versionAnswer = c.before + "^=V \"VEL2346\" 2.56,68,10,1F$";
    EXPECT_EQ(QueryVersion(&gDeviceInfo, 0), c.result);
    if (c.result == 0) {
        EXPECT_EQ(gDeviceInfo.version, 0x02380000u);
    }
}

// Bounds traced: 15 skipped messages are passed over, and a 16th, empty or "+", ends the query
// with 1. 999 bytes ahead of the reply's caret are passed over and 1000 end it, whether as bare
// carets or as caret-led fragments: 9 + 99 × 10 = 999 and 100 × 10 = 1000.
INSTANTIATE_TEST_SUITE_P(
    Bounds, VersionQueryChatter,
    ::testing::Values(
        ChatterCase{"FifteenEmptyMessagesArePassedOver", Repeat("^$", 15), 0},
        ChatterCase{"FifteenPlusMessagesArePassedOver", Repeat("^+$", 15), 0},
        ChatterCase{"SixteenEmptyOrPlusMessagesEndTheQuery", Repeat("^$^+$", 8), 1},
        ChatterCase{"JunkOf999BytesBeforeTheReply", Repeat("^", 999), 0},
        ChatterCase{"JunkOf999BytesInFragments", std::string(9, 'x') + Repeat("^abcdefghi", 99), 0},
        ChatterCase{"JunkOf1000BytesEndsTheQuery", Repeat("^", 1000), 1},
        ChatterCase{"JunkOf1000BytesInFragments", Repeat("^abcdefghi", 100), 1}),
    [](const ::testing::TestParamInfo<ChatterCase>& info) { return std::string(info.param.name); });

TEST_F(VersionQueryTest, EndlessEmptyMessagesCannotHoldTheQuery)
{
    // A device that answers every byte the program sends, and every 10 ms
    // on its own, with "^$": the query still ends, in bounded time.
    fake::DeliverAt(0, testdevice::Bytes(Repeat("^$", 5000)), 5);
    EXPECT_EQ(QueryVersion(&gDeviceInfo, 0), 1);
    EXPECT_LE(fake::Now(), 16u * 2u * 5u);
    // Most of the 10000 bytes are still queued: the query stopped reading rather than draining the
    // stream.
    EXPECT_GT(fake::PendingCount(), 0u);
}

// --- a device that drips its bytes --------------------------------------------

// A device that sends one byte every `spacingMs`, starting `firstMs` after
// the query began: the query's time limit ends it whatever the bytes say,
// at most one read wait after the limit; a reply that is whole within the
// limit still counts.
struct DripCase {
    const char* name;
    // Bytes the device drips, one at a time.
    std::string bytes;
    // Delay of the first byte from the query's start.
    uint32_t firstMs;
    uint32_t spacingMs;
    int result;
    uint32_t endMs;    // when QueryVersion returns, from the query's start
};

const std::string kDripReply = "^=V \"VEL2346\" 2.56,68,10,1F$";
// The reply's next-to-last byte is the last one read after a look at the
// limit that passes; 100 ms apart, it comes just at the limit from here.
const uint32_t kDripReplyFirstMs = kVersionQueryLimitMs - 100u * static_cast<uint32_t>(kDripReply.size() - 2);

class VersionQueryDrip : public VersionQueryTest, public ::testing::WithParamInterface<DripCase> {};

TEST_P(VersionQueryDrip, EndsWithinOneReadWaitOfTheLimit)
{
    const DripCase& c = GetParam();
    // Times are measured from here rather than from zero.
    const uint32_t startMs = fake::Now();
    fake::DeliverAt(startMs + c.firstMs, testdevice::Bytes(c.bytes), c.spacingMs);
    EXPECT_EQ(QueryVersion(&gDeviceInfo, 0), c.result);
    EXPECT_EQ(fake::Now() - startMs, c.endMs);
    // Whatever the bytes, the query returns no later than its limit plus one first-byte wait.
    EXPECT_LE(fake::Now() - startMs, static_cast<uint32_t>(kVersionQueryLimitMs + kFirstByteWaitMs));
    if (c.result == 0) {
        EXPECT_EQ(gDeviceInfo.version, 0x02380000u);
    }
}

// Traces: the reply's next-to-last byte comes exactly at the limit and passes the check, and the
// "$" follows 100 ms later, so the query succeeds at limit + 100. One ms later, that byte is past
// the limit and the query fails on reading it, at limit + 1. Endless bytes every 200 ms end at
// 4200, every 2000 ms at 6000, and every 3999 ms, each within its own wait, at 7998: in each case
// the first byte read past the limit.
INSTANTIATE_TEST_SUITE_P(
    Limit, VersionQueryDrip,
    ::testing::Values(
        DripCase{"ReplyWholeJustWithinTheLimit", kDripReply, kDripReplyFirstMs, 100, 0, kVersionQueryLimitMs + 100},
        DripCase{"ReplyOneMsLaterIsTooLate", kDripReply, kDripReplyFirstMs + 1, 100, 1, kVersionQueryLimitMs + 1},
        DripCase{"EndlessMessageAt200Ms", std::string(5000, 'x'), 0, 200, 1, 4200},
        DripCase{"CaretAndNineBytesAt10Ms", Repeat("^abcdefghi", 500), 0, 10, 1, 4010},
        DripCase{"EndlessMessageAt2s", std::string(5000, 'x'), 0, 2000, 1, 6000},
        DripCase{"EndlessMessageJustInsideEachByteBudget", std::string(5000, 'x'), 0, 3999, 1, 7998}),
    [](const ::testing::TestParamInfo<DripCase>& info) { return std::string(info.param.name); });

// Listen-only mode also ends at 4200, the same as bytes every 200 ms with the command sent.
TEST_F(VersionQueryTest, ListenOnlyQueryHasTheSameLimit)
{
    fake::DeliverAt(0, testdevice::Bytes(std::string(5000, 'x')), 200);
    EXPECT_EQ(QueryVersion(&gDeviceInfo, 1), 1);
    EXPECT_EQ(fake::Now(), 4200u);
}

TEST_F(VersionQueryTest, ReadMessageAloneHasNoTimeLimit)
{
    // The limit belongs to the query: a message read by itself is bounded
    // by its bytes (kMessageJunkLimit), as before.
    fake::DeliverAt(0, testdevice::Bytes(Repeat("^abcdefghi", 200)), 10);
    char text[kVersionMessageSize];
    EXPECT_EQ(ReadMessage(text, sizeof text), 1);
    // At one byte per 10 ms, the read fails on byte kMessageJunkLimit counted from zero, which
    // arrives at 10 × kMessageJunkLimit ms.
    EXPECT_EQ(fake::Now(), 10u * kMessageJunkLimit);
}

TEST_F(VersionQueryTest, EndlessCaretsCannotHoldAMessageRead)
{
    fake::DeliverAt(0, testdevice::Bytes(Repeat("^", 5000)), 1);
    char text[kVersionMessageSize];
    EXPECT_EQ(ReadMessage(text, sizeof text), 1);
    // The read takes kMessageJunkLimit + 1 carets and gives up; the rest stay queued.
    EXPECT_EQ(fake::PendingCount(), 5000u - kMessageJunkLimit - 1u);
}

}  // namespace
