// IGuestMediaDistribution: the web front end's side of live media: a device media packet that a
// stream hands on in order goes to the guest viewers among the stream's targets over RTSP, RTMP or
// HTTP-FLV, and pushed to outside RTSP and RTMP servers. The manager obtains it from its subsystems
// factory; the stand-in sends nothing and pushes nothing.
//
// Threads: the polling thread that delivers the stream's packet, under the stream's lock.
#pragma once

#include <cstdint>
#include <string>

#include "manager/streams/MediaStreamKey.h"

namespace tvx
{

class CMediaStream;
class CMessagingConnectionContext;
class INetworkConnectionsProvider;

class IGuestMediaDistribution
{
public:
    virtual ~IGuestMediaDistribution() = default;

    virtual void DistributeGuestDeviceMedia(const SMediaPacketDescriptor& Descriptor, CMediaStream* pStream,
                                            const SMediaStreamTargetList& Targets) = 0;
    // Starts pushing the named stream to an "rtsp://" or "rtmp://" URL; the guest id, or 0.
    virtual int32_t StartStreamPush(INetworkConnectionsProvider* /*pProvider*/,
                                    const std::string& /*StreamName*/, const std::string& /*Url*/)
    {
        return 0;
    }
    // An outgoing conversation of a pushed stream is up.
    virtual bool HandleRtspClientConnect(CMessagingConnectionContext* /*pContext*/) { return false; }
    virtual bool HandleRtmpClientConnect(CMessagingConnectionContext* /*pContext*/) { return false; }
};

} // namespace tvx
