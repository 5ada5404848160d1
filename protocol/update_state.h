// The state that the steps of an update share: one process-wide record
// that lives as long as the process, all zero at start.
//
// It is defined here, at the lowest layer that writes it (detection), and
// every layer above reads and writes the fields its step owns:
//
//   field             written by                               read by
//   currentBaud       port scan (open, close), detection,      detection, download
//                     download, return to the application
//   detectMode        detection, download                      download, return to the application
//   selectedImage     port scan                                update loop, download
//   updateDone        update loop (after a download succeeded) update loop
//   deviceReady       monitor (ready message), update loop     update loop
//                     (cleared before each download)
//   lastProgressTime  update loop (end of the download),       update loop
//                     monitor (each DSP progress report)
//
// The process's other records, each defined once in the file named and all
// zero (or empty) at start; nothing else keeps state across calls:
//
//   record           lives in                      changed by
//   gSerialPort      serial/port_*.cpp (serial.h)  the backend's open, close,
//                                                  rate change and put-back
//   gPortFailure     serial/port_common.cpp        the backend's open (cleared
//                    (serial.h)                    first, filled on failure);
//                                                  read by app/port_failure
//   system port      serial/port_names_posix.cpp,  PortDevicePath's first call
//   list             inside PortDevicePath         without TLXUP_PORTS; kept
//                    (port_names.h)                for the process's life
//   console state    platform/console_*.cpp        the console's key mode
//                    (console.h; not exported)     start and put-back; Windows
//                                                  also its raised timer period
//   gDeviceInfo      protocol/device_info.cpp      version query, detection
//   gBootInfo        protocol/boot_packets.cpp     the information query
//   TxBuffer         protocol/boot_packets.cpp     detection's reset, download
//   MessageBuffer,   app/monitor.cpp (monitor.h)   FeedMessageByte only; the
//   message length                                 length is private to it
#pragma once

#include <cstdint>

// What answered at the last detection.
enum DetectMode : int {
    kDetectNone = 0,
    kDetectApplication = 1,    // the port runs at 19200 baud
    kDetectBootLoader = 2,     // the port runs at 115200 baud
};

// Baud rates of the two sides of the device.
constexpr int kApplicationBaud = 19200;
constexpr int kBootLoaderBaud = 115200;

struct UpdateState {
    uint32_t currentBaud;                 // rate the open port is set to; 0 when none is in force
    int detectMode;                       // a DetectMode
    const unsigned char* selectedImage;   // a catalogue image, or null
    int updateDone;                       // set once a download has succeeded, never cleared
    int deviceReady;                      // set by the ready message, cleared before each download
    uint32_t lastProgressTime;            // ClockNow at the download's end and at each DSP progress report
};

// The one UpdateState of the process.
extern UpdateState gUpdateState;
