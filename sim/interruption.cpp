// tlxsim: --interrupt: power cuts, a cable pulled and put back, a hold.
#include "interruption.h"

#include "device.h"

#include <cstdio>

namespace tlxsim {
namespace {

void Announce(const char* text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}

const char* MomentName(Moment moment)
{
    switch (moment) {
    case Moment::BootCommand:
        return "bootl";
    case Moment::DownloadStart:
        return "start";
    case Moment::Record:
        return "record";
    case Moment::Reset:
        return "reset";
    case Moment::DspProgress:
        return "dsp";
    }
    return "?";
}

// Everything the device was doing stops; the flash keeps what it holds,
// and a download under way leaves it without a whole application.
void CutPower(Device& d)
{
    Log(d, "-----", nullptr, 0, 0, d.flashWriting ? "power cut during a download" : "power cut");
    d.powered = false;
    if (d.flashWriting)
        d.flashBroken = true;
    d.line.out.clear();
    d.line.in.clear();
    d.line.burstStarted = false;
    d.bootAtMs = -1;
    d.appAtMs = -1;
    d.inBoot = false;
    d.app.dspRunning = false;
    d.app.dspNextMs = -1;
    d.app.message.clear();
    d.app.inMessage = false;
    d.boot.rx.clear();
    d.boot.ackDue = false;
    d.boot.pendingStatus = -1;
    AskForReport(d);
}

// The device starts as after switching on: in its boot loader when the
// flash holds no whole application, otherwise in its application (with
// the new version when a download had completed).
void RestorePower(Device& d)
{
    d.powered = true;
    if (d.flashBroken) {
        Log(d, "-----", nullptr, 0, 0, "power back: boot loader (the flash holds no whole application)");
        StartBootLoader(d);
        AskForReport(d);
        return;
    }
    Log(d, "-----", nullptr, 0, 0, "power back: application");
    StartApplication(d);
}

}  // namespace

void ReachMoment(Device& d, Moment moment, long record)
{
    Interruption& cut = d.cut;
    const Options& o = d.o;
    if (o.interrupt == InterruptKind::None || cut.armed || cut.done || moment != o.interruptAt)
        return;
    if (moment == Moment::Record && record != o.interruptRecord)
        return;
    cut.armed = true;
    char text[64];
    if (moment == Moment::Record)
        std::snprintf(text, sizeof text, "moment record:%ld", record);
    else
        std::snprintf(text, sizeof text, "moment %s", MomentName(moment));
    Log(d, "-----", nullptr, 0, 0, text);
    Announce(text);
    if (o.interrupt == InterruptKind::Unplug) {
        // The cable goes once the reply is out; nothing more is answered.
        d.line.unplugRequested = true;
        d.silent = true;
    }
}

void RunInterruption(Device& d)
{
    Interruption& cut = d.cut;
    const Options& o = d.o;
    const double now = NowMs();
    if (cut.armed && !cut.done) {
        bool happened = false;
        if (o.interrupt == InterruptKind::Unplug)
            happened = d.line.unplugged;
        else if (d.line.out.empty()) {
            happened = true;
            if (o.interrupt == InterruptKind::Power)
                CutPower(d);
            else
                cut.holding = true;
        }
        if (happened) {
            cut.done = true;
            cut.restoreAtMs = now + static_cast<double>(o.restoreAfterMs);
        }
    }
    if (!cut.done || cut.restoreAtMs < 0 || now < cut.restoreAtMs)
        return;
    cut.restoreAtMs = -1;
    switch (o.interrupt) {
    case InterruptKind::Power:
        RestorePower(d);
        break;
    case InterruptKind::Unplug:
        d.silent = false;
        if (PutBackLine(d) != 0)
            return;    // said why; the cable stays out
        Log(d, "-----", nullptr, 0, 0, "cable put back");
        break;
    case InterruptKind::Hold:
        cut.holding = false;
        Log(d, "-----", nullptr, 0, 0, "hold ended");
        break;
    case InterruptKind::None:
        break;
    }
    Announce("restored");
}

bool Holding(const Device& d)
{
    return d.cut.holding;
}

double NextInterruptionMs(const Device& d)
{
    // An armed unplug waits for the line's own timer (the status going out).
    if (d.cut.armed && !d.cut.done && d.o.interrupt != InterruptKind::Unplug)
        return NowMs();
    return d.cut.restoreAtMs;
}

}  // namespace tlxsim
