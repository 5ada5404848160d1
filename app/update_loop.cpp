// The update loop; contract in update_loop.h.
#include "app/update_loop.h"

#include "platform/console.h"
#include "app/monitor.h"
#include "app/program.h"
#include "firmware/compatibility.h"
#include "firmware/image.h"
#include "firmware/model_table.h"
#include "protocol/detect.h"
#include "protocol/device_info.h"
#include "protocol/update_state.h"
#include "serial/serial.h"
#include "update/confirm.h"
#include "update/flash.h"

namespace {

// Pause at the start of every tick.
constexpr int kTickMs = 1;
// After the download: the program ends once the device has been silent
// about its DSPs for longer than this.
constexpr uint32_t kProgressSilenceMs = 30000;

// Hands the bytes waiting at the port to the monitor, in order of arrival.
void FeedWaitingBytes()
{
    const int waiting = BytesAvailable(&gSerialPort);
    for (int i = 0; i < waiting; ++i) {
        uint8_t byte = 0;
        if (ReadBytes(&gSerialPort, &byte, 1) != 1)
            break;    // the count was stale: nothing more is there
        FeedMessageByte(byte);
    }
}

// One pass of the Updating phase, after the input has been served: detect,
// check, ask, download.
void UpdateTick(int32_t port)
{
    if (DetectDevice() != kDetectionFound) {
        Print("\nNo Tolvex device found on COM%u.\n", static_cast<uint32_t>(port));
        ExitProgram(1);
    }
    if (LookupModelName(gDeviceInfo.familyCode, gDeviceInfo.pcbRevision) == nullptr) {
        char name[kProductNameSize + 1];
        CopyProductName(gDeviceInfo.productName, name, sizeof name);
        Print("\nThe device on COM%u not compatible with this update.\nProduct name: \"%s\"\n",
              static_cast<uint32_t>(port), name);
        ExitProgram(1);
    }
    const unsigned char* image = gUpdateState.selectedImage;
    const int code = CheckCompatibility(gDeviceInfo, image);
    if (code != kCompatible) {
        // The same device would give the same answer on every tick: end here.
        ReportIncompatibility(code, gDeviceInfo, image);
        ExitProgram(1);
    }
    const int answer = ConfirmUpdate(gDeviceInfo, image, 1, 1, 1);
    if (answer == kUpdateNoAnswer)
        ExitProgram(1);    // no key can come any more: nobody can answer
    if (answer != kUpdateConfirmed)
        return;
    // The image is part of this program: a copy damaged on disk or in
    // transfer would be written as it is. It cannot mend itself, so asking
    // again on the next tick would only repeat this: end here.
    if (!ImageCrcMatches(image)) {
        Print("\nError: The firmware built into this program is damaged (CRC-32 mismatch); nothing was written.\n");
        ExitProgram(1);
    }
    gUpdateState.deviceReady = 0;
    // The answer was given for the device detected at the start of this
    // tick; the one on the cable now must still be it. FlashImage checks
    // this itself when it brings up the boot loader; a boot loader that
    // detection found is asked again here.
    int result = kFlashDone;
    if (gUpdateState.detectMode == kDetectBootLoader)
        result = ReidentifyBootLoader();
    if (result == kFlashDone)
        result = FlashImageAwake();
    if (result == kFlashDone) {
        gUpdateState.updateDone = 1;
        gUpdateState.lastProgressTime = ClockNow();
    } else if (result == kFlashOtherDevice) {
        // Another unit was put on the cable after the question: the answer
        // was not given for it, and it does not get the image.
        Print("\nThe device on COM%u is not the one this update was confirmed for; nothing was written.\n",
              static_cast<uint32_t>(port));
        ExitProgram(1);
    }
}

}  // namespace

void RunUpdateLoop(int32_t port)
{
    for (;;) {
        // The tick's pause, watching the port and the keyboard.
        const int waiting = WaitForPortOrKeys(&gSerialPort, kTickMs);
        if (gUpdateState.updateDone &&
            (HasElapsed(gUpdateState.lastProgressTime, kProgressSilenceMs) || gUpdateState.deviceReady))
            ExitProgram(1);
        if (waiting & kPortHasBytes)
            FeedWaitingBytes();
        if ((waiting & kKeyMayWait) && KeyWaiting())
            ReadKey();    // no key has any effect here
        if (!gUpdateState.updateDone)
            UpdateTick(port);
    }
}
