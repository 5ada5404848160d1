// tlxbatch: the command line and the loop over the children; contract in
// batch.h.
#include "batch/batch.h"

#include "batch/report.h"
#include "batch/screen.h"
#include "batch/spawn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// What the command line chose.
struct BatchOptions {
    // Stays zero apart from retries, which ReadCommandLine sets to 1 before reading options.
    // allowSame and allowOlder become 1 only through their options.
    BatchPolicy policy;
    const char* jsonPath;
    const char* tlxupPath;
    int plain;                 // plain lines even on a terminal
    uint32_t stallLimitMs;     // a child silent this long is stopped
    // Ports in the order given, with repeats removed by AddPort. A portCount of 0 means none were
    // given, and BatchMain then fills in the mapped ports.
    unsigned ports[kMaxBatchPorts];
    int portCount;
};

// Most downloads a port may repeat after a failed one.
constexpr int kMaxRetries = 9;
// Default and largest stall limits, in seconds. tlxup's longest silence of
// its own is the 30 s it waits for the device after the download.
constexpr unsigned kDefaultStallLimitS = 60;
// At most 3600 s, so the limit in milliseconds (3600000) fits easily in the uint32_t stallLimitMs.
constexpr unsigned kMaxStallLimitS = 3600;
// A child asked to end that is still there after this long is killed.
constexpr uint32_t kStopGraceMs = 5000;
// Waits of the loop: while something is shown live, while not, and while a
// child whose streams have ended is about to be reaped.
constexpr int kLiveWaitMs = 200;
constexpr int kPlainWaitMs = 500;
// Used when some child's two streams have both ended, so that child is reaped within about 10 ms
// rather than a whole live or plain wait.
constexpr int kReapWaitMs = 10;
// Bytes read from one stream of one child per pass of the loop.
constexpr int kChunkBytes = 4096;
// 16 reads of 4096 bytes cap one stream of one child at 64 KiB per pass, so a child that writes a
// lot cannot hold up the others.
constexpr int kChunksPerPass = 16;

// Where each child stands beyond its screen.
struct ChildState {
    int running;
    int screenEnded;
    int errorsEnded;
    // ServeChild measures both the stall check and the kill grace time from this value.
    uint64_t stopAtMs;    // StopChild was called (0: not)
    int killed;
    // BatchMain starts it at -1, so the first plain Show prints a line for every run.
    int lastStep;         // for the plain lines
};

struct Batch {
    BatchOptions options;
    PortRun runs[kMaxBatchPorts];
    ChildState children[kMaxBatchPorts];
    int live;                // live lines on a terminal
    int linesShown;          // live lines drawn so far
    uint64_t lastDrawMs;
    int interrupted;
};
// Zero-initialised: no paths, no ports, no children running, nothing drawn yet.
Batch gBatch = {};

void PrintUsage(FILE* out)
{
    std::fputs(
        "Use: tlxbatch [options] [PORT | FIRST-LAST]...\n"
        "Updates the devices on the ports given (by default every port of the mapping) at once,\n"
        "one tlxup per port, and reports each outcome.\n"
        "  --allow-same       update a device that already has this version\n"
        "  --allow-older      update a device that has a newer version\n"
        "  --retries N        downloads repeated after a failed one (default 1, at most 9)\n"
        "  --json FILE        write the results to FILE, one object per port\n"
        "  --stall-limit S    stop a tlxup that prints nothing for S seconds (default 60)\n"
        "  --tlxup PATH       the tlxup program to run (default: the one beside tlxbatch)\n"
        "  --plain            plain lines even on a terminal\n"
        "  --help             this text\n"
        "Exit status: 0 every device updated or already current; 1 a device failed, was lost or\n"
        "changed, or its tlxup stalled or ended early; 2 command line or results file; 3 no port\n"
        "had a device; 4 a device was declined by the policy or is incompatible; 5 interrupted.\n",
        out);
}

// A whole decimal number from `low` to `high`, nothing else.
int ReadWhole(const char* text, unsigned low, unsigned high, unsigned* value)
{
    // Refuses a missing value (null), an empty string and any sign or leading space.
    if (text == nullptr || *text < '0' || *text > '9')
        return 0;
    unsigned long v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        v = v * 10 + static_cast<unsigned long>(*p - '0');
        // The bound is checked after each digit, so the number can never overflow. With high 99,
        // "1000" fails as soon as it reaches 100.
        if (v > high)
            return 0;
    }
    // The lower bound can only be judged once the whole number has been read.
    if (v < low)
        return 0;
    *value = static_cast<unsigned>(v);
    return 1;
}

