// Port scan; contract in port_scan.h.
#include "app/port_scan.h"

#include "platform/console.h"
#include "app/port_failure.h"
#include "app/program.h"
#include "firmware/image.h"
#include "protocol/detect.h"
#include "protocol/device_info.h"
#include "protocol/update_state.h"
#include "serial/serial.h"

namespace {

// The first catalogue image for the device's family code and PCB revision,
// in slot order; null when none fits. Empty slots never fit.
const unsigned char* FindImage(const DeviceInfo& device)
{
    // Walks the catalogue in slot order. The size test comes first, so the family code and PCB
    // revision of an empty slot are never compared.
    for (const unsigned char* image : ImageCatalogue) {
        if (ImageTotalSize(image) != 0 && ImageFamilyCode(image) == device.familyCode &&
            ImagePcbRevision(image) == device.pcbRevision)
            return image;
    }
    return nullptr;
}

}  // namespace

int32_t ScanPorts(int32_t firstPort, int32_t lastPort)
{
    // With firstPort above lastPort no port is tried, and the function goes straight to the
    // no-device message.
    for (int32_t port = firstPort; port <= lastPort; ++port) {
        Print("\nCOM%u: ", static_cast<uint32_t>(port));
        if (!OpenPort(&gSerialPort, static_cast<unsigned>(port), kApplicationBaud)) {
            // The rate is cleared so the update state never shows a rate for a port that is not
            // open.
            gUpdateState.currentBaud = 0;
            Print("Could not open port.");
            // The failure is reported as named only when the range is one port. In a search, a
            // port that is not there adds nothing to standard error.
            ReportPortFailure(static_cast<uint32_t>(port), firstPort == lastPort ? 1 : 0);
            continue;
        }
        gUpdateState.currentBaud = kApplicationBaud;
        DrainInput();
        if (DetectDevice() != kDetectionFound) {
            Print("No Tolvex devices detected.");
            ClosePort(&gSerialPort);
            continue;
        }
        // The image is stored even when it is null. Each port that is passed over is closed, so
        // only the returned port stays open.
        gUpdateState.selectedImage = FindImage(gDeviceInfo);
        if (gUpdateState.selectedImage != nullptr) {
            Print("A Tolvex device compatible with this firmwware was found.");
            Print("\n");
            return port;
        }
        Print("A Tolvex device was found, but it does not match this firmware.");
        ClosePort(&gSerialPort);
    }
    Print("\n\nNo updatable Tolvex devices found.\n");
    ExitProgram(1);
}
