// tlxsim: the report, the byte log and the flash output.
#include "report.h"

#include "device.h"
#include "files.h"
#include "json.h"
#include "version.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tlxsim {
namespace {

// Two lowercase hex digits per byte, high nibble first, with no separators. For example, {0x0A,
// 0xFF} gives "0aff", and an empty vector gives an empty string.
std::string Hex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The checks run in a fixed order: unplugged wins over unpowered, and unpowered wins over the
// boot/application split. An unplugged device that is also unpowered therefore reports
// "unplugged".
const char* Mode(const Device& d)
{
    if (d.line.unplugged)
        return "unplugged";
    if (!d.powered)
        return "unpowered";
    return d.inBoot ? "bootloader" : "application";
}

// A reaction longer than this is a process not scheduled, not its work.
constexpr double kStallMs = 10;

// Median, 99th percentile and sum of reaction times, in microseconds, and
// how many took longer than kStallMs with their sum.
void PutReactions(Json& j, const char* key, std::vector<double> ms)
{
    // The vector arrives by value, so sorting here leaves the caller's samples in their order. The
    // median and p99 below index into this sorted copy.
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    double stallSum = 0;
    long long stalls = 0;
    for (double m : ms) {
        sum += m;
        if (m > kStallMs) {
            ++stalls;
            stallSum += m;
        }
    }
    j.Obj(key);
    j.Num("count", static_cast<long long>(ms.size()));
    // For an even count the median is the upper middle element. For example, sorted {1, 2, 3, 4}
    // ms gives index 2, which is 3 ms and is written as 3000 us. No samples gives 0.
    j.Dbl("median", ms.empty() ? 0 : ms[ms.size() / 2] * 1000);
    // The index is size*99/100, capped at the last element. For example, 50 samples give index 49
    // (the largest), 200 samples give index 198, and 1 sample gives index 0.
    j.Dbl("p99", ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)] * 1000);
    j.Dbl("sum", sum * 1000);
    // The key names match kStallMs being 10. A reaction of exactly 10 ms is not counted, because
    // the test is strictly greater.
    j.Num("over10ms", stalls);
    j.Dbl("over10msSum", stallSum * 1000);
    j.End();
}

void PutPhase(const Device& d, Json& j)
{
    const DownloadPhase& phase = d.measure.phase;
    j.Obj("downloadPhase");
    j.Dbl("startMs", phase.startMs);
    j.Dbl("endMs", phase.endMs);
    j.Num("bytesIn19200", phase.bytesIn19200);
    j.Num("bytesIn115200", phase.bytesIn115200);
    j.Num("bytesOut19200", phase.bytesOut19200);
    j.Num("bytesOut115200", phase.bytesOut115200);
    j.Num("turnarounds", phase.turnarounds);
    j.Num("latencyMs", d.o.latencyMs);
    j.Bool("paced", d.o.pace);
    // Ten bit times for every byte of the phase, at the rate it went at.
    j.Dbl("wireUs", (phase.bytesIn19200 + phase.bytesOut19200) * 1e7 / 19200 +
                        (phase.bytesIn115200 + phase.bytesOut115200) * 1e7 / 115200);
    PutReactions(j, "hostReactionUs", phase.hostReactionsMs);
    PutReactions(j, "deviceReactionUs", phase.deviceReactionsMs);
    j.End();
}

