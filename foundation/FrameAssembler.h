// CFrameAssembler: rebuilds media frames from their fragment packets (first-fragment and
// last-fragment flags, consecutive sequence numbers) and hands each complete frame to an attached
// stream writer, to an attached frame handler, or keeps it for the caller to fetch.
//
// Contract: a fragment that does not follow the last accepted one (a gap), or that arrives with no
// frame begun, is refused and the rest of that frame is dropped; the next first fragment starts a
// new frame. A frame kept complete for the caller stays as it is until the next first fragment: a
// stray fragment after it is refused. A frame that would grow beyond MAX_ASSEMBLED_FRAME_SIZE is
// dropped the same way, so a peer that never sends a last fragment cannot make the block grow
// without end. Payload bytes are copied during AddPacket; the descriptor's payload need not
// outlive the call.
//
// Threads: no lock of its own; one owner uses it on one thread at a time.
#pragma once

#include <cstdint>

#include "foundation/MediaPacketDescriptor.h"
#include "foundation/MemBlockPtr.h"
#include "foundation/Sticky.h"
#include "foundation/StickyPtr.h"
#include "foundation/StreamInterfaces.h"

namespace tvx
{

// The largest frame the assembler collects; far above any real video frame.
constexpr int32_t MAX_ASSEMBLED_FRAME_SIZE = 32 * 1024 * 1024;

// A consumer of whole frames.
class IFrameHandler : public virtual ISticky
{
public:
    // Takes one frame: its bytes, size, fragment flags (bit 0x1 always set) and time value.
    virtual bool TakeFrame(const uint8_t* pFrame, int32_t iSize, uint32_t uiFlags, uint64_t ui64Time) = 0;
    // The stream ended; forget any state kept between frames.
    virtual void Reset() = 0;

protected:
    ~IFrameHandler() override = default;
};

class CFrameAssembler
{
public:
    CFrameAssembler();
    ~CFrameAssembler();
    CFrameAssembler(const CFrameAssembler&) = delete;
    CFrameAssembler& operator=(const CFrameAssembler&) = delete;

    // False when the packet was refused (gap, no frame begun, no room) or an output did not
    // take the whole frame.
    bool AddPacket(const SMediaPacketDescriptor& Packet);
    // Appends the packet's payload to the frame being collected; false when the block cannot grow.
    bool AppendPayload(const SMediaPacketDescriptor& Packet);
    // The frame kept for the caller, until the next first fragment.
    bool GetAssembledFrame(const uint8_t** ppFrame, int32_t* piSize) const;
    uint8_t* GetBuffer() { return m_MemBlock.GetData(); }
    // Bytes of the frame being collected.
    int32_t GetCollectedSize() const { return m_iCollected; }

    // Takes a reference on the new writer and drops the old one.
    void SetWriter(IStreamWriter* pWriter);
    // Takes a reference on the new handler and drops the old one; used when no writer is set.
    void SetFrameHandler(IFrameHandler* pHandler);
    void SignalEndOfStream();
    void ReleaseOutputs();
    void Reset();

private:
    CMemBlockPtr m_MemBlock;
    int32_t m_iCollected;
    uint32_t m_uiLastSequence;
    CStickyPtr<IStreamWriter> m_pWriter;
    CStickyPtr<IFrameHandler> m_pFrameHandler;
    bool m_bComplete;
};

} // namespace tvx