int AddPort(BatchOptions* options, unsigned port)
{
    for (int i = 0; i < options->portCount; ++i) {
        if (options->ports[i] == port)
            return 1;    // given twice: one run
    }
    // A full table fails only for a new port. A repeated port succeeds even then.
    if (options->portCount >= kMaxBatchPorts)
        return 0;
    options->ports[options->portCount++] = port;
    return 1;
}

// "N" or "FIRST-LAST", each from 1 to 99.
int AddPorts(BatchOptions* options, const char* text)
{
    char first[8];
    const char* dash = std::strchr(text, '-');
    unsigned low = 0;
    unsigned high = 0;
    if (dash == nullptr) {
        if (!ReadWhole(text, 1, kMaxBatchPorts, &low))
            return 0;
        return AddPort(options, low);
    }
    const size_t length = static_cast<size_t>(dash - text);
    // The first number must be 1 to 7 characters. "-5" (nothing before the dash) and "3-" (nothing
    // after it) both fail. "7-3" fails on high < low. "3-7" adds 3 through 7. If the table fills
    // partway through a range, the ports already added stay.
    if (length == 0 || length >= sizeof first)
        return 0;
    std::memcpy(first, text, length);
    first[length] = '\0';
    if (!ReadWhole(first, 1, kMaxBatchPorts, &low) || !ReadWhole(dash + 1, 1, kMaxBatchPorts, &high) ||
        high < low)
        return 0;
    for (unsigned port = low; port <= high; ++port) {
        if (!AddPort(options, port))
            return 0;
    }
    return 1;
}

// Returns 1 to go on, 0 after --help, -1 on a mistake (said on standard
// error).
int ReadCommandLine(int argc, const char* const* argv, BatchOptions* options)
{
    // Defaults are set before the options are read, so a later --retries or --stall-limit replaces
    // them.
    options->policy.retries = 1;
    options->stallLimitMs = kDefaultStallLimitS * 1000;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // The following argument is taken only by options that need a value, and those skip it
        // with ++i. When it is absent, value is null, which ReadWhole and the file-name test both
        // refuse.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned number = 0;
        if (std::strcmp(arg, "--help") == 0) {
            PrintUsage(stdout);
            return 0;
        } else if (std::strcmp(arg, "--allow-same") == 0) {
            options->policy.allowSame = 1;
        } else if (std::strcmp(arg, "--allow-older") == 0) {
            options->policy.allowOlder = 1;
        } else if (std::strcmp(arg, "--plain") == 0) {
            options->plain = 1;
        } else if (std::strcmp(arg, "--retries") == 0) {
            if (!ReadWhole(value, 0, kMaxRetries, &number)) {
                std::fprintf(stderr, "tlxbatch: --retries needs a number from 0 to %d\n", kMaxRetries);
                return -1;
            }
            options->policy.retries = static_cast<int>(number);
            ++i;
        } else if (std::strcmp(arg, "--stall-limit") == 0) {
            if (!ReadWhole(value, 1, kMaxStallLimitS, &number)) {
                std::fprintf(stderr, "tlxbatch: --stall-limit needs seconds from 1 to %u\n", kMaxStallLimitS);
                return -1;
            }
            options->stallLimitMs = number * 1000;
            ++i;
        } else if (std::strcmp(arg, "--json") == 0 || std::strcmp(arg, "--tlxup") == 0) {
            if (value == nullptr || value[0] == '\0') {
                std::fprintf(stderr, "tlxbatch: %s needs a file name\n", arg);
                return -1;
            }
            (arg[2] == 'j' ? options->jsonPath : options->tlxupPath) = value;
            ++i;
        } else if (arg[0] == '-') {
            std::fprintf(stderr, "tlxbatch: unknown option %s (tlxbatch --help lists them)\n", arg);
            return -1;
        } else if (!AddPorts(options, arg)) {
            std::fprintf(stderr, "tlxbatch: %s is not a port (1 to 99) or a range of them (such as 3-7)\n", arg);
            return -1;
        }
    }
    return 1;
}

