// The machine's floor for one turnaround, the host's side: opens the
// pseudo-terminal named on the command line raw and non-blocking, as
// tlxup opens a port, says it is there with one byte, then sends every
// byte that comes straight back, blocking in poll() for each. Ends when the
// line hangs up or stays silent for a while.
//
// Usage: tlx_floor_host PATH (the path tlx_floor_device printed).
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// The far end's longest pause between two bytes while it is timing.
constexpr int kSilenceMs = 5000;

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: tlx_floor_host PATH\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::perror("tlx_floor_host: open");
        return 2;
    }
    struct termios t;
    if (tcgetattr(fd, &t) != 0) {
        std::perror("tlx_floor_host: tcgetattr");
        return 2;
    }
    cfmakeraw(&t);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        std::perror("tlx_floor_host: tcsetattr");
        return 2;
    }
    unsigned char byte = 0;
    if (write(fd, &byte, 1) != 1) {
        std::perror("tlx_floor_host: write");
        return 2;
    }
    for (;;) {
        struct pollfd entry = {fd, POLLIN, 0};
        const int ready = poll(&entry, 1, kSilenceMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready != 1 || !(entry.revents & POLLIN))
            break;
        const ssize_t n = read(fd, &byte, 1);
        if (n != 1)
            break;
        if (write(fd, &byte, 1) != 1)
            break;
    }
    close(fd);
    return 0;
}
