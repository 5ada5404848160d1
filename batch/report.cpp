// What tlxbatch shows and writes; contract in report.h.
#include "batch/report.h"

#include <cstring>

namespace {

// The version the device holds afterwards, as far as its screen tells:
// the update's once it was downloaded, the installed one when nothing was
// written, unknown (empty) after a failed download.
const char* VersionAfter(const PortRun* run)
{
    // A download that reached 100% leaves the update's version on the device, even if the DSP
    // stage went silent afterwards.
    if (run->outcome == kOutcomeUpdated || run->outcome == kOutcomeUpdatedSilent)
        return run->versionUpdate;
    // No Y was ever answered, so nothing was written and the installed version stands; any other
    // run (downloads tried, none completed) gives empty.
    if (run->attempts == 0)
        return run->versionBefore;
    return "";
}

// The detail shown after an outcome: the error line, else the reason.
const char* OutcomeDetail(const PortRun* run)
{
    // The error line is kept only for outcomes it explains; a failed earlier attempt followed by,
    // say, a declined retry shows the reason instead.
    if (run->errorLine[0] != '\0' &&
        (run->outcome == kOutcomeFailed || run->outcome == kOutcomeDeviceLost))
        return run->errorLine;
    if (run->outcome == kOutcomeUpdatedSilent)
        return "silent for 30 s after its last DSP report";
    return run->reason;
}

// "-" when the screen never showed the installed version; an unknown update version prints as "?",
// e.g. "2.56 -> ?".
void Versions(const PortRun* run, char* out, size_t capacity)
{
    if (run->versionBefore[0] == '\0')
        std::snprintf(out, capacity, "-");
    else
        std::snprintf(out, capacity, "%s -> %s", run->versionBefore,
                      run->versionUpdate[0] ? run->versionUpdate : "?");
}

void State(const PortRun* run, uint64_t nowMs, char* out, size_t capacity)
{
    switch (run->phase) {
    case kPhaseStarting: std::snprintf(out, capacity, "starting"); break;
    case kPhaseSearching: std::snprintf(out, capacity, "searching"); break;
    case kPhaseFound: std::snprintf(out, capacity, "device found"); break;
    case kPhaseAsked: std::snprintf(out, capacity, run->declined ? "declined, ending" : "answered"); break;
    case kPhaseDownloading:
        // The percentage is padded to three places so the line keeps its width; " (retry)" appears
        // from the second Y onwards.
        std::snprintf(out, capacity, "downloading %3d%%%s", run->percent, run->attempts > 1 ? " (retry)" : "");
        break;
    case kPhaseFailed: std::snprintf(out, capacity, "%s", run->errorLine); break;
    case kPhaseRestarting: std::snprintf(out, capacity, "downloaded, device restarting"); break;
    case kPhaseDsp: std::snprintf(out, capacity, "DSP bank %d %3d%%", run->dspBank, run->dspPercent); break;
    case kPhaseEnding: std::snprintf(out, capacity, "ending"); break;
    // kPhaseDone, and any phase value not listed, shows the outcome with its detail and elapsed
    // time.
    default: {
        const char* detail = OutcomeDetail(run);
        // endMs is 0 until FinishRun, so a run still going counts up to nowMs: startMs 1000 and
        // nowMs 4500 give "(3.5 s)".
        const uint64_t endMs = run->endMs != 0 ? run->endMs : nowMs;
        std::snprintf(out, capacity, "%s%s%s (%.1f s)", OutcomeName(run->outcome), detail[0] ? ": " : "",
                      detail, static_cast<double>(endMs - run->startMs) / 1000.0);
        break;
    }
    }
}

// `text` as a JSON string, or null when empty.
void JsonString(FILE* out, const char* text)
{
    if (text == nullptr || text[0] == '\0') {
        std::fputs("null", out);
        return;
    }
    std::fputc('"', out);
    // Read as unsigned so bytes above 0x7E compare as large values and get escaped, not passed
    // through.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p == '"' || *p == '\\')
            std::fprintf(out, "\\%c", *p);
        else if (*p < 0x20 || *p > 0x7E)
            std::fprintf(out, "\\u%04x", *p);
        else
            std::fputc(*p, out);
    }
    std::fputc('"', out);
}

}  // namespace

