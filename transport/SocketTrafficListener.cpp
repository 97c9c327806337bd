/*
 * Passes the listener's calls straight to one CSocketHandlersManager, which is made in the
 * constructor and deleted in the destructor. Nothing is checked, locked or translated on the way,
 * so return values and thread rules are the manager's own.
 */
#include "transport/SocketTrafficListener.h"

namespace tvx
{

CSocketTrafficListener::CSocketTrafficListener()
    : m_pManager(new CSocketHandlersManager())
{
}

CSocketTrafficListener::~CSocketTrafficListener()
{
    // No thread may still be inside Wait or another forwarded call by now, since they all work on
    // this object.
    delete m_pManager;
}

int CSocketTrafficListener::Wait(uint32_t uiMilliseconds)
{
    return m_pManager->Wait(uiMilliseconds);
}

int CSocketTrafficListener::WaitMicroseconds(uint64_t uiMicroseconds)
{
    return m_pManager->WaitMicroseconds(uiMicroseconds);
}

uint64_t CSocketTrafficListener::TakePollTime()
{
    return m_pManager->TakePollTime();
}

void CSocketTrafficListener::AddHandler(ISocketTrafficHandler* pHandler)
{
    m_pManager->AddHandler(pHandler);
}

void CSocketTrafficListener::RemoveHandler(ISocketTrafficHandler* pHandler)
{
    m_pManager->RemoveHandler(pHandler);
}

void CSocketTrafficListener::WakePolls()
{
    m_pManager->WakePolls();
}

void CSocketTrafficListener::WakeHandler(ISocketTrafficHandler* pHandler)
{
    m_pManager->WakeHandler(pHandler);
}

size_t CSocketTrafficListener::GetHandlerCount()
{
    return m_pManager->GetHandlerCount();
}

} // namespace tvx
