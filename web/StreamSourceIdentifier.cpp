/*
 * Turns a stream name into a device, its channels and a transport in one pass: each turn of the
 * loop matches one token at the current position, reads its value up to the next underscore and
 * steps over that underscore. The text is bounded by its length alone and needs no terminating
 * zero. A repeated token overwrites what the earlier one set.
 */
#include "web/StreamSourceIdentifier.h"

#include <cstring>

#include "foundation/StateScope.h"

namespace tvx
{

namespace
{

// The length is compared first, so memcmp stays inside the text; only szToken must end in a zero.
bool StartsWith(const char* szText, size_t uLeft, const char* szToken)
{
    const size_t uToken = strlen(szToken);
    return uLeft >= uToken && memcmp(szText, szToken, uToken) == 0;
}

// The value token at p: the characters up to the next "_" or the end.
size_t ValueLength(const char* p, size_t uLeft)
{
    // With nothing left the length is 0, which Parse refuses: "device_" alone is not a name.
    const void* pSeparator = memchr(p, '_', uLeft);
    return pSeparator != nullptr ? static_cast<size_t>(static_cast<const char*>(pSeparator) - p) : uLeft;
}

// The leading decimal number of the token (optional sign; no digits reads 0); false when it
// leaves the 32-bit range.
bool ReadNumber(const char* p, size_t uLength, int32_t& iValue)
{
    size_t u = 0;
    bool bNegative = false;
    if (u < uLength && (p[u] == '+' || p[u] == '-'))
    {
        bNegative = p[u] == '-';
        ++u;
    }
    int64_t i64 = 0;
    for (; u < uLength && p[u] >= '0' && p[u] <= '9'; ++u)
    {
        i64 = i64 * 10 + (p[u] - '0');
        // Stopping here keeps the 64-bit sum from overflowing however long the token is.
        // 2147483648 still passes, because with a minus it is INT32_MIN; without one the range
        // check below refuses it.
        if (i64 > static_cast<int64_t>(INT32_MAX) + 1)
        {
            return false;
        }
    }
    i64 = bNegative ? -i64 : i64;
    if (i64 < INT32_MIN || i64 > INT32_MAX)
    {
        return false;
    }
    iValue = static_cast<int32_t>(i64);
    return true;
}

} // namespace

bool SStreamSourceIdentifier::Parse(const char* szText, size_t uLength, SStreamSourceIdentifier& Identifier)
{
    TVX_STATE_SCOPE("MPM::PSSI");
    // A reused Identifier keeps nothing from an earlier parse.
    Identifier = SStreamSourceIdentifier();
    if (szText == nullptr)
    {
        return uLength == 0;
    }
    size_t uPos = 0;
    while (uPos < uLength)
    {
        const char* p = szText + uPos;
        const size_t uLeft = uLength - uPos;
        size_t uTaken = 0;
        if (StartsWith(p, uLeft, "device_") || StartsWith(p, uLeft, "camera_") ||
            StartsWith(p, uLeft, "mic_"))
        {
            // The first letter tells which of the three prefixes matched: "mic_" has 4 characters,
            // the other two have 7.
            const size_t uName = p[0] == 'm' ? 4 : 7;
            const size_t uMax = p[0] == 'd' ? 10 : 9;
            const size_t uValue = ValueLength(p + uName, uLeft - uName);
            int32_t iNumber = 0;
            // Ten characters can still exceed 32 bits: "device_4294967297" fails here instead of
            // wrapping to device 1.
            if (uValue < 1 || uValue > uMax || !ReadNumber(p + uName, uValue, iNumber))
            {
                return false;
            }
            if (p[0] == 'd')
            {
                Identifier.m_iDeviceID = iNumber;
            }
            else if (iNumber == INT32_MIN)
            {
                // Taking 1 from this value would overflow.
                return false;
            }
            else if (p[0] == 'c')
            {
                // Names count from 1 and indexes from 0: "camera_1" gives 0, and "camera_0" gives
                // -1, the same as no camera.
                Identifier.m_iVideoChannelIndex = iNumber - 1;
            }
            else
            {
                Identifier.m_iAudioChannelIndex = iNumber - 1;
            }
            uTaken = uName + uValue;
        }
        else if (StartsWith(p, uLeft, "no_"))
        {
            const size_t uValue = ValueLength(p + 3, uLeft - 3);
            if (uValue < 9 || memcmp(p + 3, "multicast", 9) != 0)
            {
                return false;
            }
            Identifier.m_bMulticastAllowed = false;
            // The whole token is taken, including anything that follows "multicast" in it.
            uTaken = 3 + uValue;
        }
        else if ((StartsWith(p, uLeft, "tcp") || StartsWith(p, uLeft, "udp")) && (uLeft == 3 || p[3] == '_'))
        {
            Identifier.m_iTransport = p[0] == 't' ? 1 : 2;
            uTaken = 3;
        }
        else
        {
            return false;
        }
        uPos += uTaken;
        // A closing underscore is accepted: "device_5_" moves from 8 to 9, its length, and the
        // loop ends.
        if (uPos < uLength)
        {
            ++uPos; // the separating "_"
        }
    }
    return true;
}

} // namespace tvx
