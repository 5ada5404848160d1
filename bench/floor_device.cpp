// The machine's floor for one turnaround, the device's side: opens a raw
// pseudo-terminal pair, prints the far end's path, then times `rounds`
// round trips of one byte to the program on the far end
// (bench/floor_host.cpp), blocking in poll() as the simulator does. A round
// trip runs from this side's write having returned to this side's read
// having returned, as the simulator times the host's reaction: two process
// wake-ups and one byte each way through the pty, nothing else.
//
// Usage: tlx_floor_device ROUNDS [QUIET_US ...]. With QUIET_US, round trip
// i begins after a pause of the (i mod n)-th of them, so that both sides
// have been asleep as long as in a download (a record's wire time, or a
// byte's), not just back from the last round trip. Prints the path on the
// first line, then, after the rounds, one line: count, median, 99th
// percentile and sum in microseconds, the number of round trips over 10 ms
// and their sum.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Longest wait for the far end's start and for each echo.
constexpr int kStartWaitMs = 10000;
constexpr int kEchoWaitMs = 2000;
// A round trip longer than this is a process not scheduled, counted apart.
constexpr double kStallUs = 10000;
// Most pauses between round trips, and the longest one.
constexpr int kMaxQuiets = 8;
constexpr long kMaxQuietUs = 1000000;

double NowUs()
{
    using namespace std::chrono;
    static const auto start = steady_clock::now();
    return duration<double, std::micro>(steady_clock::now() - start).count();
}

// Waits for one byte and reads it; false on time-out or failure.
bool ReadOne(int fd, int timeoutMs, unsigned char* byte)
{
    struct pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, timeoutMs) != 1 || !(entry.revents & POLLIN))
        return false;
    return read(fd, byte, 1) == 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
    long quietsUs[kMaxQuiets] = {};
    const int quiets = argc - 2;
    bool usable = rounds > 0 && rounds <= 1000000 && quiets <= kMaxQuiets;
    for (int i = 0; usable && i < quiets; ++i) {
        quietsUs[i] = std::strtol(argv[2 + i], nullptr, 10);
        usable = quietsUs[i] >= 0 && quietsUs[i] <= kMaxQuietUs;
    }
    if (!usable) {
        std::fprintf(stderr, "usage: tlx_floor_device ROUNDS [QUIET_US ...] (at most %d, each up to %ld)\n",
                     kMaxQuiets, kMaxQuietUs);
        return 2;
    }
    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("tlx_floor_device: openpty");
        return 2;
    }
    struct termios t;
    if (tcgetattr(slave, &t) != 0) {
        std::perror("tlx_floor_device: tcgetattr");
        return 2;
    }
    cfmakeraw(&t);
    if (tcsetattr(slave, TCSANOW, &t) != 0) {
        std::perror("tlx_floor_device: tcsetattr");
        return 2;
    }
    std::printf("%s\n", name);
    std::fflush(stdout);
    // The far end says it is there with one byte.
    unsigned char byte = 0;
    if (!ReadOne(master, kStartWaitMs, &byte)) {
        std::fprintf(stderr, "tlx_floor_device: the far end did not start\n");
        return 2;
    }
    std::vector<double> trips;
    trips.reserve(static_cast<size_t>(rounds));
    for (long i = 0; i < rounds; ++i) {
        if (quiets > 0) {
            const long quietUs = quietsUs[i % quiets];
            struct timespec pause = {quietUs / 1000000, (quietUs % 1000000) * 1000};
            while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
            }
        }
        byte = static_cast<unsigned char>(i);
        if (write(master, &byte, 1) != 1) {
            std::perror("tlx_floor_device: write");
            return 2;
        }
        const double sentUs = NowUs();
        if (!ReadOne(master, kEchoWaitMs, &byte)) {
            std::fprintf(stderr, "tlx_floor_device: no echo\n");
            return 2;
        }
        trips.push_back(NowUs() - sentUs);
    }
    double sum = 0;
    double stallSum = 0;
    long stalls = 0;
    for (double us : trips) {
        sum += us;
        if (us > kStallUs) {
            ++stalls;
            stallSum += us;
        }
    }
    std::sort(trips.begin(), trips.end());
    const size_t n = trips.size();
    std::printf("%zu %.1f %.1f %.1f %ld %.1f\n", n, trips[n / 2], trips[std::min(n - 1, n * 99 / 100)], sum,
                stalls, stallSum);
    close(slave);
    close(master);
    return 0;
}
