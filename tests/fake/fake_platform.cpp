// Fake serial port, clock and console; see fake.h.
#include "fake.h"

#include "platform/console.h"
#include "platform/power.h"
#include "protocol/device_info.h"
#include "protocol/update_state.h"
#include "serial/serial.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <map>
#include <set>

// Port record for the fake: every port function treats `open == 1` as open, and `baud` is only
// read while it is open.
struct SerialPort {
    int open;
    int baud;
};

// The one port the program uses; Reset sets it back to closed with no rate.
SerialPort gSerialPort = {0, 0};

namespace fake {
namespace {

// A byte waiting for ReadBytes, with the millisecond on the fake clock at which it arrives.
struct Incoming {
    uint32_t atMs;
    uint8_t value;
};

// The output queue of a USB serial adapter's driver after one write: the
// bytes leave at the line's rate from the write on, and the last one stays
// counted for `holdUs` more (the transfer in flight).
struct AdapterQueue {
    bool modelled = false;
    uint32_t holdUs = 0;
    uint64_t writeUs = 0;    // when the last write was handed over
    int bytes = 0;           // its size
    int baud = 0;            // the rate it goes at
};

// All of the fake's state lives in one static instance returned by State(), and Reset replaces it
// whole, so no setting carries over from one test to the next.
struct FakeState {
    uint32_t nowMs = 0;
    uint32_t subMsUs = 0;    // microseconds past nowMs, 0 to 999
    AdapterQueue adapter;
    std::vector<SentByte> sent;
    // Index into `sent` of the first byte TakeSent has not yet returned.
    size_t taken = 0;
    std::vector<int> writeSizes;
    std::deque<Incoming> incoming;
    Responder responder;
    int openedPort = 0;
    std::vector<int> baudChanges;
    std::set<unsigned> missing;
    // OpenPortDevice checks `failures` before `missing`, so a port with an entry in both fails
    // with the stored failure.
    std::map<unsigned, PortOpenFailure> failures;
    std::vector<int> awakeRequests;
    std::string diagnostics;
    // 1-based number of the SetBaudRate call that fails. Calls on a closed port are not counted,
    // and 0 never matches because the count is at least 1 once checked.
    int failSetBaudCall = 0;
    int setBaudCalls = 0;
    // 1-based number of the HandToDriver call that moves only `failWriteReported` bytes. Writes
    // made while gone or stalled still count.
    int failWriteCall = 0;
    int failWriteReported = 0;
    int writeCalls = 0;
    // Extra count that BytesAvailable adds to its answer, whatever is queued.
    int overstate = 0;
    bool gone = false;          // DeviceGone
    bool stalled = false;       // StallOutput
    int stalledBytes = 0;       // written while stalled, not yet discarded
    // Added to the clock after each write that reaches the line.
    uint32_t writeCostMs = 0;
    int platformCalls = 0;
    int pauses = 0;    // PauseUs calls
    std::string output;
    std::deque<int> keys;
};

FakeState& State()
{
    static FakeState state;
    return state;
}

}  // namespace

void Reset()
{
    // Puts back the program's own globals too, so a test starts with no update or device state
    // left over from the last one.
    State() = FakeState();
    gSerialPort = SerialPort{0, 0};
    gUpdateState = UpdateState{};
    gDeviceInfo = DeviceInfo{};
    gPortFailure = PortOpenFailure{};
}

uint32_t Now() { return State().nowMs; }
// AdvanceMs and PauseMs leave `subMsUs` as it is; only SetNow and PauseUs change it.
uint64_t NowUs() { return static_cast<uint64_t>(State().nowMs) * 1000u + State().subMsUs; }

void ModelUsbAdapter(uint32_t holdUs)
{
    State().adapter.modelled = true;
    State().adapter.holdUs = holdUs;
}

uint64_t QueueEmptiedAtUs()
{
    const AdapterQueue& q = State().adapter;
    // With no rate recorded, the queue counts as empty at the moment of the write.
    if (q.baud <= 0)
        return q.writeUs;
    // Each byte costs 10 bits, rounded up. Example: 64 bytes at 115200 give 640000000 / 115200 =
    // 5555.6, so 5556 us on the wire, and `holdUs` is added on top.
    const uint64_t wireUs = (static_cast<uint64_t>(q.bytes) * 10000000u + static_cast<uint64_t>(q.baud) - 1) /
                            static_cast<uint64_t>(q.baud);
    return q.writeUs + wireUs + q.holdUs;
}

int PausesTaken() { return State().pauses; }
void AdvanceMs(uint32_t ms) { State().nowMs += ms; }
void SetNow(uint32_t ms)
{
    State().nowMs = ms;
    State().subMsUs = 0;
}

const std::vector<SentByte>& Sent() { return State().sent; }

std::vector<uint8_t> SentBytes()
{
    std::vector<uint8_t> values;
    for (const SentByte& b : State().sent)
        values.push_back(b.value);
    return values;
}

std::vector<uint8_t> TakeSent()
{
    FakeState& s = State();
    std::vector<uint8_t> values;
    for (size_t i = s.taken; i < s.sent.size(); ++i)
        values.push_back(s.sent[i].value);
    // Moves the mark to the end, so a second call with nothing new returns an empty vector.
    s.taken = s.sent.size();
    return values;
}

const std::vector<int>& WriteSizes() { return State().writeSizes; }

void DeliverAt(uint32_t atMs, const std::vector<uint8_t>& bytes, uint32_t spacingMs)
{
    FakeState& s = State();
    uint32_t at = atMs;
    for (uint8_t b : bytes) {
        // Keep arrival order: a byte never arrives before the one queued ahead of it.
        if (!s.incoming.empty() && static_cast<int32_t>(at - s.incoming.back().atMs) < 0)
            at = s.incoming.back().atMs;
        s.incoming.push_back(Incoming{at, b});
        at += spacingMs;
    }
}

void Deliver(const std::vector<uint8_t>& bytes) { DeliverAt(State().nowMs, bytes, 0); }

void Deliver(const std::string& text)
{
    Deliver(std::vector<uint8_t>(text.begin(), text.end()));
}

size_t PendingCount() { return State().incoming.size(); }
void ClearPending() { State().incoming.clear(); }
void SetResponder(Responder responder) { State().responder = std::move(responder); }

bool IsOpen() { return gSerialPort.open == 1; }
// Reports 0 while closed, even if a rate is still stored.
int Baud() { return gSerialPort.open ? gSerialPort.baud : 0; }
int OpenedPortNumber() { return State().openedPort; }
const std::vector<int>& BaudChanges() { return State().baudChanges; }

void SetPortMissing(unsigned portNumber, bool missing)
{
    if (missing)
        State().missing.insert(portNumber);
    else
        State().missing.erase(portNumber);
}

void SetPortFailure(unsigned portNumber, const PortOpenFailure& failure)
{
    State().failures[portNumber] = failure;
}

const std::vector<int>& AwakeRequests() { return State().awakeRequests; }
const std::string& Diagnostics() { return State().diagnostics; }

void FailSetBaudCall(int n) { State().failSetBaudCall = n; }

void FailWriteCall(int n, int reported)
{
    State().failWriteCall = n;
    State().failWriteReported = reported;
}

void OverstateAvailable(int extra) { State().overstate = extra; }
void DeviceGone(bool gone) { State().gone = gone; }
void StallOutput(bool stalled) { State().stalled = stalled; }
void SetWriteCostMs(uint32_t ms) { State().writeCostMs = ms; }
int PlatformCalls() { return State().platformCalls; }

const std::string& Output() { return State().output; }

std::string TakeOutput()
{
    std::string out;
    out.swap(State().output);
    return out;
}

void QueueKeys(const std::string& keys)
{
    for (unsigned char c : keys)
        State().keys.push_back(c);
}

void QueueKey(int key) { State().keys.push_back(key); }
size_t KeysLeft() { return State().keys.size(); }

}  // namespace fake

