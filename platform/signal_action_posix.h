// Installing a signal handler, for the POSIX backend's files (the
// console's suspend and continue handlers, the port's handlers of the
// signals that end the process).
#pragma once

#include <signal.h>

// Sets `handler` (or SIG_DFL, SIG_IGN) for `signalNumber`, with no other
// signal blocked while it runs and no flags.
inline void SetSignalAction(int signalNumber, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
}
