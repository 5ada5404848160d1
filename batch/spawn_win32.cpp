// The children of tlxbatch on Windows; contract in spawn.h.
//
// Each child gets three anonymous pipes made non-inheritable; only for its
// own CreateProcess are the child's three ends marked inheritable, and the
// parent closes them right after, so no other child ever holds them (the
// children are started one at a time, from the main thread; nothing else
// in the process starts programs). Anonymous pipes cannot be waited on, so
// one reader thread per child reads its standard output with blocking
// reads, and its standard error whenever output arrives and once output
// has ended; it hands the bytes over in buffers of the child's record and
// wakes the main thread through one event. A child runs in a process group
// of its own (CREATE_NEW_PROCESS_GROUP): the console's Ctrl+C reaches
// tlxbatch alone, and StopChild sends CTRL_BREAK_EVENT to the child's
// group, which tlxup handles like Ctrl+C (its port is put back).
#include "batch/spawn.h"

#include "batch/screen.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

// Bytes a reader thread may hold for the main thread, per stream.
constexpr int kScreenBufferBytes = 65536;
constexpr int kErrorBufferBytes = 4096;
// Standard error beyond a full buffer is dropped (it is a few lines).

struct Child {
    HANDLE process;    // null when the slot has no child
    DWORD id;          // also its process group's id
    HANDLE input;      // parent's ends
    HANDLE screen;
    HANDLE errors;
    HANDLE thread;
    HANDLE space;      // set whenever the main thread took bytes
    CRITICAL_SECTION lock;
    char screenBytes[kScreenBufferBytes];
    int screenCount;
    int screenEnded;
    char errorBytes[kErrorBufferBytes];
    int errorCount;
    int errorsEnded;
};

struct BatchProcess {
    Child children[kMaxBatchPorts];
    HANDLE wake;    // readers and the console handler set it
    volatile LONG interrupted;
};
BatchProcess gBatch;

BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        InterlockedExchange(&gBatch.interrupted, 1);
        if (gBatch.wake != nullptr)
            SetEvent(gBatch.wake);
        return TRUE;
    }
    return FALSE;
}

Child* SlotChild(int slot)
{
    if (slot < 0 || slot >= kMaxBatchPorts)
        return nullptr;
    return &gBatch.children[slot];
}

void CloseHandleOnce(HANDLE* handle)
{
    if (*handle != nullptr) {
        CloseHandle(*handle);
        *handle = nullptr;
    }
}

// Appends what standard error holds now (or, with `untilEnd`, until it
// ends) to the child's buffer.
void ReadErrorsOf(Child* child, bool untilEnd)
{
    char bytes[512];
    while (!child->errorsEnded) {
        DWORD waiting = 0;
        if (!untilEnd) {
            if (!PeekNamedPipe(child->errors, nullptr, 0, nullptr, &waiting, nullptr)) {
                child->errorsEnded = 1;
                break;
            }
            if (waiting == 0)
                return;
        }
        DWORD n = 0;
        const DWORD want = untilEnd ? sizeof bytes : (waiting < sizeof bytes ? waiting : sizeof bytes);
        const BOOL ok = ReadFile(child->errors, bytes, want, &n, nullptr);
        EnterCriticalSection(&child->lock);
        if (!ok || n == 0) {
            child->errorsEnded = 1;
        } else {
            const int room = kErrorBufferBytes - child->errorCount;
            const int take = static_cast<int>(n) < room ? static_cast<int>(n) : room;
            std::memcpy(child->errorBytes + child->errorCount, bytes, static_cast<size_t>(take));
            child->errorCount += take;
        }
        LeaveCriticalSection(&child->lock);
        SetEvent(gBatch.wake);
    }
}

DWORD WINAPI ReadChildStreams(LPVOID argument)
{
    Child* child = static_cast<Child*>(argument);
    char bytes[4096];
    for (;;) {
        // Room in the buffer first: the main thread takes bytes at once,
        // so this wait is short.
        int room = 0;
        for (;;) {
            EnterCriticalSection(&child->lock);
            room = kScreenBufferBytes - child->screenCount;
            LeaveCriticalSection(&child->lock);
            if (room > 0)
                break;
            WaitForSingleObject(child->space, 1000);
        }
        DWORD n = 0;
        const DWORD want = room < static_cast<int>(sizeof bytes) ? static_cast<DWORD>(room) : sizeof bytes;
        const BOOL ok = ReadFile(child->screen, bytes, want, &n, nullptr);
        if (ok && n > 0) {
            EnterCriticalSection(&child->lock);
            std::memcpy(child->screenBytes + child->screenCount, bytes, n);
            child->screenCount += static_cast<int>(n);
            LeaveCriticalSection(&child->lock);
        }
        ReadErrorsOf(child, false);
        if (!ok || n == 0)
            break;
        SetEvent(gBatch.wake);
    }
    ReadErrorsOf(child, true);
    EnterCriticalSection(&child->lock);
    child->screenEnded = 1;
    LeaveCriticalSection(&child->lock);
    SetEvent(gBatch.wake);
    return 0;
}

