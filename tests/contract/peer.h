// The device behind COM1 for the serial backend's contract cases.
//
// The same cases run against every backend of the port: the fake (virtual
// time, scripted far end), the POSIX backend on a pseudo-terminal and the
// Win32 backend under Wine. Each build links one implementation of these
// functions (peer_fake.cpp, peer_pty.cpp, peer_wine.cpp), which plays the
// device at the far end of the line and tells what the far end sees.
//
// Waits in the cases are made with PauseMs and measured with ClockNow, so
// they run on the fake's virtual clock and on real time alike.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace peer {

using Bytes = std::vector<unsigned char>;

// --- the device ------------------------------------------------------------

// A fresh device behind COM1, nothing sent or received yet; COM1 is the
// only port there is. Called at the start of every case, and again to put
// a new device behind COM1 after one went away.
void Start();
// Lets the device go at the end of a case (the port is closed by then).
void Stop();

// Sends `bytes` to the port now, or `afterMs` ms from now without waiting.
void Send(const Bytes& bytes);
void SendAfterMs(int afterMs, const Bytes& bytes);
// Up to `count` bytes the port sent, waiting at most `timeoutMs` for them.
Bytes Receive(size_t count, int timeoutMs);
// Reads and drops everything the port has sent; returns how many bytes.
int Drain();

// COM1 leads nowhere / to the device again (a port that does not exist).
void Unplug();
void Plug();
// The device goes away while the port is open (a cable or adapter pulled).
void HangUp();
// Makes the next rate change on the open port fail the way it fails on
// this platform; returns the rate the case should ask for.
int PrepareFailingRateChange();
// A working device behind COM1 again after HangUp or a failed rate change:
// the same one where it is still there, so that a case sees whether the
// port let it go.
void Recover();

// Nobody takes bytes off the line: what the port writes stays queued.
void StallLine();

// Another program takes COM1 as that platform's programs do. Returns
// true when it got the port; Release lets it go again.
bool Hold();
void Release();

// --- what the far end sees ---------------------------------------------------

// The line as the device side sees it: rates in baud, data bits, and flags
// 1 (set) or 0 (clear). -1 where the far end cannot tell.
struct LineSettings {
    int ispeed;
    int ospeed;
    int csize;
    int parenb, parodd, cstopb, inpck, ignpar;
    int ixon, ixoff, icrnl, istrip, crtscts;
    int opost, icanon, echo, isig;
};
LineSettings Line();
// Sets parity, two stop bits, XON/XOFF both ways, RTS/CTS and CR-to-NL on
// the line before the port is opened.
void PresetAwkwardLine();

// --- the program's side ----------------------------------------------------

// Starts catching what the program prints; CaughtOutput returns it and stops.
void CatchOutput();
std::string CaughtOutput();

// --- what a peer cannot show ---------------------------------------------

enum class Shows {
    kVirtualTime,     // time is the fake's: durations are exact
    kLineFlags,       // the far end sees the line's flags, not only its rate
    kHolding,         // another program can hold the port (and be kept out)
};
// nullptr when this peer shows `what`; otherwise why it cannot.
const char* CannotShow(Shows what);

}  // namespace peer
