/*
 * Remembers, per connection context and stream key, the channel and stream last found, in a fixed
 * array searched linearly under one lock. Find compares an entry's stored version with the current
 * routes version and frees the slot on a mismatch, so a later Store can take it. Store and Clear
 * swap displaced references into locals that outlive the lock.
 */
#include "manager/DeviceMediaIntakeCache.h"

#include <utility>

#include "foundation/MutualExclusionLock.h"
#include "manager/MediaRoutesVersion.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/streams/MediaStream.h"

namespace tvx
{

CDeviceMediaIntakeCache::CDeviceMediaIntakeCache() = default;

CDeviceMediaIntakeCache::~CDeviceMediaIntakeCache() = default;

bool CDeviceMediaIntakeCache::Find(const CMessagingConnectionContext* pContext, const SMediaStreamKey& Key,
                                   CStickyPtr<CCaptureDeviceChannel>& Channel,
                                   CStickyPtr<CMediaStream>& Stream)
{
    // Declared before the lock: a stale entry's references go after it is released.
    CStickyPtr<CCaptureDeviceChannel> StaleChannel;
    CStickyPtr<CMediaStream> StaleStream;
    const uint64_t uiVersion = CMediaRoutesVersion::Current();
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    for (SEntry& Entry : m_Entries)
    {
        // Free slots carry a null context, so without the null test a null pContext could match
        // one of them.
        if (Entry.m_pContext != pContext || pContext == nullptr || !(Entry.m_Key == Key))
        {
            continue;
        }
        if (Entry.m_uiVersion != uiVersion)
        {
            StaleChannel = std::move(Entry.m_Channel);
            StaleStream = std::move(Entry.m_Stream);
            Entry.m_pContext = nullptr;
            return false;
        }
        Channel = Entry.m_Channel;
        Stream = Entry.m_Stream;
        return true;
    }
    return false;
}

void CDeviceMediaIntakeCache::Store(uint64_t uiVersion, const CMessagingConnectionContext* pContext,
                                    const SMediaStreamKey& Key, CCaptureDeviceChannel* pChannel,
                                    CMediaStream* pStream)
{
    if (pContext == nullptr || pChannel == nullptr || pStream == nullptr)
    {
        return;
    }
    CStickyPtr<CCaptureDeviceChannel> NewChannel(pChannel);
    CStickyPtr<CMediaStream> NewStream(pStream);
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // The conversation's own entry of the key first, then a free one, then the oldest.
    SEntry* pTarget = nullptr;
    for (SEntry& Entry : m_Entries)
    {
        if (Entry.m_pContext == pContext && Entry.m_Key == Key)
        {
            pTarget = &Entry;
            break;
        }
        // The first free slot is only remembered; the scan goes on because the pair's own entry
        // may sit further along, and stopping here could leave two entries for it.
        if (pTarget == nullptr && Entry.m_pContext == nullptr)
        {
            pTarget = &Entry;
        }
    }
    if (pTarget == nullptr)
    {
        pTarget = &m_Entries[m_uNext];
        // Moves only when a full array forces a replacement, wrapping from slot 7 to 0: (7 + 1) %
        // 8.
        m_uNext = (m_uNext + 1) % CAPACITY;
    }
    pTarget->m_pContext = pContext;
    pTarget->m_Key = Key;
    // The caller's version is kept, not the current one: if the routes changed during the lookups,
    // the two differ and the next Find drops the entry.
    pTarget->m_uiVersion = uiVersion;
    // The former references leave with the locals, after the lock.
    std::swap(pTarget->m_Channel, NewChannel);
    std::swap(pTarget->m_Stream, NewStream);
}

void CDeviceMediaIntakeCache::Clear()
{
    std::array<SEntry, CAPACITY> Gone;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        std::swap(Gone, m_Entries);
        m_uNext = 0;
    }
}

} // namespace tvx
