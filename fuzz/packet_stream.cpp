// A packet stream fed hostile datagrams as if from its peer, in the client or the server role, on
// a virtual clock, interleaved with writes, reads, scheduler passes and reconnects as the polling
// thread and the application would make them. Every pool packet the stream takes must be back
// once it is disconnected and its tasks are gone.
//
// Input: one byte of set-up (bit 0 client role, bits 1-2 the map size, bits 3-4 the pool size),
// then operations, each an operation byte and its arguments (16-bit values are little-endian):
//   0 datagram: length, bytes; with bit 7 of the operation byte the session byte (offset 5) is
//     replaced by the stream's own, so that mutations get past the session check
//   1 write of a length of pattern bytes   2 read into a capacity   3 clock step in milliseconds
//   and a scheduler pass   4 scheduler pass   5 connect or reconnect   6 disconnect   7 alive
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "protocol/stream/BiPacketStream.h"
#include "tests/protocol/PacketStreamHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    static constexpr uint32_t MAP_SIZES[] = {tvx::CBiPacketStream::DEFAULT_MAP_SIZE, 1, 4, 32};
    static constexpr int32_t POOL_SIZES[] = {256, 4, 16, 64};
    static constexpr int MAX_OPERATIONS = 512;

    tvx::fuzz::CFuzzInput Input(pData, uSize);
    const uint8_t bySetUp = Input.Byte();
    const bool bClient = (bySetUp & 0x01) != 0;

    tvx::test::CVirtualClock Clock;
    tvx::CStickyPtr<tvx::test::CHarnessScheduler> pScheduler(new tvx::test::CHarnessSchedulerObject(&Clock));
    {
        tvx::test::SStreamEndpoint Endpoint(&Clock, pScheduler.Get(), MAP_SIZES[(bySetUp >> 1) & 3],
                                            POOL_SIZES[(bySetUp >> 3) & 3]);
        tvx::CBiPacketStream* pStream = Endpoint.m_pStream.Get();
        if (bClient)
        {
            pStream->Connect("127.0.0.1", false, 12655, nullptr);
        }
        static std::vector<uint8_t> Buffer(65536);
        uint64_t uiWritten = 0;
        for (int iOperation = 0; iOperation < MAX_OPERATIONS && !Input.Empty(); ++iOperation)
        {
            const uint8_t byOperation = Input.Byte();
            switch (byOperation & 0x07)
            {
                case 0:
                {
                    size_t uLength = 0;
                    const uint8_t* pBytes = Input.Bytes(Input.Word(), &uLength);
                    std::vector<uint8_t> Datagram(pBytes, pBytes + uLength);
                    if ((byOperation & 0x80) != 0 && Datagram.size() > 5)
                    {
                        Datagram[5] = pStream->GetSession();
                    }
                    tvx::test::DispatchStreamPacket(Endpoint, Datagram.data(),
                                                    static_cast<int32_t>(Datagram.size()));
                    break;
                }
                case 1:
                {
                    const int iLength = Input.Word();
                    for (int i = 0; i < iLength; ++i)
                    {
                        Buffer[static_cast<size_t>(i)] =
                            tvx::test::PatternByte(uiWritten + static_cast<uint64_t>(i));
                    }
                    const int iSent = pStream->Send(Buffer.data(), iLength, nullptr);
                    TVX_FUZZ_CHECK(iSent == 0 || iSent == iLength);
                    uiWritten += static_cast<uint64_t>(iSent);
                    break;
                }
                case 2:
                {
                    const int iCapacity = Input.Word();
                    const int iRead = pStream->Receive(Buffer.data(), iCapacity);
                    TVX_FUZZ_CHECK(iRead <= iCapacity);
                    break;
                }
                case 3:
                    Clock.m_uiNow += static_cast<uint64_t>(Input.Word()) * 1000;
                    tvx::test::PollDueTasks(*pScheduler);
                    break;
                case 4:
                    tvx::test::PollDueTasks(*pScheduler);
                    break;
                case 5:
                    if (bClient)
                    {
                        pStream->Reconnect();
                    }
                    else
                    {
                        pStream->Connect("127.0.0.1", false, 12655, nullptr);
                    }
                    break;
                case 6:
                    pStream->Disconnect();
                    break;
                default:
                    pStream->ScheduleAlivePacket();
                    break;
            }
            // What the stream sent is not looked at; keep the capture from growing.
            Endpoint.m_pSender->Take();
        }
        pStream->Disconnect();
        pScheduler->AbortAll();
        TVX_FUZZ_CHECK(Endpoint.m_pManager->GetPool().GetInUseCount() == 0);
    }
    return 0;
}
