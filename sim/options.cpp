// tlxsim: command-line and scenario-file parsing.
#include "options.h"

#include "files.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace tlxsim {

namespace {

struct OptionSpec {
    const char* name;     // without the leading "--"
    const char* value;    // name of the value, or nullptr for a plain flag
    const char* help;
    std::function<bool(Options*, const std::string&)> apply;
};

// Why the value last given to an option was refused, for the message.
std::string gWhy;

constexpr long long kIntMax = 2147483647;
constexpr long long kU16Max = 0xFFFF;
constexpr long long kU32Max = 0xFFFFFFFF;

// Reads a whole number written as decimal digits with an optional leading
// "-", or as hexadecimal digits after "0x" (throughout when `hex`). Nothing
// else is allowed: no blanks, no "+", no trailing characters. Values far
// beyond every option's range saturate instead of wrapping.
bool ReadWhole(const std::string& text, bool hex, long long* value)
{
    size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative)
        ++at;
    unsigned base = hex ? 16 : 10;
    if (text.compare(at, 2, "0x") == 0 || text.compare(at, 2, "0X") == 0) {
        base = 16;
        at += 2;
    }
    if (at >= text.size())
        return false;
    const unsigned long long cap = 1ull << 40;
    unsigned long long v = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        v = v * base + digit;
        if (v > cap)
            v = cap;
    }
    *value = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
    return true;
}

// A whole number from `low` to `high` into `out`; otherwise false with
// gWhy saying what is expected.
template <typename T>
bool Whole(const std::string& text, long long low, long long high, bool hex, T* out)
{
    long long v = 0;
    if (!ReadWhole(text, hex, &v) || v < low || v > high) {
        char range[96];
        if (hex)
            std::snprintf(range, sizeof range, "a hexadecimal number from %llX to %llX is expected",
                          static_cast<unsigned long long>(low), static_cast<unsigned long long>(high));
        else
            std::snprintf(range, sizeof range, "a whole number from %lld to %lld is expected", low, high);
        gWhy = range;
        return false;
    }
    *out = static_cast<T>(v);
    return true;
}

// A finite decimal number from `low` to `high`.
bool Real(const std::string& text, double low, double high, double* out)
{
    char range[96];
    if (high > 1e300)
        std::snprintf(range, sizeof range, "a number of at least %g is expected", low);
    else
        std::snprintf(range, sizeof range, "a number from %g to %g is expected", low, high);
    gWhy = range;
    if (text.empty() || !((text[0] >= '0' && text[0] <= '9') || text[0] == '.'))
        return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v) || v < low || v > high)
        return false;
    *out = v;
    gWhy.clear();
    return true;
}

bool Version(const std::string& text, uint32_t* out)
{
    if (ParseVersion(text, out))
        return true;
    gWhy = "a version such as 2.56, 2.57.03b or 0x02380000 is expected";
    return false;
}

// A file name: anything but empty.
bool Path(const std::string& text, std::string* out)
{
    if (text.empty()) {
        gWhy = "a file name is expected";
        return false;
    }
    *out = text;
    return true;
}

// N,FAMILY,PCB,NAME for --swap-identity: N from 1, FAMILY and PCB 16-bit,
// NAME everything after the third comma (it may be empty or hold commas).
bool SwapIdentity(const std::string& text, Options* o)
{
    const size_t first = text.find(',');
    const size_t second = first == std::string::npos ? first : text.find(',', first + 1);
    const size_t third = second == std::string::npos ? second : text.find(',', second + 1);
    long after = 0;
    uint32_t family = 0;
    uint32_t pcb = 0;
    if (third == std::string::npos || !Whole(text.substr(0, first), 1, kIntMax, false, &after) ||
        !Whole(text.substr(first + 1, second - first - 1), 0, kU16Max, false, &family) ||
        !Whole(text.substr(second + 1, third - second - 1), 0, kU16Max, false, &pcb)) {
        gWhy = "N,FAMILY,PCB,NAME is expected: N from 1 to 2147483647, FAMILY and PCB from 0 to 65535 "
               "(e.g. 2,56,1,RK510)";
        return false;
    }
    o->swapAfterReply = after;
    o->swapFamily = family;
    o->swapPcb = pcb;
    o->swapName = text.substr(third + 1);
    return true;
}

