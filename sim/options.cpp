// tlxsim: command-line and scenario-file parsing.
#include "options.h"

#include "files.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tlxsim {

namespace {

// What an option takes and how its value is checked; each kind has one
// checker, which returns why a value is refused ("" when it is taken).
enum class Kind {
    // Neither Help nor Scenario reaches a checker. ParseList prints the list as soon as it meets
    // the name "help", and it hands a Scenario value to ParseScenario, so Apply only returns ""
    // for these two kinds.
    Help,       // --help: handled by the parser itself
    Scenario,   // --scenario FILE: handled by the parser itself
    On,         // a flag that sets its target
    Off,        // a flag that clears its target
    // Text stores the value as given, so "--name=" sets an empty product name.
    Text,       // any text, the empty one too
    Append,     // any text, added to a list (the option may repeat)
    // TakePath refuses only the empty text; whether the file exists or can be opened is not looked
    // at here.
    Path,       // a file name: any text but the empty one
    // The "0x" prefix is taken here too, so "--layout-word 0x0800" gives 2048, and "-" is read
    // before any range check.
    Whole,      // a whole number from low to high (decimal, or hexadecimal after "0x")
    // With or without the prefix the digits are hexadecimal, so "--option-word 1F" and
    // "--option-word 0x1F" both give 31.
    Hex,        // a hexadecimal whole number from low to high ("0x" optional)
    // TakeReal refuses a leading sign or blank before strtod sees the text.
    Real,       // a decimal number from low to high (kNoLimit: no upper bound)
    Version,    // a version as ParseVersion takes it
    Noise,      // garble or drop
    Parsed,     // a value of several parts, or one that sets more than one
                // field: the entry's own parser takes it
};

// The parser of a Parsed option: "" when the value was taken, otherwise
// why not.
using Parser = std::string (*)(const std::string& value, Options* o);

// Where an option's value goes: exactly one member is set, the one of the
// type its kind writes (a whole number goes to whichever of the four
// integer members is set).
struct Target {
    // The To overloads fill exactly one of these. TakeWhole tries integer, longInteger, uint32 and
    // uint16 in that order and writes the first one that is set, narrowing the already
    // range-checked value with a cast.
    bool Options::*flag = nullptr;
    std::string Options::*text = nullptr;
    std::vector<std::string> Options::*list = nullptr;
    int Options::*integer = nullptr;
    long Options::*longInteger = nullptr;
    uint32_t Options::*uint32 = nullptr;
    uint16_t Options::*uint16 = nullptr;
    double Options::*real = nullptr;
    NoiseMode Options::*noise = nullptr;
    Parser parse = nullptr;
};

// Overload resolution on the member pointer's type picks the field that is filled, so an entry's
// target and the writer for that type always agree. Being constexpr lets kOptions be built at
// compile time.
constexpr Target To(bool Options::*m) { Target t; t.flag = m; return t; }
constexpr Target To(std::string Options::*m) { Target t; t.text = m; return t; }
constexpr Target To(std::vector<std::string> Options::*m) { Target t; t.list = m; return t; }
constexpr Target To(int Options::*m) { Target t; t.integer = m; return t; }
constexpr Target To(long Options::*m) { Target t; t.longInteger = m; return t; }
constexpr Target To(uint32_t Options::*m) { Target t; t.uint32 = m; return t; }
constexpr Target To(uint16_t Options::*m) { Target t; t.uint16 = m; return t; }
constexpr Target To(double Options::*m) { Target t; t.real = m; return t; }
constexpr Target To(NoiseMode Options::*m) { Target t; t.noise = m; return t; }
constexpr Target By(Parser parse) { Target t; t.parse = parse; return t; }

// A nullptr value makes the option a flag. ParseList then refuses "--flag=x", while an option with
// a value name insists on getting a value.
struct OptionSpec {
    const char* name;     // without the leading "--"
    const char* value;    // name of the value, or nullptr for a plain flag
    const char* help;
    Kind kind;
    Target target = {};
    // The bounds are doubles for all three kinds. TakeWhole casts them to long long, which is
    // exact for every bound used here because each is far below 2^53.
    double low = 0;       // range of Whole, Hex and Real
    double high = 0;
};

// These are the upper bounds of int, uint16_t and uint32_t, so a range check with them also keeps
// the narrowing cast in TakeWhole inside the target's type.
constexpr long long kIntMax = 2147483647;
constexpr long long kU16Max = 0xFFFF;
constexpr long long kU32Max = 0xFFFFFFFF;
// This is used only with Real. TakeReal treats any high above 1e300 as no bound and words its
// message as "at least low".
constexpr double kNoLimit = std::numeric_limits<double>::infinity();

// Reads a whole number written as decimal digits with an optional leading
// "-", or as hexadecimal digits after "0x" (throughout when `hex`). Nothing
// else is allowed: no blanks, no "+", no trailing characters. Values far
// beyond every option's range saturate instead of wrapping.
bool ReadWhole(const std::string& text, bool hex, long long* value)
{
    // A leading '-' is read before any "0x", so "-0x10" reads as -16, while "0x-10" is refused at
    // the '-'.
    size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative)
        ++at;
    unsigned base = hex ? 16 : 10;
    // compare with at equal to the size gives a mismatch rather than throwing, so "" and "-" fall
    // through to the check below.
    if (text.compare(at, 2, "0x") == 0 || text.compare(at, 2, "0X") == 0) {
        base = 16;
        at += 2;
    }
    // Text with no digit after the sign or the prefix, such as "", "-" or "0x", is refused.
    if (at >= text.size())
        return false;
    // 2^40 is far above the largest bound, kU32Max (about 4.3e9), so a saturated value always
    // fails the range check. Since v never passes the cap before the next multiply, v*16+15 stays
    // well inside unsigned long long. For example, twenty nines read as 2^40 and are refused as
    // out of range.
    const unsigned long long cap = 1ull << 40;
    unsigned long long v = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        // Letters count only in base 16, in either case; any other character, such as a blank, '+'
        // or '_', refuses the whole text.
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

// The message for a whole number out of `low` to `high` or not one at all.
std::string WholeExpected(long long low, long long high, bool hex)
{
    // The hex form prints the bounds as unsigned hexadecimal, so "--fail-code" reads "from 0 to
    // FF". Two 20-digit numbers plus the fixed words fit in 96 bytes.
    char range[96];
    if (hex)
        std::snprintf(range, sizeof range, "a hexadecimal number from %llX to %llX is expected",
                      static_cast<unsigned long long>(low), static_cast<unsigned long long>(high));
    else
        std::snprintf(range, sizeof range, "a whole number from %lld to %lld is expected", low, high);
    return range;
}

// A whole number from `low` to `high` into `*value`; false otherwise.
bool ReadInRange(const std::string& text, bool hex, long long low, long long high, long long* value)
{
    // When a number is read but falls out of range, *value is still written. Callers use it only
    // when this returns true.
    return ReadWhole(text, hex, value) && *value >= low && *value <= high;
}

// Kind::Whole and Kind::Hex.
std::string TakeWhole(const OptionSpec& spec, const std::string& text, Options* o)
{
    // For example, "--seed 4294967295" passes the range 0 to kU32Max and goes to whichever integer
    // member To set for it.
    const bool hex = spec.kind == Kind::Hex;
    const long long low = static_cast<long long>(spec.low);
    const long long high = static_cast<long long>(spec.high);
    long long v = 0;
    if (!ReadInRange(text, hex, low, high, &v))
        return WholeExpected(low, high, hex);
    const Target& t = spec.target;
    if (t.integer)
        o->*t.integer = static_cast<int>(v);
    else if (t.longInteger)
        o->*t.longInteger = static_cast<long>(v);
    else if (t.uint32)
        o->*t.uint32 = static_cast<uint32_t>(v);
    else if (t.uint16)
        o->*t.uint16 = static_cast<uint16_t>(v);
    return "";
}

// Kind::Real: a finite decimal number from `low` to `high`.
std::string TakeReal(const OptionSpec& spec, const std::string& text, Options* o)
{
    // The message is built first, so every refusal below returns the same text; for kNoLimit the
    // upper bound is left out of it.
    char range[96];
    if (spec.high > 1e300)
        std::snprintf(range, sizeof range, "a number of at least %g is expected", spec.low);
    else
        std::snprintf(range, sizeof range, "a number from %g to %g is expected", spec.low, spec.high);
    // On its own, strtod would accept leading blanks, a sign, "inf" or "nan". Requiring a digit or
    // '.' first refuses "-0.1", " 1" and "nan" before strtod is called.
    if (text.empty() || !((text[0] >= '0' && text[0] <= '9') || text[0] == '.'))
        return range;
    char* end = nullptr;
    errno = 0;
    // errno is cleared first so that only this call's ERANGE is seen: "1e400" overflows and is
    // refused. end must reach the terminator, so "0.5x" is refused, while "0.25" for "--flip-rate"
    // (0 to 1) is stored.
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v) || v < spec.low || v > spec.high)
        return range;
    o->*spec.target.real = v;
    return "";
}

