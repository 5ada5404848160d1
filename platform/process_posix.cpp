// The process on POSIX systems: every signal handler of the program,
// installed in one function; contracts in process.h.
#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif

// Signals whose default action ends the process and that come from
// outside (a user, a timer, a limit); the real-time signals are added to
// these where the system has them.
constexpr int kEndingSignals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF,
#if defined(SIGIO)
    SIGIO,
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
    SIGXCPU,
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
};

// Signals of a fault in the program itself; caught the same way except in
// sanitizer builds.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

// Signals that would end the process on a write that cannot be done; the
// write fails instead.
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};

// Highest signal number recorded; real-time signals go up to SIGRTMAX.
constexpr int kSignalSlots = 128;

struct ProcessState {
    void (*putBack[kPutBackSlots])();
    void (*beforeStop)();
    void (*afterContinue)();
    volatile sig_atomic_t inStop;                  // the stop handler is running
    unsigned char inheritedIgnored[kSignalSlots];  // 1: ignored at start
};
ProcessState gProcess = {};

// The fault handlers' own stack, so that a stack overflow can be handled.
alignas(16) char gFaultStack[64 * 1024];

void SetAction(int signalNumber, void (*handler)(int), const sigset_t* mask, int flags)
{
    struct sigaction action = {};
    action.sa_handler = handler;
    if (mask)
        action.sa_mask = *mask;
    else
        sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signalNumber, &action, nullptr);
}

void PutEverythingBack()
{
    for (void (*putBack)() : gProcess.putBack) {
        if (putBack)
            putBack();
    }
}

// Ends the process with `signalNumber`'s own default action.
void EndWithDefaultAction(int signalNumber)
{
    SetAction(signalNumber, SIG_DFL, nullptr, 0);
    sigset_t self;
    sigemptyset(&self);
    sigaddset(&self, signalNumber);
    sigprocmask(SIG_UNBLOCK, &self, nullptr);
    raise(signalNumber);
}

void OnEndingSignal(int signalNumber)
{
    PutEverythingBack();
    EndWithDefaultAction(signalNumber);
}

// The suspend key: the console gives the terminal back, the stop takes
// effect as it would have, and on the way on (continued, or the stop
// discarded in an orphaned process group) the console takes its mode again.
void OnStopSignal(int signalNumber)
{
    const int savedErrno = errno;
    gProcess.inStop = 1;
    if (gProcess.beforeStop)
        gProcess.beforeStop();
    EndWithDefaultAction(signalNumber);    // stops here, or is discarded
    SetAction(signalNumber, OnStopSignal, nullptr, SA_RESTART);
    gProcess.inStop = 0;
    if (gProcess.afterContinue)
        gProcess.afterContinue();
    errno = savedErrno;
}

// Continued after a stop by any signal (the suspend key, SIGTTIN, SIGSTOP).
void OnContinueSignal(int)
{
    const int savedErrno = errno;
    if (!gProcess.inStop && gProcess.afterContinue)
        gProcess.afterContinue();
    errno = savedErrno;
}

bool Recorded(int signalNumber)
{
    return signalNumber > 0 && signalNumber < kSignalSlots;
}

// Installs `handler` for `signalNumber` unless the process inherited it as
// ignored.
void CatchUnlessIgnored(int signalNumber, void (*handler)(int), const sigset_t* mask, int flags)
{
    if (SignalInheritedIgnored(signalNumber))
        return;
    SetAction(signalNumber, handler, mask, flags);
}

}  // namespace

void SetPutBack(int slot, void (*putBack)())
{
    if (slot >= 0 && slot < kPutBackSlots)
        gProcess.putBack[slot] = putBack;
}

void SetStopHandlers(void (*beforeStop)(), void (*afterContinue)())
{
    gProcess.beforeStop = beforeStop;
    gProcess.afterContinue = afterContinue;
}

int SignalInheritedIgnored(int signalNumber)
{
    return Recorded(signalNumber) && gProcess.inheritedIgnored[signalNumber] ? 1 : 0;
}

void InstallSignalHandlers()
{
    for (int signalNumber = 1; signalNumber < kSignalSlots; ++signalNumber) {
        struct sigaction found = {};
        if (sigaction(signalNumber, nullptr, &found) == 0 && found.sa_handler == SIG_IGN)
            gProcess.inheritedIgnored[signalNumber] = 1;
    }

    // While one ending handler runs, the other ending signals wait: the
    // things to put back are put back once, by one handler.
    sigset_t ending;
    sigemptyset(&ending);
    for (int signalNumber : kEndingSignals)
        sigaddset(&ending, signalNumber);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX && Recorded(signalNumber); ++signalNumber)
        sigaddset(&ending, signalNumber);
#endif
    sigaddset(&ending, SIGTSTP);

    for (int signalNumber : kEndingSignals)
        CatchUnlessIgnored(signalNumber, OnEndingSignal, &ending, 0);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX && Recorded(signalNumber); ++signalNumber)
        CatchUnlessIgnored(signalNumber, OnEndingSignal, &ending, 0);
#endif
    if (!kSanitizerBuild) {
        stack_t faultStack = {};
        faultStack.ss_sp = gFaultStack;
        faultStack.ss_size = sizeof gFaultStack;
        const int onStack = sigaltstack(&faultStack, nullptr) == 0 ? SA_ONSTACK : 0;
        for (int signalNumber : kFaultSignals)
            CatchUnlessIgnored(signalNumber, OnEndingSignal, &ending, onStack);
    }
    for (int signalNumber : kIgnoredSignals)
        SetAction(signalNumber, SIG_IGN, nullptr, 0);

    // The stop handler leaves SIGCONT open: its handler must run while the
    // stop handler is still inside the stop.
    sigset_t stop = ending;
    sigdelset(&stop, SIGTSTP);
    CatchUnlessIgnored(SIGTSTP, OnStopSignal, &stop, SA_RESTART);
    SetAction(SIGCONT, OnContinueSignal, nullptr, SA_RESTART);
}

void LockPortCalls() {}

void UnlockPortCalls() {}
