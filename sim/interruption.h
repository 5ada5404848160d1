// tlxsim: one interruption at a chosen moment of the exchange (--interrupt)
// and its undoing: a power cut that keeps the flash and the power coming
// back, the cable pulled and put back, or the device holding still while
// a test acts on the updater.
#pragma once

#include "options.h"

namespace tlxsim {

struct Device;

struct Interruption {
    bool armed = false;         // the moment came; the interruption is due once the reply is out
    bool done = false;          // it happened
    double restoreAtMs = -1;    // when it is undone (-1: not due)
    bool holding = false;       // a hold is under way
};

// The device has reached `moment` (`record`: the record packet number for
// Moment::Record). Arms the --interrupt when it names this moment.
void ReachMoment(Device& d, Moment moment, long record = 0);

// Carries the interruption out once it is armed and the device's reply is
// on the line, and undoes it when its time has come. Called by the loop
// after the device's output went out.
void RunInterruption(Device& d);

// True while the device holds still: the loop then neither reads nor
// runs the device.
bool Holding(const Device& d);

// When RunInterruption next has something to do (-1: nothing).
double NextInterruptionMs(const Device& d);

}  // namespace tlxsim
