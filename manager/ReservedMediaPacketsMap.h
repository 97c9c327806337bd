// CReservedMediaPacketsMap: media packets kept for resends after they were sent, at most as many
// as the binary packet pool holds, which packet allocation may take back when the pool is empty.
//
// Contract: so far only its lock, its map and its size; packets are reserved by the media streams,
// which come with the map's own operations.
//
// Threads: any thread; one recursive lock guards the map.
#pragma once

#include <cstdint>
#include <map>

#include "foundation/MutualExclusion.h"

namespace tvx
{

struct SBinaryPacketFields;

class CReservedMediaPacketsMap
{
public:
    explicit CReservedMediaPacketsMap(int32_t iSize)
        : m_iSize(iSize)
    {
    }
    ~CReservedMediaPacketsMap() = default;
    CReservedMediaPacketsMap(const CReservedMediaPacketsMap&) = delete;
    CReservedMediaPacketsMap& operator=(const CReservedMediaPacketsMap&) = delete;

    int32_t GetSize() const { return m_iSize; }
    int32_t GetCount();

private:
    CMutualExclusion m_Lock;
    std::map<uint64_t, SBinaryPacketFields*> m_Packets;
    int32_t m_iSize;
};

} // namespace tvx
