// Operations of the serial link that are the same on every platform, built
// on the backend's operations and the clock.
#include "serial/serial.h"

#include "platform/console.h"

int OpenPort(SerialPort* port, unsigned portNumber, int baud)
{
    if (PortIsOpen(port)) {
        Print("Com%d already open!\n", static_cast<int>(portNumber));
        return 1;
    }
    return OpenPortDevice(port, portNumber, baud);
}

int WriteBytes(SerialPort* port, const void* bytes, int count)
{
    if (!PortIsOpen(port) || count <= 0)
        return 0;
    const uint32_t startMs = ClockNow();
    const int written = HandToDriver(port, bytes, count, startMs);
    if (written != count)
        return written;
    return WaitOutputDrained(port, startMs) ? count : 0;
}

int WaitOutputDrained(SerialPort* port, uint32_t startMs)
{
    for (;;) {
        const int queued = QueuedOutputBytes(port);
        if (queued <= 0)
            return 1;
        const uint32_t passedMs = ClockNow() - startMs;
        if (passedMs >= static_cast<uint32_t>(kTransferWaitMs)) {
            DiscardOutput(port);
            return 0;
        }
        const uint32_t leftMs = static_cast<uint32_t>(kTransferWaitMs) - passedMs;
        const int baud = PortBaud(port);
        uint32_t waitMs = baud > 0 ? static_cast<uint32_t>(queued) * 10000u / static_cast<uint32_t>(baud) : 1u;
        if (waitMs < 1)
            waitMs = 1;
        if (waitMs > leftMs)
            waitMs = leftMs;
        PauseMs(static_cast<int>(waitMs));
    }
}

int ReadWithDeadline(SerialPort* port, void* buffer, int count, int budgetMs)
{
    if (count <= 0)
        return 0;
    unsigned char* next = static_cast<unsigned char*>(buffer);
    const uint32_t startMs = ClockNow();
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
    return count - remaining;
}

void DrainInput()
{
    unsigned char scratch = 0;
    for (int discarded = 0; discarded < kDrainLimitBytes && BytesAvailable(&gSerialPort) != 0; ++discarded) {
        if (ReadBytes(&gSerialPort, &scratch, 1) != 1)
            break;
    }
}
