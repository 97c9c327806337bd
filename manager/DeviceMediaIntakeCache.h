// CDeviceMediaIntakeCache: the device channel and media stream that a conversation's media
// packets of one stream key were last found to go to, so that the packets after the first skip the
// registries' lookups (the devices' map, the device's conversations, the local devices, the
// streams map) and their locks while none of those registries changed.
//
// Contract: an entry is stored with the CMediaRoutesVersion read before the lookups that found it
// and is found only while the version is still the same; an entry found stale is dropped. A few
// entries are kept (CAPACITY), the oldest replaced first. Entries hold a reference on their channel
// and stream (never on the conversation, which is only compared): a stream or channel that left its
// registry lives on, idle, until its entry is found stale, replaced or cleared; Clear lets every
// entry go (the manager calls it before its registries are released). References are dropped after
// the cache's lock is released, so the end of an object never runs under it.
//
// Threads: any polling thread; one lock guards the entries, under which nothing else is locked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "foundation/MutualExclusion.h"
#include "foundation/StickyPtr.h"
#include "manager/streams/MediaStreamKey.h"

namespace tvx
{

class CCaptureDeviceChannel;
class CMediaStream;
class CMessagingConnectionContext;

class CDeviceMediaIntakeCache
{
public:
    static constexpr size_t CAPACITY = 8;

    CDeviceMediaIntakeCache();
    ~CDeviceMediaIntakeCache();
    CDeviceMediaIntakeCache(const CDeviceMediaIntakeCache&) = delete;
    CDeviceMediaIntakeCache& operator=(const CDeviceMediaIntakeCache&) = delete;

    // True, with the holders set, when an entry of the conversation and key holds at the current
    // version; false (the holders untouched) otherwise.
    bool Find(const CMessagingConnectionContext* pContext, const SMediaStreamKey& Key,
              CStickyPtr<CCaptureDeviceChannel>& Channel, CStickyPtr<CMediaStream>& Stream);
    // Keeps what lookups begun at uiVersion found for the conversation and key (both found).
    void Store(uint64_t uiVersion, const CMessagingConnectionContext* pContext, const SMediaStreamKey& Key,
               CCaptureDeviceChannel* pChannel, CMediaStream* pStream);
    void Clear();

private:
    struct SEntry
    {
        const CMessagingConnectionContext* m_pContext = nullptr;
        SMediaStreamKey m_Key;
        uint64_t m_uiVersion = 0;
        CStickyPtr<CCaptureDeviceChannel> m_Channel;
        CStickyPtr<CMediaStream> m_Stream;
    };

    CMutualExclusion m_Lock;
    std::array<SEntry, CAPACITY> m_Entries;
    size_t m_uNext = 0;
};

} // namespace tvx
