// BinaryPacketsPool: the pool that lends binary packets out and takes them back, so that no packet
// of up to PACKET_POOL_BUFFER_SIZE bytes costs an allocation on the hot path. Each entry is an
// SBinaryPacketFields permanently paired with its own buffer; entries come in chunks, the first of
// the configured size and, up to the growth limit (by default none beyond the configured size),
// more of POOL_GROWTH_CHUNK entries each, added when a take leaves nothing free (so that one busy
// connection does not starve the others) and let go by ReleaseIdleChunks once the packets lent
// since its last call fit without them (so that idle memory goes back). A free list (last given
// back, first lent out) makes taking and giving back constant time.
// In front of the free list each thread that uses the pool keeps a small cache of free packets
// (at most 32, and none for pools under 16 packets), so that the usual take and return take no
// lock: a return goes to the returning thread's cache while it has room, a take comes from it.
//
// Contract: GetPacket leaves the packet's status as it was ("Avail"); the taker sets it. Every
// lend gets a generation number of the pool (m_ui64PoolGeneration of the packet), never repeated
// while the pool lives. A packet comes back through ReturnPacket (or
// SBinaryPacketFields::ReturnToPool), which resets its payload state; a holder that kept the
// packet across time returns the generation it was lent, so that a stale return of a packet that
// was lent again is refused rather than handing one entry to two owners; of two returns of one
// lend only one is taken, whatever the threads. A refused return (an entry not out on that lend,
// or a packet of another pool) changes nothing and is logged. Packets in the threads' caches count
// as available: the counts are exact whenever no take or return is under way, and a take that
// finds the free list empty, the page, the log and a rebuild first bring every cache back to
// the free list; a thread's cache goes back when the thread ends. A new configured size takes
// effect, by rebuilding every entry, at the first return or take that finds no packet lent and no
// packet's lock held. The peak counts packets out of the free list, lent or cached.
//
// Threads: any thread may take and give back. Every operation on the free list runs under the
// pool lock for its whole length, ReturnAllPackets, WriteHtmlTable and LogPool included; a
// thread's cache is used by its thread without a lock and emptied by others only under the pool
// lock, after a process-wide barrier and once the owner is outside it. A packet completing its
// send calls ReturnPacket while it holds its own lock, so the order is packet lock, then pool
// lock; the pool only tries a packet's lock (never waits for one) to learn that no thread still
// holds a packet it is about to rebuild.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/MemBlockPtr.h"
#include "foundation/MutualExclusion.h"
#include "protocol/packets/BinaryPacketFields.h"

namespace tvx
{

class ILogger;

// Bytes of the buffer that belongs to each entry; a longer packet allocates its own.
constexpr int32_t PACKET_POOL_BUFFER_SIZE = 1600;
// The size the manager gives the pool unless configured otherwise.
constexpr int32_t DEFAULT_PACKET_POOL_SIZE = 2048;
// Entries a pool grows by at a time (a power of two), and the most it grows to.
constexpr int32_t POOL_GROWTH_CHUNK = 1024;
constexpr int32_t MAX_GROWN_POOL_SIZE = 16384;

class BinaryPacketsPool;

class BinaryPacketsPoolIndex
{
public:
    struct SEntry
    {
        SBinaryPacketFields m_Packet;
        int32_t m_iPrevious = -1;
        int32_t m_iNext = -1;
        // Off the free list: lent, or free in a thread's cache. Guarded by the pool lock.
        bool m_bInUse = false;
        // The lend the entry is out on, 0 while it is not lent; a return takes it back to 0 by
        // one compare-and-swap, so that only one return of a lend succeeds.
        std::atomic<uint64_t> m_ui64Lend{0};
        // The lend the entry is out on or was last (for the refusal's log).
        std::atomic<uint64_t> m_ui64Generation{0};
    };

    // One block of entries with their buffers: index m_iFirst onwards.
    struct SChunk
    {
        // The buffers outlive the entries attached to them.
        CMemBlockPtr m_Buffers;
        std::unique_ptr<SEntry[]> m_pEntries;
        int32_t m_iFirst = 0;
        int32_t m_iSize = 0;
        // Entries of the chunk off the free list.
        int32_t m_iInUse = 0;
    };
    static constexpr int32_t GROWTH_SHIFT = 10;
    static_assert(POOL_GROWTH_CHUNK == 1 << GROWTH_SHIFT);
    static constexpr int32_t MAX_CHUNKS = 1 + MAX_GROWN_POOL_SIZE / POOL_GROWTH_CHUNK;

