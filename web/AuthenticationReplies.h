// The texts of a refusal: the WWW-Authenticate challenges and the whole "401 Unauthorized" replies
// of HTTP and RTSP.
//
// Contract: the Digest challenge carries a nonce made now (CDigestNonce) and qop "auth"; the Basic
// challenge is offered only beside it, and only when the caller says so (on TLS, or when a setting
// allows Basic over plain HTTP). The realm is the server's one realm, checked by IsUsableRealm
// before use (no quote, backslash or control character). The RTSP reply carries the request's
// CSeq.
//
// Threads: no shared state.
#pragma once

#include <cstdint>
#include <string>

namespace tvx
{

class CAuthenticationReplies
{
public:
    static bool IsUsableRealm(const std::string& Realm);
    // The WWW-Authenticate header lines (each ending CRLF).
    static std::string BuildChallengeHeaders(const std::string& Realm, bool bOfferBasic, uint64_t uiNow);
    static std::string BuildHttpUnauthorizedResponse(const std::string& Realm, bool bOfferBasic,
                                                     const std::string& ContentType, const std::string& Body,
                                                     uint64_t uiNow);
    static std::string BuildRtspUnauthorizedResponse(int32_t iCSeq, const std::string& Realm,
                                                     bool bOfferBasic, uint64_t uiNow);
};

} // namespace tvx
