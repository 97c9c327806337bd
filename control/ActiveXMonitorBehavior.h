// CActiveXMonitorBehavior: the control's monitor behaviour, the engine's way back into the
// control: registered with the manager when the control's window is first made, it passes what the
// manager reports about devices to the control's IGeneralEventHandler.
//
// Contract: made only as AutoDeleteThreadObjectImpl<CActiveXMonitorBehavior>; the control holds one
// reference and the manager's handler list another while registered. The event handler is set once,
// right after construction, and must outlive the behaviour's registration (the control's teardown
// stops the polling threads and clears the handler list before the control goes).
//
// Threads: the manager calls it on its polling threads; the control sets it up on its
// user-interface thread before it is registered.
#pragma once

#include <atomic>

#include "manager/MonitorBehaviorBase.h"

namespace tvx
{

class IGeneralEventHandler;

class CActiveXMonitorBehavior : public CMonitorBehaviorBase
{
public:
    CActiveXMonitorBehavior() = default;
    ~CActiveXMonitorBehavior() override = default;

    void SetEventHandler(IGeneralEventHandler* pHandler) { m_pEventHandler.store(pHandler); }
    IGeneralEventHandler* GetEventHandler() const { return m_pEventHandler.load(); }

    // IMonitorHandler: media packets go to the control as they are.
    void HandleMediaPacket(const SMediaPacketDescriptor& Packet) override;

private:
    std::atomic<IGeneralEventHandler*> m_pEventHandler{nullptr};
};

} // namespace tvx
