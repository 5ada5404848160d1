// The process-wide device record and its helpers; see device_info.h.
#include "protocol/device_info.h"

#include "firmware/model_table.h"

DeviceInfo gDeviceInfo = {};

void ChooseModelName(DeviceInfo* record)
{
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
    while (length < maxBytes && length < capacity - 1 && text[length] != '\0') {
        const unsigned char byte = static_cast<unsigned char>(text[length]);
        out[length] = byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '?';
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
    CopyProductName(device.modelName != nullptr ? device.modelName : "", out, capacity);
}
