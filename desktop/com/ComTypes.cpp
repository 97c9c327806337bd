/*
 * Orders GUIDs and converts them to and from their braced text form. Both conversions treat the
 * first three fields as numbers, most significant digit first, and the last eight bytes in storage
 * order, so text written here reads back to an equal GUID.
 */
#include "desktop/com/ComTypes.h"

#include <cstdio>
#include <cstring>
#include <tuple>

namespace tvx
{

bool SGuid::operator<(const SGuid& Other) const
{
    // The last eight bytes decide only when the three numbers tie.
    return std::tie(m_uiData1, m_usData2, m_usData3) <
               std::tie(Other.m_uiData1, Other.m_usData2, Other.m_usData3) ||
           (std::tie(m_uiData1, m_usData2, m_usData3) ==
                std::tie(Other.m_uiData1, Other.m_usData2, Other.m_usData3) &&
            std::memcmp(m_abyData4, Other.m_abyData4, sizeof(m_abyData4)) < 0);
}

std::string GuidToString(const SGuid& Guid)
{
    // The text takes 38 characters and a terminator, so 40 is enough.
    char szText[40];
    std::snprintf(szText, sizeof(szText), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  Guid.m_uiData1, Guid.m_usData2, Guid.m_usData3, Guid.m_abyData4[0], Guid.m_abyData4[1],
                  Guid.m_abyData4[2], Guid.m_abyData4[3], Guid.m_abyData4[4], Guid.m_abyData4[5],
                  Guid.m_abyData4[6], Guid.m_abyData4[7]);
    return szText;
}

namespace
{

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

bool GuidFromString(const std::string& Text, SGuid& Guid)
{
    // Positions of the 32 hexadecimal digits inside the 38 characters.
    static const char szPattern[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
    // Equal lengths let one index walk both the text and the pattern below.
    if (Text.size() != sizeof(szPattern) - 1)
        return false;
    uint8_t abyBytes[16] = {};
    int iDigit = 0;
    for (size_t i = 0; i < Text.size(); ++i)
    {
        if (szPattern[i] != 'X')
        {
            if (Text[i] != szPattern[i])
                return false;
            continue;
        }
        const int iValue = HexValue(Text[i]);
        if (iValue < 0)
            return false;
        // Two digits make one byte, high half first: for "A7" the byte is 0x0A, then 0xA0 | 0x07 =
        // 0xA7.
        abyBytes[iDigit / 2] = static_cast<uint8_t>(abyBytes[iDigit / 2] << 4 | iValue);
        ++iDigit;
    }
    SGuid Result;
    // Assembled by shifts, so the result does not depend on the machine's byte order.
    Result.m_uiData1 = static_cast<uint32_t>(abyBytes[0]) << 24 | static_cast<uint32_t>(abyBytes[1]) << 16 |
                       static_cast<uint32_t>(abyBytes[2]) << 8 | abyBytes[3];
    Result.m_usData2 = static_cast<uint16_t>(abyBytes[4] << 8 | abyBytes[5]);
    Result.m_usData3 = static_cast<uint16_t>(abyBytes[6] << 8 | abyBytes[7]);
    std::memcpy(Result.m_abyData4, abyBytes + 8, 8);
    Guid = Result;
    return true;
}

} // namespace tvx