// An anonymous pipe, neither end inheritable.
bool MakePipe(HANDLE* readEnd, HANDLE* writeEnd)
{
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, nullptr, FALSE};
    return CreatePipe(readEnd, writeEnd, &attributes, 0) != 0;
}

}  // namespace

void StartBatchProcess()
{
    // A standard handle that is not open is null here and stays so: the
    // pipes cannot take its place, and writes to it go nowhere.
    for (Child& child : gBatch.children) {
        std::memset(&child, 0, sizeof child);
        InitializeCriticalSection(&child.lock);
    }
    gBatch.wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

int Interrupted()
{
    return InterlockedCompareExchange(&gBatch.interrupted, 0, 0) ? 1 : 0;
}

uint64_t NowMs()
{
    return GetTickCount64();
}

int OutputIsTerminal(int lines)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode))
        return 0;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(out, &info) && info.srWindow.Bottom - info.srWindow.Top + 1 <= lines)
        return 0;    // the lines would scroll away from under the cursor
    // Cursor movements need the console's terminal sequences.
    const DWORD virtualTerminal = 0x0004;    // ENABLE_VIRTUAL_TERMINAL_PROCESSING
    return SetConsoleMode(out, mode | virtualTerminal) ? 1 : 0;
}

void FindTlxup(const char* given, char* path, int capacity)
{
    if (given != nullptr) {
        std::snprintf(path, static_cast<size_t>(capacity), "%s", given);
        return;
    }
    char self[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
    if (length > 0 && length < sizeof self) {
        char* slash = std::strrchr(self, '\\');
        if (slash != nullptr) {
            slash[1] = '\0';
            if (std::snprintf(path, static_cast<size_t>(capacity), "%stlxup.exe", self) < capacity &&
                GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES)
                return;
        }
    }
    std::snprintf(path, static_cast<size_t>(capacity), "%s", "tlxup.exe");
}

int FixPortMapping()
{
    return 1;    // COMn is the system's own
}

int MappedPorts(unsigned* ports, int capacity)
{
    int count = 0;
    for (unsigned n = 1; n <= static_cast<unsigned>(kMaxBatchPorts) && count < capacity; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "COM%u", n);
        char target[512];
        if (QueryDosDeviceA(name, target, sizeof target) != 0)
            ports[count++] = n;
    }
    return count;
}

void PortDeviceName(unsigned port, char* name, int capacity)
{
    std::snprintf(name, static_cast<size_t>(capacity), "COM%u", port);
}

