// Authorization header values of web and RTSP requests, read before any login: the Basic and
// Digest parser, the nonce check and the Digest response check, and the session cookie lookup
// with the same text. Every "NONCE" in the input becomes a nonce this process issued a moment ago,
// so that the fuzzer reaches the response check past the nonce's tag. A Digest answer is taken only
// when its nonce is fresh, its realm and uri are the expected ones and its response is the one
// computed from the stored HA1; the answer recomputed for the parsed fields is taken, and the same
// answer with one digit changed is refused. A cookie value that was never issued names no user,
// whether given alone or as the "usid" cookie of a Cookie header.
//
// Input: a byte choosing the method, then the header value (read as a Cookie header too).
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "foundation/CookiesMap.h"
#include "web/DigestNonce.h"
#include "web/HttpAuthorizationFields.h"
#include "web/UserSessionCookiesMap.h"

namespace
{

constexpr uint64_t NOW = 13400000000000000ull;

uint64_t FixedClock()
{
    return NOW;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    static const char* const Methods[] = {"GET", "POST", "DESCRIBE", "SETUP", ""};
    static const std::string Nonce = tvx::CDigestNonce::Make(NOW - 1000);
    static const std::string HA1 = "0123456789abcdef0123456789abcdef";
    if (uSize < 1 || uSize > 16384)
    {
        return 0;
    }
    const char* szMethod = Methods[pData[0] % 5];
    std::string Header(reinterpret_cast<const char*>(pData + 1), uSize - 1);
    for (size_t uAt = Header.find("NONCE"); uAt != std::string::npos; uAt = Header.find("NONCE", uAt))
    {
        Header.replace(uAt, 5, Nonce);
        uAt += Nonce.size();
    }

    tvx::SHttpAuthorizationFields Fields;
    Fields.Parse(Header, NOW);
    TVX_FUZZ_CHECK(Fields.m_iScheme >= tvx::ehasNone && Fields.m_iScheme <= tvx::ehasDigest);
    TVX_FUZZ_CHECK(!Fields.m_bNonceFresh || Fields.m_iScheme == tvx::ehasDigest);
    TVX_FUZZ_CHECK(!Fields.m_bNonceFresh || Fields.m_Nonce == Nonce);
    TVX_FUZZ_CHECK(Fields.m_bNonceFresh ==
                   (Fields.m_iScheme == tvx::ehasDigest && tvx::CDigestNonce::IsFresh(Fields.m_Nonce, NOW)));
    TVX_FUZZ_CHECK(!tvx::CDigestNonce::IsFresh(Fields.m_Nonce, NOW + tvx::CDigestNonce::LIFETIME));

    std::string Computed;
    Fields.ComputeDigestResponse(szMethod, HA1, Computed);
    TVX_FUZZ_CHECK(Computed.size() == 32);
    const bool bTaken = Fields.CheckDigestResponse(szMethod, HA1, Fields.m_Realm, Fields.m_Uri);
    TVX_FUZZ_CHECK(!bTaken || (Fields.m_bNonceFresh && Fields.m_Response == Computed &&
                               (Fields.m_Qop.empty() || Fields.m_Qop == "auth")));
    TVX_FUZZ_CHECK(!Fields.CheckDigestResponse(szMethod, HA1, Fields.m_Realm + "x", Fields.m_Uri));
    TVX_FUZZ_CHECK(!Fields.CheckDigestResponse(szMethod, HA1, Fields.m_Realm, Fields.m_Uri + "x"));
    TVX_FUZZ_CHECK(!Fields.CheckDigestResponse(szMethod, "", Fields.m_Realm, Fields.m_Uri));
    if (Fields.m_iScheme == tvx::ehasDigest && Fields.m_bNonceFresh &&
        (Fields.m_Qop.empty() || Fields.m_Qop == "auth"))
    {
        tvx::SHttpAuthorizationFields Answer = Fields;
        Answer.m_Response = Computed;
        TVX_FUZZ_CHECK(Answer.CheckDigestResponse(szMethod, HA1, Fields.m_Realm, Fields.m_Uri));
        Answer.m_Response[31] = Answer.m_Response[31] == '0' ? '1' : '0';
        TVX_FUZZ_CHECK(!Answer.CheckDigestResponse(szMethod, HA1, Fields.m_Realm, Fields.m_Uri));
        Answer.m_Response = Computed.substr(0, 31);
        TVX_FUZZ_CHECK(!Answer.CheckDigestResponse(szMethod, HA1, Fields.m_Realm, Fields.m_Uri));
    }

    // The same text as a session cookie value: only an issued value names a user.
    static tvx::CUserSessionCookiesMap* pCookies = []
    {
        auto* pMap = new tvx::CUserSessionCookiesMap();
        pMap->SetClock(FixedClock);
        return pMap;
    }();
    static std::string Issued;
    if (Issued.empty())
    {
        TVX_FUZZ_CHECK(pCookies->CreateCookie(Issued, L"user"));
    }
    std::wstring wsUser;
    const bool bFound = pCookies->RetrieveCookie(Header, wsUser);
    TVX_FUZZ_CHECK(bFound == (Header == Issued));
    TVX_FUZZ_CHECK(!bFound || wsUser == L"user");

    // The same text as a Cookie header, its "usid" value looked up as a request's cookie check
    // does; "COOKIE" stands for the issued value.
    std::string CookieHeader(reinterpret_cast<const char*>(pData + 1), uSize - 1);
    for (size_t uAt = CookieHeader.find("COOKIE"); uAt != std::string::npos;
         uAt = CookieHeader.find("COOKIE", uAt))
    {
        CookieHeader.replace(uAt, 6, Issued);
        uAt += Issued.size();
    }
    tvx::CCookiesMap Cookies;
    Cookies.FromCookieHeader(CookieHeader.data(), CookieHeader.size());
    std::string Value;
    if (Cookies.GetValue("usid", Value))
    {
        wsUser.clear();
        const bool bNamed = pCookies->RetrieveCookie(Value, wsUser);
        TVX_FUZZ_CHECK(bNamed == (Value == Issued));
        TVX_FUZZ_CHECK(!bNamed || wsUser == L"user");
    }
    return 0;
}
