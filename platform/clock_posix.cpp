// The clock and pauses on POSIX systems: the monotonic clock and
// nanosleep; see clock.h.
#include "platform/clock.h"

#include <time.h>

#include <cerrno>
#include <chrono>

namespace {

const auto kProgramStart = std::chrono::steady_clock::now();

}  // namespace

uint32_t ClockNow()
{
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now() - kProgramStart).count());
}

void PauseMs(int durationMs)
{
    if (durationMs <= 0)
        return;
    struct timespec left = {durationMs / 1000, static_cast<long>(durationMs % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
