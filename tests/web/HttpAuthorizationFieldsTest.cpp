// The Authorization header parser and the Digest check as one table: each row a header as a client
// sends it and what the server makes of it. Nonces are made by the server's own CDigestNonce at
// chosen times, so freshness is decided against a fixed clock.
#include <gtest/gtest.h>

#include <string>

#include "foundation/Base64.h"
#include "foundation/Md5.h"
#include "web/DigestNonce.h"
#include "web/HttpAuthorizationFields.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Times are counted in microseconds, as SECOND shows. Nonces are made relative to NOW and judged
// at NOW, so the system clock has no influence on the results.
constexpr uint64_t NOW = 13400000000000000ull;
constexpr uint64_t SECOND = 1000000;
const std::string REALM = "user@camera-host";
const std::string TARGET = "/websocket_auth?x=1";

std::string Md5(const std::string& Text)
{
    std::string Hex;
    ComputeMd5Hex(Text.data(), Text.size(), 2, Hex);
    return Hex;
}

// Changes only the letters a to f, which is enough for hexadecimal digests.
std::string Upper(std::string Text)
{
    for (char& c : Text)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    return Text;
}

// The digest of user, realm and password, which is what the check takes in place of the password.
// It must stay below REALM: strings at namespace scope are initialised in the order they are
// defined in a file, and Md5 would otherwise read a string not yet built.
const std::string HA1 = Md5("alice:" + REALM + ":pa:ss");

// What a client computes (RFC 2617) for the method and the fields it sends.
std::string ClientResponse(const std::string& Nonce, const std::string& Uri, const std::string& Qop,
                           const std::string& Method = "GET")
{
    const std::string HA2 = Md5(Method + ":" + Uri);
    // The count 00000001 and the client nonce c0ffee are fixed and must match what DigestHeader
    // writes, since the server computes with the values from the header. Without a qop neither
    // takes part, which is the older short form.
    return Qop.empty() ? Md5(HA1 + ":" + Nonce + ":" + HA2)
                       : Md5(HA1 + ":" + Nonce + ":00000001:c0ffee:" + Qop + ":" + HA2);
}

// Writes the header around a response computed elsewhere. Nothing ties the two together, so a test
// can send a realm or uri that differs from the one the response was made for. Without a qop, nc
// and cnonce are left out as well.
std::string DigestHeader(const std::string& Nonce, const std::string& Response,
                         const std::string& Separator = ", ", const std::string& Realm = REALM,
                         const std::string& Uri = TARGET, const std::string& Qop = "auth")
{
    std::string Header = "Digest username=\"alice\"" + Separator + "realm=\"" + Realm + "\"" + Separator +
                         "nonce=\"" + Nonce + "\"" + Separator + "uri=\"" + Uri + "\"";
    if (!Qop.empty())
        Header += Separator + "qop=" + Qop + Separator + "nc=00000001" + Separator + "cnonce=\"c0ffee\"";
    return Header + Separator + "response=\"" + Response + "\"";
}

