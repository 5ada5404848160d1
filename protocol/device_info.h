// What is known of the device on the open port: one process-wide record
// that lives as long as the process. Detection and the version query fill
// it; every later step reads it.
#pragma once

#include <cstdint>

// Capacity of a product name in DeviceInfo and BootInfo: text that ends at
// its first NUL, or at this many bytes when it has none.
constexpr int kProductNameSize = 33;

// Firmware version: major in bits 31-24, minor 23-16, beta number 15-8
// (0 for a release), revision letter 7-0 (0 none, 1 "a", 2 "b", ...).
// Versions compare as unsigned 32-bit numbers.
using FirmwareVersion = uint32_t;

// The four parts of a FirmwareVersion, each 0 to 255.
unsigned VersionMajor(FirmwareVersion version);
unsigned VersionMinor(FirmwareVersion version);
unsigned VersionBeta(FirmwareVersion version);
unsigned VersionLetter(FirmwareVersion version);

// Capacity that holds every text FormatVersion writes, NUL included
// ("255.255.255" + letter + "(Beta)").
constexpr int kVersionTextSize = 24;

// Writes the text form of `version` into `out` (`capacity` bytes, cut to
// fit and always terminated when capacity > 0) and returns its length
// before any cut. The text form, the one every screen and tool shows:
// "None" for 0; otherwise major "." minor ("%u.%02u"), then ".%02u" with
// the beta number when it is not 0, then one character 96 + letter (modulo
// 256: 1 gives "a"; a letter code past "z" comes out as the byte it adds up
// to, and one that is no printable character as "?") when the letter is
// not 0, then "(Beta)" when the beta number is not 0. Examples: "2.57",
// "2.57a", "2.57.03(Beta)", "10.01.02b(Beta)".
int FormatVersion(FirmwareVersion version, char* out, int capacity);

struct DeviceInfo {
    uint16_t familyCode;
    uint16_t pcbRevision;
    uint32_t optionWord;         // last number of the version reply; not acted upon
    FirmwareVersion version;
    // The name messages show the device under: productName when that is not
    // empty, otherwise the ModelTable name; null when there is none. May
    // refer to this record's own productName, so the record is never copied.
    const char* modelName;
    char productName[kProductNameSize];    // may fill all 33 bytes without a NUL
};

// The one DeviceInfo of the process, for the device on the open port.
extern DeviceInfo gDeviceInfo;

// Sets `record`'s modelName: its own productName when that is not empty,
// otherwise the ModelTable name of its family code and PCB revision (null
// when the table has none).
void ChooseModelName(DeviceInfo* record);

// Copies device-supplied `text` for printing into `out` (`capacity` bytes),
// stopping at its first NUL, after `maxBytes` bytes or when `out` is full,
// and terminates it. Every byte outside printable ASCII (0x20 to 0x7E) is
// copied as "?", so the device cannot send control sequences to the
// user's terminal; printable text is copied exactly. Returns the length
// copied.
int CopyPrintable(const char* text, int maxBytes, char* out, int capacity);

// CopyPrintable of a name of at most kProductNameSize bytes (a product or
// model name, which may lack its NUL); `capacity` > kProductNameSize keeps
// all of it.
void CopyProductName(const char* name, char* out, int capacity);

// CopyProductName of the device's model name (empty when it has none).
void CopyModelName(const DeviceInfo& device, char* out, int capacity);
