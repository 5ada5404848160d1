// The wrappers of the POSIX backend's system calls; see syscalls.h.
#include "syscalls.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

extern "C" {
// With the linker's --wrap option, each __real_ name resolves to the system's own function, so the
// wrappers reach the system through these declarations; calling the plain names here would land
// back in the __wrap_ functions.
int __real_open(const char* path, int flags, ...);
int __real_close(int fd);
ssize_t __real_read(int fd, void* buffer, size_t count);
ssize_t __real_write(int fd, const void* buffer, size_t count);
int __real_poll(struct pollfd* fds, nfds_t count, int timeoutMs);
int __real_ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask);
int __real_ioctl(int fd, unsigned long request, void* argument);
int __real_tcgetattr(int fd, struct termios* settings);
int __real_tcsetattr(int fd, int when, const struct termios* settings);
int __real_tcflush(int fd, int queue);
pid_t __real_tcgetpgrp(int fd);
int __real_isatty(int fd);
int __real_fstat(int fd, struct stat* info);
int __real_flock(int fd, int operation);
int __real_nanosleep(const struct timespec* duration, struct timespec* left);
}

namespace {

// Indexed by SysCall, so the order must follow the enum; kSysCallCount sizes the array.
constexpr const char* kNames[kSysCallCount] = {
    "open", "close", "read", "write", "poll", "ppoll", "ioctl", "tcgetattr",
    "tcsetattr", "tcflush", "tcgetpgrp", "isatty", "fstat", "flock", "nanosleep",
};

// One slot for each parameter of ArmSysFault; each slot keeps its own count.
constexpr int kFaults = 2;

// The state shared by every wrapper; `armed` is cleared while the faults are rewritten and while
// the hook runs, so wrapped calls made then go to the system untraced and uncounted.
struct FaultState {
    volatile sig_atomic_t armed;
    SysFault faults[kFaults];
    // counted[i] counts the calls of faults[i].call since arming, the ones before `nth` included.
    int counted[kFaults];
    int taking;    // the fault that took the present call
    // Counts the calls taken and also each run of a kHookHere hook.
    int hits;
    void (*hook)();
    // Names separated by spaces, with no terminating NUL; traceLength is the filled length.
    char trace[4096];
    int traceLength;
};
FaultState gFaults = {};

void Trace(SysCall call)
{
    // Letters stop two bytes short of the end so that a separating space still fits; e.g. at
    // length 4090, "open" brings it to 4094 and the space to 4095, after which nothing more is
    // added and the last byte stays unused.
    for (const char* c = kNames[call]; *c && gFaults.traceLength < static_cast<int>(sizeof gFaults.trace) - 2; ++c)
        gFaults.trace[gFaults.traceLength++] = *c;
    if (gFaults.traceLength < static_cast<int>(sizeof gFaults.trace) - 1)
        gFaults.trace[gFaults.traceLength++] = ' ';
}

// True when this call of `call` is one the fault takes.
bool Hit(SysCall call)
{
    if (!gFaults.armed)
        return false;
    // Every call made while armed is traced, whether or not a fault takes it.
    Trace(call);
    for (int i = 0; i < kFaults; ++i) {
        const SysFault& fault = gFaults.faults[i];
        if (fault.call != call)
            continue;
        // A call taken by faults[0] returns below before faults[1] counts it, so two faults on the
        // same call count only the calls the first one let through.
        const int number = ++gFaults.counted[i];
        // The window is nth up to but not including nth + times, e.g. nth 3 and times 2 take calls
        // 3 and 4 but not 5; times 0 takes nothing, and a negative times takes every call from the
        // Nth on.
        if (number < fault.nth || (fault.times >= 0 && number >= fault.nth + fault.times))
            continue;
        ++gFaults.hits;
        if (fault.error == kHookHere) {
            // The hook's own calls go straight to the system.
            gFaults.armed = 0;
            if (gFaults.hook)
                gFaults.hook();
            // The call itself then goes to the system because Hit returns false.
            gFaults.armed = 1;
            return false;
        }
        // Fail, Short and AtMost read the fault through `taking`, so they are meaningful only
        // right after Hit returned true.
        gFaults.taking = i;
        return true;
    }
    return false;
}

// A failing call: sets errno and gives the failure's result.
int Fail()
{
    errno = gFaults.faults[gFaults.taking].error;
    return -1;
}

bool Short()
{
    // An error of 0 means a shortened transfer rather than a failure; only the read and write
    // wrappers ask.
    return gFaults.faults[gFaults.taking].error == 0;
}

size_t AtMost()
{
    return static_cast<size_t>(gFaults.faults[gFaults.taking].atMost);
}

}  // namespace

const char* SysCallName(SysCall call)
{
    // No range check: `call` must be below kSysCallCount.
    return kNames[call];
}