// WHAT@MOMENT: power|unplug|hold, then bootl|start|record:N|reset|dsp.
bool ToInterruption(const std::string& text, Options* o)
{
    gWhy = "WHAT@MOMENT is expected: WHAT power, unplug or hold; MOMENT bootl, start, record:N, reset or dsp";
    const size_t at = text.find('@');
    if (at == std::string::npos)
        return false;
    const std::string what = text.substr(0, at);
    const std::string moment = text.substr(at + 1);
    InterruptKind kind = InterruptKind::None;
    if (what == "power")
        kind = InterruptKind::Power;
    else if (what == "unplug")
        kind = InterruptKind::Unplug;
    else if (what == "hold")
        kind = InterruptKind::Hold;
    else
        return false;
    long record = 0;
    Moment when = Moment::BootCommand;
    if (moment == "bootl")
        when = Moment::BootCommand;
    else if (moment == "start")
        when = Moment::DownloadStart;
    else if (moment == "reset")
        when = Moment::Reset;
    else if (moment == "dsp")
        when = Moment::DspProgress;
    else if (moment.rfind("record:", 0) == 0) {
        long long v = 0;
        if (!ReadWhole(moment.substr(7), false, &v) || v < 1 || v > kIntMax)
            return false;
        when = Moment::Record;
        record = static_cast<long>(v);
    } else
        return false;
    o->interrupt = kind;
    o->interruptAt = when;
    o->interruptRecord = record;
    gWhy.clear();
    return true;
}

bool ToNoise(const std::string& text, NoiseMode* mode)
{
    if (text == "garble")
        *mode = NoiseMode::Garble;
    else if (text == "drop")
        *mode = NoiseMode::Drop;
    else {
        gWhy = "garble or drop is expected";
        return false;
    }
    return true;
}