// Kind::Path.
std::string TakePath(const OptionSpec& spec, const std::string& text, Options* o)
{
    if (text.empty())
        return "a file name is expected";
    o->*spec.target.text = text;
    return "";
}

const char kVersionExpected[] = "a version such as 2.56, 2.57.03b or 0x02380000 is expected";

// Kind::Version.
std::string TakeVersion(const OptionSpec& spec, const std::string& text, Options* o)
{
    // ParseVersion writes the target only on success, so a refused version leaves the member as it
    // was.
    return ParseVersion(text, &(o->*spec.target.uint32)) ? "" : kVersionExpected;
}

// Kind::Noise.
std::string TakeNoise(const OptionSpec& spec, const std::string& text, Options* o)
{
    // Only exact, case-sensitive matches are taken; "Garble" is refused.
    if (text == "garble")
        o->*spec.target.noise = NoiseMode::Garble;
    else if (text == "drop")
        o->*spec.target.noise = NoiseMode::Drop;
    else
        return "garble or drop is expected";
    return "";
}

// Parsed options.

std::string ToReportPackets(const std::string& text, Options* o)
{
    if (text == "full")
        o->reportPackets = ReportPackets::Full;
    else if (text == "summary")
        o->reportPackets = ReportPackets::Summary;
    else
        return "full or summary is expected";
    return "";
}

