// The clock and pauses on Windows: the performance counter, Sleep, and for
// pauses below a millisecond a yielding wait on the counter; see clock.h.
//
// Sleep waits in steps of the system timer's period, about 15.6 ms unless
// the process raises the timer resolution; the console backend raises it
// to 1 ms for as long as the program runs (console_win32.cpp).
#include "platform/clock.h"

#include <windows.h>

namespace {

LARGE_INTEGER ProgramStart()
{
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    return start;
}

const LARGE_INTEGER kProgramStart = ProgramStart();

// Counter ticks since the start, converted to `unitsPerSecond`.
unsigned long long Elapsed(long long unitsPerSecond)
{
    LARGE_INTEGER now;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    const long long ticks = now.QuadPart - kProgramStart.QuadPart;
    return static_cast<unsigned long long>(ticks / frequency.QuadPart * unitsPerSecond +
                                           ticks % frequency.QuadPart * unitsPerSecond / frequency.QuadPart);
}

}  // namespace

uint32_t ClockNow()
{
    return static_cast<uint32_t>(Elapsed(1000));
}

uint64_t ClockNowUs()
{
    return Elapsed(1000000);
}

void PauseMs(int durationMs)
{
    if (durationMs > 0)
        Sleep(static_cast<DWORD>(durationMs));
}

void PauseUs(int durationUs)
{
    if (durationUs <= 0)
        return;
    const uint64_t endUs = ClockNowUs() + static_cast<uint64_t>(durationUs);
    // Whole milliseconds sleep; the rest yields the processor until the
    // counter reaches the end (Sleep cannot wait less than a millisecond).
    if (durationUs >= 2000)
        Sleep(static_cast<DWORD>(durationUs / 1000 - 1));
    while (ClockNowUs() < endUs)
        SwitchToThread();
}
