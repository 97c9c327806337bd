// SHttpAuthorizationFields: the parsed value of an HTTP or RTSP Authorization header, Basic
// (RFC 7617) or Digest with MD5 and quality of protection "auth" (RFC 2617), and the Digest check.
//
// Parse reads the value after "Authorization: ". The scheme word is compared exactly ("Basic",
// "Digest"); anything else leaves scheme none. Basic: the credentials token (up to the first ","
// or the end) is Base64-decoded and split at its first ":" into user name and password (kept in
// m_Response); decoded bytes without ":" set nothing. A Basic challenge text ("Basic realm=\"..\"")
// fills only the realm. Digest: name=value parameters separated by blanks, tabs, CR, LF and ",";
// a value in double quotes runs to the next quote (no escapes; an unclosed quote runs to the end
// and ends parsing), a bare one to the next "," or blank. Unknown names and names without "=" are
// skipped. When the nonce is read its freshness is decided (CDigestNonce) against the given time.
//
// Contract: CheckDigestResponse holds only when the nonce is fresh, the realm is the server's,
// the uri is the request's target, qop is empty or "auth", and the response, computed from the
// stored HA1 (MD5 of "user:realm:password" in lower-case hex), equals the one received (lower-case
// hexadecimal digits; compared in constant time).
//
// Threads: no shared state.
#pragma once

#include <cstdint>
#include <string>

namespace tvx
{

enum EHttpAuthenticationScheme : int32_t
{
    ehasNone = 0,
    ehasBasic = 1,
    ehasDigest = 2,
};

struct SHttpAuthorizationFields
{
    int32_t m_iScheme = ehasNone;
    bool m_bNonceFresh = false;
    std::string m_UserName;
    std::string m_Realm;
    std::string m_Uri;
    std::string m_Nonce;
    std::string m_Qop;
    std::string m_Nc;
    std::string m_CNonce;
    std::string m_Opaque;
    std::string m_Response;

    void Clear() { *this = SHttpAuthorizationFields(); }
    // uiNow: microseconds since 1601, for the nonce's freshness.
    void Parse(const std::string& Header, uint64_t uiNow);
    // The response for these fields from the stored HA1 (lower-case hexadecimal).
    void ComputeDigestResponse(const char* szMethod, const std::string& HA1, std::string& Response) const;
    bool CheckDigestResponse(const char* szMethod, const std::string& HA1, const std::string& Realm,
                             const std::string& Target) const;

private:
    void ParseBasic(const std::string& Header, size_t uStart);
    void ParseDigest(const std::string& Header, size_t uStart, uint64_t uiNow);
};

} // namespace tvx
