// Shared by the fuzz targets: reads a fuzzer's input as a stream of operation bytes and their
// arguments. Reading past the end gives zeros and empty spans, so a target never reads outside
// the input however short it is. One per run, on the fuzzer's thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tvx::fuzz
{

class CFuzzInput
{
public:
    CFuzzInput(const uint8_t* pData, size_t uSize)
        : m_pData(pData)
        , m_uSize(uSize)
    {
    }
    bool Empty() const { return m_uPosition >= m_uSize; }
    uint8_t Byte() { return Empty() ? 0 : m_pData[m_uPosition++]; }
    // Little-endian.
    uint16_t Word()
    {
        const uint16_t uiLow = Byte();
        return static_cast<uint16_t>(uiLow | (Byte() << 8));
    }
    // Little-endian.
    uint32_t Long()
    {
        const uint32_t uiLow = Word();
        return uiLow | (static_cast<uint32_t>(Word()) << 16);
    }
    // Up to uLength bytes, fewer when the input ends.
    const uint8_t* Bytes(size_t uLength, size_t* puTaken)
    {
        const size_t uPosition = std::min(m_uPosition, m_uSize);
        *puTaken = std::min(uLength, m_uSize - uPosition);
        m_uPosition = uPosition + *puTaken;
        return m_pData + uPosition;
    }

private:
    const uint8_t* m_pData;
    size_t m_uSize;
    size_t m_uPosition = 0;
};

} // namespace tvx::fuzz
