/*
 * Lends packets out of a fixed array of entries, each attached to its own slice of one shared
 * buffer block. The index keeps the free entries in a doubly linked list of array positions, while
 * the pool adds the lock, the lend numbers and the rebuild for a new size. Public calls take
 * m_Lock, and the methods ending in Locked expect it to be held already. Each lend stamps the
 * entry and its packet with a fresh number, and a return is accepted only if its number matches
 * the current lend. A changed size takes effect later, once no packet is out and no packet lock is
 * held.
 */
#include "protocol/BinaryPacketsPool.h"

#include <cstdio>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"

namespace tvx
{

// The members change only after the allocation succeeded. A capacity of 0 is valid and gives an
// index from which every take fails.
bool BinaryPacketsPoolIndex::Build(int32_t iCapacity)
{
    std::unique_ptr<SEntry[]> pEntries(iCapacity > 0 ? new (std::nothrow) SEntry[iCapacity] : nullptr);
    if (iCapacity > 0 && pEntries == nullptr)
    {
        return false;
    }
    m_pEntries = std::move(pEntries);
    m_iCapacity = iCapacity;
    ResetFreeList();
    return true;
}

// Chains all entries in array order and clears the statistics. For a capacity of 3 the next links
// become 1, 2, -1 and the previous links -1, 0, 1, with the head at 0. Packets and lend numbers
// stay as they are.
void BinaryPacketsPoolIndex::ResetFreeList()
{
    for (int32_t i = 0; i < m_iCapacity; ++i)
    {
        m_pEntries[i].m_iPrevious = i - 1;
        m_pEntries[i].m_iNext = i + 1 < m_iCapacity ? i + 1 : -1;
        m_pEntries[i].m_bInUse = false;
    }
    m_iFreeHead = m_iCapacity > 0 ? 0 : -1;
    m_iInUse = 0;
    m_iFailedTakes = 0;
    m_iPeakInUse = 0;
}

// Unlinks the head in constant time, or returns -1 and counts a failed take when the list is
// empty. With entries 0, 1, 2 free it returns 0, and entry 1 becomes the head with no predecessor.
int32_t BinaryPacketsPoolIndex::TakeFirstFree()
{
    if (m_iFreeHead < 0)
    {
        ++m_iFailedTakes;
        return -1;
    }
    int32_t iIndex = m_iFreeHead;
    SEntry& Entry = m_pEntries[iIndex];
    m_iFreeHead = Entry.m_iNext;
    if (m_iFreeHead >= 0)
    {
        m_pEntries[m_iFreeHead].m_iPrevious = -1;
    }
    Entry.m_bInUse = true;
    ++m_iInUse;
    if (m_iInUse > m_iPeakInUse)
    {
        m_iPeakInUse = m_iInUse;
    }
    Entry.m_iPrevious = -1;
    Entry.m_iNext = -1;
    return iIndex;
}

void BinaryPacketsPoolIndex::GiveBack(int32_t iIndex)
{
    // Ignores a bad index and an entry that is already free; linking a free entry a second time
    // would corrupt the list and lower the count twice.
    if (m_iInUse == 0 || iIndex < 0 || iIndex >= m_iCapacity || !m_pEntries[iIndex].m_bInUse)
    {
        return;
    }
    SEntry& Entry = m_pEntries[iIndex];
    // Put back at the front, so the entry returned last is lent first.
    Entry.m_iNext = m_iFreeHead;
    Entry.m_iPrevious = -1;
    Entry.m_bInUse = false;
    if (m_iFreeHead >= 0)
    {
        m_pEntries[m_iFreeHead].m_iPrevious = iIndex;
    }
    --m_iInUse;
    m_iFreeHead = iIndex;
}

// A failed allocation is not reported here. The pool then has no index and lends nothing until a
// call of Allocate succeeds.
BinaryPacketsPool::BinaryPacketsPool(int32_t iConfiguredSize)
    : m_iConfiguredSize(iConfiguredSize)
{
    Allocate();
}

BinaryPacketsPool::~BinaryPacketsPool()
{
    // The entries go before the buffers they are attached to.
    m_pIndex.reset();
}

bool BinaryPacketsPool::Allocate()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return AllocateLocked();
}

