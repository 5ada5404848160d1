// Serial port backend for POSIX systems (termios).
//
// The port is a terminal device opened non-blocking; every wait is a
// poll() bounded on the monotonic clock. Other programs are kept off in
// three ways: a port that another process already has open is refused
// (port_holders.h; the line's far end excepted), flock() keeps out other
// programs that lock (and a second tlxup, even one run by root), TIOCEXCL
// keeps out everything else that is not root and opens it later.
//
// A terminal device may also be the user's own terminal: the process's
// controlling terminal (/dev/tty, or its pts or tty name) or the device of
// a standard stream. Such a device is refused before anything on it is
// changed. The termios settings found at open are put back at close.
//
// The driver's queues have fixed sizes here (the tty layer's buffers);
// there is nothing to request.
#include "serial/serial.h"

#include "platform/console.h"
#include "platform/process.h"
#include "serial/port_holders.h"
#include "serial/port_names.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/serial.h>
#endif

#include <atomic>
#include <cerrno>

// A signal's handler puts the port back (RestorePortOnSignal) whenever
// `changed` is set; open records the settings and sets it before it changes
// anything, and close clears it before the descriptor goes.
struct SerialPort {
    int handle;                     // file descriptor; -1 while closed
    int open;                       // 1 while the port is usable
    int baud;                       // rate the line is set to, for the drain estimate
    volatile sig_atomic_t lowLatencySet;    // 1 when open (is about to have) switched the driver to low latency
    struct termios savedSettings;   // the port's own settings, as open found them
    volatile sig_atomic_t changed;  // 1 from before the first change until the port is put back
};

SerialPort gSerialPort = {-1, 0, 0, 0, {}, 0};

namespace {

// Baud rates the program uses, with their termios codes.
struct BaudCode {
    int baud;
    speed_t code;
};
constexpr BaudCode kBaudCodes[] = {
    {9600, B9600},   {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400},
};

bool BaudToCode(int baud, speed_t* code)
{
    for (const BaudCode& entry : kBaudCodes) {
        if (entry.baud == baud) {
            *code = entry.code;
            return true;
        }
    }
    return false;
}

// Milliseconds left of `limitMs` since the ClockNow reading `startMs`; 0
// once they have passed.
int LeftMs(uint32_t startMs, int limitMs)
{
    const uint32_t passedMs = ClockNow() - startMs;
    return limitMs <= 0 || passedMs >= static_cast<uint32_t>(limitMs) ? 0
                                                                       : limitMs - static_cast<int>(passedMs);
}

// Waits until `fd` is ready for `events` or `timeoutMs` have passed.
// Returns 1 ready, 0 timed out, -1 the device has gone or failed.
int WaitFor(int fd, short events, int timeoutMs)
{
    const uint32_t startMs = ClockNow();
    for (;;) {
        struct pollfd entry = {fd, events, 0};
        const int ready = poll(&entry, 1, LeftMs(startMs, timeoutMs));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (ready == 0)
            return 0;
        if (entry.revents & events)
            return 1;
        return -1;    // POLLHUP, POLLERR or POLLNVAL without data
    }
}

#if defined(__linux__)
// A USB serial adapter holds received bytes back for its latency timer
// (16 ms on common chips) unless the driver asks for low latency; every
// packet waits for an answer, so that would double a download. Ports that
// know no such setting (a pseudo-terminal) refuse, which is fine.
// Sets `*set` while the request may be in force (from before it is made).
void RequestLowLatency(int fd, volatile sig_atomic_t* set)
{
    struct serial_struct serial = {};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY) != 0)
        return;
    serial.flags |= ASYNC_LOW_LATENCY;
    *set = 1;
    if (ioctl(fd, TIOCSSERIAL, &serial) != 0)
        *set = 0;
}

void RestoreLatency(int fd)
{
    struct serial_struct serial = {};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0)
        return;
    serial.flags &= ~ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &serial);
}
#else
void RequestLowLatency(int, volatile sig_atomic_t*) {}
void RestoreLatency(int) {}
#endif

