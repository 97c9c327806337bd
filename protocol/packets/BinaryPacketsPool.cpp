#include "protocol/packets/BinaryPacketsPool.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <new>
#include <sched.h>
#include <utility>
#include <vector>

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "platform/os/ProcessWriteBuffers.h"

namespace tvx
{

namespace
{

constexpr int32_t MAX_CACHED_PACKETS = 32;
// A pool keeps no caches below this many packets per cached one, so small pools lend as before.
constexpr int32_t PACKETS_PER_CACHED = 16;
// Generation numbers a cache takes from its pool at a time.
constexpr uint64_t LEND_NUMBERS_BLOCK = 256;

std::atomic<uint64_t> g_ui64LastPoolId{0};

// Guards which pool each cache belongs to, for the ends of threads and pools.
std::mutex& CachesRegistryLock()
{
    static std::mutex Lock;
    return Lock;
}

} // namespace

// One thread's free packets of one pool. The owner takes and gives back without a lock: it marks
// itself busy, and backs off to the pool lock when another thread has claimed the cache to empty
// it; the emptying thread claims, makes the claim seen by a process-wide barrier and waits for
// the owner to leave before it touches the entries.
struct SPacketsThreadCache
{
    std::atomic<bool> m_bBusy{false};
    std::atomic<bool> m_bClaimed{false};
    std::atomic<int32_t> m_iCount{0};
    int32_t m_aiEntries[MAX_CACHED_PACKETS];
    // Lend numbers the owner may give; reserved under the pool lock.
    uint64_t m_ui64NextLend = 0;
    uint64_t m_ui64LendEnd = 0;
    // Null once the pool is gone; guarded by the registry lock.
    BinaryPacketsPool* m_pPool;
    const uint64_t m_ui64PoolId;

