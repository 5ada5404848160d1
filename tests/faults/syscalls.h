// System calls of the POSIX backend that a test can make fail.
//
// The test executable is linked with `-Wl,--wrap=<call>` for each call
// below, so every call of the backend's files (and of the test's own code)
// goes through a wrapper here first. Once armed, the wrapper counts the
// calls of one kind; from the Nth on, `times` of them fail with the chosen
// errno, or, for read and write, transfer at most the chosen number of
// bytes. Disarmed, every call goes straight to the system.
#pragma once

#include <string>

enum SysCall {
    kSysOpen,
    kSysClose,
    kSysRead,
    kSysWrite,
    kSysPoll,
    kSysPpoll,
    kSysIoctl,
    kSysTcgetattr,
    kSysTcsetattr,
    kSysTcflush,
    kSysTcgetpgrp,
    kSysIsatty,
    kSysFstat,
    kSysFlock,
    kSysNanosleep,
    kSysCallCount
};

// The call's name as written in C.
const char* SysCallName(SysCall call);

// A fault's `error` that fails nothing: the hook set by SetSysHook runs
// just before the call, which then goes to the system (a signal arriving
// there, for instance).
constexpr int kHookHere = -1;

// What an armed fault does.
struct SysFault {
    SysCall call;
    int nth;       // the first call that fails, counted from 1 after arming
    int error;     // errno to fail with; 0: a short transfer; kHookHere
    int atMost;    // a short transfer's largest byte count (read, write)
    int times;     // how many calls in a row fail; -1: every one from the Nth
};

// A fault that never takes a call.
constexpr SysFault kNoSysFault = {kSysCallCount, 0, 0, 0, 0};

// Arms `fault` (and `second`, counted on its own) and starts counting afresh.
void ArmSysFault(const SysFault& fault, const SysFault& second = kNoSysFault);

// The hook of kHookHere faults (nullptr: none).
void SetSysHook(void (*hook)());

// Disarms; every call goes straight to the system again.
void DisarmSysFault();

// How many calls the armed fault made fail or shorten so far.
int SysFaultHits();

// The kinds of the calls made since arming, in order, as their names with
// spaces between (for a test's message).
std::string SysCallTrace();
