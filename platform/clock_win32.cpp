// The clock and pauses on Windows: the performance counter and Sleep; see
// clock.h.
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

}  // namespace

uint32_t ClockNow()
{
    LARGE_INTEGER now;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    const long long ticks = now.QuadPart - kProgramStart.QuadPart;
    return static_cast<uint32_t>(ticks / frequency.QuadPart * 1000 + ticks % frequency.QuadPart * 1000 / frequency.QuadPart);
}

void PauseMs(int durationMs)
{
    if (durationMs > 0)
        Sleep(static_cast<DWORD>(durationMs));
}
