// CMediaStreamsMap: the manager's map of media streams by device, media type and channel index.
//
// Contract: so far only its lock, its map and the wiring the manager's start-up does; streams are
// made when a target connects to one, which comes with the stream itself.
//
// Threads: any thread; one recursive lock guards the map.
#pragma once

#include <cstdint>
#include <map>
#include <tuple>

#include "foundation/MutualExclusion.h"

namespace tvx
{

class CMediaStream;
class CMessagingProtocolManagement;

class CMediaStreamsMap
{
public:
    CMediaStreamsMap() = default;
    ~CMediaStreamsMap() = default;
    CMediaStreamsMap(const CMediaStreamsMap&) = delete;
    CMediaStreamsMap& operator=(const CMediaStreamsMap&) = delete;

    void SetProtocolManager(CMessagingProtocolManagement* pManager) { m_pManager = pManager; }
    size_t GetCount();

    enum class EPacketRemoval
    {
        NoStream, // no stream of that device, media type and channel
        Removed,  // the stream exists and holds the packet no more
        Busy,     // bWait was false and the map's or the stream's lock was held by another thread
    };
    // Takes the packet with the index out of the stream of (device, media type, channel index).
    // With bWait false it waits for no lock at all (the reserved media packets call it so while
    // their caller may hold another stream's lock).
    EPacketRemoval RemoveStreamPacket(int32_t iDeviceID, int32_t iMediaType, int32_t iChannelIndex,
                                      uint32_t uiPacketIndex, bool bWait);

private:
    CMutualExclusion m_Lock;
    std::map<std::tuple<int32_t, int32_t, int32_t>, CMediaStream*> m_Streams;
    CMessagingProtocolManagement* m_pManager = nullptr;
};

} // namespace tvx
