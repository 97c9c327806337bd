// CReceivedDatagramsPool: the few entries in which a datagram listener keeps a datagram between
// receiving it (under the listener's lock) and handing it to the parser (without the lock).
//
// Contract: Take gives a free entry index, or -1 when all are in use (a failed take is counted).
// Put gives back an entry of this pool that is in use; anything else is ignored. The counters
// (in use, most ever in use, failed takes) are for statistics and tests.
//
// Threads: any thread; the pool has its own lock.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <vector>

#include "foundation/MutualExclusion.h"

namespace tvx
{

class IReturnablePacket;

struct SReceivedDatagramEntry
{
    sockaddr_in m_SenderAddress{};
    int m_iAddressLength = static_cast<int>(sizeof(sockaddr_in));
    int m_iReceivedLength = 0;
    uint8_t* m_pData = nullptr;
    IReturnablePacket* m_pPacket = nullptr;
    int m_iPrevious = -1;
    int m_iNextFree = -1;
    bool m_bInUse = false;
};

class CReceivedDatagramsPool
{
public:
    static constexpr int DEFAULT_CAPACITY = 5;

    explicit CReceivedDatagramsPool(int iCapacity = DEFAULT_CAPACITY);
    CReceivedDatagramsPool(const CReceivedDatagramsPool&) = delete;
    CReceivedDatagramsPool& operator=(const CReceivedDatagramsPool&) = delete;

    int Take();
    void Put(int iIndex);
    // The entry at a valid index, else null.
    SReceivedDatagramEntry* GetEntry(int iIndex);

    int GetInUse();
    int GetMostInUse();
    int GetFailedTakes();

private:
    int m_iFreeHead;
    int m_iCapacity;
    int m_iInUse = 0;
    int m_iMostInUse = 0;
    int m_iFailedTakes = 0;
    std::vector<SReceivedDatagramEntry> m_Entries;
    CMutualExclusion m_Lock;
};

} // namespace tvx