    SPacketsThreadCache(BinaryPacketsPool* pPool, uint64_t ui64PoolId)
        : m_pPool(pPool)
        , m_ui64PoolId(ui64PoolId)
    {
    }
    bool Enter()
    {
        m_bBusy.store(true, std::memory_order_relaxed);
        LightStoreLoadBarrier();
        if (m_bClaimed.load(std::memory_order_acquire))
        {
            m_bBusy.store(false, std::memory_order_release);
            return false;
        }
        return true;
    }
    void Leave() { m_bBusy.store(false, std::memory_order_release); }
    // A thread that ends gives its caches back to the pools still there.
    static void ReleaseAll(std::vector<SPacketsThreadCache*>& Caches)
    {
        for (SPacketsThreadCache* pCache : Caches)
        {
            {
                std::lock_guard<std::mutex> Registry(CachesRegistryLock());
                if (pCache->m_pPool != nullptr)
                {
                    pCache->m_pPool->DetachCache(pCache);
                }
            }
            delete pCache;
        }
        Caches.clear();
    }
};

namespace
{

// The calling thread's caches; those of every pool go back when the thread ends.
struct SThreadCaches
{
    std::vector<SPacketsThreadCache*> m_Caches;
    ~SThreadCaches();
};

thread_local SThreadCaches t_Caches;
// The cache used last, checked before the list (a plain pointer needs no guard on each access).
thread_local SPacketsThreadCache* t_pLastCache = nullptr;
// Set while the thread's caches are given back: a packet returned by a later thread-exit
// destructor goes straight to the free list.
thread_local bool t_bCachesEnded = false;

SThreadCaches::~SThreadCaches()
{
    t_bCachesEnded = true;
    t_pLastCache = nullptr;
    SPacketsThreadCache::ReleaseAll(m_Caches);
}

} // namespace

BinaryPacketsPoolIndex::~BinaryPacketsPoolIndex()
{
    for (std::atomic<SChunk*>& pChunk : m_apChunks)
    {
        delete pChunk.load(std::memory_order_relaxed);
    }
}

namespace
{

// A chunk of iSize entries from index iFirst, each attached to its buffer; null when memory is
// short.
BinaryPacketsPoolIndex::SChunk* MakeChunk(int32_t iFirst, int32_t iSize, BinaryPacketsPool* pOwner)
{
    if (iSize < 0 || int64_t{iSize} * PACKET_POOL_BUFFER_SIZE > std::numeric_limits<int32_t>::max())
    {
        return nullptr;
    }
    std::unique_ptr<BinaryPacketsPoolIndex::SChunk> pChunk(new (std::nothrow) BinaryPacketsPoolIndex::SChunk);
    if (pChunk == nullptr ||
        (iSize > 0 && pChunk->m_Buffers.Resize(iSize * PACKET_POOL_BUFFER_SIZE) == nullptr))
    {
        return nullptr;
    }
    pChunk->m_pEntries.reset(iSize > 0 ? new (std::nothrow) BinaryPacketsPoolIndex::SEntry[iSize] : nullptr);
    if (iSize > 0 && pChunk->m_pEntries == nullptr)
    {
        return nullptr;
    }
    pChunk->m_iFirst = iFirst;
    pChunk->m_iSize = iSize;
    for (int32_t i = 0; i < iSize; ++i)
    {
        SBinaryPacketFields& Packet = pChunk->m_pEntries[i].m_Packet;
        Packet.Clear();
        Packet.m_MemBlock.AttachExternal(pChunk->m_Buffers.GetData() + int64_t{i} * PACKET_POOL_BUFFER_SIZE,
                                         PACKET_POOL_BUFFER_SIZE);
        Packet.m_pOwningPool = pOwner;
    }
    return pChunk.release();
}

} // namespace

bool BinaryPacketsPoolIndex::Build(int32_t iCapacity, BinaryPacketsPool* pOwner)
{
    SChunk* pChunk = MakeChunk(0, iCapacity, pOwner);
    if (pChunk == nullptr)
    {
        return false;
    }
    m_apChunks[0].store(pChunk, std::memory_order_release);
    m_iChunks.store(1, std::memory_order_release);
    m_iBaseSize = iCapacity;
    m_iCapacity.store(iCapacity, std::memory_order_release);
    ResetFreeList();
    return true;
}

bool BinaryPacketsPoolIndex::Grow(BinaryPacketsPool* pOwner)
{
    const int32_t iChunks = m_iChunks.load(std::memory_order_relaxed);
    if (iChunks < 1 || iChunks >= MAX_CHUNKS)
    {
        return false;
    }
    const int32_t iFirst = m_iCapacity.load(std::memory_order_relaxed);
    SChunk* pChunk = MakeChunk(iFirst, POOL_GROWTH_CHUNK, pOwner);
    if (pChunk == nullptr)
    {
        return false;
    }
    // Published before any of its entries can be lent.
    m_apChunks[iChunks].store(pChunk, std::memory_order_release);
    m_iChunks.store(iChunks + 1, std::memory_order_release);
    m_iCapacity.store(iFirst + POOL_GROWTH_CHUNK, std::memory_order_release);
    // Its entries go to the front of the free list, the first lent first.
    for (int32_t i = POOL_GROWTH_CHUNK - 1; i >= 0; --i)
    {
        SEntry& Entry = pChunk->m_pEntries[i];
        Entry.m_iPrevious = -1;
        Entry.m_iNext = m_iFreeHead;
        Entry.m_bInUse = false;
        if (m_iFreeHead >= 0)
        {
            this->Entry(m_iFreeHead).m_iPrevious = iFirst + i;
        }
        m_iFreeHead = iFirst + i;
    }
    return true;
}

int32_t BinaryPacketsPoolIndex::GetLastChunkSize() const
{
    const int32_t iChunks = m_iChunks.load(std::memory_order_relaxed);
    return iChunks > 1 ? m_apChunks[iChunks - 1].load(std::memory_order_relaxed)->m_iSize : 0;
}

bool BinaryPacketsPoolIndex::IsLastChunkFree() const
{
    const int32_t iChunks = m_iChunks.load(std::memory_order_relaxed);
    return iChunks > 1 && m_apChunks[iChunks - 1].load(std::memory_order_relaxed)->m_iInUse == 0;
}

void BinaryPacketsPoolIndex::Unlink(int32_t iIndex)
{
    SEntry& Entry = this->Entry(iIndex);
    if (Entry.m_iPrevious >= 0)
    {
        this->Entry(Entry.m_iPrevious).m_iNext = Entry.m_iNext;
    }
    else
    {
        m_iFreeHead = Entry.m_iNext;
    }
    if (Entry.m_iNext >= 0)
    {
        this->Entry(Entry.m_iNext).m_iPrevious = Entry.m_iPrevious;
    }
    Entry.m_iPrevious = -1;
    Entry.m_iNext = -1;
}

bool BinaryPacketsPoolIndex::ReleaseLastChunk()
{
    if (!IsLastChunkFree())
    {
        return false;
    }
    const int32_t iChunks = m_iChunks.load(std::memory_order_relaxed);
    SChunk* pChunk = m_apChunks[iChunks - 1].load(std::memory_order_relaxed);
    for (int32_t i = 0; i < pChunk->m_iSize; ++i)
    {
        Unlink(pChunk->m_iFirst + i);
    }
    m_iCapacity.store(pChunk->m_iFirst, std::memory_order_release);
    m_iChunks.store(iChunks - 1, std::memory_order_release);
    m_apChunks[iChunks - 1].store(nullptr, std::memory_order_release);
    delete pChunk;
    return true;
}

BinaryPacketsPoolIndex::SChunk* BinaryPacketsPoolIndex::ChunkOf(int32_t iIndex) const
{
    return m_apChunks[iIndex < m_iBaseSize ? 0 : 1 + ((iIndex - m_iBaseSize) >> GROWTH_SHIFT)].load(
        std::memory_order_relaxed);
}

int32_t BinaryPacketsPoolIndex::Find(const SBinaryPacketFields* pPacket) const
{
    const auto uiAddress = reinterpret_cast<uintptr_t>(pPacket);
    const int32_t iChunks = m_iChunks.load(std::memory_order_acquire);
    for (int32_t k = 0; k < iChunks; ++k)
    {
        const SChunk* pChunk = m_apChunks[k].load(std::memory_order_acquire);
        if (pChunk == nullptr || pChunk->m_iSize == 0)
        {
            continue;
        }
        const auto uiFirst = reinterpret_cast<uintptr_t>(&pChunk->m_pEntries[0].m_Packet);
        if (uiAddress < uiFirst)
        {
            continue;
        }
        const uintptr_t uiOffset = uiAddress - uiFirst;
        const uintptr_t uiIndex = uiOffset / sizeof(SEntry);
        if (uiIndex >= static_cast<uintptr_t>(pChunk->m_iSize))
        {
            continue;
        }
        return uiOffset % sizeof(SEntry) == 0 ? pChunk->m_iFirst + static_cast<int32_t>(uiIndex) : -1;
    }
    return -1;
}

void BinaryPacketsPoolIndex::ResetFreeList()
{
    const int32_t iCapacity = m_iCapacity.load(std::memory_order_relaxed);
    for (int32_t i = 0; i < iCapacity; ++i)
    {
        SEntry& Entry = this->Entry(i);
        Entry.m_iPrevious = i - 1;
        Entry.m_iNext = i + 1 < iCapacity ? i + 1 : -1;
        Entry.m_bInUse = false;
    }
    for (int32_t k = 0; k < m_iChunks.load(std::memory_order_relaxed); ++k)
    {
        m_apChunks[k].load(std::memory_order_relaxed)->m_iInUse = 0;
    }
    m_iFreeHead = iCapacity > 0 ? 0 : -1;
    m_iInUse = 0;
    m_iFailedTakes = 0;
    m_iPeakInUse = 0;
    m_iPeakSinceRelease = 0;
}

int32_t BinaryPacketsPoolIndex::TakeFirstFree()
{
    if (m_iFreeHead < 0)
    {
        ++m_iFailedTakes;
        return -1;
    }
    int32_t iIndex = m_iFreeHead;
    SEntry& Entry = this->Entry(iIndex);
    m_iFreeHead = Entry.m_iNext;
    if (m_iFreeHead >= 0)
    {
        this->Entry(m_iFreeHead).m_iPrevious = -1;
    }
    Entry.m_bInUse = true;
    ++ChunkOf(iIndex)->m_iInUse;
    ++m_iInUse;
    m_iPeakInUse = std::max(m_iPeakInUse, m_iInUse);
    m_iPeakSinceRelease = std::max(m_iPeakSinceRelease, m_iInUse);
    Entry.m_iPrevious = -1;
    Entry.m_iNext = -1;
    return iIndex;
}

void BinaryPacketsPoolIndex::GiveBack(int32_t iIndex)
{
    if (m_iInUse == 0 || iIndex < 0 || iIndex >= m_iCapacity.load(std::memory_order_relaxed) ||
        !Entry(iIndex).m_bInUse)
    {
        return;
    }
    SEntry& Entry = this->Entry(iIndex);
    Entry.m_iNext = m_iFreeHead;
    Entry.m_iPrevious = -1;
    Entry.m_bInUse = false;
    if (m_iFreeHead >= 0)
    {
        this->Entry(m_iFreeHead).m_iPrevious = iIndex;
    }
    --ChunkOf(iIndex)->m_iInUse;
    --m_iInUse;
    m_iFreeHead = iIndex;
}

BinaryPacketsPool::BinaryPacketsPool(int32_t iConfiguredSize)
    : m_iConfiguredSize(iConfiguredSize)
    , m_ui64Id(g_ui64LastPoolId.fetch_add(1, std::memory_order_relaxed) + 1)
{
    Allocate();
}

BinaryPacketsPool::~BinaryPacketsPool()
{
    {
        // The threads' caches of this pool stay with their threads, which free them.
        std::lock_guard<std::mutex> Registry(CachesRegistryLock());
        for (SPacketsThreadCache* pCache : m_Caches)
        {
            pCache->m_pPool = nullptr;
        }
        m_Caches.clear();
    }
    m_pCurrentIndex.store(nullptr, std::memory_order_release);
    m_pIndex.reset();
}

bool BinaryPacketsPool::Allocate()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // Cached entries belong to the index being replaced.
    FlushCachesLocked();
    return AllocateLocked();
}

