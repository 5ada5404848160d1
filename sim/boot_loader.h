// tlxsim: the boot loader side of the device.
//
// It reads size/checksum packets at 115200 baud, answers each with ACK (NAK
// on a bad checksum), answers the information command with its BootInfo
// packet, takes a download (start, records, a status after each) and
// restarts the application on reset. The faults set by the options (failed
// statuses, lost or refused records, bad checksums, silence, an unplugged
// cable) happen here at the record they name.
#pragma once

#include <cstdint>
#include <vector>

namespace tlxsim {

struct Device;

// A packet as received, for the report.
struct Packet {
    double atMs;
    int baud;
    uint8_t sizeByte;
    uint8_t checksum;
    bool checksumOk;
    std::vector<uint8_t> data;
};

struct BootLoader {
    // Packet assembly.
    std::vector<uint8_t> rx;
    double lastRxMs = 0;
    bool ackDue = false;          // the updater owes an ACK for our last packet

    // Every packet received since the start.
    std::vector<Packet> packets;

    // The download.
    std::vector<uint8_t> startPacket;               // data of the last download start
    std::vector<std::vector<uint8_t>> records;      // record packets of the current download
    int starts = 0;
    int recordPacket = 0;         // record packets since the program started
    int pendingStatus = -1;       // status owed to the next get status
    int pendingRecord = 0;        // record whose status is owed (0: start)
    bool downloadComplete = false;
    bool recordFailed = false;    // a record of the current download was refused or lost

    int infoQueries = 0;
    int resets = 0;
    int naks = 0;
};

// The boot loader starts listening after the hand-over.
void StartBootLoader(Device& d);

// Takes one byte the boot loader receives, at the rate it came at.
void OnBootByte(Device& d, uint8_t b, int baud);

}  // namespace tlxsim
