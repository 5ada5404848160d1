// The device behind COM1 for the POSIX backend: a pseudo-terminal pair
// whose master side this process holds; the port is the slave side, reached
// as COM1 through TLXUP_PORTS. Real time.
#include "peer.h"

#include "platform/clock.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace peer {
namespace {

// One pseudo-terminal pair and what hangs off it; -1 marks a descriptor that is not open. The
// slave stays open here as well as in the port, so Line and PresetAwkwardLine can read and set its
// terminal settings.
struct PtyDevice {
    int master = -1;
    int slave = -1;
    int holder = -1;    // another program's descriptor of the port
    std::string path;
    std::thread later;  // a send that waits for its time
};

// The single device of the process: Start replaces it, and Stop and HangUp close it.
PtyDevice gDevice;

// Waits for a pending delayed send to finish. Assigning a new thread to a joinable std::thread
// calls std::terminate, and the thread must not write to a descriptor that has already been
// closed.
void FinishLaterSend()
{
    if (gDevice.later.joinable())
        gDevice.later.join();
}

void CloseDevice()
{
    FinishLaterSend();
    // Each descriptor is closed at most once and reset to -1, so repeated calls (HangUp, then
    // Stop) do nothing more.
    for (int* fd : {&gDevice.master, &gDevice.slave, &gDevice.holder}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

// Loops over partial writes and stops at an error or a zero return. The check reports how many
// bytes went out without leaving the function, so it also works inside the delayed-send thread.
void WriteAll(int fd, const Bytes& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    EXPECT_EQ(done, bytes.size()) << "the device could not send";
}

// Gives 1 or 0 for the int fields of LineSettings; for example, a c_cflag with PARENB set gives 1.
int Flag(tcflag_t word, tcflag_t bit)
{
    return (word & bit) != 0 ? 1 : 0;
}

// Turns a termios speed code back into bits per second. Any code outside the table, including B0,
// gives -1, which then fails a comparison such as one with 19200.
int Baud(speed_t code)
{
    struct Entry {
        speed_t code;
        int baud;
    };
    static const Entry kRates[] = {{B9600, 9600},     {B19200, 19200},   {B38400, 38400},
                                   {B57600, 57600},   {B115200, 115200}, {B230400, 230400}};
    for (const Entry& e : kRates) {
        if (e.code == code)
            return e.baud;
    }
    return -1;
}

}  // namespace

// Closes any earlier pair first, so calling it again (as Recover does) is harmless. openpty writes
// the slave's path into name, and TLXUP_PORTS is pointed at it so the backend's COM1 opens that
// slave.
void Start()
{
    CloseDevice();
    char name[256] = {};
    ASSERT_EQ(openpty(&gDevice.master, &gDevice.slave, name, nullptr, nullptr), 0);
    gDevice.path = name;
    setenv("TLXUP_PORTS", gDevice.path.c_str(), 1);
}

void Stop()
{
    CloseDevice();
    unsetenv("TLXUP_PORTS");
}

// Bytes written to the master arrive as input on the slave, so the port reads them.
void Send(const Bytes& bytes)
{
    ASSERT_GE(gDevice.master, 0);
    WriteAll(gDevice.master, bytes);
}

// The thread captures fd, afterMs and bytes by value and never looks at gDevice. Waiting out an
// earlier delayed send first keeps the sends in order.
void SendAfterMs(int afterMs, const Bytes& bytes)
{
    ASSERT_GE(gDevice.master, 0);
    FinishLaterSend();
    const int fd = gDevice.master;
    gDevice.later = std::thread([fd, afterMs, bytes] {
        PauseMs(afterMs);
        WriteAll(fd, bytes);
    });
}

// Polls in 20 ms steps until count bytes have come or timeoutMs has passed on ClockNow. It returns
// fewer bytes, possibly none, on a timeout, an error or end of file. Each read asks only for what
// is still missing, so count 600 reads 512 and then 88, and no extra byte is used up.
Bytes Receive(size_t count, int timeoutMs)
{
    Bytes got;
    const uint32_t start = ClockNow();
    while (got.size() < count && !HasElapsed(start, static_cast<uint32_t>(timeoutMs))) {
        struct pollfd entry = {gDevice.master, POLLIN, 0};
        if (poll(&entry, 1, 20) <= 0)
            continue;
        unsigned char buffer[512];
        const size_t want = count - got.size() < sizeof buffer ? count - got.size() : sizeof buffer;
        const ssize_t n = read(gDevice.master, buffer, want);
        if (n <= 0)
            break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

// Throws away everything the port wrote until 50 ms pass with no input, and returns how many bytes
// it dropped.
int Drain()
{
    int dropped = 0;
    for (;;) {
        struct pollfd entry = {gDevice.master, POLLIN, 0};
        if (poll(&entry, 1, 50) <= 0)
            return dropped;
        unsigned char buffer[4096];
        const ssize_t n = read(gDevice.master, buffer, sizeof buffer);
        if (n <= 0)
            return dropped;
        dropped += static_cast<int>(n);
    }
}

// COM1 now leads to a path that cannot be opened, while the pair stays open; Plug puts the real
// path back.
void Unplug() { setenv("TLXUP_PORTS", "/nonexistent/tty", 1); }
void Plug() { setenv("TLXUP_PORTS", gDevice.path.c_str(), 1); }

// Closes both sides and any holder, so the port's descriptor is left without a far end; Recover
// opens a new pair.
void HangUp()
{
    CloseDevice();
}

// A terminal driver takes only the rates it has codes for.
int PrepareFailingRateChange()
{
    // Returns a rate the driver has no code for. Nothing is changed on the device.
    return 12345;
}

// Opens a new pair only when the master was closed (after HangUp); otherwise the current pair and
// TLXUP_PORTS stay as they are.
void Recover()
{
    if (gDevice.master < 0)
        Start();
}

// Nobody reads the master side: the terminal's queues fill up by themselves.
void StallLine() {}

// Another program on this platform opens the device and locks it.
bool Hold()
{
    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal, and
    // O_NONBLOCK keeps the open from waiting.
    const int fd = open(gDevice.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    // LOCK_NB makes flock fail at once, instead of waiting, when another descriptor holds an
    // exclusive lock on the device.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    // The descriptor, and with it the lock, is kept until Release or CloseDevice.
    gDevice.holder = fd;
    return true;
}

void Release()
{
    if (gDevice.holder >= 0)
        close(gDevice.holder);
    gDevice.holder = -1;
}

// Reads the slave's settings, which are the ones the port set. If tcgetattr fails, t stays zeroed:
// every flag is 0, both speeds are -1 and csize is 5.
LineSettings Line()
{
    struct termios t = {};
    EXPECT_EQ(tcgetattr(gDevice.slave, &t), 0);
    const tcflag_t size = t.c_cflag & CSIZE;
    LineSettings line;
    line.ispeed = Baud(cfgetispeed(&t));
    line.ospeed = Baud(cfgetospeed(&t));
    line.csize = size == CS8 ? 8 : size == CS7 ? 7 : size == CS6 ? 6 : 5;
    line.parenb = Flag(t.c_cflag, PARENB);
    line.parodd = Flag(t.c_cflag, PARODD);
    line.cstopb = Flag(t.c_cflag, CSTOPB);
    line.inpck = Flag(t.c_iflag, INPCK);
    line.ignpar = Flag(t.c_iflag, IGNPAR);
    line.ixon = Flag(t.c_iflag, IXON);
    line.ixoff = Flag(t.c_iflag, IXOFF);
    line.icrnl = Flag(t.c_iflag, ICRNL);
    line.istrip = Flag(t.c_iflag, ISTRIP);
    line.crtscts = Flag(t.c_cflag, CRTSCTS);
    line.opost = Flag(t.c_oflag, OPOST);
    line.icanon = Flag(t.c_lflag, ICANON);
    line.echo = Flag(t.c_lflag, ECHO);
    line.isig = Flag(t.c_lflag, ISIG);
    return line;
}

// Sets parity, two stop bits, both kinds of flow control and CR translation before the port opens,
// so a case can see what opening changes and what it keeps.
void PresetAwkwardLine()
{
    struct termios t = {};
    ASSERT_EQ(tcgetattr(gDevice.slave, &t), 0);
    t.c_cflag |= PARENB | CSTOPB | CRTSCTS;
    t.c_iflag |= IXON | IXOFF | ICRNL;
    ASSERT_EQ(tcsetattr(gDevice.slave, TCSANOW, &t), 0);
}

// nullptr means the peer can show this. A pseudo-terminal shows line flags and holding, but not
// virtual time.
const char* CannotShow(Shows what)
{
    switch (what) {
    case Shows::kVirtualTime:
        return "a pseudo-terminal runs in real time";
    case Shows::kLineFlags:
    case Shows::kHolding:
        return nullptr;
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown";
}

}  // namespace peer
