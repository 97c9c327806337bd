/*
 * Carries a publish request from the receiving thread to a scheduler. The constructor copies
 * whatever must outlive the receive call; TaskAction later stores the file and sends the outcome
 * back over the same conversation. The object ends itself in Run or OnAborted, so nobody else may
 * delete it once it is scheduled.
 */
#include "manager/PublishFileTask.h"

#include <cstring>
#include <new>
#include <string>

#include "manager/MessagingProtocolManagement.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/MessageTypeTables.h"

namespace tvx
{

CPublishFileTask::CPublishFileTask(CMessagingProtocolManagement* pManager,
                                   CMessagingConnectionContext* pContext, const SMaintenanceMessage& Message)
    : m_pManager(pManager)
    , m_Context(pContext)
    , m_Message(Message)
{
    // The record points into the receive buffer, which goes when the handler returns.
    m_Message.m_pData = nullptr;
    // Such a request leaves m_bComplete false but m_bReady true, so the task still runs and
    // answers the sender.
    if (Message.m_iDataSize < 0 || (Message.m_iDataSize > 0 && Message.m_pData == nullptr))
    {
        return;
    }
    m_bComplete = true;
    m_iDataSize = Message.m_iDataSize;
    if (m_iDataSize > 0)
    {
        m_pData.reset(new (std::nothrow) uint8_t[static_cast<size_t>(m_iDataSize)]);
        if (m_pData == nullptr)
        {
            // m_bComplete is already true here although there is no buffer, so IsReady has to be
            // checked before scheduling.
            m_bReady = false;
            return;
        }
        std::memcpy(m_pData.get(), Message.m_pData, static_cast<size_t>(m_iDataSize));
    }
}

CPublishFileTask::~CPublishFileTask() = default;

void CPublishFileTask::Run(IScheduler*, uintptr_t, uintptr_t, bool* pbAgain)
{
    *pbAgain = false;
    TaskAction();
    delete this;
}

void CPublishFileTask::OnAborted(IScheduler*, uintptr_t, uintptr_t)
{
    // An aborted request gets no answer.
    delete this;
}

void CPublishFileTask::TaskAction()
{
    std::wstring wsUrl;
    // Size -1 marks bytes that were not delivered; an empty file also passes a null pointer, but
    // with size 0.
    const int32_t iResult = m_pManager->StorePublishedFile(
        m_Message.m_iDeviceID, m_Message.m_wsAddress, m_Message.m_wsFileName,
        m_bComplete ? m_pData.get() : nullptr, m_bComplete ? m_iDataSize : -1, wsUrl);
    SMaintenanceMessage Answer;
    Answer.m_emntType = emntFilePublished;
    // The token is echoed because the requester finds its waiting entry by it.
    Answer.m_iReceiveToken = m_Message.m_iReceiveToken;
    Answer.m_wsAddress = wsUrl;
    Answer.m_iResult = iResult;
    m_Context->SendXmlMessage(Answer, 0);
}

} // namespace tvx