// The image and how the download compares with it.
void PutImage(const Device& d, Json& j)
{
    const ImageFile& image = d.image;
    const std::vector<std::vector<uint8_t>>& records = d.boot.records;
    j.Obj("image");
    j.Str("path", image.path);
    j.Num("records", static_cast<long long>(image.records.size()));
    j.Bool("crcOk", image.crcOk);
    j.End();
    // The "image" object is already closed, so this comparison and the fields after it land in the
    // enclosing object.
    const bool startOk = d.boot.startPacket == image.expectedStart;
    long long firstMismatch = -1;
    // Only the common prefix of received and expected records is compared, and the mismatch is
    // 1-based. A download that stops early with a matching prefix gives a null mismatch but
    // imageMatches false, because of the size check.
    for (size_t i = 0; i < records.size() && i < image.expectedRecords.size(); ++i)
        if (records[i] != image.expectedRecords[i] && firstMismatch < 0)
            firstMismatch = static_cast<long long>(i) + 1;
    j.Bool("startPacketMatches", startOk);
    if (firstMismatch < 0)
        j.Null("firstMismatchedRecord");
    else
        j.Num("firstMismatchedRecord", firstMismatch);
    j.Bool("imageMatches", startOk && firstMismatch < 0 && records.size() == image.expectedRecords.size());
}

void PutPackets(const Device& d, Json& j)
{
    j.Arr("packets");
    for (const Packet& p : d.boot.packets) {
        j.Obj();
        // An empty packet reports command -1. Otherwise its first byte is the command.
        j.Num("command", p.data.empty() ? -1 : p.data[0]);
        j.Num("length", static_cast<long long>(p.data.size()));
        j.Num("sizeByte", p.sizeByte);
        j.Bool("checksumOk", p.checksumOk);
        j.Num("baud", p.baud);
        j.Dbl("atMs", p.atMs);
        // In Summary mode each packet keeps its header fields but drops its payload.
        if (d.o.reportPackets == ReportPackets::Full)
            j.Str("data", Hex(p.data));
        j.End();
    }
    j.End();
}

// The whole state is one JSON object with a trailing newline. The "image" part appears only when
// --image loaded an image.
std::string ReportText(const Device& d)
{
    const Line& line = d.line;
    const BootLoader& boot = d.boot;
    Json j;
    j.Obj();
    j.Str("mode", Mode(d));
    j.Num("versionQueries", d.app.versionQueries);
    j.Num("bootCommandsAt19200", d.measure.bootCommands19200);
    j.Num("bootCommandsAtOtherRates", d.measure.bootCommandsOther);
    j.Num("informationQueries", boot.infoQueries);
    j.Num("identityReplies", d.identityReplies);
    j.Num("downloadStarts", boot.starts);
    j.Num("recordPackets", boot.recordPacket);
    j.Num("recordsAccepted", static_cast<long long>(boot.records.size()));
    j.Num("resets", boot.resets);
    j.Num("naksSent", boot.naks);
    j.Num("noiseReceived", line.noiseIn);
    j.Num("noiseSent", line.noiseOut);
    j.Num("bitsFlipped", line.flipped);
    j.Num("bytesLost", line.dropped);
    j.Str("version", VersionText(d.version));
    j.Bool("downloadComplete", boot.downloadComplete);
    PutPhase(d, j);
    if (d.haveImage)
        PutImage(d, j);
    PutPackets(d, j);
    j.End();
    return j.Text() + "\n";
}

