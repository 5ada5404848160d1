// The process-wide device record and its helpers; see device_info.h.
#include "protocol/device_info.h"

#include "firmware/model_table.h"

#include <cstdio>

// Starts all zero, so modelName is null and productName empty until a version query or detection
// fills the record.
DeviceInfo gDeviceInfo = {};

namespace {

bool IsPrintableAscii(unsigned char byte)
{
    return byte >= 0x20 && byte <= 0x7E;
}

}  // namespace

unsigned VersionMajor(FirmwareVersion version)
{
    return (version >> 24) & 0xFFu;
}

unsigned VersionMinor(FirmwareVersion version)
{
    return (version >> 16) & 0xFFu;
}

unsigned VersionBeta(FirmwareVersion version)
{
    return (version >> 8) & 0xFFu;
}

unsigned VersionLetter(FirmwareVersion version)
{
    return version & 0xFFu;
}

int FormatVersion(FirmwareVersion version, char* out, int capacity)
{
    if (version == 0)
        return std::snprintf(out, static_cast<size_t>(capacity > 0 ? capacity : 0), "None");
    char letter[2] = {};
    if (VersionLetter(version) != 0) {
        // The letter code is added to 96 and kept to its low byte: letter 2 gives 98, "b"; letter
        // 200 gives 296 & 0xFF = 40, "(", which is printable and kept.
        const unsigned char byte = static_cast<unsigned char>((96u + VersionLetter(version)) & 0xFFu);
        letter[0] = IsPrintableAscii(byte) ? static_cast<char>(byte) : '?';
    }
    // A negative capacity becomes 0, so snprintf writes nothing and still returns the full length.
    const size_t size = static_cast<size_t>(capacity > 0 ? capacity : 0);
    const unsigned beta = VersionBeta(version);
    if (beta != 0)
        return std::snprintf(out, size, "%u.%02u.%02u%s(Beta)", VersionMajor(version), VersionMinor(version), beta,
                             letter);
    return std::snprintf(out, size, "%u.%02u%s", VersionMajor(version), VersionMinor(version), letter);
}

void ChooseModelName(DeviceInfo* record)
{
    // When productName is chosen, modelName points into this same record, so the pointer is only
    // valid while the record is.
    if (record->productName[0] != '\0')
        record->modelName = record->productName;
    else
        record->modelName = LookupModelName(record->familyCode, record->pcbRevision);
}

int CopyPrintable(const char* text, int maxBytes, char* out, int capacity)
{
    if (capacity <= 0)
        return 0;
    int length = 0;
    // Stopping at capacity - 1 leaves room for the terminating NUL even when maxBytes is larger
    // than `out`.
    while (length < maxBytes && length < capacity - 1 && text[length] != '\0') {
        const unsigned char byte = static_cast<unsigned char>(text[length]);
        out[length] = IsPrintableAscii(byte) ? static_cast<char>(byte) : '?';
        ++length;
    }
    out[length] = '\0';
    return length;
}

void CopyProductName(const char* name, char* out, int capacity)
{
    CopyPrintable(name, kProductNameSize, out, capacity);
}

void CopyModelName(const DeviceInfo& device, char* out, int capacity)
{
    // A null modelName is copied as empty text, so `out` is always terminated when capacity > 0.
    CopyProductName(device.modelName != nullptr ? device.modelName : "", out, capacity);
}
