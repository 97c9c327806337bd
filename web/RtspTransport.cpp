/*
 * Reads a Transport header by searching it for known parameter names, with one helper that turns a
 * parameter's digits into a checked number. The order of the parameters does not matter, and
 * absent ones get a default.
 */
#include "web/RtspTransport.h"

namespace tvx
{

namespace
{

// The decimal number right after the parameter's "=", or -1 when there are no digits or it is
// larger than iMaximum.
int32_t ReadParameterNumber(const std::string& Value, const char* szName, int32_t iMaximum)
{
    const size_t uAt = Value.find(szName);
    if (uAt == std::string::npos)
    {
        return -1;
    }
    size_t u = uAt + std::char_traits<char>::length(szName);
    int64_t i64 = -1;
    for (; u < Value.size() && Value[u] >= '0' && Value[u] <= '9'; ++u)
    {
        // -1 means that no digit was seen yet, so the first one starts from 0. Testing the limit
        // at each digit stops a long number before it can overflow: "70000" fails at its fifth
        // digit against 65535.
        i64 = (i64 < 0 ? 0 : i64) * 10 + (Value[u] - '0');
        if (i64 > iMaximum)
        {
            return -1;
        }
    }
    return static_cast<int32_t>(i64);
}

} // namespace

SRtspTransport SRtspTransport::Parse(const std::string& Value, bool bAccepted)
{
    SRtspTransport Transport;
    Transport.m_bMulticast = Value.find("multicast") != std::string::npos;
    const size_t uDestination = Value.find("destination=");
    if (uDestination != std::string::npos)
    {
        const size_t uStart = uDestination + 12;
        const size_t uEnd = Value.find(';', uStart);
        Transport.m_Destination =
            Value.substr(uStart, uEnd == std::string::npos ? std::string::npos : uEnd - uStart);
    }
    int32_t iPort = ReadParameterNumber(Value, bAccepted ? "client_port=" : "server_port=", 65535);
    if (iPort < 0)
    {
        iPort = ReadParameterNumber(Value, "port=", 65535);
    }
    // Missing and zero ports both become 0. "client_port=5000-5001" gives 5000, as reading stops
    // at the dash.
    Transport.m_iClientPort = iPort > 0 ? iPort : 0;
    Transport.m_bInterleaved = Value.size() > 10 && Value.compare(0, 11, "RTP/AVP/TCP") == 0;
    if (Transport.m_bInterleaved)
    {
        Transport.m_iInterleavedChannel = ReadParameterNumber(Value, "interleaved=", 255);
    }
    return Transport;
}

} // namespace tvx
