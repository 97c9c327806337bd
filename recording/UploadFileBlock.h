// SUploadFileBlock: one slot of an upload agent's block window: a block of the file that was sent
// and waits for its acknowledgement, with the pool packet that carries it.
//
// Contract: the window (CUploadFileBlockPool) owns the slots and links them by slot number into
// its free list or its list in use. ReleasePacket lets go of the packet: under the packet's own
// lock a packet that is not being sent ("Lock" or "Reserved") goes back to its pool at once, and a
// packet being sent ("Send Res.") becomes "Send Once", so that its transport returns it when the
// send completes. HandleDataTransport is the packet's completion target: it passes the result to
// the owning agent (none in tests of the window alone).
//
// Threads: used under the owning agent's lock; HandleDataTransport comes from the thread that
// finished the send and takes the agent's lock itself.
#pragma once

#include <cstdint>

#include "foundation/StreamInterfaces.h"

namespace tvx
{

class CFileUploadAgent;
struct SBinaryPacketFields;

struct SUploadFileBlock : public IDataTransportHandler
{
    bool HandleDataTransport(const void* pBlock, int iLength, int iResult) override;
    void ReleasePacket();
    // Whether the block's packet is being sent now.
    bool IsPacketInFlight() const;

    bool m_bInUse = false;
    bool m_bMarked = false;
    int32_t m_iIndex = 0;
    int32_t m_iNext = -1;
    int32_t m_iPrevious = -1;
    int32_t m_iSize = 0;
    uint64_t m_ui64Offset = 0;
    SBinaryPacketFields* m_pPacket = nullptr;
    CFileUploadAgent* m_pOwner = nullptr;
};

} // namespace tvx