// True when `fd` is the user's own terminal: the process's controlling
// terminal (tcgetpgrp answers only for that one) or the device behind one
// of the standard streams.
bool IsUsersTerminal(int fd)
{
    if (tcgetpgrp(fd) != -1)
        return true;
    struct stat port;
    if (fstat(fd, &port) != 0)
        return true;    // cannot tell: do not risk it
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        struct stat standard;
        if (fstat(stream, &standard) == 0 && S_ISCHR(standard.st_mode) && standard.st_rdev == port.st_rdev)
            return true;
    }
    return false;
}

// Puts the port's own settings back; only calls that are safe in a signal
// handler. Failures are of no consequence (a device that has gone, or a
// setting that was never made).
void RestoreSettings(const SerialPort* port)
{
    if (port->lowLatencySet)
        RestoreLatency(port->handle);
    tcsetattr(port->handle, TCSANOW, &port->savedSettings);
    ioctl(port->handle, TIOCNXCL);
}

void CloseHandle(SerialPort* port)
{
    RestoreSettings(port);
    port->changed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    port->lowLatencySet = 0;
    close(port->handle);
    port->handle = -1;
    port->open = 0;
    port->baud = 0;
}

// Raw line: 8 data bits, no byte translated either way, no XON/XOFF, no
// RTS/CTS handshake (on this platform one flag covers both), modem status
// lines ignored. Parity and stop bits are left as found.
void MakeRaw(struct termios* settings)
{
    settings->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                                ICRNL | IXON | IXOFF | IXANY | IMAXBEL);
    settings->c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    settings->c_cflag &= ~static_cast<tcflag_t>(CSIZE | CRTSCTS);
    settings->c_cflag |= CS8 | CREAD | CLOCAL;
    settings->c_cc[VMIN] = 1;
    settings->c_cc[VTIME] = 0;
}

bool SetSpeed(int fd, struct termios* settings, speed_t code)
{
    if (cfsetispeed(settings, code) != 0 || cfsetospeed(settings, code) != 0)
        return false;
    if (tcsetattr(fd, TCSANOW, settings) != 0)
        return false;
    struct termios check;
    if (tcgetattr(fd, &check) != 0)
        return false;
    return cfgetospeed(&check) == code && (check.c_cflag & CSIZE) == CS8;
}

void RecordFailure(int reason, int error)
{
    gPortFailure.reason = reason;
    gPortFailure.systemError = error;
}

// The group that owns the device at `path`, into gPortFailure.
void RecordDeviceGroup(const char* path)
{
    struct stat device;
    if (stat(path, &device) == 0)
        GroupNameFromFile("/etc/group", device.st_gid, gPortFailure.groupName, sizeof gPortFailure.groupName);
}

// Records another program that has the device `device` open as the reason
// for a refusal (its id and name when it can be seen).
void RecordHolder(dev_t device, int error)
{
    RecordFailure(kPortHeld, error);
    gPortFailure.holderPid =
        FindPortHolder("/proc", device, gPortFailure.holderName, sizeof gPortFailure.holderName);
}

// Fills gPortFailure for an open of `path` that failed with `error`.
void RecordOpenError(const char* path, int error)
{
    struct stat device;
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENODEV:
    case ENXIO:
        RecordFailure(kPortNoSuchDevice, error);
        break;
    case EACCES:
    case EPERM:
        RecordFailure(kPortNoPermission, error);
        RecordDeviceGroup(path);
        break;
    case EBUSY:
        // Another program set the device for exclusive use.
        if (stat(path, &device) == 0 && S_ISCHR(device.st_mode))
            RecordHolder(device.st_rdev, error);
        else
            RecordFailure(kPortHeld, error);
        break;
    default:
        RecordFailure(kPortOtherError, error);
        break;
    }
}

// True, with gPortFailure filled, when `path` is the kernel's console. It
// is looked at before the device is opened.
bool IsConsoleDevice(const char* path)
{
    struct stat device;
    if (stat(path, &device) != 0 || !S_ISCHR(device.st_mode) ||
        !IsKernelConsole("/sys/class/tty", major(device.st_rdev), minor(device.st_rdev)))
        return false;
    RecordFailure(kPortKernelConsole, 0);
    return true;
}

