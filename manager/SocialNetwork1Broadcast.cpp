/*
 * Turns broadcast parameters into the text of an HTTP GET, and a reply body into a URL. The string
 * from ChooseLocation is the Location argument of BuildRequest, where an empty one drops the
 * parameter. ReadReply goes from the root to its child and then to the trimmed text, and its
 * return code names the first step that failed. Nothing is kept between calls.
 */
#include "manager/SocialNetwork1Broadcast.h"

#include "foundation/TextFormat.h"
#include "foundation/URLParametersMap.h"
#include "foundation/Utf8.h"
#include "foundation/XmlDocument.h"
#include "foundation/XmlElement.h"
#include "protocol/context/SocialNetwork1Parameters.h"
#include "protocol/packets/BinaryPacketFields.h"

namespace tvx
{

namespace
{

constexpr uint32_t LOCATION_VALID_POSITION = 0x08;

bool IsReplyBlank(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

// A UTF-8 continuation byte: a cut before it would split a character.
bool IsContinuation(char ch)
{
    return (static_cast<unsigned char>(ch) & 0xC0) == 0x80;
}

// Converts to UTF-8 before cutting, because the limits count bytes, not wide characters.
void AddCut(CURLParametersMap& Parameters, const char* szName, const std::wstring& wsValue, size_t uLimit)
{
    if (!wsValue.empty())
    {
        Parameters.SetValue(szName, CSocialNetwork1Broadcast::CutUtf8(WideToUtf8(wsValue), uLimit));
    }
}

} // namespace

std::string CSocialNetwork1Broadcast::CutUtf8(const std::string& Text, size_t uLimit)
{
    if (Text.size() <= uLimit)
    {
        return Text;
    }
    size_t uEnd = uLimit;
    // Text[uEnd] is the first byte to be dropped; while it continues a character, the cut moves
    // back to that character's lead byte. For the bytes 61 E2 82 AC and limit 2, byte 82 moves the
    // cut to 1, where E2 stops it, leaving "a". The index is in range because the text is longer
    // than the limit.
    while (uEnd > 0 && IsContinuation(Text[uEnd]))
    {
        --uEnd;
    }
    return Text.substr(0, uEnd);
}

std::string CSocialNetwork1Broadcast::ChooseLocation(const SSocialNetwork1Parameters& Parameters,
                                                     bool bHasLocalDevice, const SLocationInfo* pLocation)
{
    if (!bHasLocalDevice)
    {
        return std::string();
    }
    // The flag decides, not the coordinates: a flagged position of 0 and 0 is sent as
    // "0.000000,0.000000", while an unflagged one falls through to the configured text.
    if (pLocation != nullptr && (pLocation->m_uiFlags & LOCATION_VALID_POSITION) != 0)
    {
        char szLocation[128];
        const int iLength = FormatString(szLocation, sizeof(szLocation), "%.6f,%.6f", pLocation->m_dLatitude,
                                         pLocation->m_dLongitude);
        // A failed format gives an empty string, so the request goes out without a location.
        return iLength > 0 ? std::string(szLocation, static_cast<size_t>(iLength)) : std::string();
    }
    return WideToUtf8(Parameters.m_wsLocationText);
}

std::string CSocialNetwork1Broadcast::BuildRequest(const SSocialNetwork1Parameters& Parameters,
                                                   const std::string& Location)
{
    CURLParametersMap Query;
    Query.SetValue("channelID", WideToUtf8(Parameters.m_wsChannelId));
    Query.SetValue("toRecord", Parameters.m_bRecord ? "1" : "0");
    if (!Location.empty())
    {
        Query.SetValue("currentGPSLocation", Location);
    }
    AddCut(Query, "broadcastName", Parameters.m_wsBroadcastName, NAME_LIMIT);
    AddCut(Query, "broadcastDescription", Parameters.m_wsBroadcastDescription, DESCRIPTION_LIMIT);
    AddCut(Query, "broadcastCategory", Parameters.m_wsBroadcastCategory, CATEGORY_LIMIT);
    AddCut(Query, "uchgId", Parameters.m_wsUchgId, UCHG_ID_LIMIT);
    std::string QueryText;
    Query.BuildQueryText(QueryText);
    // The blank line at the end closes the header; no body follows.
    return "GET /commonapi/StartBroadcastFromOrvantex?" + QueryText +
           " HTTP/1.1\r\nHost: " + WideToUtf8(Parameters.m_wsHost) + "\r\nAccept: text/xml\r\n\r\n";
}

CSocialNetwork1Broadcast::EReply CSocialNetwork1Broadcast::ReadReply(const uint8_t* pbyBody, size_t uLength,
                                                                     std::wstring& wsUrl,
                                                                     std::wstring& wsRootName)
{
    // Both outputs are cleared first, so a failed read cannot leave an earlier URL behind.
    wsUrl.clear();
    wsRootName.clear();
    XmlDocument Document;
    const XmlElement Root = Document.LoadFromText(reinterpret_cast<const char*>(pbyBody), uLength);
    if (!Root.IsValid())
    {
        return esnrNotXml;
    }
    // Stored before the comparison, so the caller has the name when the root is the wrong one. The
    // match is case-sensitive.
    Root.GetName(wsRootName);
    if (wsRootName != L"response")
    {
        return esnrUnexpectedRoot;
    }
    const XmlElement Url = Root.FindChildByName(L"broadcastURL");
    std::string Text;
    if (!Url.IsValid() || !Url.GetTextUtf8(Text))
    {
        return esnrNoBroadcastUrl;
    }
    size_t uStart = 0;
    while (uStart < Text.size() && IsReplyBlank(Text[uStart]))
    {
        ++uStart;
    }
    size_t uEnd = uStart;
    // The URL ends at the first blank after it starts: "\n abc def" gives uStart 2, uEnd 5 and
    // "abc". Text of blanks only leaves both at the end and counts as missing.
    while (uEnd < Text.size() && !IsReplyBlank(Text[uEnd]))
    {
        ++uEnd;
    }
    if (uEnd == uStart)
    {
        return esnrNoBroadcastUrl;
    }
    Utf8ToWide(Text.data() + uStart, uEnd - uStart, wsUrl);
    return esnrBroadcastUrl;
}

std::string CSocialNetwork1Broadcast::ReplyForLog(const uint8_t* pbyBody, size_t uLength)
{
    const std::string Text(reinterpret_cast<const char*>(pbyBody), uLength);
    if (Text.size() <= REPLY_LOG_LIMIT)
    {
        return Text;
    }
    // The dots come on top of the limit, so the result can reach 515 bytes.
    return CutUtf8(Text, REPLY_LOG_LIMIT) + "...";
}

} // namespace tvx
