// Device detection and the return to the application; see detect.h.
#include "protocol/detect.h"

#include "protocol/app_messages.h"
#include "protocol/boot_packets.h"
#include "protocol/device_info.h"
#include "protocol/update_state.h"
#include "serial/serial.h"

#include <cstring>

namespace {

// Budget of the reset packet; it is sent without waiting for an
// acknowledgement, so the budget is not used.
constexpr int kResetBudgetMs = 500;
// Pause after the reset before the rate goes back to 19200.
constexpr int kResetPauseMs = 10;

// Switches the port and records the outcome in currentBaud.
bool SwitchBaud(int baud)
{
    if (SetBaudRate(&gSerialPort, baud) != 1) {
        gUpdateState.currentBaud = 0;
        return false;
    }
    gUpdateState.currentBaud = static_cast<uint32_t>(baud);
    return true;
}

void TakeBootLoaderIdentity()
{
    gDeviceInfo.version = BootInfoVersion(gBootInfo);
    gDeviceInfo.familyCode = BootInfoFamilyCode(gBootInfo);
    gDeviceInfo.pcbRevision = BootInfoPcbRevision(gBootInfo);
    // All 33 bytes: after an older-layout reply they may hold no NUL.
    std::memcpy(gDeviceInfo.productName, BootInfoProductName(gBootInfo), kProductNameSize);
    ChooseModelName(&gDeviceInfo);
}

}  // namespace

int DetectDevice()
{
    gUpdateState.detectMode = kDetectNone;
    if (gUpdateState.currentBaud == 0)
        return kDetectionNoRate;
    if (gUpdateState.currentBaud != static_cast<uint32_t>(kApplicationBaud) && !SwitchBaud(kApplicationBaud))
        return kDetectionApplicationRateFailed;
    DrainInput();
    if (QueryVersion(&gDeviceInfo, 0) == kVersionReplyParsed) {
        gUpdateState.detectMode = kDetectApplication;
        return kDetectionFound;
    }

    if (!SwitchBaud(kBootLoaderBaud))
        return kDetectionBootLoaderRateFailed;
    FlushWithZeros();
    if (QueryBootInfo(&gBootInfo) == kInformationDone) {
        gUpdateState.detectMode = kDetectBootLoader;
        TakeBootLoaderIdentity();
        return kDetectionFound;
    }

    if (!SwitchBaud(kApplicationBaud))
        return kDetectionReturnRateFailed;
    gUpdateState.detectMode = kDetectNone;
    return kDetectionNoAnswer;
}

void ReturnToApplication()
{
    if (gUpdateState.detectMode != kDetectBootLoader)
        return;
    TxBuffer[0] = kCommandReset;
    SendPacket(TxBuffer, 1, 0, kResetBudgetMs);
    PauseMs(kResetPauseMs);
    SetBaudRate(&gSerialPort, kApplicationBaud);
    gUpdateState.currentBaud = kApplicationBaud;
    QueryVersion(&gDeviceInfo, 1);
}
