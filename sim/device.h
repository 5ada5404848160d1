// tlxsim: the simulated device, one record per room.
//
// The line (the pseudo-terminal, its rate, pacing, latency and noise), what
// is measured of the download phase, the application side, the boot loader
// side and the report each keep their
// state in a record of their own; the device holds them together with its
// options, the image it compares the download with, and which side runs.
// The simulator has one device; its operations are free functions that take
// it.
#pragma once

#include "application.h"
#include "boot_loader.h"
#include "image.h"
#include "interruption.h"
#include "line.h"
#include "measure.h"
#include "options.h"
#include "report.h"

#include <cstdint>

namespace tlxsim {

struct Device {
    Options o;
    ImageFile image;            // read from --image, for comparison
    bool haveImage = false;

    // Which side runs, and when it changes.
    bool inBoot = false;
    double bootAtMs = -1;       // boot loader starts listening
    double appAtMs = -1;        // application restarts
    bool silent = false;        // stopped answering
    uint32_t version = 0;       // installed firmware version
    long identityReplies = 0;   // version replies and BootInfo replies sent

    // Power and flash. The flash keeps what was written when the power
    // goes; from an accepted download start to the last record it holds
    // no whole application.
    bool powered = true;
    bool flashWriting = false;  // a download was started and is not complete
    bool flashBroken = false;   // the power went while flashWriting: no application to start

    Interruption cut;           // the one --interrupt

    Line line;
    Measure measure;            // the download phase as the line saw it
    Application app;
    BootLoader boot;
    Report report;
};

}  // namespace tlxsim
