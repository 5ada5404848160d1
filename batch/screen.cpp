// Reading a tlxup screen; contract in screen.h.
#include "batch/screen.h"

#include <cstdio>
#include <cstring>

namespace {

// The texts of tlxup's screen that the reader acts on, as they stand on a
// line of their own (without the line ends around them).
constexpr const char kNewerQuestion[] = "Continue with update to newer version? (Y,N) ";
constexpr const char kSameQuestion[] = "Update anyway? (Y,N) ";
constexpr const char kOlderQuestion[] = "Are you sure you want to update with an OLDER version of firmware? (Y,N) ";
constexpr const char kExitPrompt[] = "Press any key to exit...";
constexpr const char kFirmwareProgress[] = "Updating firmware: ";
constexpr const char kFirmwareProgressEnd[] = "% complete.";
constexpr const char kDspProgress[] = "Updating DSPs: Bank = ";
constexpr const char kDspComplete[] = ", Complete = ";
constexpr const char kNewerHeadline[] = "This update is newer than the firmware inside the ";
constexpr const char kSameHeadline[] = "The firmware in the ";
constexpr const char kSameHeadlineEnd[] = " matches this update.";
constexpr const char kOlderHeadline[] = "This update is OLDER than the firmware inside the ";
constexpr const char kCurrentVersion[] = " Current Version: ";
constexpr const char kUpdateVersion[] = " Update Version:  ";
constexpr const char kModel[] = "Model: ";
constexpr const char kError[] = "Error: ";
constexpr const char kLost[] = "Lost(";
constexpr const char kCouldNotOpen[] = "Could not open port.";
constexpr const char kNothingDetected[] = "No Tolvex devices detected.";
constexpr const char kOtherDevice[] = "A Tolvex device was found, but it does not match this firmware.";
constexpr const char kCompatible[] = "A Tolvex device compatible with this firmwware was found.";
constexpr const char kNoneUpdatable[] = "No updatable Tolvex devices found.";
constexpr const char kDeviceGone[] = "No Tolvex device found on COM";
constexpr const char kDeviceOn[] = "The device on COM";
constexpr const char kNotCompatible[] = " not compatible with this update.";
constexpr const char kNotConfirmed[] = " is not the one this update was confirmed for; nothing was written.";
constexpr const char kAdvice[] = "Please check the Tolvex website";
// The first line of each of the compatibility reports; the lines that
// follow, up to the advice, belong to the same reason.
constexpr const char* kIncompatibleStarts[] = {
    "The firmware file given is for a product not recognize by this program.",
    "This program cannot update a \"",
    "Attempting to update device: \"",
    "Unsupported PCB Revision: Rev ",
};

bool StartsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool EndsWith(const char* text, int length, const char* suffix)
{
    const int n = static_cast<int>(std::strlen(suffix));
    return length >= n && std::memcmp(text + length - n, suffix, static_cast<size_t>(n)) == 0;
}

// Copies at most `count` bytes of `text` into `out` (`capacity` bytes),
// always NUL-terminated.
void CopyText(char* out, int capacity, const char* text, int count)
{
    if (count > capacity - 1)
        count = capacity - 1;
    if (count < 0)
        count = 0;
    std::memcpy(out, text, static_cast<size_t>(count));
    out[count] = '\0';
}

// Appends `text` to `out`, after `separator` when `out` is not empty;
// what does not fit is left out.
void AppendText(char* out, int capacity, const char* separator, const char* text)
{
    size_t used = std::strlen(out);
    const size_t room = static_cast<size_t>(capacity) - 1;
    if (used > 0) {
        for (const char* s = separator; *s && used < room; ++s)
            out[used++] = *s;
    }
    for (const char* s = text; *s && used < room; ++s)
        out[used++] = *s;
    out[used] = '\0';
}

// Reads a decimal number at `*at` (blanks before it skipped); -1 without
// digits. Moves `*at` past it.
int ReadNumber(const char** at)
{
    const char* p = *at;
    while (*p == ' ')
        ++p;
    if (*p < '0' || *p > '9')
        return -1;
    long value = 0;
    while (*p >= '0' && *p <= '9') {
        if (value < 100000)
            value = value * 10 + (*p - '0');
        ++p;
    }
    *at = p;
    return static_cast<int>(value);
}

// "x.yy, Model: name": the version before the first ",", the model after
// the first "Model: " that follows it.
void ReadVersionLine(const char* text, char* version, char* model)
{
    const char* comma = std::strchr(text, ',');
    if (comma == nullptr) {
        CopyText(version, kRunShortCapacity, text, static_cast<int>(std::strlen(text)));
        return;
    }
    CopyText(version, kRunShortCapacity, text, static_cast<int>(comma - text));
    const char* name = std::strstr(comma, kModel);
    if (name != nullptr && model != nullptr) {
        name += sizeof kModel - 1;
        CopyText(model, kRunShortCapacity, name, static_cast<int>(std::strlen(name)));
    }
}

// Adds keys for the driver to write (after those it has not written yet).
void SetKeys(PortRun* run, const char* keys)
{
    for (const char* k = keys; *k && run->keyCount < static_cast<int>(sizeof run->keys); ++k)
        run->keys[run->keyCount++] = *k;
}

// A question, read whole: answer it by the policy. A Y starts a download;
// an N is followed by the end of the input, so that tlxup, asking once more,
// finds no key can come and ends through its exit prompt.
void AnswerQuestion(PortRun* run, const BatchPolicy& policy, int comparison)
{
    if (run->closeInput)
        return;    // declined already: tlxup asks once more and ends
    run->comparison = comparison;
    run->phase = kPhaseAsked;
    bool yes = comparison == kCompareNewer || (comparison == kCompareSame && policy.allowSame) ||
               (comparison == kCompareOlder && policy.allowOlder);
    if (run->changed || run->failures > policy.retries)
        yes = false;
    if (yes) {
        SetKeys(run, "Y");
        ++run->attempts;
        run->percent = 0;
        run->phase = kPhaseDownloading;
        return;
    }
    if (run->failures == 0 && !run->changed)
        run->declined = 1;
    SetKeys(run, "N");
    run->closeInput = 1;
}

void ReadFirmwareProgress(PortRun* run, const char* text, uint64_t nowMs)
{
    const char* at = text + sizeof kFirmwareProgress - 1;
    const int percent = ReadNumber(&at);
    if (percent < 0 || std::strcmp(at, kFirmwareProgressEnd) != 0)
        return;
    run->percent = percent;
    run->phase = kPhaseDownloading;
    if (percent == 100) {
        // Printed only once every record was accepted.
        run->downloadComplete = 1;
        run->lastProgressMs = nowMs;
        run->phase = kPhaseRestarting;
    }
}

// "Updating DSPs: Bank = b, Complete = nnn%", read as soon as its "%" is in.
void ReadDspProgress(PortRun* run, const char* text, uint64_t nowMs)
{
    if (!run->downloadComplete)
        return;
    const char* at = text + sizeof kDspProgress - 1;
    const int bank = ReadNumber(&at);
    if (bank < 0 || !StartsWith(at, kDspComplete))
        return;
    at += sizeof kDspComplete - 1;
    const int percent = ReadNumber(&at);
    if (percent < 0 || std::strcmp(at, "%") != 0)
        return;
    run->dspBank = bank;
    run->dspPercent = percent;
    run->lastProgressMs = nowMs;
    run->phase = kPhaseDsp;
}

// "COMn: outcome", one per port the scan tried.
void ReadScanLine(PortRun* run, const char* outcome)
{
    if (std::strcmp(outcome, kCompatible) == 0) {
        run->phase = kPhaseFound;
    } else if (std::strcmp(outcome, kCouldNotOpen) == 0 || std::strcmp(outcome, kNothingDetected) == 0) {
        run->noDevice = 1;
        CopyText(run->reason, kRunTextCapacity, outcome, static_cast<int>(std::strlen(outcome)));
    } else if (std::strcmp(outcome, kOtherDevice) == 0) {
        run->incompatible = 1;
        CopyText(run->reason, kRunTextCapacity, outcome, static_cast<int>(std::strlen(outcome)));
    }
}

void StartReason(PortRun* run, const char* text)
{
    run->incompatible = 1;
    run->collectingReason = 1;
    CopyText(run->reason, kRunTextCapacity, text, static_cast<int>(std::strlen(text)));
}

// A whole line (a piece of screen that ended with "\r" or "\n").
void ReadLine(PortRun* run, const char* text, uint64_t nowMs)
{
    if (text[0] == '\0')
        return;
    if (run->collectingReason) {
        if (StartsWith(text, kAdvice) || std::strcmp(text, kNoneUpdatable) == 0) {
            run->collectingReason = 0;
        } else {
            AppendText(run->reason, kRunTextCapacity, " ", text);
            return;
        }
    }
    if (StartsWith(text, "COM")) {
        const char* at = text + 3;
        if (ReadNumber(&at) >= 0 && StartsWith(at, ": ")) {
            ReadScanLine(run, at + 2);
            return;
        }
    }
    if (StartsWith(text, kFirmwareProgress)) {
        ReadFirmwareProgress(run, text, nowMs);
    } else if (StartsWith(text, kError)) {
        CopyText(run->errorLine, kRunTextCapacity, text, static_cast<int>(std::strlen(text)));
        run->lostCode[0] = '\0';
        const char* lost = std::strstr(text, kLost);
        if (lost != nullptr) {
            lost += sizeof kLost - 1;
            const char* close = std::strchr(lost, ')');
            if (close != nullptr)
                CopyText(run->lostCode, sizeof run->lostCode, lost, static_cast<int>(close - lost));
        }
        // A failure before the download (a check of tlxup's own) counts the
        // same: the device was not updated.
        ++run->failures;
        run->phase = kPhaseFailed;
    } else if (StartsWith(text, kNewerHeadline)) {
        run->comparison = kCompareNewer;
    } else if (StartsWith(text, kSameHeadline) && EndsWith(text, static_cast<int>(std::strlen(text)), kSameHeadlineEnd)) {
        run->comparison = kCompareSame;
    } else if (StartsWith(text, kOlderHeadline)) {
        run->comparison = kCompareOlder;
    } else if (StartsWith(text, kCurrentVersion)) {
        ReadVersionLine(text + sizeof kCurrentVersion - 1, run->versionBefore, run->model);
    } else if (StartsWith(text, kUpdateVersion)) {
        ReadVersionLine(text + sizeof kUpdateVersion - 1, run->versionUpdate, nullptr);
    } else if (StartsWith(text, kDeviceGone)) {
        run->lost = 1;
    } else if (StartsWith(text, kDeviceOn)) {
        const int length = static_cast<int>(std::strlen(text));
        if (EndsWith(text, length, kNotConfirmed))
            run->changed = 1;
        else if (EndsWith(text, length, kNotCompatible))
            StartReason(run, text);
    } else if (std::strcmp(text, kNoneUpdatable) == 0) {
        if (!run->incompatible)
            run->noDevice = 1;
    } else {
        for (const char* start : kIncompatibleStarts) {
            if (StartsWith(text, start)) {
                StartReason(run, text);
                break;
            }
        }
    }
}

// After each byte added to the piece: the texts that are judged before
// their line ends.
void ReadPieceSoFar(PortRun* run, const BatchPolicy& policy, char last, uint64_t nowMs)
{
    const char* text = run->piece;
    const int length = run->pieceLength;
    if (last == ' ' && text[length - 2] == ')') {
        if (std::strcmp(text, kNewerQuestion) == 0)
            AnswerQuestion(run, policy, kCompareNewer);
        else if (std::strcmp(text, kSameQuestion) == 0)
            AnswerQuestion(run, policy, kCompareSame);
        else if (std::strcmp(text, kOlderQuestion) == 0)
            AnswerQuestion(run, policy, kCompareOlder);
    } else if (last == '.') {
        if (std::strcmp(text, kExitPrompt) == 0) {
            run->sawPrompt = 1;
            run->promptMs = nowMs;
            run->phase = kPhaseEnding;
            run->collectingReason = 0;
            run->closeInput = 1;    // the exit prompt then ends at once
        } else if (StartsWith(text, kFirmwareProgress)) {
            ReadFirmwareProgress(run, text, nowMs);
        }
    } else if (last == '%' && StartsWith(text, kDspProgress)) {
        ReadDspProgress(run, text, nowMs);
    }
}

}  // namespace

