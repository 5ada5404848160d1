// Serial link: the one serial port of the process, its line settings,
// bounded reads and writes.
//
// Every exchange with the device goes through these operations; no other
// layer touches the platform's serial interface. The platform backend
// (port_posix.cpp, port_win32.cpp, or the test fake) defines `SerialPort`
// and the operations marked [backend]; port_common.cpp builds the rest on
// them, with the clock and pauses of platform/clock.h.
//
// Result codes of this layer: 1 for success and 0 for failure, or a byte
// count (0 for nothing or failure). Nothing here retries; the layers above
// decide what a failure means. Nothing here allocates memory.
//
// Line settings made by OpenPort: the caller's baud rate, 8 data bits,
// no XON/XOFF in either direction, no CTS or DSR output handshake, DTR
// raised while the port is open; parity, stop bits and the RTS line are
// left as the port reports them when it is opened. No byte is translated
// on the way in or out.
//
// Waits: a read waits at most kFirstByteWaitMs for its first byte; once a
// byte has arrived it returns at its count or when more than kByteGapMs
// pass without another. A write returns when its bytes have been handed to
// the line, and gives up after kTransferWaitMs.
#pragma once

#include "platform/clock.h"

#include <cstdint>

// The one port object of the process. Its layout belongs to the backend;
// the rest of the program holds it only by address.
struct SerialPort;
extern SerialPort gSerialPort;

// How long one read waits for its first byte, and one write for its bytes
// to reach the line.
constexpr int kTransferWaitMs = 4000;
constexpr int kFirstByteWaitMs = kTransferWaitMs;
// Once a read has a byte, a pause of more than this between two bytes ends it.
constexpr int kByteGapMs = 10;

// Opens COM`portNumber` (the callers pass 1 to 99) for exclusive
// reading and writing at `baud` with the line settings above. The port's
// own settings as found are kept and put back when it is closed, and on the
// ways out through a signal (RestorePortOnSignal).
// Returns 1 when open, 0 when it failed: no such port, a port that another
// program holds, a device that is the user's own terminal (the process's
// controlling terminal or the device of its standard input, output or
// error), the kernel's console, or a line setting the port refused. A
// failure leaves nothing open, changes nothing on the device and prints
// nothing; gPortFailure (below) says why.
// When the port is already open: prints "Com%d already open!\n" with
// `portNumber`, keeps the port and its settings as they are (the requested
// rate is not applied) and returns 1.
int OpenPort(SerialPort* port, unsigned portNumber, int baud);

// [backend] OpenPort of a port that is not open: the same contract but
// the first case. On failure it fills gPortFailure.
int OpenPortDevice(SerialPort* port, unsigned portNumber, int baud);

// Why the last OpenPort could not use its port, for the caller's report to
// the user. Values of PortOpenFailure's `reason`:
enum PortFailureReason : int {
    kPortFailureNone = 0,       // the last OpenPort succeeded, or none has run
    kPortNotThere = 1,          // the number names no port: past the end of the
                                // port list, an empty entry, not among the
                                // system's ports (Windows: no such COM port)
    kPortNoSuchDevice = 2,      // a device path the user named does not exist
    kPortNoPermission = 3,      // the user may not open the device; groupName
                                // holds the group that owns it (empty: unknown)
    kPortHeld = 4,              // another program has the device open or locked;
                                // holderPid and holderName when it can be seen
    kPortUsersTerminal = 5,     // the device is the user's own terminal
    kPortKernelConsole = 6,     // the device is the kernel's console
    kPortNotSerial = 7,         // the path is not a terminal device
    kPortSettingsRefused = 8,   // the device refused the line settings
    kPortOtherError = 9,        // anything else; systemError says what
};

// Capacities of the texts of a PortOpenFailure, NUL included.
constexpr int kFailureNameCapacity = 64;
constexpr int kFailurePathCapacity = 256;

// One fixed-size record: OpenPort clears it (reason kPortFailureNone, texts
// empty) before each open of a closed port, and the backend fills it when
// the open fails. Texts come from the system (file names, process names,
// group names) and may hold any byte: print them through a printable copy.
struct PortOpenFailure {
    int reason;                               // a PortFailureReason
    int systemError;                          // errno or GetLastError of the failing call; 0 when none
    int holderPid;                            // kPortHeld: the holder's process id; 0 when not seen
    char holderName[kFailureNameCapacity];    // kPortHeld: its name; empty when not seen
    char groupName[kFailureNameCapacity];     // kPortNoPermission: the device's group; empty when unknown
    char path[kFailurePathCapacity];          // the device path tried; empty when there is none
};
extern PortOpenFailure gPortFailure;

// Copies `text` into `out` (`capacity` bytes), cut to fit and terminated;
// a null `text` gives an empty one. For the backends filling gPortFailure.
void CopyFailureText(const char* text, char* out, int capacity);

// [backend] 1 while the port is open and usable, 0 otherwise.
int PortIsOpen(const SerialPort* port);

// [backend] Switches the open port to `baud`, 8 data bits; nothing else
// changes. Returns 1 when done; 0 when the port is not open, or when the
// platform refused the rate, in which case the port has been closed and
// stays closed until it is opened again.
int SetBaudRate(SerialPort* port, int baud);

