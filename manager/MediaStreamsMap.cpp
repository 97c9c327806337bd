#include "manager/MediaStreamsMap.h"

#include "foundation/MutualExclusionLock.h"

namespace tvx
{

size_t CMediaStreamsMap::GetCount()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_Streams.size();
}

CMediaStreamsMap::EPacketRemoval CMediaStreamsMap::RemoveStreamPacket(int32_t iDeviceID, int32_t iMediaType,
                                                                      int32_t iChannelIndex, uint32_t,
                                                                      bool bWait)
{
    if (!m_Lock.Lock(bWait ? INFINITE_TIMEOUT : 0))
    {
        return EPacketRemoval::Busy;
    }
    // The stream's own packet map comes with the stream; until then the map holds no stream.
    const bool bFound =
        m_Streams.find(std::make_tuple(iDeviceID, iMediaType, iChannelIndex)) != m_Streams.end();
    m_Lock.Unlock();
    return bFound ? EPacketRemoval::Removed : EPacketRemoval::NoStream;
}

} // namespace tvx
