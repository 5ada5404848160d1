// tlxsim: the application side of the device.
//
// It reads framed messages at 19200 baud, answers the version query with
// its version reply, hands over to the boot loader on "^BOOTL$", and after
// a restart sends its version reply unasked and, when a download was
// complete, the progress of its DSP update and then the ready message.
#pragma once

#include <cstdint>
#include <string>

namespace tlxsim {

struct Device;

struct Application {
    // Message assembly.
    std::string message;
    bool inMessage = false;

    int versionQueries = 0;

    // DSP progress after a restart.
    bool dspRunning = false;
    double dspNextMs = -1;
    int dspBank = 1;
    int dspStep = 0;
};

// Takes one byte the application receives.
void OnAppByte(Device& d, uint8_t b);

// The application starts again after a reset: the version may change to
// the downloaded one, the version reply goes out unasked and the DSP
// update begins. A device told to stay in its boot loader after an
// incomplete download does so instead.
void StartApplication(Device& d);

// Counts one identity reply (a version reply or a BootInfo reply) just
// sent; after the one --swap-identity names, the device answers as the
// other unit from then on (its identity in `d.o` is replaced).
void CountIdentityReply(Device& d);

// Sends the next DSP progress message when it is due.
void RunDsp(Device& d);

// When RunDsp next has something to do (-1: nothing).
double NextDspMs(const Device& d);

}  // namespace tlxsim
