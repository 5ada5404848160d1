// How long the drain's shortest pause really takes on this machine: the
// real clock's PauseUs(kDrainPollUs), the pause between two looks at an
// output queue that holds only its last byte. Prints one line for
// bench.py: pauses, median, 90th percentile and longest, in microseconds.
#include "platform/clock.h"
#include "serial/serial.h"

#include <algorithm>
#include <cstdio>
#include <vector>

int main()
{
    constexpr int kPauses = 2000;
    std::vector<uint64_t> tookUs;
    tookUs.reserve(kPauses);
    for (int i = 0; i < kPauses; ++i) {
        const uint64_t startUs = ClockNowUs();
        PauseUs(kDrainPollUs);
        tookUs.push_back(ClockNowUs() - startUs);
    }
    std::sort(tookUs.begin(), tookUs.end());
    std::printf("%d %llu %llu %llu\n", kPauses, static_cast<unsigned long long>(tookUs[kPauses / 2]),
                static_cast<unsigned long long>(tookUs[kPauses * 9 / 10]),
                static_cast<unsigned long long>(tookUs.back()));
    return 0;
}