bool BinaryPacketsPool::AllocateLocked()
{
    TVX_STATE_SCOPE("BPP::Alloc");
    if (m_iConfiguredSize < 0)
    {
        return false;
    }
    // The new entries are made beside the old ones, so a failure keeps the old pool whole.
    auto pIndex = std::make_unique<BinaryPacketsPoolIndex>();
    if (!pIndex->Build(m_iConfiguredSize, this))
    {
        return false;
    }
    m_pIndex = std::move(pIndex);
    m_pCurrentIndex.store(m_pIndex.get(), std::memory_order_release);
    m_iCacheLimit.store(std::min(MAX_CACHED_PACKETS, m_iConfiguredSize / PACKETS_PER_CACHED),
                        std::memory_order_relaxed);
    return true;
}

bool BinaryPacketsPool::GrowLocked(int32_t iWanted)
{
    while (m_pIndex->m_iFreeHead < 0 || AvailableLocked() < iWanted)
    {
        if (m_pIndex->m_iCapacity + POOL_GROWTH_CHUNK > m_iGrowthLimit || !m_pIndex->Grow(this))
        {
            break;
        }
    }
    return m_pIndex->m_iFreeHead >= 0;
}

void BinaryPacketsPool::GrowAheadLocked()
{
    if (m_pIndex->m_iFreeHead < 0 && m_iGrowthLimit > m_pIndex->m_iCapacity)
    {
        GrowLocked(1);
    }
}

