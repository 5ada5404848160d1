// Console: text to standard output and single key presses from the user.
//
// The platform backend (console_posix.cpp, console_win32.cpp, or the test
// fake) implements these; Print is console_stdout.cpp on both real
// platforms. Output is unbuffered: every text is visible at once, line
// break or not. Any layer may print through Print where its behaviour says
// it prints.
//
// Keys are read one press at a time, without echo and without Enter. When
// standard input is not a terminal (a pipe or a file), each of its bytes is
// one key press, and once it has ended no key can come any more.
#pragma once

#include <cstdint>

// Sets the console up for the run: unbuffered output and, when standard
// input is the process's controlling terminal and the process runs in its
// foreground, key presses without echo or line editing (the interrupt key
// still interrupts). A program started in the background waits for the
// foreground first, as after fg. A terminal on standard input that is not
// the controlling terminal is left as it is and read as ended input, with
// one line on standard error. The terminal's settings are put back on
// every way out of the process, an interrupt included. Call once at start.
void ConsoleStart();

// Writes `format` with printf rules to standard output, visible at once.
void Print(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Writes one diagnostic line to standard error: `format` with printf
// rules, then a line break. For what the screens of standard output do not
// say (why a port could not be used); standard output is not touched.
// Text from files or devices goes in through a printable copy.
void PrintDiagnostic(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// A key press as ReadKey returns it: a character code 0 to 255, or for a
// function or cursor key kFunctionKey plus the key's second code.
constexpr int kFunctionKey = 0x100;
// ReadKey's answer when standard input has ended: no key can come any more.
constexpr int kNoMoreKeys = -1;

// 1 when a key press is waiting to be read (ReadKey would not block),
// 0 when none is, and 0 once standard input has ended.
int KeyWaiting();

// [backend] The descriptor on which key presses arrive, for a wait that
// watches the keyboard and the port together (serial.h's
// WaitForPortOrKeys); -1 once standard input has ended, or where the
// platform has no such descriptor.
int KeyWaitDescriptor();

// Waits for one key press and returns it (see kFunctionKey), or kNoMoreKeys
// at once when standard input has ended.
int ReadKey();

// Puts the console back as ConsoleStart found it (the terminal's settings;
// on Windows the system timer's period), using only calls that are safe in
// a signal handler. ConsoleStart gives the same put-back to the handlers of
// the signals that end the process (platform/process.h); EndProcess does it
// on the normal way out. ConsoleStart expects InstallSignalHandlers to have
// run.
void RestoreConsole();

// Puts the console back as ConsoleStart found it and ends the process with
// exit `status`. Never returns.
[[noreturn]] void EndProcess(int status);
