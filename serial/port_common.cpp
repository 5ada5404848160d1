// Operations of the serial link that are the same on every platform, built
// on the backend's operations and the clock.
#include "serial/serial.h"

#include "platform/console.h"

PortOpenFailure gPortFailure = {};

// Copies the text unchanged, with no printable filter, and cuts it to capacity - 1 bytes. A null
// text gives empty `out`.
void CopyFailureText(const char* text, char* out, int capacity)
{
    if (capacity <= 0)
        return;
    int length = 0;
    if (text != nullptr) {
        while (length < capacity - 1 && text[length] != '\0') {
            out[length] = text[length];
            ++length;
        }
    }
    out[length] = '\0';
}

int OpenPort(SerialPort* port, unsigned portNumber, int baud)
{
    // A port that is already open is reported and left as it is, and gPortFailure keeps its
    // earlier contents.
    if (PortIsOpen(port)) {
        Print("Com%d already open!\n", static_cast<int>(portNumber));
        return 1;
    }
    // Cleared before the backend's open, so any failure record afterwards belongs to this attempt
    // alone.
    gPortFailure = PortOpenFailure{};
    return OpenPortDevice(port, portNumber, baud);
}

int WriteBytes(SerialPort* port, const void* bytes, int count)
{
    if (!PortIsOpen(port) || count <= 0)
        return 0;
    const uint64_t startUs = ClockNowUs();
    const int written = HandToDriver(port, bytes, count, ClockNow());
    // A short hand-over is returned as is, without waiting for the output to drain.
    if (written != count)
        return written;
    // A full write counts only once the driver's queue is empty. If the queue does not drain
    // within kTransferWaitMs, the output is discarded and 0 is returned.
    return WaitOutputDrained(port, startUs) ? count : 0;
}

int WaitOutputDrained(SerialPort* port, uint64_t startUs)
{
    const uint64_t limitUs = static_cast<uint64_t>(kTransferWaitMs) * 1000u;
    for (;;) {
        const int queued = QueuedOutputBytes(port);
        if (queued <= 0)
            return 1;
        const uint64_t passedUs = ClockNowUs() - startUs;
        if (passedUs >= limitUs) {
            DiscardOutput(port);
            return 0;
        }
        // Ten bit times a byte: 10,000,000 us per baud.
        const int baud = PortBaud(port);
        // Waits for all but one queued byte to go out. For example, 100 bytes at 19200 baud gives
        // 99 * 10,000,000 / 19200 = 51562 us, then kept between kDrainPollUs and the time left.
        uint64_t waitUs = baud > 0 ? static_cast<uint64_t>(queued - 1) * 10000000u / static_cast<uint64_t>(baud)
                                   : static_cast<uint64_t>(kDrainPollUs);
        if (waitUs < static_cast<uint64_t>(kDrainPollUs))
            waitUs = kDrainPollUs;
        if (waitUs > limitUs - passedUs)
            waitUs = limitUs - passedUs;
        PauseUs(static_cast<int>(waitUs));
    }
}

int ReadWithDeadline(SerialPort* port, void* buffer, int count, int budgetMs)
{
    if (count <= 0)
        return 0;
    unsigned char* next = static_cast<unsigned char*>(buffer);
    const uint32_t startMs = ClockNow();
    // A negative budget is treated as 0.
    const uint32_t budget = budgetMs < 0 ? 0u : static_cast<uint32_t>(budgetMs);
    int remaining = count;
    while (remaining > 0 && !HasElapsed(startMs, budget)) {
        const uint32_t readStartMs = ClockNow();
        const int got = ReadBytes(port, next, remaining);
        if (got <= 0) {
            // A closed or vanished port answers at once; pause so that the
            // rest of the budget is waited out, not spun away.
            if (ClockNow() == readStartMs)
                PauseMs(1);
            continue;
        }
        next += got;
        remaining -= got;
    }
    // Returns the bytes gathered, which is fewer than count when the budget ran out first.
    return count - remaining;
}

int BudgetWithinLimit(int budgetMs, uint32_t startMs, int limitMs)
{
    if (limitMs < 0)
        return budgetMs;
    // One reading of the clock, in the unsigned arithmetic of HasElapsed.
    const uint32_t passed = ClockNow() - startMs;
    // Returns -1 once the limit has passed. Otherwise it returns the smaller of the time left and
    // budgetMs: limit 500, 420 passed, budget 200 gives 80.
    if (passed > static_cast<uint32_t>(limitMs))
        return -1;
    const int left = limitMs - static_cast<int>(passed);
    return left < budgetMs ? left : budgetMs;
}

void DrainInput()
{
    unsigned char scratch = 0;
    // Bounded by kDrainLimitBytes, so a device that keeps sending cannot hold the loop. It also
    // stops at the first read that does not return one byte.
    for (int discarded = 0; discarded < kDrainLimitBytes && BytesAvailable(&gSerialPort) != 0; ++discarded) {
        if (ReadBytes(&gSerialPort, &scratch, 1) != 1)
            break;
    }
}
