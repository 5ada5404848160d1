// The process: the one place that sets up signals (POSIX) and console
// control events (Windows).
//
// The parts of the program that change something outside the process (the
// console: the terminal's modes and the system timer's period; the serial
// port: its line settings, exclusive use and latency mode) say here what to
// put back; the handlers installed by InstallSignalHandlers put it back
// before the process ends by a signal or a console event. Nothing else in
// the program installs a handler. Each part records what it is about to
// change before it changes it, so that a signal that comes in between puts
// back the right thing.
//
// POSIX, as InstallSignalHandlers leaves things:
// - A signal that the process inherited as ignored stays ignored (nohup, a
//   shell's trap '' or a non-interactive shell's background job).
// - Caught unless inherited as ignored: SIGHUP, SIGINT, SIGQUIT, SIGTERM,
//   SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGXCPU,
//   SIGSTKFLT and SIGRTMIN to SIGRTMAX, where the system has them; also
//   SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP and SIGSYS, except in
//   sanitizer builds (the sanitizer reports those). The handler puts
//   everything back, then the signal's own default action ends the
//   process, so its parent sees the same status as without the handler.
// - SIGPIPE and SIGXFSZ are ignored: the write fails with EPIPE or EFBIG
//   and the program carries on (an update is never cut short by a reader
//   that went away or a file-size limit on its screen's file).
// - SIGTSTP (the suspend key), unless inherited as ignored: the stop
//   handler given here runs, then the process stops as it would have, and
//   the continue handler runs when it goes on: continued, or at once when
//   the system discarded the stop (in an orphaned process group). SIGCONT
//   after any other stop (SIGTTIN, SIGSTOP) runs the continue handler too.
//
// Windows: Ctrl+C, Ctrl+Break and the console window closed are handled
// alike: under the port-call lock (LockPortCalls) everything is put back,
// and the process ends as the system's own handler ends it. A port call
// that holds the lock for more than 2 s (a driver hung by its device)
// leaves the port as it is; the rest is put back all the same. Log-off and
// shut-down events do not reach a console program that has user32 loaded
// (winmm, which sets the 1 ms timer period, loads it): on those ways out
// nothing is put back by the program (the system closes the port).
#pragma once

// Slots of SetPutBack, in the order the handlers call them.
constexpr int kPutBackPort = 0;
constexpr int kPutBackConsole = 1;
constexpr int kPutBackSlots = 2;

// Sets what the handlers call to put back what `slot`'s part has changed
// (nullptr: nothing). `putBack` may run in a signal handler at any moment:
// it makes only async-signal-safe calls and does nothing when nothing is
// changed. Its part calls it on its own normal ways out too.
void SetPutBack(int slot, void (*putBack)());

// [POSIX] The console's side of the suspend key: `beforeStop` runs before
// the process stops (the terminal goes back to the user), `afterContinue`
// when it goes on (it may run without a stop before it, and twice). Both
// run in a signal handler (async-signal-safe calls only). Windows has no
// such events; there they are never run.
void SetStopHandlers(void (*beforeStop)(), void (*afterContinue)());

// Installs every handler of the process as described above. Call once at
// start, before anything outside the process is changed.
void InstallSignalHandlers();

// 1 when `signalNumber` was ignored when the process started (POSIX;
// always 0 on Windows and for a number the system does not have).
int SignalInheritedIgnored(int signalNumber);

// [Windows] The port-call lock: the serial backend holds it around each
// call that changes the port or its handle, and the console control
// handler takes it (and keeps it, the process is ending) before it puts
// the port back. On POSIX both do nothing: a signal handler cannot wait for
// a lock, and the port records what it changes before it changes it.
void LockPortCalls();
void UnlockPortCalls();
