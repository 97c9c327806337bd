/*
 * Admits the requesting connection as a guest of the device named in the path, then sends the
 * response header and the FLV file header ahead of the media. The guest's channel indexes decide
 * what the device status is checked for and which track flags are set. Streaming is switched on
 * last, so the file header has been handed over before any tag this request starts.
 */
#include "web/HttpFlvServer.h"

#include "foundation/CodecTable.h"
#include "foundation/StateScope.h"
#include "manager/GuestMonitorTermination.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/monitors/GuestMonitorChannel.h"
#include "manager/streams/StreamCodecHeader.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/HttpConversation.h"
#include "records/CaptureDeviceStatus.h"
#include "web/GuestFlvPackager.h"
#include "web/GuestMediaDistribution.h"
#include "web/GuestMonitorAdmission.h"
#include "web/HttpRouteRequest.h"

namespace tvx
{

namespace
{

constexpr size_t NAME_AT = 8;
constexpr int32_t PLAYING = 2;

} // namespace

// Cuts at the first slash or dot after the prefix: "/stream/cam1.flv" has it at index 12, giving
// "cam1" and ".flv". "/stream/cam1/x.flv" gives "/x.flv", which HandleStreamRequest refuses. An
// empty name fails, and the outputs then stay untouched.
bool CHttpFlvServer::SplitStreamPath(const std::string& LowerPath, std::string& Name, std::string& Extension)
{
    if (LowerPath.size() <= NAME_AT || LowerPath.compare(0, NAME_AT, "/stream/") != 0)
    {
        return false;
    }
    const size_t uEnd = LowerPath.find_first_of("/.", NAME_AT);
    if (uEnd == std::string::npos || uEnd == NAME_AT)
    {
        return false;
    }
    Name = LowerPath.substr(NAME_AT, uEnd - NAME_AT);
    Extension = LowerPath.substr(uEnd);
    return true;
}

bool CHttpFlvServer::HandleStreamRequest(SHttpRouteRequest& Request)
{
    TVX_STATE_SCOPE("MPM::HHTTPSR");
    std::string Name;
    std::string Extension;
    if (!SplitStreamPath(Request.m_LowerPath, Name, Extension) || Extension != ".flv")
    {
        return false;
    }
    CMessagingProtocolManagement& Manager = *Request.m_pManager;
    CMessagingConnectionContext* pContext = Request.m_pConnection;
    // A second stream on the conversation replaces its guest.
    CGuestMonitorTermination::End(Manager, pContext);
    CStickyPtr<CGuestMonitorChannel> Guest;
    const int32_t iResult = CGuestMonitorAdmission::Add(Manager, pContext, Name, Guest);
    if (iResult == CGuestMonitorAdmission::ACCESS_DENIED)
    {
        return Manager.RequestContextAuthentication(pContext);
    }
    if (iResult != CGuestMonitorAdmission::ADDED)
    {
        return false;
    }
    Request.m_pHttp->SetRtspSessionNumber(Guest->GetGuestID());
    Guest->SetServingMode(CGuestFlvPackager::SERVING_HTTP_FLV);
    const int32_t iVideo = Guest->GetVideoChannelIndex();
    const int32_t iAudio = Guest->GetAudioChannelIndex();
    CCaptureDeviceStatus Status;
    // The casts keep the comparison signed: a negative index, meaning no such channel, passes even
    // with an empty list, while an unsigned comparison would turn -1 into a huge number and refuse
    // the guest.
    if (!Manager.GetLastDeviceStatus(Guest->GetDeviceID(), Status) ||
        static_cast<int32_t>(Status.m_VideoChannels.size()) <= iVideo ||
        static_cast<int32_t>(Status.m_AudioChannels.size()) <= iAudio)
    {
        CGuestMonitorTermination::End(Manager, pContext);
        return false;
    }
    const std::string Header = RESPONSE_HEADER;
    if (!CGuestMediaDistribution::SendBehindMedia(Guest.Get(), pContext, Header))
    {
        return false;
    }
    if (!Request.m_bSendBody)
    {
        return true;
    }
    const bool bVideo = iVideo >= 0 && Status.GetVideoChannelCompression(iVideo, 0) == CODEC_H264;
    const bool bAudio = iAudio >= 0 && Status.GetAudioChannelCompression(iAudio) == CODEC_AAC;
    // RESPONSE_HEADER already ends with this chunk's size line, D, which is hexadecimal 13: the 9
    // bytes of an FLV header and the 4 of the first previous-tag size. Nothing may be sent in
    // between.
    if (!CGuestMediaDistribution::SendBehindMedia(Guest.Get(), pContext,
                                                  CGuestFlvPackager::BuildFlvFileHeader(bVideo, bAudio)))
    {
        return false;
    }
    Guest->SetPlayState(PLAYING);
    CGuestMonitorAdmission::SetStreaming(Manager, pContext, Guest.Get(), true);
    return true;
}

} // namespace tvx
