// tlxsim: the line: the pseudo-terminal pair, the rate check per byte,
// pacing, latency and noise. What it moves it tells the measuring record.
#include "line.h"

#include "codes.h"
#include "device.h"
#include "files.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace tlxsim {
namespace {

using Clock = std::chrono::steady_clock;
// Fixed when the program starts; NowMs counts from here on the steady clock, so changes to the
// wall clock do not move it.
const Clock::time_point kStart = Clock::now();

// What a UART at `receiverBaud` makes of a byte sent at `senderBaud`: a
// faster receiver sees the start bit stretched over the whole frame, 0x00;
// a slower one sees mostly idle line, 0xFF.
uint8_t WrongRateByte(int senderBaud, int receiverBaud)
{
    // Only called when the two rates differ.
    return receiverBaud > senderBaud ? 0x00 : 0xFF;
}

// Time of one byte on the line: a start bit, eight data bits, a stop bit.
double ByteMs(int baud)
{
    // A byte is ten bits, so it takes 1.04 ms at 9600 baud and 0.087 ms at 115200.
    return 10000.0 / baud;
}

// Any other rate gives 0, which never matches ListeningBaud, so such bytes are treated as sent at
// the wrong rate.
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

// Returns false when the byte is lost; may flip one of its bits.
bool Disturb(Device& d, uint8_t* byte)
{
    Line& line = d.line;
    // With noise off, nothing is drawn from the generator.
    if (d.o.flipRate <= 0 && d.o.dropRate <= 0)
        return true;
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    // The drop is decided first; only a byte that is kept can have one of its eight bits flipped.
    if (chance(line.noise) < d.o.dropRate) {
        ++line.dropped;
        return false;
    }
    if (chance(line.noise) < d.o.flipRate) {
        ++line.flipped;
        *byte = static_cast<uint8_t>(*byte ^ (1u << (line.noise() % 8)));
    }
    return true;
}

// Hands received bytes to the running side of the device.
void OnInput(Device& d, const uint8_t* bytes, size_t count, int baud)
{
    Line& line = d.line;
    for (size_t i = 0; i < count; ++i) {
        uint8_t b = bytes[i];
        const char* note = "";
        bool delivered = true;
        if (baud != ListeningBaud(d)) {
            ++line.noiseIn;
            if (d.o.rxNoise == NoiseMode::Drop) {
                Log(d, "drop<", &b, 1, baud, "received at the wrong rate: dropped");
                delivered = false;
            } else {
                b = WrongRateByte(baud, ListeningBaud(d));
                note = "received at the wrong rate: garbled";
            }
        }
        if (delivered)
            Log(d, "host<", &bytes[i], 1, baud, note);
        const double now = NowMs();
        // The measurement sees the byte as the updater sent it, timed at its paced arrival when
        // there is one, even if the device does not get it.
        MeasureByteIn(d.measure, bytes[i], baud, d.inBoot, delivered, line.eventMs >= 0 ? line.eventMs : now, now);
        // A byte that was dropped, or that reaches a device that is silent, unpowered, or loses it
        // to noise, goes no further.
        if (!delivered || d.silent || !d.powered || !Disturb(d, &b))
            continue;
        if (d.inBoot)
            OnBootByte(d, b, baud);
        else
            OnAppByte(d, b);
    }
}

// Sends one byte of the device as the updater's port gets it: at the
// wrong rate garbled or dropped, then perhaps disturbed by noise. True
// when a byte was written, with `*wroteMs` the time right after the write
// (before its log line, which is not the updater's time).
bool PutOnWire(Device& d, uint8_t byte, double* wroteMs)
{
    Line& line = d.line;
    const int baud = LineBaud(d);
    const char* note = "";
    if (baud != ListeningBaud(d)) {
        ++line.noiseOut;
        if (d.o.txNoise == NoiseMode::Drop) {
            Log(d, "drop>", &byte, 1, baud, "sent at the wrong rate: dropped");
            return false;
        }
        // The roles are the reverse of OnInput: the device sends at its listening rate and the
        // updater's port receives at the line rate.
        byte = WrongRateByte(ListeningBaud(d), baud);
        note = "sent at the wrong rate: garbled";
    }
    if (!Disturb(d, &byte)) {
        Log(d, "lost>", &byte, 1, baud, "line noise: lost");
        return false;
    }
    // The master is non-blocking, so a short write loses the byte instead of waiting.
    if (write(line.master, &byte, 1) != 1) {
        Log(d, "fail>", &byte, 1, baud, "write failed");
        return false;
    }
    *wroteMs = NowMs();
    Log(d, "dev> ", &byte, 1, baud, note);
    return true;
}

// A stale link from an earlier run is replaced; anything else at the
// path is left alone and refused.
bool MakeLink(Device& d)
{
    const char* path = d.o.linkPath.c_str();
    struct stat st;
    // lstat looks at the link itself, not at what it points to.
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
    if (symlink(d.line.slavePath.c_str(), path) != 0) {
        std::fprintf(stderr, "tlxsim: --link %s: cannot create: %s\n", path, std::strerror(errno));
        return false;
    }
    d.line.linkMade = true;
    return true;
}

// Removes the link if it still points to this simulator's pty.
void RemoveLink(Device& d)
{
    if (!d.line.linkMade)
        return;
    // The flag is cleared first, so a second call does nothing.
    d.line.linkMade = false;
    char target[512];
    // The size leaves room for the terminating zero that readlink does not write; the comparison
    // leaves alone a link that now points elsewhere.
    const ssize_t n = readlink(d.o.linkPath.c_str(), target, sizeof target - 1);
    if (n < 0)
        return;
    target[n] = '\0';
    if (d.line.slavePath == target)
        unlink(d.o.linkPath.c_str());
}

// Writes the path of the pty to --pty-file.
bool WritePtyFile(const Device& d)
{
    std::string why;
    const int fd = OpenForWriting(d.o.ptyFile, &why);
    const std::string text = d.line.slavePath + "\n";
    bool ok = fd >= 0 && WriteAll(fd, text.data(), text.size(), &why);
    // A close error is reported only when the write succeeded, so the first error stays in why.
    if (fd >= 0 && close(fd) != 0 && ok) {
        why = std::strerror(errno);
        ok = false;
    }
    if (!ok)
        std::fprintf(stderr, "tlxsim: --pty-file %s: cannot write: %s\n", d.o.ptyFile.c_str(), why.c_str());
    return ok;
}

}  // namespace

