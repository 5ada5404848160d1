// Console backend for POSIX systems.
//
// Standard streams: any of descriptors 0, 1 and 2 that is closed at start is
// opened on /dev/null before anything else, so that no descriptor the
// program opens later (the serial port) can take a standard stream's place:
// a closed standard input then reads as ended input, a closed standard
// output discards the screen. A write to a standard output whose reader has
// gone (a closed pipe) or past a file-size limit fails instead of ending
// the process (process.h).
//
// Key mode: when standard input is the process's controlling terminal, it
// is switched to single key presses without echo (ICANON and ECHO off; ISIG
// stays on, so the interrupt key still ends the program) for as long as the
// program runs in the foreground, and put back on every way out: a normal
// end and every signal that ends the process (process.h puts it back
// through this file's RestoreTerminal). The flag that says the terminal is
// changed is set before the change, so a signal in between puts back the
// user's settings, which is harmless.
// - Started in the background: switching the terminal makes the terminal
//   driver stop the process (SIGTTOU) until the shell brings it to the
//   foreground, as after fg; then it goes on in key mode. Where SIGTTOU
//   was inherited as ignored, the key mode waits for the next continue in
//   the foreground; where the group is orphaned, the terminal stays as the
//   user had it.
// - The suspend key: the terminal is as the user had it while the program
//   is stopped, and in key mode again when it continues in the foreground.
//   A stop that the system discards (an orphaned process group: a program
//   that leads its own session) leaves the key mode as it was.
// - A terminal on standard input that is not the controlling terminal (the
//   program was started with setsid) is left untouched and read as ended
//   input, with one line on standard error saying why: another program (a
//   shell) reads it, and its interrupt key cannot reach this one.
// - A put-back from the background (a stopped job ended with kill and
//   SIGCONT) is not done: the terminal belongs to the foreground job then,
//   and the key mode was already given back when the program stopped.
// A function or cursor key arrives as an escape sequence and is read as
// one key press.
#include "platform/console.h"

#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <signal.h>
#include <cstdio>
#include <cstdlib>

namespace {

struct ConsoleState {
    int inputIsTerminal;
    volatile sig_atomic_t keyModeWanted;      // the terminal is ours to switch
    volatile sig_atomic_t terminalChanged;    // the key mode is (or is about to be) in force
    int inputEnded;
    struct termios savedTerminal;    // as the user had it
    struct termios keyTerminal;      // single key presses without echo
};
ConsoleState gConsole = {};

// How long the rest of an escape sequence may take after its escape byte.
constexpr int kSequenceGapMs = 30;
// Longest escape sequence read as one key.
constexpr int kMaxSequenceLength = 16;

bool InForeground()
{
    return tcgetpgrp(STDIN_FILENO) == getpgrp();
}

// Puts the user's settings back. Only calls that are safe in a signal
// handler.
void RestoreTerminal()
{
    if (gConsole.terminalChanged && InForeground()) {
        tcsetattr(STDIN_FILENO, TCSANOW, &gConsole.savedTerminal);
        gConsole.terminalChanged = 0;
    }
}

// Key presses again after a stop, but only in the foreground (a background
// process that changes the terminal is stopped once more). Only calls that
// are safe in a signal handler.
void TakeKeyModeAgain()
{
    if (gConsole.keyModeWanted && !gConsole.terminalChanged && InForeground()) {
        gConsole.terminalChanged = 1;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &gConsole.keyTerminal) != 0)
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
    gConsole.inputIsTerminal = isatty(STDIN_FILENO);
    if (!gConsole.inputIsTerminal)
        return;
    // tcgetpgrp answers only for the process's controlling terminal (it
    // fails with ENOTTY for any other), and every system and emulator that
    // runs this program answers it.
    if (tcgetpgrp(STDIN_FILENO) == -1) {
        gConsole.inputIsTerminal = 0;
        gConsole.inputEnded = 1;
        std::fputs("tlxup: standard input is a terminal but not this program's controlling terminal; "
                   "it is left as it is and no key is read from it\n",
                   stderr);
        return;
    }
    if (tcgetattr(STDIN_FILENO, &gConsole.savedTerminal) != 0)
        return;
    gConsole.keyTerminal = gConsole.savedTerminal;
    gConsole.keyTerminal.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    gConsole.keyTerminal.c_cc[VMIN] = 1;
    gConsole.keyTerminal.c_cc[VTIME] = 0;
    std::atexit(RestoreTerminal);
    SetPutBack(kPutBackConsole, RestoreTerminal);
    SetStopHandlers(RestoreTerminal, TakeKeyModeAgain);
    gConsole.keyModeWanted = 1;
    sigset_t blocked;
    sigemptyset(&blocked);
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    if (!InForeground() && (SignalInheritedIgnored(SIGTTOU) || sigismember(&blocked, SIGTTOU) == 1))
        return;    // the terminal driver would not stop the process: wait for fg
    // In the background this is where the process waits for the
    // foreground: the terminal driver stops it until fg, then the call
    // completes (or fails in an orphaned group).
    gConsole.terminalChanged = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &gConsole.keyTerminal) != 0)
        gConsole.terminalChanged = 0;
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
