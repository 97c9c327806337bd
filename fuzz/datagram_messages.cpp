// A datagram conversation's connection context fed hostile message packets as if from its peer
// (type 18 fragments with any flags, serials, acknowledgements and payloads, type 13 messages,
// pings, pongs and resend requests) on a virtual clock, interleaved with its own reliable sends
// and scheduler passes. Reassembly must stay within its limit, and every pool packet the context
// takes must be back once it is disconnected and its tasks are gone.
//
// Input: one byte of set-up (bit 0 fragmenting allowed, bits 1-2 the largest fragment payload),
// then operations, each an operation byte and its arguments (16-bit values are little-endian):
//   0 fragment: flags byte, serial step byte (added to the last serial sent in), acknowledgement
//     byte (0: the head's serial, else that far below it), length, payload bytes
//   1 raw message: length, payload bytes        2 ping: 32-bit token   3 pong: 32-bit token
//   4 clock step in milliseconds and a scheduler pass   5 a reliable message of the context's
//   own, of a length        6 type 11 (resend request)   7 with bits 6-7 clear: large
//   fragments, a count byte of 60,000-byte payloads with "more fragments" set, then one without
//   (with bit 6 or 7 set: as 6)
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/context/QueuedMessagesPool.h"
#include "protocol/packets/MessageCompression.h"
#include "tests/protocol/DatagramLink.h"