// NoName is a flag, so ParseList never gives it a value. Options are applied in order, so a later
// "--name" sets a product name again.
std::string NoName(const std::string&, Options* o)
{
    o->productName.clear();
    return "";
}

std::string NewVersion(const std::string& text, Options* o)
{
    // haveNewVersion records that the option was given, apart from the packed value ParseVersion
    // writes.
    o->haveNewVersion = true;
    return ParseVersion(text, &o->newVersion) ? "" : kVersionExpected;
}

std::string ReplyText(const std::string& text, Options* o)
{
    // haveReplyText keeps an empty TEXT apart from no "--reply-text" at all.
    o->replyText = text;
    o->haveReplyText = true;
    return "";
}

std::string ExtraBang(const std::string&, Options* o)
{
    // Each "--extra-bang" appends its own copy. Because it shares the list with "--extra-message",
    // the copies keep their place in the order the options were given.
    o->extraMessages.push_back("!7,Flash erased");
    return "";
}

// N,FAMILY,PCB,NAME for --swap-identity: N from 1, FAMILY and PCB 16-bit,
// NAME everything after the third comma (it may be empty or hold commas).
std::string SwapIdentity(const std::string& text, Options* o)
{
    // Each find starts after the previous comma, and npos carries through, so fewer than three
    // commas leaves third at npos. For "2,56,1,RK510" the commas are at 1, 4 and 6, giving N 2,
    // family 56, PCB 1 and name "RK510". "2,56,1," gives an empty name, and "2,56,1,A,B" gives the
    // name "A,B".
    const size_t first = text.find(',');
    const size_t second = first == std::string::npos ? first : text.find(',', first + 1);
    const size_t third = second == std::string::npos ? second : text.find(',', second + 1);
    long long after = 0;
    long long family = 0;
    long long pcb = 0;
    // The third comma is tested first; the || stops before any substring is taken from an npos
    // position.
    if (third == std::string::npos || !ReadInRange(text.substr(0, first), false, 1, kIntMax, &after) ||
        !ReadInRange(text.substr(first + 1, second - first - 1), false, 0, kU16Max, &family) ||
        !ReadInRange(text.substr(second + 1, third - second - 1), false, 0, kU16Max, &pcb))
        return "N,FAMILY,PCB,NAME is expected: N from 1 to 2147483647, FAMILY and PCB from 0 to 65535 "
               "(e.g. 2,56,1,RK510)";
    // The fields are written only after all three numbers pass, so a refused value leaves Options
    // as it was.
    o->swapAfterReply = static_cast<long>(after);
    o->swapFamily = static_cast<uint32_t>(family);
    o->swapPcb = static_cast<uint32_t>(pcb);
    o->swapName = text.substr(third + 1);
    return "";
}

