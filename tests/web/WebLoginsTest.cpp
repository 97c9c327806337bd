// The pieces of the web logins that need no conversation: where a login may send the browser, and
// the texts of the 401 replies.
#include <gtest/gtest.h>

#include <string>

#include "web/AuthenticationReplies.h"
#include "web/DigestNonce.h"
#include "web/WebLogins.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Checks the rules that keep a login from sending the browser elsewhere or breaking its own reply,
// and the finished 401 texts for HTTP and RTSP. A local path starts with one slash that is not
// followed by another slash or a backslash, since browsers read "/\" like "//", the start of
// another host. The tests call static functions only and need no manager or connection.
TEST(WebLogins, OnlyLocalPathsAreFollowed)
{
    const struct
    {
        const char* m_szTarget;
        bool m_bLocal;
    } Cases[] = {
        {"/", true},
        {"/user_menu", true},
        {"/a//b", true},
        {"", false},
        {"//evil.example", false},
        {"/\\evil.example", false},
        {"http://evil.example/", false},
        {"user_menu", false},
        {"javascript:alert(1)", false},
    };
    for (const auto& Case : Cases)
    {
        EXPECT_EQ(Case.m_bLocal, CWebLogins::IsLocalPath(Case.m_szTarget)) << Case.m_szTarget;
    }
}

TEST(WebLogins, RealmsThatCannotBreakAChallenge)
{
    EXPECT_TRUE(CWebLogins::IsUsableRealm("user@camera-host"));
    // The realm stands between quotes in a header line: a quote would end it early, a backslash
    // would escape what follows, and a line break would begin a new header.
    for (const char* szBad : {"", "a\"b", "a\\b", "a\r\nX-Injected: 1"})
    {
        EXPECT_FALSE(CWebLogins::IsUsableRealm(szBad)) << szBad;
    }
}

TEST(AuthenticationReplies, ChallengesOfferDigestAndBasicOnlyWhenAsked)
{
    // Passed both when the reply is built and when its nonce is checked, so the real time plays no
    // part.
    constexpr uint64_t NOW = 13400000000000000ull;
    const std::string Http =
        CAuthenticationReplies::BuildHttpUnauthorizedResponse("user@h", false, "text/html", "<p>no</p>", NOW);
    EXPECT_EQ(0u,
              Http.find("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"user@h\",qop=\"auth\","
                        "nonce=\""));
    EXPECT_EQ(std::string::npos, Http.find("Basic"));
    // The body "<p>no</p>" is nine bytes long, which the Content-Length has to match.
    EXPECT_NE(std::string::npos,
              Http.find("\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\n<p>no</p>"));
    // Skips the seven characters of nonce=" to reach the value itself.
    const size_t uNonce = Http.find("nonce=\"") + 7;
    EXPECT_TRUE(CDigestNonce::IsFresh(Http.substr(uNonce, CDigestNonce::LENGTH), NOW));

    const std::string Rtsp = CAuthenticationReplies::BuildRtspUnauthorizedResponse(7, "user@h", true, NOW);
    EXPECT_EQ(0u,
              Rtsp.find("RTSP/1.0 401 Unauthorized\r\nCSeq: 7\r\nWWW-Authenticate: Digest realm=\"user@h\""));
    // Basic comes as a second header after Digest, and the blank line right behind it ends the
    // headers.
    EXPECT_NE(std::string::npos, Rtsp.find("\r\nWWW-Authenticate: Basic realm=\"user@h\"\r\n\r\n"));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