const std::vector<OptionSpec>& Specs()
{
    static const std::vector<OptionSpec> specs = {
        // General and files.
        {"help", nullptr, "print this list and exit", nullptr},
        {"scenario", "FILE",
         "read more options from FILE: one option per line, the leading \"--\" optional, "
         "'#' starts a comment (e.g. \"fail-record 5\")",
         nullptr},
        {"pty-file", "FILE", "also write the pty slave path (one line) to FILE",
         [](Options* o, const std::string& v) { return Path(v, &o->ptyFile); }},
        {"link", "PATH", "create a symbolic link PATH to the pty slave (removed at exit)",
         [](Options* o, const std::string& v) { return Path(v, &o->linkPath); }},
        {"report", "FILE",
         "write a JSON report of everything received to FILE (at exit, after each reset, "
         "at unplug, on SIGUSR2)",
         [](Options* o, const std::string& v) { return Path(v, &o->reportFile); }},
        {"report-packets", "full|summary",
         "full (default): every packet with its data as hex; summary: packets without data",
         [](Options* o, const std::string& v) {
             if (v == "full")
                 o->reportPackets = ReportPackets::Full;
             else if (v == "summary")
                 o->reportPackets = ReportPackets::Summary;
             else {
                 gWhy = "full or summary is expected";
                 return false;
             }
             return true;
         }},
        {"log", "FILE", "log every byte in each direction with timestamps to FILE",
         [](Options* o, const std::string& v) { return Path(v, &o->logFile); }},
        {"image", "FILE",
         "image file to compare the download with (a regular file of at most 1 MiB); "
         "its version becomes the version after a complete download",
         [](Options* o, const std::string& v) { return Path(v, &o->imageFile); }},
        {"flash-out", "FILE", "write the data of the record packets of the last download, each "
         "without its command byte, one after another (binary) to FILE at exit",
         [](Options* o, const std::string& v) { return Path(v, &o->flashOut); }},
        {"exit-after", "SECONDS", "end by itself after SECONDS (a safety net for scripts; 0, the default: never)",
         [](Options* o, const std::string& v) {
             return Real(v, 0, HUGE_VAL, &o->exitAfterS);
         }},

        // Identity.
        {"name", "TEXT", "product name (default VEL2346)",
         [](Options* o, const std::string& v) { o->productName = v; return true; }},
        {"no-name", nullptr, "empty product name",
         [](Options* o, const std::string&) { o->productName.clear(); return true; }},
        {"version", "V", "installed version: 2.56 (default), 2.57.03b, or 0x02380000",
         [](Options* o, const std::string& v) { return Version(v, &o->version); }},
        {"new-version", "V",
         "version after a complete download (default: the --image header's, else 2.57)",
         [](Options* o, const std::string& v) {
             o->haveNewVersion = true;
             return Version(v, &o->newVersion);
         }},
        {"family", "N", "family code (default 68)",
         [](Options* o, const std::string& v) { return Whole(v, 0, kU16Max, false, &o->family); }},
        {"pcb", "N", "PCB revision (default 10)",
         [](Options* o, const std::string& v) { return Whole(v, 0, kU16Max, false, &o->pcb); }},
        {"option-word", "HEX", "option word, hexadecimal (default 1F)",
         [](Options* o, const std::string& v) { return Whole(v, 0, kU32Max, true, &o->optionWord); }},
        {"no-identity", nullptr, "version reply without the \",family,pcb,option\" part",
         [](Options* o, const std::string&) { o->identity = false; return true; }},
        {"reply-text", "TEXT",
         "send TEXT (framed as ^TEXT$) as the version reply instead of the built one",
         [](Options* o, const std::string& v) {
             o->replyText = v;
             o->haveReplyText = true;
             return true;
         }},
        {"swap-identity", "N,FAMILY,PCB,NAME",
         "another unit on the cable: after the Nth identity reply (version reply or BootInfo, "
         "counted together) answer as family FAMILY, PCB PCB, product name NAME (may be empty)",
         [](Options* o, const std::string& v) { return SwapIdentity(v, o); }},
        {"pre-message", "TEXT",
         "send ^TEXT$ before each version reply (repeatable; \"\" gives ^$, + gives ^+$)",
         [](Options* o, const std::string& v) { o->preMessages.push_back(v); return true; }},

        // Application behaviour.
        {"reply-delay-ms", "N", "delay before the application answers a message (default 0)",
         [](Options* o, const std::string& v) { return Whole(v, 0, kIntMax, false, &o->appReplyDelayMs); }},
        {"handover-ms", "N", "\"^BOOTL$\" to boot loader listening (default 20)",
         [](Options* o, const std::string& v) { return Whole(v, 0, kIntMax, false, &o->handoverMs); }},
        {"boot-delay-ms", "N", "reset to application running (default 100)",
         [](Options* o, const std::string& v) { return Whole(v, 0, kIntMax, false, &o->bootDelayMs); }},
        {"ready-before-download", nullptr, "send ^=P$ after every version reply",
         [](Options* o, const std::string&) { o->readyBeforeDownload = true; return true; }},
        {"extra-message", "TEXT", "send ^TEXT$ before the DSP progress (repeatable)",
         [](Options* o, const std::string& v) { o->extraMessages.push_back(v); return true; }},
        {"extra-bang", nullptr, "same as --extra-message \"!7,Flash erased\"",
         [](Options* o, const std::string&) {
             o->extraMessages.push_back("!7,Flash erased");
             return true;
         }},
        {"dsp-banks", "N", "number of DSP banks reported after an update (default 3)",
         [](Options* o, const std::string& v) { return Whole(v, 0, kIntMax, false, &o->dspBanks); }},
        {"dsp-step-ms", "N", "time between DSP progress messages (default 200)",
         [](Options* o, const std::string& v) { return Whole(v, 0, kIntMax, false, &o->dspStepMs); }},
        {"dsp-start-ms", "N", "time from the version reply to the first DSP message (default 200)",
         [](Options* o, const std::string& v) { return Whole(v, 0, kIntMax, false, &o->dspStartMs); }},
        {"dsp-silent-after-bank", "K", "report banks 1..K, then nothing (no ready message)",
         [](Options* o, const std::string& v) { return Whole(v, 0, kIntMax, false, &o->dspSilentAfterBank); }},
        {"dsp-endless", nullptr, "DSP progress never ends (banks repeat for ever)",
         [](Options* o, const std::string&) { o->dspEndless = true; return true; }},
        {"no-ready", nullptr, "no ^=P$ after the DSP progress",
         [](Options* o, const std::string&) { o->noReady = true; return true; }},
        {"dsp-always", nullptr, "run the DSP progress after every reset, even without a complete download",
         [](Options* o, const std::string&) { o->dspAlways = true; return true; }},
        {"incomplete-stays-in-boot", nullptr,
         "after a reset that follows an incomplete download, stay in the boot loader",
         [](Options* o, const std::string&) { o->incompleteStaysInBoot = true; return true; }},

        // Boot loader.
        {"start-in-bootloader", nullptr, "start in the boot loader (115200 baud)",
         [](Options* o, const std::string&) { o->startInBoot = true; return true; }},
        {"bootloader-silent", nullptr, "the boot loader never sends anything (it still records)",
         [](Options* o, const std::string&) { o->bootSilent = true; return true; }},
        {"answer-info-from", "N",
         "ignore (no ACK, no reply) the first N-1 information queries; answer from the Nth on",
         [](Options* o, const std::string& v) { return Whole(v, 1, kIntMax, false, &o->answerInfoFrom); }},
        {"bootinfo-old", nullptr, "older BootInfo layout: 45 bytes, layout word 0",
         [](Options* o, const std::string&) { o->bootInfoOld = true; return true; }},
        {"layout-word", "N", "layout word of the new BootInfo layout (default 0x0800)",
         [](Options* o, const std::string& v) {
             return Whole(v, 0, kU16Max, false, &o->layoutWord);
         }},
        {"ack-with-zero", nullptr, "send every ACK as 0x00 0xCC",
         [](Options* o, const std::string&) { o->ackWithZero = true; return true; }},
        {"bad-info-checksum", nullptr, "send the BootInfo packet with a wrong checksum",
         [](Options* o, const std::string&) { o->badInfoChecksum = true; return true; }},
        {"no-reset-ack", nullptr, "do not ACK the reset packet (default: ACK, then restart)",
         [](Options* o, const std::string&) { o->resetAck = false; return true; }},
        {"packet-timeout-ms", "N", "gap inside a packet after which it is dropped (default 500)",
         [](Options* o, const std::string& v) { return Whole(v, 0, kIntMax, false, &o->packetTimeoutMs); }},

        // Download faults.
        {"fail-start", nullptr, "answer every download start with status 0x44",
         [](Options* o, const std::string&) { o->failStart = true; return true; }},
        {"fail-start-once", nullptr, "answer the first download start with status 0x44",
         [](Options* o, const std::string&) { o->failStartOnce = true; return true; }},
        {"fail-record", "N", "answer record packet N with status 0x44 (once)",
         [](Options* o, const std::string& v) { return Whole(v, 1, kIntMax, false, &o->failRecord); }},
        {"fail-code", "HEX", "status code used by --fail-start* and --fail-record (default 44)",
         [](Options* o, const std::string& v) {
             return Whole(v, 0, 0xFF, true, &o->failCode);
         }},
        {"no-ack-record", "N", "send no ACK for record packet N (it is not written)",
         [](Options* o, const std::string& v) { return Whole(v, 1, kIntMax, false, &o->noAckRecord); }},
        {"nak-record", "N", "answer record packet N with NAK 0x33 (it is not written)",
         [](Options* o, const std::string& v) { return Whole(v, 1, kIntMax, false, &o->nakRecord); }},
        {"unplug-after-record", "N",
         "after the status of record N: device unplugged (pty closed)",
         [](Options* o, const std::string& v) { return Whole(v, 1, kIntMax, false, &o->unplugAfterRecord); }},
        {"silent-after-record", "N", "after the status of record N: send nothing any more",
         [](Options* o, const std::string& v) { return Whole(v, 1, kIntMax, false, &o->silentAfterRecord); }},
        {"bad-status-checksum-record", "N", "status packet after record N with a wrong checksum",
         [](Options* o, const std::string& v) { return Whole(v, 1, kIntMax, false, &o->badStatusChecksumRecord); }},
        {"bad-start-status-checksum", nullptr, "status packet after the download start with a wrong checksum",
         [](Options* o, const std::string&) { o->badStartStatusChecksum = true; return true; }},
        {"unplug-after-ms", "N", "device unplugged N ms after start (SIGUSR1 unplugs at once)",
         [](Options* o, const std::string& v) { return Whole(v, 0, kIntMax, false, &o->unplugAfterMs); }},
        {"interrupt", "WHAT@MOMENT",
         "once, at MOMENT: bootl (the application took \"^BOOTL$\"), start (the download start's status "
         "is out), record:N (record packet N's status is out), reset (the reset packet came) or dsp (the "
         "first DSP progress message is out); WHAT: power (a power cut that keeps the flash: after a "
         "cut between an accepted download start and the last record the device starts in its boot "
         "loader until a download completes), unplug (the cable pulled; put back as a new pty, with "
         "--link and --pty-file following it) or hold (the device takes and sends nothing for a while, "
         "so that a test can act on the updater). Each step is announced on standard output: "
         "\"moment M\", then \"restored\" (after a new pty's path when the cable is put back)",
         [](Options* o, const std::string& v) { return ToInterruption(v, o); }},
        {"restore-after-ms", "N",
         "power back, cable put back or hold ended N ms after the --interrupt (default 1000)",
         [](Options* o, const std::string& v) { return Whole(v, 0, 600000, false, &o->restoreAfterMs); }},

        // Line.
        {"pace", nullptr, "emulate the wire speed: one byte per 10 bit times, both directions",
         [](Options* o, const std::string&) { o->pace = true; return true; }},
        {"latency-ms", "N", "adapter latency added to each reply burst (0, 1, 16 ...)",
         [](Options* o, const std::string& v) { return Whole(v, 0, kIntMax, false, &o->latencyMs); }},
        {"rx-noise", "garble|drop",
         "bytes received at the wrong rate: garble (default: 0x00 when sent slower than the "
         "device listens, 0xFF when faster) or drop",
         [](Options* o, const std::string& v) { return ToNoise(v, &o->rxNoise); }},
        {"tx-noise", "garble|drop", "bytes sent while the port is at another rate: garble (default) or drop",
         [](Options* o, const std::string& v) { return ToNoise(v, &o->txNoise); }},
        {"flip-rate", "P", "chance per byte, both directions, that one bit of it flips (line noise)",
         [](Options* o, const std::string& v) { return Real(v, 0, 1, &o->flipRate); }},
        {"drop-rate", "P", "chance per byte, both directions, that it is lost",
         [](Options* o, const std::string& v) { return Real(v, 0, 1, &o->dropRate); }},
        {"seed", "N", "seed of the line noise (default 1)",
         [](Options* o, const std::string& v) { return Whole(v, 0, kU32Max, false, &o->seed); }},
        {"ignore-baud", nullptr, "do not check the line rate (every byte gets through)",
         [](Options* o, const std::string&) { o->ignoreBaud = true; return true; }},
    };
    return specs;
}

