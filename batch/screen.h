// Reading the screen of one tlxup run and answering its questions by the
// batch policy.
//
// tlxbatch runs one `tlxup N` per port and knows of it nothing but the text
// it prints: the screens of tlxup are fixed, so this reader matches on
// them. It sees the bytes of standard output in order of arrival, split at
// every "\r" and "\n" into pieces; a piece is judged when its line end
// arrives, except for the texts that are written without one and are
// followed by a wait: the three questions and the exit prompt (judged when
// the whole text has arrived, exactly and alone on its line), and the
// progress lines of the download and of the DSPs (judged as soon as their
// percentage has arrived, so that their time is the time they were
// written). Device-supplied text reaches tlxup's screen with every byte
// outside printable ASCII shown as "?", so it can never end a line or start
// one of these texts on a line of its own.
//
// What the reader wants done with the child's input it leaves in the run
// record (keys to write, input to close); the driver does it and says so.
// All times are milliseconds of a monotonic clock, handed in by the caller.
#pragma once

#include <cstdint>

// Most ports one tlxbatch run takes (COM1 to COM99).
constexpr int kMaxBatchPorts = 99;

// How questions are answered; from the command line.
struct BatchPolicy {
    int allowSame;     // 1: update a device that has the same version
    int allowOlder;    // 1: update a device that has a newer version
    int retries;       // downloads started again after a failed one
};

// Where a run stands, for its live line.
enum RunPhase {
    kPhaseStarting = 0,    // tlxup started, nothing judged yet
    kPhaseSearching,       // the port is being probed
    kPhaseFound,           // a fitting device was found
    kPhaseAsked,           // the versions were shown and answered
    kPhaseDownloading,     // the download is running (percent)
    kPhaseFailed,          // a download failed; tlxup asks again
    kPhaseRestarting,      // the download is complete; the device restarts
    kPhaseDsp,             // the device reports its DSP update
    kPhaseEnding,          // tlxup shows its exit prompt
    kPhaseDone,            // tlxup has ended; the outcome is known
};

// How a run ended. Each has one name in the results (OutcomeName).
enum RunOutcome {
    kOutcomeNone = 0,         // not known yet
    kOutcomeUpdated,          // downloaded; the device said it is ready
    kOutcomeUpdatedSilent,    // downloaded; then 30 s without a word from the device
    kOutcomeCurrent,          // the device has this version already (not updated)
    kOutcomeDeclined,         // the device has a newer version (not updated)
    kOutcomeNoDevice,         // the port cannot be opened, or nothing answers on it
    kOutcomeIncompatible,     // a device answers that this firmware does not fit
    kOutcomeFailed,           // downloads failed, the retries are spent
    kOutcomeDeviceLost,       // the device stopped answering
    kOutcomeDeviceChanged,    // another device was found on the port before writing
    kOutcomeStalled,          // tlxup printed nothing for too long and was stopped
    kOutcomeInterrupted,      // tlxbatch was interrupted and stopped it
    kOutcomeEnded,            // tlxup ended without its exit prompt, or did not start
};

// How the installed version compares with the update's.
enum VersionComparison {
    kCompareUnknown = 0,
    kCompareNewer,    // the update is newer
    kCompareSame,
    kCompareOlder,    // the update is older
};

// From the device's last DSP line (or the end of the download) to the exit
// prompt: tlxup ends on its own after 30 s of silence, and ends at once when
// the device says it is ready. Half a second less than tlxup's limit, for
// the time its two texts take to arrive here.
constexpr uint32_t kSilentAfterMs = 29500;

// Capacities of the texts kept per run, NUL included.
constexpr int kRunTextCapacity = 256;
constexpr int kRunShortCapacity = 48;
constexpr int kRunPieceCapacity = 512;

