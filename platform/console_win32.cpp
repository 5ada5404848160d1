// Console backend for Windows.
//
// On a console, key presses come from the runtime's _kbhit and _getch,
// which read without echo and without Enter; a function or cursor key
// delivers 0 or 0xE0 and then its second code, read here as one press.
//
// When standard input is a pipe or a file, each of its bytes is one key
// press, and at its end no key can come any more. Whether a byte is waiting
// cannot be asked of every such handle (PeekNamedPipe fails on pipes that
// do not come from Windows, as under Wine), so a reader thread, started
// once, takes the bytes as they come into a small queue, and the key
// operations look at the queue. The thread blocks only in ReadFile and in
// waiting for room in the queue; it ends at the end of the input.
//
// A standard output or error that is not open at start (none given, or a
// handle that was closed) is replaced by the NUL device, so that a handle
// the program opens later (the serial port), which may take the same
// handle value, is never written to as the screen. A standard input that is
// not open reads as ended input.
//
// The system timer runs at 1 ms while the program runs (timeBeginPeriod),
// so that its 1 ms pauses and the drain's pauses last what they say rather
// than the default period of about 15.6 ms; the period is given back on
// every way out: the normal end, and Ctrl+C, Ctrl+Break or a closed console
// window, whose handler (platform/process.h) calls RestoreTimer. The flag
// is set before the period is raised, so a handler in between gives it back.
#include "platform/console.h"
#include "platform/process.h"

#include <conio.h>
#include <io.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <mmsystem.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Bytes of piped input read ahead of the program.
constexpr int kQueuedKeys = 64;

struct ConsoleState {
    HANDLE input;
    int inputIsConsole;
    int inputEnded;             // no key can come any more (the program's view)
    // The reader thread's queue, guarded by `lock`.
    CRITICAL_SECTION lock;
    HANDLE changed;             // auto-reset: a byte came, or the input ended
    HANDLE room;                // auto-reset: a byte was taken out
    unsigned char keys[kQueuedKeys];
    int first;
    int count;
    int readerEnded;            // the reader met the end of the input
};
ConsoleState gConsole = {};

DWORD WINAPI ReadInput(LPVOID)
{
    for (;;) {
        unsigned char byte = 0;
        DWORD got = 0;
        if (!ReadFile(gConsole.input, &byte, 1, &got, nullptr) || got != 1)
            break;
        EnterCriticalSection(&gConsole.lock);
        while (gConsole.count == kQueuedKeys) {
            LeaveCriticalSection(&gConsole.lock);
            WaitForSingleObject(gConsole.room, INFINITE);
            EnterCriticalSection(&gConsole.lock);
        }
        gConsole.keys[(gConsole.first + gConsole.count) % kQueuedKeys] = byte;
        ++gConsole.count;
        LeaveCriticalSection(&gConsole.lock);
        SetEvent(gConsole.changed);
    }
    EnterCriticalSection(&gConsole.lock);
    gConsole.readerEnded = 1;
    LeaveCriticalSection(&gConsole.lock);
    SetEvent(gConsole.changed);
    return 0;
}

// Takes the next queued byte: the byte, -1 when the queue is empty and the
// input has ended, -2 when it is empty for now.
int TakeQueued()
{
    int result = -2;
    EnterCriticalSection(&gConsole.lock);
    if (gConsole.count > 0) {
        result = gConsole.keys[gConsole.first];
        gConsole.first = (gConsole.first + 1) % kQueuedKeys;
        --gConsole.count;
    } else if (gConsole.readerEnded) {
        result = -1;
    }
    LeaveCriticalSection(&gConsole.lock);
    if (result >= 0)
        SetEvent(gConsole.room);
    return result;
}

// True when `handle` is an open handle of this process.
bool IsOpenHandle(HANDLE handle)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return false;
    SetLastError(NO_ERROR);
    return GetFileType(handle) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

void OpenOnNulIfClosed(DWORD which, std::FILE* stream)
{
    if (IsOpenHandle(GetStdHandle(which)) || std::freopen("NUL", "w", stream) == nullptr)
        return;
    const intptr_t nul = _get_osfhandle(_fileno(stream));
    if (nul != -1)
        SetStdHandle(which, reinterpret_cast<HANDLE>(nul));
}

// The timer period the program asks for, in ms.
constexpr UINT kTimerPeriodMs = 1;
// 1 while the raised timer period is in force.
volatile LONG gTimerRaised = 0;

void RestoreTimer()
{
    if (InterlockedExchange(&gTimerRaised, 0) != 0)
        timeEndPeriod(kTimerPeriodMs);
}

}  // namespace

void ConsoleStart()
{
    SetPutBack(kPutBackConsole, RestoreTimer);
    gTimerRaised = 1;
    if (timeBeginPeriod(kTimerPeriodMs) != TIMERR_NOERROR)
        gTimerRaised = 0;
    OpenOnNulIfClosed(STD_OUTPUT_HANDLE, stdout);
    OpenOnNulIfClosed(STD_ERROR_HANDLE, stderr);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    gConsole.input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (!IsOpenHandle(gConsole.input)) {
        gConsole.inputEnded = 1;
        return;
    }
    gConsole.inputIsConsole = GetConsoleMode(gConsole.input, &mode) ? 1 : 0;
    if (gConsole.inputIsConsole)
        return;
    InitializeCriticalSection(&gConsole.lock);
    gConsole.changed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    gConsole.room = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (gConsole.changed == nullptr || gConsole.room == nullptr ||
        CreateThread(nullptr, 0, ReadInput, nullptr, 0, nullptr) == nullptr)
        gConsole.inputEnded = 1;    // no way to read it: as if it had ended
}

int KeyWaitDescriptor()
{
    return -1;    // keys come from the console or the reader thread
}

int KeyWaiting()
{
    if (gConsole.inputEnded)
        return 0;
    if (gConsole.inputIsConsole)
        return _kbhit() ? 1 : 0;
    EnterCriticalSection(&gConsole.lock);
    const int waiting = gConsole.count > 0 ? 1 : 0;
    if (!waiting && gConsole.readerEnded)
        gConsole.inputEnded = 1;
    LeaveCriticalSection(&gConsole.lock);
    return waiting;
}

int ReadKey()
{
    if (gConsole.inputEnded)
        return kNoMoreKeys;
    if (gConsole.inputIsConsole) {
        const int code = _getch();
        if (code == 0 || code == 0xE0)
            return kFunctionKey + (_getch() & 0xFF);
        return code & 0xFF;
    }
    for (;;) {
        const int byte = TakeQueued();
        if (byte >= 0)
            return byte;
        if (byte == -1) {
            gConsole.inputEnded = 1;
            return kNoMoreKeys;
        }
        WaitForSingleObject(gConsole.changed, INFINITE);
    }
}

void RestoreConsole()
{
    RestoreTimer();
}

void EndProcess(int status)
{
    RestoreTimer();
    std::exit(status);
}
