// A connected socket as a TLS session's transport for the handshake benchmarks: Send writes the
// whole block, Receive hands out what one read of the socket gave.
//
// Threads: one benchmark thread.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "transport/InternetConnection.h"

namespace tvx::bench
{

class CSocketTransport : public tvx::IInternetConnection
{
public:
    explicit CSocketTransport(int iSocket)
        : m_iSocket(iSocket)
    {
    }
    ~CSocketTransport() override { close(m_iSocket); }
    void Disconnect() override { shutdown(m_iSocket, SHUT_RDWR); }
    int GetCurrentWriteQueueLength() override { return 0; }
    int Send(const void* pData, int iLength, IDataTransportHandler*) override
    {
        const char* p = static_cast<const char*>(pData);
        int iSent = 0;
        while (iSent < iLength)
        {
            const ssize_t n = ::send(m_iSocket, p + iSent, size_t(iLength - iSent), MSG_NOSIGNAL);
            if (n <= 0)
                return 0;
            iSent += int(n);
        }
        return iLength;
    }
    int Receive(void* pDestination, int iCapacity) override
    {
        Fill();
        const size_t n = std::min(m_Buffered.size(), size_t(std::max(iCapacity, 0)));
        std::memcpy(pDestination, m_Buffered.data(), n);
        m_Buffered.erase(0, n);
        return int(n);
    }
    int GetConnectionState() override { return tvx::ecsOpen; }
    int Reconnect() override { return tvx::errCannotReopen; }
    int GetReadQueueState() override
    {
        Fill();
        if (!m_Buffered.empty())
            return tvx::erqsOpenDataSignalled;
        return m_bClosed ? tvx::erqsClosed : tvx::erqsOpenNothingSignalled;
    }
    int GetAvailableReadQueueLength() override
    {
        Fill();
        return int(m_Buffered.size());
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

    int m_iSocket;

private:
    // One read of what the socket holds, when nothing is buffered: a server reads its socket once
    // per arrival, as the engine's own transport does.
    void Fill()
    {
        if (!m_Buffered.empty() || m_bClosed)
            return;
        char ach[16384];
        const ssize_t n = ::recv(m_iSocket, ach, sizeof(ach), MSG_DONTWAIT);
        if (n > 0)
            m_Buffered.assign(ach, size_t(n));
        else if (n == 0)
            m_bClosed = true;
    }

    std::string m_Buffered;
    bool m_bClosed = false;
};

} // namespace tvx::bench
