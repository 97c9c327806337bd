// IGuestMediaDistribution: the web front end's side of live media: a device media packet that a
// stream hands on in order goes to the guest viewers among the stream's targets over RTSP, RTMP or
// HTTP-FLV. The manager obtains it from its subsystems factory; the stand-in sends nothing.
//
// Threads: the polling thread that delivers the stream's packet, under the stream's lock.
#pragma once

#include "manager/streams/MediaStreamKey.h"

namespace tvx
{

class CMediaStream;

class IGuestMediaDistribution
{
public:
    virtual ~IGuestMediaDistribution() = default;

    virtual void DistributeGuestDeviceMedia(const SMediaPacketDescriptor& Descriptor, CMediaStream* pStream,
                                            const SMediaStreamTargetList& Targets) = 0;
};

} // namespace tvx
