// An outside TLS server for the client role's tests: openssl s_server (or gnutls-serv) started on
// a loopback port of its own choosing, serving one conversation and answering each line it receives
// (s_server -rev reverses it, gnutls-serv --echo repeats it). Every run is bounded by timeout(1).
//
// Threads: one test thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/AutoDeleteSimpleObjectImpl.h"
#include "tests/security/SocketConnection.h"

namespace tvx::test
{

// A socket connection that keeps every byte sent and counts the session's reconnections.
class CRecordingSocket : public CSocketConnection
{
public:
    using CSocketConnection::CSocketConnection;
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override
    {
        m_sSent.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
        return CSocketConnection::Send(pData, iLength, pHandler);
    }
    int Reconnect() override
    {
        ++m_iReconnects;
        return errCannotReopen;
    }

    // The content types of the records sent, in order; a plain alert's two bytes in m_sAlerts.
    std::string RecordTypes(std::string* psPlainAlerts = nullptr) const
    {
        std::string sTypes;
        for (size_t n = 0; n + 5 <= m_sSent.size();)
        {
            const size_t nLength =
                (static_cast<uint8_t>(m_sSent[n + 3]) << 8) | static_cast<uint8_t>(m_sSent[n + 4]);
            sTypes += static_cast<char>(m_sSent[n]);
            if (m_sSent[n] == 21 && nLength == 2 && psPlainAlerts != nullptr && n + 7 <= m_sSent.size())
                psPlainAlerts->append(m_sSent, n + 5, 2);
            n += 5 + nLength;
        }
        return sTypes;
    }

    std::string m_sSent;
    int m_iReconnects = 0;
};

using CRecordingSocketObject = AutoDeleteSimpleObjectImpl<CRecordingSocket>;

class CTlsServerProcess
{
public:
    CTlsServerProcess() = default;
    CTlsServerProcess(const CTlsServerProcess&) = delete;
    CTlsServerProcess& operator=(const CTlsServerProcess&) = delete;
    ~CTlsServerProcess()
    {
        Stop();
        Finish();
    }

    // Starts "openssl s_server <options>" and waits for its port; false when it did not start.
    bool StartOpenssl(const std::string& sOptions)
    {
        return Start("timeout 60 openssl s_server -accept 127.0.0.1:0 -naccept 1 -rev " + sOptions,
                     "ACCEPT 127.0.0.1:");
    }
    // Starts gnutls-serv on a port found free just before (gnutls-serv cannot pick its own).
    bool StartGnutls(const std::string& sOptions)
    {
        const int iSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in Address = {};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nSize = sizeof(Address);
        bind(iSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address));
        getsockname(iSocket, reinterpret_cast<sockaddr*>(&Address), &nSize);
        close(iSocket);
        m_iPort = ntohs(Address.sin_port);
        return Start("timeout 60 gnutls-serv --echo --noticket --port " + std::to_string(m_iPort) + " " +
                         sOptions,
                     "Echo Server listening");
    }

    // A connected socket to the server (-1 when none).
    int ConnectSocket()
    {
        sockaddr_in Address = {};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Address.sin_port = htons(static_cast<uint16_t>(m_iPort));
        // gnutls-serv says it listens just before it does: a few tries, 100 ms apart.
        for (int i = 0; i < 50; ++i)
        {
            const int iSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(iSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0)
                return iSocket;
            close(iSocket);
            usleep(100000);
        }
        return -1;
    }

    // Ends the server (gnutls-serv serves until stopped).
    void Stop()
    {
        if (m_pOutput != nullptr && m_iPid > 0)
            kill(m_iPid, SIGTERM);
    }

    // Waits for the server to end (s_server serves one conversation) and gives all it printed.
    std::string Finish()
    {
        if (m_pOutput != nullptr)
        {
            char szLine[1024];
            while (fgets(szLine, sizeof(szLine), m_pOutput) != nullptr)
                m_sOutput += szLine;
            pclose(m_pOutput);
            m_pOutput = nullptr;
        }
        return m_sOutput;
    }

    int m_iPort = 0;

private:
    bool Start(const std::string& sCommand, const std::string& sReady)
    {
        // The shell becomes timeout(1), whose process id it prints first.
        m_pOutput = popen(("echo PID $$; exec " + sCommand + " </dev/null 2>&1").c_str(), "r");
        char szLine[1024];
        while (m_pOutput != nullptr && fgets(szLine, sizeof(szLine), m_pOutput) != nullptr)
        {
            m_sOutput += szLine;
            const std::string sLine = szLine;
            if (sLine.rfind("PID ", 0) == 0 && m_iPid == 0)
                m_iPid = atoi(sLine.c_str() + 4);
            const size_t n = sLine.find(sReady);
            if (n == std::string::npos)
                continue;
            if (m_iPort == 0)
                m_iPort = atoi(sLine.c_str() + n + sReady.size());
            return m_iPort > 0;
        }
        return false;
    }

    FILE* m_pOutput = nullptr;
    std::string m_sOutput;
    int m_iPid = 0;
};

} // namespace tvx::test