using fake::State;

// --- serial backend --------------------------------------------------------

int OpenPortDevice(SerialPort* port, unsigned portNumber, int baud)
{
    // Counted even when the open fails. Checks run in this order: a stored failure, then a missing
    // port, then the rate.
    ++State().platformCalls;
    const auto failure = State().failures.find(portNumber);
    if (failure != State().failures.end()) {
        gPortFailure = failure->second;
        return 0;
    }
    if (State().missing.count(portNumber) != 0) {
        gPortFailure.reason = kPortNotThere;
        return 0;
    }
    // Only these two rates open; any other fails as refused settings.
    if (baud != 19200 && baud != 115200) {
        gPortFailure.reason = kPortSettingsRefused;
        return 0;
    }
    port->open = 1;
    port->baud = baud;
    State().openedPort = static_cast<int>(portNumber);
    return 1;
}

int SetBaudRate(SerialPort* port, int baud)
{
    // A closed port fails without counting a platform call.
    if (port->open != 1)
        return 0;
    ++State().platformCalls;
    ++State().setBaudCalls;
    // Any failure leaves the port closed with no rate, and the rate is not added to `baudChanges`.
    if (State().setBaudCalls == State().failSetBaudCall || State().gone || (baud != 19200 && baud != 115200)) {
        port->open = 0;
        port->baud = 0;
        return 0;
    }
    port->baud = baud;
    State().baudChanges.push_back(baud);
    return 1;
}

