// The block window of a binary file upload driven as acknowledgements from the requester drive
// it: blocks sent at offsets of the fuzzer's choosing, acknowledgements of any offset, ranges to
// keep after a repeated request, resends of blocks presumed lost and sends that complete late.
// The window's list stays a consistent chain of its blocks in use, its marks counted, a marked
// block never being sent, every kept block inside a retained range, and no packet lost or given
// back twice: the pool's free packets, the blocks' packets and the sends still running add up.
//
// Input: operations, each an operation byte and its arguments (little-endian):
//   0 send a block: offset (32 bits, in bytes), size (16 bits)   1 acknowledge an offset in use:
//   its position   2 acknowledge any offset (32 bits)   3 keep a range: offset, count (32 bits)
//   4 resend the oldest marked block   5 a send completes: which   6 release a block in use:
//   its position   7 reset
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "foundation/MutualExclusionLock.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "protocol/packets/BinaryPacketsPool.h"
#include "recording/UploadFileBlockPool.h"

namespace
{

using tvx::CUploadFileBlockPool;
using tvx::SBinaryPacketFields;
using tvx::SUploadFileBlock;

constexpr int32_t POOL_SIZE = 96;

std::vector<SUploadFileBlock*> InUse(CUploadFileBlockPool& Window)
{
    std::vector<SUploadFileBlock*> Blocks;
    const SUploadFileBlock* pPrevious = nullptr;
    for (SUploadFileBlock* p = Window.GetOldest(); p != nullptr; p = Window.NextInUse(p))
    {
        TVX_FUZZ_CHECK(p->m_bInUse && Blocks.size() < size_t(CUploadFileBlockPool::CAPACITY));
        TVX_FUZZ_CHECK(p->m_iPrevious == (pPrevious != nullptr ? pPrevious->m_iIndex : -1));
        Blocks.push_back(p);
        pPrevious = p;
    }
    return Blocks;
}

void CheckWindow(CUploadFileBlockPool& Window, tvx::BinaryPacketsPool& Pool,
                 const std::vector<SBinaryPacketFields*>& Sending)
{
    const std::vector<SUploadFileBlock*> Blocks = InUse(Window);
    TVX_FUZZ_CHECK(int32_t(Blocks.size()) == Window.GetCountInUse());
    int32_t iMarked = 0;
    int32_t iHeld = 0;
    for (SUploadFileBlock* p : Blocks)
    {
        iMarked += p->m_bMarked ? 1 : 0;
        iHeld += p->m_pPacket != nullptr ? 1 : 0;
        TVX_FUZZ_CHECK(!p->m_bMarked || (p->m_pPacket != nullptr && !p->IsPacketInFlight()));
    }
    TVX_FUZZ_CHECK(iMarked == Window.GetMarkedCount());
    int32_t iFree = 0;
    for (int32_t i = 0; i < CUploadFileBlockPool::CAPACITY; ++i)
    {
        iFree += Window.GetSlot(i)->m_bInUse ? 0 : 1;
    }
    TVX_FUZZ_CHECK(iFree + Window.GetCountInUse() == CUploadFileBlockPool::CAPACITY);
    // Packets let go of while being sent are counted among the sends still running.
    int32_t iOrphans = 0;
    for (SBinaryPacketFields* pPacket : Sending)
    {
        iOrphans += pPacket->m_ppsPoolStatus == tvx::eppsSendOnce ? 1 : 0;
    }
    TVX_FUZZ_CHECK(Pool.GetAvailableCount() + iHeld + iOrphans == Pool.GetCapacity());
}

void StartSend(SUploadFileBlock* pBlock, std::vector<SBinaryPacketFields*>& Sending)
{
    SBinaryPacketFields* pPacket = pBlock->m_pPacket;
    if (pPacket == nullptr || pPacket->m_bInTransit)
    {
        return;
    }
    tvx::CMutualExclusionLock Lock(pPacket->GetLock(), tvx::INFINITE_TIMEOUT);
    pPacket->m_ppsPoolStatus = tvx::eppsSendReserved;
    pPacket->m_bInTransit = true;
    Sending.push_back(pPacket);
}

// The transport finishing a send: a kept packet stays with its block, a packet let go of meanwhile
// goes back to the pool.
void CompleteSend(std::vector<SBinaryPacketFields*>& Sending, size_t uWhich)
{
    SBinaryPacketFields* pPacket = Sending[uWhich];
    Sending.erase(Sending.begin() + std::ptrdiff_t(uWhich));
    bool bReturn = false;
    {
        tvx::CMutualExclusionLock Lock(pPacket->GetLock(), tvx::INFINITE_TIMEOUT);
        pPacket->m_bInTransit = false;
        if (pPacket->m_ppsPoolStatus == tvx::eppsSendOnce)
        {
            bReturn = true;
        }
        else
        {
            TVX_FUZZ_CHECK(pPacket->m_ppsPoolStatus == tvx::eppsSendReserved);
            pPacket->m_ppsPoolStatus = tvx::eppsReserved;
        }
    }
    if (bReturn)
    {
        pPacket->ReturnToPool();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    static constexpr int MAX_OPERATIONS = 512;
    tvx::fuzz::CFuzzInput Input(pData, uSize);
    // One pool for the whole run: every input gives all its packets back (checked at its end).
    static tvx::BinaryPacketsPool& Pool = []() -> tvx::BinaryPacketsPool&
    {
        auto* p = new tvx::BinaryPacketsPool(POOL_SIZE);
        TVX_FUZZ_CHECK(p->Allocate());
        return *p;
    }();
    std::vector<SBinaryPacketFields*> Sending;
    {
        CUploadFileBlockPool Window(nullptr);
        for (int iOperation = 0; iOperation < MAX_OPERATIONS && !Input.Empty(); ++iOperation)
        {
            const std::vector<SUploadFileBlock*> Blocks = InUse(Window);
            switch (Input.Byte() % 8)
            {
                case 0:
                {
                    const uint64_t uiOffset = Input.Long();
                    const int32_t iSize = Input.Word() % 1001;
                    SUploadFileBlock* pBlock = Window.AllocateBlock(uiOffset);
                    TVX_FUZZ_CHECK((pBlock == nullptr) ==
                                   (Blocks.size() == size_t(CUploadFileBlockPool::CAPACITY)));
                    if (pBlock == nullptr)
                    {
                        break;
                    }
                    TVX_FUZZ_CHECK(pBlock->m_ui64Offset == uiOffset && !pBlock->m_bMarked);
                    SBinaryPacketFields* pPacket = Pool.GetPacket();
                    if (pPacket != nullptr)
                    {
                        pPacket->m_ppsPoolStatus = tvx::eppsReserved;
                        pBlock->m_pPacket = pPacket;
                        pBlock->m_iSize = iSize;
                        StartSend(pBlock, Sending);
                    }
                    break;
                }
                case 1:
                case 2:
                {
                    uint64_t uiOffset = 0;
                    if ((pData[0] & 1) == 0 && !Blocks.empty())
                    {
                        uiOffset = Blocks[Input.Byte() % Blocks.size()]->m_ui64Offset;
                    }
                    else
                    {
                        uiOffset = Input.Long();
                    }
                    const auto uBefore =
                        std::count_if(Blocks.begin(), Blocks.end(),
                                      [&](SUploadFileBlock* p) { return p->m_ui64Offset == uiOffset; });
                    const bool bReleased = Window.AcknowledgeBlock(uiOffset);
                    const std::vector<SUploadFileBlock*> After = InUse(Window);
                    const auto uAfter =
                        std::count_if(After.begin(), After.end(),
                                      [&](SUploadFileBlock* p) { return p->m_ui64Offset == uiOffset; });
                    TVX_FUZZ_CHECK(bReleased == (uBefore > 0));
                    TVX_FUZZ_CHECK(After.size() + (bReleased ? 1 : 0) == Blocks.size());
                    TVX_FUZZ_CHECK(uAfter + (bReleased ? 1 : 0) == uBefore);
                    break;
                }
                case 3:
                {
                    const uint64_t uiOffset = Input.Long();
                    const uint64_t uiCount = Input.Long();
                    int32_t iReleased = -1;
                    int32_t iKept = -1;
                    Window.RetainRange(uiOffset, uiCount, iReleased, iKept);
                    TVX_FUZZ_CHECK(iReleased >= 0 && iKept >= 0 &&
                                   size_t(iReleased + iKept) == Blocks.size());
                    const std::vector<SUploadFileBlock*> After = InUse(Window);
                    TVX_FUZZ_CHECK(After.size() == size_t(iKept));
                    for (SUploadFileBlock* p : After)
                    {
                        TVX_FUZZ_CHECK(p->m_ui64Offset >= uiOffset &&
                                       p->m_ui64Offset + uint64_t(p->m_iSize) <= uiOffset + uiCount);
                    }
                    break;
                }
                case 4:
                {
                    const int32_t iMarked = Window.GetMarkedCount();
                    SUploadFileBlock* pBlock = Window.FindBlockToResend();
                    TVX_FUZZ_CHECK((pBlock == nullptr) == (iMarked == 0));
                    if (pBlock != nullptr)
                    {
                        TVX_FUZZ_CHECK(pBlock->m_bMarked && InUse(Window).back() == pBlock);
                        Window.UnmarkBlock(pBlock);
                        TVX_FUZZ_CHECK(Window.GetMarkedCount() == iMarked - 1);
                        StartSend(pBlock, Sending);
                    }
                    break;
                }
                case 5:
                {
                    const uint8_t byWhich = Input.Byte();
                    if (!Sending.empty())
                    {
                        CompleteSend(Sending, byWhich % Sending.size());
                    }
                    break;
                }
                case 6:
                {
                    const uint8_t byWhich = Input.Byte();
                    if (!Blocks.empty())
                    {
                        Window.ReleaseBlock(Blocks[byWhich % Blocks.size()]);
                        TVX_FUZZ_CHECK(Window.GetCountInUse() + 1 == int32_t(Blocks.size()));
                    }
                    break;
                }
                default:
                    Window.Reset();
                    TVX_FUZZ_CHECK(Window.GetCountInUse() == 0 && Window.GetMarkedCount() == 0);
                    break;
            }
            CheckWindow(Window, Pool, Sending);
        }
    }
    // The window is gone: once the sends complete, every packet is back.
    while (!Sending.empty())
    {
        CompleteSend(Sending, 0);
    }
    TVX_FUZZ_CHECK(Pool.GetAvailableCount() == Pool.GetCapacity());
    return 0;
}