void PrintHelp()
{
    std::printf(
        "Usage: tlxsim [options]\n"
        "Tolvex device simulator: creates a pseudo-terminal pair, prints the slave path\n"
        "(the port for tlxup, e.g. TLXUP_PORTS=<path> tlxup 1) on its first output line\n"
        "and plays the device on the master side until SIGTERM/SIGINT.\n"
        "Signals: SIGTERM/SIGINT/SIGHUP end (report written), SIGUSR1 unplugs the device,\n"
        "SIGUSR2 writes the report now.\n\nOptions:\n");
    for (const OptionSpec& spec : Specs()) {
        std::string head = std::string("  --") + spec.name;
        if (spec.value)
            head += std::string(" ") + spec.value;
        if (head.size() < 34)
            head.resize(34, ' ');
        else
            head += "\n" + std::string(34, ' ');
        std::printf("%s%s\n", head.c_str(), spec.help);
    }
}

// One option as given: its text and where it came from ("" for the
// command line, "FILE:LINE" for a scenario file).
struct Arg {
    std::string text;
    std::string where;
};

constexpr size_t kScenarioFileLimit = 64 * 1024;

int ParseList(const std::vector<Arg>& args, Options* options, int depth);

// Prints "tlxsim: [where: ]message".
void Complain(const std::string& where, const std::string& message)
{
    std::fprintf(stderr, "tlxsim: %s%s%s\n", where.c_str(), where.empty() ? "" : ": ", message.c_str());
}