TEST(HttpAuthorizationFields, DigestHeadersAndTheirCheck)
{
    const std::string Fresh = CDigestNonce::Make(NOW - 10 * SECOND);
    // This nonce and the next lie just on either side of the allowed age.
    const std::string Old299 = CDigestNonce::Make(NOW - 299 * SECOND);
    const std::string Old301 = CDigestNonce::Make(NOW - 301 * SECOND);
    const std::string Future = CDigestNonce::Make(NOW + 1);
    // A nonce of the same time whose tag was not made with this process's key.
    std::string Forged = Fresh;
    // Picks a digit that surely differs from the present one: '0' becomes '1' and everything else
    // becomes '0'. The time part remains that of the fresh nonce, so the tag is the sole reason to
    // refuse it.
    Forged[Forged.size() - 1] = Forged.back() == '0' ? '1' : '0';
    const std::string Bare = Fresh.substr(0, CDigestNonce::TIME_DIGITS);

    struct SCase
    {
        const char* m_szName;
        std::string m_Header;
        bool m_bNonceFresh;
        bool m_bAccepted;
    };
    // Freshness and acceptance are separate columns, which tells a refusal for an old nonce from
    // one for another reason. The rows with another realm and another uri fail in one point: the
    // response for "/other" is correct for that uri, so comparing it with the requested target is
    // what refuses it. The upper-case row shows that the response is compared with regard to case.
    const SCase Cases[] = {
        {"comma and blank", DigestHeader(Fresh, ClientResponse(Fresh, TARGET, "auth")), true, true},
        {"comma only", DigestHeader(Fresh, ClientResponse(Fresh, TARGET, "auth"), ","), true, true},
        {"blanks, tabs and line breaks",
         DigestHeader(Fresh, ClientResponse(Fresh, TARGET, "auth"), " ,\t\r\n "), true, true},
        {"no qop: the short form",
         DigestHeader(Fresh, ClientResponse(Fresh, TARGET, ""), ", ", REALM, TARGET, ""), true, true},
        {"upper-case hexadecimal response", DigestHeader(Fresh, Upper(ClientResponse(Fresh, TARGET, "auth"))),
         true, false},
        {"nonce issued 299 s ago", DigestHeader(Old299, ClientResponse(Old299, TARGET, "auth")), true, true},
        {"nonce issued 301 s ago", DigestHeader(Old301, ClientResponse(Old301, TARGET, "auth")), false,
         false},
        {"nonce 1 us in the future", DigestHeader(Future, ClientResponse(Future, TARGET, "auth")), false,
         false},
        {"forged nonce tag", DigestHeader(Forged, ClientResponse(Forged, TARGET, "auth")), false, false},
        {"bare time nonce", DigestHeader(Bare, ClientResponse(Bare, TARGET, "auth")), false, false},
        {"another realm", DigestHeader(Fresh, ClientResponse(Fresh, TARGET, "auth"), ", ", "user@elsewhere"),
         true, false},
        {"another uri", DigestHeader(Fresh, ClientResponse(Fresh, "/other", "auth"), ", ", REALM, "/other"),
         true, false},
        {"qop other than auth",
         DigestHeader(Fresh, ClientResponse(Fresh, TARGET, "auth-int"), ", ", REALM, TARGET, "auth-int"),
         true, false},
        {"wrong response", DigestHeader(Fresh, ClientResponse(Fresh, TARGET, "auth", "POST")), true, false},
        {"lower-case scheme word",
         "digest" + DigestHeader(Fresh, ClientResponse(Fresh, TARGET, "auth")).substr(6), false, false},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        SHttpAuthorizationFields Fields;
        // Parse takes the time and settles freshness; CheckDigestResponse gets no clock and has to
        // be called after it.
        Fields.Parse(Case.m_Header, NOW);
        EXPECT_EQ(Case.m_bNonceFresh, Fields.m_bNonceFresh);
        EXPECT_EQ(Case.m_bAccepted, Fields.CheckDigestResponse("GET", HA1, REALM, TARGET));
    }
}

TEST(HttpAuthorizationFields, DigestParameterForms)
{
    struct SCase
    {
        const char* m_szHeader;
        const char* m_szUserName;
        const char* m_szQop;
        const char* m_szNc;
        const char* m_szResponse;
        const char* m_szOpaque;
    };
    // An empty expected string means that the field stays empty, as for a name that was skipped or
    // never reached. In the second row the unclosed quote swallows ", nc=1" into the opaque value,
    // so nc itself remains empty.
    const SCase Cases[] = {
        // Quoted and bare values side by side.
        {"Digest username=\"a b\", qop=auth, nc=00000002, response=\"r1\"", "a b", "auth", "00000002", "r1",
         ""},
        // A value that lacks its closing quote runs to the end and ends the parsing.
        {"Digest username=\"bob\", opaque=\"abc, nc=1", "bob", "", "", "", "abc, nc=1"},
        // Names without "=" and unknown names are skipped.
        {"Digest stray, other=\"x\", username=carol", "carol", "", "", "", ""},
        // A name whose value would start at the end stops the parsing.
        {"Digest username=dave, nc=", "dave", "", "", "", ""},
        // Case matters for names.
        {"Digest UserName=\"eve\", response=r2", "", "", "", "r2", ""},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szHeader);
        SHttpAuthorizationFields Fields;
        Fields.Parse(Case.m_szHeader, NOW);
        // The scheme is set from the first word even when few or none of the parameters could be
        // read, so it says nothing about their completeness.
        EXPECT_EQ(ehasDigest, Fields.m_iScheme);
        EXPECT_EQ(Case.m_szUserName, Fields.m_UserName);
        EXPECT_EQ(Case.m_szQop, Fields.m_Qop);
        EXPECT_EQ(Case.m_szNc, Fields.m_Nc);
        EXPECT_EQ(Case.m_szResponse, Fields.m_Response);
        EXPECT_EQ(Case.m_szOpaque, Fields.m_Opaque);
        // None of these headers carries a nonce, and a missing one must not count as fresh.
        EXPECT_FALSE(Fields.m_bNonceFresh);
    }
}

