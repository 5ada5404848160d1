// The clock and pauses on POSIX systems: the monotonic clock and
// nanosleep; see clock.h.
#include "platform/clock.h"

#include <time.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>

namespace {

const auto kProgramStart = std::chrono::steady_clock::now();

#if defined(__linux__)
// The output drain pauses for tens of microseconds at a time; the timer
// slack that a process has by default (50 us) lets each of those pauses
// run late by as much again, and every drained write with it. The least
// slack is asked for once, before the first pause; refused, the pauses are
// only that much less precise.
bool TakeAwayTimerSlack()
{
    return prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
}
#else
bool TakeAwayTimerSlack() { return false; }
#endif

// Sleeps for `left`, going on after a signal for what remains of it.
void SleepFor(struct timespec left)
{
    static const bool kFineTimers = TakeAwayTimerSlack();
    (void)kFineTimers;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

uint32_t ClockNow()
{
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now() - kProgramStart).count());
}

uint64_t ClockNowUs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now() - kProgramStart).count());
}

void PauseMs(int durationMs)
{
    if (durationMs > 0)
        SleepFor({durationMs / 1000, static_cast<long>(durationMs % 1000) * 1000000L});
}

void PauseUs(int durationUs)
{
    if (durationUs > 0)
        SleepFor({durationUs / 1000000, static_cast<long>(durationUs % 1000000) * 1000L});
}
