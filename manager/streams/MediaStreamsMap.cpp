/*
 * Keeps the media streams by key and holds one reference on each stream while it is in the map.
 * The map is changed with both m_Lock and m_LookupLock held, in that order, so a reader needs just
 * one of them; CopyCodecHeader and GetMediaStream use the lookup lock alone. Connect creates a
 * stream for its first target. The removal methods take entries out under m_Lock, collect the
 * streams, and give them up through DropStream after the lock is released. CMediaRoutesVersion is
 * advanced after a stream is added and after entries are taken out.
 */
#include "manager/streams/MediaStreamsMap.h"

#include <new>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "manager/MediaRoutesVersion.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/streams/MediaStream.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatus.h"

namespace tvx
{

CMediaStreamsMap::~CMediaStreamsMap()
{
    Clear();
}

void CMediaStreamsMap::DropStream(CMediaStream* pStream)
{
    // A stream out of the map may live on in a scheduled request; its packets go back now, so
    // that it never points at a packet the pool lent again.
    pStream->ReleaseResources();
    // Comes last, because it gives up the reference Connect took for the map and may delete the
    // stream.
    pStream->Release();
}

// Callers fill the list under m_Lock and come here once that lock's scope has ended, so returning
// packets and deleting streams does not hold up other users of the map.
void CMediaStreamsMap::DropStreams(std::vector<CMediaStream*>& Dropped)
{
    for (CMediaStream* pStream : Dropped)
    {
        DropStream(pStream);
    }
    Dropped.clear();
}

size_t CMediaStreamsMap::GetCount()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_Streams.size();
}

// Finds or creates the stream for Key and adds Target, all under one hold of m_Lock, so two
// callers cannot both create a stream for the same key. When memory runs out it answers null, with
// both flags false and Holder emptied.
CMediaStream* CMediaStreamsMap::Connect(const SMediaStreamKey& Key, const SMediaStreamTargetKey& Target,
                                        bool* pbStart, bool* pbFirstOfKind, ILogger* pLogger,
                                        uint64_t ui64MaximumPacketDelay, CStickyPtr<CMediaStream>& Holder)
{
    TVX_STATE_SCOPE("SM::Con");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    *pbFirstOfKind = false;
    CMediaStream* pStream = FindStream(Key);
    if (pStream == nullptr)
    {
        pStream = new (std::nothrow) AutoDeleteThreadObjectImpl<CMediaStream>();
        if (pStream == nullptr)
        {
            *pbStart = false;
            Holder = nullptr;
            return nullptr;
        }
        // The new object starts with count 0; this reference belongs to the map and is given back
        // in DropStream.
        pStream->AddRef();
        pStream->SetProtocolManager(m_pManager);
        pStream->SetLogger(pLogger);
        pStream->SetMaximumPacketDelay(ui64MaximumPacketDelay);
        pStream->SetKey(Key);
        pStream->QueryCodecs();
        pStream->UpdatePacketsMap();
        if (m_pManager != nullptr)
        {
            pStream->SetScheduler(m_pManager->GetPreferredScheduler());
        }
        // The first target is added before the stream enters the map, so a lookup under
        // m_LookupLock finds it already set up and watched.
        pStream->AddTarget(Target, pbFirstOfKind);
        {
            CMutualExclusionLock Lookup(m_LookupLock, INFINITE_TIMEOUT);
            m_Streams[Key] = pStream;
        }
        // Advanced after the insertion; the other way round, a reader could see the new version
        // while the map still had its old contents.
        CMediaRoutesVersion::Advance();
        *pbStart = true;
    }
    else
    {
        *pbStart = pStream->GetTargetsCount() == 0;
        // Must follow the count taken just above: a stream that had no targets reports *pbStart
        // true, while one that already had a target reports false.
        pStream->AddTarget(Target, pbFirstOfKind);
    }
    Holder = pStream;
    return pStream;
}