void StartRun(PortRun* run, unsigned port, const char* device, uint64_t nowMs)
{
    std::memset(run, 0, sizeof *run);
    run->port = port;
    CopyText(run->device, kRunTextCapacity, device, static_cast<int>(std::strlen(device)));
    run->phase = kPhaseStarting;
    run->startMs = nowMs;
    run->lastOutputMs = nowMs;
}

void ReadScreen(PortRun* run, const BatchPolicy& policy, const char* bytes, int count, uint64_t nowMs)
{
    if (count > 0)
        run->lastOutputMs = nowMs;
    if (run->phase == kPhaseStarting && count > 0)
        run->phase = kPhaseSearching;
    for (int i = 0; i < count; ++i) {
        const char byte = bytes[i];
        if (byte == '\r' || byte == '\n') {
            // Line ends written by the Windows runtime come as "\r\n": the
            // empty piece between them is no line.
            run->piece[run->pieceLength] = '\0';
            ReadLine(run, run->piece, nowMs);
            run->pieceLength = 0;
            run->piece[0] = '\0';
            continue;
        }
        // A piece longer than any text of tlxup keeps its start; the rest
        // is not looked at.
        if (run->pieceLength >= kRunPieceCapacity - 1)
            continue;
        run->piece[run->pieceLength++] = byte;
        run->piece[run->pieceLength] = '\0';
        if (run->pieceLength >= 2)
            ReadPieceSoFar(run, policy, byte, nowMs);
    }
}

