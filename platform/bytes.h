// Reading numbers out of byte records.
#pragma once

#include <cstdint>

// The u16 or u32 at `offset` of `bytes`, little-endian: the byte order of
// firmware images and of the boot loader's information record alike.
inline uint32_t ReadLittleEndian16(const unsigned char* bytes, int offset)
{
    return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8;
}

inline uint32_t ReadLittleEndian32(const unsigned char* bytes, int offset)
{
    return ReadLittleEndian16(bytes, offset) | ReadLittleEndian16(bytes, offset + 2) << 16;
}
