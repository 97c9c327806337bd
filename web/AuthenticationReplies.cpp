/*
 * Puts together the text of 401 replies for HTTP and RTSP around one shared block of challenge
 * headers. The realm goes between quotes without escaping, so it has to pass the realm check
 * before any of the builders gets it. The time given by the caller reaches only the nonce.
 */
#include "web/AuthenticationReplies.h"

#include "web/DigestNonce.h"

namespace tvx
{

bool CAuthenticationReplies::IsUsableRealm(const std::string& Realm)
{
    for (const char c : Realm)
    {
        // Plain char may be signed, and bytes from 0x80 up would then be negative and count as
        // control characters; as unsigned they pass, so a UTF-8 realm is usable.
        const unsigned char uc = static_cast<unsigned char>(c);
        if (uc < 0x20 || uc == 0x7F || c == '"' || c == '\\')
        {
            return false;
        }
    }
    return !Realm.empty();
}

std::string CAuthenticationReplies::BuildChallengeHeaders(const std::string& Realm, bool bOfferBasic,
                                                          uint64_t uiNow)
{
    // Digest comes first and Basic, if offered, follows as a header line of its own. The blank
    // line that ends the headers is left to the callers.
    std::string Headers = "WWW-Authenticate: Digest realm=\"" + Realm + "\",qop=\"auth\",nonce=\"" +
                          CDigestNonce::Make(uiNow) + "\"\r\n";
    if (bOfferBasic)
    {
        Headers += "WWW-Authenticate: Basic realm=\"" + Realm + "\"\r\n";
    }
    return Headers;
}

std::string CAuthenticationReplies::BuildHttpUnauthorizedResponse(const std::string& Realm, bool bOfferBasic,
                                                                  const std::string& ContentType,
                                                                  const std::string& Body, uint64_t uiNow)
{
    // Content-Length counts the bytes of Body, not its characters, so Body must already be in its
    // final encoding.
    return "HTTP/1.1 401 Unauthorized\r\n" + BuildChallengeHeaders(Realm, bOfferBasic, uiNow) +
           "Content-Type: " + ContentType + "\r\nContent-Length: " + std::to_string(Body.size()) +
           "\r\n\r\n" + Body;
}

std::string CAuthenticationReplies::BuildRtspUnauthorizedResponse(int32_t iCSeq, const std::string& Realm,
                                                                  bool bOfferBasic, uint64_t uiNow)
{
    // There is no body: the last CRLF is the blank line that ends the reply.
    return "RTSP/1.0 401 Unauthorized\r\nCSeq: " + std::to_string(iCSeq) + "\r\n" +
           BuildChallengeHeaders(Realm, bOfferBasic, uiNow) + "\r\n";
}

} // namespace tvx
