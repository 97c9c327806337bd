// The fixed files and queries as outside tools read them: every file has its published size and
// type and decodes with ffmpeg (images, icon) or node/file (script, movies); the cross-domain policy
// and the server identification are well-formed XML for xmllint and grant only listed domains.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/ShellCommand.h"
#include "web/DeviceWebSettings.h"
#include "web/FixedContentData.h"
#include "web/WebQueries.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

void WriteText(const std::string& Path, const std::string& Text)
{
    std::ofstream(Path, std::ios::binary | std::ios::trunc) << Text;
}

TEST(FixedContent, FilesHaveTheirSizesTypesAndDecode)
{
    const struct
    {
        const char* m_szPath;
        const char* m_szType;
        size_t m_uSize;
        const char* m_szFileSays;
    } Cases[] = {
        {"/swfobject.js", "text/javascript", 10071, "JavaScript source"},
        {"/expressInstall.swf", "application/x-shockwave-flash", 773, "Macromedia Flash data"},
        {"/playfile.swf", "application/x-shockwave-flash", 3474, "Macromedia Flash data"},
        {"/playstream.swf", "application/x-shockwave-flash", 4184, "Macromedia Flash data"},
        {"/images/back.gif", "image/gif", 216, "GIF image data"},
        {"/images/folder.gif", "image/gif", 225, "GIF image data"},
        {"/images/film.png", "image/png", 101, "PNG image data"},
        {"/images/text.jpg", "image/jpg", 844, "JPEG image data"},
        {"/images/hand_point.png", "image/png", 602, "PNG image data"},
        {"/images/tape.png", "image/png", 140, "PNG image data"},
        {"/images/xml.jpg", "image/jpg", 768, "JPEG image data"},
        {"/images/windows_small.jpg", "image/jpg", 889, "JPEG image data"},
    };
    test::CTemporaryDirectory Folder;
    ASSERT_EQ(FIXED_FILES_COUNT, std::size(Cases));
    for (const auto& Case : Cases)
    {
        std::string Lower = Case.m_szPath;
        for (char& c : Lower)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        const SFixedFileBytes* pFile = CWebQueries::FindFixedFile(Lower);
        ASSERT_NE(nullptr, pFile) << Case.m_szPath;
        EXPECT_STREQ(Case.m_szPath, pFile->m_szPath);
        EXPECT_STREQ(Case.m_szType, pFile->m_szContentType);
        EXPECT_EQ(Case.m_uSize, pFile->m_uSize) << Case.m_szPath;
        const std::string Path = Folder.Narrow("file");
        test::WriteWholeFile(Path, std::vector<uint8_t>(pFile->m_pbyData, pFile->m_pbyData + pFile->m_uSize));
        const std::string Says = test::RunShell("file -b " + Path);
        EXPECT_EQ(0u, Says.find(Case.m_szFileSays)) << Case.m_szPath << ": " << Says;
        if (std::string(Case.m_szType).rfind("image/", 0) == 0)
        {
            int iExit = -1;
            const std::string Errors = test::RunShell("ffmpeg -v error -i " + Path + " -f null -", &iExit);
            EXPECT_EQ(0, iExit) << Case.m_szPath << ": " << Errors;
            EXPECT_EQ("", Errors) << Case.m_szPath;
        }
    }
    EXPECT_EQ(nullptr, CWebQueries::FindFixedFile("/images/missing.gif"));
    EXPECT_EQ(nullptr, CWebQueries::FindFixedFile("/swfobject.js/"));
    // The page asks for "/expressInstall.swf"; any letter case is the same file.
    EXPECT_NE(nullptr, CWebQueries::FindFixedFile("/expressinstall.swf"));

    const std::string Icon = Folder.Narrow("favicon.ico");
    EXPECT_EQ(1078u, BUILT_IN_ICON.m_uSize);
    EXPECT_STREQ("image/vnd.microsoft.icon", BUILT_IN_ICON.m_szContentType);
    test::WriteWholeFile(
        Icon, std::vector<uint8_t>(BUILT_IN_ICON.m_pbyData, BUILT_IN_ICON.m_pbyData + BUILT_IN_ICON.m_uSize));
    EXPECT_EQ(0u, test::RunShell("file -b " + Icon).find("MS Windows icon resource"));
    int iExit = -1;
    EXPECT_EQ("", test::RunShell("ffmpeg -v error -i " + Icon + " -f null -", &iExit));
    EXPECT_EQ(0, iExit);
}

