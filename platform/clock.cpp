// Clock operations that are the same on every platform; see clock.h.
#include "platform/clock.h"

bool HasElapsed(uint32_t startMs, uint32_t durationMs)
{
    const uint32_t passedMs = ClockNow() - startMs;
    return passedMs > durationMs;
}
