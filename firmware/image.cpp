// Header fields and records of a firmware image, read in place.
#include "firmware/image.h"

// Each header accessor reads a little-endian u32 at a fixed offset without checking any size, so
// `image` must hold at least the 84-byte header. An empty catalogue slot does.
uint32_t ImageTotalSize(const unsigned char* image)
{
    return ReadLittleEndian32(image, kImageTotalSizeOffset);
}

uint32_t ImageFamilyCode(const unsigned char* image)
{
    return ReadLittleEndian32(image, kImageFamilyCodeOffset);
}

uint32_t ImagePcbRevision(const unsigned char* image)
{
    return ReadLittleEndian32(image, kImagePcbRevisionOffset);
}

uint32_t ImageVersion(const unsigned char* image)
{
    return ReadLittleEndian32(image, kImageVersionOffset);
}

uint32_t ImageRecordCount(const unsigned char* image)
{
    return ReadLittleEndian32(image, kImageRecordCountOffset);
}

uint32_t ImageFlashLength(const unsigned char* image)
{
    return ReadLittleEndian32(image, kImageFlashLengthOffset);
}

uint32_t ImageFlashStart(const unsigned char* image)
{
    return ReadLittleEndian32(image, kImageFlashStartOffset);
}

// Returns a pointer into the image, not a copy; kStartCommandByteCount bytes can be read there.
const unsigned char* ImageStartCommandBytes(const unsigned char* image)
{
    return image + kImageStartCommandOffset;
}

const char* ImageModelName(const unsigned char* image)
{
    return reinterpret_cast<const char*>(image + kImageModelNameOffset);
}

const unsigned char* ImageFirstRecord(const unsigned char* image)
{
    return image + kImageHeaderSize;
}

// The length counts its own two bytes, so a record of length 10 carries 8 payload bytes, and the
// next record starts 10 bytes on.
uint32_t RecordLength(const unsigned char* record)
{
    return ReadLittleEndian16(record, 0);
}

uint32_t ImageCrc32(const unsigned char* bytes, size_t count)
{
    // Works bit by bit with no table. For each bit, 0u - (crc & 1) is all ones when the low bit is
    // set, so the polynomial is XORed in only then, without a branch.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

int ImageCrcMatches(const unsigned char* image)
{
    const uint32_t totalSize = ImageTotalSize(image);
    // Under 88 bytes there is no room for a header and a trailer. Returning here also keeps
    // totalSize - 4 from wrapping; an empty slot, whose totalSize is 0, gives 0.
    if (totalSize < static_cast<uint32_t>(kImageHeaderSize + kImageTrailerSize))
        return 0;
    const uint32_t trailerOffset = totalSize - kImageTrailerSize;
    // For example, totalSize 200 puts the trailer at 196, which is compared with the CRC of bytes
    // 0 to 195.
    return ImageCrc32(image, trailerOffset) == ReadLittleEndian32(image, static_cast<int>(trailerOffset)) ? 1 : 0;
}