void BinaryPacketsPool::SetGrowthLimit(int32_t iLimit)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_iGrowthLimit = std::min(iLimit, std::max(m_iConfiguredSize, MAX_GROWN_POOL_SIZE));
}

int32_t BinaryPacketsPool::ReleaseIdleChunks()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    if (m_pIndex == nullptr || m_pIndex->GetLastChunkSize() == 0)
    {
        return 0;
    }
    // Packets in the threads' caches keep their chunks; they are free, so they go back first.
    FlushCachesLocked();
    int32_t iReleased = 0;
    for (;;)
    {
        const int32_t iSize = m_pIndex->GetLastChunkSize();
        const int32_t iFirst = m_pIndex->m_iCapacity - iSize;
        // A packet given back may still be inside its own lock (a completed send).
        if (iSize == 0 || m_pIndex->m_iPeakSinceRelease > iFirst || !m_pIndex->IsLastChunkFree() ||
            !AreAllPacketLocksFreeLocked(iFirst) || !m_pIndex->ReleaseLastChunk())
        {
            break;
        }
        iReleased += iSize;
    }
    m_pIndex->m_iPeakSinceRelease = m_pIndex->m_iInUse;
    return iReleased;
}

inline SBinaryPacketFields* BinaryPacketsPool::Lend(BinaryPacketsPoolIndex::SEntry& Entry, uint64_t ui64Lend)
{
    // The packet's own copy is written before the lend is published, so that whoever takes the
    // lend back (ReturnAllPackets) sees it.
    Entry.m_Packet.m_ui64PoolGeneration = ui64Lend;
    Entry.m_ui64Generation.store(ui64Lend, std::memory_order_relaxed);
    Entry.m_ui64Lend.store(ui64Lend, std::memory_order_release);
    return &Entry.m_Packet;
}

SBinaryPacketFields* BinaryPacketsPool::LendLocked(int32_t iIndex)
{
    return Lend(m_pIndex->Entry(iIndex), ++m_ui64LastGeneration);
}

