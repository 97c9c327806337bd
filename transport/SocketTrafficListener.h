// The object behind ISocketTrafficListener: owns the socket handlers manager and lets the
// connections provider register and remove socket handlers.
//
// Contract: not reference counted; its owner deletes it after every socket object is gone.
//
// Threads: Wait from any number of polling threads; AddHandler, RemoveHandler and WakeHandler from
// any thread.
#pragma once

#include "transport/SocketHandlersManager.h"

namespace tvx
{

class CSocketTrafficListener : public ISocketTrafficListener
{
public:
    CSocketTrafficListener();
    ~CSocketTrafficListener() override;
    CSocketTrafficListener(const CSocketTrafficListener&) = delete;
    CSocketTrafficListener& operator=(const CSocketTrafficListener&) = delete;

    int Wait(uint32_t uiMilliseconds) override;
    int WaitMicroseconds(uint64_t uiMicroseconds) override;
    uint64_t TakePollTime() override;
    void WakePolls() override;

    void AddHandler(ISocketTrafficHandler* pHandler);
    void RemoveHandler(ISocketTrafficHandler* pHandler);
    void WakeHandler(ISocketTrafficHandler* pHandler);
    size_t GetHandlerCount();

private:
    CSocketHandlersManager* m_pManager;
};

} // namespace tvx
