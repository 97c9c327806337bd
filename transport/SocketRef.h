// CSocketRef: one socket handle shared by a datagram listener and the senders made from it; the
// socket is closed when the last of them lets go (the reference-counted object is destroyed).
//
// Contract: made as AutoDeleteThreadObjectImpl<CSocketRef> with the handle it takes over.
//
// Threads: any thread may count it; the handle never changes after construction.
#pragma once

#include "foundation/Sticky.h"
#include "transport/net/Socket.h"

namespace tvx
{

class CSocketRef : public virtual ISticky
{
public:
    explicit CSocketRef(SocketHandle Socket = INVALID_SOCKET_HANDLE)
        : m_Socket(Socket)
    {
    }
    ~CSocketRef() override
    {
        if (m_Socket != INVALID_SOCKET_HANDLE)
            CloseSocket(m_Socket);
    }
    CSocketRef(const CSocketRef&) = delete;
    CSocketRef& operator=(const CSocketRef&) = delete;

    SocketHandle GetSocket() const { return m_Socket; }

private:
    const SocketHandle m_Socket;
};

} // namespace tvx