SPacketsThreadCache* BinaryPacketsPool::FindThreadCache()
{
    if (t_bCachesEnded || m_iCacheLimit.load(std::memory_order_relaxed) == 0)
    {
        return nullptr;
    }
    std::vector<SPacketsThreadCache*>& Caches = t_Caches.m_Caches;
    for (SPacketsThreadCache* pKnown : Caches)
    {
        if (pKnown->m_ui64PoolId == m_ui64Id)
        {
            t_pLastCache = pKnown;
            return pKnown;
        }
    }
    auto* pNew = new (std::nothrow) SPacketsThreadCache(this, m_ui64Id);
    if (pNew == nullptr)
    {
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> Registry(CachesRegistryLock());
        // Caches of pools that are gone are freed here, by their thread.
        auto Gone = std::remove_if(Caches.begin(), Caches.end(),
                                   [](SPacketsThreadCache* pKnown)
                                   {
                                       if (pKnown->m_pPool != nullptr)
                                       {
                                           return false;
                                       }
                                       delete pKnown;
                                       return true;
                                   });
        Caches.erase(Gone, Caches.end());
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        m_Caches.push_back(pNew);
    }
    Caches.push_back(pNew);
    t_pLastCache = pNew;
    return pNew;
}

// The usual take and return pass here: the cache used last is checked before the thread's list.
inline SPacketsThreadCache* BinaryPacketsPool::GetThreadCache()
{
    SPacketsThreadCache* pCache = t_pLastCache;
    if (pCache != nullptr && pCache->m_ui64PoolId == m_ui64Id)
    {
        return pCache;
    }
    return FindThreadCache();
}

inline SBinaryPacketFields* BinaryPacketsPool::TakeFromThreadCache(SPacketsThreadCache* pCache)
{
    if (!pCache->Enter())
    {
        return nullptr;
    }
    const int32_t iCount = pCache->m_iCount.load(std::memory_order_relaxed);
    if (iCount == 0 || pCache->m_ui64NextLend == pCache->m_ui64LendEnd)
    {
        pCache->Leave();
        return nullptr;
    }
    const int32_t iIndex = pCache->m_aiEntries[iCount - 1];
    pCache->m_iCount.store(iCount - 1, std::memory_order_relaxed);
    const uint64_t ui64Lend = pCache->m_ui64NextLend++;
    pCache->Leave();
    // No rebuild while the entry is off the free list and out of every cache.
    return Lend(m_pCurrentIndex.load(std::memory_order_acquire)->Entry(iIndex), ui64Lend);
}

inline bool BinaryPacketsPool::KeepInThreadCache(SPacketsThreadCache* pCache, int32_t iIndex)
{
    if (!pCache->Enter())
    {
        return false;
    }
    const int32_t iCount = pCache->m_iCount.load(std::memory_order_relaxed);
    const bool bRoom = iCount < m_iCacheLimit.load(std::memory_order_relaxed);
    if (bRoom)
    {
        pCache->m_aiEntries[iCount] = iIndex;
        pCache->m_iCount.store(iCount + 1, std::memory_order_relaxed);
    }
    pCache->Leave();
    return bRoom;
}

void BinaryPacketsPool::FlushCachesLocked()
{
    if (CachedLocked() == 0)
    {
        return;
    }
    for (SPacketsThreadCache* pCache : m_Caches)
    {
        pCache->m_bClaimed.store(true, std::memory_order_relaxed);
    }
    // Every owner now either sees its claim or is seen busy.
    FlushProcessWriteBuffers();
    for (SPacketsThreadCache* pCache : m_Caches)
    {
        while (pCache->m_bBusy.load(std::memory_order_acquire))
        {
            sched_yield();
        }
        const int32_t iCount = pCache->m_iCount.load(std::memory_order_relaxed);
        for (int32_t i = 0; i < iCount; ++i)
        {
            m_pIndex->GiveBack(pCache->m_aiEntries[i]);
        }
        pCache->m_iCount.store(0, std::memory_order_relaxed);
    }
    for (SPacketsThreadCache* pCache : m_Caches)
    {
        pCache->m_bClaimed.store(false, std::memory_order_release);
    }
}

void BinaryPacketsPool::DetachCache(SPacketsThreadCache* pCache)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // Called on the owner's thread as it ends: nobody else uses the entries.
    const int32_t iCount = pCache->m_iCount.load(std::memory_order_relaxed);
    for (int32_t i = 0; i < iCount && m_pIndex != nullptr; ++i)
    {
        m_pIndex->GiveBack(pCache->m_aiEntries[i]);
    }
    pCache->m_iCount.store(0, std::memory_order_relaxed);
    m_Caches.erase(std::remove(m_Caches.begin(), m_Caches.end(), pCache), m_Caches.end());
    pCache->m_pPool = nullptr;
}

