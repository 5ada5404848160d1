// tlxsim: the measuring record of the download phase.
#include "measure.h"

#include "codes.h"

#include <algorithm>

namespace tlxsim {

bool InPhase(const Measure& m)
{
    return m.phase.startMs >= 0 && m.phase.endMs < 0;
}

void MarkPhaseStart(Measure& m, double atMs)
{
    if (m.phase.startMs < 0)
        m.phase.startMs = atMs;
}

void MarkPhaseEnd(Measure& m, double atMs)
{
    if (InPhase(m))
        m.phase.endMs = atMs;
}

void MeasureArrival(Measure& m, double nowMs)
{
    if (m.awaitingHost && InPhase(m)) {
        m.phase.hostReactionsMs.push_back(nowMs - m.deviceDoneMs);
        m.awaitingHost = false;
    }
}

// Counts "^BOOTL$" on the line; its first '^' starts the download phase
// (unless the boot loader already listens), which is taken back when the
// command does not complete.
void CountBootCommand(Measure& m, uint8_t b, int baud, bool deviceInBoot, double nowMs)
{
    DownloadPhase& phase = m.phase;
    m.bootMatch = (b == static_cast<uint8_t>(kBootCommand[m.bootMatch])) ? m.bootMatch + 1
                                                                           : (b == kMessageStart ? 1 : 0);
    if (m.bootMatch == 1 && phase.startMs < 0 && !deviceInBoot) {
        phase.startMs = nowMs;
        phase.startPending = true;
    }
    if (m.bootMatch == 0 && phase.startPending) {
        phase.startPending = false;
        phase.startMs = -1;
        phase.bytesIn19200 = phase.bytesIn115200 = 0;
    }
    if (m.bootMatch == kBootCommandLength) {
        phase.startPending = false;
        m.bootMatch = 0;
        if (baud == kAppBaud)
            ++m.bootCommands19200;
        else
            ++m.bootCommandsOther;
    }
}

void MeasureByteIn(Measure& m, uint8_t byte, int baud, bool deviceInBoot, bool delivered, double reachedMs,
                   double nowMs)
{
    CountBootCommand(m, byte, baud, deviceInBoot, nowMs);
    if (!InPhase(m))
        return;
    (baud == kAppBaud ? m.phase.bytesIn19200 : m.phase.bytesIn115200)++;
    if (delivered) {
        m.awaitingDevice = true;
        m.hostDoneMs = reachedMs;
    }
}

void MeasureReply(Measure& m, bool queueWasEmpty)
{
    if (InPhase(m) && queueWasEmpty)
        ++m.phase.turnarounds;
}

void MeasureByteOut(Measure& m, bool firstOfReply, bool endsReply, bool written, int listeningBaud, double startMs,
                    double arrivalMs, double wroteMs)
{
    if (!InPhase(m))
        return;
    if (firstOfReply && m.awaitingDevice) {
        m.phase.deviceReactionsMs.push_back(startMs - m.hostDoneMs);
        m.awaitingDevice = false;
    }
    if (!written)
        return;
    // The updater's reaction is timed from when the reply's last byte
    // really reached it: a late wake-up of the simulator is not the
    // updater's, and neither is the log line written after the byte.
    if (endsReply) {
        m.awaitingHost = true;
        m.deviceDoneMs = std::max(arrivalMs, wroteMs);
    }
    (listeningBaud == kAppBaud ? m.phase.bytesOut19200 : m.phase.bytesOut115200)++;
}

void ForgetPartialCommand(Measure& m)
{
    m.bootMatch = 0;
}

}  // namespace tlxsim