CMediaStream* CMediaStreamsMap::GetMediaStream(const SMediaStreamKey& Key, CStickyPtr<CMediaStream>& Holder)
{
    TVX_STATE_SCOPE("SM::GMS");
    CMediaStream* pStream = nullptr;
    {
        CMutualExclusionLock Lookup(m_LookupLock, INFINITE_TIMEOUT);
        pStream = FindStream(Key);
        if (pStream != nullptr)
        {
            // Taken while the lookup lock still keeps the stream in the map; without it, another
            // thread could drop the stream before Holder has its own reference.
            pStream->AddRef();
        }
    }
    // A stream the holder let go of may end here, outside the lookup lock.
    Holder = pStream;
    if (pStream != nullptr)
    {
        pStream->Release();
    }
    return Holder.Get();
}

// The caller must hold m_Lock; this adds the lookup lock for the change itself. The entry's key
// and iterator are invalid afterwards, so callers read what they need first. The following entry
// is returned so that a loop can go on from it.
CMediaStreamsMap::StreamsIterator CMediaStreamsMap::EraseEntry(StreamsIterator Entry)
{
    CMutualExclusionLock Lookup(m_LookupLock, INFINITE_TIMEOUT);
    const StreamsIterator Next = m_Streams.erase(Entry);
    CMediaRoutesVersion::Advance();
    return Next;
}

// Takes no lock and adds no reference: the caller holds m_Lock or m_LookupLock, and must take a
// reference before letting go of it if the stream is used afterwards.
CMediaStream* CMediaStreamsMap::FindStream(const SMediaStreamKey& Key)
{
    const auto Found = m_Streams.find(Key);
    return Found != m_Streams.end() ? Found->second : nullptr;
}

int32_t CMediaStreamsMap::CopyCodecHeader(const SMediaStreamKey& Key, int32_t iDestination,
                                          CMemBlockPtr& Block)
{
    // Asked from deliveries, which hold their stream's lock: the lookup lock only, under which the
    // map keeps its reference on the stream.
    CMutualExclusionLock Lookup(m_LookupLock, INFINITE_TIMEOUT);
    CMediaStream* pStream = FindStream(Key);
    return pStream != nullptr ? pStream->CopyCodecHeader(iDestination, Block) : 0;
}

// An unknown key counts as a stream already gone. When RemoveTarget answers 0 the stream stays in
// the map, even if it has no targets at all.
void CMediaStreamsMap::DisconnectTarget(const SMediaStreamKey& Key, const SMediaStreamTargetKey& Target,
                                        bool* pbStreamGone, bool* pbLastOfKind)
{
    TVX_STATE_SCOPE("SM::Disc4");
    *pbStreamGone = true;
    *pbLastOfKind = false;
    CMediaStream* pGone = nullptr;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        const auto Found = m_Streams.find(Key);
        if (Found == m_Streams.end())
        {
            return;
        }
        if (Found->second->RemoveTarget(Target, pbLastOfKind) == 0)
        {
            *pbStreamGone = false;
            return;
        }
        *pbStreamGone = Found->second->HasNoTargets();
        if (*pbStreamGone)
        {
            pGone = Found->second;
            EraseEntry(Found);
        }
    }
    if (pGone != nullptr)
    {
        DropStream(pGone);
    }
}

// Takes Target off the accepted streams and drops those left without targets. If Target is alone
// on stream A and shares stream B with another, A is dropped and listed in Removed, while B stays
// and is not listed.
template <class FAccept>
void CMediaStreamsMap::RemoveTargetWhere(const SMediaStreamTargetKey& Target, SMediaStreamKeyList& Removed,
                                         FAccept&& Accept)
{
    Removed.Clear();
    std::vector<CMediaStream*> Dropped;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        for (auto Entry = m_Streams.begin(); Entry != m_Streams.end();)
        {
            bool bLastOfKind = false;
            // The order of the conditions matters: RemoveTarget changes the stream, so it must run
            // only for accepted keys, and HasNoTargets must see the result.
            if (Accept(Entry->first) && Entry->second->RemoveTarget(Target, &bLastOfKind) > 0 &&
                Entry->second->HasNoTargets())
            {
                // The key is copied out before EraseEntry destroys it. If the list cannot grow the
                // key is missing from Removed, but the stream is still dropped.
                Removed.Append(Entry->first);
                Dropped.push_back(Entry->second);
                Entry = EraseEntry(Entry);
            }
            else
            {
                ++Entry;
            }
        }
    }
    DropStreams(Dropped);
}

