// Flash download: installs the selected catalogue image into the device on
// the open port.
#pragma once

#include "protocol/boot_packets.h"
#include "protocol/device_info.h"

// Pause after the command before the boot loader is asked.
constexpr int kBootLoaderStartMs = 1000;
// Information queries before the boot loader counts as silent.
constexpr int kBootLoaderTries = 3;
// Budget of every wait of a download command.
constexpr int kDownloadBudgetMs = 2000;

// Results of FlashImage and ReidentifyBootLoader.
enum FlashResult : int {
    kFlashDone = 0,
    kFlashFailed = 1,         // its error line has been written
    kFlashOtherDevice = 2,    // another device answered; nothing was written or printed
};

// Brings up the device's boot loader (unless detection found it: then the
// download starts at once at 115200 baud), sends the download start packet
// and one packet per image record, each checked with a status request,
// showing "\rUpdating firmware: %3u%% complete." before each record, and
// finally resets the device towards its application (ReturnToApplication).
// Preconditions: the port is open, the last DetectDevice succeeded and
// gUpdateState.selectedImage is set. Writes its progress and error lines.
//
// When it brings up the boot loader itself, the boot loader's answer to the
// information query (gBootInfo) must describe the device that gDeviceInfo
// describes (BootInfoDescribesDevice) before the start packet goes out: a
// unit put on the cable after the user's answer gets nothing.
//
// Result (FlashResult), and how each run leaves the device and
// gUpdateState:
//   kFlashDone         every record was accepted; device reset; 19200 baud;
//                      detectMode stays BootLoader
//   kFlashFailed       the download failed: boot loader silent (no reset
//                      sent), start command failed (device left in its boot
//                      loader), or a record failed (device reset); 19200
//                      baud; detectMode None
//   kFlashOtherDevice  the boot loader that answered belongs to another
//                      device: nothing was written or printed; it was reset
//                      (ReturnToApplication) and the port is at 19200 baud;
//                      detectMode None
int FlashImage();

// Before a download to a device that detection found in its boot loader
// (detectMode BootLoader, 115200 baud): asks the boot loader once more who
// it is, with FlushWithZeros and QueryBootInfo, and compares the answer
// with gDeviceInfo. FlashImage then starts with the start packet. Result
// (FlashResult):
//   kFlashDone         the same device; the port stays at 115200 baud,
//                      detectMode BootLoader
//   kFlashFailed       the boot loader did not answer: the no-response line
//                      is written; 19200 baud; detectMode None
//   kFlashOtherDevice  another device answered: nothing printed; 19200
//                      baud; detectMode None
int ReidentifyBootLoader();

// Whether the boot loader's information reply `info` describes `device`:
// same family code and PCB revision. A reply in the older layout
// (`olderLayout` 1, as QueryBootInfo reported it) carries neither, so then
// the product names are compared instead, when both are non-empty; with
// one of them empty the two cannot be told apart. Neither can two units of
// the same family code and PCB revision. Result: 1 the same device (as far
// as can be told), 0 another one.
int BootInfoDescribesDevice(const BootInfo& info, int olderLayout, const DeviceInfo& device);

// FlashImage with the machine kept from going to sleep (platform/power.h)
// for the whole download, given up again whatever its result. Returns
// FlashImage's result.
int FlashImageAwake();
