// tlxsim: the device on the master side of a pseudo-terminal pair.
//
// One thread, one poll loop. Every byte from the updater goes through the
// line (line.cpp) to the side of the device that is running: the
// application (application.cpp) or the boot loader (boot_loader.cpp), and
// the line tells the measuring record (measure.cpp) what it moved. The
// report, the byte log and the flash output are in report.cpp. This file
// ties them: the timers that switch sides, the wait for the next byte or
// timer, the signals, and the way out.
#include "device.h"

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>

namespace tlxsim {
namespace {

volatile sig_atomic_t gStop = 0;
volatile sig_atomic_t gUnplugNow = 0;
volatile sig_atomic_t gReportNow = 0;

void OnStop(int) { gStop = 1; }
void OnUnplug(int) { gUnplugNow = 1; }
void OnReport(int) { gReportNow = 1; }

// The longest wait of the loop, so that signals and timers are looked at.
constexpr double kMaxWaitMs = 100;
// The cable goes this long after the status is out, so that the status
// itself still reaches the other side.
constexpr double kUnplugAfterStatusMs = 50;
// The wait of the loop once the cable is gone.
constexpr int kUnpluggedWaitMs = 50;
// The wait of the loop while the device holds still.
constexpr int kHoldWaitMs = 5;

void Timers(Device& d)
{
    const double now = NowMs();
    if (d.bootAtMs >= 0 && now >= d.bootAtMs) {
        StartBootLoader(d);
        Log(d, "-----", nullptr, 0, 0, "boot loader listening");
    }
    if (d.appAtMs >= 0 && now >= d.appAtMs) {
        Log(d, "-----", nullptr, 0, 0, "application restarted");
        StartApplication(d);
    }
    RunDsp(d);
    if (d.o.unplugAfterMs >= 0 && now >= d.o.unplugAfterMs)
        Unplug(d, "unplugged at its time");
    if (gUnplugNow)
        Unplug(d, "unplugged by signal");
}

// When the loop next has something to do (-1: only when a byte comes).
double NextTimerMs(const Device& d)
{
    double next = -1;
    auto consider = [&next](double t) {
        if (t >= 0 && (next < 0 || t < next))
            next = t;
    };
    consider(d.bootAtMs);
    consider(d.appAtMs);
    consider(NextDspMs(d));
    consider(NextOutMs(d));
    if (!d.line.in.empty())
        consider(d.line.in.front().dueMs);
    if (d.o.unplugAfterMs >= 0 && !d.line.unplugged)
        consider(static_cast<double>(d.o.unplugAfterMs));
    if (d.line.unplugAtMs >= 0 && !d.line.unplugged)
        consider(d.line.unplugAtMs);
    consider(NextInterruptionMs(d));
    return next;
}

// Everything opened at start-up, closed on every way out.
void CloseAll(Device& d)
{
    CloseLine(d);
    CloseFiles(d);
}

// Waits for a byte from the updater or the next timer, and takes what came.
// False when the wait itself fails.
bool WaitAndRead(Device& d)
{
    const double next = NextTimerMs(d);
    double waitMs = kMaxWaitMs;
    if (next >= 0) {
        waitMs = next - NowMs();
        waitMs = waitMs < 0 ? 0 : (waitMs > kMaxWaitMs ? kMaxWaitMs : waitMs);
    }
    // Waits to the microsecond: paced bytes are a tenth of a millisecond apart.
    const long waitUs = static_cast<long>(waitMs * 1000);
    struct timespec timeout = {waitUs / 1000000, (waitUs % 1000000) * 1000};
    struct pollfd entry = {d.line.master, POLLIN, 0};
    const int ready = ppoll(&entry, 1, &timeout, nullptr);
    if (ready < 0 && errno != EINTR)
        return false;
    if (ready > 0 && (entry.revents & POLLIN)) {
        uint8_t buffer[4096];
        const ssize_t n = read(d.line.master, buffer, sizeof buffer);
        if (n > 0)
            OnRead(d, buffer, static_cast<size_t>(n));
    }
    return true;
}

int Run(Device& d)
{
    // Timed waits end when asked, not up to the default 50 us later: a
    // paced reply's last byte goes out late by that much otherwise, and
    // the download's measured time would count it. Without it (refused)
    // the pacing only loses that precision.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    d.version = d.o.version;
    d.inBoot = d.o.startInBoot;
    d.line.noise.seed(d.o.seed);
    if (!OpenFiles(d) || OpenLine(d) != 0) {
        CloseAll(d);
        return 2;
    }
    const double exitAtMs = d.o.exitAfterS > 0 ? d.o.exitAfterS * 1000 : -1;
    while (!gStop) {
        if (gReportNow) {
            gReportNow = 0;
            AskForReport(d);
        }
        // A report asked for by a step is written before the next wait.
        WriteAskedReport(d);
        if (exitAtMs > 0 && NowMs() >= exitAtMs)
            break;
        if (Holding(d)) {
            RunInterruption(d);
            WriteAskedReport(d);
            if (Holding(d)) {
                poll(nullptr, 0, kHoldWaitMs);
                continue;
            }
        }
        TakeInbound(d);
        Timers(d);
        FlushOut(d);
        if (d.line.unplugRequested && d.line.out.empty() && d.line.unplugAtMs < 0)
            d.line.unplugAtMs = NowMs() + kUnplugAfterStatusMs;
        if (d.line.unplugAtMs >= 0 && NowMs() >= d.line.unplugAtMs)
            Unplug(d, "unplugged after a record");
        WriteAskedReport(d);
        RunInterruption(d);
        WriteAskedReport(d);
        if (Holding(d))
            continue;
        if (d.line.unplugged) {
            poll(nullptr, 0, kUnpluggedWaitMs);
            continue;
        }
        if (!WaitAndRead(d))
            break;
    }
    AskForReport(d);
    WriteAskedReport(d);
    const bool flashWritten = WriteFlash(d);
    CloseAll(d);
    return d.report.failed || !flashWritten ? 2 : 0;
}

int Main(int argc, char** argv, Device& d)
{
    const int parsed = ParseOptions(argc, argv, &d.o);
    if (parsed == 1)
        return 0;
    if (parsed != 0)
        return 2;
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
    std::signal(SIGPIPE, SIG_IGN);
    return Run(d);
}

}  // namespace
}  // namespace tlxsim

int main(int argc, char** argv)
{
    using namespace tlxsim;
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
    CloseAll(device);
    return 2;
}