void ArmSysFault(const SysFault& fault, const SysFault& second)
{
    // Cleared first so that no wrapped call is matched against a half-written pair of faults; the
    // hook and `taking` are kept as they were.
    gFaults.armed = 0;
    gFaults.faults[0] = fault;
    gFaults.faults[1] = second;
    gFaults.counted[0] = gFaults.counted[1] = 0;
    gFaults.hits = 0;
    gFaults.traceLength = 0;
    gFaults.armed = 1;
}

void SetSysHook(void (*hook)())
{
    gFaults.hook = hook;
}

void DisarmSysFault()
{
    // Counts, hits and trace are left as they are, so a test can read them after disarming.
    gFaults.armed = 0;
}

int SysFaultHits()
{
    return gFaults.hits;
}

std::string SysCallTrace()
{
    // Ends with a space after the last name, e.g. "open read ".
    return std::string(gFaults.trace, static_cast<size_t>(gFaults.traceLength));
}

namespace {

// /proc and /sys and what lies below them.
bool IsKernelInformation(const char* path)
{
    // A match must end the path or be followed by '/', so "/proc" and "/proc/self" count but
    // "/process" does not; `path` must not be null.
    for (const char* top : {"/proc", "/sys"}) {
        const size_t length = std::strlen(top);
        if (std::strncmp(path, top, length) == 0 && (path[length] == '\0' || path[length] == '/'))
            return true;
    }
    return false;
}

}  // namespace

extern "C" {

int __wrap_open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    // The mode argument exists only with O_CREAT; it is read as int because a variadic mode_t is
    // promoted, and the 0 passed otherwise is ignored by open.
    if (flags & O_CREAT) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    // The kernel's own information files (the console's name under /sys,
    // the look for other holders of a port under /proc) are read on the
    // way to the device; the cases count the opens of devices only.
    if (!IsKernelInformation(path) && Hit(kSysOpen))
        return Fail();
    return __real_open(path, flags, mode);
}

int __wrap_close(int fd)
{
    if (Hit(kSysClose)) {
        // A close that reports a failure has still let the descriptor go
        // on this system; do the same so nothing leaks.
        __real_close(fd);
        return Fail();
    }
    return __real_close(fd);
}

ssize_t __wrap_read(int fd, void* buffer, size_t count)
{
    if (Hit(kSysRead)) {
        if (!Short())
            return Fail();
        // Only a longer request is cut, e.g. with atMost 5 a read of 64 asks the system for 5; the
        // system may still transfer fewer.
        if (count > AtMost())
            count = AtMost();
    }
    return __real_read(fd, buffer, count);
}

ssize_t __wrap_write(int fd, const void* buffer, size_t count)
{
    if (Hit(kSysWrite)) {
        if (!Short())
            return Fail();
        if (count > AtMost())
            count = AtMost();
    }
    return __real_write(fd, buffer, count);
}

int __wrap_poll(struct pollfd* fds, nfds_t count, int timeoutMs)
{
    if (Hit(kSysPoll))
        return Fail();
    return __real_poll(fds, count, timeoutMs);
}

int __wrap_ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask)
{
    if (Hit(kSysPpoll))
        return Fail();
    return __real_ppoll(fds, count, timeout, mask);
}

int __wrap_ioctl(int fd, unsigned long request, void* argument)
{
    if (Hit(kSysIoctl))
        return Fail();
    return __real_ioctl(fd, request, argument);
}

int __wrap_tcgetattr(int fd, struct termios* settings)
{
    if (Hit(kSysTcgetattr))
        return Fail();
    return __real_tcgetattr(fd, settings);
}

int __wrap_tcsetattr(int fd, int when, const struct termios* settings)
{
    if (Hit(kSysTcsetattr))
        return Fail();
    return __real_tcsetattr(fd, when, settings);
}

int __wrap_tcflush(int fd, int queue)
{
    if (Hit(kSysTcflush))
        return Fail();
    return __real_tcflush(fd, queue);
}

pid_t __wrap_tcgetpgrp(int fd)
{
    // Fail's -1 doubles as tcgetpgrp's failing pid_t.
    if (Hit(kSysTcgetpgrp))
        return Fail();
    return __real_tcgetpgrp(fd);
}

int __wrap_isatty(int fd)
{
    // isatty reports failure as 0 with errno set, not as -1, so Fail is not used.
    if (Hit(kSysIsatty)) {
        errno = gFaults.faults[gFaults.taking].error;
        return 0;
    }
    return __real_isatty(fd);
}

int __wrap_fstat(int fd, struct stat* info)
{
    if (Hit(kSysFstat))
        return Fail();
    return __real_fstat(fd, info);
}

int __wrap_flock(int fd, int operation)
{
    if (Hit(kSysFlock))
        return Fail();
    return __real_flock(fd, operation);
}

int __wrap_nanosleep(const struct timespec* duration, struct timespec* left)
{
    if (Hit(kSysNanosleep)) {
        // Interrupted at once: all of it is left.
        if (left)
            *left = *duration;
        return Fail();
    }
    return __real_nanosleep(duration, left);
}

}  // extern "C"