int32_t BinaryPacketsPool::CachedLocked() const
{
    int32_t iCached = 0;
    for (const SPacketsThreadCache* pCache : m_Caches)
    {
        iCached += pCache->m_iCount.load(std::memory_order_relaxed);
    }
    return iCached;
}

int32_t BinaryPacketsPool::LentLocked() const
{
    return m_pIndex == nullptr ? 0 : std::max(0, m_pIndex->m_iInUse - CachedLocked());
}

SBinaryPacketFields* BinaryPacketsPool::GetPacket()
{
    SPacketsThreadCache* pCache = GetThreadCache();
    if (pCache != nullptr)
    {
        if (SBinaryPacketFields* pPacket = TakeFromThreadCache(pCache))
        {
            return pPacket;
        }
    }
    return TakeFromFreeList(pCache);
}

SBinaryPacketFields* BinaryPacketsPool::TakeFromFreeList(SPacketsThreadCache* pCache)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    ReallocateIfDueLocked();
    if (m_pIndex == nullptr)
    {
        return nullptr;
    }
    if (pCache != nullptr && pCache->m_ui64NextLend == pCache->m_ui64LendEnd)
    {
        pCache->m_ui64NextLend = m_ui64LastGeneration + 1;
        m_ui64LastGeneration += LEND_NUMBERS_BLOCK;
        pCache->m_ui64LendEnd = m_ui64LastGeneration + 1;
    }
    if (m_pIndex->m_iFreeHead < 0)
    {
        // The free packets are in the threads' caches, or there are none and the pool grows.
        FlushCachesLocked();
        GrowLocked(1);
    }
    int32_t iIndex = m_pIndex->TakeFirstFree();
    GrowAheadLocked();
    return iIndex < 0 ? nullptr : LendLocked(iIndex);
}

int32_t BinaryPacketsPool::GetMultiplePackets(int32_t iMinimum, int32_t iMaximum,
                                              SBinaryPacketFields** ppPackets)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    ReallocateIfDueLocked();
    if (m_pIndex == nullptr || ppPackets == nullptr || iMaximum < 1 ||
        (AvailableLocked() < iMinimum && !GrowLocked(iMinimum)) || AvailableLocked() < iMinimum)
    {
        return 0;
    }
    if (m_pIndex->m_iCapacity - m_pIndex->m_iInUse < iMaximum)
    {
        FlushCachesLocked();
    }
    int32_t iTaken = 0;
    while (iTaken < iMaximum)
    {
        int32_t iIndex = m_pIndex->TakeFirstFree();
        if (iIndex < 0)
        {
            break;
        }
        ppPackets[iTaken++] = LendLocked(iIndex);
    }
    if (iTaken >= iMinimum)
    {
        GrowAheadLocked();
        return iTaken;
    }
    while (iTaken > 0)
    {
        const int32_t iIndex = GetEntryIndexLocked(ppPackets[--iTaken]);
        m_pIndex->Entry(iIndex).m_ui64Lend.store(0, std::memory_order_relaxed);
        m_pIndex->GiveBack(iIndex);
    }
    return 0;
}

inline void BinaryPacketsPool::ResetReturnedPacket(SBinaryPacketFields& Packet)
{
    Packet.m_ppsPoolStatus = eppsAvailable;
    Packet.ResetPayloadState();
}

inline int32_t BinaryPacketsPool::GetEntryIndexIn(const BinaryPacketsPoolIndex* pIndex,
                                                  const SBinaryPacketFields* pPacket)
{
    return pIndex == nullptr || pPacket == nullptr ? -1 : pIndex->Find(pPacket);
}

