// Reads AMF0 values from an RTMP command's body, front to back: numbers, strings (short and long)
// and booleans by value, every other value (null, undefined, objects, ECMA and strict arrays, dates,
// references) skipped whole, nested at most MAX_DEPTH deep. Every length is checked against the
// bytes that are really there; a value that does not fit, or an unknown marker, makes the call
// return false and the reader stays failed.
// Threads: one object is used by one thread at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tvx::bench
{

class CAmf0Reader
{
public:
    static constexpr int MAX_DEPTH = 16;

    CAmf0Reader(const uint8_t* pData, size_t uSize)
        : m_pData(pData)
        , m_uSize(uSize)
    {
    }

    bool AtEnd() const { return m_bGood && m_uAt == m_uSize; }

    // The next value if it is a number; false (and failed) otherwise.
    bool ReadNumber(double& dValue)
    {
        if (!Marker(0x00) || !Need(8))
            return Fail();
        uint64_t uBits = 0;
        for (int i = 0; i < 8; ++i)
            uBits = uBits << 8 | m_pData[m_uAt++];
        dValue = std::bit_cast<double>(uBits);
        return true;
    }

    // The next value if it is a string or a long string; false (and failed) otherwise.
    bool ReadString(std::string& Value)
    {
        if (!m_bGood || !Need(1))
            return Fail();
        const uint8_t uMarker = m_pData[m_uAt++];
        if (uMarker != 0x02 && uMarker != 0x0C)
            return Fail();
        size_t uLength = 0;
        if (!ReadLength(uMarker == 0x02 ? 2 : 4, uLength) || !Need(uLength))
            return Fail();
        Value.assign(reinterpret_cast<const char*>(m_pData + m_uAt), uLength);
        m_uAt += uLength;
        return true;
    }

    // Passes over the next value, whatever it is.
    bool Skip() { return SkipValue(0); }

private:
    bool Fail()
    {
        m_bGood = false;
        return false;
    }
    bool Need(size_t uCount) const { return m_bGood && m_uSize - m_uAt >= uCount; }
    bool Marker(uint8_t uMarker)
    {
        if (!Need(1) || m_pData[m_uAt] != uMarker)
            return false;
        ++m_uAt;
        return true;
    }
    bool ReadLength(int iBytes, size_t& uLength)
    {
        if (!Need(static_cast<size_t>(iBytes)))
            return false;
        uLength = 0;
        for (int i = 0; i < iBytes; ++i)
            uLength = uLength << 8 | m_pData[m_uAt++];
        return true;
    }
    bool SkipBytes(size_t uCount)
    {
        if (!Need(uCount))
            return false;
        m_uAt += uCount;
        return true;
    }
    // Named values up to the end marker (an empty name, then 0x09).
    bool SkipNamedValues(int iDepth)
    {
        for (;;)
        {
            size_t uName = 0;
            if (!ReadLength(2, uName))
                return Fail();
            if (uName == 0 && Marker(0x09))
                return true;
            if (!SkipBytes(uName) || !SkipValue(iDepth + 1))
                return Fail();
        }
    }
    bool SkipValue(int iDepth)
    {
        if (iDepth > MAX_DEPTH || !Need(1))
            return Fail();
        const uint8_t uMarker = m_pData[m_uAt++];
        size_t uLength = 0;
        switch (uMarker)
        {
            case 0x00: // number
                return SkipBytes(8) || Fail();
            case 0x01: // boolean
                return SkipBytes(1) || Fail();
            case 0x02: // string
                return (ReadLength(2, uLength) && SkipBytes(uLength)) || Fail();
            case 0x0C: // long string
                return (ReadLength(4, uLength) && SkipBytes(uLength)) || Fail();
            case 0x03: // object
                return SkipNamedValues(iDepth);
            case 0x08: // ECMA array: a count that is only a hint, then named values as an object's
                return (SkipBytes(4) && SkipNamedValues(iDepth)) || Fail();
            case 0x0A: // strict array
                if (!ReadLength(4, uLength))
                    return Fail();
                for (size_t i = 0; i < uLength; ++i)
                    if (!SkipValue(iDepth + 1))
                        return Fail();
                return true;
            case 0x05: // null
            case 0x06: // undefined
                return true;
            case 0x07: // reference
                return SkipBytes(2) || Fail();
            case 0x0B: // date: milliseconds and a time zone
                return SkipBytes(10) || Fail();
            default:
                return Fail();
        }
    }

    const uint8_t* m_pData;
    size_t m_uSize;
    size_t m_uAt = 0;
    bool m_bGood = true;
};

} // namespace tvx::bench