// One port's run: what its screen has told so far, and what the driver must
// do with its input. Zeroed by StartRun; written by the functions below,
// except where a field says the driver writes it.
struct PortRun {
    unsigned port;                          // COM number
    char device[kRunTextCapacity];          // device path, or the Windows port name
    int phase;                              // RunPhase
    int outcome;                            // RunOutcome, set by FinishRun
    int comparison;                         // VersionComparison of the last question
    char model[kRunShortCapacity];          // as the screen shows it ("?" for odd bytes)
    char versionBefore[kRunShortCapacity];  // "Current Version", e.g. "2.56" or "None"
    char versionUpdate[kRunShortCapacity];  // "Update Version"
    int attempts;                           // downloads started (Y answered)
    int failures;                           // downloads that ended with an "Error:" line
    int percent;                            // last download percentage shown
    int dspBank;                            // last DSP line: bank and percentage
    int dspPercent;
    int downloadComplete;                   // "Updating firmware: 100% complete." seen
    int declined;                           // N answered by the policy
    int noDevice;                           // the scan found nothing usable on the port
    int incompatible;                       // a report that the firmware does not fit
    int collectingReason;                   // the lines of that report are still coming
    int lost;                               // "No Tolvex device found on COMn."
    int changed;                            // the device is not the one confirmed
    int sawPrompt;                          // "Press any key to exit..." seen
    char reason[kRunTextCapacity];          // why: no device (its error lines), incompatible
    char errorLine[kRunTextCapacity];       // the last "Error: ..." line, exactly
    char lostCode[8];                       // its "Lost(s-cc)" code as "s-cc", or empty
    char errors[kRunTextCapacity];          // tlxup's standard error, lines joined by "; "
    uint64_t startMs;                       // started (StartRun)
    uint64_t endMs;                         // ended (FinishRun)
    uint64_t lastOutputMs;                  // last byte of either stream
    uint64_t lastProgressMs;                // end of download, then each DSP line
    uint64_t promptMs;                      // the exit prompt arrived
    int interruptedInDownload;              // interrupted while writing the device
    // Input, for the driver: write `keys` (then set keyCount to 0); close
    // the input once closeInput is set (then set inputClosed).
    char keys[4];
    int keyCount;
    int closeInput;
    int inputClosed;                        // written by the driver
    // The piece of screen and of standard error being gathered.
    char piece[kRunPieceCapacity];
    int pieceLength;
    char errorPiece[kRunTextCapacity];
    int errorPieceLength;
};

// Starts the record of a run on `port` at `nowMs`.
void StartRun(PortRun* run, unsigned port, const char* device, uint64_t nowMs);

// Hands `count` bytes of the child's standard output to the reader, in order
// of arrival, received at `nowMs`. May set keys to write and closeInput.
void ReadScreen(PortRun* run, const BatchPolicy& policy, const char* bytes, int count, uint64_t nowMs);

// Hands `count` bytes of the child's standard error to the reader.
void ReadErrors(PortRun* run, const char* bytes, int count, uint64_t nowMs);

// Settles the outcome once the child has ended (or could not be started) at
// `nowMs`. An outcome set before (stalled, interrupted) is kept.
void FinishRun(PortRun* run, uint64_t nowMs);

// The outcome's name in the results ("updated", "no-device", ...).
const char* OutcomeName(int outcome);

// 1 when the outcome counts as a device updated or already current.
int OutcomeIsSuccess(int outcome);

// The exit status of tlxbatch for `count` finished runs (see tlxbatch(1)):
// kBatchInterrupted when interrupted; else kBatchFailed when any device
// failed, was lost or changed, or its tlxup stalled or ended early; else
// kBatchNotUpdated when any device was declined or is incompatible; else
// kBatchNoDevice when no port had a device; else kBatchSuccess.
int BatchExitStatus(const PortRun* runs, int count, int interrupted);

constexpr int kBatchSuccess = 0;
constexpr int kBatchFailed = 1;
constexpr int kBatchUsage = 2;           // command line, or the results file
constexpr int kBatchNoDevice = 3;
constexpr int kBatchNotUpdated = 4;
constexpr int kBatchInterrupted = 5;
