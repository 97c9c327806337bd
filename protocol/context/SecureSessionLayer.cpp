/*
 * Adapts a CSecureInternetConnection to the layer interface by delegation. The constructor creates
 * the connection that the other calls work on, SetConnection gives it the transport and reader to
 * run over, and Send, Receive and the state queries hand back its results unchanged. The layer has
 * no buffer, flag or lock of its own, so queue lengths, addresses and return codes are those of
 * the held connection.
 */
#include "protocol/context/SecureSessionLayer.h"

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "security/SecureInternetConnection.h"

namespace tvx
{

CSecureSessionLayer::CSecureSessionLayer()
    : m_Connection(new AutoDeleteThreadObjectImpl<CSecureInternetConnection>())
{
}

// Defaulted here and not in the header, which only forward-declares CSecureInternetConnection; the
// member is destroyed where the full type is known.
CSecureSessionLayer::~CSecureSessionLayer() = default;

void CSecureSessionLayer::SetConnection(IConnection* pInner, CBufferedConnectionReader* pReader)
{
    m_Connection->SetConnection(pInner, pReader);
}

void CSecureSessionLayer::SetLogger(ILogger* pLogger)
{
    m_Connection->SetLogger(pLogger);
}

void CSecureSessionLayer::ResetSession()
{
    m_Connection->ResetSession();
}

void CSecureSessionLayer::GetDescription(std::string& Description)
{
    // A fixed text, assigned without asking the connection, so it is the same before and after a
    // handshake and replaces whatever the string held.
    Description = "Random XOR";
}

void CSecureSessionLayer::Disconnect()
{
    m_Connection->Disconnect();
}

int CSecureSessionLayer::GetCurrentWriteQueueLength()
{
    return m_Connection->GetCurrentWriteQueueLength();
}

int CSecureSessionLayer::Send(const void* pData, int iLength, IDataTransportHandler* pHandler)
{
    return m_Connection->Send(pData, iLength, pHandler);
}

int CSecureSessionLayer::Receive(void* pDestination, int iCapacity)
{
    return m_Connection->Receive(pDestination, iCapacity);
}

int CSecureSessionLayer::GetConnectionState()
{
    return m_Connection->GetConnectionState();
}

int CSecureSessionLayer::Reconnect()
{
    return m_Connection->Reconnect();
}

int CSecureSessionLayer::GetReadQueueState()
{
    return m_Connection->GetReadQueueState();
}

int CSecureSessionLayer::GetAvailableReadQueueLength()
{
    return m_Connection->GetAvailableReadQueueLength();
}

int CSecureSessionLayer::GetAvailableWriteQueueLength()
{
    return m_Connection->GetAvailableWriteQueueLength();
}

int CSecureSessionLayer::GetMaximumWriteQueueLength()
{
    return m_Connection->GetMaximumWriteQueueLength();
}

uint64_t CSecureSessionLayer::GetOldestQueuedDataTime()
{
    return m_Connection->GetOldestQueuedDataTime();
}

// No copy is made here: how long the returned text stays valid is decided by the held connection,
// not by the layer.
const char* CSecureSessionLayer::GetLocalAddress()
{
    return m_Connection->GetLocalAddress();
}

int CSecureSessionLayer::GetLocalPort()
{
    return m_Connection->GetLocalPort();
}

void CSecureSessionLayer::SetLocalAddress(const char* szAddress)
{
    m_Connection->SetLocalAddress(szAddress);
}

void CSecureSessionLayer::SetInterfaceName(const wchar_t* wszName)
{
    m_Connection->SetInterfaceName(wszName);
}

bool CSecureSessionLayer::Connect(const char* szHost, bool bNameResolutionAllowed, int iPort,
                                  IConnectionProtocolManagement* pProtocolManager)
{
    return m_Connection->Connect(szHost, bNameResolutionAllowed, iPort, pProtocolManager);
}

bool CSecureSessionLayer::HasReceiveTimeoutElapsed(int64_t iMicroseconds)
{
    return m_Connection->HasReceiveTimeoutElapsed(iMicroseconds);
}

} // namespace tvx