double NowMs()
{
    return std::chrono::duration<double, std::milli>(Clock::now() - kStart).count();
}

// Returns 2 on any failure. The slave end is kept open, so the pty stays there while the updater
// has it closed. It is set to raw at 9600 baud until the updater changes the rate, which LineBaud
// reads back through the master.
int OpenLine(Device& d)
{
    Line& line = d.line;
    char name[256] = {};
    if (openpty(&line.master, &line.slaveKeep, name, nullptr, nullptr) != 0) {
        std::perror("tlxsim: openpty");
        return 2;
    }
    line.slavePath = name;
    struct termios t;
    if (tcgetattr(line.slaveKeep, &t) != 0) {
        std::perror("tlxsim: tcgetattr");
        return 2;
    }
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    if (tcsetattr(line.slaveKeep, TCSANOW, &t) != 0) {
        std::perror("tlxsim: tcsetattr");
        return 2;
    }
    // A non-blocking master lets the loop read and write without waiting.
    const int flags = fcntl(line.master, F_GETFL);
    if (flags < 0 || fcntl(line.master, F_SETFL, flags | O_NONBLOCK) != 0) {
        std::perror("tlxsim: fcntl");
        return 2;
    }
    // The link and the pty file are made only once the pty is set up; the path is also printed on
    // stdout.
    if (!d.o.linkPath.empty() && !MakeLink(d))
        return 2;
    if (!d.o.ptyFile.empty() && !WritePtyFile(d))
        return 2;
    std::printf("%s\n", name);
    std::fflush(stdout);
    return 0;
}

void CloseLine(Device& d)
{
    // The link is removed while slavePath still names the pty it points to.
    RemoveLink(d);
    Line& line = d.line;
    if (line.master >= 0)
        close(line.master);
    line.master = -1;
    if (line.slaveKeep >= 0)
        close(line.slaveKeep);
    line.slaveKeep = -1;
}

// Queues and any half-measured command are dropped so nothing from before the unplug crosses the
// new pty, whose path may differ; OpenLine then makes the link again.
int PutBackLine(Device& d)
{
    Line& line = d.line;
    RemoveLink(d);
    line.unplugged = false;
    line.unplugRequested = false;
    line.unplugAtMs = -1;
    line.out.clear();
    line.in.clear();
    line.burstStarted = false;
    ForgetPartialCommand(d.measure);
    const int result = OpenLine(d);
    AskForReport(d);
    return result;
}

void Unplug(Device& d, const char* why)
{
    Line& line = d.line;
    // A second unplug does nothing.
    if (line.unplugged)
        return;
    Log(d, "-----", nullptr, 0, 0, why);
    line.out.clear();
    close(line.master);
    line.master = -1;
    if (line.slaveKeep >= 0)
        close(line.slaveKeep);
    line.slaveKeep = -1;
    line.unplugged = true;
    AskForReport(d);
}

