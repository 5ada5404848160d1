// The POSIX backend and console with their own system calls made to fail:
// one table of cases, each naming the call, which call of that kind fails
// (counted from the start of the operation), how it fails (an errno, or a
// read or write that moves fewer bytes), and what the caller must see: a
// retry it never notices, a failure reported by the operation's contract,
// and the port's or the terminal's settings put back. Real pseudo-terminals
// play the device and the user's terminal.
#include "platform/console.h"
#include "serial/serial.h"
#include "syscalls.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

namespace {

// The operation a case runs with its fault armed.
enum class Op {
    kOpen,         // OpenPort at 115200
    kWrite,        // WriteBytes of 64 bytes
    kRead,         // ReadBytes of 16 bytes, all of them waiting
    kSetBaud,      // SetBaudRate to 19200
    kClose,        // ClosePort
    kAvailable,    // BytesAvailable with 5 bytes waiting
    kTick,         // WaitForPortOrKeys for 5 ms, 1 byte waiting on the port
    kPause,        // PauseUs of 20 ms
    kKeyWaiting,   // KeyWaiting with a key waiting on piped input
    kReadKey,      // ReadKey with "a" waiting on piped input
    kEscapeKey,    // ReadKey of the cursor-up key typed on the controlling terminal
    kKeyMode,      // ConsoleStart on the controlling terminal, then ReadKey of "k"
    kSignalInOpen, // OpenPort with an ending signal's put-back at the chosen call
};

// What the caller must see.
enum class Sees {
    kSuccess,      // the full result, as with no fault (a retry it never notices)
    kFailure,      // the operation's failure result; port closed and put back
    kShort,        // fewer bytes than asked (a read's count), port still open
    kBothBits,     // the tick cannot tell: both bits set
    kNothing,      // 0: nothing waiting / no answer
    kEnded,        // no key can come any more
    kEscapeAlone,  // the Escape key alone
    kNoKeyMode,    // the terminal left as the user had it, keys still read
    kPutBackThere, // the put-back at that moment left the port as found
};

struct Case {
    const char* name;
    Op op;
    SysFault fault;
    Sees sees;
    SysFault second;    // a second fault at the same time, or kNoSysFault
};

std::ostream& operator<<(std::ostream& out, const Case& c)
{
    return out << c.name;
}

}  // namespace

