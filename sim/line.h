// tlxsim: the line between the updater and the device.
//
// The device sits on the master side of a pseudo-terminal pair. Every byte
// from the updater is read as soon as it arrives, together with the line
// rate the updater has set on the pair, and goes to the side of the device
// that is running. Bytes at the wrong rate are line noise. What the device
// sends waits in a timed queue; each byte is judged against the updater's
// rate when it goes. With pacing, bytes move one per byte time (ten bits)
// in both directions on an absolute schedule: each byte's frame follows the
// one before it in its burst, whenever the simulator got round to it, so a
// late wake-up never adds up; a byte reaches the updater at the end of its
// frame. Random noise may flip a bit or lose a byte. The line measures
// nothing itself: it tells the measuring record (measure.h) what went out
// and what came in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace tlxsim {

struct Device;

// A byte the device sends, and when.
struct Outgoing {
    double dueMs;
    uint8_t byte;
    bool endsBurst;    // last byte of a reply: the next reply pays the latency again
};

// A byte from the updater, handed to the device when a UART would have
// delivered it, at the rate it came at.
struct Inbound {
    double dueMs;
    uint8_t byte;
    int baud;
};

struct Line {
    // The pseudo-terminal pair, and what names it outside.
    int master = -1;
    int slaveKeep = -1;           // held open so that the pair survives the updater's closes
    std::string slavePath;
    bool linkMade = false;        // --link created by this run

    // The cable.
    bool unplugged = false;
    bool unplugRequested = false; // goes once the queue is empty
    double unplugAtMs = -1;

    // Bytes in flight.
    std::deque<Outgoing> out;
    double outSlotMs = 0;         // paced: the earliest start of the next frame out
    bool burstStarted = false;    // a reply's first byte has gone
    std::deque<Inbound> in;
    double lastInDueMs = 0;

    // Noise: bytes at the wrong rate, and random flips and losses.
    std::mt19937 noise;
    int noiseIn = 0;
    int noiseOut = 0;
    long flipped = 0;
    long dropped = 0;

    // Paced: while a received byte is handled, the time it reached the
    // device on the wire (its frame's end), which the device's reply is
    // timed from; -1 otherwise (the reply is timed from now). A late
    // wake-up of the simulator therefore never adds to the line's time.
    double eventMs = -1;
};

// Milliseconds on a monotonic clock since the simulator started.
double NowMs();

// Creates the pseudo-terminal pair, the link and the pty file, then prints
// the slave path. Returns 0, or 2 after a message; what was opened is
// closed by CloseLine.
int OpenLine(Device& d);

// Removes the link if it still points to this simulator's pty, and closes
// the pair.
void CloseLine(Device& d);

// Pulls the cable: the queue is emptied, the pair closed and a report
// asked for. Nothing more goes or comes.
void Unplug(Device& d, const char* why);

// Puts the cable back: a new pseudo-terminal pair (another slave path, as
// an adapter that comes back under another name), the link and the pty
// file made again for it, its path printed. Returns as OpenLine.
int PutBackLine(Device& d);

// The rate the updater has set on the pair (0 when unknown), and the rate
// the running side of the device listens at.
int LineBaud(const Device& d);
int ListeningBaud(const Device& d);

// Queues bytes to send after `delayMs` plus the line's latency, behind what
// is already queued. Nothing is queued from a silent device or an
// unplugged line.
void Send(Device& d, const std::vector<uint8_t>& bytes, double delayMs = 0);
void SendText(Device& d, const std::string& text, double delayMs = 0);

// Writes the queued bytes that are due; the time the next one is due
// (-1: none queued).
void FlushOut(Device& d);
double NextOutMs(const Device& d);

// Takes bytes read from the pair; with pacing they are queued and handed on
// by TakeInbound when due.
void OnRead(Device& d, const uint8_t* bytes, size_t count);
void TakeInbound(Device& d);

}  // namespace tlxsim