// Replaces the index and buffers, or returns false and leaves both untouched. It does not check
// for lent packets, so none may be out: their entries are destroyed by the swap.
bool BinaryPacketsPool::AllocateLocked()
{
    TVX_STATE_SCOPE("BPP::Alloc");
    // The product is formed in 64 bits, so it cannot overflow before the comparison; once it
    // passes, the 32-bit multiplication below is in range.
    if (m_iConfiguredSize < 0 ||
        int64_t{m_iConfiguredSize} * PACKET_POOL_BUFFER_SIZE > std::numeric_limits<int32_t>::max())
    {
        return false;
    }
    // New buffers and entries are made beside the old ones, so a failure keeps the old pool whole.
    int32_t iBytes = m_iConfiguredSize * PACKET_POOL_BUFFER_SIZE;
    CMemBlockPtr Buffers;
    if (iBytes > 0 && Buffers.Resize(iBytes) == nullptr)
    {
        return false;
    }
    auto pIndex = std::make_unique<BinaryPacketsPoolIndex>();
    if (!pIndex->Build(m_iConfiguredSize))
    {
        return false;
    }
    for (int32_t i = 0; i < m_iConfiguredSize; ++i)
    {
        SBinaryPacketFields& Packet = pIndex->m_pEntries[i].m_Packet;
        Packet.Clear();
        // Packet i gets the slice that starts at i times the buffer size; the offset is widened
        // first so that it is computed in 64 bits.
        Packet.m_MemBlock.AttachExternal(Buffers.GetData() + int64_t{i} * PACKET_POOL_BUFFER_SIZE,
                                         PACKET_POOL_BUFFER_SIZE);
        Packet.m_pOwningPool = this;
    }
    // The old entries go first, while the buffers they are attached to still exist. The new
    // packets already hold addresses inside the new block, so moving it must not relocate its
    // memory.
    m_pIndex = std::move(pIndex);
    m_Buffers = std::move(Buffers);
    return true;
}

// Gives the lend its number, in the entry for checking and in the packet for the borrower. The
// counter belongs to the pool and not to the index, so numbers keep rising across a rebuild and an
// old one does not match a new lend.
SBinaryPacketFields* BinaryPacketsPool::LendLocked(int32_t iIndex)
{
    BinaryPacketsPoolIndex::SEntry& Entry = m_pIndex->m_pEntries[iIndex];
    Entry.m_ui64Generation = ++m_ui64LastGeneration;
    Entry.m_Packet.m_ui64PoolGeneration = Entry.m_ui64Generation;
    return &Entry.m_Packet;
}

SBinaryPacketFields* BinaryPacketsPool::GetPacket()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // A pending size change is applied before taking, since a packet lent first would put it off
    // again.
    ReallocateIfDueLocked();
    if (m_pIndex == nullptr)
    {
        return nullptr;
    }
    int32_t iIndex = m_pIndex->TakeFirstFree();
    return iIndex < 0 ? nullptr : LendLocked(iIndex);
}

// Lends between iMinimum and iMaximum packets, or none. With 3 available, a request for 2 to 5
// returns 3, and the take that found the list empty counts as failed; a request for at least 4
// returns 0 at once and counts nothing. Only the returned number of array places is valid.
int32_t BinaryPacketsPool::GetMultiplePackets(int32_t iMinimum, int32_t iMaximum,
                                              SBinaryPacketFields** ppPackets)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    ReallocateIfDueLocked();
    if (m_pIndex == nullptr || ppPackets == nullptr || iMaximum < 1 || AvailableLocked() < iMinimum)
    {
        return 0;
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
        return iTaken;
    }
    // Availability was checked under this same lock, so this is reached only when iMaximum is
    // below iMinimum. With 4 and 2, two packets are taken and both go back, in reverse order,
    // which restores the order of the free list.
    while (iTaken > 0)
    {
        m_pIndex->GiveBack(GetEntryIndexLocked(ppPackets[--iTaken]));
    }
    return 0;
}

