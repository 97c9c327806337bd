// A connection for tests over one connected socket: Send writes the whole block (waiting for room),
// Receive takes what is there without waiting, and the read-queue state says whether bytes wait.
// The socket is closed with the object.
//
// Threads: one test thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "transport/InternetConnection.h"

namespace tvx::test
{

class CSocketConnection : public IInternetConnection
{
public:
    explicit CSocketConnection(int iSocket)
        : m_iSocket(iSocket)
    {
    }
    ~CSocketConnection() override
    {
        if (m_iSocket >= 0)
            close(m_iSocket);
    }

    void Disconnect() override { shutdown(m_iSocket, SHUT_RDWR); }
    int GetCurrentWriteQueueLength() override { return 0; }
    int Send(const void* pData, int iLength, IDataTransportHandler*) override
    {
        const char* p = static_cast<const char*>(pData);
        int iSent = 0;
        while (iSent < iLength)
        {
            const ssize_t n =
                ::send(m_iSocket, p + iSent, static_cast<size_t>(iLength - iSent), MSG_NOSIGNAL);
            if (n <= 0 && errno != EINTR)
                return 0;
            iSent += n > 0 ? static_cast<int>(n) : 0;
        }
        ++m_iBlocksSent;
        return iLength;
    }
    int Receive(void* pDestination, int iCapacity) override
    {
        const ssize_t n = ::recv(m_iSocket, pDestination, static_cast<size_t>(iCapacity), MSG_DONTWAIT);
        return n > 0 ? static_cast<int>(n) : 0;
    }
    int GetConnectionState() override { return ecsOpen; }
    int Reconnect() override { return errCannotReopen; }
    int GetReadQueueState() override
    {
        char by;
        const ssize_t n = ::recv(m_iSocket, &by, 1, MSG_DONTWAIT | MSG_PEEK);
        if (n > 0)
            return erqsOpenDataSignalled;
        return n == 0 ? erqsClosed : erqsOpenNothingSignalled;
    }
    int GetAvailableReadQueueLength() override
    {
        return GetReadQueueState() == erqsOpenDataSignalled ? 1 : 0;
    }
    int GetAvailableWriteQueueLength() override { return 1 << 20; }
    int GetMaximumWriteQueueLength() override { return 1 << 20; }
    uint64_t GetOldestQueuedDataTime() override { return 0; }
    const char* GetLocalAddress() override { return "127.0.0.1"; }
    int GetLocalPort() override { return 0; }
    void SetLocalAddress(const char*) override {}
    void SetInterfaceName(const wchar_t*) override {}
    bool Connect(const char*, bool, int, IConnectionProtocolManagement*) override { return false; }
    bool HasReceiveTimeoutElapsed(int64_t) override { return false; }

    // Waits up to iMilliseconds for bytes to read.
    void WaitReadable(int iMilliseconds)
    {
        pollfd Poll{m_iSocket, POLLIN, 0};
        ::poll(&Poll, 1, iMilliseconds);
    }

    int m_iBlocksSent = 0;

private:
    int m_iSocket;
};

} // namespace tvx::test