int ClosePort(SerialPort* port)
{
    // Closing an already closed port counts no platform call but still reports success.
    if (port->open == 1)
        ++State().platformCalls;
    port->open = 0;
    port->baud = 0;
    return 1;
}

void RestorePortOnSignal(const SerialPort*)
{
    // The fake has no signals and no settings of its own to put back.
}

int PortIsOpen(const SerialPort* port)
{
    return port->open == 1 ? 1 : 0;
}

int PortBaud(const SerialPort* port)
{
    return port->open == 1 ? port->baud : 0;
}

// The fake's line takes every byte at once: its output queue is empty,
// and the common drain returns at its first look; unless a USB adapter's
// queue is modelled (fake::ModelUsbAdapter).
int QueuedOutputBytes(SerialPort*)
{
    // A gone device reports an empty queue. Stalled bytes stay counted until DiscardOutput.
    if (State().gone)
        return 0;
    if (State().stalledBytes > 0)
        return State().stalledBytes;
    const fake::AdapterQueue& q = State().adapter;
    if (!q.modelled || q.bytes <= 0 || q.baud <= 0)
        return 0;
    // Bytes still queued are the write's size minus those the rate has sent since. Example: 64
    // bytes at 115200, checked 2000 us after the write: 2000 * 115200 / 10000000 = 23 sent, so 41
    // left.
    const uint64_t passedUs = fake::NowUs() - q.writeUs;
    const uint64_t left = static_cast<uint64_t>(q.bytes) - passedUs * static_cast<uint64_t>(q.baud) / 10000000u;
    // While the bytes are still on the wire, the remaining count is reported.
    if (passedUs < fake::QueueEmptiedAtUs() - q.writeUs - q.holdUs)
        return static_cast<int>(left);
    // During `holdUs` after the wire time, the last byte stays counted as 1; after that the queue
    // is 0.
    return passedUs < fake::QueueEmptiedAtUs() - q.writeUs ? 1 : 0;
}

void DiscardOutput(SerialPort*)
{
    State().stalledBytes = 0;
    State().adapter.bytes = 0;
}

int HandToDriver(SerialPort* port, const void* bytes, int count, uint32_t)
{
    fake::FakeState& s = State();
    // Recorded before the gone and stalled checks, so every write, even a failed one, restarts the
    // modelled queue.
    s.adapter.writeUs = fake::NowUs();
    s.adapter.bytes = count;
    s.adapter.baud = port->baud;
    ++s.platformCalls;
    ++s.writeCalls;
    if (s.gone)
        return 0;
    // Stalled bytes are accepted but never reach `sent` or the responder.
    if (s.stalled) {
        s.stalledBytes += count;
        return count;
    }
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    int reported = count;
    int onLine = count;
    // On the chosen call the reported count is clamped to 0..count, and only that many bytes are
    // recorded. Example: count 64 with reported 10 records 10 bytes and returns 10.
    if (s.writeCalls == s.failWriteCall) {
        reported = std::min(std::max(s.failWriteReported, 0), count);
        onLine = reported;
    }
    const uint32_t startMs = s.nowMs;
    for (int i = 0; i < onLine; ++i)
        s.sent.push_back(fake::SentByte{data[i], port->baud, startMs});
    s.writeSizes.push_back(onLine);
    // The clock moves before the responder runs, so a reply it delivers at Now() arrives after the
    // write's cost.
    s.nowMs += s.writeCostMs;
    if (onLine > 0 && s.responder)
        s.responder(data, onLine, port->baud);
    return reported;
}

