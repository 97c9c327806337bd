// CPublishFileTask: one "Publish File" request on its way to the downloads folder. It keeps a copy
// of the request, of the file's bytes and a reference to the requesting conversation, stores the
// file through the manager when the scheduler runs it, answers "File Published" on that
// conversation with the result and the URL, and then deletes itself.
//
// Contract: made with new and handed to a scheduler with Schedule(); Run and OnAborted each delete
// the task, so it runs at most once. A request whose announced DataSize was not all delivered
// (no payload attached, or a negative size) keeps no bytes and is answered with result 5 without
// storing anything. The manager must outlive the queued task (it aborts its scheduler's jobs when
// it releases its resources).
//
// Threads: made on a polling thread, run on the manager's scheduler thread.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/Scheduler.h"
#include "foundation/StickyPtr.h"
#include "records/MaintenanceMessage.h"

namespace tvx
{

class CMessagingConnectionContext;
class CMessagingProtocolManagement;

class CPublishFileTask final : public IScheduledTask
{
public:
    CPublishFileTask(CMessagingProtocolManagement* pManager, CMessagingConnectionContext* pContext,
                     const SMaintenanceMessage& Message);
    ~CPublishFileTask() override;
    CPublishFileTask(const CPublishFileTask&) = delete;
    CPublishFileTask& operator=(const CPublishFileTask&) = delete;

    // False when the bytes could not be kept (out of memory): the task is then deleted unscheduled.
    bool IsReady() const { return m_bReady; }

    void Run(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2, bool* pbAgain) override;
    void OnAborted(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2) override;

private:
    void TaskAction();

    CMessagingProtocolManagement* m_pManager;
    CStickyPtr<CMessagingConnectionContext> m_Context;
    SMaintenanceMessage m_Message;
    std::unique_ptr<uint8_t[]> m_pData;
    int32_t m_iDataSize = 0;
    bool m_bComplete = false;
    bool m_bReady = true;
};

} // namespace tvx
