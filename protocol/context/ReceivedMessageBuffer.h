// SReceivedMessageBuffer: the working state of one road of received XML messages on a connection
// context (the stream reader and the dispatcher use the first, the datagram reassembly the second):
// the text block being split into "tvx:Message" texts, the frame payload being read, the message
// and element being dispatched, the last ten received texts, and the senders' working blocks.
//
// Contract: plain record owned by its context; each sender working block is used only under its
// own lock. The read position and text length always lie within the text block.
//
// Threads: the reading fields belong to the thread that runs the context's reader (the polling
// thread, under the context's processing lock); the working blocks to whoever holds their lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "foundation/MemBlockPtr.h"
#include "foundation/MutualExclusion.h"
#include "foundation/XmlElement.h"
#include "protocol/context/MessageRing.h"

namespace tvx
{

// Reading blocks larger than this are let go once their message is handled, so that a large
// message does not pin its memory for the rest of the conversation.
constexpr int32_t RETAINED_READING_BLOCK_SIZE = 16 * 1024;

struct SReceivedMessageBuffer
{
    int32_t m_iReadPosition = 0;
    int32_t m_iTextLength = 0;
    // The decompressed or copied text, and behind it an attachment of an external message.
    CMemBlockPtr m_TextBlock;
    // The payload of the frame being read.
    CMemBlockPtr m_BinaryBlock;
    // The single "tvx:Message" element being dispatched.
    std::string m_CurrentMessageText;
    XmlElement m_CurrentElement;
    SMessageRing m_ReceivedRing;

    // Lets go of reading blocks that a large message grew, once nothing is kept in them; the binary
    // block stays while it collects the fragments of a datagram message (bKeepBinary).
    void TrimReadingBlocks(bool bKeepBinary = false)
    {
        if (m_TextBlock.GetSize() > RETAINED_READING_BLOCK_SIZE)
        {
            m_TextBlock.Free();
            m_iTextLength = 0;
            m_iReadPosition = 0;
        }
        if (!bKeepBinary && m_BinaryBlock.GetSize() > RETAINED_READING_BLOCK_SIZE)
        {
            m_BinaryBlock.Free();
        }
        if (m_CurrentMessageText.empty() &&
            m_CurrentMessageText.capacity() > static_cast<size_t>(RETAINED_READING_BLOCK_SIZE))
        {
            std::string().swap(m_CurrentMessageText);
        }
    }

    // Senders' working blocks: the compressed frame of an XML message, the frame of a binary
    // packet, the copy of a send in flight, the compressed payload of a datagram message packet.
    CMutualExclusion m_StreamLock;
    CMemBlockPtr m_StreamBlock;
    CMutualExclusion m_FrameLock;
    CMemBlockPtr m_FrameBlock;
    CMutualExclusion m_CopyLock;
    CMemBlockPtr m_CopyBlock;
    CMutualExclusion m_PacketLock;
    CMemBlockPtr m_PacketBlock;
};

} // namespace tvx