void FormatRunLine(const PortRun* run, uint64_t nowMs, char* line, int capacity)
{
    char port[16];
    std::snprintf(port, sizeof port, "COM%u", run->port);
    // Room for two short texts, " -> " and the NUL: 2 * 48 + 8 = 104 bytes.
    char versions[2 * kRunShortCapacity + 8];
    Versions(run, versions, sizeof versions);
    // The outcome detail alone may fill kRunTextCapacity, so twice that holds it with the
    // outcome's name and time; snprintf cuts anything longer.
    char state[2 * kRunTextCapacity];
    State(run, nowMs, state, sizeof state);
    std::snprintf(line, static_cast<size_t>(capacity), "%-5s %-14s %-9s %-14s %s", port,
                  run->device[0] ? run->device : "-", run->model[0] ? run->model : "-", versions, state);
}

int RunStep(const PortRun* run)
{
    // Percentages are left out so download progress alone does not count as a new step; the bank
    // counts only in the DSP phase. Example: downloading (4) on the second attempt, no failures,
    // gives 4 + 32 = 36.
    return run->phase + 16 * run->attempts + 256 * run->failures + 4096 * (run->phase == kPhaseDsp ? run->dspBank : 0);
}

void PrintTable(FILE* out, const PortRun* runs, int count)
{
    std::fprintf(out, "\n%-5s %-14s %-9s %-7s %-7s %-14s %7s  %s\n", "Port", "Device", "Model", "Before", "After",
                 "Outcome", "Time", "Detail");
    for (int i = 0; i < count; ++i) {
        const PortRun* run = &runs[i];
        char port[16];
        std::snprintf(port, sizeof port, "COM%u", run->port);
        const char* after = VersionAfter(run);
        std::fprintf(out, "%-5s %-14s %-9s %-7s %-7s %-14s %6.1fs  %s\n", port, run->device[0] ? run->device : "-",
                     run->model[0] ? run->model : "-", run->versionBefore[0] ? run->versionBefore : "-",
                     after[0] ? after : "-", OutcomeName(run->outcome),
                     static_cast<double>(run->endMs - run->startMs) / 1000.0, OutcomeDetail(run));
    }
}

void WriteJson(FILE* out, const PortRun* runs, int count)
{
    std::fputs("[", out);
    for (int i = 0; i < count; ++i) {
        const PortRun* run = &runs[i];
        // Each object after the first is preceded by a comma, and every object opens on a new
        // indented line.
        std::fprintf(out, "%s\n  {\"port\": %u, \"device\": ", i ? "," : "", run->port);
        JsonString(out, run->device);
        std::fputs(", \"model\": ", out);
        JsonString(out, run->model);
        std::fputs(", \"versionBefore\": ", out);
        JsonString(out, run->versionBefore);
        std::fputs(", \"versionAfter\": ", out);
        JsonString(out, VersionAfter(run));
        std::fputs(", \"updateVersion\": ", out);
        JsonString(out, run->versionUpdate);
        std::fputs(",\n   \"outcome\": ", out);
        JsonString(out, OutcomeName(run->outcome));
        std::fputs(", \"reason\": ", out);
        // A silent update has no reason text of its own, so the fixed silence text from
        // OutcomeDetail stands in for it.
        JsonString(out, run->outcome == kOutcomeUpdatedSilent ? OutcomeDetail(run) : run->reason);
        std::fputs(", \"error\": ", out);
        JsonString(out, run->errorLine);
        std::fputs(", \"lostCode\": ", out);
        JsonString(out, run->lostCode);
        std::fprintf(out, ",\n   \"attempts\": %d, \"interruptedInDownload\": %s, \"durationMs\": %llu}", run->attempts,
                     run->interruptedInDownload ? "true" : "false",
                     static_cast<unsigned long long>(run->endMs - run->startMs));
    }
    // An empty run list gives "]\n" after the opening bracket, i.e. "[]".
    std::fputs(count ? "\n]\n" : "]\n", out);
}