// A scenario file: one option per line, its value after a blank or "=",
// each line complete in itself.
int ParseScenario(const std::string& path, const std::string& where, Options* options, int depth)
{
    if (depth > 4) {
        Complain(where, "--scenario " + path + ": scenario files nested too deep");
        return 2;
    }
    std::vector<uint8_t> bytes;
    std::string why;
    if (!ReadRegularFile(path, kScenarioFileLimit, &bytes, &why)) {
        Complain(where, "--scenario " + path + ": cannot read: " + why);
        return 2;
    }
    std::vector<Arg> args;
    const std::string text(bytes.begin(), bytes.end());
    size_t at = 0;
    for (int number = 1; at < text.size(); ++number) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos)
            continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        const size_t separator = line.find_first_of(" \t=");
        std::string name = line.substr(0, separator);
        if (name.rfind("--", 0) != 0)
            name = "--" + name;
        if (separator != std::string::npos) {
            std::string rest = line.substr(separator + 1);
            const size_t start = rest.find_first_not_of(" \t");
            rest = start == std::string::npos ? std::string() : rest.substr(start);
            if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"')
                rest = rest.substr(1, rest.size() - 2);
            if (!rest.empty() || line[separator] == '=')
                name += "=" + rest;
        }
        args.push_back(Arg{name, path + ":" + std::to_string(number)});
    }
    return ParseList(args, options, depth + 1);
}

