// A byte array made for a given size and freed with its holder.
//
// Threads: belongs to its holder's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace tvx
{

class CAutoByteArray
{
public:
    // The array is null when the size is 0 or the memory is not there; callers test Get().
    explicit CAutoByteArray(size_t iSize)
        : m_pBytes(iSize != 0 ? new (std::nothrow) uint8_t[iSize] : nullptr)
    {
    }
    ~CAutoByteArray() { delete[] m_pBytes; }
    CAutoByteArray(const CAutoByteArray&) = delete;
    CAutoByteArray& operator=(const CAutoByteArray&) = delete;

    uint8_t* Get() const { return m_pBytes; }

private:
    uint8_t* m_pBytes;
};

} // namespace tvx