void CMediaStreamsMap::RemoveTargetFromStreams(const SMediaStreamTargetKey& Target,
                                               SMediaStreamKeyList& Removed)
{
    TVX_STATE_SCOPE("SM::Disc2");
    RemoveTargetWhere(Target, Removed, [](const SMediaStreamKey&) { return true; });
}

void CMediaStreamsMap::RemoveTargetFromDeviceStreams(const SMediaStreamTargetKey& Target, int32_t iDeviceID,
                                                     SMediaStreamKeyList& Removed)
{
    TVX_STATE_SCOPE("SM::DiscTgtDev");
    RemoveTargetWhere(Target, Removed,
                      [iDeviceID](const SMediaStreamKey& Key) { return Key.m_iDeviceID == iDeviceID; });
}

void CMediaStreamsMap::CollectDeviceIDs(std::vector<int32_t>& Devices)
{
    Devices.clear();
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    for (const auto& Entry : m_Streams)
    {
        // Comparing with the last ID is enough because keys order by device first, which puts a
        // device's streams side by side: devices 3, 3, 7 give 3, 7.
        if (Devices.empty() || Devices.back() != Entry.first.m_iDeviceID)
        {
            Devices.push_back(Entry.first.m_iDeviceID);
        }
    }
}

void CMediaStreamsMap::DisconnectDevice(int32_t iDeviceID)
{
    TVX_STATE_SCOPE("SM::DiscDev");
    std::vector<CMediaStream*> Dropped;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        for (auto Entry = m_Streams.begin(); Entry != m_Streams.end();)
        {
            if (Entry->first.m_iDeviceID == iDeviceID)
            {
                Dropped.push_back(Entry->second);
                Entry = EraseEntry(Entry);
            }
            else
            {
                ++Entry;
            }
        }
    }
    DropStreams(Dropped);
}

// Acts on events with value 0 for audio, serial port and video channels, and removes the channel's
// stream however many targets it has.
void CMediaStreamsMap::ApplyCaptureDeviceEvent(const SCaptureDeviceEvent& Event)
{
    TVX_STATE_SCOPE("SM::ACDE");
    if (Event.m_llValue != 0)
    {
        return;
    }
    int32_t iMediaType;
    switch (Event.m_eetType)
    {
        case eetAudioChannelEnabled:
            iMediaType = emtAudio;
            break;
        case eetSerialPortEnable:
            iMediaType = emtSerialPort;
            break;
        case eetVideoChannelEnabled:
            iMediaType = emtVideo;
            break;
        default:
            return;
    }
    std::vector<CMediaStream*> Dropped;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        RemoveStream({Event.m_iDeviceID, iMediaType, Event.m_iIndex}, Dropped);
    }
    DropStreams(Dropped);
}