namespace
{

// The serial of the head's fragment in flight, from what the context sent last; 0 without one.
uint32_t LastSentSerial(tvx::test::SDatagramEnd& End)
{
    uint32_t uiSerial = 0;
    for (const std::string& Datagram : End.m_pSender->m_Sent)
    {
        tvx::SBinaryPacketFields Packet;
        if (Packet.Parse(reinterpret_cast<const uint8_t*>(Datagram.data()),
                         static_cast<int32_t>(Datagram.size())) == tvx::eppValid &&
            Packet.m_bptPacketType == tvx::ebptMessageFragment &&
            (Packet.m_uiFlags & tvx::FRAGMENT_FLAG_SERIAL_VALID) != 0)
        {
            uiSerial = Packet.m_uiSequenceNumber;
        }
    }
    return uiSerial;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    static constexpr int32_t FRAGMENT_PAYLOADS[] = {0, 64, 1000, 1400};
    static constexpr int MAX_OPERATIONS = 256;
    static constexpr int MAX_LARGE_FRAGMENTS = 80;
    static const std::string LargePayload(60000, 'z');

    tvx::fuzz::CFuzzInput Input(pData, uSize);
    const uint8_t bySetUp = Input.Byte();

    tvx::test::CVirtualClock Clock;
    tvx::CStickyPtr<tvx::test::CHarnessScheduler> pScheduler(new tvx::test::CHarnessSchedulerObject(&Clock));
    {
        tvx::test::SDatagramEnd End(&Clock, pScheduler.Get());
        End.m_pManager->m_iLargestFragmentPayload = FRAGMENT_PAYLOADS[(bySetUp >> 1) & 3];
        tvx::CMessagingConnectionContext* pContext = End.m_pContext.Get();
        pContext->SetFragmentingAllowed((bySetUp & 0x01) != 0);
        uint32_t uiSerial = 0;
        uint32_t uiHeadSerial = 0;
        int iLargeFragments = 0;
        for (int iOperation = 0; iOperation < MAX_OPERATIONS && !Input.Empty(); ++iOperation)
        {
            const uint8_t byOperation = Input.Byte();
            switch (byOperation & 0x07)
            {
                case 0:
                {
                    const uint32_t uiFlags = Input.Byte();
                    uiSerial += Input.Byte();
                    const uint8_t byAck = Input.Byte();
                    size_t uLength = 0;
                    const uint8_t* pPayload = Input.Bytes(Input.Word(), &uLength);
                    tvx::SBinaryPacketFields Packet;
                    Packet.m_bptPacketType = tvx::ebptMessageFragment;
                    Packet.m_uiFlags = uiFlags;
                    Packet.m_uiSequenceNumber = uiSerial;
                    Packet.m_uiAckSerialNumber = uiHeadSerial - byAck;
                    Packet.m_pPayloadPtr = pPayload;
                    Packet.m_iPayloadLength = static_cast<int32_t>(uLength);
                    pContext->HandleCompressedMessagePacket(&Packet);
                    break;
                }
                case 1:
                {
                    size_t uLength = 0;
                    const uint8_t* pPayload = Input.Bytes(Input.Word(), &uLength);
                    tvx::SBinaryPacketFields Packet;
                    Packet.m_bptPacketType = tvx::ebptRawMessage;
                    Packet.m_pPayloadPtr = pPayload;
                    Packet.m_iPayloadLength = static_cast<int32_t>(uLength);
                    pContext->HandleCompressedMessagePacket(&Packet);
                    break;
                }
                case 2:
                    pContext->HandlePing(Input.Long());
                    break;
                case 3:
                    pContext->HandlePong(Input.Long());
                    break;
                case 4:
                    Clock.m_uiNow += static_cast<uint64_t>(Input.Word()) * 1000;
                    tvx::test::PollDueTasks(*pScheduler);
                    break;
                case 5:
                    pContext->SendXmlTextMessages(
                        {tvx::test::EventMessageText(iOperation, Input.Word() % 8000)},
                        tvx::FRAGMENT_FLAG_SESSION_START);
                    break;
                case 6:
                    pContext->ResendQueuedPackets();
                    break;
                default:
                {
                    // Filling the reassembly takes megabytes of copying: kept rare so that the
                    // other operations get most of the runs.
                    if ((byOperation & 0xC0) != 0)
                    {
                        pContext->ResendQueuedPackets();
                        break;
                    }
                    const int iCount = Input.Byte();
                    for (int i = 0; i <= iCount && iLargeFragments < MAX_LARGE_FRAGMENTS;
                         ++i, ++iLargeFragments)
                    {
                        tvx::SBinaryPacketFields Packet;
                        Packet.m_bptPacketType = tvx::ebptMessageFragment;
                        Packet.m_uiFlags = tvx::FRAGMENT_FLAG_SERIAL_VALID |
                                           (i < iCount ? tvx::FRAGMENT_FLAG_MORE_FRAGMENTS : 0);
                        Packet.m_uiSequenceNumber = ++uiSerial;
                        Packet.m_pPayloadPtr = reinterpret_cast<const uint8_t*>(LargePayload.data());
                        Packet.m_iPayloadLength = static_cast<int32_t>(LargePayload.size());
                        pContext->HandleCompressedMessagePacket(&Packet);
                    }
                    break;
                }
            }
            const tvx::SReceivedMessageBuffer* pSecond = pContext->GetSecondBuffer();
            TVX_FUZZ_CHECK(pSecond->m_BinaryBlock.GetSize() <=
                           tvx::CMessagingConnectionContext::MAX_REASSEMBLED_MESSAGE_SIZE);
            TVX_FUZZ_CHECK(pSecond->m_TextBlock.GetSize() <= tvx::MAX_UNCOMPRESSED_MESSAGE_SIZE);
            TVX_FUZZ_CHECK(pContext->GetQueuedMessagesPool()->GetInUseCount() <=
                           tvx::CQueuedMessagesPool::RECORD_COUNT);
            const uint32_t uiLast = LastSentSerial(End);
            if (uiLast != 0)
            {
                uiHeadSerial = uiLast;
            }
            // What the context sent is looked at only for the head's serial; keep it small.
            End.m_pSender->m_Sent.clear();
        }
        pContext->Disconnect();
        pScheduler->AbortAll();
        TVX_FUZZ_CHECK(End.m_pManager->m_Pool.GetInUseCount() == 0);
        End.m_pManager->m_pScheduler = nullptr;
    }
    return 0;
}
