// Writes AMF0 values (numbers, booleans, strings, null, objects of named values) at the end of a
// byte vector, as RTMP commands carry them: a marker byte, then the value big-endian (a number as
// an IEEE 754 double, a string with its 16-bit length; an object as its names and values and the
// end marker 00 00 09). Strings longer than 65,535 bytes have no place in a command and are cut
// nowhere: Good() turns false and the caller drops the message.
// Threads: one object is used by one thread at a time.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tvx::bench
{

class CAmf0Writer
{
public:
    explicit CAmf0Writer(std::vector<uint8_t>& Out)
        : m_Out(Out)
    {
    }

    CAmf0Writer& Number(double dValue)
    {
        m_Out.push_back(0x00);
        const uint64_t uBits = std::bit_cast<uint64_t>(dValue);
        for (int iShift = 56; iShift >= 0; iShift -= 8)
            m_Out.push_back(static_cast<uint8_t>(uBits >> iShift));
        return *this;
    }
    CAmf0Writer& Boolean(bool bValue)
    {
        m_Out.push_back(0x01);
        m_Out.push_back(bValue ? 1 : 0);
        return *this;
    }
    CAmf0Writer& String(std::string_view Value)
    {
        m_Out.push_back(0x02);
        return Name(Value);
    }
    CAmf0Writer& Null()
    {
        m_Out.push_back(0x05);
        return *this;
    }
    CAmf0Writer& BeginObject()
    {
        m_Out.push_back(0x03);
        return *this;
    }
    // The name of the object's next value (written next, with one of the calls above).
    CAmf0Writer& Name(std::string_view Value)
    {
        if (Value.size() > 0xFFFF)
        {
            m_bGood = false;
            return *this;
        }
        m_Out.push_back(static_cast<uint8_t>(Value.size() >> 8));
        m_Out.push_back(static_cast<uint8_t>(Value.size()));
        m_Out.insert(m_Out.end(), Value.begin(), Value.end());
        return *this;
    }
    CAmf0Writer& EndObject()
    {
        m_Out.insert(m_Out.end(), {0x00, 0x00, 0x09});
        return *this;
    }
    bool Good() const { return m_bGood; }

private:
    std::vector<uint8_t>& m_Out;
    bool m_bGood = true;
};

} // namespace tvx::bench