// WHAT@MOMENT for --interrupt: power|unplug|hold, then
// bootl|start|record:N|reset|dsp.
std::string ToInterruption(const std::string& text, Options* o)
{
    // The text is split at the first '@'. "hold@record:12" gives Hold, Record and 12; any moment
    // other than record leaves the record number at 0.
    const std::string expected =
        "WHAT@MOMENT is expected: WHAT power, unplug or hold; MOMENT bootl, start, record:N, reset or dsp";
    const size_t at = text.find('@');
    if (at == std::string::npos)
        return expected;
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
        return expected;
    long long record = 0;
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
        // substr(7) skips "record:". N starts at 1, so "record:0" and "record:" are refused.
        if (!ReadInRange(moment.substr(7), false, 1, kIntMax, &record))
            return expected;
        when = Moment::Record;
    } else
        return expected;
    // Written only once both parts are valid. A later "--interrupt" replaces an earlier one, so
    // only one interruption is kept.
    o->interrupt = kind;
    o->interruptAt = when;
    o->interruptRecord = static_cast<long>(record);
    return "";
}

// Every option, in the order --help lists them.
constexpr OptionSpec kOptions[] = {
    // General and files.
    {"help", nullptr, "print this list and exit", Kind::Help},
    {"scenario", "FILE",
     "read more options from FILE: one option per line, the leading \"--\" optional, "
     "'#' starts a comment (e.g. \"fail-record 5\")",
     Kind::Scenario},
    {"pty-file", "FILE", "also write the pty slave path (one line) to FILE",
     Kind::Path, To(&Options::ptyFile)},
    {"link", "PATH", "create a symbolic link PATH to the pty slave (removed at exit)",
     Kind::Path, To(&Options::linkPath)},
    {"report", "FILE",
     "write a JSON report of everything received to FILE (at exit, after each reset, "
     "at unplug, on SIGUSR2)",
     Kind::Path, To(&Options::reportFile)},
    {"report-packets", "full|summary",
     "full (default): every packet with its data as hex; summary: packets without data",
     Kind::Parsed, By(ToReportPackets)},
    {"log", "FILE", "log every byte in each direction with timestamps to FILE",
     Kind::Path, To(&Options::logFile)},
    {"image", "FILE",
     "image file to compare the download with (a regular file of at most 1 MiB); "
     "its version becomes the version after a complete download",
     Kind::Path, To(&Options::imageFile)},
    {"flash-out", "FILE", "write the data of the record packets of the last download, each "
     "without its command byte, one after another (binary) to FILE at exit",
     Kind::Path, To(&Options::flashOut)},
    {"exit-after", "SECONDS", "end by itself after SECONDS (a safety net for scripts; 0, the default: never)",
     Kind::Real, To(&Options::exitAfterS), 0, kNoLimit},

    // Identity.
    {"name", "TEXT", "product name (default VEL2346)",
     Kind::Text, To(&Options::productName)},
    {"no-name", nullptr, "empty product name",
     Kind::Parsed, By(NoName)},
    {"version", "V", "installed version: 2.56 (default), 2.57.03b, or 0x02380000",
     Kind::Version, To(&Options::version)},
    {"new-version", "V",
     "version after a complete download (default: the --image header's, else 2.57)",
     Kind::Parsed, By(NewVersion)},
    {"family", "N", "family code (default 68)",
     Kind::Whole, To(&Options::family), 0, kU16Max},
    {"pcb", "N", "PCB revision (default 10)",
     Kind::Whole, To(&Options::pcb), 0, kU16Max},
    {"option-word", "HEX", "option word, hexadecimal (default 1F)",
     Kind::Hex, To(&Options::optionWord), 0, kU32Max},
    {"no-identity", nullptr, "version reply without the \",family,pcb,option\" part",
     Kind::Off, To(&Options::identity)},
    {"reply-text", "TEXT",
     "send TEXT (framed as ^TEXT$) as the version reply instead of the built one",
     Kind::Parsed, By(ReplyText)},
    {"swap-identity", "N,FAMILY,PCB,NAME",
     "another unit on the cable: after the Nth identity reply (version reply or BootInfo, "
     "counted together) answer as family FAMILY, PCB PCB, product name NAME (may be empty)",
     Kind::Parsed, By(SwapIdentity)},
    {"pre-message", "TEXT",
     "send ^TEXT$ before each version reply (repeatable; \"\" gives ^$, + gives ^+$)",
     Kind::Append, To(&Options::preMessages)},

    // Application behaviour.
    {"reply-delay-ms", "N", "delay before the application answers a message (default 0)",
     Kind::Whole, To(&Options::appReplyDelayMs), 0, kIntMax},
    {"handover-ms", "N", "\"^BOOTL$\" to boot loader listening (default 20)",
     Kind::Whole, To(&Options::handoverMs), 0, kIntMax},
    {"boot-delay-ms", "N", "reset to application running (default 100)",
     Kind::Whole, To(&Options::bootDelayMs), 0, kIntMax},
    {"ready-before-download", nullptr, "send ^=P$ after every version reply",
     Kind::On, To(&Options::readyBeforeDownload)},
    {"extra-message", "TEXT", "send ^TEXT$ before the DSP progress (repeatable)",
     Kind::Append, To(&Options::extraMessages)},
    {"extra-bang", nullptr, "same as --extra-message \"!7,Flash erased\"",
     Kind::Parsed, By(ExtraBang)},
    {"dsp-banks", "N", "number of DSP banks reported after an update (default 3)",
     Kind::Whole, To(&Options::dspBanks), 0, kIntMax},
    {"dsp-step-ms", "N", "time between DSP progress messages (default 200)",
     Kind::Whole, To(&Options::dspStepMs), 0, kIntMax},
    {"dsp-start-ms", "N", "time from the version reply to the first DSP message (default 200)",
     Kind::Whole, To(&Options::dspStartMs), 0, kIntMax},
    {"dsp-silent-after-bank", "K", "report banks 1..K, then nothing (no ready message)",
     Kind::Whole, To(&Options::dspSilentAfterBank), 0, kIntMax},
    {"dsp-endless", nullptr, "DSP progress never ends (banks repeat for ever)",
     Kind::On, To(&Options::dspEndless)},
    {"no-ready", nullptr, "no ^=P$ after the DSP progress",
     Kind::On, To(&Options::noReady)},
    {"dsp-always", nullptr, "run the DSP progress after every reset, even without a complete download",
     Kind::On, To(&Options::dspAlways)},
    {"incomplete-stays-in-boot", nullptr,
     "after a reset that follows an incomplete download, stay in the boot loader",
     Kind::On, To(&Options::incompleteStaysInBoot)},

    // Boot loader.
    {"start-in-bootloader", nullptr, "start in the boot loader (115200 baud)",
     Kind::On, To(&Options::startInBoot)},
    {"bootloader-silent", nullptr, "the boot loader never sends anything (it still records)",
     Kind::On, To(&Options::bootSilent)},
    {"answer-info-from", "N",
     "ignore (no ACK, no reply) the first N-1 information queries; answer from the Nth on",
     Kind::Whole, To(&Options::answerInfoFrom), 1, kIntMax},
    {"bootinfo-old", nullptr, "older BootInfo layout: 45 bytes, layout word 0",
     Kind::On, To(&Options::bootInfoOld)},
    {"layout-word", "N", "layout word of the new BootInfo layout (default 0x0800)",
     Kind::Whole, To(&Options::layoutWord), 0, kU16Max},
    {"ack-with-zero", nullptr, "send every ACK as 0x00 0xCC",
     Kind::On, To(&Options::ackWithZero)},
    {"bad-info-checksum", nullptr, "send the BootInfo packet with a wrong checksum",
     Kind::On, To(&Options::badInfoChecksum)},
    {"no-reset-ack", nullptr, "do not ACK the reset packet (default: ACK, then restart)",
     Kind::Off, To(&Options::resetAck)},
    {"packet-timeout-ms", "N", "gap inside a packet after which it is dropped (default 500)",
     Kind::Whole, To(&Options::packetTimeoutMs), 0, kIntMax},

    // Download faults.
    {"fail-start", nullptr, "answer every download start with status 0x44",
     Kind::On, To(&Options::failStart)},
    {"fail-start-once", nullptr, "answer the first download start with status 0x44",
     Kind::On, To(&Options::failStartOnce)},
    {"fail-record", "N", "answer record packet N with status 0x44 (once)",
     Kind::Whole, To(&Options::failRecord), 1, kIntMax},
    {"fail-code", "HEX", "status code used by --fail-start* and --fail-record (default 44)",
     Kind::Hex, To(&Options::failCode), 0, 0xFF},
    {"no-ack-record", "N", "send no ACK for record packet N (it is not written)",
     Kind::Whole, To(&Options::noAckRecord), 1, kIntMax},
    {"nak-record", "N", "answer record packet N with NAK 0x33 (it is not written)",
     Kind::Whole, To(&Options::nakRecord), 1, kIntMax},
    {"unplug-after-record", "N",
     "after the status of record N: device unplugged (pty closed)",
     Kind::Whole, To(&Options::unplugAfterRecord), 1, kIntMax},
    {"silent-after-record", "N", "after the status of record N: send nothing any more",
     Kind::Whole, To(&Options::silentAfterRecord), 1, kIntMax},
    {"bad-status-checksum-record", "N", "status packet after record N with a wrong checksum",
     Kind::Whole, To(&Options::badStatusChecksumRecord), 1, kIntMax},
    {"bad-start-status-checksum", nullptr, "status packet after the download start with a wrong checksum",
     Kind::On, To(&Options::badStartStatusChecksum)},
    {"unplug-after-ms", "N", "device unplugged N ms after start (SIGUSR1 unplugs at once)",
     Kind::Whole, To(&Options::unplugAfterMs), 0, kIntMax},
    {"interrupt", "WHAT@MOMENT",
     "once, at MOMENT: bootl (the application took \"^BOOTL$\"), start (the download start's status "
     "is out), record:N (record packet N's status is out), reset (the reset packet came) or dsp (the "
     "first DSP progress message is out); WHAT: power (a power cut that keeps the flash: after a "
     "cut between an accepted download start and the last record the device starts in its boot "
     "loader until a download completes), unplug (the cable pulled; put back as a new pty, with "
     "--link and --pty-file following it) or hold (the device takes and sends nothing for a while, "
     "so that a test can act on the updater). Each step is announced on standard output: "
     "\"moment M\", then \"restored\" (after a new pty's path when the cable is put back)",
     Kind::Parsed, By(ToInterruption)},
    {"restore-after-ms", "N",
     "power back, cable put back or hold ended N ms after the --interrupt (default 1000)",
     Kind::Whole, To(&Options::restoreAfterMs), 0, 600000},

    // Line.
    {"pace", nullptr, "emulate the wire speed: one byte per 10 bit times, both directions",
     Kind::On, To(&Options::pace)},
    {"latency-ms", "N", "adapter latency added to each reply burst (0, 1, 16 ...)",
     Kind::Whole, To(&Options::latencyMs), 0, kIntMax},
    {"rx-noise", "garble|drop",
     "bytes received at the wrong rate: garble (default: 0x00 when sent slower than the "
     "device listens, 0xFF when faster) or drop",
     Kind::Noise, To(&Options::rxNoise)},
    {"tx-noise", "garble|drop", "bytes sent while the port is at another rate: garble (default) or drop",
     Kind::Noise, To(&Options::txNoise)},
    {"flip-rate", "P", "chance per byte, both directions, that one bit of it flips (line noise)",
     Kind::Real, To(&Options::flipRate), 0, 1},
    {"drop-rate", "P", "chance per byte, both directions, that it is lost",
     Kind::Real, To(&Options::dropRate), 0, 1},
    {"seed", "N", "seed of the line noise (default 1)",
     Kind::Whole, To(&Options::seed), 0, kU32Max},
    {"ignore-baud", nullptr, "do not check the line rate (every byte gets through)",
     Kind::On, To(&Options::ignoreBaud)},
};