// Inlined into both ReturnPacket forms: the usual return is a compare-and-swap and a cache store.
[[gnu::always_inline]] inline void BinaryPacketsPool::ReturnLend(SBinaryPacketFields* pPacket,
                                                                 const uint64_t* pui64Generation)
{
    // Without a generation the packet comes back on the lend it is out on, which its holder read
    // when it was lent.
    const uint64_t ui64Returned =
        pui64Generation != nullptr ? *pui64Generation : pPacket->m_ui64PoolGeneration;
    // A packet out on a lend keeps the index from being rebuilt.
    BinaryPacketsPoolIndex* pIndex = m_pCurrentIndex.load(std::memory_order_acquire);
    const int32_t iIndex = GetEntryIndexIn(pIndex, pPacket);
    if (iIndex < 0)
    {
        RefuseReturn(pIndex, iIndex, ui64Returned);
        return;
    }
    BinaryPacketsPoolIndex::SEntry& Entry = pIndex->Entry(iIndex);
    uint64_t ui64Expected = ui64Returned;
    // Resetting a packet lent again would change another owner's packet under it; of two returns
    // of one lend only the first gets here.
    if (ui64Returned == 0 ||
        !Entry.m_ui64Lend.compare_exchange_strong(ui64Expected, 0, std::memory_order_acq_rel))
    {
        RefuseReturn(pIndex, iIndex, ui64Returned);
        return;
    }
    ResetReturnedPacket(Entry.m_Packet);
    SPacketsThreadCache* pCache = GetThreadCache();
    if (pCache == nullptr || !KeepInThreadCache(pCache, iIndex))
    {
        GiveBackToFreeList(iIndex);
    }
}

void BinaryPacketsPool::GiveBackToFreeList(int32_t iIndex)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_pIndex->GiveBack(iIndex);
    ReallocateIfDueLocked();
}

void BinaryPacketsPool::RefuseReturn(const BinaryPacketsPoolIndex* pIndex, int32_t iIndex,
                                     uint64_t ui64Returned)
{
    const uint64_t ui64Lent =
        iIndex < 0 ? 0 : pIndex->Entry(iIndex).m_ui64Generation.load(std::memory_order_relaxed);
    // Logged outside the pool lock, so that no logger runs while packets wait for it.
    LogFormatted(GetProcessLogger(), ellError,
                 "Refused return of pool packet: Index=%d; Lent=%llu; Returned=%llu", iIndex,
                 static_cast<unsigned long long>(ui64Lent), static_cast<unsigned long long>(ui64Returned));
}

void BinaryPacketsPool::ReturnPacket(SBinaryPacketFields* pPacket)
{
    if (pPacket != nullptr)
    {
        ReturnLend(pPacket, nullptr);
    }
}

void BinaryPacketsPool::ReturnPacket(SBinaryPacketFields* pPacket, uint64_t ui64Generation)
{
    if (pPacket != nullptr)
    {
        ReturnLend(pPacket, &ui64Generation);
    }
}

bool BinaryPacketsPool::AreAllPacketLocksFreeLocked(int32_t iFirst)
{
    for (int32_t i = iFirst; i < m_pIndex->m_iCapacity; ++i)
    {
        CMutualExclusion& PacketLock = m_pIndex->Entry(i).m_Packet.GetLock();
        // Only tried: the usual order is packet lock, then pool lock.
        if (PacketLock.IsLockedByCurrentThread() || !PacketLock.Lock(0))
        {
            return false;
        }
        PacketLock.Unlock();
    }
    return true;
}

void BinaryPacketsPool::ReallocateIfDueLocked()
{
    // A packet's holder may still be inside its lock after giving it back (a completed send
    // returns the packet under it): the entries are rebuilt only when no such lock is held.
    if (m_pIndex == nullptr || m_pIndex->m_iBaseSize == m_iConfiguredSize || LentLocked() != 0)
    {
        return;
    }
    FlushCachesLocked();
    if (m_pIndex->m_iInUse != 0 || !AreAllPacketLocksFreeLocked())
    {
        return;
    }
    AllocateLocked();
}

int32_t BinaryPacketsPool::ReturnAllPackets()
{
    // Locked as every other change of the index: a packet may come back from another thread
    // at the same time.
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    if (m_pIndex == nullptr)
    {
        return 0;
    }
    int32_t iReturned = 0;
    for (int32_t i = 0; i < m_pIndex->m_iCapacity; ++i)
    {
        BinaryPacketsPoolIndex::SEntry& Entry = m_pIndex->Entry(i);
        // A packet whose lend is already 0 is on its way back to a cache or the free list.
        if (Entry.m_Packet.m_ppsPoolStatus != eppsAvailable &&
            Entry.m_ui64Lend.exchange(0, std::memory_order_acq_rel) != 0)
        {
            ResetReturnedPacket(Entry.m_Packet);
            m_pIndex->GiveBack(i);
            ++iReturned;
        }
    }
    return iReturned;
}

int32_t BinaryPacketsPool::AvailableLocked() const
{
    return m_pIndex == nullptr ? 0 : m_pIndex->m_iCapacity - LentLocked();
}