void BinaryPacketsPool::ResetReturnedPacket(SBinaryPacketFields& Packet)
{
    Packet.m_ppsPoolStatus = eppsAvailable;
    Packet.ResetPayloadState();
}

void BinaryPacketsPool::ReturnPacket(SBinaryPacketFields* pPacket)
{
    if (pPacket != nullptr)
    {
        ReturnLend(pPacket, nullptr);
    }
}

// For a borrower that remembered the number of its lend. If the packet was lent as 41, returned
// and lent again as 42, a late return with 41 is refused and the new borrower keeps it.
void BinaryPacketsPool::ReturnPacket(SBinaryPacketFields* pPacket, uint64_t ui64Generation)
{
    if (pPacket != nullptr)
    {
        ReturnLend(pPacket, &ui64Generation);
    }
}

// Checks, resets and gives back under one hold of the lock, so the packet cannot be lent again in
// between. A null pui64Generation means that the packet's own number is used.
void BinaryPacketsPool::ReturnLend(SBinaryPacketFields* pPacket, const uint64_t* pui64Generation)
{
    int32_t iIndex;
    uint64_t ui64Lent = 0;
    uint64_t ui64Returned;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        // Without a generation the packet comes back on the lend it is out on; the pool writes
        // that number, under this lock, at each lend.
        ui64Returned = pui64Generation != nullptr ? *pui64Generation : pPacket->m_ui64PoolGeneration;
        iIndex = GetEntryIndexLocked(pPacket);
        // A pointer that is not one of this pool's packets has index -1; it skips the check and
        // ends in the refusal below, logged with Lent=0.
        if (iIndex >= 0)
        {
            BinaryPacketsPoolIndex::SEntry& Entry = m_pIndex->m_pEntries[iIndex];
            ui64Lent = Entry.m_ui64Generation;
            // Resetting a packet lent again would change another owner's packet under it.
            if (Entry.m_bInUse && ui64Lent == ui64Returned)
            {
                ResetReturnedPacket(Entry.m_Packet);
                m_pIndex->GiveBack(iIndex);
                // The last packet to come back may make a pending rebuild possible. That destroys
                // the entries, so the caller must not touch the packet afterwards unless it still
                // holds the packet's lock, which puts the rebuild off.
                ReallocateIfDueLocked();
                return;
            }
        }
    }
    // Logged outside the pool lock, so that no logger runs while packets wait for it.
    LogFormatted(GetProcessLogger(), ellError,
                 "Refused return of pool packet: Index=%d; Lent=%llu; Returned=%llu", iIndex,
                 static_cast<unsigned long long>(ui64Lent), static_cast<unsigned long long>(ui64Returned));
}

bool BinaryPacketsPool::AreAllPacketLocksFreeLocked()
{
    for (int32_t i = 0; i < m_pIndex->m_iCapacity; ++i)
    {
        CMutualExclusion& PacketLock = m_pIndex->m_pEntries[i].m_Packet.GetLock();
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
    if (m_pIndex == nullptr || m_pIndex->m_iCapacity == m_iConfiguredSize || m_pIndex->m_iInUse != 0 ||
        !AreAllPacketLocksFreeLocked())
    {
        return;
    }
    // The result is not needed: after a failure the old pool stays in use and its capacity still
    // differs from the configured size, so a later take or return tries again.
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
        SBinaryPacketFields& Packet = m_pIndex->m_pEntries[i].m_Packet;
        // Chosen by the packet's pool status, not by the entry's in-use flag; GiveBack itself
        // skips an entry that is not in use. A pending size change is not applied here but waits
        // for a later call.
        if (Packet.m_ppsPoolStatus != eppsAvailable)
        {
            ResetReturnedPacket(Packet);
            m_pIndex->GiveBack(i);
            ++iReturned;
        }
    }
    return iReturned;
}

