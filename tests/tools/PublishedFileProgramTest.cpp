// Published files through the server program: the scripted device (tests/peers/scripted_peer.py)
// publishes files on its own conversation, and curl fetches each from the URL of its "File
// Published" (the port of the test's server in place of 12654): the same bytes, never sniffed, and
// a page of active content only as an attachment of no particular type; a user below the level of
// the downloads gets none.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "tests/tools/ServerProcess.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Two lowercase digits per byte, the high half first: 0x01 gives "01". The device script carries
// the file's bytes in this form, as they may include NUL and line breaks.
std::string Hex(const std::string& Bytes)
{
    static const char s_acDigits[] = "0123456789abcdef";
    std::string Text;
    // The unsigned type matters: where plain char is signed, 0xff would be -1 and index before the
    // digits, while here it is 255 and gives 15 twice, "ff".
    for (unsigned char c : Bytes)
    {
        Text += s_acDigits[c >> 4];
        Text += s_acDigits[c & 15];
    }
    return Text;
}

TEST(PublishedFileProgramTest, CurlFetchesEachPublishedFileFromItsUrlWithTheHeadsOfTheDownloadsTree)
{
    // The two users differ in level, 8 against 3, which is what separates the download that
    // succeeds from the refused one. The device's number and password must match those the script
    // sends below.
    test::CServerProcess Server("user admin password adm\n"
                                "user-level admin 8\n"
                                "user guest password gst\n"
                                "user-level guest 3\n"
                                "device 7 password camera-secret\n");
    std::filesystem::create_directories(Server.GetFolder().Narrow("storage"));
    ASSERT_TRUE(Server.Start({"--storage", Server.GetFolder().Narrow("storage")})) << Server.ReadErrors();
    struct SCase
    {
        const char* szName;
        std::string Bytes;
        const char* szType;
        bool bAttachment;
    };
    // The PDF's length is given explicitly because its text holds a NUL, where a plain literal
    // would end: 9 bytes up to the line break, 3 control or high bytes and 7 of " binary" make 19.
    const SCase Cases[] = {
        {"report.pdf", std::string("%PDF-1.4\n\0\x01\xff binary", 19), "application/pdf", false},
        {"page.html", "<script>alert(1)</script>", "application/octet-stream", true},
    };
    std::string Steps;
    int iToken = 70;
    for (const SCase& Case : Cases)
    {
        // The tokens are 71 and 72, so each await matches the answer to its own file and not that
        // of the other.
        const std::string Token = std::to_string(++iToken);
        // The await after each send holds back the next file until this one is published, which
        // keeps the answers in the order of Cases. DataSize counts the raw bytes, not the hex
        // digits.
        Steps += "send-data " + Hex(Case.Bytes) +
                 " '<tvx:MaintenanceMessage tvx:Type=\"Publish File\"><tvx:ReceiveToken>" + Token +
                 "</tvx:ReceiveToken><tvx:Address>127.0.0.1</tvx:Address><tvx:FileName>" + Case.szName +
                 "</tvx:FileName><tvx:DataSize>" + std::to_string(Case.Bytes.size()) +
                 "</tvx:DataSize><tvx:DeviceID>7</tvx:DeviceID></tvx:MaintenanceMessage>'\n"
                 "await MaintenanceMessage Type=\"File Published\" ReceiveToken=" +
                 Token + " Result=0\n";
    }
    const std::string Script = Server.GetFolder().Narrow("device.script");
    const std::string Saved = Server.GetFolder().Narrow("saved");
    std::filesystem::create_directories(Saved);
    // The temporary stream closes at the end of this statement, so the script is completely on
    // disk before python3 reads it. The device identifies itself first and publishes afterwards.
    std::ofstream(Script)
        << "send '<tvx:MaintenanceMessage tvx:Type=\"Node Attributes\"><tvx:TransportProtocol>"
           "TCP</tvx:TransportProtocol></tvx:MaintenanceMessage>'\n"
           "send '<tvx:CaptureDeviceConfig tvx:DeviceID=\"7\" tvx:Password=\"camera-secret\"/>'\n"
        << Steps;
    int iExit = -1;
    // The outer limit of 120 seconds lies above the peer's own 100, so the peer can give up by
    // itself and report why before it is killed.
    const std::string Output =
        test::RunShell("timeout 120 python3 " TVX_SOURCE_DIR
                       "/tests/peers/scripted_peer.py --timeout 100 --tcp-connect 127.0.0.1:" +
                           std::to_string(Server.GetPort()) + " --save " + Saved + " " + Script,
                       &iExit);
    ASSERT_EQ(iExit, 0) << Output;

    // The URLs in the order of the answers.
    std::vector<std::string> Urls;
    // The saved messages are numbered from 1, and the first missing number ends the loop. Other
    // messages are among them, so only a "File Published" with an http address counts.
    for (int i = 1; i < 100 && std::filesystem::exists(Saved + "/" + std::to_string(i) + ".xml"); ++i)
    {
        const std::string Message = test::CServerProcess::ReadText(Saved + "/" + std::to_string(i) + ".xml");
        std::smatch Found;
        if (Message.find("File Published") != std::string::npos &&
            std::regex_search(Message, Found, std::regex("Address>(http://[^<]+)<")))
        {
            Urls.push_back(Found[1]);
        }
    }
    // This has to stop the test, since the loop below uses the position of a URL as the index into
    // Cases.
    ASSERT_EQ(Urls.size(), 2u);
    for (size_t i = 0; i < Urls.size(); ++i)
    {
        const SCase& Case = Cases[i];
        SCOPED_TRACE(Case.szName);
        std::string Url = Urls[i];
        const size_t uPort = Url.find(":12654/");
        ASSERT_NE(uPort, std::string::npos) << Url;
        EXPECT_NE(Url.find(std::string("_") + Case.szName), std::string::npos) << Url;
        // The 7 characters replaced are ":12654/", both separators included, so ":12654/x" becomes
        // ":<port>/x" and the path stays as the server published it.
        Url.replace(uPort, 7, ":" + std::to_string(Server.GetPort()) + "/");
        const std::string Body = Server.GetFolder().Narrow(std::string("body-") + Case.szName);
        // The heads go to standard output and the body to its own file, so the two are checked
        // apart. With digest authentication the output can hold the challenge's heads before the
        // final ones, hence the searches instead of a comparison from the start.
        const std::string Heads =
            test::RunShell("curl -s --max-time 30 -D - -o " + Body + " --digest -u admin:adm '" + Url + "'");
        EXPECT_NE(Heads.rfind("HTTP/1.1 200"), std::string::npos) << Heads;
        EXPECT_EQ(test::CServerProcess::ReadText(Body), Case.Bytes);
        EXPECT_NE(Heads.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << Heads;
        EXPECT_NE(Heads.find(std::string("Content-Type: ") + Case.szType + "\r\n"), std::string::npos)
            << Heads;
        // The comparison works both ways: the page must carry the attachment line and the PDF must
        // not.
        EXPECT_EQ(Heads.find("Content-Disposition: attachment\r\n") != std::string::npos, Case.bAttachment)
            << Heads;
        // A user below the downloads' level gets no byte of it.
        const std::string Refused =
            test::RunShell("curl -s --max-time 30 -D - -o /dev/null --digest -u guest:gst '" + Url + "'");
        EXPECT_EQ(Refused.find("HTTP/1.1 200"), std::string::npos) << Refused;
    }
    EXPECT_EQ(0, Server.Stop()) << Server.ReadErrors();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