TEST(FixedContent, TheScriptShowsTheAlternativeContent)
{
    const SFixedFileBytes* pFile = CWebQueries::FindFixedFile("/swfobject.js");
    ASSERT_NE(nullptr, pFile);
    const std::string Script(reinterpret_cast<const char*>(pFile->m_pbyData), pFile->m_uSize);
    test::CTemporaryDirectory Folder;
    // A stand-in document: embedSWF must leave the alternative content shown and report failure.
    WriteText(Folder.Narrow("run.js"),
              "var shown = {style: {display: 'none', visibility: 'hidden'}};\n"
              "var document = {readyState: 'complete', getElementById: function (id) {\n"
              "  return id === 'altContent' ? shown : null; }};\n"
              "var window = {location: {search: ''}};\n" +
                  Script +
                  "\nvar reported = null;\n"
                  "swfobject.embedSWF('/playfile.swf', 'altContent', '100%', '100%', '9.0.0',\n"
                  "  '/expressInstall.swf', {}, {}, {}, function (e) { reported = e; });\n"
                  "if (shown.style.display !== 'block' || reported === null || reported.success !== false)\n"
                  "  { throw new Error('alternative content not shown'); }\n"
                  "console.log('ok');\n");
    int iExit = -1;
    const std::string Output = test::RunShell("node " + Folder.Narrow("run.js"), &iExit);
    EXPECT_EQ(0, iExit) << Output;
    EXPECT_EQ("ok\n", Output);
}

TEST(Queries, TheCrossDomainPolicyGrantsOnlyListedDomains)
{
    test::CTemporaryDirectory Folder;
    const struct
    {
        std::vector<std::string> m_Domains;
        std::vector<std::string> m_Granted;
    } Cases[] = {
        {{}, {}},
        {{"viewer.example.org", "*.example.net"}, {"viewer.example.org", "*.example.net"}},
        // A value that could break out of the attribute is never written.
        {{"a\" /><allow-access-from domain=\"*", "*"}, {}},
    };
    for (const auto& Case : Cases)
    {
        const std::string Policy = CWebQueries::BuildCrossDomainPolicy(Case.m_Domains);
        WriteText(Folder.Narrow("policy.xml"), Policy);
        int iExit = -1;
        EXPECT_EQ("", test::RunShell("xmllint --noout --nonet " + Folder.Narrow("policy.xml"), &iExit));
        EXPECT_EQ(0, iExit);
        const std::string Granted = test::RunShell("xmllint --nonet --xpath '//allow-access-from/@domain' " +
                                                   Folder.Narrow("policy.xml"));
        std::string Expected;
        for (const std::string& Domain : Case.m_Granted)
            Expected += " domain=\"" + Domain + "\"\n";
        EXPECT_EQ(Expected.empty() ? "XPath set is empty\n" : Expected, Granted) << Policy;
        EXPECT_EQ(std::string::npos, Policy.find("domain=\"*\"")) << Policy;
    }
    SDeviceWebSettings Settings;
    Settings.m_CrossDomainDomains = {"ok.example", "bad domain"};
    Settings.m_MapServiceScript = "javascript:alert(1)";
    EXPECT_FALSE(CDeviceWebSettings::Set(Settings));
    EXPECT_EQ(std::vector<std::string>{"ok.example"}, CDeviceWebSettings::Get().m_CrossDomainDomains);
    EXPECT_EQ("", CDeviceWebSettings::Get().m_MapServiceScript);
    EXPECT_TRUE(CDeviceWebSettings::Set(SDeviceWebSettings()));
}

TEST(Queries, IdentificationAndProgressTexts)
{
    test::CTemporaryDirectory Folder;
    const std::string Ident = CWebQueries::BuildServerIdentification("192.0.2.7", 8080);
    EXPECT_EQ("<fcs>\r\n<Company>Orvantex Ltd</Company>\r\n<Team>Talvex Server</Team>\r\n"
              "<ip>192.0.2.7:8080</ip>\r\n</fcs>\r\n",
              Ident);
    WriteText(Folder.Narrow("ident.xml"), Ident);
    EXPECT_EQ("192.0.2.7:8080\n",
              test::RunShell("xmllint --xpath 'string(/fcs/ip)' " + Folder.Narrow("ident.xml")));

    EXPECT_EQ("<html><head><meta http-equiv='refresh' content='2'></head><body>50% Done</body></html>",
              CWebQueries::BuildTransferProgressPage(50));
    EXPECT_EQ("<html><head><meta http-equiv='refresh' content='2'></head><body></body></html>",
              CWebQueries::BuildTransferProgressPage(-1));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