int LineBaud(const Device& d)
{
    if (d.o.ignoreBaud)
        return ListeningBaud(d);
    struct termios t;
    // An unplugged line, or a failing tcgetattr, gives 0, which counts as the wrong rate.
    if (d.line.master < 0 || tcgetattr(d.line.master, &t) != 0)
        return 0;
    return BaudOf(cfgetospeed(&t));
}

int ListeningBaud(const Device& d)
{
    return d.inBoot ? kBootBaud : kAppBaud;
}

void Send(Device& d, const std::vector<uint8_t>& bytes, double delayMs)
{
    Line& line = d.line;
    if (d.silent || !d.powered || line.unplugged || bytes.empty())
        return;
    MeasureReply(d.measure, line.out.empty());
    // The delay counts from the paced arrival of the byte being handled, when there is one, plus
    // the configured latency.
    double due = (line.eventMs >= 0 ? line.eventMs : NowMs()) + delayMs + d.o.latencyMs;
    // A reply is never due before one already queued, so bytes keep their order: a new due time of
    // 40 behind a queued 50 becomes 50.
    if (!line.out.empty() && line.out.back().dueMs > due)
        due = line.out.back().dueMs;
    // Only the last byte ends the burst.
    for (size_t i = 0; i < bytes.size(); ++i)
        line.out.push_back(Outgoing{due, bytes[i], i + 1 == bytes.size()});
}

void SendText(Device& d, const std::string& text, double delayMs)
{
    Send(d, std::vector<uint8_t>(text.begin(), text.end()), delayMs);
}

void FlushOut(Device& d)
{
    Line& line = d.line;
    while (!line.out.empty() && !line.unplugged) {
        const double now = NowMs();
        // The frame's start, and when the byte reaches the updater.
        double startMs = now;
        double arrivalMs = now;
        if (d.o.pace) {
            // With pacing, a frame starts at its due time or when the previous frame ended,
            // whichever is later, and the byte is written only when it would have arrived. At 9600
            // baud, due 100 and slot 99 give a start of 100 and an arrival of 101.04, so at 100.5
            // the loop returns.
            startMs = std::max(line.out.front().dueMs, line.outSlotMs);
            arrivalMs = startMs + ByteMs(ListeningBaud(d));
            if (now < arrivalMs)
                return;
            line.outSlotMs = arrivalMs;
        } else if (line.out.front().dueMs > now) {
            return;
        }
        const Outgoing next = line.out.front();
        line.out.pop_front();
        // burstStarted stays true inside a reply, so the byte after an end-of-burst byte counts as
        // the first of a new reply.
        const bool firstOfReply = !line.burstStarted;
        line.burstStarted = !next.endsBurst;
        double wroteMs = 0;
        const bool written = PutOnWire(d, next.byte, &wroteMs);
        MeasureByteOut(d.measure, firstOfReply, next.endsBurst, written, ListeningBaud(d), startMs, arrivalMs,
                       wroteMs);
    }
}

double NextOutMs(const Device& d)
{
    const Line& line = d.line;
    if (line.out.empty())
        return -1;
    if (!d.o.pace)
        return line.out.front().dueMs;
    // Mirrors FlushOut's arrival time, so the loop wakes when FlushOut can write.
    return std::max(line.out.front().dueMs, line.outSlotMs) + ByteMs(ListeningBaud(d));
}

void OnRead(Device& d, const uint8_t* bytes, size_t count)
{
    Line& line = d.line;
    if (count > 0)
        MeasureArrival(d.measure, NowMs());
    const int baud = LineBaud(d);
    if (!d.o.pace) {
        OnInput(d, bytes, count, baud);
        return;
    }
    // Each byte is due one byte time after the later of now and the previous byte; three bytes
    // read together at 9600 baud at time 0 fall due at 1.04, 2.08 and 3.13. Rate 0 makes them due
    // at once.
    const double byteMs = baud > 0 ? ByteMs(baud) : 0;
    for (size_t i = 0; i < count; ++i) {
        double due = NowMs() + byteMs;
        if (due < line.lastInDueMs + byteMs)
            due = line.lastInDueMs + byteMs;
        line.lastInDueMs = due;
        line.in.push_back(Inbound{due, bytes[i], baud});
    }
}

void TakeInbound(Device& d)
{
    Line& line = d.line;
    while (!line.in.empty() && line.in.front().dueMs <= NowMs()) {
        const Inbound next = line.in.front();
        line.in.pop_front();
        // While the byte is handled, eventMs holds its due time, so Send and the measurement time
        // from its arrival; -1 restores the use of the current time.
        line.eventMs = next.dueMs;
        OnInput(d, &next.byte, 1, next.baud);
        line.eventMs = -1;
    }
}

}  // namespace tlxsim
