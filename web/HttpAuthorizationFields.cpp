/*
 * Splits an Authorization value into fields and checks a Digest response against a stored HA1.
 * Parse resets the fields, picks the scheme and hands the rest of the text to the Basic or the
 * Digest reader. The Digest reader also settles the nonce's freshness, which CheckDigestResponse
 * later relies on, so Parse must run before the check, with the time of the request. The check
 * recomputes the response from the parsed fields and compares it with the received one.
 */
#include "web/HttpAuthorizationFields.h"

#include <vector>

#include "foundation/Base64.h"
#include "foundation/Md5.h"
#include "web/ConstantTimeText.h"
#include "web/DigestNonce.h"

namespace tvx
{

namespace
{

constexpr const char* BASIC_CHALLENGE_START = "realm=\"";
constexpr size_t BASIC_CHALLENGE_MIN_LENGTH = 14;
constexpr int MD5_HEX_LOWER = 2;

bool IsGap(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',';
}

// The hex text itself goes into the next hash, so the case of the digits matters: upper-case
// digits in HA2 would change the final response.
std::string Md5Hex(const std::string& Text)
{
    std::string Hex;
    ComputeMd5Hex(Text.data(), Text.size(), MD5_HEX_LOWER, Hex);
    return Hex;
}

} // namespace

// Clearing first keeps a reused object from carrying over an earlier header's name or fresh nonce.
// A value without a blank has no parameters and leaves the scheme none.
void SHttpAuthorizationFields::Parse(const std::string& Header, uint64_t uiNow)
{
    Clear();
    const size_t uBlank = Header.find(' ');
    if (uBlank == std::string::npos)
    {
        return;
    }
    const std::string Scheme = Header.substr(0, uBlank);
    if (Scheme == "Basic")
    {
        m_iScheme = ehasBasic;
        ParseBasic(Header, uBlank + 1);
    }
    else if (Scheme == "Digest")
    {
        m_iScheme = ehasDigest;
        ParseDigest(Header, uBlank + 1, uiNow);
    }
}

void SHttpAuthorizationFields::ParseBasic(const std::string& Header, size_t uStart)
{
    // In the shortest header accepted here, "Basic " takes 6 characters and realm=" takes 7, which
    // leaves one for the closing quote: 14 in all.
    if (Header.size() >= BASIC_CHALLENGE_MIN_LENGTH && Header.compare(uStart, 7, BASIC_CHALLENGE_START) == 0)
    {
        const size_t uRealm = uStart + 7;
        const size_t uEnd = Header.find('"', uRealm);
        if (uEnd != std::string::npos)
        {
            m_Realm = Header.substr(uRealm, uEnd - uRealm);
        }
        return;
    }
    size_t uEnd = Header.find(',', uStart);
    if (uEnd == std::string::npos)
    {
        uEnd = Header.size();
    }
    const size_t uTokenLength = uEnd - uStart;
    // Base64 turns four characters into at most three bytes, so this is more than enough room, and
    // the extra 2 keeps the buffer from being empty when the token is.
    std::vector<uint8_t> Decoded(2 * uTokenLength + 2);
    const size_t uDecoded =
        Base64Decode(Header.data() + uStart, uTokenLength, Decoded.data(), Decoded.size());
    const std::string Credentials(reinterpret_cast<const char*>(Decoded.data()), uDecoded);
    // Splitting at the first colon lets a password contain colons: "ann:x:y" gives the user "ann"
    // and the password "x:y". Without a colon the scheme stays Basic but both fields stay empty.
    const size_t uColon = Credentials.find(':');
    if (uColon == std::string::npos)
    {
        return;
    }
    m_UserName = Credentials.substr(0, uColon);
    m_Response = Credentials.substr(uColon + 1);
}

// Takes one parameter per pass. In "Digest qop=auth, nc=1" reading starts at 7, finds "=" at 10,
// takes the value from 11 up to the comma at 15, then skips the gap and goes on at 17. When a name
// occurs twice, the later value replaces the earlier one.
void SHttpAuthorizationFields::ParseDigest(const std::string& Header, size_t uStart, uint64_t uiNow)
{
    size_t uPosition = uStart;
    while (uPosition < Header.size())
    {
        const size_t uSeparator = Header.find_first_of("=, ", uPosition);
        if (uSeparator == std::string::npos)
        {
            return;
        }
        size_t uNext;
        if (Header[uSeparator] != '=')
        {
            // A name without a value.
            uNext = uSeparator;
        }
        else
        {
            const std::string Name = Header.substr(uPosition, uSeparator - uPosition);
            size_t uValue = uSeparator + 1;
            if (uValue >= Header.size())
            {
                return;
            }
            std::string Value;
            bool bLast = false;
            if (Header[uValue] == '"')
            {
                ++uValue;
                const size_t uClose = Header.find('"', uValue);
                if (uClose == std::string::npos)
                {
                    Value = Header.substr(uValue);
                    bLast = true;
                    uNext = Header.size();
                }
                else
                {
                    Value = Header.substr(uValue, uClose - uValue);
                    uNext = uClose + 1;
                }
            }
            else
            {
                // "=" does not end a bare value, so a URI with a query or a padded Base64 text
                // stays in one piece.
                size_t uEnd = Header.find_first_of(", ", uValue);
                if (uEnd == std::string::npos)
                {
                    uEnd = Header.size();
                }
                Value = Header.substr(uValue, uEnd - uValue);
                uNext = uEnd;
            }
            std::string* pField = nullptr;
            if (Name == "username")
                pField = &m_UserName;
            else if (Name == "realm")
                pField = &m_Realm;
            else if (Name == "uri")
                pField = &m_Uri;
            else if (Name == "nonce")
                pField = &m_Nonce;
            else if (Name == "qop")
                pField = &m_Qop;
            else if (Name == "nc")
                pField = &m_Nc;
            else if (Name == "cnonce")
                pField = &m_CNonce;
            else if (Name == "opaque")
                pField = &m_Opaque;
            else if (Name == "response")
                pField = &m_Response;
            if (pField != nullptr)
            {
                *pField = Value;
                // Decided again for each nonce read, so the flag belongs to the value that is
                // kept. With no nonce parameter it stays false and the check fails.
                if (pField == &m_Nonce)
                {
                    m_bNonceFresh = CDigestNonce::IsFresh(m_Nonce, uiNow);
                }
            }
            if (bLast)
            {
                return;
            }
        }
        // A separator that ended a name or a bare value is itself a gap character, so the position
        // moves forward and the loop ends.
        while (uNext < Header.size() && IsGap(Header[uNext]))
        {
            ++uNext;
        }
        uPosition = uNext;
    }
}

void SHttpAuthorizationFields::ComputeDigestResponse(const char* szMethod, const std::string& HA1,
                                                     std::string& Response) const
{
    // A null method counts as empty text, since a std::string must not be built from a null
    // pointer.
    const std::string HA2 = Md5Hex(std::string(szMethod != nullptr ? szMethod : "") + ":" + m_Uri);
    if (!m_Qop.empty())
    {
        Response = Md5Hex(HA1 + ":" + m_Nonce + ":" + m_Nc + ":" + m_CNonce + ":" + m_Qop + ":" + HA2);
    }
    else
    {
        Response = Md5Hex(HA1 + ":" + m_Nonce + ":" + HA2);
    }
}

bool SHttpAuthorizationFields::CheckDigestResponse(const char* szMethod, const std::string& HA1,
                                                   const std::string& Realm, const std::string& Target) const
{
    // HA2 is computed from the uri in the header, so without the comparison with Target a response
    // made for one address would also pass for another. An empty HA1 is refused because a response
    // built on it needs no knowledge of a password.
    if (m_iScheme != ehasDigest || !m_bNonceFresh || HA1.empty() || m_Realm != Realm || m_Uri != Target ||
        (!m_Qop.empty() && m_Qop != "auth"))
    {
        return false;
    }
    std::string Expected;
    ComputeDigestResponse(szMethod, HA1, Expected);
    return EqualInConstantTime(Expected, m_Response);
}

} // namespace tvx