TEST(HttpAuthorizationFields, BasicCredentials)
{
    auto Basic = [](const std::string& Credentials)
    {
        std::string Token;
        Base64EncodeToString(Credentials.data(), Credentials.size(), Token);
        return "Basic " + Token;
    };
    struct SCase
    {
        std::string m_Header;
        int32_t m_iScheme;
        const char* m_szUserName;
        const char* m_szPassword;
        const char* m_szRealm;
    };
    // The scheme word needs something behind it and is matched with regard to case, so "Basic"
    // alone and "basic" both give no scheme. An unclosed realm is dropped here, whereas an
    // unclosed Digest value is kept to the end.
    const SCase Cases[] = {
        {Basic("alice:pw"), ehasBasic, "alice", "pw", ""},
        // Split at the first ":": the password keeps the others.
        {Basic("alice:pa:ss:"), ehasBasic, "alice", "pa:ss:", ""},
        {Basic(":"), ehasBasic, "", "", ""},
        // No ":" at all: nobody.
        {Basic("alicepw"), ehasBasic, "", "", ""},
        // The token ends at the first ",".
        {Basic("bob:x") + ",junk", ehasBasic, "bob", "x", ""},
        {"Basic realm=\"user@host\"", ehasBasic, "", "", "user@host"},
        {"Basic realm=\"user@host", ehasBasic, "", "", ""},
        {"Basic", ehasNone, "", "", ""},
        {"Bearer abc", ehasNone, "", "", ""},
        {"basic " + Basic("alice:pw").substr(6), ehasNone, "", "", ""},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Header);
        SHttpAuthorizationFields Fields;
        Fields.Parse(Case.m_Header, NOW);
        EXPECT_EQ(Case.m_iScheme, Fields.m_iScheme);
        EXPECT_EQ(Case.m_szUserName, Fields.m_UserName);
        // For Basic the decoded password is stored in m_Response, the field that holds the hash
        // for Digest. Code that reads it has to look at the scheme first.
        EXPECT_EQ(Case.m_szPassword, Fields.m_Response);
        EXPECT_EQ(Case.m_szRealm, Fields.m_Realm);
        // Basic credentials never pass the Digest check, even for the right user with m_Response
        // filled.
        EXPECT_FALSE(Fields.CheckDigestResponse("GET", HA1, REALM, TARGET));
    }
}

TEST(DigestNonce, MadeNoncesAreOpaqueTextOfFixedForm)
{
    const std::string Nonce = CDigestNonce::Make(NOW);
    // An assertion, because the cuts at TIME_DIGITS below make sense only for a nonce of the full
    // length.
    ASSERT_EQ(CDigestNonce::LENGTH, Nonce.size());
    EXPECT_EQ(std::string::npos, Nonce.find_first_not_of("0123456789ABCDEFabcdef"));
    EXPECT_TRUE(CDigestNonce::IsFresh(Nonce, NOW));
    // The lifetime is exclusive: a nonce exactly LIFETIME old is already refused.
    EXPECT_FALSE(CDigestNonce::IsFresh(Nonce, NOW + CDigestNonce::LIFETIME));
    // The time digits are covered by the tag: the same tag under another time is refused.
    std::string Shifted = CDigestNonce::Make(NOW - SECOND).substr(0, CDigestNonce::TIME_DIGITS) +
                          Nonce.substr(CDigestNonce::TIME_DIGITS);
    // The time put in is one second before NOW and well within the lifetime, so age cannot be the
    // reason for the refusal; the tag has to be.
    EXPECT_FALSE(CDigestNonce::IsFresh(Shifted, NOW));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