void Print(const char* text)
{
    // Flushed at once so the text appears promptly even when standard output is a pipe or file.
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// The live lines, drawn again in place; or, without a terminal, a plain
// line for each run that has reached another step.
void Show(uint64_t nowMs, int force)
{
    Batch& b = gBatch;
    const int count = b.options.portCount;
    char line[kRunLineCapacity];
    // Plain mode prints one line for each run whose step differs from the last one printed. It
    // ignores force and the draw interval.
    if (!b.live) {
        for (int i = 0; i < count; ++i) {
            const int step = RunStep(&b.runs[i]);
            if (step == b.children[i].lastStep)
                continue;
            b.children[i].lastStep = step;
            FormatRunLine(&b.runs[i], nowMs, line, sizeof line);
            std::fprintf(stdout, "%s\n", line);
        }
        std::fflush(stdout);
        return;
    }
    // A live redraw happens at most every 200 ms unless force is set. The start and final draws
    // force one.
    if (!force && nowMs - b.lastDrawMs < static_cast<uint64_t>(kLiveWaitMs))
        return;
    b.lastDrawMs = nowMs;
    // Moves the cursor up over the block drawn last time. Each line is then cleared with "\x1b[2K"
    // and rewritten, so the block redraws in place.
    if (b.linesShown > 0)
        std::fprintf(stdout, "\x1b[%dA", b.linesShown);
    for (int i = 0; i < count; ++i) {
        FormatRunLine(&b.runs[i], nowMs, line, sizeof line);
        std::fprintf(stdout, "\r\x1b[2K%s\n", line);
    }
    b.linesShown = count;
    std::fflush(stdout);
}

// Stops a child: asked at once, killed after the grace time.
void Stop(int slot, int outcome, uint64_t nowMs)
{
    ChildState& child = gBatch.children[slot];
    // A repeated stop does nothing, which keeps the first stop time for the grace count. The
    // outcome is set only when the run has none yet, so an outcome already recorded is kept.
    if (child.stopAtMs != 0)
        return;
    PortRun& run = gBatch.runs[slot];
    if (run.outcome == kOutcomeNone)
        run.outcome = outcome;
    child.stopAtMs = nowMs;
    StopChild(slot);
}

void Interrupt(uint64_t nowMs)
{
    Batch& b = gBatch;
    b.interrupted = 1;
    for (int i = 0; i < b.options.portCount; ++i) {
        PortRun& run = b.runs[i];
        if (!b.children[i].running || run.sawPrompt)
            continue;    // ended, or ending by itself
        // Noted so the summary after the loop can name the devices stopped partway through
        // writing.
        if (run.phase == kPhaseDownloading)
            run.interruptedInDownload = 1;
        Stop(i, kOutcomeInterrupted, nowMs);
    }
}

// Reads what child `slot` wrote, does what its screen asks for, and reaps
// it once it has ended. Returns 1 while it runs.
int ServeChild(int slot, uint64_t nowMs)
{
    Batch& b = gBatch;
    ChildState& child = b.children[slot];
    PortRun& run = b.runs[slot];
    char buffer[kChunkBytes];
    // Screen output is read and answered before the error stream. A read that gives no bytes ends
    // the passes for this stream until the next call.
    for (int pass = 0; pass < kChunksPerPass && !child.screenEnded; ++pass) {
        const int n = ReadChild(slot, kChildScreen, buffer, sizeof buffer);
        if (n == kStreamEnded)
            child.screenEnded = 1;
        if (n <= 0)
            break;
        ReadScreen(&run, b.options.policy, buffer, n, nowMs);
        // Keys go out as soon as their question has been read whole.
        if (run.keyCount > 0) {
            // Keys are discarded once input is closed. keyCount is reset either way, so old keys
            // are never sent later.
            if (!run.inputClosed)
                WriteChildInput(slot, run.keys, run.keyCount);
            run.keyCount = 0;
        }
        // Input is closed at most once, at the first chunk after ReadScreen asks for it.
        if (run.closeInput && !run.inputClosed) {
            CloseChildInput(slot);
            run.inputClosed = 1;
        }
    }
    for (int pass = 0; pass < kChunksPerPass && !child.errorsEnded; ++pass) {
        const int n = ReadChild(slot, kChildErrors, buffer, sizeof buffer);
        if (n == kStreamEnded)
            child.errorsEnded = 1;
        if (n <= 0)
            break;
        ReadErrors(&run, buffer, n, nowMs);
    }
    // A child is reaped only after both of its streams have ended and ChildEnded reports it gone.
    // FinishRun then settles the run at that time.
    if (child.screenEnded && child.errorsEnded && ChildEnded(slot)) {
        child.running = 0;
        FinishRun(&run, nowMs);
        return 0;
    }
    // With the default 60 s limit, a child whose last output was more than 60000 ms ago is stopped
    // as stalled. A child already being stopped is not checked again.
    if (child.stopAtMs == 0 && nowMs - run.lastOutputMs > b.options.stallLimitMs)
        Stop(slot, kOutcomeStalled, nowMs);
    // A child still present more than 5000 ms after its stop is killed, only once.
    if (child.stopAtMs != 0 && !child.killed && nowMs - child.stopAtMs > kStopGraceMs) {
        KillChild(slot);
        child.killed = 1;
    }
    return 1;
}

void SayWhoWasDownloading()
{
    Batch& b = gBatch;
    int any = 0;
    for (int i = 0; i < b.options.portCount; ++i) {
        const PortRun& run = b.runs[i];
        if (!run.interruptedInDownload)
            continue;
        // The first entry brings the heading and later ones a comma. For example: "Interrupted
        // during the download: COM3 (/dev/ttyUSB0) at 42%, COM5 (-) at 10%."
        std::fprintf(stdout, "%s COM%u (%s) at %d%%", any ? "," : "\nInterrupted during the download:", run.port,
                     run.device[0] ? run.device : "-", run.percent);
        any = 1;
    }
    std::fputs(any ? ".\nThese devices may need the update again.\n" : "\nInterrupted; no device was being written.\n",
               stdout);
}

}  // namespace

