// CMediaStreamsMap: the manager's map of media streams by device, media type and channel index.
// A stream enters with its first target (Connect) and leaves with its last, or when its device or
// its channel goes away; leaving drops the map's reference, and a stream still held elsewhere
// (a scheduled request, a packet being dispatched) works on until its last reference goes.
//
// Contract: Connect and the removals report what the command router needs to start or stop a
// stream at its device (start and first-of-kind flags, stream-gone and last-of-kind flags, the
// keys of the streams dropped). ApplyCaptureDeviceStatus drops the streams of disabled channels and,
// with the restart flag, answers the type-46 commands that ask the device to restart the others
// (the caller sends them on the device's default conversation, after the lock is released).
//
// Threads: any thread; one recursive lock guards the map. Lock order: the map's lock, then a
// stream's lock. RemoveStreamPacket may be asked to wait for neither. The map's entries change
// under a second, lookup lock as well, which GetMediaStream and CopyCodecHeader take alone: a
// delivery holding its stream's lock (a recorder's writer asking for the other track's header)
// never waits for the map's lock, which other threads hold while they wait for a stream's lock.
// Under the lookup lock only a stream's header lock and reference count are taken. A stream leaving the map
// gives its resources back (its packets, its scheduled requests) only after the map's lock is
// released.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/StickyPtr.h"
#include "manager/streams/MediaStreamKey.h"

namespace tvx
{

class CCaptureDeviceStatus;
class CMediaStream;
class CMemBlockPtr;
class CMessagingProtocolManagement;
struct SBinaryPacketFields;
class ILogger;
struct SCaptureDeviceCommand;
struct SCaptureDeviceEvent;

class CMediaStreamsMap
{
public:
    CMediaStreamsMap() = default;
    ~CMediaStreamsMap();
    CMediaStreamsMap(const CMediaStreamsMap&) = delete;
    CMediaStreamsMap& operator=(const CMediaStreamsMap&) = delete;

    void SetProtocolManager(CMessagingProtocolManagement* pManager) { m_pManager = pManager; }
    size_t GetCount();

    CMediaStream* Connect(const SMediaStreamKey& Key, const SMediaStreamTargetKey& Target, bool* pbStart,
                          bool* pbFirstOfKind, ILogger* pLogger, uint64_t ui64MaximumPacketDelay,
                          CStickyPtr<CMediaStream>& Holder);
    CMediaStream* GetMediaStream(const SMediaStreamKey& Key, CStickyPtr<CMediaStream>& Holder);
    // The caller holds the lock or the lookup lock.
    CMediaStream* FindStream(const SMediaStreamKey& Key);
    int32_t CopyCodecHeader(const SMediaStreamKey& Key, int32_t iDestination, CMemBlockPtr& Block);
    void DisconnectTarget(const SMediaStreamKey& Key, const SMediaStreamTargetKey& Target, bool* pbStreamGone,
                          bool* pbLastOfKind);
    void RemoveTargetFromStreams(const SMediaStreamTargetKey& Target, SMediaStreamKeyList& Removed);
    void RemoveTargetFromDeviceStreams(const SMediaStreamTargetKey& Target, int32_t iDeviceID,
                                       SMediaStreamKeyList& Removed);
    void DisconnectDevice(int32_t iDeviceID);
    // The devices that have at least one stream, each once, in ascending order.
    void CollectDeviceIDs(std::vector<int32_t>& Devices);
    void ApplyCaptureDeviceEvent(const SCaptureDeviceEvent& Event);
    // Fills Restarts with the type-46 commands to send (video first), only with bRestart.
    void ApplyCaptureDeviceStatus(const CCaptureDeviceStatus& Status, bool bRestart,
                                  std::vector<SCaptureDeviceCommand>& Restarts);
    // The caller holds the lock; takes the stream out of the map onto Dropped (dropped by the
    // caller once the lock is released) and answers its target count (0 when missing).
    int32_t RemoveStream(const SMediaStreamKey& Key, std::vector<CMediaStream*>& Dropped);
    void Clear();

    enum class EPacketRemoval
    {
        NoStream, // no stream of that device, media type and channel
        Removed,  // the stream exists and holds the packet no more
        Busy,     // bWait was false and the map's or the stream's lock was held by another thread
    };
    // Takes the packet filed under the index out of the stream of (device, media type, channel
    // index), when it is that packet still. With bWait false it waits for no lock at all (the
    // reserved media packets call it so while their caller may hold another stream's lock).
    EPacketRemoval RemoveStreamPacket(int32_t iDeviceID, int32_t iMediaType, int32_t iChannelIndex,
                                      uint32_t uiPacketIndex, const SBinaryPacketFields* pPacket, bool bWait);

private:
    // Gives the stream's packets back and drops the map's reference; never under the map's lock.
    static void DropStream(CMediaStream* pStream);
    static void DropStreams(std::vector<CMediaStream*>& Dropped);
    // Removes a target from every stream the filter accepts; drops and lists those left empty.
    template <class FAccept>
    void RemoveTargetWhere(const SMediaStreamTargetKey& Target, SMediaStreamKeyList& Removed,
                           FAccept&& Accept);

    using StreamsIterator = std::map<SMediaStreamKey, CMediaStream*>::iterator;
    // Erases under the lookup lock; the caller holds the map's lock.
    StreamsIterator EraseEntry(StreamsIterator Entry);

    CMutualExclusion m_Lock;
    CMutualExclusion m_LookupLock;
    std::map<SMediaStreamKey, CMediaStream*> m_Streams;
    CMessagingProtocolManagement* m_pManager = nullptr;
};

} // namespace tvx
