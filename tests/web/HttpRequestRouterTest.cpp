// The routers' tables: which row a path reaches under the case rules (rows compare the lower-case
// path unless they compare the path as sent), and that POST compares the whole target.
#include <gtest/gtest.h>

#include <string>

#include "foundation/TextUtilities.h"
#include "web/HttpRequestRouter.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// The text of the row the path reaches, "" when none.
std::string RowOf(bool bPost, const std::string& Path)
{
    // FindRoute takes the path both as sent and in lower case, since some rows compare the one and
    // some the other.
    std::string Lower;
    AssignLowerCase(Path.data(), Path.size(), Lower);
    const size_t uRow = CHttpRequestRouter::FindRoute(bPost, Path, Lower, 0);
    // An index at or past the row count means that no row matched, so it has to be checked before
    // GetRoute may use it.
    return uRow < CHttpRequestRouter::GetRouteCount(bPost)
               ? CHttpRequestRouter::GetRoute(bPost, uRow).m_szText
               : "";
}

// Each case names the expected row by its own text, which shows which row won and not only that
// one did. A row ending in a slash also takes the longer paths below it: "/Recordings/a/b.flv"
// reaches "/Recordings/", while "/userlogin/" reaches nothing because "/userlogin" has no such
// row.
TEST(HttpRequestRouter, PathsReachTheirRows)
{
    const struct
    {
        // GET and POST have separate tables: "/command/record" has a row for POST and none for
        // GET.
        bool m_bPost;
        const char* m_szPath;
        // The text as the table stores it. "/Queries/GetDevicesSummary" therefore expects the
        // lower-case row, while "/Recordings" expects its capital and "/recordings" finds nothing.
        const char* m_szRow;
    } Cases[] = {
        {false, "/userlogin", "/userlogin"},
        {false, "/UserLogin", "/userlogin"},
        {false, "/userlogout", "/userlogout"},
        {false, "/websocket", "/websocket"},
        {false, "/WebSocket", ""},
        {false, "/websocket_auth", "/websocket_auth"},
        {false, "/websocket_AUTH", ""},
        {false, "/userlogin/", ""},
        {false, "/nothing", ""},
        {false, "/Recordings", "/Recordings"},
        {false, "/recordings", ""},
        {false, "/Recordings/", "/Recordings/"},
        {false, "/Recordings/a/b.flv", "/Recordings/"},
        {false, "/RECORDINGS/", ""},
        {false, "/Downloads/x", "/Downloads/"},
        {false, "/downloads/x", ""},
        {false, "/SoftwareUpdates", "/SoftwareUpdates"},
        {false, "/SoftwareUpdates/", "/SoftwareUpdates/"},
        {true, "/userlogin", "/userlogin"},
        {true, "/USERLOGIN", "/userlogin"},
        {true, "/userlogin?redirect=/", ""},
        {true, "/fcm", "/fcm"},
        {true, "/FCM", ""},
        {true, "/nothing", ""},
        {false, "/Queries/GetDevicesSummary", "/queries/getdevicessummary"},
        {false, "/expressInstall.swf", "/expressinstall.swf"},
        {false, "/IMAGES/Film.png", "/images/film.png"},
        {false, "/images/film.png/", ""},
        {false, "/USER_MENU", "/user_menu"},
        {false, "/stream/device_5_camera_1.html", "/stream/"},
        {false, "/command/record", ""},
        {true, "/command/record", "/command/record"},
        {true, "/Commands/PTZ", "/commands/ptz"},
        {true, "/command/sms?device_id=5", ""},
        {true, "/set_client_stream", "/set_client_stream"},
        {true, "/client_streams", ""},
    };
    for (const auto& Case : Cases)
    {
        EXPECT_EQ(Case.m_szRow, RowOf(Case.m_bPost, Case.m_szPath))
            << (Case.m_bPost ? "POST " : "GET ") << Case.m_szPath;
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
