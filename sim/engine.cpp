// tlxsim: the device on the master side of a pseudo-terminal pair.
//
// One thread, one poll loop. Every byte from the updater is read as soon as
// it arrives, together with the line rate the updater has set on the pair,
// and goes to the side of the device that is running: the application
// (messages at 19200 baud) or the boot loader (packets at 115200 baud).
// Bytes at the wrong rate are line noise. What the device sends waits in a
// timed queue; each byte is judged against the updater's rate when it goes.
#include "files.h"
#include "image.h"
#include "json.h"
#include "options.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <random>
#include <string>
#include <vector>

namespace tlxsim {
namespace {

constexpr int kAppBaud = 19200;
constexpr int kBootBaud = 115200;
constexpr uint8_t kAck = 0xCC;
constexpr uint8_t kNak = 0x33;
constexpr char kBootCommand[] = "^BOOTL$";
constexpr size_t kBootCommandLength = sizeof kBootCommand - 1;

// What a UART at `receiverBaud` makes of a byte sent at `senderBaud`: a
// faster receiver sees the start bit stretched over the whole frame, 0x00;
// a slower one sees mostly idle line, 0xFF.
uint8_t WrongRateByte(int senderBaud, int receiverBaud)
{
    // Callers only ask this when the two rates differ. For example, a byte the device sends at
    // 19200 to an updater set to 115200 comes out as 0x00, and a byte it sends at 115200 to an
    // updater at 19200 comes out as 0xFF.
    return receiverBaud > senderBaud ? 0x00 : 0xFF;
}

// Only the signal handlers below set these flags; the run loop and Timers poll them on every pass.
// gUnplugNow is never cleared, so it is acted on once by Unplug, which then returns early.
volatile sig_atomic_t gStop = 0;
volatile sig_atomic_t gUnplugNow = 0;
volatile sig_atomic_t gReportNow = 0;

using Clock = std::chrono::steady_clock;
// Taken during static initialisation, so every time in the device counts in milliseconds from
// program start, including option times such as unplugAfterMs.
const Clock::time_point kStart = Clock::now();

double NowMs()
{
    // A double keeps the fractions that pacing needs: one byte at 115200 lasts 10000/115200 ≈
    // 0.087 ms.
    return std::chrono::duration<double, std::milli>(Clock::now() - kStart).count();
}

// Two lower-case digits per byte, high nibble first: {0x21, 0x0a} gives "210a". The full report
// writes packet data this way.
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

// Any speed code not listed gives 0, which matches neither listening rate, so every byte at such a
// rate is treated as noise.
int BaudOf(speed_t code)
{
    switch (code) {
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    default: return 0;
    }
}

// One byte waiting in the send queue, with the earliest time it may go out.
struct Outgoing {
    double dueMs;
    uint8_t byte;
    bool endsBurst;    // last byte of a reply: the next reply pays the latency again
};

// One complete packet as the boot loader assembled it: the time it arrived, the updater's rate at
// that moment, the raw size and checksum bytes, and whether the data sum matched.
struct Packet {
    double atMs;
    int baud;
    uint8_t sizeByte;
    uint8_t checksum;
    bool checksumOk;
    std::vector<uint8_t> data;
};

// The whole simulator state lives in this one object, driven by Run's loop. Input comes from
// OnRead, possibly through the paced inbound queue, and goes to OnAppByte or OnBootByte. Replies
// go through Send into a timed queue that FlushOut drains. Timers switch between the two sides,
// and the report is rewritten at each state change and at exit.
struct Device {
    Options o;
    ImageFile image;
    bool haveImage = false;

    // The device's end of the pty. Unplug and CloseAll set it to -1, and LineBaud then reports 0.
    int master = -1;
    // The slave end is opened by openpty and set raw in Open. It is kept open until unplug or
    // exit.
    int slaveKeep = -1;
    std::string slavePath;
    // Once set it is never cleared: Send and FlushOut do nothing more, and Run stops reading.
    bool unplugged = false;
    // nullptr without --log, which makes every Log call return at once.
    FILE* log = nullptr;

    // Which side runs, and when it changes.
    bool inBoot = false;
    double bootAtMs = -1;     // boot loader starts listening
    double appAtMs = -1;      // application restarts
    bool silent = false;      // stopped answering

    // Application message assembly.
    std::string message;
    // True only between a '^' and the next '$'; application bytes outside a frame are ignored.
    bool inMessage = false;

    // Boot loader packet assembly.
    std::vector<uint8_t> rx;
    // The time of the last byte the boot loader took. A gap longer than packetTimeoutMs before the
    // next byte discards a half-assembled packet.
    double lastRxMs = 0;
    bool ackDue = false;      // the updater owes an ACK for our last packet

    // The download.
    std::vector<Packet> packets;
    std::vector<std::vector<uint8_t>> records;    // record packets of the current download
    // Compared whole with image.expectedStart in the report.
    std::vector<uint8_t> startPacket;
    // This also counts starts the silent boot loader does not answer. The first start is the one
    // failStartOnce fails.
    int starts = 0;
    int recordPacket = 0;     // record packets since the program started
    int pendingStatus = -1;   // status owed to the next get status
    int pendingRecord = 0;    // record whose status is owed (0: start)
    // Set by the record that completes the download. It is cleared by a new start and by a failed,
    // lost or refused record. StartApplication reads it to choose the new version and whether the
    // DSP run follows.
    bool downloadComplete = false;
    bool recordFailed = false;  // a record of the current download was refused or lost
    int infoQueries = 0;
    // Counts "V" messages the application received.
    int versionQueries = 0;
    // Complete "^BOOTL$" sequences seen on the line, split by rate, whatever side was running.
    int bootCommands19200 = 0;
    int bootCommandsOther = 0;
    int resets = 0;
    // Bytes received (noiseIn) or sent (noiseOut) while the updater's rate differed from the
    // listening rate.
    int noiseIn = 0;
    int noiseOut = 0;
    // Counts only NAKs for bad checksums; a record refused through nakRecord gets a NAK without
    // being counted.
    int naks = 0;
    // Set from o.version in Run and replaced in StartApplication after a complete download or with
    // dspAlways.
    uint32_t version = 0;