// Takes the value of one option: "" when taken, otherwise why not.
std::string Apply(const OptionSpec& spec, const std::string& value, Options* o)
{
    // Help and Scenario are handled by ParseList before it calls Apply, so their cases only return
    // "".
    const Target& t = spec.target;
    switch (spec.kind) {
    // On and Off overwrite the flag, so the last of several settings wins; for example
    // "--no-reset-ack" clears resetAck.
    case Kind::On:
        o->*t.flag = true;
        return "";
    case Kind::Off:
        o->*t.flag = false;
        return "";
    case Kind::Text:
        o->*t.text = value;
        return "";
    // Each occurrence is appended in the order given, across the command line and scenario files.
    case Kind::Append:
        (o->*t.list).push_back(value);
        return "";
    case Kind::Path:
        return TakePath(spec, value, o);
    case Kind::Whole:
    case Kind::Hex:
        return TakeWhole(spec, value, o);
    case Kind::Real:
        return TakeReal(spec, value, o);
    case Kind::Version:
        return TakeVersion(spec, value, o);
    case Kind::Noise:
        return TakeNoise(spec, value, o);
    case Kind::Parsed:
        return t.parse(value, o);
    case Kind::Help:
    case Kind::Scenario:
        break;
    }
    return "";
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
    for (const OptionSpec& spec : kOptions) {
        std::string head = std::string("  --") + spec.name;
        if (spec.value)
            head += std::string(" ") + spec.value;
        // Heads are padded to column 34 so the help texts line up. A head of 34 characters or
        // more, such as "  --swap-identity N,FAMILY,PCB,NAME" at 35, gets its own line, and its
        // help starts at column 34 on the next line. Help texts are printed without wrapping.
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

// This cap is handed to ReadRegularFile as the most a scenario file may hold.
constexpr size_t kScenarioFileLimit = 64 * 1024;

// ParseScenario and ParseList call each other, so one of them must be declared first.
int ParseList(const std::vector<Arg>& args, Options* options, int depth);

// Prints "tlxsim: [where: ]message".
void Complain(const std::string& where, const std::string& message)
{
    // For example: "tlxsim: run.scn:3: unknown option --x (see --help)", or with no place at all
    // for the command line.
    std::fprintf(stderr, "tlxsim: %s%s%s\n", where.c_str(), where.empty() ? "" : ": ", message.c_str());
}

// A scenario file: one option per line, its value after a blank or "=",
// each line complete in itself.
int ParseScenario(const std::string& path, const std::string& where, Options* options, int depth)
{
    // The command line's ParseList passes 0, and each file's lines are parsed at depth+1. Files
    // may therefore nest five deep (depths 0 to 4), and a file that names itself is stopped at the
    // sixth read.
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
    // Line numbers start at 1 and count blank and comment lines too, so messages name the line in
    // the file. A last line without '\n' ends at the end of the text, and a final '\n' ends the
    // loop because at then equals the size.
    for (int number = 1; at < text.size(); ++number) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // A '#' anywhere cuts the rest of the line, even inside quotes.
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        // Lines holding only blanks, tabs or '\r' are skipped. Trimming '\r' also lets CRLF files
        // through.
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos)
            continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        // The first blank, tab or '=' ends the name, and the leading "--" is optional.
        const size_t separator = line.find_first_of(" \t=");
        std::string name = line.substr(0, separator);
        if (name.rfind("--", 0) != 0)
            name = "--" + name;
        if (separator != std::string::npos) {
            // Blanks after the separator are dropped, and one pair of surrounding quotes is
            // removed. Both "name value" and "name=value" become "--name=value", so ParseList
            // takes the value from the line itself. "name=" gives an explicit empty value, and on
            // a flag such as "pace=" ParseList reports that it takes no value.
            std::string rest = line.substr(separator + 1);
            const size_t start = rest.find_first_not_of(" \t");
            rest = start == std::string::npos ? std::string() : rest.substr(start);
            if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"')
                rest = rest.substr(1, rest.size() - 2);
            if (!rest.empty() || line[separator] == '=')
                name += "=" + rest;
        }
        // Each argument carries "FILE:LINE", which also tells ParseList not to take the value from
        // the next argument.
        args.push_back(Arg{name, path + ":" + std::to_string(number)});
    }
    return ParseList(args, options, depth + 1);
}

