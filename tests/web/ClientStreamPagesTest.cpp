// The client-stream pages and the set command from plain values: the list and the edit form show
// the device's streams escaped and never a password; a form applied with an empty password keeps
// the stored one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/URLParametersMap.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceRules.h"
#include "web/ClientStreamPages.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

bool Contains(const std::string& Text, const std::string& Part)
{
    return Text.find(Part) != std::string::npos;
}

SMediaOutputStream Stream(const wchar_t* wszName, bool bEnable)
{
    SMediaOutputStream Entry;
    Entry.m_bEnable = bEnable;
    Entry.m_wsName = wszName;
    Entry.m_wsAddress = L"rtsp://push.example/live?a=1&b='2'";
    Entry.m_wsUserName = L"pusher<1>";
    Entry.m_wsPassword = L"stored-secret";
    Entry.m_iVideoChannel = 1;
    Entry.m_iAudioChannel = -1;
    Entry.m_etpTransportProtocol = etpUDP;
    return Entry;
}

TEST(ClientStreamPages, TheListShowsStreamsAndTheAddLink)
{
    const std::string Empty = CClientStreamPages::BuildListPage(L"Van", "videostreams.html", 9, {});
    EXPECT_TRUE(Contains(Empty, "<title>Van: Client Streams</title>"));
    EXPECT_TRUE(Contains(Empty, "<p><a href='videostreams.html'>Main Menu</a></p>"));
    EXPECT_TRUE(Contains(Empty, "<P>No client streams found.</P>"));
    EXPECT_TRUE(Contains(Empty, "<p><a href='edit_client_stream?device_id=9&index=0'>Add stream</a></p>"));
    EXPECT_FALSE(Contains(Empty, "Delete all"));

    const std::string Page = CClientStreamPages::BuildListPage(
        L"<script>alert(1)</script>", "user_menu", 9, {Stream(L"One", true), Stream(L"T<w>o", false)});
    EXPECT_FALSE(Contains(Page, "<script>"));
    EXPECT_TRUE(Contains(Page,
                         "<tr><td>True</td><td>One</td><td>rtsp://push.example/live?a=1&amp;b=&apos;2&apos;"
                         "</td><td><button type='button' onclick='window.location=\"edit_client_stream?"
                         "device_id=9&index=0\"'>Change</button></td><td><button type='button' onclick='"
                         "window.location=\"delete_client_stream?device_id=9&index=0\"'>Delete</button>"
                         "</td></tr>"));
    EXPECT_TRUE(Contains(Page, "<tr><td>False</td><td>T&lt;w&gt;o</td>"));
    EXPECT_TRUE(Contains(Page, "<p><a href='delete_all_client_streams?device_id=9'>Delete all</a></p>"));
    EXPECT_TRUE(Contains(Page, "edit_client_stream?device_id=9&index=2'>Add stream"));
}

TEST(ClientStreamPages, TheFormNeverShowsThePassword)
{
    const std::string Page = CClientStreamPages::BuildEditPage(L"Van", 9, 1, Stream(L"Two", true), 2, 1);
    EXPECT_FALSE(Contains(Page, "stored-secret"));
    EXPECT_TRUE(Contains(Page, "<title>Van: Two</title>"));
    EXPECT_TRUE(Contains(Page, "<input type='hidden' name='device_id' value='9'/>"
                               "<input type='hidden' name='stream_index' value='1'/>"
                               "<input type='hidden' name='vid_ch_index' id='vid_ch_index' value='1'/>"
                               "<input type='hidden' name='aud_ch_index' id='aud_ch_index' value='-1'/>"
                               "<input type='hidden' name='trans_proto' id='trans_proto' value='2'/>"
                               "<input type='checkbox' name='enable' checked>Enable</input>"));
    EXPECT_TRUE(Contains(Page, "value='pusher&lt;1&gt;'"));
    EXPECT_TRUE(Contains(Page,
                         "<option>None</option><option>Camera 1</option><option selected='true'>Camera 2"
                         "</option></select>"));
    EXPECT_TRUE(
        Contains(Page, "<option selected='true'>None</option><option>Microphone 1</option></select>"));
    EXPECT_TRUE(
        Contains(Page, "<option>Any</option><option>TCP</option><option selected='true'>UDP</option>"));
    EXPECT_TRUE(Contains(Page, "<input type='password' name='stream_password' value=''/>"));
}

TEST(ClientStreamPages, TheSetCommandKeepsTheStoredPasswordWhenNoneIsTyped)
{
    CCaptureDeviceRules Rules;
    Rules.m_MediaOutputStreams = {Stream(L"One", true)};
    const struct
    {
        const char* m_szForm;
        const wchar_t* m_wszPassword;
        bool m_bEnable;
        int32_t m_iIndex;
        int32_t m_iVideo;
        ETransportProtocol m_etpTransport;
    } Cases[] = {
        {"device_id=9&stream_index=0&enable=on&stream_name=A&stream_password=", L"stored-secret", true, 0, -1,
         etpAny},
        {"device_id=9&stream_index=0&stream_password=new%20one&vid_ch_index=-1&trans_proto=1", L"new one",
         false, 0, -1, etpTCP},
        // A new stream has no stored password to keep.
        {"device_id=9&stream_index=1&enable=true&vid_ch_index=%230&trans_proto=7", L"", false, 1, 0, etpAny},
    };
    for (const auto& Case : Cases)
    {
        CURLParametersMap Form;
        const std::string Text = Case.m_szForm;
        ASSERT_TRUE(Form.FromBuffer(Text.data(), Text.size()));
        SCaptureDeviceCommand Command;
        CClientStreamPages::BuildSetCommand(Form, &Rules, Command);
        EXPECT_EQ(ectSetMediaOutputStream, Command.m_ectType) << Case.m_szForm;
        EXPECT_EQ(9, Command.m_iDeviceID);
        EXPECT_EQ(Case.m_iIndex, Command.m_iIndex) << Case.m_szForm;
        EXPECT_EQ(Case.m_bEnable, Command.m_bEnable) << Case.m_szForm;
        EXPECT_EQ(std::wstring(Case.m_wszPassword), Command.m_wsPassword) << Case.m_szForm;
        EXPECT_EQ(Case.m_iVideo, Command.m_iVideoChannel) << Case.m_szForm;
        EXPECT_EQ(Case.m_etpTransport, Command.m_etpTransportProtocol) << Case.m_szForm;
    }
}

TEST(ClientStreamPages, TheRequestSentPageReturnsToTheList)
{
    EXPECT_EQ("<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>Delete "
              "Client "
              "Stream</title><meta http-equiv='refresh' "
              "content='3;url=client_streams?device_id=4'/></head><body><p>"
              "<h1>Request sent...</h1></p></body></html>",
              CClientStreamPages::BuildRequestSentPage("Delete Client Stream", 4));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
