// The update loop on the fake port, against a small device that answers
// both on its application side and in its boot loader: the image is
// checked before a byte of the download goes out, and the unit that gets
// the image is the one the user confirmed the update for, on both roads
// into the boot loader and with both layouts of its information reply.
#include "app/update_loop.h"
#include "fake.h"
#include "firmware/image.h"
#include "protocol/boot_packets.h"
#include "protocol/update_state.h"
#include "serial/serial.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const char kOtherDevice[] =
    "\nThe device on COM3 is not the one this update was confirmed for; nothing was written.\n";
const char kDamagedImage[] =
    "\nError: The firmware built into this program is damaged (CRC-32 mismatch); nothing was written.\n";
const char kNoResponse[] = "\nError: No response from the bootloader, check cables and power.\n";
const char kExitPrompt[] = "\nPress any key to exit...\n";

// Who a unit says it is, in its version reply and in its boot loader's
// information reply (the older layout of which carries only the name).
struct Unit {
    uint16_t family;
    uint16_t pcb;
    const char* name;
};

Bytes Packet(const Bytes& data)
{
    uint8_t sum = 0;
    for (uint8_t b : data)
        sum = static_cast<uint8_t>(sum + b);
    Bytes bytes{static_cast<uint8_t>(data.size() + 2), sum};
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// The unit on the cable. After `swapAfter` identity replies (version
// replies and information replies together; 0: never) another unit,
// `other`, answers in its place: the cable was moved.
struct Cable {
    Unit first{68, 10, "VEL2346"};
    Unit other{56, 1, "RK510"};
    int swapAfter = 0;
    bool olderLayout = false;
    bool inBootLoader = false;
    int silentFromQuery = 0;    // information queries from this one on get no answer (0: all answered)

    int identityReplies = 0;
    int informationQueries = 0;
    int resets = 0;
    std::vector<Bytes> downloadPackets;    // start packet and records, data bytes
    Bytes pending;

    const Unit& Current() const { return swapAfter != 0 && identityReplies >= swapAfter ? other : first; }

    std::string VersionReply()
    {
        const Unit& u = Current();
        char text[96];
        std::snprintf(text, sizeof text, "^=V \"%s\" 2.56,%u,%u,1F$", u.name, u.family, u.pcb);
        ++identityReplies;
        return text;
    }

    Bytes InformationReply()
    {
        const Unit& u = Current();
        Bytes info(olderLayout ? 45 : 65, 0);
        std::memcpy(&info[olderLayout ? 12 : 32], u.name, std::strlen(u.name));
        const size_t versionAt = olderLayout ? 8 : 28;
        info[versionAt + 2] = 0x38;
        info[versionAt + 3] = 0x02;
        if (!olderLayout) {
            info[1] = 0x08;
            info[2] = static_cast<uint8_t>(u.family);
            info[6] = static_cast<uint8_t>(u.pcb);
        }
        ++identityReplies;
        return Packet(info);
    }

    void OnWrite(const uint8_t* bytes, int count, int baud)
    {
        const std::string text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
        if (!inBootLoader) {
            if (baud != 19200)
                return;
            if (text == "^V$")
                fake::Deliver(VersionReply());
            else if (text == "^BOOTL$^BOOTL$^BOOTL$")
                inBootLoader = true;
            return;
        }
        if (baud != 115200)
            return;
        for (int i = 0; i < count; ++i) {
            if (pending.empty() && (bytes[i] == 0x00 || bytes[i] == kAckByte))
                continue;    // filler, or the program's ACK of a reply
            pending.push_back(bytes[i]);
            if (pending.size() >= 2 && pending.size() >= pending[0]) {
                OnPacket(Bytes(pending.begin() + 2, pending.end()));
                pending.clear();
            }
        }
    }

    void OnPacket(const Bytes& data)
    {
        switch (data.empty() ? 0 : data[0]) {
        case kCommandInformation:
            ++informationQueries;
            if (silentFromQuery != 0 && informationQueries >= silentFromQuery)
                return;
            fake::Deliver(Bytes{kAckByte});
            fake::Deliver(InformationReply());
            return;
        case kCommandReset:
            ++resets;
            inBootLoader = false;
            // The restarted application introduces itself, then is ready.
            {
                const std::string reply = VersionReply() + "^=P$";
                fake::DeliverAt(fake::Now() + 100, Bytes(reply.begin(), reply.end()), 1);
            }
            return;
        case kCommandGetStatus:
            fake::Deliver(Bytes{kAckByte});
            fake::Deliver(Bytes{0x03, kStatusSuccess, kStatusSuccess});
            return;
        default:
            downloadPackets.push_back(data);
            fake::Deliver(Bytes{kAckByte});
            return;
        }
    }
};

// A test-only catalogue image for `unit`'s family code and PCB revision:
// two records and a CRC-32 trailer that matches (or, `damaged`, a header
// byte changed after the trailer was computed).
Bytes MakeImage(const Unit& unit, bool damaged)
{
    Bytes image(kImageHeaderSize, 0);
    auto put32 = [&image](size_t offset, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            image[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    put32(kImageFamilyCodeOffset, unit.family);
    put32(kImagePcbRevisionOffset, unit.pcb);
    put32(kImageVersionOffset, 0x02390000);
    put32(kImageRecordCountOffset, 2);
    std::memcpy(&image[kImageModelNameOffset], unit.name, std::strlen(unit.name));
    for (int r = 0; r < 2; ++r) {
        image.push_back(10);
        image.push_back(0);
        for (int i = 2; i < 10; ++i)
            image.push_back(static_cast<uint8_t>(0x10 * (r + 1) + i));
    }
    put32(kImageTotalSizeOffset, static_cast<uint32_t>(image.size() + kImageTrailerSize));
    image.insert(image.end(), kImageTrailerSize, 0);
    put32(image.size() - kImageTrailerSize, ImageCrc32(image.data(), image.size() - kImageTrailerSize));
    if (damaged)
        image[kImageFlashStartOffset] ^= 0x01;
    return image;
}

class UpdateLoop : public ::testing::Test {
protected:
    Cable cable;
    Bytes image;

    void SetUp() override
    {
        fake::Reset();
        std::memset(TxBuffer, 0, sizeof TxBuffer);
        fake::SetResponder([this](const uint8_t* b, int n, int baud) { cable.OnWrite(b, n, baud); });
        ASSERT_EQ(OpenPort(&gSerialPort, 3, 19200), 1);
        gUpdateState.currentBaud = 19200;
        UseImage(cable.first, false);
    }

    void UseImage(const Unit& unit, bool damaged)
    {
        image = MakeImage(unit, damaged);
        gUpdateState.selectedImage = image.data();
    }

    // Runs the loop as the port scan leaves it, with a key that the first
    // tick consumes and Y for the question; returns the screen.
    std::string Run()
    {
        fake::QueueKeys("xy");
        try {
            RunUpdateLoop(3);
        } catch (const fake::ProcessEnded& ended) {
            EXPECT_EQ(ended.status, 1);
            return fake::TakeOutput();
        }
        ADD_FAILURE() << "RunUpdateLoop returned";
        return "";
    }

    static bool EndsWith(const std::string& text, const std::string& end)
    {
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    }
};

struct SwapCase {
    const char* name;
    bool inBootLoader;    // the road: found in its boot loader, or its application
    bool olderLayout;
    Unit first;
    Unit other;
    bool swapped;         // the other unit answers after the first tick's detection
};

const Unit kVel{68, 10, "VEL2346"};
const Unit kRk{56, 1, "RK510"};
const Unit kRkm{56, 1, "RKM510"};

const SwapCase kSwapCases[] = {
    {"ApplicationSameUnit", false, false, kVel, kRk, false},
    {"ApplicationOtherUnit", false, false, kVel, kRk, true},
    {"ApplicationOlderLayoutSameName", false, true, kVel, kRk, false},
    {"ApplicationOlderLayoutOtherName", false, true, kVel, kRk, true},
    {"BootLoaderSameUnit", true, false, kVel, kRk, false},
    {"BootLoaderOtherUnit", true, false, kVel, kRk, true},
    // Older layout: both read as 56/1, the names tell them apart.
    {"BootLoaderOlderLayoutSameName", true, true, kRk, kRkm, false},
    {"BootLoaderOlderLayoutOtherName", true, true, kRk, kRkm, true},
};

class UpdateLoopSwap : public UpdateLoop, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(UpdateLoopSwap, OnlyTheConfirmedUnitGetsTheImage)
{
    const SwapCase& c = GetParam();
    cable.first = c.first;
    cable.other = c.other;
    cable.olderLayout = c.olderLayout;
    cable.inBootLoader = c.inBootLoader;
    cable.swapAfter = c.swapped ? 1 : 0;    // the first tick's detection is the last reply of the first unit
    UseImage(c.first, false);

    const std::string screen = Run();

    char question[160];
    std::snprintf(question, sizeof question, " Current Version: 2.56, Model: %s", c.first.name);
    EXPECT_NE(screen.find(question), std::string::npos) << screen;
    if (c.inBootLoader) {
        // After detection ("^V$" unanswered, then the boot loader's query),
        // the boot loader is asked once more before anything is written:
        // 256 single zero bytes, the query, the ACK of its reply.
        Bytes query(256, 0x00);
        query.insert(query.end(), {0x03, kCommandInformation, kCommandInformation, kAckByte});
        Bytes expected = {'^', 'V', '$'};
        expected.insert(expected.end(), query.begin(), query.end());
        expected.insert(expected.end(), query.begin(), query.end());
        const Bytes sent = fake::SentBytes();
        ASSERT_GE(sent.size(), expected.size());
        EXPECT_EQ(Bytes(sent.begin(), sent.begin() + static_cast<long>(expected.size())), expected);
        if (!c.swapped) {
            ASSERT_GT(sent.size(), expected.size());
            EXPECT_EQ(sent[expected.size()], 18) << "then the start packet";
        }
        EXPECT_EQ(cable.informationQueries, 2);
    }
    if (c.swapped) {
        EXPECT_TRUE(EndsWith(screen, std::string("Y\n") + kOtherDevice + kExitPrompt)) << screen;
        EXPECT_TRUE(cable.downloadPackets.empty()) << "no start packet, no record";
        // A unit that the program woke into its boot loader is reset; one
        // that was found there is left as it is.
        EXPECT_EQ(cable.resets, c.inBootLoader ? 0 : 1);
        EXPECT_EQ(gUpdateState.updateDone, 0);
    } else {
        EXPECT_NE(screen.find("\rUpdating firmware: 100% complete.\n"), std::string::npos) << screen;
        EXPECT_EQ(screen.find(kOtherDevice), std::string::npos);
        EXPECT_EQ(cable.downloadPackets.size(), 3u);
        EXPECT_EQ(cable.resets, 1);
        EXPECT_EQ(gUpdateState.updateDone, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, UpdateLoopSwap, ::testing::ValuesIn(kSwapCases),
                         [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

TEST_F(UpdateLoop, BootLoaderThatNoLongerAnswersIsReportedAndDetectedAgain)
{
    cable.inBootLoader = true;
    cable.silentFromQuery = 2;    // detection's query is answered, the one after Y is not
    const std::string screen = Run();
    EXPECT_NE(screen.find(std::string("Y\n") + kNoResponse), std::string::npos) << screen;
    // The next tick detects again, finds nothing and ends.
    EXPECT_TRUE(EndsWith(screen, std::string(kNoResponse) + "\nNo Tolvex device found on COM3.\n" + kExitPrompt))
        << screen;
    EXPECT_TRUE(cable.downloadPackets.empty());
    EXPECT_EQ(cable.resets, 0);
}

TEST_F(UpdateLoop, DamagedImageWritesNothing)
{
    struct Case {
        const char* name;
        bool inBootLoader;
    };
    for (const Case& c : {Case{"application", false}, Case{"boot loader", true}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        cable = Cable();
        cable.inBootLoader = c.inBootLoader;
        UseImage(cable.first, true);
        const std::string screen = Run();
        EXPECT_TRUE(EndsWith(screen, std::string("Y\n") + kDamagedImage + kExitPrompt)) << screen;
        // Only the first tick's detection went over the wire: after the
        // answer not a byte.
        EXPECT_EQ(cable.identityReplies, 1);
        EXPECT_EQ(cable.informationQueries, c.inBootLoader ? 1 : 0);
        EXPECT_TRUE(cable.downloadPackets.empty());
        const Bytes sent = fake::SentBytes();
        const size_t detection = c.inBootLoader ? 3 + 256 + 4 : 3;
        EXPECT_EQ(sent.size(), detection);
    }
}

TEST(ImageTrailerCheck, UsesTheIsoHdlcCrc32AndReadsNothingPastTheImage)
{
    const char* text = "123456789";
    EXPECT_EQ(ImageCrc32(reinterpret_cast<const unsigned char*>(text), 9), 0xCBF43926u);
    const Bytes sound = MakeImage(kVel, false);
    EXPECT_EQ(ImageCrcMatches(sound.data()), 1);
    EXPECT_EQ(ImageCrcMatches(MakeImage(kVel, true).data()), 0);
    Bytes trailer = sound;
    trailer.back() ^= 0x80;
    EXPECT_EQ(ImageCrcMatches(trailer.data()), 0);
    // A header whose totalSize cannot hold header and trailer: no match,
    // and nothing past it is read.
    Bytes tiny(kImageHeaderSize + kImageTrailerSize, 0);
    tiny[0] = kImageHeaderSize + kImageTrailerSize - 1;
    EXPECT_EQ(ImageCrcMatches(tiny.data()), 0);
    EXPECT_EQ(ImageCrcMatches(ImageCatalogue[0]), 1) << "the built-in image";
}

}  // namespace