void ReadErrors(PortRun* run, const char* bytes, int count, uint64_t nowMs)
{
    if (count > 0)
        run->lastOutputMs = nowMs;
    for (int i = 0; i < count; ++i) {
        const char byte = bytes[i];
        if (byte == '\n') {
            run->errorPiece[run->errorPieceLength] = '\0';
            if (run->errorPieceLength > 0)
                AppendText(run->errors, kRunTextCapacity, "; ", run->errorPiece);
            run->errorPieceLength = 0;
            continue;
        }
        if (byte == '\r')
            continue;
        // Shown later on the terminal and in the results: printable only.
        const char shown = (byte >= 0x20 && byte <= 0x7E) ? byte : '?';
        if (run->errorPieceLength < kRunTextCapacity - 1)
            run->errorPiece[run->errorPieceLength++] = shown;
    }
}

void FinishRun(PortRun* run, uint64_t nowMs)
{
    run->endMs = nowMs;
    run->phase = kPhaseDone;
    // A line cut short by the end of the stream.
    if (run->pieceLength > 0) {
        run->piece[run->pieceLength] = '\0';
        run->pieceLength = 0;
    }
    if (run->errorPieceLength > 0) {
        run->errorPiece[run->errorPieceLength] = '\0';
        AppendText(run->errors, kRunTextCapacity, "; ", run->errorPiece);
        run->errorPieceLength = 0;
    }
    if (run->outcome != kOutcomeNone)
        return;
    if (run->changed)
        run->outcome = kOutcomeDeviceChanged;
    else if (run->downloadComplete && run->sawPrompt)
        run->outcome = run->promptMs - run->lastProgressMs >= kSilentAfterMs ? kOutcomeUpdatedSilent
                                                                             : kOutcomeUpdated;
    else if (run->lost)
        run->outcome = kOutcomeDeviceLost;
    else if (run->incompatible)
        run->outcome = kOutcomeIncompatible;
    else if (run->noDevice)
        run->outcome = kOutcomeNoDevice;
    else if (run->failures > 0)
        run->outcome = kOutcomeFailed;
    else if (run->declined && run->sawPrompt)
        run->outcome = run->comparison == kCompareSame ? kOutcomeCurrent : kOutcomeDeclined;
    else
        run->outcome = kOutcomeEnded;
    // Why no device: tlxup's own lines on standard error say more than its
    // screen.
    if (run->outcome == kOutcomeNoDevice && run->errors[0] != '\0')
        CopyText(run->reason, kRunTextCapacity, run->errors, static_cast<int>(std::strlen(run->errors)));
}

