// Console backend for POSIX systems.
//
// Standard streams: any of descriptors 0, 1 and 2 that is closed at start is
// opened on /dev/null before anything else, so that no descriptor the
// program opens later (the serial port) can take a standard stream's place:
// a closed standard input then reads as ended input, a closed standard
// output discards the screen. A write to a standard output whose reader has
// gone (a closed pipe) fails instead of ending the process (SIGPIPE is
// ignored).
//
// When standard input is a terminal it is switched to single key presses
// without echo (ICANON and ECHO off; ISIG stays on, so the interrupt key
// still ends the program) for as long as the program runs, and put back on
// every way out: a normal end, an interrupt, a hang-up or a termination
// request. While the program is stopped (the suspend key, then the shell's
// fg) the terminal is as the user had it; it is switched to key presses
// again when the program continues in the foreground. A function or cursor
// key arrives as an escape sequence and is read as one key press.
//
// The handlers of the signals that end the process are the serial
// layer's (CatchEndingSignals); they put the terminal back through
// RestoreConsole.
#include "platform/console.h"

#include "platform/signal_action_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

struct ConsoleState {
    int inputIsTerminal;
    volatile sig_atomic_t terminalChanged;    // the key mode is in force
    int inputEnded;
    struct termios savedTerminal;    // as the user had it
    struct termios keyTerminal;      // single key presses without echo
};
ConsoleState gConsole = {};

// How long the rest of an escape sequence may take after its escape byte.
constexpr int kSequenceGapMs = 30;
// Longest escape sequence read as one key.
constexpr int kMaxSequenceLength = 16;

// Only calls that are safe in a signal handler.
void RestoreTerminal()
{
    if (gConsole.terminalChanged) {
        tcsetattr(STDIN_FILENO, TCSANOW, &gConsole.savedTerminal);
        gConsole.terminalChanged = 0;
    }
}

// Opens /dev/null on each of descriptors 0 to 2 that is closed. Opening
// takes the lowest free descriptor, so with 0 closed the first open lands
// there.
void OpenClosedStandardStreams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            // A lower descriptor was free after all; move it into place.
            dup2(opened, fd);
            close(opened);
        }
    }
}

// The suspend key: the terminal goes back to the user while the program is
// stopped, then the stop takes effect as it would have.
void OnStopSignal(int signalNumber)
{
    const int savedErrno = errno;
    RestoreTerminal();
    SetSignalAction(signalNumber, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, signalNumber);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    std::raise(signalNumber);
    // Continued: catch the next suspend again (the key mode is set again by
    // the continue handler, which runs first).
    SetSignalAction(signalNumber, OnStopSignal);
    errno = savedErrno;
}

// Continued after a stop: key presses again, but only in the foreground
// (a background process that changes the terminal is stopped once more).
void OnContinueSignal(int)
{
    const int savedErrno = errno;
    if (!gConsole.terminalChanged && gConsole.inputIsTerminal &&
        tcgetpgrp(STDIN_FILENO) == getpgrp() &&
        tcsetattr(STDIN_FILENO, TCSANOW, &gConsole.keyTerminal) == 0)
        gConsole.terminalChanged = 1;
    errno = savedErrno;
}

// Waits up to `timeoutMs` for input. 1 input (or its end) waiting, 0 none,
// -1 standard input is unusable.
int WaitInput(int timeoutMs)
{
    for (;;) {
        struct pollfd entry = {STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&entry, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (entry.revents & POLLNVAL))
            return -1;
        return ready > 0 ? 1 : 0;
    }
}

// Reads one byte of standard input: the byte, or -1 at its end.
int ReadInputByte()
{
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = read(STDIN_FILENO, &byte, 1);
        if (n == 1)
            return byte;
        if (n < 0 && errno == EINTR)
            continue;
        return -1;
    }
}

// The rest of an escape sequence after its escape byte; returns the key.
int ReadEscapeSequence()
{
    if (WaitInput(kSequenceGapMs) != 1)
        return 0x1B;    // the Escape key alone
    int byte = ReadInputByte();
    if (byte < 0)
        return 0x1B;
    if (byte != '[' && byte != 'O')
        return kFunctionKey + byte;    // Alt with a key
    const bool controlSequence = byte == '[';
    for (int length = 0; length < kMaxSequenceLength; ++length) {
        if (WaitInput(kSequenceGapMs) != 1)
            break;
        const int next = ReadInputByte();
        if (next < 0)
            break;
        byte = next;
        if (!controlSequence || (byte >= 0x40 && byte <= 0x7E))
            break;
    }
    return kFunctionKey + (byte & 0xFF);
}

}  // namespace

void ConsoleStart()
{
    OpenClosedStandardStreams();
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    SetSignalAction(SIGPIPE, SIG_IGN);
    gConsole.inputIsTerminal = isatty(STDIN_FILENO);
    if (!gConsole.inputIsTerminal || tcgetattr(STDIN_FILENO, &gConsole.savedTerminal) != 0)
        return;
    gConsole.keyTerminal = gConsole.savedTerminal;
    gConsole.keyTerminal.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    gConsole.keyTerminal.c_cc[VMIN] = 1;
    gConsole.keyTerminal.c_cc[VTIME] = 0;
    std::atexit(RestoreTerminal);
    SetSignalAction(SIGCONT, OnContinueSignal);
    SetSignalAction(SIGTSTP, OnStopSignal);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &gConsole.keyTerminal) == 0)
        gConsole.terminalChanged = 1;
}

int KeyWaitDescriptor()
{
    return gConsole.inputEnded ? -1 : STDIN_FILENO;
}

int KeyWaiting()
{
    if (gConsole.inputEnded)
        return 0;
    const int ready = WaitInput(0);
    if (ready < 0) {
        gConsole.inputEnded = 1;
        return 0;
    }
    return ready;
}

int ReadKey()
{
    if (gConsole.inputEnded)
        return kNoMoreKeys;
    if (WaitInput(-1) < 0) {
        gConsole.inputEnded = 1;
        return kNoMoreKeys;
    }
    const int byte = ReadInputByte();
    if (byte < 0) {
        gConsole.inputEnded = 1;
        return kNoMoreKeys;
    }
    if (byte == 0x1B && gConsole.inputIsTerminal)
        return ReadEscapeSequence();
    return byte;
}

void RestoreConsole()
{
    RestoreTerminal();
}

void EndProcess(int status)
{
    RestoreTerminal();
    std::exit(status);
}