// True, with gPortFailure filled, when another program has the open
// device `fd` locked (flock: a second tlxup, a program that locks), or
// holds it open at all: it would take the device's replies or write into
// a download. The line's far end (a process that holds the master side of
// a pseudo-terminal) is not another program. When the port is free, the
// lock taken here keeps it so until it is closed.
bool HeldByAnotherProgram(int fd)
{
    struct stat device;
    if (fstat(fd, &device) != 0) {
        RecordFailure(kPortOtherError, errno);
        return true;
    }
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
    const int lockError = locked ? errno : 0;
    char name[kFailureNameCapacity];
    const int holder = FindPortHolder("/proc", device.st_rdev, name, sizeof name);
    if (!locked && holder == 0)
        return false;
    RecordFailure(kPortHeld, lockError);
    gPortFailure.holderPid = holder;
    CopyFailureText(name, gPortFailure.holderName, sizeof gPortFailure.holderName);
    return true;
}

// What the handlers of the signals that end the process put back.
void PutPortBack()
{
    RestorePortOnSignal(&gSerialPort);
}

}  // namespace

int OpenPortDevice(SerialPort* port, unsigned portNumber, int baud)
{
    port->open = 0;
    char path[kPortPathCapacity];
    speed_t code;
    if (!PortDevicePath(portNumber, path, sizeof path)) {
        gPortFailure.reason = kPortNotThere;
        return 0;
    }
    CopyFailureText(path, gPortFailure.path, sizeof gPortFailure.path);
    if (!BaudToCode(baud, &code)) {
        gPortFailure.reason = kPortSettingsRefused;
        return 0;
    }
    if (IsConsoleDevice(path))
        return 0;
    int fd;
    do {
        fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        RecordOpenError(path, errno);
        return 0;
    }
    if (!isatty(fd) || IsUsersTerminal(fd)) {
        gPortFailure.reason = isatty(fd) ? kPortUsersTerminal : kPortNotSerial;
        close(fd);
        return 0;
    }
    // The one look for other programs on the port, before anything on it
    // is changed.
    if (HeldByAnotherProgram(fd)) {
        close(fd);
        return 0;
    }
    if (tcgetattr(fd, &port->savedSettings) != 0) {
        RecordFailure(kPortNotSerial, errno);
        close(fd);
        return 0;
    }
    // What is put back is recorded before anything is changed: a signal from
    // here on puts the port back as it was found.
    port->handle = fd;
    port->lowLatencySet = 0;
    SetPutBack(kPutBackPort, PutPortBack);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    port->changed = 1;
    if (ioctl(fd, TIOCEXCL) != 0) {
        RecordFailure(kPortOtherError, errno);
        CloseHandle(port);
        return 0;
    }
    struct termios settings = port->savedSettings;
    MakeRaw(&settings);
    if (!SetSpeed(fd, &settings, code)) {
        RecordFailure(kPortSettingsRefused, errno);
        CloseHandle(port);
        return 0;
    }
    // DTR up; a pseudo-terminal has no modem lines and refuses, which is fine.
    int dtr = TIOCM_DTR;
    ioctl(fd, TIOCMBIS, &dtr);
    port->baud = baud;
    RequestLowLatency(fd, &port->lowLatencySet);
    port->open = 1;
    return 1;
}

int SetBaudRate(SerialPort* port, int baud)
{
    if (port->open != 1 || port->handle < 0)
        return 0;
    struct termios settings;
    speed_t code;
    if (!BaudToCode(baud, &code) || tcgetattr(port->handle, &settings) != 0) {
        CloseHandle(port);
        return 0;
    }
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    settings.c_cflag |= CS8;
    if (!SetSpeed(port->handle, &settings, code)) {
        CloseHandle(port);
        return 0;
    }
    port->baud = baud;
    return 1;
}

int ClosePort(SerialPort* port)
{
    if (port->open == 1 && port->handle >= 0)
        CloseHandle(port);
    port->open = 0;
    port->handle = -1;
    return 1;
}

void RestorePortOnSignal(const SerialPort* port)
{
    if (port->changed && port->handle >= 0)
        RestoreSettings(port);
}

int PortIsOpen(const SerialPort* port)
{
    return port->open == 1 && port->handle >= 0 ? 1 : 0;
}

int PortBaud(const SerialPort* port)
{
    return PortIsOpen(port) ? port->baud : 0;
}

