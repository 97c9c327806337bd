/*
 * Collects fragment payloads in one reusable block and delivers a frame when its last fragment
 * arrives. AddPacket checks the order of fragments and uses AppendPayload to copy and grow; the
 * result goes to the writer if one is set, otherwise to the frame handler, otherwise it stays in
 * the block for GetAssembledFrame. The collected size doubles as the mark of a frame in progress:
 * 0 means none has begun, so setting it to 0 is how a frame is dropped.
 */
#include "foundation/FrameAssembler.h"

#include <algorithm>
#include <cstring>

namespace tvx
{

CFrameAssembler::CFrameAssembler()
    : m_iCollected(0)
    , m_uiLastSequence(0)
    , m_bComplete(false)
{
}

CFrameAssembler::~CFrameAssembler() = default;

bool CFrameAssembler::AppendPayload(const SMediaPacketDescriptor& Packet)
{
    if (Packet.m_uiPayloadLength == 0)
    {
        return true;
    }
    if (Packet.m_pPayload == nullptr ||
        Packet.m_uiPayloadLength > static_cast<uint32_t>(MAX_ASSEMBLED_FRAME_SIZE - m_iCollected))
    {
        return false;
    }
    int32_t iNewSize = m_iCollected + static_cast<int32_t>(Packet.m_uiPayloadLength);
    uint8_t* pBlock = m_MemBlock.GetData();
    if (m_MemBlock.GetSize() < iNewSize)
    {
        // Doubling keeps a frame of many fragments from being copied once per fragment.
        int64_t iGrown = std::max<int64_t>(iNewSize, int64_t{m_MemBlock.GetSize()} * 2);
        pBlock =
            m_MemBlock.EnsureSize(static_cast<int32_t>(std::min<int64_t>(iGrown, MAX_ASSEMBLED_FRAME_SIZE)));
        if (pBlock == nullptr)
        {
            return false;
        }
    }
    std::memcpy(pBlock + m_iCollected, Packet.m_pPayload, Packet.m_uiPayloadLength);
    m_iCollected = iNewSize;
    return true;
}

// Takes one of three routes: a whole frame in one packet, the first fragment of a longer frame, or
// a continuation.
bool CFrameAssembler::AddPacket(const SMediaPacketDescriptor& Packet)
{
    bool bFirst = (Packet.m_uiFlags & MEDIA_FLAG_FIRST_FRAGMENT) != 0;
    bool bLast = (Packet.m_uiFlags & MEDIA_FLAG_LAST_FRAGMENT) != 0;
    if (bFirst)
    {
        m_iCollected = 0;
        if (bLast)
        {
            // A frame that fits one packet goes to the output straight from the packet, without a
            // copy into the block.
            if (m_pWriter.Get() != nullptr)
            {
                int iLength = static_cast<int>(Packet.m_uiPayloadLength);
                // A payload length above INT_MAX turns negative in the cast and is refused before
                // the writer sees it.
                bool bTaken = iLength >= 0 && m_pWriter.Get()->Write(Packet.m_pPayload, iLength) == iLength;
                m_uiLastSequence = Packet.m_uiSequenceNumber;
                return bTaken;
            }
            if (m_pFrameHandler.Get() != nullptr)
            {
                bool bTaken = Packet.m_uiPayloadLength <= static_cast<uint32_t>(INT32_MAX) &&
                              m_pFrameHandler.Get()->TakeFrame(Packet.m_pPayload,
                                                               static_cast<int32_t>(Packet.m_uiPayloadLength),
                                                               Packet.m_uiFlags, Packet.m_ui64Timestamp);
                m_uiLastSequence = Packet.m_uiSequenceNumber;
                return bTaken;
            }
            if (!AppendPayload(Packet))
            {
                m_bComplete = false;
                return false;
            }
            m_bComplete = true;
        }
        else
        {
            m_bComplete = false;
            if (!AppendPayload(Packet))
            {
                m_iCollected = 0;
                return false;
            }
        }
    }
    else
    {
        // A frame already reported complete is never appended to: only a first fragment follows it.
        if (m_bComplete || m_iCollected == 0)
        {
            return false;
        }
        // The addition is unsigned 32-bit, so the number after 0xFFFFFFFF is 0 and a wrap within a
        // frame is not a gap.
        if (Packet.m_uiSequenceNumber != m_uiLastSequence + 1)
        {
            // A gap ends the frame: a late fragment that would follow the last accepted one must
            // not continue it either.
            m_iCollected = 0;
            return false;
        }
        if (!AppendPayload(Packet))
        {
            m_iCollected = 0;
            m_bComplete = false;
            return false;
        }
        if (bLast)
        {
            int32_t iFrameSize = m_iCollected;
            if (m_pWriter.Get() != nullptr)
            {
                // Cleared before the output is called, so the frame is over whether or not the
                // output takes it. The bytes stay in the block; only the count is reset, which is
                // why the size was saved first.
                m_iCollected = 0;
                m_uiLastSequence = Packet.m_uiSequenceNumber;
                return m_pWriter.Get()->Write(m_MemBlock.GetData(), iFrameSize) == iFrameSize;
            }
            if (m_pFrameHandler.Get() != nullptr)
            {
                m_iCollected = 0;
                m_uiLastSequence = Packet.m_uiSequenceNumber;
                return m_pFrameHandler.Get()->TakeFrame(m_MemBlock.GetData(), iFrameSize,
                                                        Packet.m_uiFlags | MEDIA_FLAG_FIRST_FRAGMENT,
                                                        Packet.m_ui64Timestamp);
            }
            m_bComplete = true;
        }
    }
    // Refused fragments return earlier and do not move the sequence number.
    m_uiLastSequence = Packet.m_uiSequenceNumber;
    return true;
}

// The pointer leads into the assembler's own block, so the next first fragment may overwrite or
// move the bytes. On false the caller's variables are left untouched.
bool CFrameAssembler::GetAssembledFrame(const uint8_t** ppFrame, int32_t* piSize) const
{
    if (!m_bComplete)
    {
        return false;
    }
    *ppFrame = m_MemBlock.GetData();
    *piSize = m_iCollected;
    return true;
}

void CFrameAssembler::SetWriter(IStreamWriter* pWriter)
{
    m_pWriter.Assign(pWriter);
}

void CFrameAssembler::SetFrameHandler(IFrameHandler* pHandler)
{
    m_pFrameHandler.Assign(pHandler);
}

// Both outputs are told, although frames go only to the writer when both are set. A partly
// collected frame is discarded.
void CFrameAssembler::SignalEndOfStream()
{
    if (m_pWriter.Get() != nullptr)
    {
        m_pWriter.Get()->SignalEndOfStream();
    }
    if (m_pFrameHandler.Get() != nullptr)
    {
        m_pFrameHandler.Get()->Reset();
    }
    m_iCollected = 0;
}

// Later frames are kept in the block for the caller, since no output is left.
void CFrameAssembler::ReleaseOutputs()
{
    m_pWriter.Assign(nullptr);
    m_pFrameHandler.Assign(nullptr);
}

// The block's memory and the outputs are kept; continuations are refused until a first fragment
// arrives.
void CFrameAssembler::Reset()
{
    m_iCollected = 0;
    m_bComplete = false;
}

} // namespace tvx
