// The monitor identification: round trip through message text, comparison and the login query text.

#include <string>

#include <gtest/gtest.h>

#include "RecordTestSupport.h"
#include "records/MonitorIdentification.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Checks that CMonitorIdentification survives the way through message text, compares by exact
// content and builds the query text for a login. The round trip uses markup characters, quotes and
// a non-ASCII letter, which need escaping or encoding. User name comes before password in the
// text, and a child that is absent on reading leaves its member as it was.
TEST(MonitorIdentificationTest, RoundTripAndChildOrder)
{
    CMonitorIdentification Identification;
    Identification.m_wsUserName = L"operator <1> & \u00e9";
    Identification.m_wsPassword = L"p\"w'd";
    const std::string sText = test::WriteRecordMessage(Identification);
    test::RunXmllint("--noout", sText);
    EXPECT_NE(sText.find("<tvx:MonitorIdentification><tvx:UserName>"), std::string::npos) << sText;
    EXPECT_NE(sText.find("</tvx:UserName><tvx:Password>"), std::string::npos) << sText;
    CMonitorIdentification Read;
    ASSERT_TRUE(test::ReadRecordMessage(sText, L"tvx:MonitorIdentification", Read));
    EXPECT_EQ(Read, Identification);
    EXPECT_EQ(Read.GetRecordType(), 9);

    // A missing child keeps its member.
    CMonitorIdentification Partial;
    Partial.m_wsPassword = L"kept";
    ASSERT_TRUE(
        test::ReadRecordMessage("<tvx:Message xmlns:tvx=\"urn:talvex:tvx\"><tvx:MonitorIdentification>"
                                "<tvx:UserName>u</tvx:UserName></tvx:MonitorIdentification></tvx:Message>",
                                L"tvx:MonitorIdentification", Partial));
    EXPECT_EQ(Partial.m_wsUserName, L"u");
    EXPECT_EQ(Partial.m_wsPassword, L"kept");
}

// A difference in case is enough to make two identifications differ, in the user name as well as
// in the password.
TEST(MonitorIdentificationTest, SameAsComparesExactly)
{
    CMonitorIdentification A;
    A.m_wsUserName = L"Admin";
    A.m_wsPassword = L"x";
    CMonitorIdentification B = A;
    EXPECT_TRUE(A.IsSameAs(B));
    B.m_wsUserName = L"admin";
    EXPECT_FALSE(A.IsSameAs(B));
    B = A;
    B.m_wsPassword = L"X";
    EXPECT_FALSE(A.IsSameAs(B));
}

TEST(MonitorIdentificationTest, LoginQueryText)
{
    struct SCase
    {
        const wchar_t* m_wszUserName;
        const wchar_t* m_wszPassword;
        bool m_bWithPassword;
        bool m_bResult;
        const char* m_szQuery;
    };
    // The password joins the query just when it is asked for and not empty. Other characters are
    // percent-encoded as UTF-8, so the euro sign becomes three bytes, while the slash stays.
    const SCase Cases[] = {
        {L"a b", L"secret", false, true, "username=a%20b"},
        {L"a b", L"", true, true, "username=a%20b"},
        {L"a b", L"p&w=1", true, true, "username=a%20b&password=p%26w%3D1"},
        {L"\u00e9/x", L"\u20ac", true, true, "username=%C3%A9/x&password=%E2%82%AC"},
        {L"", L"secret", true, false, "untouched"},
    };
    for (const SCase& Case : Cases)
    {
        CMonitorIdentification Identification;
        Identification.m_wsUserName = Case.m_wszUserName;
        Identification.m_wsPassword = Case.m_wszPassword;
        // Preset so that the last case can show that an empty user name fails without changing the
        // text.
        std::string sQuery = "untouched";
        EXPECT_EQ(Identification.GetLoginQueryText(sQuery, Case.m_bWithPassword), Case.m_bResult);
        EXPECT_EQ(sQuery, Case.m_szQuery);
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
