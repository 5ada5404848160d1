// The millisecond clock and pauses of the platform.
//
// A clock reading is the number of milliseconds of real time since the
// program started, as a 32-bit value that wraps. The clock counts elapsed
// real time on a monotonic source and advances while the program is
// blocked; wall-clock changes do not move it. The platform backend
// (clock_posix.cpp, clock_win32.cpp, or the test fake) defines the
// operations marked [backend]; clock.cpp builds the rest on them.
#pragma once

#include <cstdint>

// [backend] Milliseconds of real time since the program started, as a
// 32-bit reading that wraps. Advances while the program is blocked.
uint32_t ClockNow();

// True when more than `durationMs` have passed since the reading
// `startMs`: (ClockNow() - startMs) > durationMs in unsigned 32-bit
// arithmetic, so a wrap between the readings does not matter.
bool HasElapsed(uint32_t startMs, uint32_t durationMs);

// [backend] Pauses the program for about `durationMs` milliseconds; 0 or
// less returns at once.
void PauseMs(int durationMs);

// [backend] Microseconds of real time since the program started, on the
// same monotonic source as ClockNow; does not wrap in practice.
uint64_t ClockNowUs();

// [backend] Pauses the program for about `durationUs` microseconds, with
// no millisecond floor; 0 or less returns at once. On Linux the first
// pause of either kind sets the process's timer slack to its least, so
// that a pause of tens of microseconds does not run 50 us late.
void PauseUs(int durationUs);
