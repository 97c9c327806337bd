// CStreamPacketMap: the packets of one direction of a packet stream, ordered by their 32-bit packet
// number. The send map keeps what waits for the peer's acknowledgement, the receive map what came
// in ahead of the reader.
//
// Contract: the map does not lend packets; it only keeps pointers to packets lent by the manager's
// pool. Erase and Clear settle every packet they drop: a packet being sent ("Send Res.") becomes
// "Send Once", so it goes back to the pool when its send completes, and a kept packet ("Reserved")
// goes back to the pool at once. Packets in other states are left to whoever holds them.
//
// Threads: none of its own; the stream guards each map with its send or receive lock.
#pragma once

#include <cstdint>
#include <map>

namespace tvx
{

class ILogger;
struct SBinaryPacketFields;

class CStreamPacketMap
{
public:
    typedef std::map<uint32_t, SBinaryPacketFields*> CEntries;

    explicit CStreamPacketMap(uint32_t uiSize = 0, ILogger* pLogger = nullptr);
    ~CStreamPacketMap();
    CStreamPacketMap(const CStreamPacketMap&) = delete;
    CStreamPacketMap& operator=(const CStreamPacketMap&) = delete;

    // False when a packet of that number is already kept (nothing changes then).
    bool Insert(uint32_t uiNumber, SBinaryPacketFields* pPacket);
    // The packet of that number, or null.
    SBinaryPacketFields* Find(uint32_t uiNumber) const;
    // Drops and settles the packet of that number; false when there is none.
    bool Erase(uint32_t uiNumber);
    // Drops and settles every packet.
    void Clear();
    // One record "Output packet" per entry at iLevel.
    void Dump(int iLevel) const;

    uint32_t GetCount() const { return static_cast<uint32_t>(m_Entries.size()); }
    bool IsEmpty() const { return m_Entries.empty(); }
    uint32_t GetReserve() const { return m_uiReserve; }
    void SetLogger(ILogger* pLogger) { m_pLogger = pLogger; }
    CEntries& GetEntries() { return m_Entries; }
    const CEntries& GetEntries() const { return m_Entries; }

    // Hands a packet that left a map back according to its state.
    static void SettlePacket(SBinaryPacketFields* pPacket);

private:
    CEntries m_Entries;
    uint32_t m_uiReserve;
    ILogger* m_pLogger;
};

} // namespace tvx