    ~BinaryPacketsPoolIndex();
    // The first chunk, of iCapacity entries owned by pOwner; false when it cannot be allocated.
    bool Build(int32_t iCapacity, BinaryPacketsPool* pOwner);
    // Adds a chunk of POOL_GROWTH_CHUNK free entries; false when none fits or memory is short.
    bool Grow(BinaryPacketsPool* pOwner);
    // Drops the last grown chunk when none of its entries is off the free list.
    bool ReleaseLastChunk();
    // Entries of the last grown chunk (0 without one), and whether all of them are free.
    int32_t GetLastChunkSize() const;
    bool IsLastChunkFree() const;
    void ResetFreeList();
    // Index of the entry taken, or -1 (counted as a failed take).
    int32_t TakeFirstFree();
    // Nothing happens for an index outside the array or an entry not in use.
    void GiveBack(int32_t iIndex);
    // The entry of a valid index; callable without the pool lock by a holder of one of the
    // chunk's packets (no chunk goes while one of its packets is out).
    SEntry& Entry(int32_t iIndex) const
    {
        if (iIndex < m_iBaseSize)
        {
            return m_apChunks[0].load(std::memory_order_acquire)->m_pEntries[iIndex];
        }
        const int32_t iGrown = iIndex - m_iBaseSize;
        return m_apChunks[1 + (iGrown >> GROWTH_SHIFT)]
            .load(std::memory_order_acquire)
            ->m_pEntries[iGrown & (POOL_GROWTH_CHUNK - 1)];
    }
    // The index of a packet of these entries, or -1.
    int32_t Find(const SBinaryPacketFields* pPacket) const;

    int32_t m_iFreeHead = -1;
    // All entries; changed under the pool lock, read by returns without it.
    std::atomic<int32_t> m_iCapacity{0};
    int32_t m_iBaseSize = 0;
    int32_t m_iInUse = 0;
    int32_t m_iFailedTakes = 0;
    int32_t m_iPeakInUse = 0;
    // The most entries off the free list since the last ReleaseIdleChunks.
    int32_t m_iPeakSinceRelease = 0;
    std::atomic<int32_t> m_iChunks{0};
    std::atomic<SChunk*> m_apChunks[MAX_CHUNKS] = {};

private:
    SChunk* ChunkOf(int32_t iIndex) const;
    void Unlink(int32_t iIndex);
};

struct SPacketsThreadCache;

class BinaryPacketsPool
{
public:
    explicit BinaryPacketsPool(int32_t iConfiguredSize = DEFAULT_PACKET_POOL_SIZE);
    ~BinaryPacketsPool();
    BinaryPacketsPool(const BinaryPacketsPool&) = delete;
    BinaryPacketsPool& operator=(const BinaryPacketsPool&) = delete;

    // (Re)builds the buffers and the index for the configured size; false, with the old pool
    // kept, when the memory cannot be had.
    bool Allocate();
    // The first free packet, or null (counted as a failed take).
    SBinaryPacketFields* GetPacket();
    // Takes between iMinimum and iMaximum packets into ppPackets and returns how many; 0, taking
    // none, when fewer than iMinimum can be had.
    int32_t GetMultiplePackets(int32_t iMinimum, int32_t iMaximum, SBinaryPacketFields** ppPackets);
    // Gives back the packet on the lend it is out on now.
    void ReturnPacket(SBinaryPacketFields* pPacket);
    // Gives back the packet only when it is still out on lend ui64Generation; refuses and logs
    // otherwise.
    void ReturnPacket(SBinaryPacketFields* pPacket, uint64_t ui64Generation);
    // Gives back every packet whose status is not "Avail"; returns how many.
    int32_t ReturnAllPackets();
    // Free packets, those in the threads' caches included.
    int32_t GetAvailableCount();
    // Writes the pool as an HTML table into szBuffer (zero-terminated) and returns the
    // characters written. Reads the entries under the pool lock, as LogPool does.
    int32_t WriteHtmlTable(char* szBuffer, int32_t iSize);
    // One warning record "Pool Packet" per entry when the logger records warnings.
    void LogPool(ILogger* pLogger);

