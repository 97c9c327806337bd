// CHttpFlvServer: a device's live stream as an endless FLV file over HTTP: "/stream/<name>.flv"
// makes the requester a guest of the device (serving mode 3), answers the chunked response header
// and, for GET, the FLV file header, and starts the device's channels; the media tags follow
// through the guest distribution (CGuestFlvPackager), one HTTP chunk each. The stream has no last
// chunk: it ends with the connection, which ends the guest.
//
// Contract: HandleStreamRequest is a fall-through row of the GET router: false (nothing sent) for
// a path that is no ".flv" stream of a device and channels the status lists, so that the router's
// 404 follows; a user without the passive level on the device gets the delayed 401. HEAD answers
// the header and starts nothing. The FLV header's track flags name only the tracks whose codecs the
// guest gets (H.264 video, AAC audio, by the device's status).
//
// Threads: the polling thread serving the request.
#pragma once

#include <string>

namespace tvx
{

struct SHttpRouteRequest;

class CHttpFlvServer
{
public:
    static constexpr const char* RESPONSE_HEADER =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: video/x-flv\r\n"
        "Access-Control-Allow-Origin: *\r\nCache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
        "Pragma: no-cache\r\n\r\nD\r\n";

    static bool HandleStreamRequest(SHttpRouteRequest& Request);
    // The stream name and extension of a "/stream/" path (lower case); false when the path has no
    // name followed by "/" or ".".
    static bool SplitStreamPath(const std::string& LowerPath, std::string& Name, std::string& Extension);
};

} // namespace tvx