    // DSP progress after a restart.
    double dspNextMs = -1;
    // The bank runs from 1 to o.dspBanks, and each bank has steps 0 to 5.
    int dspBank = 1;
    int dspStep = 0;
    bool dspRunning = false;

    // Due times in the queue never decrease, because Send raises a new reply's due time to that of
    // the last byte already queued.
    std::deque<Outgoing> out;
    // The time of the last byte written; pacing keeps the next byte one byte time after it.
    double lastOutMs = 0;

    // Random line noise, both directions.
    std::mt19937 noise;
    // Counts of bits flipped and bytes lost to random noise, in both directions together.
    long flipped = 0;
    long dropped = 0;
    // Returns false when the byte is lost; may flip one of its bits.
    bool Disturb(uint8_t* byte)
    {
        // With both rates at zero no random number is drawn, so the generator is not advanced.
        if (o.flipRate <= 0 && o.dropRate <= 0)
            return true;
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        // The drop is decided first, so a lost byte is never also counted as flipped. When either
        // rate is set, each byte draws up to two numbers.
        if (chance(noise) < o.dropRate) {
            ++dropped;
            return false;
        }
        if (chance(noise) < o.flipRate) {
            ++flipped;
            *byte = static_cast<uint8_t>(*byte ^ (1u << (noise() % 8)));
        }
        return true;
    }

    // The download phase on the wire: from the first byte of the first
    // "^BOOTL$" (or the download start, when there was none) to the reset.
    double phaseStartMs = -1;
    // Set by the first reset packet received during the phase. phaseStartMs is only set while it
    // is negative, so once ended a phase never reopens.
    double phaseEndMs = -1;
    long phaseBytesIn19200 = 0;
    long phaseBytesIn115200 = 0;
    long phaseBytesOut19200 = 0;
    long phaseBytesOut115200 = 0;
    // Counts replies sent during the phase into an empty queue. A reply queued behind another is
    // part of the same turn of the line.
    long phaseTurnarounds = 0;
    bool InPhase() const { return phaseStartMs >= 0 && phaseEndMs < 0; }

    // Each line holds the time, a direction tag, the rate and the bytes in hex, then an optional
    // note. Event lines pass no bytes. The flush after every line keeps the log current while the
    // run goes on.
    void Log(const char* direction, const uint8_t* bytes, size_t count, int baud, const char* note = "")
    {
        if (!log)
            return;
        std::fprintf(log, "%10.3f %s %6d", NowMs(), direction, baud);
        for (size_t i = 0; i < count; ++i)
            std::fprintf(log, " %02x", bytes[i]);
        std::fprintf(log, "%s%s\n", *note ? "  " : "", note);
        std::fflush(log);
    }

    // With ignoreBaud the updater is taken to be at the listening rate, so no byte ever counts as
    // noise. Otherwise this is the output speed on the pair, read fresh on each call.
    int LineBaud()
    {
        if (o.ignoreBaud)
            return inBoot ? kBootBaud : kAppBaud;
        struct termios t;
        if (master < 0 || tcgetattr(master, &t) != 0)
            return 0;
        // The rate the updater set on the pair, read from the device end. A closed master or a
        // failing tcgetattr gives 0.
        return BaudOf(cfgetospeed(&t));
    }

    // The rate of the side that is running: 115200 in the boot loader, 19200 in the application.
    int ListeningBaud() const { return inBoot ? kBootBaud : kAppBaud; }

    // --- sending ----------------------------------------------------------

    void Send(const std::vector<uint8_t>& bytes, double delayMs = 0)
    {
        // A silent or unplugged device queues nothing. An empty reply counts no turnaround.
        if (silent || unplugged || bytes.empty())
            return;
        if (InPhase() && out.empty())
            ++phaseTurnarounds;
        // Example: now 1000 ms, delayMs 5, latency 2 gives 1007. If the last queued byte is due at
        // 1010, the whole reply takes 1010, so a reply never overtakes an earlier one. All bytes
        // of a reply share one due time, and pacing in FlushOut spaces them out.
        double due = NowMs() + delayMs + o.latencyMs;
        if (!out.empty() && out.back().dueMs > due)
            due = out.back().dueMs;
        for (size_t i = 0; i < bytes.size(); ++i)
            out.push_back(Outgoing{due, bytes[i], i + 1 == bytes.size()});
    }

    void SendText(const std::string& text, double delayMs = 0)
    {
        Send(std::vector<uint8_t>(text.begin(), text.end()), delayMs);
    }

    void SendAck()
    {
        // With ackWithZero a 0x00 filler goes before the ACK, which the updater has to skip.
        if (o.ackWithZero)
            Send({0x00, kAck});
        else
            Send({kAck});
    }

    // Framing follows codes.h: size is the data length plus 2, and the checksum is the data sum
    // modulo 256. For example, data {0x40} goes out as 03 40 40. A bad checksum is the true sum
    // XORed with a nonzero mask, so it never matches. Setting ackDue makes OnBootByte treat the
    // updater's ACK or NAK as an answer and not as the start of a packet.
    void SendPacket(const std::vector<uint8_t>& data, bool badChecksum = false)
    {
        uint8_t sum = 0;
        for (uint8_t b : data)
            sum = static_cast<uint8_t>(sum + b);
        if (badChecksum)
            sum = static_cast<uint8_t>(sum ^ 0x5A);
        std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size() + 2), sum};
        bytes.insert(bytes.end(), data.begin(), data.end());
        Send(bytes);
        ackDue = true;
    }

