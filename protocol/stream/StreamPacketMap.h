// CStreamPacketMap: the packets of one direction of a packet stream, kept by their 32-bit packet
// number. The send map keeps what waits for the peer's acknowledgement, the receive map what came
// in ahead of the reader.
//
// Contract: the numbers kept always lie within one span (highest minus lowest) that the stream's
// windows bound, so the map is a ring of slots indexed by the number's low bits: finding, adding
// and dropping a packet cost no search and no allocation. The ring starts with room for the
// window it is made for and doubles when a packet would fall outside it, up to MAX_SPAN numbers;
// Insert refuses a number that would stretch the span beyond that. Walks (ForEach, Dump) go in
// number order. The map does not lend packets; it only keeps pointers to packets lent by the
// manager's pool. Erase and Clear settle every packet they drop: a packet being sent ("Send
// Res.") becomes "Send Once", so it goes back to the pool when its send completes, and a kept
// packet ("Reserved") goes back to the pool at once. Packets in other states are left to whoever
// holds them.
//
// Threads: none of its own; the stream guards each map with its send or receive lock, and makes
// every change of a kept packet's state (a send completed included) under that lock, so settling
// takes no lock of the packet's own.
#pragma once

#include <cstdint>
#include <vector>

namespace tvx
{

class ILogger;
struct SBinaryPacketFields;

class CStreamPacketMap
{
public:
    // The widest span of numbers kept: twice the largest window a Start packet can announce
    // (acknowledged holes let the send map's span reach its own window plus the peer's).
    static constexpr uint32_t MAX_SPAN = 1u << 17;

    explicit CStreamPacketMap(uint32_t uiSize = 0, ILogger* pLogger = nullptr);
    ~CStreamPacketMap();
    CStreamPacketMap(const CStreamPacketMap&) = delete;
    CStreamPacketMap& operator=(const CStreamPacketMap&) = delete;

    // False when a packet of that number is already kept, or when keeping it would stretch the
    // span beyond MAX_SPAN (nothing changes then).
    bool Insert(uint32_t uiNumber, SBinaryPacketFields* pPacket);
    // The packet of that number, or null.
    SBinaryPacketFields* Find(uint32_t uiNumber) const
    {
        if (m_uiCount == 0 || uiNumber < m_uiFirst || uiNumber > m_uiLast)
        {
            return nullptr;
        }
        return m_Slots[uiNumber & m_uiMask];
    }
    // Drops and settles the packet of that number; false when there is none.
    bool Erase(uint32_t uiNumber);
    // Drops and settles every packet.
    void Clear();
    // One record "Output packet" per entry at iLevel.
    void Dump(int iLevel) const;
    // Calls Visit(number, packet) for each packet in number order while it returns true.
    template <typename TVisit>
    void ForEach(TVisit&& Visit) const
    {
        if (m_uiCount == 0)
        {
            return;
        }
        for (uint32_t uiNumber = m_uiFirst;; ++uiNumber)
        {
            SBinaryPacketFields* pPacket = m_Slots[uiNumber & m_uiMask];
            if (pPacket != nullptr && !Visit(uiNumber, pPacket))
            {
                return;
            }
            if (uiNumber == m_uiLast)
            {
                return;
            }
        }
    }

    uint32_t GetCount() const { return m_uiCount; }
    bool IsEmpty() const { return m_uiCount == 0; }
    // The lowest and the highest number kept, and their packets; only while not empty.
    uint32_t GetFirstNumber() const { return m_uiFirst; }
    uint32_t GetLastNumber() const { return m_uiLast; }
    SBinaryPacketFields* GetFirst() const { return m_uiCount == 0 ? nullptr : m_Slots[m_uiFirst & m_uiMask]; }
    SBinaryPacketFields* GetLast() const { return m_uiCount == 0 ? nullptr : m_Slots[m_uiLast & m_uiMask]; }
    // The numbers the ring holds without growing.
    uint32_t GetCapacity() const { return static_cast<uint32_t>(m_Slots.size()); }
    void SetLogger(ILogger* pLogger) { m_pLogger = pLogger; }

    // Hands a packet that left a map back according to its state.
    static void SettlePacket(SBinaryPacketFields* pPacket);

private:
    // Re-places the packets in a ring of at least uiSpan slots.
    void Grow(uint64_t uiSpan);

    std::vector<SBinaryPacketFields*> m_Slots;
    uint32_t m_uiMask;
    uint32_t m_uiFirst;
    uint32_t m_uiLast;
    uint32_t m_uiCount;
    ILogger* m_pLogger;
};

} // namespace tvx
