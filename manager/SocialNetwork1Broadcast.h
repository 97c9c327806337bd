// CSocialNetwork1Broadcast: the texts of the social network's start-broadcast exchange. It builds
// the request that a "Web Req 1" connection sends ("GET /commonapi/StartBroadcastFromOrvantex?..."
// with the channel, the record flag, the device's location and the broadcast's name, description,
// category and uchg id as URL parameters) and reads the service's XML reply down to the broadcast
// URL that the local capture device is then told to send its first media output stream to.
//
// Contract: the request's parameters are URL-encoded in name order; "channelID" and "toRecord"
// are always present, the others only when not empty, and the four broadcast texts are cut to 100,
// 300, 100 and 30 bytes of UTF-8 at a character boundary (a cut never splits a character).
// ReadReply takes any bytes: the reply must be XML (parsed with the foundation's depth limit)
// whose root is exactly "response" with a child "broadcastURL"; its text without the blanks, tabs
// and line ends before it, up to the first of them after it, is the URL (an empty one counts as
// missing). ReplyForLog gives at most REPLY_LOG_LIMIT bytes of a reply for a log record.
//
// Threads: none; every function works on its arguments only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tvx
{

struct SLocationInfo;
struct SSocialNetwork1Parameters;

class CSocialNetwork1Broadcast
{
public:
    enum EReply
    {
        esnrBroadcastUrl = 0,
        esnrNotXml = 1,
        esnrUnexpectedRoot = 2,
        esnrNoBroadcastUrl = 3,
    };
    static constexpr size_t NAME_LIMIT = 100;
    static constexpr size_t DESCRIPTION_LIMIT = 300;
    static constexpr size_t CATEGORY_LIMIT = 100;
    static constexpr size_t UCHG_ID_LIMIT = 30;
    static constexpr size_t REPLY_LOG_LIMIT = 512;

    // The "currentGPSLocation" value: with a local device, its valid position as "lat,lon" (six
    // decimals) when pLocation has one, else the parameters' location text; without a local device,
    // or when both are missing, empty (the parameter is left out).
    static std::string ChooseLocation(const SSocialNetwork1Parameters& Parameters, bool bHasLocalDevice,
                                      const SLocationInfo* pLocation);
    // The whole request text.
    static std::string BuildRequest(const SSocialNetwork1Parameters& Parameters, const std::string& Location);
    // An EReply; wsUrl gets the URL, wsRootName the root's name (for the unexpected-root warning).
    static EReply ReadReply(const uint8_t* pbyBody, size_t uLength, std::wstring& wsUrl,
                            std::wstring& wsRootName);
    static std::string ReplyForLog(const uint8_t* pbyBody, size_t uLength);
    // The longest start of the UTF-8 text that is at most uLimit bytes and ends on a character.
    static std::string CutUtf8(const std::string& Text, size_t uLimit);
};

} // namespace tvx
