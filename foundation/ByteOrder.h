// Byte-order readers and writers of the wire and file formats.
//
// Each reader takes the address of the bytes and gives the value; each writer takes the address
// and the value. No alignment is needed: the bytes are assembled one by one, so the functions work
// on any byte position of a packet or file buffer. The caller guarantees that the bytes exist.
//
// Threads: plain functions without state; any thread may call them.
#pragma once

#include <cstdint>

namespace tvx
{

inline uint16_t ReadUInt16LE(const void* pBytes)
{
    const uint8_t* p = static_cast<const uint8_t*>(pBytes);
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint16_t ReadUInt16BE(const void* pBytes)
{
    const uint8_t* p = static_cast<const uint8_t*>(pBytes);
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t ReadUInt24LE(const void* pBytes)
{
    const uint8_t* p = static_cast<const uint8_t*>(pBytes);
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16);
}

inline uint32_t ReadUInt24BE(const void* pBytes)
{
    const uint8_t* p = static_cast<const uint8_t*>(pBytes);
    return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) |
           static_cast<uint32_t>(p[2]);
}

inline uint32_t ReadUInt32LE(const void* pBytes)
{
    const uint8_t* p = static_cast<const uint8_t*>(pBytes);
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint32_t ReadUInt32BE(const void* pBytes)
{
    const uint8_t* p = static_cast<const uint8_t*>(pBytes);
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint64_t ReadUInt64LE(const void* pBytes)
{
    const uint8_t* p = static_cast<const uint8_t*>(pBytes);
    return static_cast<uint64_t>(ReadUInt32LE(p)) | (static_cast<uint64_t>(ReadUInt32LE(p + 4)) << 32);
}

inline uint64_t ReadUInt64BE(const void* pBytes)
{
    const uint8_t* p = static_cast<const uint8_t*>(pBytes);
    return (static_cast<uint64_t>(ReadUInt32BE(p)) << 32) | static_cast<uint64_t>(ReadUInt32BE(p + 4));
}

inline void WriteUInt16LE(void* pBytes, uint16_t uiValue)
{
    uint8_t* p = static_cast<uint8_t*>(pBytes);
    p[0] = static_cast<uint8_t>(uiValue);
    p[1] = static_cast<uint8_t>(uiValue >> 8);
}

inline void WriteUInt16BE(void* pBytes, uint16_t uiValue)
{
    uint8_t* p = static_cast<uint8_t*>(pBytes);
    p[0] = static_cast<uint8_t>(uiValue >> 8);
    p[1] = static_cast<uint8_t>(uiValue);
}

inline void WriteUInt24LE(void* pBytes, uint32_t uiValue)
{
    uint8_t* p = static_cast<uint8_t*>(pBytes);
    p[0] = static_cast<uint8_t>(uiValue);
    p[1] = static_cast<uint8_t>(uiValue >> 8);
    p[2] = static_cast<uint8_t>(uiValue >> 16);
}

inline void WriteUInt24BE(void* pBytes, uint32_t uiValue)
{
    uint8_t* p = static_cast<uint8_t*>(pBytes);
    p[0] = static_cast<uint8_t>(uiValue >> 16);
    p[1] = static_cast<uint8_t>(uiValue >> 8);
    p[2] = static_cast<uint8_t>(uiValue);
}

// A signed 24-bit field: bits 16 to 22 of the value with its sign bit on top of the first byte,
// so -1 gives FF FF FF and 0x80123456 gives 92 34 56.
inline void WriteInt24BE(void* pBytes, int32_t iValue)
{
    const uint32_t uiValue = static_cast<uint32_t>(iValue);
    uint8_t* p = static_cast<uint8_t*>(pBytes);
    p[0] = static_cast<uint8_t>(((uiValue >> 16) & 0x7F) | ((uiValue >> 24) & 0x80));
    p[1] = static_cast<uint8_t>(uiValue >> 8);
    p[2] = static_cast<uint8_t>(uiValue);
}

inline void WriteUInt32LE(void* pBytes, uint32_t uiValue)
{
    uint8_t* p = static_cast<uint8_t*>(pBytes);
    p[0] = static_cast<uint8_t>(uiValue);
    p[1] = static_cast<uint8_t>(uiValue >> 8);
    p[2] = static_cast<uint8_t>(uiValue >> 16);
    p[3] = static_cast<uint8_t>(uiValue >> 24);
}

inline void WriteUInt32BE(void* pBytes, uint32_t uiValue)
{
    uint8_t* p = static_cast<uint8_t*>(pBytes);
    p[0] = static_cast<uint8_t>(uiValue >> 24);
    p[1] = static_cast<uint8_t>(uiValue >> 16);
    p[2] = static_cast<uint8_t>(uiValue >> 8);
    p[3] = static_cast<uint8_t>(uiValue);
}

inline void WriteUInt64LE(void* pBytes, uint64_t uiValue)
{
    uint8_t* p = static_cast<uint8_t*>(pBytes);
    WriteUInt32LE(p, static_cast<uint32_t>(uiValue));
    WriteUInt32LE(p + 4, static_cast<uint32_t>(uiValue >> 32));
}

inline void WriteUInt64BE(void* pBytes, uint64_t uiValue)
{
    uint8_t* p = static_cast<uint8_t*>(pBytes);
    WriteUInt32BE(p, static_cast<uint32_t>(uiValue >> 32));
    WriteUInt32BE(p + 4, static_cast<uint32_t>(uiValue));
}

} // namespace tvx