namespace {

constexpr int kWriteCount = 64;
constexpr int kReadCount = 16;

// The device behind COM1: a pseudo-terminal pair, the port its slave side,
// whose settings start as a cooked 9600 line so that "put back" shows.
struct Device {
    int master = -1;
    int slave = -1;
    std::string path;
    struct termios before = {};
};

void OpenDevice(Device* device)
{
    char name[256] = {};
    ASSERT_EQ(openpty(&device->master, &device->slave, name, nullptr, nullptr), 0);
    device->path = name;
    setenv("TLXUP_PORTS", name, 1);
    struct termios settings = {};
    ASSERT_EQ(tcgetattr(device->slave, &settings), 0);
    settings.c_lflag |= ICANON | ECHO;
    settings.c_cflag = (settings.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7;
    cfsetispeed(&settings, B9600);
    cfsetospeed(&settings, B9600);
    ASSERT_EQ(tcsetattr(device->slave, TCSANOW, &settings), 0);
    ASSERT_EQ(tcgetattr(device->slave, &device->before), 0);
}

void CloseDevice(Device* device)
{
    ClosePort(&gSerialPort);
    close(device->slave);
    close(device->master);
    unsetenv("TLXUP_PORTS");
}

bool SameSettings(const struct termios& a, const struct termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

// The device's settings are as they were before the port was opened, and
// nobody holds it exclusively.
bool PutBack(const Device& device)
{
    struct termios now = {};
    int exclusive = -1;
    return tcgetattr(device.slave, &now) == 0 && SameSettings(now, device.before) &&
           ioctl(device.slave, TIOCGEXCL, &exclusive) == 0 && exclusive == 0;
}

// Bytes the device received, waiting up to 500 ms for them.
std::string Received(const Device& device, size_t expected)
{
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (got.size() < expected && std::chrono::steady_clock::now() < end) {
        struct pollfd entry = {device.master, POLLIN, 0};
        if (poll(&entry, 1, 20) != 1)
            continue;
        char buffer[256];
        const ssize_t n = read(device.master, buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

void Send(const Device& device, const char* bytes, size_t count)
{
    ASSERT_EQ(write(device.master, bytes, count), static_cast<ssize_t>(count));
    // Let the bytes cross the pseudo-terminal before the operation starts.
    struct pollfd entry = {device.slave, POLLIN, 0};
    poll(&entry, 1, 200);
    usleep(20000);
}

std::string Pattern(int count)
{
    std::string bytes;
    for (int i = 0; i < count; ++i)
        bytes.push_back(static_cast<char>('A' + i % 26));
    return bytes;
}

// What the handler of an ending signal does at that moment, and whether
// the port was then as found (the process would end right after).
const Device* gSignalDevice = nullptr;
bool gPutBackOk = false;

void PutBackAsASignalWould()
{
    RestorePortOnSignal(&gSerialPort);
    gPutBackOk = PutBack(*gSignalDevice);
}

// Runs a port operation with `fault` armed and says whether the caller saw
// `sees`; `why` tells what was seen otherwise.
bool RunPortCase(Op op, const SysFault& fault, const SysFault& second, Sees sees, std::string* why)
{
    Device device;
    OpenDevice(&device);
    if (op != Op::kOpen && op != Op::kSignalInOpen && OpenPort(&gSerialPort, 1, 115200) != 1) {
        *why = "the port did not open";
        CloseDevice(&device);
        return false;
    }
    bool ok = false;
    switch (op) {
    case Op::kOpen: {
        ArmSysFault(fault, second);
        const int result = OpenPort(&gSerialPort, 1, 115200);
        DisarmSysFault();
        *why = "OpenPort " + std::to_string(result);
        if (sees == Sees::kSuccess)
            ok = result == 1 && PortIsOpen(&gSerialPort) == 1;
        else
            ok = result == 0 && PortIsOpen(&gSerialPort) == 0 && PutBack(device);
        break;
    }
    case Op::kWrite: {
        const std::string bytes = Pattern(kWriteCount);
        ArmSysFault(fault, second);
        const int written = WriteBytes(&gSerialPort, bytes.data(), kWriteCount);
        DisarmSysFault();
        const std::string got = Received(device, sees == Sees::kSuccess ? bytes.size() : 0);
        *why = "WriteBytes " + std::to_string(written) + ", the device got " + std::to_string(got.size());
        if (sees == Sees::kSuccess)
            ok = written == kWriteCount && got == bytes;
        else
            ok = written < kWriteCount && PortIsOpen(&gSerialPort) == 1;
        break;
    }
    case Op::kRead: {
        const std::string bytes = Pattern(kReadCount);
        Send(device, bytes.data(), bytes.size());
        char buffer[kReadCount + 1] = {};
        ArmSysFault(fault, second);
        const int got = ReadBytes(&gSerialPort, buffer, kReadCount);
        DisarmSysFault();
        *why = "ReadBytes " + std::to_string(got);
        if (sees == Sees::kSuccess)
            ok = got == kReadCount && std::memcmp(buffer, bytes.data(), kReadCount) == 0;
        else
            ok = got < kReadCount && std::memcmp(buffer, bytes.data(), static_cast<size_t>(got)) == 0;
        break;
    }
    case Op::kSetBaud: {
        ArmSysFault(fault, second);
        const int result = SetBaudRate(&gSerialPort, 19200);
        DisarmSysFault();
        *why = "SetBaudRate " + std::to_string(result);
        struct termios now = {};
        tcgetattr(device.slave, &now);
        if (sees == Sees::kSuccess)
            ok = result == 1 && cfgetospeed(&now) == B19200;
        else
            ok = result == 0 && PortIsOpen(&gSerialPort) == 0 && PutBack(device);
        break;
    }
    case Op::kClose: {
        ArmSysFault(fault, second);
        const int result = ClosePort(&gSerialPort);
        DisarmSysFault();
        *why = "ClosePort " + std::to_string(result);
        // A close always ends closed; whether the settings came back
        // depends on the call that failed.
        ok = result == 1 && PortIsOpen(&gSerialPort) == 0 && (sees != Sees::kSuccess || PutBack(device));
        break;
    }
    case Op::kAvailable: {
        Send(device, "12345", 5);
        ArmSysFault(fault, second);
        const int waiting = BytesAvailable(&gSerialPort);
        DisarmSysFault();
        *why = "BytesAvailable " + std::to_string(waiting);
        ok = sees == Sees::kSuccess ? waiting == 5 : waiting == 0;
        break;
    }
    case Op::kTick: {
        Send(device, "x", 1);
        ArmSysFault(fault, second);
        const int bits = WaitForPortOrKeys(&gSerialPort, 5);
        DisarmSysFault();
        *why = "WaitForPortOrKeys " + std::to_string(bits);
        ok = sees == Sees::kBothBits ? bits == (kPortHasBytes | kKeyMayWait) : (bits & kPortHasBytes) != 0;
        break;
    }
    case Op::kPause: {
        const auto start = std::chrono::steady_clock::now();
        ArmSysFault(fault, second);
        PauseUs(20000);
        DisarmSysFault();
        const auto passedUs =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        *why = "PauseUs(20000) lasted " + std::to_string(passedUs) + " us";
        ok = passedUs >= 20000;    // the whole pause, not cut short
        break;
    }
    case Op::kSignalInOpen: {
        gSignalDevice = &device;
        gPutBackOk = false;
        SetSysHook(PutBackAsASignalWould);
        ArmSysFault(fault, second);
        const int result = OpenPort(&gSerialPort, 1, 115200);
        DisarmSysFault();
        SetSysHook(nullptr);
        *why = std::string("OpenPort ") + std::to_string(result) +
               (gPutBackOk ? "" : ", the put-back left the port changed");
        // What the open gives afterwards does not matter: the process
        // would have ended with the signal.
        ok = SysFaultHits() == 1 && gPutBackOk;
        break;
    }
    default:
        *why = "not a port operation";
        break;
    }
    CloseDevice(&device);
    return ok;
}

// Runs a console operation in a child process of its own (the console's
// state is process-wide and an ended input stays ended), with its fault
// armed; the child's exit code says what it saw.
bool RunConsoleCase(Op op, const SysFault& fault, const SysFault& second, Sees sees, std::string* why)
{
    int master = -1;
    int slave = -1;
    char name[256] = {};
    int keys[2] = {-1, -1};
    const bool onTerminal = op == Op::kKeyMode || op == Op::kEscapeKey;
    if (onTerminal) {
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            return false;
    } else if (pipe(keys) != 0) {
        return false;
    }
    struct termios userTerminal = {};
    if (slave >= 0)
        tcgetattr(slave, &userTerminal);
    // Piped input: the key is in the pipe before the child looks, so that
    // no case depends on which process runs first.
    if (!onTerminal && write(keys[1], "a", 1) != 1)
        return false;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (onTerminal) {
            // The pseudo-terminal becomes the child's controlling terminal.
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, STDIN_FILENO);
        } else {
            dup2(keys[0], STDIN_FILENO);
        }
        const bool armStart = op == Op::kKeyMode;
        if (armStart)
            ArmSysFault(fault, second);
        ConsoleStart();
        if (!armStart)
            ArmSysFault(fault, second);
        int seen = 0;
        switch (op) {
        case Op::kKeyWaiting:
            seen = KeyWaiting() == 1 ? 1 : 2;
            break;
        case Op::kReadKey:
            seen = ReadKey() == 'a' ? 1 : 2;
            break;
        case Op::kEscapeKey: {
            const int key = ReadKey();
            seen = key == kFunctionKey + 'A' ? 1 : key == 0x1B ? 3 : 2;
            break;
        }
        case Op::kKeyMode: {
            DisarmSysFault();
            struct termios now = {};
            tcgetattr(STDIN_FILENO, &now);
            const bool keyMode = (now.c_lflag & (ICANON | ECHO)) == 0;
            const int key = ReadKey();
            seen = key == 'k' && keyMode ? 1 : key == 'k' ? 4 : 2;
            break;
        }
        default:
            break;
        }
        DisarmSysFault();
        // After the fault: has the input ended for good?
        const int ended = KeyWaitDescriptor() < 0 ? 8 : 0;
        RestoreConsole();
        std::exit(seen + ended);    // exit, not _exit: a coverage build writes its counts
    }
    if (onTerminal) {
        // The key is typed once the child has its terminal set up; with
        // Enter, so that a terminal left in line mode delivers it too.
        usleep(100000);
        const char* bytes = op == Op::kEscapeKey ? "\x1b[A" : "k\n";
        if (write(master, bytes, std::strlen(bytes)) != static_cast<ssize_t>(std::strlen(bytes)))
            return false;
    } else {
        close(keys[1]);
        close(keys[0]);
    }
    int status = 0;
    waitpid(child, &status, 0);
    struct termios after = {};
    const bool terminalAsBefore = slave < 0 || (tcgetattr(slave, &after) == 0 && SameSettings(after, userTerminal));
    if (master >= 0) {
        close(master);
        close(slave);
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const int seen = code & 7;
    const bool ended = (code & 8) != 0;
    *why = "child saw " + std::to_string(seen) + (ended ? ", input ended" : "") +
           (terminalAsBefore ? "" : ", terminal not put back");
    switch (sees) {
    case Sees::kSuccess:
        return seen == 1 && terminalAsBefore;
    case Sees::kEnded:
        return seen == 2 && ended && terminalAsBefore;
    case Sees::kEscapeAlone:
        return seen == 3 && terminalAsBefore;
    case Sees::kNoKeyMode:
        return seen == 4 && terminalAsBefore;
    default:
        return false;
    }
}

bool IsConsoleOp(Op op)
{
    return op == Op::kKeyWaiting || op == Op::kReadKey || op == Op::kEscapeKey || op == Op::kKeyMode;
}

}  // namespace


namespace {

// errno values, and a short transfer.
constexpr int kShortTransfer = 0;

constexpr SysFault Fails(SysCall call, int nth, int error, int times = 1)
{
    return {call, nth, error, 0, times};
}

constexpr SysFault Moves(SysCall call, int nth, int atMost, int times = 1)
{
    return {call, nth, kShortTransfer, atMost, times};
}

// Calls of OpenPort on a pseudo-terminal, in order: open, isatty, tcgetpgrp,
// fstat (the port), fstat (standard input, output, error), flock, tcgetattr,
// ioctl (TIOCEXCL), tcsetattr, tcgetattr (the check), ioctl (DTR), ioctl
// (TIOCGSERIAL: refused). WriteBytes: write, ioctl (TIOCOUTQ). ReadBytes:
// poll, read. SetBaudRate: tcgetattr, tcsetattr, tcgetattr. ClosePort:
// tcsetattr, ioctl (TIOCNXCL), close. The tick: ppoll, nanosleep.
const Case kCases[] = {
    // Opening.
    {"open_interrupted_is_retried", Op::kOpen, Fails(kSysOpen, 1, EINTR), Sees::kSuccess, kNoSysFault},
    {"open_refused_fails", Op::kOpen, Fails(kSysOpen, 1, ENOENT), Sees::kFailure, kNoSysFault},
    {"not_a_terminal_fails", Op::kOpen, Fails(kSysIsatty, 1, ENOTTY), Sees::kFailure, kNoSysFault},
    {"port_fstat_failing_is_not_risked", Op::kOpen, Fails(kSysFstat, 1, EIO), Sees::kFailure, kNoSysFault},
    {"standard_stream_fstat_failing_is_passed_over", Op::kOpen, Fails(kSysFstat, 2, EBADF), Sees::kSuccess,
     kNoSysFault},
    {"lock_held_fails", Op::kOpen, Fails(kSysFlock, 1, EWOULDBLOCK), Sees::kFailure, kNoSysFault},
    {"settings_unreadable_fails", Op::kOpen, Fails(kSysTcgetattr, 1, EIO), Sees::kFailure, kNoSysFault},
    {"exclusive_refused_fails_and_puts_back", Op::kOpen, Fails(kSysIoctl, 1, EPERM), Sees::kFailure,
     kNoSysFault},
    {"line_settings_refused_fail_and_put_back", Op::kOpen, Fails(kSysTcsetattr, 1, EINVAL), Sees::kFailure,
     kNoSysFault},
    {"line_settings_check_failing_fails_and_puts_back", Op::kOpen, Fails(kSysTcgetattr, 2, EIO),
     Sees::kFailure, kNoSysFault},
    {"dtr_refused_is_fine", Op::kOpen, Fails(kSysIoctl, 2, EINVAL), Sees::kSuccess, kNoSysFault},
    {"failed_open_whose_close_fails_leaves_nothing_open", Op::kOpen, Fails(kSysTcsetattr, 1, EINVAL),
     Sees::kFailure, Fails(kSysClose, 1, EIO)},
    // An ending signal in the middle of opening (the handler's put-back
    // runs just before the call named): the port as found.
    {"signal_before_line_settings", Op::kSignalInOpen, {kSysTcsetattr, 1, kHookHere, 0, 1}, Sees::kPutBackThere,
     kNoSysFault},
    {"signal_after_line_settings", Op::kSignalInOpen, {kSysTcgetattr, 2, kHookHere, 0, 1}, Sees::kPutBackThere,
     kNoSysFault},
    {"signal_while_asking_for_low_latency", Op::kSignalInOpen, {kSysIoctl, 3, kHookHere, 0, 1},
     Sees::kPutBackThere, kNoSysFault},
    // Writing.
    {"write_interrupted_is_retried", Op::kWrite, Fails(kSysWrite, 1, EINTR), Sees::kSuccess, kNoSysFault},
    {"write_would_block_waits_and_goes_on", Op::kWrite, Fails(kSysWrite, 1, EAGAIN), Sees::kSuccess,
     kNoSysFault},
    {"write_taking_part_goes_on_with_the_rest", Op::kWrite, Moves(kSysWrite, 1, 10), Sees::kSuccess,
     kNoSysFault},
    {"write_taking_one_byte_at_a_time_goes_on", Op::kWrite, Moves(kSysWrite, 1, 1, -1), Sees::kSuccess,
     kNoSysFault},
    {"write_failing_is_reported", Op::kWrite, Fails(kSysWrite, 1, EIO), Sees::kFailure, kNoSysFault},
    {"write_failing_whose_discard_fails_is_reported", Op::kWrite, Fails(kSysWrite, 1, EIO), Sees::kFailure,
     Fails(kSysTcflush, 1, EIO)},
    {"write_would_block_for_ever_gives_up", Op::kWrite, Fails(kSysWrite, 1, EAGAIN, -1), Sees::kFailure,
     kNoSysFault},
    {"write_wait_failing_is_reported", Op::kWrite, Fails(kSysWrite, 1, EAGAIN), Sees::kFailure,
     Fails(kSysPoll, 1, EIO)},
    {"output_queue_unreadable_counts_as_drained", Op::kWrite, Fails(kSysIoctl, 1, EIO), Sees::kSuccess,
     kNoSysFault},
    // Reading.
    {"read_wait_interrupted_is_retried", Op::kRead, Fails(kSysPoll, 1, EINTR), Sees::kSuccess, kNoSysFault},
    {"read_wait_failing_ends_the_read", Op::kRead, Fails(kSysPoll, 1, EIO), Sees::kShort, kNoSysFault},
    {"read_interrupted_is_retried", Op::kRead, Fails(kSysRead, 1, EINTR), Sees::kSuccess, kNoSysFault},
    {"read_would_block_is_retried", Op::kRead, Fails(kSysRead, 1, EAGAIN), Sees::kSuccess, kNoSysFault},
    {"read_taking_part_goes_on", Op::kRead, Moves(kSysRead, 1, 4, -1), Sees::kSuccess, kNoSysFault},
    {"read_would_block_for_ever_gives_up", Op::kRead, Fails(kSysRead, 1, EAGAIN, -1), Sees::kShort,
     kNoSysFault},
    {"read_failing_ends_the_read", Op::kRead, Fails(kSysRead, 1, EIO), Sees::kShort, kNoSysFault},
    {"read_failing_after_part_keeps_the_part", Op::kRead, Fails(kSysRead, 2, EIO), Sees::kShort,
     Moves(kSysRead, 1, 4)},
    // Changing the rate.
    {"rate_settings_unreadable_closes_and_puts_back", Op::kSetBaud, Fails(kSysTcgetattr, 1, EIO),
     Sees::kFailure, kNoSysFault},
    {"rate_refused_closes_and_puts_back", Op::kSetBaud, Fails(kSysTcsetattr, 1, EINVAL), Sees::kFailure,
     kNoSysFault},
    {"rate_check_failing_closes_and_puts_back", Op::kSetBaud, Fails(kSysTcgetattr, 2, EIO), Sees::kFailure,
     kNoSysFault},
    // Closing.
    {"close_failing_still_closes", Op::kClose, Fails(kSysClose, 1, EIO), Sees::kSuccess, kNoSysFault},
    {"settings_refused_at_close_still_closes", Op::kClose, Fails(kSysTcsetattr, 1, EIO), Sees::kFailure,
     kNoSysFault},
    {"exclusive_flag_refused_at_close_still_closes", Op::kClose, Fails(kSysIoctl, 1, EIO), Sees::kFailure,
     kNoSysFault},
    // Asking and waiting.
    {"waiting_count_unreadable_is_none", Op::kAvailable, Fails(kSysIoctl, 1, EIO), Sees::kNothing,
     kNoSysFault},
    {"tick_interrupted_is_retried", Op::kTick, Fails(kSysPpoll, 1, EINTR), Sees::kSuccess, kNoSysFault},
    {"tick_wait_failing_asks_both", Op::kTick, Fails(kSysPpoll, 1, EINVAL), Sees::kBothBits, kNoSysFault},
    {"pause_interrupted_lasts_its_whole_time", Op::kPause, Fails(kSysNanosleep, 1, EINTR, 3), Sees::kSuccess,
     kNoSysFault},
    // The console.
    {"key_wait_interrupted_is_retried", Op::kKeyWaiting, Fails(kSysPoll, 1, EINTR), Sees::kSuccess,
     kNoSysFault},
    {"key_wait_failing_ends_the_input", Op::kKeyWaiting, Fails(kSysPoll, 1, EBADF), Sees::kEnded,
     kNoSysFault},
    {"key_read_interrupted_is_retried", Op::kReadKey, Fails(kSysRead, 1, EINTR), Sees::kSuccess, kNoSysFault},
    {"key_read_failing_ends_the_input", Op::kReadKey, Fails(kSysRead, 1, EIO), Sees::kEnded, kNoSysFault},
    {"key_first_wait_failing_ends_the_input", Op::kReadKey, Fails(kSysPoll, 1, EBADF), Sees::kEnded,
     kNoSysFault},
    {"escape_sequence_whole", Op::kEscapeKey, kNoSysFault, Sees::kSuccess, kNoSysFault},
    {"escape_sequence_wait_failing_is_the_escape_key", Op::kEscapeKey, Fails(kSysPoll, 2, EIO),
     Sees::kEscapeAlone, kNoSysFault},
    {"escape_sequence_read_failing_is_the_escape_key", Op::kEscapeKey, Fails(kSysRead, 2, EIO),
     Sees::kEscapeAlone, kNoSysFault},
    // The console on its controlling terminal.
    {"key_mode_taken_and_given_back", Op::kKeyMode, kNoSysFault, Sees::kSuccess, kNoSysFault},
    {"terminal_not_recognised_reads_lines", Op::kKeyMode, Fails(kSysIsatty, 1, ENOTTY), Sees::kNoKeyMode,
     kNoSysFault},
    {"not_the_controlling_terminal_is_ended_input", Op::kKeyMode, Fails(kSysTcgetpgrp, 1, ENOTTY),
     Sees::kEnded, kNoSysFault},
    {"terminal_settings_unreadable_leave_it_alone", Op::kKeyMode, Fails(kSysTcgetattr, 1, EIO),
     Sees::kNoKeyMode, kNoSysFault},
    {"key_mode_refused_leaves_it_alone", Op::kKeyMode, Fails(kSysTcsetattr, 1, EIO), Sees::kNoKeyMode,
     kNoSysFault},
};

class FaultTable : public ::testing::TestWithParam<Case> {};

TEST_P(FaultTable, CallerSeesWhatTheContractSays)
{
    const Case& c = GetParam();
    std::string why;
    const bool ok = IsConsoleOp(c.op) ? RunConsoleCase(c.op, c.fault, c.second, c.sees, &why)
                                      : RunPortCase(c.op, c.fault, c.second, c.sees, &why);
    EXPECT_TRUE(ok) << why << "; calls: " << SysCallTrace();
    if (c.fault.call != kSysCallCount && !IsConsoleOp(c.op)) {
        EXPECT_GT(SysFaultHits(), 0) << "the fault was never reached: " << SysCallTrace();
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, FaultTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
