// The machine's power: keeping it from sleeping while the program does
// something that must not be cut off (a download into the device's flash).
//
// The platform backend (power_posix.cpp, power_win32.cpp, or the test
// fake) implements it.
#pragma once

// [backend] With `awake` 1, asks the system not to go to sleep until
// KeepSystemAwake(0); with 0, gives the request up. Calling it twice with
// the same value changes nothing. The request belongs to the process and
// ends with it on every way out. Windows: SetThreadExecutionState
// (ES_CONTINUOUS | ES_SYSTEM_REQUIRED), the program's one thread. POSIX:
// nothing (the user runs the program under `systemd-inhibit`).
void KeepSystemAwake(int awake);