int ParseList(const std::vector<Arg>& args, Options* options, int depth)
{
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i].text;
        const std::string& where = args[i].where;
        std::string value;
        bool haveValue = false;
        if (arg.rfind("--", 0) != 0) {
            Complain(where, "unexpected argument '" + arg + "' (see --help)");
            return 2;
        }
        arg = arg.substr(2);
        const size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            haveValue = true;
        }
        if (arg == "help") {
            PrintHelp();
            return 1;
        }
        const OptionSpec* found = nullptr;
        for (const OptionSpec& spec : Specs())
            if (arg == spec.name)
                found = &spec;
        if (!found) {
            Complain(where, "unknown option --" + arg + " (see --help)");
            return 2;
        }
        if (found->value && !haveValue) {
            // On the command line the value is the next argument; a scenario
            // line carries its own.
            if (!where.empty() || i + 1 >= args.size()) {
                Complain(where, "--" + arg + " needs a value " + found->value);
                return 2;
            }
            value = args[++i].text;
        } else if (!found->value && haveValue) {
            Complain(where, "--" + arg + " takes no value");
            return 2;
        }
        if (arg == "scenario") {
            const int r = ParseScenario(value, where, options, depth);
            if (r != 0)
                return r;
            continue;
        }
        gWhy.clear();
        if (!found->apply(options, value)) {
            Complain(where, "bad value '" + value + "' for --" + arg + (gWhy.empty() ? "" : ": " + gWhy));
            return 2;
        }
    }
    return 0;
}

}  // namespace

int ParseOptions(int argc, char** argv, Options* options)
{
    std::vector<Arg> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(Arg{argv[i], ""});
    return ParseList(args, options, 0);
}

bool ParseVersion(const std::string& text, uint32_t* version)
{
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0)
    {
        long long v = 0;
        if (!ReadWhole(text, true, &v) || v < 0 || v > kU32Max)
            return false;
        *version = static_cast<uint32_t>(v);
        return true;
    }
    unsigned major = 0, minor = 0, beta = 0, letter = 0;
    size_t pos = 0;
    auto number = [&](unsigned* out) {
        const size_t start = pos;
        unsigned v = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && v <= 255)
            v = v * 10 + static_cast<unsigned>(text[pos++] - '0');
        *out = v;
        return pos > start && v <= 255;
    };
    if (!number(&major) || pos >= text.size() || text[pos] != '.')
        return false;
    ++pos;
    if (!number(&minor))
        return false;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        if (!number(&beta))
            return false;
    }
    if (pos < text.size() && text[pos] >= 'a' && text[pos] <= 'z')
        letter = static_cast<unsigned>(text[pos++] - 'a' + 1);
    if (text.compare(pos, std::string::npos, "(Beta)") == 0)
        pos = text.size();
    if (pos != text.size())
        return false;
    *version = (major << 24) | (minor << 16) | (beta << 8) | letter;
    return true;
}

}  // namespace tlxsim
