// Serial port backend for Windows (Win32 communications functions).
//
// The port is opened for overlapped I/O so that every transfer can be
// bounded: each read and each write waits at most kTransferWaitMs for its
// transfer, and a transfer whose wait ran out is cancelled and waited for,
// so it never touches the caller's buffer after the call has returned.
// Reads and writes have their own transfer records and events. A write is
// then followed by the common drain of the output queue (port_common.cpp),
// within the same bound; FlushFileBuffers would wait without one.
//
// Exclusive use is the system's: Windows' serial drivers give a
// communications port to one handle at a time. The port's own line
// settings and time-outs, as found at open, are put back before it is
// closed (the driver keeps them for the next program otherwise), and by the
// console control handler (platform/process.h), which takes the port-call
// lock first: every call that changes the port or its handle holds it.
#include "serial/serial.h"

#include "platform/console.h"
#include "platform/process.h"
#include "serial/port_win32_calls.h"

#include <windows.h>

struct SerialPort {
    HANDLE handle;              // the open device; null while closed
    OVERLAPPED readTransfer;    // with a manual-reset event
    OVERLAPPED writeTransfer;   // with a second one
    int baud;                   // the line's rate, for the output queue's wire time
    int open;                   // 1 while handle and both events are valid
    int settingsSaved;          // 1 when the two records below hold the port's own
    DCB savedSettings;
    COMMTIMEOUTS savedTimeouts;
};

SerialPort gSerialPort = {};

Win32PortCalls gWin32PortCalls = {WriteFile, ReadFile, GetOverlappedResult, SetCommState, ClearCommError};

namespace {

// Driver queue sizes requested for each direction.
constexpr DWORD kQueueBytes = 10000;

void ReleaseAll(SerialPort* port)
{
    if (port->settingsSaved) {
        // Failures are of no consequence here (a device that has gone).
        gWin32PortCalls.setCommState(port->handle, &port->savedSettings);
        SetCommTimeouts(port->handle, &port->savedTimeouts);
        port->settingsSaved = 0;
    }
    if (port->readTransfer.hEvent != nullptr)
        CloseHandle(port->readTransfer.hEvent);
    if (port->writeTransfer.hEvent != nullptr)
        CloseHandle(port->writeTransfer.hEvent);
    if (port->handle != nullptr && port->handle != INVALID_HANDLE_VALUE)
        CloseHandle(port->handle);
    port->readTransfer.hEvent = nullptr;
    port->writeTransfer.hEvent = nullptr;
    port->handle = nullptr;
    port->open = 0;
}

void SetLine(DCB* settings, int baud)
{
    settings->BaudRate = static_cast<DWORD>(baud);
    settings->ByteSize = 8;
}

// Waits for a transfer that ReadFile or WriteFile began, `started` being
// their result. Returns the byte count it moved; 0 when it could not start
// or did not finish within kTransferWaitMs (it is then cancelled, and the
// cancellation waited for).
int FinishTransfer(SerialPort* port, OVERLAPPED* transfer, BOOL started)
{
    if (!started && GetLastError() != ERROR_IO_PENDING)
        return 0;
    DWORD moved = 0;
    if (!started && WaitForSingleObject(transfer->hEvent, kTransferWaitMs) != WAIT_OBJECT_0) {
        CancelIoEx(port->handle, transfer);
        // Wait for the cancellation itself; a transfer that finished
        // meanwhile counts with what it moved.
        if (gWin32PortCalls.getOverlappedResult(port->handle, transfer, &moved, TRUE))
            return static_cast<int>(moved);
        return 0;
    }
    if (!gWin32PortCalls.getOverlappedResult(port->handle, transfer, &moved, FALSE))
        return 0;
    return static_cast<int>(moved);
}

// Fills gPortFailure for a CreateFileA of a port that failed with `error`.
// The driver gives a port to one handle at a time: a port that another
// program has open is refused as access denied. Wine passes on what its
// POSIX open met: a sharing violation, or for a device that another
// program set for exclusive use, a lock violation or busy.
void RecordOpenError(DWORD error)
{
    gPortFailure.systemError = static_cast<int>(error);
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        gPortFailure.reason = kPortNotThere;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
        gPortFailure.reason = kPortHeld;
        break;
    default:
        gPortFailure.reason = kPortOtherError;
        break;
    }
}

// What the console control handler puts back.
void PutPortBack()
{
    RestorePortOnSignal(&gSerialPort);
}

void PrepareTransfer(OVERLAPPED* transfer)
{
    const HANDLE event = transfer->hEvent;
    ZeroMemory(transfer, sizeof *transfer);
    transfer->hEvent = event;
}

}  // namespace

