/*
 * Adapts a CStdSecureSession to the layer interface. Most calls go straight through with their
 * results unchanged, but the layer adds one duty of its own: it makes the session let go of the
 * reader before a new one is set and before the layer is destroyed. SetOption and ResetSession
 * also translate to differently named session calls.
 */
#include "protocol/context/StdSecureSessionLayer.h"

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "security/StdSecureSession.h"

namespace tvx
{

CStdSecureSessionLayer::CStdSecureSessionLayer()
    : m_Connection(new AutoDeleteThreadObjectImpl<CStdSecureSession>())
{
}

CStdSecureSessionLayer::~CStdSecureSessionLayer()
{
    // This body runs before m_Connection is destroyed, so the session has given up the context's
    // reader by the time its own cleanup can start. Moving the release any later would put the
    // context's reader within reach of that cleanup.
    m_Connection->ReleaseReader();
}

void CStdSecureSessionLayer::SetConnection(IConnection* pInner, CBufferedConnectionReader* pReader)
{
    // The reader belongs to the context.
    m_Connection->ReleaseReader();
    // Must follow the release above, since the reader passed here is the one the session keeps
    // using until the next SetConnection or the destructor. Swapping the two calls would drop the
    // new reader at once.
    m_Connection->SetConnection(pInner, pReader);
}

void CStdSecureSessionLayer::SetServerRole(bool bServer)
{
    m_Connection->SetServerRole(bServer);
}

void CStdSecureSessionLayer::SetOption(uint8_t byOption)
{
    // Only zero or non-zero counts: 0 gives false, while 1 and 4 both give true, so separate bits
    // of the option do not reach the session.
    m_Connection->SetHandshakeTrace(byOption != 0);
}

void CStdSecureSessionLayer::SetLogger(ILogger* pLogger)
{
    m_Connection->SetLogger(pLogger);
}

void CStdSecureSessionLayer::ResetSession()
{
    m_Connection->Reset();
}

void CStdSecureSessionLayer::GetDescription(std::string& Description)
{
    // The text comes from the session, so it is looked up on each call and not fixed by the layer.
    m_Connection->GetDescription(Description);
}

void CStdSecureSessionLayer::Disconnect()
{
    m_Connection->Disconnect();
}

int CStdSecureSessionLayer::GetCurrentWriteQueueLength()
{
    return m_Connection->GetCurrentWriteQueueLength();
}

int CStdSecureSessionLayer::Send(const void* pData, int iLength, IDataTransportHandler* pHandler)
{
    return m_Connection->Send(pData, iLength, pHandler);
}

int CStdSecureSessionLayer::Receive(void* pDestination, int iCapacity)
{
    return m_Connection->Receive(pDestination, iCapacity);
}

int CStdSecureSessionLayer::GetConnectionState()
{
    return m_Connection->GetConnectionState();
}

int CStdSecureSessionLayer::Reconnect()
{
    return m_Connection->Reconnect();
}

int CStdSecureSessionLayer::GetReadQueueState()
{
    return m_Connection->GetReadQueueState();
}

int CStdSecureSessionLayer::GetAvailableReadQueueLength()
{
    return m_Connection->GetAvailableReadQueueLength();
}

int CStdSecureSessionLayer::GetAvailableWriteQueueLength()
{
    return m_Connection->GetAvailableWriteQueueLength();
}

int CStdSecureSessionLayer::GetMaximumWriteQueueLength()
{
    return m_Connection->GetMaximumWriteQueueLength();
}

uint64_t CStdSecureSessionLayer::GetOldestQueuedDataTime()
{
    return m_Connection->GetOldestQueuedDataTime();
}

const char* CStdSecureSessionLayer::GetLocalAddress()
{
    return m_Connection->GetLocalAddress();
}

int CStdSecureSessionLayer::GetLocalPort()
{
    return m_Connection->GetLocalPort();
}

void CStdSecureSessionLayer::SetLocalAddress(const char* szAddress)
{
    m_Connection->SetLocalAddress(szAddress);
}

void CStdSecureSessionLayer::SetInterfaceName(const wchar_t* wszName)
{
    m_Connection->SetInterfaceName(wszName);
}

bool CStdSecureSessionLayer::Connect(const char* szHost, bool bNameResolutionAllowed, int iPort,
                                     IConnectionProtocolManagement* pProtocolManager)
{
    return m_Connection->Connect(szHost, bNameResolutionAllowed, iPort, pProtocolManager);
}

bool CStdSecureSessionLayer::HasReceiveTimeoutElapsed(int64_t iMicroseconds)
{
    return m_Connection->HasReceiveTimeoutElapsed(iMicroseconds);
}

} // namespace tvx