const char* OutcomeName(int outcome)
{
    switch (outcome) {
    case kOutcomeUpdated: return "updated";
    case kOutcomeUpdatedSilent: return "updated-silent";
    case kOutcomeCurrent: return "current";
    case kOutcomeDeclined: return "declined";
    case kOutcomeNoDevice: return "no-device";
    case kOutcomeIncompatible: return "incompatible";
    case kOutcomeFailed: return "failed";
    case kOutcomeDeviceLost: return "device-lost";
    case kOutcomeDeviceChanged: return "device-changed";
    case kOutcomeStalled: return "stalled";
    case kOutcomeInterrupted: return "interrupted";
    case kOutcomeEnded: return "ended";
    default: return "running";
    }
}

int OutcomeIsSuccess(int outcome)
{
    return outcome == kOutcomeUpdated || outcome == kOutcomeUpdatedSilent || outcome == kOutcomeCurrent;
}

int BatchExitStatus(const PortRun* runs, int count, int interrupted)
{
    if (interrupted)
        return kBatchInterrupted;
    int failed = 0;
    int notUpdated = 0;
    int devices = 0;
    for (int i = 0; i < count; ++i) {
        switch (runs[i].outcome) {
        case kOutcomeNoDevice:
            continue;
        case kOutcomeFailed:
        case kOutcomeDeviceLost:
        case kOutcomeDeviceChanged:
        case kOutcomeStalled:
        case kOutcomeEnded:
        case kOutcomeInterrupted:
        case kOutcomeNone:
            failed = 1;
            break;
        case kOutcomeDeclined:
        case kOutcomeIncompatible:
            notUpdated = 1;
            break;
        default:
            break;
        }
        ++devices;
    }
    if (failed)
        return kBatchFailed;
    if (notUpdated)
        return kBatchNotUpdated;
    if (devices == 0)
        return kBatchNoDevice;
    return kBatchSuccess;
}