// Order: process set-up, command line, port mapping, results file, the children, then the loop
// until none runs. After that come the summary, the table, the exit status and the JSON.
int BatchMain(int argc, const char* const* argv)
{
    Batch& b = gBatch;
    StartBatchProcess();
    const int go = ReadCommandLine(argc, argv, &b.options);
    // go 0 follows --help and exits with success. -1 follows a mistake already reported and exits
    // with the usage status.
    if (go <= 0)
        return go == 0 ? kBatchSuccess : kBatchUsage;
    if (!FixPortMapping()) {
        std::fprintf(stderr, "tlxbatch: cannot set TLXUP_PORTS for the children\n");
        return kBatchUsage;
    }
    if (b.options.portCount == 0)
        b.options.portCount = MappedPorts(b.options.ports, kMaxBatchPorts);
    FILE* json = nullptr;
    if (b.options.jsonPath != nullptr) {
        // The results file is opened before any child starts, so a path that cannot be written
        // ends the batch before any device is touched.
        json = std::fopen(b.options.jsonPath, "w");
        if (json == nullptr) {
            std::fprintf(stderr, "tlxbatch: cannot write %s\n", b.options.jsonPath);
            return kBatchUsage;
        }
    }
    char tlxup[kRunTextCapacity];
    FindTlxup(b.options.tlxupPath, tlxup, sizeof tlxup);
    b.live = !b.options.plain && OutputIsTerminal(b.options.portCount);

    const int count = b.options.portCount;
    if (count == 0)
        Print("No serial ports to update.\n");
    int running = 0;
    for (int i = 0; i < count; ++i) {
        char device[kRunTextCapacity];
        PortDeviceName(b.options.ports[i], device, sizeof device);
        PortRun& run = b.runs[i];
        StartRun(&run, b.options.ports[i], device, NowMs());
        b.children[i].lastStep = -1;
        char why[kRunTextCapacity];
        // A child that cannot start is finished at once with kOutcomeEnded and the reason given.
        // It is not counted as running.
        if (StartChild(i, tlxup, b.options.ports[i], why, sizeof why)) {
            b.children[i].running = 1;
            ++running;
        } else {
            std::snprintf(run.reason, sizeof run.reason, "%s", why);
            run.outcome = kOutcomeEnded;
            FinishRun(&run, NowMs());
        }
    }
    Show(NowMs(), 1);

    while (running > 0) {
        int reaping = 0;
        // Any child waiting only to be reaped shortens this pass's wait to kReapWaitMs.
        for (int i = 0; i < count; ++i)
            reaping |= b.children[i].running && b.children[i].screenEnded && b.children[i].errorsEnded;
        WaitForChildren(reaping ? kReapWaitMs : (b.live ? kLiveWaitMs : kPlainWaitMs));
        const uint64_t now = NowMs();
        // The interrupt is acted on once. Later passes find b.interrupted set.
        if (Interrupted() && !b.interrupted)
            Interrupt(now);
        // Recounted on every pass from what ServeChild returns, so the loop ends once the last
        // child has been reaped.
        running = 0;
        for (int i = 0; i < count; ++i) {
            if (b.children[i].running)
                running += ServeChild(i, now);
        }
        Show(now, 0);
    }
    const uint64_t end = NowMs();
    Show(end, 1);
    if (b.interrupted)
        SayWhoWasDownloading();
    PrintTable(stdout, b.runs, count);
    std::fflush(stdout);
    // A failure to close the JSON file changes only a success into the usage status. Any other
    // status is kept.
    int status = BatchExitStatus(b.runs, count, b.interrupted);
    if (json != nullptr) {
        WriteJson(json, b.runs, count);
        if (std::fclose(json) != 0) {
            std::fprintf(stderr, "tlxbatch: cannot write %s\n", b.options.jsonPath);
            if (status == kBatchSuccess)
                status = kBatchUsage;
        }
    }
    return status;
}
