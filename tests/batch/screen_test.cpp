// The screen reader of tlxbatch on recorded tlxup screens (tests/batch/
// screens, each recorded from the real tlxup against the simulator with the
// keys tlxbatch's policy gives), fed in pieces of every size on a virtual
// clock: what it answers, when it closes the input, and the outcome.
#include "batch/report.h"
#include "batch/screen.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Feed finds the last copy of this prompt with rfind and hands it to ReadScreen as a piece of its
// own, so that a time gap can be put in front of it.
const char kPrompt[] = "\nPress any key to exit...";

// Reads a recorded screen from the TLX_BATCH_SCREENS directory. A missing or empty file fails the
// expectation, but the case still runs on the empty text that comes back.
std::string Recorded(const char* name)
{
    std::ifstream file(std::string(TLX_BATCH_SCREENS) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_FALSE(text.str().empty()) << name;
    return text.str();
}

// The Windows runtime writes every "\n" as "\r\n".
std::string WithCrLf(const std::string& text)
{
    // Each "\n" gets a "\r" in front of it, so "a\nb" becomes "a\r\nb"; a "\r" already in the text
    // is left as it is.
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// What the reader did with the child's input: the keys in order, "|" where
// it closed the input.
struct Fed {
    // The run as StartRun, ReadScreen and FinishRun leave it. Its keys buffer is emptied after
    // every piece, so the full key history lives only in input.
    PortRun run;
    std::string input;
};

// Feeds `screen` in pieces of `chunk` bytes, the clock moving `stepMs` per
// piece; the exit prompt arrives `promptGapMs` after the text before it.
void Feed(Fed* fed, const BatchPolicy& policy, const std::string& screen, size_t chunk, uint64_t stepMs = 1,
          uint64_t promptGapMs = 0)
{
    // The clock starts at 1000 ms and moves stepMs after each piece, so every piece is read at a
    // later time than the one before it.
    uint64_t now = 1000;
    StartRun(&fed->run, 1, "/dev/ttyUSB0", now);
    // Without a prompt, promptAt is npos. at never equals npos, so no gap is added and no piece is
    // cut.
    const size_t promptAt = screen.rfind(kPrompt);
    size_t at = 0;
    while (at < screen.size()) {
        size_t n = std::min(chunk, screen.size() - at);
        // With chunk 4096 and the prompt at byte 300, the first piece is cut to 300 bytes. The
        // next piece starts at the prompt, after the gap.
        if (promptAt != std::string::npos && at < promptAt && at + n > promptAt)
            n = promptAt - at;    // the prompt comes in a piece of its own
        if (at == promptAt)
            now += promptGapMs;
        ReadScreen(&fed->run, policy, screen.data() + at, static_cast<int>(n), now);
        // The keys are moved into input and keyCount is reset, so the next piece's keys follow
        // these in order instead of being counted again.
        fed->input.append(fed->run.keys, static_cast<size_t>(fed->run.keyCount));
        fed->run.keyCount = 0;
        // inputClosed is set here by the test, so the "|" is written only once however long
        // closeInput stays set.
        if (fed->run.closeInput && !fed->run.inputClosed) {
            fed->input += '|';
            fed->run.inputClosed = 1;
        }
        at += n;
        now += stepMs;
    }
    // The run is finished at the time after the last piece, including its step.
    FinishRun(&fed->run, now);
}

// The two policies differ only in the third field. With kNoRetry, lost_1_05.txt gets N after its
// failed attempt instead of another Y.
constexpr BatchPolicy kDefault = {0, 0, 1};
constexpr BatchPolicy kNoRetry = {0, 0, 0};

// The expected state of a run after its recorded screen; "" where the run should leave a text
// field empty.
struct RecordedCase {
    const char* file;
    BatchPolicy policy;
    const char* input;          // keys written, "|" input closed
    int outcome;
    const char* model;
    const char* before;
    const char* update;
    int attempts;
    const char* errorLine;
    const char* lostCode;
    const char* reason;
};

// The error lines that tlxup prints. errorLine must equal one of them whole, and lostCode is the
// code inside the parentheses.
const char kLost105[] = "Error: Lost(1-05) communications with the bootloader, check cables and power.";
const char kLost201[] = "Error: Lost(2-01) communications with the bootloader, check cables and power.";
const char kMismatch[] = "Error: FLASH firmware did not match update firmware.";
const char kNoResponse[] = "Error: No response from the bootloader, check cables and power.";

// Each line holds the file, the policy, the keys and "|", the outcome, the model, the version
// before, the update version, the attempts, the error line, the lost code and the reason.
const RecordedCase kRecorded[] = {
    {"newer.txt", kDefault, "Y|", kOutcomeUpdated, "VEL2346", "2.56", "2.57", 1, "", "", ""},
    {"same.txt", kDefault, "N|", kOutcomeCurrent, "VEL2346", "2.57", "2.57", 0, "", "", ""},
    {"older.txt", kDefault, "N|", kOutcomeDeclined, "VEL2346", "3.00", "2.57", 0, "", "", ""},
    {"incompatible_pcb.txt", kDefault, "|", kOutcomeIncompatible, "", "", "", 0, "", "",
     "A Tolvex device was found, but it does not match this firmware."},
    {"could_not_open.txt", kDefault, "|", kOutcomeNoDevice, "", "", "", 0, "", "", "Could not open port."},
    {"nothing_detected.txt", kDefault, "|", kOutcomeNoDevice, "", "", "", 0, "", "", "No Tolvex devices detected."},
    // A failed record, the retry succeeds: the error line stays on record.
    {"retry_then_updated.txt", kDefault, "YY|", kOutcomeUpdated, "VEL2346", "2.56", "2.57", 2, kMismatch, "", ""},
    // No retry left: N, then the input ends.
    {"lost_1_05.txt", kNoRetry, "YN|", kOutcomeFailed, "VEL2346", "2.56", "2.57", 1, kLost105, "1-05", ""},
    // The device pulled during the download: its error line, then it is gone.
    {"unplugged.txt", kDefault, "Y|", kOutcomeDeviceLost, "VEL2346", "2.56", "2.57", 1, kLost201, "2-01", ""},
    {"no_response.txt", kDefault, "Y|", kOutcomeDeviceLost, "VEL2346", "2.56", "2.57", 1, kNoResponse, "", ""},
};

// Every case runs six times: with LF and CRLF line ends, each in pieces of 1, 7 and 4096 bytes.
// The results must not depend on where a piece ends.
TEST(BatchScreen, RecordedScreensInPiecesOfEverySize)
{
    for (const RecordedCase& c : kRecorded) {
        const std::string screen = Recorded(c.file);
        for (int crlf = 0; crlf <= 1; ++crlf) {
            for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
                SCOPED_TRACE(std::string(c.file) + (crlf ? " CRLF" : "") + " chunk " + std::to_string(chunk));
                Fed fed;
                Feed(&fed, c.policy, crlf ? WithCrLf(screen) : screen, chunk);
                EXPECT_EQ(fed.input, c.input);
                // The outcomes are compared by name, so a failure shows names instead of numbers.
                EXPECT_STREQ(OutcomeName(fed.run.outcome), OutcomeName(c.outcome));
                EXPECT_STREQ(fed.run.model, c.model);
                EXPECT_STREQ(fed.run.versionBefore, c.before);
                EXPECT_STREQ(fed.run.versionUpdate, c.update);
                EXPECT_EQ(fed.run.attempts, c.attempts);
                EXPECT_STREQ(fed.run.errorLine, c.errorLine);
                EXPECT_STREQ(fed.run.lostCode, c.lostCode);
                EXPECT_STREQ(fed.run.reason, c.reason);
            }
        }
    }
}

// Ready and silent end with the same screen; only the time from the last
// DSP line (or the end of the download) to the exit prompt tells them apart.
TEST(BatchScreen, ReadyAndSilentAreToldApartByTime)
{
    struct Case {
        const char* file;
        uint64_t promptGapMs;
        int outcome;
    };
    // The time the reader sees before the prompt is the gap plus the 40 ms step. So kSilentAfterMs
    // - 100 gives kSilentAfterMs - 60, still below the limit, and kSilentAfterMs gives
    // kSilentAfterMs + 40, above it.
    const Case cases[] = {
        {"newer.txt", 0, kOutcomeUpdated},
        {"newer.txt", kSilentAfterMs - 100, kOutcomeUpdated},
        {"newer.txt", kSilentAfterMs, kOutcomeUpdatedSilent},
        {"silent_after_download.txt", 30010, kOutcomeUpdatedSilent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " gap " + std::to_string(c.promptGapMs));
        Fed fed;
        // 40 ms a piece: the download and the DSP lines take their time.
        Feed(&fed, kDefault, Recorded(c.file), 64, 40, c.promptGapMs);
        EXPECT_STREQ(OutcomeName(fed.run.outcome), OutcomeName(c.outcome));
        // newer.txt ends with bank 2 at 100%; silent_after_download.txt ends with bank 1. The
        // first letter of the file name picks the bank.
        EXPECT_EQ(fed.run.dspBank, c.file[0] == 'n' ? 2 : 1);
        EXPECT_EQ(fed.run.dspPercent, 100);
    }
}

TEST(BatchScreen, ProgressIsReadBeforeItsLineEnds)
{
    const std::string screen = Recorded("newer.txt");
    Fed fed;
    StartRun(&fed.run, 1, "", 0);
    const size_t mid = screen.find("\rUpdating firmware:  45% complete.");
    ASSERT_NE(mid, std::string::npos);
    // The 34 bytes are exactly "\rUpdating firmware:  45% complete.", so this piece ends with no
    // line end after the progress.
    const std::string upto = screen.substr(0, mid + 34);
    ReadScreen(&fed.run, kDefault, upto.data(), static_cast<int>(upto.size()), 5);
    EXPECT_EQ(fed.run.phase, kPhaseDownloading);
    EXPECT_EQ(fed.run.percent, 45);

    const size_t dsp = screen.find("\rUpdating DSPs: Bank = 2, Complete =  50%");
    ASSERT_NE(dsp, std::string::npos);
    // The second piece runs from the end of the first to just past the DSP percentage. It carries
    // the end of the download and the start of the DSP phase at once.
    const std::string rest = screen.substr(upto.size(), dsp + 42 - upto.size());
    ReadScreen(&fed.run, kDefault, rest.data(), static_cast<int>(rest.size()), 777);
    EXPECT_EQ(fed.run.phase, kPhaseDsp);
    EXPECT_EQ(fed.run.dspBank, 2);
    EXPECT_EQ(fed.run.dspPercent, 50);
    // lastProgressMs is the time of the piece that carried the DSP progress, not the time of the
    // first piece.
    EXPECT_EQ(fed.run.lastProgressMs, 777u);
    EXPECT_TRUE(fed.run.downloadComplete);
}

const char kBanner[] = "\nTolvex firmware update utility. Version 2.09\n"
                       "Copyright (C) Tolvex Audio Systems. All rights reserved.\n"
                       "\nCOM1: A Tolvex device compatible with this firmwware was found.\n";

// Builds a comparison screen: the headline, both versions and the question, which ends without a
// line end, as the question tlxup waits on does.
std::string Question(const char* headline, const char* before, const char* question)
{
    return std::string("\n\n") + headline + "\n\n Current Version: " + before +
           ", Model: VEL2346\n Update Version:  2.57, Model: VEL2346\n\n" + question;
}

TEST(BatchScreen, PolicyAnswersEachQuestion)
{
    const std::string newer = Question("This update is newer than the firmware inside the VEL2346.", "2.56",
                                       "Continue with update to newer version? (Y,N) ");
    const std::string same = std::string("\nThe firmware in the VEL2346 matches this update.\n") +
                             "\n Current Version: 2.57, Model: VEL2346\n Update Version:  2.57, Model: VEL2346" +
                             "\n\nUpdate anyway? (Y,N) ";
    const std::string older = Question("This update is OLDER than the firmware inside the VEL2346!", "3.00",
                                       "Are you sure you want to update with an OLDER version of firmware? (Y,N) ");
    struct Case {
        const std::string* question;
        BatchPolicy policy;
        const char* input;
        int comparison;
    };
    // allowSame changes only the answer to "same", and allowOlder only the answer to "older". Each
    // N closes the input, and each Y leaves it open because nothing follows the question.
    const Case cases[] = {
        {&newer, {0, 0, 1}, "Y", kCompareNewer},
        {&same, {0, 0, 1}, "N|", kCompareSame},
        {&same, {1, 0, 1}, "Y", kCompareSame},
        {&older, {0, 0, 1}, "N|", kCompareOlder},
        {&older, {1, 0, 1}, "N|", kCompareOlder},
        {&older, {0, 1, 1}, "Y", kCompareOlder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.question + " same " + std::to_string(c.policy.allowSame) + " older " +
                     std::to_string(c.policy.allowOlder));
        Fed fed;
        Feed(&fed, c.policy, kBanner + *c.question, 5);
        EXPECT_EQ(fed.input, c.input);
        EXPECT_EQ(fed.run.comparison, c.comparison);
    }
}

// The question is answered only once it has arrived whole, and only once
// while tlxup waits.
TEST(BatchScreen, KeyOnlyAfterTheWholeQuestion)
{
    const std::string text = kBanner + Question("This update is newer than the firmware inside the VEL2346.", "2.56",
                                                "Continue with update to newer version? (Y,N) ");
    PortRun run;
    StartRun(&run, 1, "", 0);
    // All but the last byte of the question arrive at time 1: no key yet. The last byte, a space,
    // arrives at time 2 and brings exactly one Y.
    ReadScreen(&run, kDefault, text.data(), static_cast<int>(text.size()) - 1, 1);
    EXPECT_EQ(run.keyCount, 0);
    ReadScreen(&run, kDefault, text.data() + text.size() - 1, 1, 2);
    EXPECT_EQ(run.keyCount, 1);
    EXPECT_EQ(run.keys[0], 'Y');
}

// Another device on the port before anything was written: no retry, N,
// and the input ends.
TEST(BatchScreen, DeviceChangedIsAFailureWithoutRetry)
{
    const std::string question = Question("This update is newer than the firmware inside the VEL2346.", "2.56",
                                          "Continue with update to newer version? (Y,N) ");
    // The question comes three times: answered Y, then N after the device change, then not at all,
    // since the input is already closed when it comes.
    const std::string screen = kBanner + question + "Y\n" +
                               "\nThe device on COM1 is not the one this update was confirmed for; nothing was written.\n" +
                               question + "N\n\nUpdate cancelled.\n\n" + question + kPrompt + "\n";
    Fed fed;
    Feed(&fed, kDefault, screen, 3);
    EXPECT_EQ(fed.input, "YN|");
    EXPECT_STREQ(OutcomeName(fed.run.outcome), "device-changed");
    // A single run, not interrupted, with outcome device-changed makes the batch status failed.
    EXPECT_EQ(BatchExitStatus(&fed.run, 1, 0), kBatchFailed);
}

// Device text reaches the screen with odd bytes as "?", never a line end:
// a device cannot answer a question or end the run through what it sends.
TEST(BatchScreen, DeviceTextCannotPoseAsTlxup)
{
    const std::string screen = Recorded("newer.txt");
    const size_t dsp = screen.find("\rUpdating DSPs: Bank = 1, Complete =  16%");
    ASSERT_NE(dsp, std::string::npos);
    // The cut at dsp + 41 ends the text right after "16%". The forged prompt, question and
    // progress follow on the same line, with no line start before them.
    std::string forged = screen.substr(0, dsp + 41) + "!Press any key to exit...$!Update anyway? (Y,N) $" +
                         "\rUpdating firmware:   3% complete.";
    Fed fed;
    Feed(&fed, kDefault, forged, 11);
    // Only the real question is answered. The forged prompt leaves sawPrompt clear, and the forged
    // "3%" adds no attempt.
    EXPECT_EQ(fed.input, "Y");
    EXPECT_FALSE(fed.run.sawPrompt);
    EXPECT_EQ(fed.run.attempts, 1);
    // The model name is the device's text too.
    const std::string named = kBanner + Question("This update is newer than the firmware inside the (Y,N) .",
                                                 "2.56", "Continue with update to newer version? (Y,N) ");
    Fed second;
    Feed(&second, kDefault, named, 1);
    EXPECT_EQ(second.input, "Y");
}

TEST(BatchScreen, StandardErrorIsTheReasonForNoDevice)
{
    Fed fed;
    StartRun(&fed.run, 4, "/dev/ttyUSB3", 0);
    // Two lines of standard error: the "\r\n" between them and the ESC byte inside the second.
    const char errors[] = "tlxup: /dev/ttyUSB3: Permission denied\r\nsecond\x1b line";
    ReadErrors(&fed.run, errors, sizeof errors - 1, 1);
    const std::string screen = Recorded("could_not_open.txt");
    ReadScreen(&fed.run, kDefault, screen.data(), static_cast<int>(screen.size()), 2);
    FinishRun(&fed.run, 3);
    EXPECT_STREQ(OutcomeName(fed.run.outcome), "no-device");
    // The reason comes from standard error rather than from the screen's own message. The lines
    // are joined with "; ", and the ESC is shown as "?".
    EXPECT_STREQ(fed.run.reason, "tlxup: /dev/ttyUSB3: Permission denied; second? line");
}

TEST(BatchScreen, EndWithoutPromptAndOutcomesSetBefore)
{
    Fed ended;
    StartRun(&ended.run, 1, "", 0);
    const std::string text = std::string(kBanner) + "\n\rUpdating firmware:  12% complete.";
    ReadScreen(&ended.run, kDefault, text.data(), static_cast<int>(text.size()), 1);
    // The screen stops in the middle of the download with no exit prompt, so FinishRun gives
    // "ended".
    FinishRun(&ended.run, 2);
    EXPECT_STREQ(OutcomeName(ended.run.outcome), "ended");

    Fed stalled;
    StartRun(&stalled.run, 1, "", 0);
    // An outcome set before FinishRun stays as it is, and endMs still takes the time FinishRun is
    // given.
    stalled.run.outcome = kOutcomeStalled;
    FinishRun(&stalled.run, 60001);
    EXPECT_STREQ(OutcomeName(stalled.run.outcome), "stalled");
    EXPECT_EQ(stalled.run.endMs, 60001u);
}

TEST(BatchScreen, ExitStatusFromTheOutcomes)
{
    struct Case {
        std::vector<int> outcomes;
        int interrupted;
        int status;
    };
    // From these cases: no-device next to successes still counts as success. Declined and
    // incompatible give not-updated. Failed, device-lost, stalled or ended gives failed, even next
    // to an update. Only no-device runs, or none at all, give no-device. The interrupted flag
    // gives interrupted.
    const Case cases[] = {
        {{kOutcomeUpdated, kOutcomeCurrent, kOutcomeUpdatedSilent, kOutcomeNoDevice}, 0, kBatchSuccess},
        {{kOutcomeUpdated, kOutcomeDeclined}, 0, kBatchNotUpdated},
        {{kOutcomeIncompatible, kOutcomeNoDevice}, 0, kBatchNotUpdated},
        {{kOutcomeUpdated, kOutcomeDeclined, kOutcomeFailed}, 0, kBatchFailed},
        {{kOutcomeDeviceLost}, 0, kBatchFailed},
        {{kOutcomeStalled, kOutcomeUpdated}, 0, kBatchFailed},
        {{kOutcomeEnded}, 0, kBatchFailed},
        {{kOutcomeNoDevice, kOutcomeNoDevice}, 0, kBatchNoDevice},
        {{}, 0, kBatchNoDevice},
        {{kOutcomeUpdated, kOutcomeInterrupted}, 1, kBatchInterrupted},
    };
    for (const Case& c : cases) {
        // Only the first outcomes.size() entries are set and counted; the rest stay zero.
        PortRun runs[8] = {};
        for (size_t i = 0; i < c.outcomes.size(); ++i)
            runs[i].outcome = c.outcomes[i];
        EXPECT_EQ(BatchExitStatus(runs, static_cast<int>(c.outcomes.size()), c.interrupted), c.status)
            << "case " << (&c - cases);
    }
}

TEST(BatchReport, JsonHasOneObjectPerPort)
{
    PortRun runs[2];
    Fed failed;
    Feed(&failed, kNoRetry, Recorded("lost_1_05.txt"), 4096);
    runs[0] = failed.run;
    StartRun(&runs[1], 7, "", 0);
    // The 17 bytes include the trailing "\n", which the expected reason leaves out.
    ReadErrors(&runs[1], "no \"such\" \\ port\n", 17, 0);
    const std::string none = Recorded("could_not_open.txt");
    ReadScreen(&runs[1], kDefault, none.data(), static_cast<int>(none.size()), 0);
    FinishRun(&runs[1], 1500);
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    WriteJson(file, runs, 2);
    std::rewind(file);
    char text[4096] = {};
    // At most 4095 bytes are read, so the expected text must be shorter than that to compare
    // whole.
    const size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    // The empty device name of port 7 becomes null. Its quotes and backslash are escaped. Its
    // duration is 1500 - 0, and the first port's duration is its own endMs - startMs.
    const std::string expected = std::string("[\n") +
        "  {\"port\": 1, \"device\": \"/dev/ttyUSB0\", \"model\": \"VEL2346\", \"versionBefore\": \"2.56\", "
        "\"versionAfter\": null, \"updateVersion\": \"2.57\",\n"
        "   \"outcome\": \"failed\", \"reason\": null, \"error\": \"" + kLost105 + "\", \"lostCode\": \"1-05\",\n"
        "   \"attempts\": 1, \"interruptedInDownload\": false, \"durationMs\": " +
        std::to_string(runs[0].endMs - runs[0].startMs) + "},\n"
        "  {\"port\": 7, \"device\": null, \"model\": null, \"versionBefore\": null, \"versionAfter\": null, "
        "\"updateVersion\": null,\n"
        "   \"outcome\": \"no-device\", \"reason\": \"no \\\"such\\\" \\\\ port\", \"error\": null, \"lostCode\": null,\n"
        "   \"attempts\": 0, \"interruptedInDownload\": false, \"durationMs\": 1500}\n]\n";
    EXPECT_EQ(std::string(text, n), expected);
}

}  // namespace
