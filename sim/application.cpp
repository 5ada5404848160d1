// tlxsim: the application side: version reply, messages, hand-over to the
// boot loader, DSP progress.
#include "application.h"

#include "codes.h"
#include "device.h"
#include "version.h"

#include <cstdio>

namespace tlxsim {
namespace {

// DSP progress: each bank counts steps 0 to kDspLastStep.
constexpr int kDspLastStep = 5;

// Wraps `text` between the kMessageStart and kMessageEnd bytes; SendVersionReply, StartApplication
// and VersionReply all frame through it.
std::string Framed(const std::string& text)
{
    return static_cast<char>(kMessageStart) + text + static_cast<char>(kMessageEnd);
}

std::string VersionReply(const Device& d)
{
    const Options& o = d.o;
    // A reply text that was set replaces the whole reply, identity included.
    if (o.haveReplyText)
        return Framed(o.replyText);
    std::string text = "=V \"" + o.productName + "\" " + VersionText(d.version);
    if (o.identity) {
        char identity[64];
        // Adds family, PCB and option word, the last in hexadecimal: family 3, PCB 7 and option
        // word 255 give ",3,7,FF".
        std::snprintf(identity, sizeof identity, ",%u,%u,%X", o.family, o.pcb, o.optionWord);
        text += identity;
    }
    return Framed(text);
}

// The messages set to go before it, the version reply, and the ready
// message when the device says it before a download.
void SendVersionReply(Device& d, double delayMs)
{
    std::string all;
    for (const std::string& pre : d.o.preMessages)
        all += Framed(pre);
    all += VersionReply(d);
    if (d.o.readyBeforeDownload)
        all += kReadyMessage;
    SendText(d, all, delayMs);
    // The reply counts toward the identity swap only after it has gone out, so the swap changes
    // the replies that follow, not this one.
    CountIdentityReply(d);
}

void OnAppMessage(Device& d, const std::string& text)
{
    if (text == kVersionQueryText) {
        ++d.app.versionQueries;
        SendVersionReply(d, d.o.appReplyDelayMs);
    } else if (text == kBootCommandText) {
        // Only one hand-over is scheduled: a repeated command while one is pending, or while in
        // the boot loader, changes nothing.
        if (d.bootAtMs < 0 && !d.inBoot) {
            d.bootAtMs = NowMs() + d.o.handoverMs;
            ReachMoment(d, Moment::BootCommand);
        }
    }
}

}  // namespace

void OnAppByte(Device& d, uint8_t b)
{
    Application& app = d.app;
    // A start byte throws away any unfinished message, so a frame cut short is lost rather than
    // joined to the next.
    if (b == kMessageStart) {
        app.message.clear();
        app.inMessage = true;
    } else if (b == kMessageEnd) {
        if (app.inMessage)
            OnAppMessage(d, app.message);
        app.inMessage = false;
        app.message.clear();
    } else if (app.inMessage && app.message.size() < kMessageMax) {
        app.message.push_back(static_cast<char>(b));
    }
}

void CountIdentityReply(Device& d)
{
    Options& o = d.o;
    // The swap happens on exactly the reply whose count equals swapAfterReply; the count keeps
    // rising, so it never happens twice.
    if (++d.identityReplies != o.swapAfterReply)
        return;
    o.family = o.swapFamily;
    o.pcb = o.swapPcb;
    o.productName = o.swapName;
}

void StartApplication(Device& d)
{
    const Options& o = d.o;
    Application& app = d.app;
    d.inBoot = false;
    d.appAtMs = -1;
    d.boot.rx.clear();
    app.message.clear();
    app.inMessage = false;
    const bool complete = d.boot.downloadComplete;
    // The version changes before the stay-in-boot check below, so a device kept in its boot loader
    // still reports the new version later.
    if (complete || o.dspAlways) {
        if (o.haveNewVersion)
            d.version = o.newVersion;
        else if (d.haveImage)
            d.version = d.image.version;
        else
            d.version = o.newVersion;
    }
    const bool runDsp = complete || o.dspAlways;
    // Returns before anything is sent, so a broken flash leaves no application traffic on the
    // line.
    if (!complete && (o.incompleteStaysInBoot || d.flashBroken)) {
        d.inBoot = true;
        return;
    }
    SendVersionReply(d, 0);
    for (const std::string& m : o.extraMessages)
        SendText(d, Framed(m));
    AskForReport(d);
    if (runDsp) {
        app.dspRunning = true;
        app.dspBank = 1;
        app.dspStep = 0;
        app.dspNextMs = NowMs() + o.dspStartMs;
    }
}

void RunDsp(Device& d)
{
    const Options& o = d.o;
    Application& app = d.app;
    if (!app.dspRunning || NowMs() < app.dspNextMs)
        return;
    // Bank numbers are checked only when the next message is due: with two banks, twelve messages
    // go out, then the next due time ends the run or restarts it.
    if (app.dspBank > o.dspBanks) {
        if (o.dspEndless) {
            app.dspBank = 1;
        } else {
            app.dspRunning = false;
            if (!o.noReady)
                SendText(d, kReadyMessage);
            return;
        }
    }
    // Ends the run without the ready message.
    if (o.dspSilentAfterBank >= 0 && app.dspBank > o.dspSilentAfterBank) {
        app.dspRunning = false;
        return;
    }
    char text[64];
    std::snprintf(text, sizeof text, "^!100,%d,%d$", app.dspBank, app.dspStep);
    SendText(d, text);
    ReachMoment(d, Moment::DspProgress);
    if (++app.dspStep > kDspLastStep) {
        app.dspStep = 0;
        ++app.dspBank;
    }
    app.dspNextMs = NowMs() + o.dspStepMs;
}

double NextDspMs(const Device& d)
{
    return d.app.dspRunning ? d.app.dspNextMs : -1;
}

}  // namespace tlxsim