int HandToDriver(SerialPort* port, const void* bytes, int count, uint32_t startMs)
{
    const unsigned char* next = static_cast<const unsigned char*>(bytes);
    int written = 0;
    while (written < count) {
        const ssize_t n = write(port->handle, next + written, static_cast<size_t>(count - written));
        if (n > 0) {
            written += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Bounded even where the driver calls itself writable and still
            // refuses the bytes.
            const int leftMs = LeftMs(startMs, kTransferWaitMs);
            if (leftMs > 0 && WaitFor(port->handle, POLLOUT, leftMs) == 1)
                continue;
        }
        DiscardOutput(port);
        return 0;
    }
    return count;
}

// tcdrain() has no bound, so the common drain watches the queue instead.
int QueuedOutputBytes(SerialPort* port)
{
    int queued = 0;
    if (ioctl(port->handle, TIOCOUTQ, &queued) != 0 || queued < 0)
        return 0;
    return queued;
}

void DiscardOutput(SerialPort* port)
{
    tcflush(port->handle, TCOFLUSH);
}

int ReadBytes(SerialPort* port, void* buffer, int count)
{
    if (!PortIsOpen(port) || count <= 0)
        return 0;
    unsigned char* next = static_cast<unsigned char*>(buffer);
    int got = 0;
    // The first byte's wait counts from the call, so a driver that calls
    // itself readable and then has nothing (EAGAIN) cannot hold the read:
    // a retry once the wait is over ends it.
    const uint32_t startMs = ClockNow();
    uint32_t lastByteMs = 0;
    bool retrying = false;
    while (got < count) {
        const int waitMs = got > 0 ? LeftMs(lastByteMs, kByteGapMs + 1) : LeftMs(startMs, kFirstByteWaitMs);
        if (waitMs <= 0 && retrying)
            break;
        if (WaitFor(port->handle, POLLIN, waitMs) != 1)
            break;
        const ssize_t n = read(port->handle, next + got, static_cast<size_t>(count - got));
        if (n > 0) {
            got += static_cast<int>(n);
            lastByteMs = ClockNow();
            retrying = false;
            continue;
        }
        retrying = true;
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        break;    // end of file or an error: the device has gone
    }
    return got;
}

int WaitForPortOrKeys(SerialPort* port, int durationMs)
{
    // One poll on both; a descriptor that has reported (or hung up) leaves
    // the poll, which stays level-triggered for it, and the rest of the
    // pause is waited out on what is left.
    const uint32_t startUs = static_cast<uint32_t>(ClockNowUs());
    const int durationUs = durationMs > 0 ? durationMs * 1000 : 0;
    struct pollfd entries[2] = {{PortIsOpen(port) ? port->handle : -1, POLLIN, 0},
                                {KeyWaitDescriptor(), POLLIN, 0}};
    int result = 0;
    for (;;) {
        const int passedUs = static_cast<int>(static_cast<uint32_t>(ClockNowUs()) - startUs);
        if (passedUs >= durationUs)
            return result;
        const int leftUs = durationUs - passedUs;
        if (entries[0].fd < 0 && entries[1].fd < 0) {
            PauseUs(leftUs);
            return result;
        }
        const struct timespec timeout = {leftUs / 1000000, static_cast<long>(leftUs % 1000000) * 1000L};
        const int ready = ppoll(entries, 2, &timeout, nullptr);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            PauseUs(leftUs);
            return kPortHasBytes | kKeyMayWait;    // cannot tell: let the caller ask
        }
        if (entries[0].revents != 0) {
            // A port whose device has gone stays readable for ever (hang-up):
            // it counts only with bytes really waiting.
            const bool hungUp = (entries[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
            if ((entries[0].revents & POLLIN) && (!hungUp || BytesAvailable(port) > 0))
                result |= kPortHasBytes;
            entries[0].fd = -1;
        }
        if (entries[1].revents != 0) {
            result |= kKeyMayWait;
            entries[1].fd = -1;
        }
    }
}

int BytesAvailable(SerialPort* port)
{
    if (port->open != 1 || port->handle < 0)
        return 0;
    int waiting = 0;
    if (ioctl(port->handle, FIONREAD, &waiting) != 0 || waiting < 0)
        return 0;
    return waiting;
}