// The report goes to FILE.tmp first and is then renamed to FILE, so that
// a reader never sees half of it.
bool SaveReport(const Device& d, std::string* why)
{
    const std::string& path = d.o.reportFile;
    // Without --report there is nothing to write, and that counts as success.
    if (path.empty())
        return true;
    const std::string text = ReportText(d);
    const std::string tmp = path + ".tmp";
    const int fd = OpenForWriting(tmp, why);
    if (fd < 0)
        return false;
    const bool written = WriteAll(fd, text.data(), text.size(), why);
    // A close error is reported only when the write itself succeeded, so WriteAll's reason in why
    // is kept otherwise. Either way the .tmp file is removed.
    if (close(fd) != 0 && written) {
        *why = std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    if (!written) {
        unlink(tmp.c_str());
        return false;
    }
    // The temporary file sits next to FILE, and rename replaces FILE in one step, so an old report
    // is either fully kept or fully replaced.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        *why = std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool OpenFiles(Device& d)
{
    const Options& o = d.o;
    Report& report = d.report;
    std::string why;
    // Setup runs in order: image, log, flash output, then a first report. It stops at the first
    // failure after one stderr message, so a report file exists from start-up whenever the run
    // proceeds.
    if (!o.imageFile.empty()) {
        d.haveImage = LoadImage(o.imageFile, &d.image);
        if (!d.haveImage) {
            std::fprintf(stderr, "tlxsim: --image %s: %s\n", o.imageFile.c_str(), d.image.error.c_str());
            return false;
        }
    }
    if (!o.logFile.empty()) {
        const int fd = OpenForWriting(o.logFile, &why);
        if (fd >= 0) {
            // On success the stream owns fd. When fdopen fails, fd is closed here so it is not
            // leaked.
            report.log = fdopen(fd, "w");
            if (!report.log) {
                why = std::strerror(errno);
                close(fd);
            }
        }
        if (!report.log) {
            std::fprintf(stderr, "tlxsim: --log %s: cannot open for writing: %s\n", o.logFile.c_str(), why.c_str());
            return false;
        }
    }
    if (!o.flashOut.empty()) {
        report.flashFd = OpenForWriting(o.flashOut, &why);
        if (report.flashFd < 0) {
            std::fprintf(stderr, "tlxsim: --flash-out %s: cannot open for writing: %s\n", o.flashOut.c_str(),
                         why.c_str());
            return false;
        }
    }
    if (!SaveReport(d, &why)) {
        std::fprintf(stderr, "tlxsim: --report %s: cannot write: %s\n", o.reportFile.c_str(), why.c_str());
        return false;
    }
    return true;
}

void CloseFiles(Device& d)
{
    Report& report = d.report;
    if (report.log)
        std::fclose(report.log);
    // The fields are reset after closing, so a second call does nothing.
    report.log = nullptr;
    if (report.flashFd >= 0)
        close(report.flashFd);
    report.flashFd = -1;
}

void Log(const Device& d, const char* direction, const uint8_t* bytes, size_t count, int baud, const char* note)
{
    FILE* log = d.report.log;
    if (!log)
        return;
    // Each line holds the time in ms (3 decimals), the direction, the baud and every byte as hex.
    // A non-empty note follows after two spaces, and note must not be null.
    std::fprintf(log, "%10.3f %s %6d", NowMs(), direction, baud);
    for (size_t i = 0; i < count; ++i)
        std::fprintf(log, " %02x", bytes[i]);
    std::fprintf(log, "%s%s\n", *note ? "  " : "", note);
    // The flush after every line keeps the log complete even if the process ends abruptly.
    std::fflush(log);
}

void AskForReport(Device& d)
{
    // This only sets a flag. Several requests before the next WriteAskedReport result in one
    // write.
    d.report.asked = true;
}

void WriteAskedReport(Device& d)
{
    if (!d.report.asked)
        return;
    d.report.asked = false;
    std::string why;
    // Once a write has failed, later failures are silent, and a later success does not clear the
    // flag. The error is printed at most once per run.
    if (SaveReport(d, &why) || d.report.failed)
        return;
    d.report.failed = true;
    std::fprintf(stderr, "tlxsim: --report %s: cannot write: %s\n", d.o.reportFile.c_str(), why.c_str());
}

bool WriteFlash(const Device& d)
{
    if (d.report.flashFd < 0)
        return true;
    std::string why;
    // Records are written back to back in arrival order, each without its first byte. Records of
    // zero or one byte add nothing. The first failing write stops the loop.
    for (const std::vector<uint8_t>& record : d.boot.records)
        if (record.size() > 1 && !WriteAll(d.report.flashFd, record.data() + 1, record.size() - 1, &why)) {
            std::fprintf(stderr, "tlxsim: --flash-out %s: cannot write: %s\n", d.o.flashOut.c_str(), why.c_str());
            return false;
        }
    return true;
}

}  // namespace tlxsim