// Drops the streams of disabled video and audio channels and, with bRestart, fills Restarts with
// at most one command per media type. With four video channels, channel 1 disabled and streams on
// 0, 1 and 2, stream 1 is dropped and the video command carries indices 0 and 2. Streams with an
// index beyond the reported channels, or of another media type, are left alone.
void CMediaStreamsMap::ApplyCaptureDeviceStatus(const CCaptureDeviceStatus& Status, bool bRestart,
                                                std::vector<SCaptureDeviceCommand>& Restarts)
{
    TVX_STATE_SCOPE("SM::ACDS");
    Restarts.clear();
    SCaptureDeviceCommand Commands[2];
    const int32_t aiMediaTypes[2] = {emtVideo, emtAudio};
    const size_t auChannels[2] = {Status.m_VideoChannels.size(), Status.m_AudioChannels.size()};
    std::vector<CMediaStream*> Dropped;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        for (int iKind = 0; iKind < 2; ++iKind)
        {
            Commands[iKind].m_ectType = ectStartStreamingMultipleChannels;
            Commands[iKind].m_iDeviceID = Status.m_iDeviceID;
            Commands[iKind].m_emtMediaType = static_cast<EMediaType>(aiMediaTypes[iKind]);
            for (size_t i = 0; i < auChannels[iKind]; ++i)
            {
                const int32_t iIndex = static_cast<int32_t>(i);
                const SMediaStreamKey Key{Status.m_iDeviceID, aiMediaTypes[iKind], iIndex};
                const bool bEnabled =
                    iKind == 0 ? Status.IsVideoChannelEnabled(iIndex) : Status.IsAudioChannelEnabled(iIndex);
                if (!bEnabled)
                {
                    RemoveStream(Key, Dropped);
                }
                else if (bRestart && FindStream(Key) != nullptr)
                {
                    Commands[iKind].m_Indices.push_back(iIndex);
                }
            }
        }
    }
    DropStreams(Dropped);
    for (SCaptureDeviceCommand& Command : Commands)
    {
        if (!Command.m_Indices.empty())
        {
            Restarts.push_back(Command);
        }
    }
}

// The caller holds m_Lock and must pass Dropped to DropStreams after releasing it, since the map's
// reference moves into that list. Answers how many targets the stream had, 0 also when there was
// none.
int32_t CMediaStreamsMap::RemoveStream(const SMediaStreamKey& Key, std::vector<CMediaStream*>& Dropped)
{
    const auto Found = m_Streams.find(Key);
    if (Found == m_Streams.end())
    {
        return 0;
    }
    CMediaStream* pStream = Found->second;
    EraseEntry(Found);
    const int32_t iTargets = pStream->GetTargetsCount();
    Dropped.push_back(pStream);
    return iTargets;
}

void CMediaStreamsMap::Clear()
{
    TVX_STATE_SCOPE("SM::DE");
    std::vector<CMediaStream*> Dropped;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        for (auto& Entry : m_Streams)
        {
            Dropped.push_back(Entry.second);
        }
        // Reading the entries above needed m_Lock alone; emptying the map needs the lookup lock as
        // well.
        CMutualExclusionLock Lookup(m_LookupLock, INFINITE_TIMEOUT);
        m_Streams.clear();
    }
    CMediaRoutesVersion::Advance();
    DropStreams(Dropped);
}

CMediaStreamsMap::EPacketRemoval
CMediaStreamsMap::RemoveStreamPacket(int32_t iDeviceID, int32_t iMediaType, int32_t iChannelIndex,
                                     uint32_t uiPacketIndex, const SBinaryPacketFields* pPacket, bool bWait)
{
    CStickyPtr<CMediaStream> Stream;
    {
        // With bWait false the timeout is 0, so a caller that already holds another stream's lock
        // gets Busy instead of waiting here against the lock order.
        if (!m_Lock.Lock(bWait ? INFINITE_TIMEOUT : 0))
        {
            return EPacketRemoval::Busy;
        }
        // The holder's reference keeps the stream alive after the unlock, even if another thread
        // drops it from the map before RemovePacket runs.
        Stream = FindStream({iDeviceID, iMediaType, iChannelIndex});
        m_Lock.Unlock();
    }
    if (!Stream)
    {
        return EPacketRemoval::NoStream;
    }
    // Busy can come back even with bWait true, when this thread is already inside the stream's
    // Update or a delivery; the packet then has to stay parked for a later try.
    return Stream->RemovePacket(uiPacketIndex, pPacket, bWait) ? EPacketRemoval::Removed
                                                               : EPacketRemoval::Busy;
}

} // namespace tvx