    // Takes effect at the first return or take that finds nothing in use and no packet locked.
    void SetConfiguredSize(int32_t iConfiguredSize);
    int32_t GetConfiguredSize() const { return m_iConfiguredSize; }
    // The most packets the pool grows to (at most MAX_GROWN_POOL_SIZE beyond a smaller configured
    // size; below the configured size: no growth).
    void SetGrowthLimit(int32_t iLimit);
    // Lets go of the grown chunks, last first, that the most packets lent (or cached) since the
    // previous call did not need, and whose packets are all free; returns the entries let go.
    int32_t ReleaseIdleChunks();

    // Counters of the index (0 without one); read under the lock. In use: lent out.
    int32_t GetCapacity();
    int32_t GetInUseCount();
    int32_t GetFailedTakes();
    int32_t GetPeakInUse();
    // The entry index of a packet of this pool, or -1.
    int32_t GetEntryIndex(const SBinaryPacketFields* pPacket);

private:
    friend struct SPacketsThreadCache;

    bool AllocateLocked();
    // Adds chunks until iWanted packets are free or the limit is reached; false when none is free.
    bool GrowLocked(int32_t iWanted);
    // A take that emptied the free list grows the pool at once, so that the free count shows
    // what can still be had to those who wait for room (a packet stream's writer).
    void GrowAheadLocked();
    // Rebuilds for a changed configured size once that frees nothing anyone still holds.
    void ReallocateIfDueLocked();
    // Of the entries from iFirst on.
    bool AreAllPacketLocksFreeLocked(int32_t iFirst = 0);
    // Null: the lend the packet is out on now.
    void ReturnLend(SBinaryPacketFields* pPacket, const uint64_t* pui64Generation);
    SBinaryPacketFields* LendLocked(int32_t iIndex);
    static SBinaryPacketFields* Lend(BinaryPacketsPoolIndex::SEntry& Entry, uint64_t ui64Lend);
    static void ResetReturnedPacket(SBinaryPacketFields& Packet);
    int32_t AvailableLocked() const;
    // Packets lent out: off the free list and not in a cache.
    int32_t LentLocked() const;
    int32_t CachedLocked() const;
    static int32_t GetEntryIndexIn(const BinaryPacketsPoolIndex* pIndex, const SBinaryPacketFields* pPacket);
    int32_t GetEntryIndexLocked(const SBinaryPacketFields* pPacket) const;

    // The calling thread's cache of this pool; made on first use, null when the pool keeps none.
    SPacketsThreadCache* GetThreadCache();
    SPacketsThreadCache* FindThreadCache();
    // A take that its thread's cache could not serve.
    SBinaryPacketFields* TakeFromFreeList(SPacketsThreadCache* pCache);
    // A return that its thread's cache has no room for.
    void GiveBackToFreeList(int32_t iIndex);
    // Logs a refused return (iIndex -1: not a packet of this pool).
    static void RefuseReturn(const BinaryPacketsPoolIndex* pIndex, int32_t iIndex, uint64_t ui64Returned);
    // Lends from the calling thread's cache; null when it has nothing or is being emptied.
    SBinaryPacketFields* TakeFromThreadCache(SPacketsThreadCache* pCache);
    // Keeps a returned entry in the calling thread's cache; false when it has no room.
    bool KeepInThreadCache(SPacketsThreadCache* pCache, int32_t iIndex);
    // Brings every cache's packets back to the free list.
    void FlushCachesLocked();
    // A thread that ends gives its cache back (under the caches' registry lock).
    void DetachCache(SPacketsThreadCache* pCache);

    CMutualExclusion m_Lock;
    std::unique_ptr<BinaryPacketsPoolIndex> m_pIndex;
    // m_pIndex for the caches' owners, which read it without the lock while they hold one of its
    // packets (no rebuild happens then).
    std::atomic<BinaryPacketsPoolIndex*> m_pCurrentIndex{nullptr};
    int32_t m_iConfiguredSize;
    int32_t m_iGrowthLimit = 0;
    // The generation of the last lend; kept across rebuilds so that no number comes back. Caches
    // take blocks of numbers from it.
    uint64_t m_ui64LastGeneration = 0;
    // Names this pool among all pools the process ever made, for the threads' cache lookups.
    const uint64_t m_ui64Id;
    // Packets a thread's cache may hold for the current capacity.
    std::atomic<int32_t> m_iCacheLimit{0};
    // The threads' caches of this pool; changed under the registry lock and m_Lock.
    std::vector<SPacketsThreadCache*> m_Caches;
};

} // namespace tvx