    // Writes every byte that is due, in queue order, and stops at the first byte that is not yet
    // due. With pacing it writes at most one byte per byte time of the listening rate, so further
    // bytes wait for later passes.
    void FlushOut()
    {
        while (!out.empty() && !unplugged) {
            const double now = NowMs();
            if (out.front().dueMs > now)
                return;
            if (o.pace) {
                // Ten bit times per byte (start bit, eight data bits, stop bit): about 0.087 ms at
                // 115200 and 0.52 ms at 19200.
                const double byteMs = 10000.0 / ListeningBaud();
                if (now < lastOutMs + byteMs)
                    return;
            }
            Outgoing next = out.front();
            out.pop_front();
            lastOutMs = NowMs();
            // The updater's rate is read for each byte, so a rate change in the middle of a reply
            // only affects the bytes after it.
            const int baud = LineBaud();
            uint8_t byte = next.byte;
            const char* note = "";
            // A byte sent at the wrong rate is either dropped or replaced by the 0x00 or 0xFF a
            // UART at the updater's rate would read.
            if (baud != ListeningBaud()) {
                ++noiseOut;
                if (o.txNoise == NoiseMode::Drop) {
                    Log("drop>", &byte, 1, baud, "sent at the wrong rate: dropped");
                    continue;
                }
                byte = WrongRateByte(ListeningBaud(), baud);
                note = "sent at the wrong rate: garbled";
            }
            // Random noise comes after the rate check, so a garbled byte can still be lost or have
            // a bit flipped.
            if (!Disturb(&byte)) {
                Log("lost>", &byte, 1, baud, "line noise: lost");
                continue;
            }
            // The master is non-blocking. A byte whose write fails is logged and lost, never
            // retried.
            if (write(master, &byte, 1) != 1) {
                Log("fail>", &byte, 1, baud, "write failed");
                continue;
            }
            Log("dev> ", &byte, 1, baud, note);
            // Phase counters only count bytes actually written, sorted by the rate the device
            // sends at.
            if (InPhase())
                (ListeningBaud() == kAppBaud ? phaseBytesOut19200 : phaseBytesOut115200)++;
        }
    }

    // Applies the same pacing rule as FlushOut, so the loop does not wake up before a byte can
    // really go out. An empty queue gives -1, which NextTimerMs ignores.
    double NextOutMs() const
    {
        if (out.empty())
            return -1;
        double due = out.front().dueMs;
        if (o.pace && due < lastOutMs + 10000.0 / ListeningBaud())
            due = lastOutMs + 10000.0 / ListeningBaud();
        return due;
    }

    // --- application ----------------------------------------------------------

    std::string VersionReply() const
    {
        // replyText replaces the whole reply; only the frame is added around it.
        if (o.haveReplyText)
            return "^" + o.replyText + "$";
        // The reply is the product name in quotes and the version text. With identity set,
        // ",family,pcb,option" follows before the '$', with the option word in upper-case hex.
        std::string text = "^=V \"" + o.productName + "\" " + VersionText(version);
        if (o.identity) {
            char identity[64];
            std::snprintf(identity, sizeof identity, ",%u,%u,%X", o.family, o.pcb, o.optionWord);
            text += identity;
        }
        return text + "$";
    }

    void SendVersionReply(double delayMs)
    {
        std::string all;
        // The pre-messages, the reply and the optional ready message go out as one burst, so the
        // latency is paid once.
        for (const std::string& pre : o.preMessages)
            all += "^" + pre + "$";
        all += VersionReply();
        if (o.readyBeforeDownload)
            all += "^=P$";
        SendText(all, delayMs);
    }

    void OnAppMessage(const std::string& text)
    {
        // These texts are kVersionQueryText and kBootCommandText without their frame; any other
        // message is ignored.
        if (text == "V") {
            ++versionQueries;
            SendVersionReply(o.appReplyDelayMs);
        } else if (text == "BOOTL") {
            // The hand-over is scheduled handoverMs ahead. A repeated BOOTL before it happens does
            // not move that time, and Timers makes the switch.
            if (bootAtMs < 0 && !inBoot)
                bootAtMs = NowMs() + o.handoverMs;
        }
    }

    void OnAppByte(uint8_t b)
    {
        // A '^' inside a message starts a new message and drops the partial text.
        if (b == '^') {
            message.clear();
            inMessage = true;
        } else if (b == '$') {
            if (inMessage)
                OnAppMessage(message);
            inMessage = false;
            message.clear();
        } else if (inMessage && message.size() < 300) {
            message.push_back(static_cast<char>(b));
        }
    }

    // --- boot loader ------------------------------------------------------------

