// The listing's pieces that need no server: the icon table (exact, case-sensitive extensions) and
// the percent-encoding of names in links.
#include <gtest/gtest.h>

#include <string>

#include "web/ServedDirectories.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Checks two static helpers of CServedDirectories, one that picks an icon by a file name's
// extension and one that escapes a name for a link. Only the text after the last dot counts, so
// "a.tar.flv" is a film and "a.flv.bak" has no icon.
TEST(ServedDirectories, IconsFollowTheExtensionExactly)
{
    const struct
    {
        const wchar_t* m_wszName;
        const char* m_szIcon;
    } Cases[] = {
        {L"a.H264", "/images/film.png"},
        {L"a.h264", ""},
        {L"a.flv", "/images/film.png"},
        {L"a.FLV", ""},
        {L"a.mp4", "/images/film.png"},
        {L"a.mif", "/images/hand_point.png"},
        {L"a.AAC", "/images/tape.png"},
        {L"a.aac", ""},
        {L"a.txt", "/images/text.jpg"},
        {L"a.xml", "/images/xml.jpg"},
        {L"a.mfd", "/images/xml.jpg"},
        {L"a.exe", "/images/windows_small.jpg"},
        {L"a.tar.flv", "/images/film.png"},
        {L"flv", ""},
        {L"a.", ""},
        {L"a.flv.bak", ""},
    };
    for (const auto& Case : Cases)
    {
        // Not empty at the start, so a name without an icon must clear the string and not merely
        // leave it alone.
        std::string Icon = "left over";
        EXPECT_EQ(Case.m_szIcon[0] != 0, CServedDirectories::GetFileIconPath(Case.m_wszName, Icon));
        EXPECT_EQ(Case.m_szIcon, Icon);
    }
}

TEST(ServedDirectories, LinksArePercentEncoded)
{
    EXPECT_EQ("clip%20one.H264", CServedDirectories::PercentEncode("clip one.H264"));
    EXPECT_EQ("a-b_c~d.e", CServedDirectories::PercentEncode("a-b_c~d.e"));
    // The slash is escaped too, which keeps a name within one path segment.
    EXPECT_EQ("%3Cb%3E%26%27%22%2F%3F%23%25%2B", CServedDirectories::PercentEncode("<b>&'\"/?#%+"));
    // Escaping works on bytes: the two UTF-8 bytes of one letter become two escapes.
    EXPECT_EQ("%C3%A9t%C3%A9", CServedDirectories::PercentEncode("\xC3\xA9t\xC3\xA9"));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