int ReadBytes(SerialPort* port, void* buffer, int count)
{
    if (port->open != 1 || count <= 0)
        return 0;
    fake::FakeState& s = State();
    ++s.platformCalls;
    if (s.gone)
        return 0;
    const uint32_t startMs = s.nowMs;
    auto arrivedBy = [](uint32_t atMs, uint32_t limitMs) { return static_cast<int32_t>(atMs - limitMs) <= 0; };
    // With nothing arriving within the first-byte wait, the whole wait passes on the clock and 0
    // is returned.
    if (s.incoming.empty() || !arrivedBy(s.incoming.front().atMs, startMs + kFirstByteWaitMs)) {
        s.nowMs = startMs + kFirstByteWaitMs;
        return 0;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    int got = 0;
    uint32_t lastMs = startMs;
    while (got < count && !s.incoming.empty()) {
        const fake::Incoming next = s.incoming.front();
        // Bytes that arrived before the read began count as arriving at its start.
        const uint32_t arrival = arrivedBy(next.atMs, startMs) ? startMs : next.atMs;
        // The read stops at the first later byte whose arrival comes more than kByteGapMs after
        // the previous one.
        if (got > 0 && !arrivedBy(arrival, lastMs + kByteGapMs))
            break;
        out[got++] = next.value;
        lastMs = arrivedBy(arrival, lastMs) ? lastMs : arrival;
        s.incoming.pop_front();
    }
    // A full read leaves the clock at the last byte. A short one leaves it just past the gap
    // timeout, as if the reader had waited that long.
    s.nowMs = got == count ? lastMs : lastMs + kByteGapMs + 1;
    return got;
}

int BytesAvailable(SerialPort* port)
{
    if (port->open != 1)
        return 0;
    fake::FakeState& s = State();
    ++s.platformCalls;
    if (s.gone)
        return 0;
    int waiting = 0;
    for (const fake::Incoming& b : s.incoming) {
        // `incoming` is kept in arrival order, so counting stops at the first byte that has not
        // yet arrived.
        if (static_cast<int32_t>(b.atMs - s.nowMs) > 0)
            break;
        ++waiting;
    }
    return waiting + s.overstate;
}

int WaitForPortOrKeys(SerialPort*, int durationMs)
{
    PauseMs(durationMs);
    // Always reports both bits after the full pause.
    return kPortHasBytes | kKeyMayWait;
}

uint32_t ClockNow()
{
    return State().nowMs;
}

void PauseMs(int durationMs)
{
    if (durationMs > 0)
        State().nowMs += static_cast<uint32_t>(durationMs);
}

uint64_t ClockNowUs()
{
    return fake::NowUs();
}

void PauseUs(int durationUs)
{
    if (durationUs <= 0)
        return;
    fake::FakeState& s = State();
    ++s.pauses;
    // Sub-millisecond remainders carry between calls. Example: 700 us already past plus a 500 us
    // pause gives 1200, so the clock gains 1 ms and 200 us remain.
    const uint32_t total = s.subMsUs + static_cast<uint32_t>(durationUs);
    s.nowMs += total / 1000u;
    s.subMsUs = total % 1000u;
}

// --- console backend ---------------------------------------------------------

void ConsoleStart() {}

void RestoreConsole() {}

void Print(const char* format, ...)
{
    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    // vsnprintf returns the full length it wanted, so the append is clipped to what fits in the
    // buffer without its terminator.
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length > 0)
        State().output.append(text, std::min(static_cast<size_t>(length), sizeof text - 1));
}

void PrintDiagnostic(const char* format, ...)
{
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length > 0)
        State().diagnostics.append(text, std::min(static_cast<size_t>(length), sizeof text - 1));
    // The newline is added even when the formatted text is empty.
    State().diagnostics += '\n';
}

// --- power backend ---------------------------------------------------------

void KeepSystemAwake(int awake)
{
    State().awakeRequests.push_back(awake);
}

int KeyWaitDescriptor()
{
    return -1;
}

int KeyWaiting()
{
    return State().keys.empty() ? 0 : 1;
}

int ReadKey()
{
    fake::FakeState& s = State();
    // Once the queued keys run out, every later call returns kNoMoreKeys.
    if (s.keys.empty())
        return kNoMoreKeys;
    const int key = s.keys.front();
    s.keys.pop_front();
    return key;
}

void EndProcess(int status)
{
    // Throws instead of ending the process, so a test can catch ProcessEnded and check the status.
    throw fake::ProcessEnded{status};
}