int OpenPortDevice(SerialPort* port, unsigned portNumber, int baud)
{
    port->open = 0;
    char name[15];
    wsprintfA(name, "\\\\.\\COM%d", static_cast<int>(portNumber));
    const HANDLE handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        RecordOpenError(GetLastError());
        return 0;
    }
    LockPortCalls();
    SetPutBack(kPutBackPort, PutPortBack);
    port->handle = handle;
    ZeroMemory(&port->readTransfer, sizeof port->readTransfer);
    ZeroMemory(&port->writeTransfer, sizeof port->writeTransfer);

    // Reads end more than kByteGapMs after their last byte; the first byte
    // is waited for by FinishTransfer's bound.
    COMMTIMEOUTS timeouts = {};
    timeouts.ReadIntervalTimeout = kByteGapMs;

    port->readTransfer.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    port->writeTransfer.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);

    // Parity, stop bits and RTS stay as the port has them; every setting
    // that would hold bytes back, drop them or change them is switched off.
    port->savedSettings = {};
    port->savedSettings.DCBlength = sizeof port->savedSettings;
    const BOOL haveSettings =
        GetCommState(handle, &port->savedSettings) && GetCommTimeouts(handle, &port->savedTimeouts);
    port->settingsSaved = haveSettings ? 1 : 0;
    DCB settings = port->savedSettings;
    SetLine(&settings, baud);
    settings.fBinary = TRUE;
    settings.fOutX = FALSE;
    settings.fInX = FALSE;
    settings.fOutxCtsFlow = FALSE;
    settings.fOutxDsrFlow = FALSE;
    settings.fDsrSensitivity = FALSE;
    settings.fNull = FALSE;
    settings.fErrorChar = FALSE;
    settings.fAbortOnError = FALSE;
    settings.fDtrControl = DTR_CONTROL_ENABLE;

    if (haveSettings && gWin32PortCalls.setCommState(handle, &settings) && SetCommTimeouts(handle, &timeouts) &&
        SetupComm(handle, kQueueBytes, kQueueBytes) && port->readTransfer.hEvent != nullptr &&
        port->writeTransfer.hEvent != nullptr) {
        port->baud = baud;
        port->open = 1;
        UnlockPortCalls();
        return 1;
    }
    gPortFailure.reason = kPortSettingsRefused;
    gPortFailure.systemError = static_cast<int>(GetLastError());
    ReleaseAll(port);
    UnlockPortCalls();
    return 0;
}

int SetBaudRate(SerialPort* port, int baud)
{
    if (port->open != 1 || port->handle == nullptr)
        return 0;
    DCB settings = {};
    settings.DCBlength = sizeof settings;
    LockPortCalls();
    if (GetCommState(port->handle, &settings)) {
        SetLine(&settings, baud);
        if (gWin32PortCalls.setCommState(port->handle, &settings)) {
            port->baud = baud;
            UnlockPortCalls();
            return 1;
        }
    }
    ReleaseAll(port);
    UnlockPortCalls();
    return 0;
}

int ClosePort(SerialPort* port)
{
    LockPortCalls();
    if (port->open == 1 && port->handle != nullptr)
        ReleaseAll(port);
    UnlockPortCalls();
    port->open = 0;
    port->handle = nullptr;
    return 1;
}

// Called from the console's control handler, which runs on a thread of
// its own while the process is being ended, holding the port-call lock.
void RestorePortOnSignal(const SerialPort* port)
{
    if (port->handle == nullptr || !port->settingsSaved)
        return;
    DCB settings = port->savedSettings;
    COMMTIMEOUTS timeouts = port->savedTimeouts;
    gWin32PortCalls.setCommState(port->handle, &settings);
    SetCommTimeouts(port->handle, &timeouts);
}

int PortIsOpen(const SerialPort* port)
{
    return port->open == 1 && port->handle != nullptr ? 1 : 0;
}

int PortBaud(const SerialPort* port)
{
    return PortIsOpen(port) ? port->baud : 0;
}

int HandToDriver(SerialPort* port, const void* bytes, int count, uint32_t)
{
    PrepareTransfer(&port->writeTransfer);
    const BOOL started = gWin32PortCalls.writeFile(port->handle, bytes, static_cast<DWORD>(count), nullptr, &port->writeTransfer);
    return FinishTransfer(port, &port->writeTransfer, started);
}

// A queue that cannot be asked about counts as empty.
int QueuedOutputBytes(SerialPort* port)
{
    DWORD errors = 0;
    COMSTAT status = {};
    if (!gWin32PortCalls.clearCommError(port->handle, &errors, &status))
        return 0;
    return static_cast<int>(status.cbOutQue);
}

void DiscardOutput(SerialPort* port)
{
    PurgeComm(port->handle, PURGE_TXABORT | PURGE_TXCLEAR);
}

int ReadBytes(SerialPort* port, void* buffer, int count)
{
    if (port->open != 1 || port->handle == nullptr || count <= 0)
        return 0;
    PrepareTransfer(&port->readTransfer);
    const BOOL started = gWin32PortCalls.readFile(port->handle, buffer, static_cast<DWORD>(count), nullptr, &port->readTransfer);
    return FinishTransfer(port, &port->readTransfer, started);
}

// A communications handle and the console cannot be waited on together
// here: the pause is sat out and the caller asks both.
int WaitForPortOrKeys(SerialPort*, int durationMs)
{
    PauseMs(durationMs);
    return kPortHasBytes | kKeyMayWait;
}

int BytesAvailable(SerialPort* port)
{
    if (port->open != 1 || port->handle == nullptr)
        return 0;
    DWORD errors = 0;
    COMSTAT status = {};
    if (!gWin32PortCalls.clearCommError(port->handle, &errors, &status))
        return 0;
    return static_cast<int>(status.cbInQue);
}