int StartChild(int slot, const char* program, unsigned port, char* why, int whyCapacity)
{
    Child* child = SlotChild(slot);
    if (child == nullptr || child->process != nullptr) {
        std::snprintf(why, static_cast<size_t>(whyCapacity), "no free slot");
        return 0;
    }
    HANDLE inputRead = nullptr, inputWrite = nullptr;
    HANDLE screenRead = nullptr, screenWrite = nullptr;
    HANDLE errorsRead = nullptr, errorsWrite = nullptr;
    if (!MakePipe(&inputRead, &inputWrite) || !MakePipe(&screenRead, &screenWrite) ||
        !MakePipe(&errorsRead, &errorsWrite)) {
        std::snprintf(why, static_cast<size_t>(whyCapacity), "CreatePipe failed (%lu)", GetLastError());
        HANDLE* ends[] = {&inputRead, &inputWrite, &screenRead, &screenWrite, &errorsRead, &errorsWrite};
        for (HANDLE* h : ends)
            CloseHandleOnce(h);
        return 0;
    }
    // The child's ends, inheritable for this one CreateProcess only.
    SetHandleInformation(inputRead, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(screenWrite, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(errorsWrite, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

    char commandLine[MAX_PATH + 32];
    std::snprintf(commandLine, sizeof commandLine, "\"%s\" %u", program, port);
    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inputRead;
    startup.hStdOutput = screenWrite;
    startup.hStdError = errorsWrite;
    PROCESS_INFORMATION info;
    std::memset(&info, 0, sizeof info);
    const BOOL started = CreateProcessA(nullptr, commandLine, nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                                        nullptr, nullptr, &startup, &info);
    const DWORD error = GetLastError();
    CloseHandleOnce(&inputRead);
    CloseHandleOnce(&screenWrite);
    CloseHandleOnce(&errorsWrite);
    if (!started) {
        std::snprintf(why, static_cast<size_t>(whyCapacity), "cannot start %s (%lu)", program, error);
        CloseHandleOnce(&inputWrite);
        CloseHandleOnce(&screenRead);
        CloseHandleOnce(&errorsRead);
        return 0;
    }
    CloseHandle(info.hThread);
    child->process = info.hProcess;
    child->id = info.dwProcessId;
    child->input = inputWrite;
    child->screen = screenRead;
    child->errors = errorsRead;
    child->screenCount = child->errorCount = 0;
    child->screenEnded = child->errorsEnded = 0;
    child->space = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    child->thread = CreateThread(nullptr, 0, ReadChildStreams, child, 0, nullptr);
    if (child->thread == nullptr) {
        // Without its reader the child cannot be followed: end it.
        TerminateProcess(child->process, 1);
        std::snprintf(why, static_cast<size_t>(whyCapacity), "CreateThread failed (%lu)", GetLastError());
        child->screenEnded = child->errorsEnded = 1;
        return 1;    // ChildEnded reaps it
    }
    return 1;
}

void WaitForChildren(int timeoutMs)
{
    // An interrupt that came before this wait left the event set.
    WaitForSingleObject(gBatch.wake, static_cast<DWORD>(timeoutMs));
}

int ReadChild(int slot, int stream, char* buffer, int capacity)
{
    Child* child = SlotChild(slot);
    if (child == nullptr || child->process == nullptr)
        return kStreamEnded;
    EnterCriticalSection(&child->lock);
    char* bytes = stream == kChildScreen ? child->screenBytes : child->errorBytes;
    int* count = stream == kChildScreen ? &child->screenCount : &child->errorCount;
    const int ended = stream == kChildScreen ? child->screenEnded : child->errorsEnded;
    int n = *count < capacity ? *count : capacity;
    if (n > 0) {
        std::memcpy(buffer, bytes, static_cast<size_t>(n));
        std::memmove(bytes, bytes + n, static_cast<size_t>(*count - n));
        *count -= n;
    } else if (ended) {
        n = kStreamEnded;
    }
    LeaveCriticalSection(&child->lock);
    if (n > 0 && stream == kChildScreen)
        SetEvent(child->space);
    return n;
}

int WriteChildInput(int slot, const char* bytes, int count)
{
    Child* child = SlotChild(slot);
    if (child == nullptr || child->input == nullptr)
        return 0;
    DWORD written = 0;
    return WriteFile(child->input, bytes, static_cast<DWORD>(count), &written, nullptr) &&
                   written == static_cast<DWORD>(count)
               ? 1
               : 0;
}

void CloseChildInput(int slot)
{
    Child* child = SlotChild(slot);
    if (child != nullptr)
        CloseHandleOnce(&child->input);
}

int ChildEnded(int slot)
{
    Child* child = SlotChild(slot);
    if (child == nullptr || child->process == nullptr)
        return 1;
    if (WaitForSingleObject(child->process, 0) != WAIT_OBJECT_0)
        return 0;
    if (child->thread != nullptr) {
        // Its streams have ended, so the reader is returning.
        WaitForSingleObject(child->thread, 5000);
        CloseHandleOnce(&child->thread);
    }
    CloseHandleOnce(&child->process);
    CloseHandleOnce(&child->input);
    CloseHandleOnce(&child->screen);
    CloseHandleOnce(&child->errors);
    CloseHandleOnce(&child->space);
    return 1;
}

void StopChild(int slot)
{
    Child* child = SlotChild(slot);
    if (child != nullptr && child->process != nullptr)
        GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, child->id);
}

void KillChild(int slot)
{
    Child* child = SlotChild(slot);
    if (child != nullptr && child->process != nullptr)
        TerminateProcess(child->process, 1);
}