int32_t BinaryPacketsPool::AvailableLocked() const
{
    return m_pIndex == nullptr ? 0 : m_pIndex->m_iCapacity - m_pIndex->m_iInUse;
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

// Turns a packet address into its array position, or -1 if it is not exactly the start of a packet
// in this pool. Neighbouring packets lie one entry size apart: if that were 200 bytes, offset 400
// would give index 2, while offset 410 leaves a remainder and is rejected.
int32_t BinaryPacketsPool::GetEntryIndexLocked(const SBinaryPacketFields* pPacket) const
{
    if (m_pIndex == nullptr || m_pIndex->m_iCapacity == 0 || pPacket == nullptr)
    {
        return -1;
    }
    // Compared as integers, because ordering pointers into different arrays has no defined result.
    auto uiFirst = reinterpret_cast<uintptr_t>(&m_pIndex->m_pEntries[0].m_Packet);
    auto uiAddress = reinterpret_cast<uintptr_t>(pPacket);
    if (uiAddress < uiFirst)
    {
        return -1;
    }
    uintptr_t uiOffset = uiAddress - uiFirst;
    uintptr_t uiIndex = uiOffset / sizeof(BinaryPacketsPoolIndex::SEntry);
    if (uiOffset % sizeof(BinaryPacketsPoolIndex::SEntry) != 0 ||
        uiIndex >= static_cast<uintptr_t>(m_pIndex->m_iCapacity))
    {
        return -1;
    }
    return static_cast<int32_t>(uiIndex);
}

// Returns the number of characters written without the terminating zero. Text that does not fit is
// cut after the last whole row, without the closing table tag; if even the heading does not fit,
// the result is an empty string and 0.
int32_t BinaryPacketsPool::WriteHtmlTable(char* szBuffer, int32_t iSize)
{
    if (szBuffer == nullptr || iSize < 1)
    {
        return 0;
    }
    szBuffer[0] = '\0';
    // Under the lock: a rebuild for a new size frees the entries.
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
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
        const SBinaryPacketFields& Packet = pIndex->m_pEntries[i].m_Packet;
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

// Checks the level first, so that a disabled log costs neither the lock nor the copy. Each entry
// is copied in order, so the position in the copy is the packet's index.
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
        for (int32_t i = 0; m_pIndex != nullptr && i < m_pIndex->m_iCapacity; ++i)
        {
            const SBinaryPacketFields& Packet = m_pIndex->m_pEntries[i].m_Packet;
            TypesAndStatuses.emplace_back(static_cast<int>(Packet.m_bptPacketType), Packet.m_ppsPoolStatus);
        }
    }
    for (size_t i = 0; i < TypesAndStatuses.size(); ++i)
    {
        LogFormatted(pLogger, ellWarning, "Pool Packet: Index=%d; Type=%d; Status=%s", static_cast<int>(i),
                     TypesAndStatuses[i].first, GetPacketPoolStatusName(TypesAndStatuses[i].second));
    }
}

// Only notes the size. The next take or accepted return rebuilds the pool if all packets are back
// and their locks are free; until then GetCapacity gives the old size. A negative or too large
// size is refused at the rebuild, and the old pool goes on.
void BinaryPacketsPool::SetConfiguredSize(int32_t iConfiguredSize)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_iConfiguredSize = iConfiguredSize;
}

int32_t BinaryPacketsPool::GetCapacity()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_pIndex == nullptr ? 0 : m_pIndex->m_iCapacity;
}

int32_t BinaryPacketsPool::GetInUseCount()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_pIndex == nullptr ? 0 : m_pIndex->m_iInUse;
}

// Counted since the index was last built, because a rebuild starts with a new index.
int32_t BinaryPacketsPool::GetFailedTakes()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_pIndex == nullptr ? 0 : m_pIndex->m_iFailedTakes;
}

// The most packets out at one time since the last build; giving packets back does not lower it.
int32_t BinaryPacketsPool::GetPeakInUse()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_pIndex == nullptr ? 0 : m_pIndex->m_iPeakInUse;
}

} // namespace tvx
