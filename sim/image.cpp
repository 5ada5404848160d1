// tlxsim: image file reading and the expected download packets.
#include "image.h"

#include "codes.h"
#include "files.h"

#include <cstring>

namespace tlxsim {

namespace {

// Reads a little-endian 32-bit value; the caller must make sure that bytes at to at + 3 exist.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

}  // namespace

// This is the bitwise reflected CRC-32 used by zlib, starting from all ones and inverted at the
// end; the nine ASCII digits 123456789 give 0xCBF43926.
uint32_t Crc32(const uint8_t* data, size_t count)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

bool LoadImage(const std::string& path, ImageFile* image)
{
    image->path = path;
    std::string why;
    if (!ReadRegularFile(path, kImageFileLimit, &image->bytes, &why)) {
        image->error = "cannot read: " + why;
        return false;
    }
    const std::vector<uint8_t>& b = image->bytes;
    // The header fields are read from offsets 0 to 83, and at least a 4-byte trailer must follow
    // them.
    if (b.size() < 84 + 4) {
        image->error = "shorter than a header and a trailer";
        return false;
    }
    image->totalSize = Le32(b, 0);
    image->family = Le32(b, 8);
    image->pcb = Le32(b, 12);
    image->version = Le32(b, 16);
    image->recordCount = Le32(b, 24);
    image->flashLength = Le32(b, 28);
    image->flashStart = Le32(b, 32);
    std::memcpy(image->startCommandBytes, &b[44], 7);
    // The model name runs from offset 51 up to the first zero byte, so it has at most 33
    // characters.
    for (size_t i = 51; i < 84 && b[i] != 0; ++i)
        image->modelName.push_back(static_cast<char>(b[i]));
    // The trailer is the 4 bytes that end at totalSize and hold the CRC of everything before them.
    // With totalSize 1000 the CRC covers bytes 0 to 995 and is read at 996. A totalSize out of
    // range leaves crcOk false.
    if (image->totalSize >= 4 && image->totalSize <= b.size())
        image->crcOk = Crc32(b.data(), image->totalSize - 4) == Le32(b, image->totalSize - 4);

    // Walk the records.
    size_t at = 84;
    for (uint32_t n = 0; n < image->recordCount; ++n) {
        if (at + 2 > b.size()) {
            image->error = "record " + std::to_string(n + 1) + " runs past the end of the file";
            return false;
        }
        // Each record begins with a 2-byte little-endian length that counts the prefix itself.
        const size_t length = static_cast<size_t>(b[at]) | static_cast<size_t>(b[at + 1]) << 8;
        if (length < 3 || length > 252 || at + length > b.size()) {
            image->error = "record " + std::to_string(n + 1) + " has a bad length " + std::to_string(length);
            return false;
        }
        image->records.emplace_back(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + length));
        at += length;
    }
    image->recordsFit = (at + 4 == image->totalSize);

    // The updater's persistent transmit buffer: zero at start, never cleared.
    uint8_t buffer[256] = {};
    // The start packet is the command byte, then the flash start big-endian in bytes 1 to 4, the
    // flash length big-endian in 5 to 8, and the seven header bytes in 9 to 15.
    buffer[0] = kCommandDownloadStart;
    for (int i = 0; i < 4; ++i) {
        buffer[1 + i] = static_cast<uint8_t>(image->flashStart >> (24 - 8 * i));
        buffer[5 + i] = static_cast<uint8_t>(image->flashLength >> (24 - 8 * i));
    }
    std::memcpy(buffer + 9, image->startCommandBytes, 7);
    image->expectedStart.assign(buffer, buffer + 16);
    for (const std::vector<uint8_t>& record : image->records) {
        const size_t length = record.size();
        buffer[0] = kCommandSendData;
        // Record bytes 2 .. L-2 go to positions 1 .. L-3; L-2 .. L keep what was there.
        for (size_t i = 2; i + 2 <= length; ++i)
            buffer[i - 1] = record[i];
        // Take a record of length 10: record bytes 2 to 8 land in buffer positions 1 to 7, and the
        // packet is buffer 0 to 10, eleven bytes, of which the last three are left over from
        // earlier packets. The largest length, 252, still fits in 256.
        image->expectedRecords.emplace_back(buffer, buffer + length + 1);
    }
    return true;
}

}  // namespace tlxsim
