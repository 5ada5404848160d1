// The process on Windows: the console control handler, installed in one
// function, and the port-call lock; contracts in process.h.
#include "platform/process.h"

#include <windows.h>

namespace {

struct ProcessState {
    void (*putBack[kPutBackSlots])();
    SRWLOCK portCalls;
};
ProcessState gProcess = {{}, SRWLOCK_INIT};

// How long the handler waits for a port call under way to finish; a call
// that takes longer (a device that hangs the driver) leaves the port as it
// is rather than hold the end of the process.
constexpr int kPortCallWaitMs = 2000;
constexpr int kLockPollMs = 10;

// Ctrl+C, Ctrl+Break and the console window closed end the process alike:
// this handler runs on a thread of its own, waits until the main thread is
// out of any call that changes the port, keeps the lock (the process is
// ending: no port call may start again), puts everything back, and leaves
// the end to the system's own handler, which runs after it. Log-off and
// shut-down do not reach a program with user32 loaded.
BOOL WINAPI OnConsoleControl(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: {
        bool portFree = TryAcquireSRWLockExclusive(&gProcess.portCalls) != 0;
        for (int waitedMs = 0; !portFree && waitedMs < kPortCallWaitMs; waitedMs += kLockPollMs) {
            Sleep(kLockPollMs);
            portFree = TryAcquireSRWLockExclusive(&gProcess.portCalls) != 0;
        }
        for (int slot = 0; slot < kPutBackSlots; ++slot) {
            if (gProcess.putBack[slot] && (portFree || slot != kPutBackPort))
                gProcess.putBack[slot]();
        }
        return FALSE;
    }
    default:
        return FALSE;
    }
}

}  // namespace

void SetPutBack(int slot, void (*putBack)())
{
    if (slot >= 0 && slot < kPutBackSlots)
        gProcess.putBack[slot] = putBack;
}

void SetStopHandlers(void (*)(), void (*)()) {}

int SignalInheritedIgnored(int)
{
    return 0;
}

void InstallSignalHandlers()
{
    // A Ctrl+C that the process inherited as ignored (a child started in a
    // new process group) never reaches the handler: it stays ignored.
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void LockPortCalls()
{
    AcquireSRWLockExclusive(&gProcess.portCalls);
}

void UnlockPortCalls()
{
    ReleaseSRWLockExclusive(&gProcess.portCalls);
}