int32_t BinaryPacketsPool::GetAvailableCount()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return AvailableLocked();
}

int32_t BinaryPacketsPool::GetEntryIndex(const SBinaryPacketFields* pPacket)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return GetEntryIndexLocked(pPacket);
}

int32_t BinaryPacketsPool::GetEntryIndexLocked(const SBinaryPacketFields* pPacket) const
{
    return GetEntryIndexIn(m_pIndex.get(), pPacket);
}

int32_t BinaryPacketsPool::WriteHtmlTable(char* szBuffer, int32_t iSize)
{
    if (szBuffer == nullptr || iSize < 1)
    {
        return 0;
    }
    szBuffer[0] = '\0';
    // Under the lock: a rebuild for a new size frees the entries.
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    FlushCachesLocked();
    BinaryPacketsPoolIndex* pIndex = m_pIndex.get();
    int32_t iInUse = pIndex == nullptr ? 0 : pIndex->m_iInUse;
    int32_t iAvailable = pIndex == nullptr ? 0 : pIndex->m_iCapacity - pIndex->m_iInUse;
    int32_t iWritten = 0;
    auto Append = [&](int iLength) -> bool
    {
        // snprintf wrote a terminated prefix when the text did not fit; cut back to the last row.
        if (iLength < 0 || iLength >= iSize - iWritten)
        {
            szBuffer[iWritten] = '\0';
            return false;
        }
        iWritten += iLength;
        return true;
    };
    if (!Append(std::snprintf(szBuffer, static_cast<size_t>(iSize),
                              "Used: %d; Available: %d<br/><table border='1'><tr><th>index</th><th>Type</th>"
                              "<th>Status</th><th>Size</th><th>Device</th></tr>",
                              iInUse, iAvailable)))
    {
        return iWritten;
    }
    for (int32_t i = 0; pIndex != nullptr && i < pIndex->m_iCapacity; ++i)
    {
        const SBinaryPacketFields& Packet = pIndex->Entry(i).m_Packet;
        if (!Append(std::snprintf(szBuffer + iWritten, static_cast<size_t>(iSize - iWritten),
                                  "<tr><td>%d</td><td>%d</td><td>%s</td><td>%d</td><td>%d</td></tr>", i,
                                  static_cast<int>(Packet.m_bptPacketType),
                                  GetPacketPoolStatusName(Packet.m_ppsPoolStatus), Packet.m_iPacketLength,
                                  static_cast<int>(Packet.m_uiDeviceId))))
        {
            return iWritten;
        }
    }
    Append(std::snprintf(szBuffer + iWritten, static_cast<size_t>(iSize - iWritten), "</table><br/>"));
    return iWritten;
}

void BinaryPacketsPool::LogPool(ILogger* pLogger)
{
    if (!IsLogLevelEnabled(pLogger, ellWarning))
    {
        return;
    }
    // Copied under the lock (a rebuild frees the entries) and logged outside it.
    std::vector<std::pair<int, uint32_t>> TypesAndStatuses;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        FlushCachesLocked();
        for (int32_t i = 0; m_pIndex != nullptr && i < m_pIndex->m_iCapacity; ++i)
        {
            const SBinaryPacketFields& Packet = m_pIndex->Entry(i).m_Packet;
            TypesAndStatuses.emplace_back(static_cast<int>(Packet.m_bptPacketType), Packet.m_ppsPoolStatus);
        }
    }
    for (size_t i = 0; i < TypesAndStatuses.size(); ++i)
    {
        LogFormatted(pLogger, ellWarning, "Pool Packet: Index=%d; Type=%d; Status=%s", static_cast<int>(i),
                     TypesAndStatuses[i].first, GetPacketPoolStatusName(TypesAndStatuses[i].second));
    }
}

void BinaryPacketsPool::SetConfiguredSize(int32_t iConfiguredSize)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_iConfiguredSize = iConfiguredSize;
}

int32_t BinaryPacketsPool::GetCapacity()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_pIndex == nullptr ? 0 : m_pIndex->m_iCapacity.load(std::memory_order_relaxed);
}

int32_t BinaryPacketsPool::GetInUseCount()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return LentLocked();
}

int32_t BinaryPacketsPool::GetFailedTakes()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_pIndex == nullptr ? 0 : m_pIndex->m_iFailedTakes;
}

int32_t BinaryPacketsPool::GetPeakInUse()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_pIndex == nullptr ? 0 : m_pIndex->m_iPeakInUse;
}

} // namespace tvx