// [backend] Closes the port if it is open, after putting back its own
// settings as OpenPort found them; on a closed port it makes no platform
// call. Always returns 1; the port is closed afterwards.
int ClosePort(SerialPort* port);

// [backend] For a handler of a signal that ends the process: puts the
// port's own settings back as ClosePort does, using only calls that are safe
// in a signal handler, and changes nothing in `port`. Works from the moment
// OpenPort begins to change the port (its settings as found are recorded
// first) until ClosePort has put them back; does nothing when the port is
// closed. OpenPort gives it to platform/process.h's handlers.
void RestorePortOnSignal(const SerialPort* port);

// Writes `count` bytes and returns once they have been handed to the line
// (the driver's output queue is empty), or after kTransferWaitMs: the
// backend's HandToDriver, then WaitOutputDrained.
// Returns the number of bytes written: `count` on success, fewer or 0 when
// the port is closed, the write cannot start, the port has gone away, or
// the bytes did not leave within kTransferWaitMs. A write that gave up has
// been cancelled and will not touch `bytes` after it returns.
int WriteBytes(SerialPort* port, const void* bytes, int count);

// [backend] The first half of WriteBytes on an open port and a count of 1
// or more: hands the `count` bytes to the driver within kTransferWaitMs of
// the ClockNow reading `startMs`. Returns `count` when all of them were
// taken; otherwise fewer (the backend's own count, 0 when it discarded
// them), and the write is over: it will not touch `bytes` any more.
int HandToDriver(SerialPort* port, const void* bytes, int count, uint32_t startMs);

// [backend] Bytes waiting in the driver's output queue, not yet on the
// line; 0 when it is empty or cannot be asked about.
int QueuedOutputBytes(SerialPort* port);

// [backend] Throws away the bytes in the driver's output queue.
void DiscardOutput(SerialPort* port);

// [backend] The rate the open port is set to (0 when closed).
int PortBaud(const SerialPort* port);

// How often the output queue is looked at once only its last byte is left:
// a USB adapter's driver counts the bytes of a transfer in flight for a
// fraction of a millisecond after they have left.
constexpr int kDrainPollUs = 50;

// Waits until the port's output queue is empty or kTransferWaitMs have
// passed since the ClockNowUs reading `startUs`. Each pause lasts as long
// as all but the last queued byte take on the wire (10 bit times each), at
// least kDrainPollUs and never past the bound; there is no millisecond
// floor. Returns 1 when the queue emptied; on time-out the queue is
// discarded and 0 returned.
int WaitOutputDrained(SerialPort* port, uint64_t startUs);

// [backend] Reads up to `count` bytes into `buffer` (bytes that arrived
// before the call count too). Returns as soon as `count` bytes are in; once
// at least one byte has arrived, returns with the bytes so far when more
// than kByteGapMs pass without another; when no byte arrives, returns 0
// after kFirstByteWaitMs. Returns 0 at once when the port is closed, when
// `count` is 0 or less, or when the port has gone away (device unplugged).
// Never delivers more than `count` bytes, and never touches `buffer` after
// it returns.
int ReadBytes(SerialPort* port, void* buffer, int count);

// [backend] Number of received bytes waiting to be read; 0 when none,
// when the port is closed, or when the query fails.
int BytesAvailable(SerialPort* port);

// What WaitForPortOrKeys saw, as bits of its result.
constexpr int kPortHasBytes = 1;
constexpr int kKeyMayWait = 2;

// [backend] Pauses about `durationMs` ms while watching the port and the
// keyboard, and returns the bits of what may be waiting: a clear bit means
// nothing of that kind came during the pause; a set bit that the caller
// should ask (BytesAvailable, KeyWaiting). The pause lasts its whole
// duration whatever comes, as a plain pause would, so what arrives within
// it is taken together afterwards. A backend that cannot watch both returns
// both bits. A port that has hung up counts as nothing waiting.
int WaitForPortOrKeys(SerialPort* port, int durationMs);

// Reads `count` bytes with repeated ReadBytes until they are all in or more
// than `budgetMs` have passed since the call began. The budget is looked at
// only between reads, and one ReadBytes may wait kFirstByteWaitMs for a
// first byte: on a silent line a 1-byte read with a 2000 ms budget returns 0
// after about 4000 ms. A count of 0 or less returns 0 without reading.
// Returns the number of bytes read, 0 to `count`.
int ReadWithDeadline(SerialPort* port, void* buffer, int count, int budgetMs);

// The budget for the next read of an exchange that must end `limitMs`
// after the ClockNow reading `startMs`: `budgetMs`, or what is left of the
// limit when that is less (0 when exactly nothing is left, so that the
// read still waits its one read wait); -1 when more than `limitMs` have
// passed, and nothing more is to be read. A `limitMs` below 0 is no limit:
// `budgetMs` is returned as it is. Looked at between reads, such a limit
// leaves the times on a silent line as they are, and ends an exchange that
// keeps receiving bytes at most one read wait (kFirstByteWaitMs) after it.
int BudgetWithinLimit(int budgetMs, uint32_t startMs, int limitMs);

// Most bytes one DrainInput discards: a device that never stops sending
// cannot hold it.
constexpr int kDrainLimitBytes = 65536;

// Discards every received byte that is waiting on the one port, asking
// BytesAvailable again after each byte. Stops when nothing is waiting, a
// read delivers nothing, or kDrainLimitBytes have been discarded.
void DrainInput();