    std::vector<uint8_t> BootInfoData() const
    {
        // All words are little-endian. The old layout is four zero words, the version and 33 name
        // bytes. The new one is the layout word, family, a zero word, pcb, 20 zero bytes, the
        // version and the same 33 name bytes.
        std::vector<uint8_t> info;
        auto put16 = [&info](uint16_t v) {
            info.push_back(static_cast<uint8_t>(v));
            info.push_back(static_cast<uint8_t>(v >> 8));
        };
        auto put32 = [&info](uint32_t v) {
            for (int i = 0; i < 4; ++i)
                info.push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        // The new layout keeps a NUL in its 33 name bytes; the older one can
        // fill all 33 with characters.
        const size_t nameMax = o.bootInfoOld ? 33 : 32;
        // Name bytes start at zero, so shorter names are NUL-padded. A 40-character name keeps its
        // first 32 characters in the new layout, with the 33rd byte left at 0, and its first 33 in
        // the old one.
        std::vector<uint8_t> name(33, 0);
        std::memcpy(name.data(), o.productName.data(), o.productName.size() < nameMax ? o.productName.size() : nameMax);
        if (o.bootInfoOld) {
            put16(0);
            put16(0);
            put16(0);
            put16(0);
            put32(version);
            info.insert(info.end(), name.begin(), name.end());    // 12 .. 44: 45 bytes
            return info;
        }
        put16(o.layoutWord);
        put16(static_cast<uint16_t>(o.family));
        put16(0);
        put16(static_cast<uint16_t>(o.pcb));
        info.insert(info.end(), 20, 0);
        put32(version);
        info.insert(info.end(), name.begin(), name.end());    // 32 .. 64: 65 bytes
        return info;
    }

    // Acts only once. Queued bytes are discarded and both ends of the pair are closed. The report
    // is written at once with mode "unplugged".
    void Unplug(const char* why)
    {
        if (unplugged)
            return;
        Log("-----", nullptr, 0, 0, why);
        out.clear();
        close(master);
        master = -1;
        if (slaveKeep >= 0)
            close(slaveKeep);
        slaveKeep = -1;
        unplugged = true;
        WriteReport();
    }

    // Record faults take effect after the record's status has been queued. The start's status
    // (record 0) never triggers them. unplugAfterRecord also makes the device silent, so nothing
    // more is answered before the cable goes.
    void AfterStatus(int record)
    {
        if (record == 0)
            return;
        if (o.unplugAfterRecord == record) {
            unplugRequested = true;    // once the status is out; nothing more is taken
            silent = true;
        }
        if (o.silentAfterRecord == record)
            silent = true;
    }
    // Run turns this into unplugAtMs once the send queue is empty.
    bool unplugRequested = false;
    // Set by the first failed report write. It suppresses repeated messages and makes the exit
    // code 2.
    bool reportFailed = false;
    // True only when this run created the link, so RemoveLink never touches a link made by anyone
    // else.
    bool linkMade = false;
    int flashFd = -1;
    // -1 until Run schedules the unplug.
    double unplugAtMs = -1;

    // Every packet is kept for the report, bad checksums included. A bad checksum gets a NAK, and
    // its command is not acted on.
    void OnPacket(const Packet& p)
    {
        packets.push_back(p);
        if (!p.checksumOk) {
            ++naks;
            Send({kNak});
            return;
        }
        // A packet with no data (size byte 2) gets command 0 and falls to the default case: a
        // plain ACK.
        const uint8_t command = p.data.empty() ? 0 : p.data[0];
        switch (command) {
        // The information command. With answerInfoFrom 3, the first two queries get no answer at
        // all, and the third gets an ACK followed by the BootInfo packet.
        case 0x26:
            ++infoQueries;
            if (o.bootSilent || infoQueries < o.answerInfoFrom)
                return;
            SendAck();
            SendPacket(BootInfoData(), o.badInfoChecksum);
            return;
        // A download start. It opens the phase when no "^BOOTL$" already did, and resets the
        // current download. That reset happens even when the boot loader is silent and sends
        // nothing.
        case 0x21:
            if (phaseStartMs < 0)
                phaseStartMs = p.atMs;
            ++starts;
            startPacket = p.data;
            records.clear();
            downloadComplete = false;
            recordFailed = false;
            if (o.bootSilent)
                return;
            SendAck();
            pendingRecord = 0;
            // The start's status is failCode with failStart, or with failStartOnce on the first
            // start only; otherwise it is success, 0x40.
            pendingStatus = (o.failStart || (o.failStartOnce && starts == 1)) ? static_cast<int>(o.failCode) : 0x40;
            return;
        case 0x24: {
            // recordPacket counts across all downloads, so the record options name the Nth record
            // packet since program start, not the Nth of a download.
            ++recordPacket;
            // A lost record gets no answer, and pendingStatus is left alone, so the next get
            // status reports whatever was owed before.
            if (o.bootSilent || o.noAckRecord == recordPacket) {
                downloadComplete = false;    // a lost record ends this download unfinished
                recordFailed = true;
                return;
            }
            if (o.nakRecord == recordPacket) {
                downloadComplete = false;
                recordFailed = true;
                Send({kNak});
                return;
            }
            SendAck();
            pendingRecord = recordPacket;
            // A failing record is still ACKed, but it is not stored, and its status carries
            // failCode.
            const bool fails = o.failRecord == recordPacket;
            pendingStatus = fails ? static_cast<int>(o.failCode) : 0x40;
            if (fails) {
                downloadComplete = false;
                recordFailed = true;
            } else
                records.push_back(p.data);
            // With an image, the download is complete when the accepted count reaches the image's
            // record count without a failure since the start. For a 10-record image, the 10th
            // accepted record sets it.
            if (!fails && !recordFailed && haveImage && records.size() == image.records.size())
                downloadComplete = true;
            // Without an image, the first accepted record completes the download.
            if (!fails && !recordFailed && !haveImage && records.size() >= 1)
                downloadComplete = true;
            return;
        }
        // Get status gets an ACK, then a one-byte status packet. With nothing owed it reports
        // success. The owed status is cleared after sending, so a second query also gets success.
        case 0x23: {
            if (o.bootSilent)
                return;
            SendAck();
            const uint8_t status = static_cast<uint8_t>(pendingStatus < 0 ? 0x40 : pendingStatus);
            const bool bad = (pendingRecord == 0 && o.badStartStatusChecksum) ||
                             (pendingRecord != 0 && o.badStatusChecksumRecord == pendingRecord);
            SendPacket({status}, bad);
            AfterStatus(pendingRecord);
            pendingStatus = -1;
            return;
        }
        // Reset is acted on even when bootSilent is set: it ends the phase and schedules the
        // restart bootDelayMs ahead. It is ACKed only with resetAck. The device stays in the boot
        // loader until Timers calls StartApplication.
        case 0x25:
            if (InPhase())
                phaseEndMs = p.atMs;
            ++resets;
            if (o.resetAck)
                SendAck();
            appAtMs = NowMs() + o.bootDelayMs;
            return;
        // Unknown commands get a plain ACK unless the boot loader is silent.
        default:
            if (!o.bootSilent)
                SendAck();
            return;
        }
    }

    void OnBootByte(uint8_t b, int baud)
    {
        const double now = NowMs();
        // A partial packet older than packetTimeoutMs is discarded before the new byte, so that
        // byte begins a fresh packet.
        if (!rx.empty() && now - lastRxMs > o.packetTimeoutMs) {
            Log("-----", rx.data(), rx.size(), baud, "partial packet dropped after a pause");
            rx.clear();
        }
        lastRxMs = now;
        // Between packets, filler bytes and the updater's answer to our last packet are skipped.
        // Once a packet has begun, the same byte values count as data.
        if (rx.empty()) {
            if (b == 0x00)
                return;    // filler
            if (ackDue && b == kAck) {
                ackDue = false;
                return;    // the updater's answer to our packet
            }
            if (ackDue && b == kNak) {
                ackDue = false;
                return;
            }
        }
        rx.push_back(b);
        // The hand-over command, which the updater repeats at 115200 when a
        // query goes unanswered, is taken for what it is and dropped whole.
        // Read as a packet it would announce 94 bytes and swallow the filler
        // after it, and its NAK would reach the updater after its next query
        // on a pseudo-terminal, which has no wire time for the filler to
        // cover.
        if (rx.size() == kBootCommandLength && std::memcmp(rx.data(), kBootCommand, kBootCommandLength) == 0) {
            Log("-----", rx.data(), rx.size(), baud, "boot loader command ignored");
            rx.clear();
            return;
        }
        if (rx.size() < 2)
            return;
        // The subtraction stays in 8 bits. A size byte of 0x03 means one data byte, so the packet
        // is complete at three bytes.
        const size_t dataLength = static_cast<uint8_t>(rx[0] - 2);
        if (rx.size() < dataLength + 2)
            return;
        Packet p;
        p.atMs = now;
        p.baud = baud;
        p.sizeByte = rx[0];
        p.checksum = rx[1];
        p.data.assign(rx.begin() + 2, rx.end());
        uint8_t sum = 0;
        for (uint8_t d : p.data)
            sum = static_cast<uint8_t>(sum + d);
        p.checksumOk = sum == p.checksum;
        rx.clear();
        // A complete packet from the updater means no answer to our own packet is still awaited.
        ackDue = false;
        OnPacket(p);
    }

    // --- time ---------------------------------------------------------------------

    void StartApplication()
    {
        // Leftover boot loader and message assembly state is cleared, so nothing carries over into
        // the restarted application.
        inBoot = false;
        appAtMs = -1;
        rx.clear();
        message.clear();
        inMessage = false;
        // The new version comes from haveNewVersion first, then from the image, and otherwise from
        // o.newVersion as it stands.
        if (downloadComplete || o.dspAlways) {
            if (o.haveNewVersion)
                version = o.newVersion;
            else if (haveImage)
                version = image.version;
            else
                version = o.newVersion;
        }
        const bool runDsp = downloadComplete || o.dspAlways;
        // With incompleteStaysInBoot, an incomplete download keeps the boot loader running. No
        // announcement is sent and no DSP run starts.
        if (!downloadComplete && o.incompleteStaysInBoot) {
            inBoot = true;
            return;
        }
        // The restart is announced with the version reply and its surrounding messages, then any
        // extra messages. The report is then rewritten.
        SendVersionReply(0);
        for (const std::string& m : o.extraMessages)
            SendText("^" + m + "$");
        WriteReport();
        // The DSP progress run begins dspStartMs after the restart.
        if (runDsp) {
            dspRunning = true;
            dspBank = 1;
            dspStep = 0;
            dspNextMs = NowMs() + o.dspStartMs;
        }
    }

    // Sends one progress message per dspStepMs: six steps (0 to 5) per bank for banks 1 to
    // dspBanks. With dspBanks 2 that makes 12 messages, then "^=P$" unless noReady is set.
    // dspEndless starts again at bank 1 instead of ending.
    void RunDsp()
    {
        if (!dspRunning || NowMs() < dspNextMs)
            return;
        if (dspBank > o.dspBanks) {
            if (o.dspEndless) {
                dspBank = 1;
            } else {
                dspRunning = false;
                if (!o.noReady)
                    SendText("^=P$");
                return;
            }
        }
        // Stops without a ready message. With 1, it ends after the six messages of bank 1; with 0,
        // no message is sent at all.
        if (o.dspSilentAfterBank >= 0 && dspBank > o.dspSilentAfterBank) {
            dspRunning = false;
            return;
        }
        char text[64];
        std::snprintf(text, sizeof text, "^!100,%d,%d$", dspBank, dspStep);
        SendText(text);
        if (++dspStep > 5) {
            dspStep = 0;
            ++dspBank;
        }
        dspNextMs = NowMs() + o.dspStepMs;
    }

    void Timers()
    {
        // The order is hand-over, restart, DSP step, then unplug. The hand-over clears packet
        // assembly and ackDue, so nothing from the application period leaks into the first packet.
        const double now = NowMs();
        if (bootAtMs >= 0 && now >= bootAtMs) {
            bootAtMs = -1;
            inBoot = true;
            rx.clear();
            ackDue = false;
            Log("-----", nullptr, 0, 0, "boot loader listening");
        }
        if (appAtMs >= 0 && now >= appAtMs) {
            Log("-----", nullptr, 0, 0, "application restarted");
            StartApplication();
        }
        RunDsp();
        // unplugAfterMs is measured from program start, like every time here.
        if (o.unplugAfterMs >= 0 && now >= o.unplugAfterMs)
            Unplug("unplugged at its time");
        if (gUnplugNow)
            Unplug("unplugged by signal");
    }

    double NextTimerMs() const
    {
        // Returns the earliest pending deadline, or -1 when there is none. Run uses it to cap its
        // wait, so timers, paced output and paced input are served on time.
        double next = -1;
        auto consider = [&next](double t) {
            if (t >= 0 && (next < 0 || t < next))
                next = t;
        };
        consider(bootAtMs);
        consider(appAtMs);
        if (dspRunning)
            consider(dspNextMs);
        consider(NextOutMs());
        if (!in.empty())
            consider(in.front().dueMs);
        if (o.unplugAfterMs >= 0 && !unplugged)
            consider(static_cast<double>(o.unplugAfterMs));
        if (unplugAtMs >= 0 && !unplugged)
            consider(unplugAtMs);
        return next;
    }

    // --- input --------------------------------------------------------------------

    // "^BOOTL$" as it appears on the line, counted whatever side of the
    // device runs and at whatever rate it came.
    size_t bootMatch = 0;
    bool phaseStartPending = false;
    void CountBootCommand(uint8_t b, int baud)
    {
        // A '^' that breaks the match restarts it at 1, so "^^BOOTL$" still counts as one command.
        bootMatch = (b == static_cast<uint8_t>(kBootCommand[bootMatch])) ? bootMatch + 1 : (b == '^' ? 1 : 0);
        // The phase start is set provisionally at the '^', only while the application runs and
        // before any phase has begun. If the sequence breaks off, both the start and the input
        // bytes counted since are withdrawn.
        if (bootMatch == 1 && phaseStartMs < 0 && !inBoot) {
            phaseStartMs = NowMs();
            phaseStartPending = true;    // confirmed when the command is complete
        }
        if (bootMatch == 0 && phaseStartPending) {
            phaseStartPending = false;
            phaseStartMs = -1;
            phaseBytesIn19200 = phaseBytesIn115200 = 0;
        }
        // A complete command confirms the phase start and is counted by the rate it arrived at.
        if (bootMatch == kBootCommandLength) {
            phaseStartPending = false;
            bootMatch = 0;
            if (baud == kAppBaud)
                ++bootCommands19200;
            else
                ++bootCommandsOther;
        }
    }

    // With pacing, received bytes are taken one per byte time at the rate
    // they came at, as a UART would deliver them.
    struct Inbound {
        // A received byte with the time it is handed on and the rate it came at.
        double dueMs;
        uint8_t byte;
        int baud;
    };
    std::deque<Inbound> in;
    // The due time of the last queued input byte; the next byte is spaced one byte time after it.
    double lastInDueMs = 0;

    void OnRead(const uint8_t* bytes, size_t count)
    {
        // The rate is read once per read, and the whole batch is taken as having arrived at it.
        const int baud = LineBaud();
        if (!o.pace) {
            OnInput(bytes, count, baud);
            return;
        }
        // Example: three bytes at 115200 read at 100 ms become due at about 100.087, 100.174 and
        // 100.260 ms. A rate of 0 gives a byte time of 0, so all the bytes are due at once.
        const double byteMs = baud > 0 ? 10000.0 / baud : 0;
        for (size_t i = 0; i < count; ++i) {
            double due = NowMs() + byteMs;
            if (due < lastInDueMs + byteMs)
                due = lastInDueMs + byteMs;
            lastInDueMs = due;
            in.push_back(Inbound{due, bytes[i], baud});
        }
    }

    void TakeInbound()
    {
        // Each byte is handed on with the rate recorded when it was read, not the rate now.
        while (!in.empty() && in.front().dueMs <= NowMs()) {
            const Inbound next = in.front();
            in.pop_front();
            OnInput(&next.byte, 1, next.baud);
        }
    }

    void OnInput(const uint8_t* bytes, size_t count, int baud)
    {
        for (size_t i = 0; i < count; ++i) {
            // The boot command and the phase counters see the bytes as they are on the line,
            // before rate garbling, noise and silence take effect.
            CountBootCommand(bytes[i], baud);
            if (InPhase())
                (baud == kAppBaud ? phaseBytesIn19200 : phaseBytesIn115200)++;
            uint8_t b = bytes[i];
            const char* note = "";
            if (baud != ListeningBaud()) {
                ++noiseIn;
                if (o.rxNoise == NoiseMode::Drop) {
                    Log("drop<", &b, 1, baud, "received at the wrong rate: dropped");
                    continue;
                }
                b = WrongRateByte(baud, ListeningBaud());
                note = "received at the wrong rate: garbled";
            }
            // The log shows the byte as received; the garbled value, if any, goes on to the
            // device.
            Log("host<", &bytes[i], 1, baud, note);
            // A silent device still reads and counts bytes but acts on none of them.
            if (silent || !Disturb(&b))
                continue;
            if (inBoot)
                OnBootByte(b, baud);
            else
                OnAppByte(b);
        }
    }

    // --- report -------------------------------------------------------------------

    // Writes the report now; complains once when it cannot.
    void WriteReport()
    {
        std::string why;
        if (SaveReport(&why) || reportFailed)
            return;
        reportFailed = true;
        std::fprintf(stderr, "tlxsim: --report %s: cannot write: %s\n", o.reportFile.c_str(), why.c_str());
    }

    // The report goes to FILE.tmp first and is then renamed to FILE, so that
    // a reader never sees half of it.
    bool SaveReport(std::string* why)
    {
        // Without --report there is nothing to write, and that counts as success, so OpenFiles
        // passes.
        if (o.reportFile.empty())
            return true;
        Json j;
        j.Obj();
        j.Str("mode", unplugged ? "unplugged" : (inBoot ? "bootloader" : "application"));
        j.Num("versionQueries", versionQueries);
        j.Num("bootCommandsAt19200", bootCommands19200);
        j.Num("bootCommandsAtOtherRates", bootCommandsOther);
        j.Num("informationQueries", infoQueries);
        j.Num("downloadStarts", starts);
        j.Num("recordPackets", recordPacket);
        j.Num("recordsAccepted", static_cast<long long>(records.size()));
        j.Num("resets", resets);
        j.Num("naksSent", naks);
        j.Num("noiseReceived", noiseIn);
        j.Num("noiseSent", noiseOut);
        j.Num("bitsFlipped", flipped);
        j.Num("bytesLost", dropped);
        j.Str("version", VersionText(version));
        j.Bool("downloadComplete", downloadComplete);
        j.Obj("downloadPhase");
        j.Dbl("startMs", phaseStartMs);
        j.Dbl("endMs", phaseEndMs);
        j.Num("bytesIn19200", phaseBytesIn19200);
        j.Num("bytesIn115200", phaseBytesIn115200);
        j.Num("bytesOut19200", phaseBytesOut19200);
        j.Num("bytesOut115200", phaseBytesOut115200);
        j.Num("turnarounds", phaseTurnarounds);
        j.Num("latencyMs", o.latencyMs);
        j.Bool("paced", o.pace);
        j.End();
        if (haveImage) {
            j.Obj("image");
            j.Str("path", image.path);
            j.Num("records", static_cast<long long>(image.records.size()));
            j.Bool("crcOk", image.crcOk);
            j.End();
            bool startOk = startPacket == image.expectedStart;
            long long firstMismatch = -1;
            // The index is 1-based: if records 1 and 2 match and record 3 differs, the result is
            // 3. Only the shorter of the two lists is compared; a difference in count shows only
            // in imageMatches.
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
        j.Arr("packets");
        for (const Packet& p : packets) {
            j.Obj();
            j.Num("command", p.data.empty() ? -1 : p.data[0]);
            j.Num("length", static_cast<long long>(p.data.size()));
            j.Num("sizeByte", p.sizeByte);
            j.Bool("checksumOk", p.checksumOk);
            j.Num("baud", p.baud);
            j.Dbl("atMs", p.atMs);
            // Packet data appears only in the full report mode.
            if (o.reportPackets == ReportPackets::Full)
                j.Str("data", Hex(p.data));
            j.End();
        }
        j.End();
        j.End();
        const std::string tmp = o.reportFile + ".tmp";
        const int fd = OpenForWriting(tmp, why);
        if (fd < 0)
            return false;
        const std::string text = j.Text() + "\n";
        const bool written = WriteAll(fd, text.data(), text.size(), why);
        // A close failure only overrides the result when the writes succeeded, so why keeps the
        // first error.
        if (close(fd) != 0 && written) {
            *why = std::strerror(errno);
            unlink(tmp.c_str());
            return false;
        }
        if (!written) {
            unlink(tmp.c_str());
            return false;
        }
        if (std::rename(tmp.c_str(), o.reportFile.c_str()) != 0) {
            *why = std::strerror(errno);
            unlink(tmp.c_str());
            return false;
        }
        return true;
    }

    // --- the run ------------------------------------------------------------------

    // Creates the pseudo-terminal pair, the link and the pty file, then
    // prints the slave path. On failure nothing of it is left behind.
    int Open()
    {
        char name[256] = {};
        if (openpty(&master, &slaveKeep, name, nullptr, nullptr) != 0) {
            std::perror("tlxsim: openpty");
            return 2;
        }
        slavePath = name;
        struct termios t;
        if (tcgetattr(slaveKeep, &t) != 0) {
            std::perror("tlxsim: tcgetattr");
            return 2;
        }
        // The pair starts raw at 9600, a rate neither side listens at. Bytes sent before the
        // updater sets its rate therefore count as noise.
        cfmakeraw(&t);
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        if (tcsetattr(slaveKeep, TCSANOW, &t) != 0) {
            std::perror("tlxsim: tcsetattr");
            return 2;
        }
        const int flags = fcntl(master, F_GETFL);
        // The master is non-blocking, so a read or write never holds up the loop.
        if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
            std::perror("tlxsim: fcntl");
            return 2;
        }
        if (!o.linkPath.empty() && !MakeLink())
            return 2;
        if (!o.ptyFile.empty()) {
            std::string why;
            const int fd = OpenForWriting(o.ptyFile, &why);
            const std::string line = slavePath + "\n";
            bool ok = fd >= 0 && WriteAll(fd, line.data(), line.size(), &why);
            if (fd >= 0 && close(fd) != 0 && ok) {
                why = std::strerror(errno);
                ok = false;
            }
            if (!ok) {
                std::fprintf(stderr, "tlxsim: --pty-file %s: cannot write: %s\n", o.ptyFile.c_str(), why.c_str());
                return 2;
            }
        }
        // The slave path is printed last, only after everything above has succeeded.
        std::printf("%s\n", name);
        std::fflush(stdout);
        return 0;
    }

    // A stale link from an earlier run is replaced; anything else at the
    // path is left alone and refused.
    bool MakeLink()
    {
        const char* path = o.linkPath.c_str();
        struct stat st;
        if (lstat(path, &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                std::fprintf(stderr, "tlxsim: --link %s: exists and is not a symbolic link\n", path);
                return false;
            }
            if (unlink(path) != 0) {
                std::fprintf(stderr, "tlxsim: --link %s: cannot remove the old link: %s\n", path, std::strerror(errno));
                return false;
            }
        } else if (errno != ENOENT) {
            std::fprintf(stderr, "tlxsim: --link %s: %s\n", path, std::strerror(errno));
            return false;
        }
        if (symlink(slavePath.c_str(), path) != 0) {
            std::fprintf(stderr, "tlxsim: --link %s: cannot create: %s\n", path, std::strerror(errno));
            return false;
        }
        linkMade = true;
        return true;
    }

    // Removes the link if it still points to this simulator's pty.
    void RemoveLink()
    {
        if (!linkMade)
            return;
        linkMade = false;
        char target[512];
        // readlink adds no terminator; reading at most size-1 bytes leaves room for one. A link
        // that now points elsewhere is left in place.
        const ssize_t n = readlink(o.linkPath.c_str(), target, sizeof target - 1);
        if (n < 0)
            return;
        target[n] = '\0';
        if (slavePath == target)
            unlink(o.linkPath.c_str());
    }

    // Everything opened at start-up, closed on every way out.
    void CloseAll()
    {
        // Each handle is reset after closing, so a second call closes nothing again. main relies
        // on this after an exception.
        RemoveLink();
        if (log)
            std::fclose(log);
        log = nullptr;
        if (flashFd >= 0)
            close(flashFd);
        flashFd = -1;
        if (master >= 0)
            close(master);
        master = -1;
        if (slaveKeep >= 0)
            close(slaveKeep);
        slaveKeep = -1;
    }

    // The files named on the command line, opened (or written once) before
    // the pty path is printed, so that a bad path ends the run at once.
    bool OpenFiles()
    {
        // Opens the image, then the log, then the flash output, then writes a first report with
        // zero counts. A bad path in any of them ends the run before the pty exists.
        std::string why;
        if (!o.imageFile.empty()) {
            haveImage = LoadImage(o.imageFile, &image);
            if (!haveImage) {
                std::fprintf(stderr, "tlxsim: --image %s: %s\n", o.imageFile.c_str(), image.error.c_str());
                return false;
            }
        }
        if (!o.logFile.empty()) {
            const int fd = OpenForWriting(o.logFile, &why);
            if (fd >= 0) {
                log = fdopen(fd, "w");
                if (!log) {
                    why = std::strerror(errno);
                    close(fd);
                }
            }
            if (!log) {
                std::fprintf(stderr, "tlxsim: --log %s: cannot open for writing: %s\n", o.logFile.c_str(), why.c_str());
                return false;
            }
        }
        if (!o.flashOut.empty()) {
            flashFd = OpenForWriting(o.flashOut, &why);
            if (flashFd < 0) {
                std::fprintf(stderr, "tlxsim: --flash-out %s: cannot open for writing: %s\n", o.flashOut.c_str(),
                             why.c_str());
                return false;
            }
        }
        if (!SaveReport(&why)) {
            std::fprintf(stderr, "tlxsim: --report %s: cannot write: %s\n", o.reportFile.c_str(), why.c_str());
            return false;
        }
        return true;
    }

    // The data of the record packets of the last download, each without
    // its command byte.
    bool WriteFlash()
    {
        // Records are written in order, each without its command byte. A record that is only a
        // command byte writes nothing. This happens once, at exit.
        if (flashFd < 0)
            return true;
        std::string why;
        for (const std::vector<uint8_t>& record : records)
            if (record.size() > 1 && !WriteAll(flashFd, record.data() + 1, record.size() - 1, &why)) {
                std::fprintf(stderr, "tlxsim: --flash-out %s: cannot write: %s\n", o.flashOut.c_str(), why.c_str());
                return false;
            }
        return true;
    }

    int Run()
    {
        version = o.version;
        inBoot = o.startInBoot;
        noise.seed(o.seed);
        if (!OpenFiles() || Open() != 0) {
            CloseAll();
            return 2;
        }
        // A zero or negative exitAfterS runs until a stop signal.
        const double exitAtMs = o.exitAfterS > 0 ? o.exitAfterS * 1000 : -1;
        while (!gStop) {
            if (gReportNow) {
                gReportNow = 0;
                WriteReport();
            }
            if (exitAtMs > 0 && NowMs() >= exitAtMs)
                break;
            // Each pass takes due input first, then runs timers, then flushes output, so a reply
            // queued during the pass can leave in the same pass when it is due.
            TakeInbound();
            Timers();
            FlushOut();
            // The cable goes a moment after the status is out, so that the
            // status itself still reaches the other side.
            if (unplugRequested && out.empty() && unplugAtMs < 0)
                unplugAtMs = NowMs() + 50;
            if (unplugAtMs >= 0 && NowMs() >= unplugAtMs)
                Unplug("unplugged after a record");
            // After unplugging, the loop only idles in 50 ms steps until a stop signal or the exit
            // time. The report and flash file are still written at the end.
            if (unplugged) {
                pollTimeout(50);
                continue;
            }
            const double next = NextTimerMs();
            // The wait is capped at 100 ms, so the exit time and the signal flags are checked at
            // least ten times a second.
            double waitMs = 100;
            if (next >= 0) {
                waitMs = next - NowMs();
                waitMs = waitMs < 0 ? 0 : (waitMs > 100 ? 100 : waitMs);
            }
            // Waits to the microsecond: paced bytes are a tenth of a millisecond apart.
            const long waitUs = static_cast<long>(waitMs * 1000);
            // Example: a wait of 0.35 ms is 350 µs, giving {0 s, 350000 ns}.
            struct timespec timeout = {waitUs / 1000000, (waitUs % 1000000) * 1000};
            struct pollfd entry = {master, POLLIN, 0};
            const int ready = ppoll(&entry, 1, &timeout, nullptr);
            // EINTR, from a caught signal, goes back round the loop so the flags are seen at once.
            if (ready < 0 && errno != EINTR)
                break;
            if (ready > 0 && (entry.revents & POLLIN)) {
                uint8_t buffer[4096];
                // Reads up to 4096 bytes per wake-up; OnRead queues or handles them all.
                const ssize_t n = read(master, buffer, sizeof buffer);
                if (n > 0)
                    OnRead(buffer, static_cast<size_t>(n));
            }
        }
        WriteReport();
        const bool flashWritten = WriteFlash();
        CloseAll();
        // The exit code is 2 if any report write failed during the run, or if the flash file could
        // not be written.
        return reportFailed || !flashWritten ? 2 : 0;
    }

    // poll with no descriptors is just a sleep of ms milliseconds.
    static void pollTimeout(int ms) { poll(nullptr, 0, ms); }
};

// The handlers only set flags; the loop does the work.
void OnStop(int) { gStop = 1; }
void OnUnplug(int) { gUnplugNow = 1; }
void OnReport(int) { gReportNow = 1; }

int Main(int argc, char** argv, Device& device)
{
    // A result of 1 ends the run with success without starting the device; any other nonzero
    // result exits with 2.
    const int parsed = ParseOptions(argc, argv, &device.o);
    if (parsed == 1)
        return 0;
    if (parsed != 0)
        return 2;
    // Without SA_RESTART in the zeroed flags, a signal interrupts ppoll with EINTR. SIGUSR1
    // unplugs the cable, and SIGUSR2 writes the report at once.
    struct sigaction stop = {};
    stop.sa_handler = OnStop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGHUP, &stop, nullptr);
    struct sigaction unplug = {};
    unplug.sa_handler = OnUnplug;
    sigaction(SIGUSR1, &unplug, nullptr);
    struct sigaction report = {};
    report.sa_handler = OnReport;
    sigaction(SIGUSR2, &report, nullptr);
    // With SIGPIPE ignored, a failing write returns an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    return device.Run();
}

}  // namespace
}  // namespace tlxsim

int main(int argc, char** argv)
{
    using namespace tlxsim;
    // The device lives outside Main so the catch blocks below can still close its handles.
    static Device device;
    // Nothing should throw; should something still do, it ends the run with
    // a message rather than an abort.
    try {
        return Main(argc, argv, device);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tlxsim: internal error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "tlxsim: internal error\n");
    }
    device.CloseAll();
    return 2;
}

