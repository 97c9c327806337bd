#include "recording/UploadFileBlock.h"

#include "foundation/MutualExclusionLock.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "recording/FileUploadAgent.h"

namespace tvx
{

bool SUploadFileBlock::HandleDataTransport(const void*, int, int iResult)
{
    if (m_pOwner != nullptr)
    {
        m_pOwner->HandleBlockTransportDone(this, iResult);
    }
    return true;
}

void SUploadFileBlock::ReleasePacket()
{
    SBinaryPacketFields* pPacket = m_pPacket;
    m_pPacket = nullptr;
    if (pPacket == nullptr)
    {
        return;
    }
    CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
    if (pPacket->m_ppsPoolStatus == eppsSendReserved)
    {
        // The transport still sends it: it goes back to the pool when that send completes (its
        // completion still reaches the agent, which drops the reference taken for the send).
        pPacket->m_ppsPoolStatus = eppsSendOnce;
    }
    else if (pPacket->m_ppsPoolStatus == eppsLocked || pPacket->m_ppsPoolStatus == eppsReserved)
    {
        pPacket->m_pCompletionHandler = nullptr;
        pPacket->ReturnToPool();
    }
}

bool SUploadFileBlock::IsPacketInFlight() const
{
    if (m_pPacket == nullptr)
    {
        return false;
    }
    CMutualExclusionLock Lock(m_pPacket->GetLock(), INFINITE_TIMEOUT);
    return m_pPacket->m_bInTransit;
}

} // namespace tvx