int ParseList(const std::vector<Arg>& args, Options* options, int depth)
{
    // Arguments are applied in order, and parsing stops at the first refusal with a message and 2.
    // Options taken before that point stay set.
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
        // The split is at the first '=', so "--name=a=b" gives the value "a=b".
        const size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            haveValue = true;
        }
        // "help" is matched before the lookup and returns 1 at once wherever it appears, even
        // inside a scenario file; Main turns 1 into exit status 0.
        if (arg == "help") {
            PrintHelp();
            return 1;
        }
        const OptionSpec* found = nullptr;
        // Names must match exactly; no abbreviation is taken.
        for (const OptionSpec& spec : kOptions)
            if (arg == spec.name)
                found = &spec;
        if (!found) {
            Complain(where, "unknown option --" + arg + " (see --help)");
            return 2;
        }
        // On the command line the next argument is taken as it is, even when it starts with "--":
        // "--name --pace" names the product "--pace".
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
        // The value is the file's path. The file's options are applied at this point, so
        // single-valued options given after "--scenario" override the file's, and the file
        // overrides those given before it.
        if (found->kind == Kind::Scenario) {
            const int r = ParseScenario(value, where, options, depth);
            if (r != 0)
                return r;
            continue;
        }
        const std::string why = Apply(*found, value, options);
        if (!why.empty()) {
            Complain(where, "bad value '" + value + "' for --" + arg + ": " + why);
            return 2;
        }
    }
    return 0;
}

}  // namespace

