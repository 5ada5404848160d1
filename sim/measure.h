// tlxsim: the measuring record: what the download phase looked like on the
// wire. The line moves bytes and tells this record through its hooks what
// went out and what came in, and when; the boot loader tells it where the
// phase starts and ends; the report reads it. Nothing here moves a byte or
// changes a time on the line, so a change to how the line paces cannot
// change what is measured without passing through these hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tlxsim {

// The download phase on the wire: from the first byte of the first
// "^BOOTL$" (or the download start, when there was none) to the reset.
struct DownloadPhase {
    double startMs = -1;
    double endMs = -1;
    bool startPending = false;    // started on a '^'; confirmed when the command is complete
    long bytesIn19200 = 0;
    long bytesIn115200 = 0;
    long bytesOut19200 = 0;
    long bytesOut115200 = 0;
    long turnarounds = 0;         // replies started while nothing was queued
    // Each turnaround's reaction, in ms: the updater's (the device's last
    // byte of a reply reached it, to its next byte arriving) and the
    // device's (the updater's last byte reached it, to the first byte of
    // its reply starting on the wire, latency included).
    std::vector<double> hostReactionsMs;
    std::vector<double> deviceReactionsMs;
};

struct Measure {
    // "^BOOTL$" as it appears on the line, whatever side of the device runs
    // and at whatever rate it came.
    size_t bootMatch = 0;
    int bootCommands19200 = 0;
    int bootCommandsOther = 0;

    DownloadPhase phase;
    // Turnarounds being timed: when the device's last reply byte reached
    // the updater, and when the updater's last byte reached the device.
    bool awaitingHost = false;
    double deviceDoneMs = 0;
    bool awaitingDevice = false;
    double hostDoneMs = 0;
};

// True between the start and the end of the download phase.
bool InPhase(const Measure& m);

// The boot loader's marks: the download start's packet (when no
// "^BOOTL$" started the phase before it) and the reset packet, at the
// time the packet came.
void MarkPhaseStart(Measure& m, double atMs);
void MarkPhaseEnd(Measure& m, double atMs);

// Bytes from the updater were read from the pair at `nowMs` (before any
// pacing): the updater's reaction ends here.
void MeasureArrival(Measure& m, double nowMs);

// A byte from the updater reached the device at `baud`, as sent (before
// any garbling), at `reachedMs` on the wire; `nowMs` is the clock now.
// `deviceInBoot`: the boot loader was listening; `delivered`: the device
// took it (false: dropped for its rate).
void MeasureByteIn(Measure& m, uint8_t byte, int baud, bool deviceInBoot, bool delivered, double reachedMs,
                   double nowMs);

// A reply was queued; `queueWasEmpty`: nothing was waiting before it.
void MeasureReply(Measure& m, bool queueWasEmpty);

// A byte of the device went on the wire at `listeningBaud`: its frame
// started at `startMs` and reached the updater at `arrivalMs`; `wroteMs`
// is the clock right after the write (when `written`). `firstOfReply`: no byte of its reply went
// before it; `endsReply`: the last one; `written`: it left the device
// (false: dropped for its rate, lost to noise, or the write failed).
void MeasureByteOut(Measure& m, bool firstOfReply, bool endsReply, bool written, int listeningBaud, double startMs,
                    double arrivalMs, double wroteMs);

// The cable was put back: a command half seen on the old pair is gone.
void ForgetPartialCommand(Measure& m);

}  // namespace tlxsim
