/*
 * Reads the multicast setting and deals out even port pairs from its range in rotation. Configure
 * clears the old state first and stores the new one only when every part is valid. TakePortPair
 * then shares just an atomic counter between threads.
 */
#include "web/RtspMulticast.h"

#include <charconv>

namespace tvx
{

namespace
{

// The whole text as a decimal number within [iLowest, iHighest].
bool ReadNumber(const std::string& Text, int32_t iLowest, int32_t iHighest, int32_t& iValue)
{
    const char* pEnd = Text.data() + Text.size();
    const auto [pStop, Error] = std::from_chars(Text.data(), pEnd, iValue);
    // The minus is tested separately because from_chars would read "-0" as 0; pStop catches
    // trailing characters.
    return !Text.empty() && Text[0] != '-' && Error == std::errc() && pStop == pEnd && iValue >= iLowest &&
           iValue <= iHighest;
}

bool IsMulticastGroup(const std::string& Text)
{
    int32_t aiParts[4] = {};
    size_t uStart = 0;
    for (int i = 0; i < 4; ++i)
    {
        // The fourth part runs to the end of the text, so a fifth number fails as a non-digit.
        const size_t uDot = i < 3 ? Text.find('.', uStart) : Text.size();
        if (uDot == std::string::npos || uDot - uStart > 3 ||
            !ReadNumber(Text.substr(uStart, uDot - uStart), 0, 255, aiParts[i]))
        {
            return false;
        }
        uStart = uDot + 1;
    }
    return aiParts[0] >= 224 && aiParts[0] <= 239;
}

} // namespace

bool CRtspMulticast::Configure(const std::string& Setting)
{
    m_Group.clear();
    m_iFirstPort = m_iLastPort = 0;
    m_uiNextPair = 0;
    const size_t uColon = Setting.find(':');
    const std::string Group = Setting.substr(0, uColon);
    int32_t iFirst = DEFAULT_FIRST_PORT;
    int32_t iLast = DEFAULT_LAST_PORT;
    if (uColon != std::string::npos)
    {
        const std::string Range = Setting.substr(uColon + 1);
        const size_t uDash = Range.find('-');
        // The order matters: iFirst must be read before it serves as the lower bound for iLast.
        if (uDash == std::string::npos || !ReadNumber(Range.substr(0, uDash), 1024, 65534, iFirst) ||
            !ReadNumber(Range.substr(uDash + 1), iFirst, 65534, iLast) || iFirst % 2 != 0)
        {
            return false;
        }
    }
    if (!IsMulticastGroup(Group))
    {
        return false;
    }
    m_Group = Group;
    m_iFirstPort = iFirst;
    m_iLastPort = iLast;
    return true;
}

int32_t CRtspMulticast::TakePortPair()
{
    if (!IsOn())
    {
        return 0;
    }
    const uint32_t uiPairs = static_cast<uint32_t>((m_iLastPort - m_iFirstPort) / 2 + 1);
    // The default range holds (6998 - 6970) / 2 + 1 = 15 pairs, so the sixteenth call gets 6970
    // again.
    return m_iFirstPort + static_cast<int32_t>(m_uiNextPair.fetch_add(1) % uiPairs) * 2;
}

} // namespace tvx