// argv[0] is skipped. The result is 0 when every option was taken, 1 after the help was printed,
// and 2 after a message.
int ParseOptions(int argc, char** argv, Options* options)
{
    std::vector<Arg> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(Arg{argv[i], ""});
    return ParseList(args, options, 0);
}

// The version is packed as major<<24 | minor<<16 | beta<<8 | letter. "2.56" gives 0x02380000, and
// "2.57.03b" gives 0x02390302 (beta 3, 'b' as 2).
bool ParseVersion(const std::string& text, uint32_t* version)
{
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0)
    {
        // Hexadecimal text is read whole and must fit 0 to kU32Max.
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
        // The loop stops once v passes 255, so v stays at most 2559; "256" is refused and "0255"
        // reads as 255.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && v <= 255)
            v = v * 10 + static_cast<unsigned>(text[pos++] - '0');
        *out = v;
        return pos > start && v <= 255;
    };
    // The major number must be followed by '.', so "2" and "2x" are refused.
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
    // One lowercase letter a to z becomes 1 to 26. An uppercase letter falls through to the end
    // check and is refused.
    if (pos < text.size() && text[pos] >= 'a' && text[pos] <= 'z')
        letter = static_cast<unsigned>(text[pos++] - 'a' + 1);
    // "(Beta)" is taken only as the exact rest of the text and adds nothing to the value:
    // "2.57(Beta)" gives 0x02390000.
    if (text.compare(pos, std::string::npos, "(Beta)") == 0)
        pos = text.size();
    // Any other trailing text, such as "2.57 " or "2.57bb", is refused.
    if (pos != text.size())
        return false;
    *version = (major << 24) | (minor << 16) | (beta << 8) | letter;
    return true;
}

}  // namespace tlxsim
