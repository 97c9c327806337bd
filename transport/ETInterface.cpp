/*
 * Runs one worker's rounds of time queries over UDP: name resolution, then a request, then up to
 * three more requests paced by the owner's ticks. StartQuery and the resolver's callback both end
 * in SendRequest, which makes whatever listener or sender is lacking and marks an answer as
 * awaited. TakeRoundTrip clears that mark, and only then can ContinueRound send again. The round's
 * counters and flags are shared by these methods, so the owner's lock has to cover them.
 */
#include "transport/ETInterface.h"

#include <cstring>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "transport/DatagramsListener.h"
#include "transport/EarthTime.h"
#include "transport/HostAddressResolution.h"
#include "transport/NetworkConnectionsProvider.h"

namespace tvx
{

CETInterface::CETInterface(CEarthTime* pOwner, INetworkConnectionsProvider* pProvider,
                           const wchar_t* wszInterfaceName, const char* szLocalAddress)
    : m_LocalAddress(szLocalAddress ? szLocalAddress : "")
    , m_InterfaceName(wszInterfaceName ? wszInterfaceName : L"")
    , m_pProvider(pProvider)
    , m_pOwner(pOwner)
{
}

CETInterface::~CETInterface()
{
    Disconnect();
}

bool CETInterface::Matches(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                           const char* szLocalAddress) const
{
    // Null counts as empty here just as in the constructor, so a worker made with null names
    // matches a later lookup with null or empty ones.
    return pProvider == m_pProvider && m_InterfaceName == (wszInterfaceName ? wszInterfaceName : L"") &&
           m_LocalAddress == (szLocalAddress ? szLocalAddress : "");
}

void CETInterface::SetServer(const std::string& HostName, int iPort)
{
    m_ServerHostName = HostName;
    m_iServerPort = iPort;
}

// Each member is tested and then cleared, so a second call does nothing, and a later StartQuery
// makes them afresh.
void CETInterface::Disconnect()
{
    TVX_STATE_SCOPE("ETI::Disc");
    if (m_Sender)
        m_Sender->Disconnect();
    m_Sender = nullptr;
    if (m_Listener)
        m_Listener->Disconnect();
    m_Listener = nullptr;
    if (m_Resolver)
        m_Resolver->Disconnect();
    m_Resolver = nullptr;
}

void CETInterface::StartQuery()
{
    TVX_STATE_SCOPE("ETI::STQ");
    m_iQueriesLeft = QUERIES_PER_ROUND - 1;
    // The highest value stands for no answer yet, so the first measured round trip becomes the
    // best.
    m_uiBestRoundTrip = UINT64_MAX;
    if (!m_Resolver)
    {
        m_Resolver = CHostAddressResolution::Create(CHostAddressResolution::erkDatagramUser, m_pProvider,
                                                    m_LocalAddress.c_str(), m_InterfaceName.c_str());
    }
    m_TransactionStopwatch.Start();
    uint32_t uiAddress = 0;
    if (m_Resolver->Resolve(m_ServerHostName.c_str(), m_iServerPort, &uiAddress, this))
    {
        m_ServerAddress = m_Resolver->GetResolvedAddressText();
        SendRequest();
    }
}

void CETInterface::HandleAddressResolution(const char* szAddress, const uint32_t*)
{
    TVX_STATE_SCOPE("ETI::HAR");
    CMutualExclusionLock Lock(m_pOwner->GetLock());
    m_ServerAddress = szAddress ? szAddress : "";
    SendRequest();
}

void CETInterface::SendRequest()
{
    if (!m_pProvider || m_ServerAddress.empty())
        return;
    // A listener that could not start again is replaced, and its sender with it.
    bool bRenewed = false;
    if (!CDatagramsListener::EnsureOpen(m_Listener, m_pProvider, m_InterfaceName.c_str(),
                                        m_LocalAddress.c_str(), m_pOwner, &bRenewed))
        return;
    if (bRenewed)
        m_Sender = nullptr;
    if (!m_Sender)
    {
        m_Sender = m_Listener->CreateSender();
        if (!m_Sender)
            return;
    }
    m_Sender->SetTarget(m_ServerAddress.c_str(), false, false, m_iServerPort);
    uint8_t Request[REQUEST_BYTES] = {};
    Request[0] = 0x23; // leap indicator 0, version 4, mode 3 (client)
    m_TransactionStopwatch.Start();
    // Only a positive send result counts; after a failed send no answer is awaited, so
    // ContinueRound may still use the queries left.
    m_bRequestSent = m_Sender->Send(Request, REQUEST_BYTES, nullptr, 0) > 0;
    m_bAwaitingAnswer = m_bRequestSent;
    m_iSecondsSinceRequest = 0;
}

void CETInterface::ContinueRound()
{
    // The counter moves only once the answer is in, because the earlier tests cut the expression
    // short. With a spacing of 2, the first tick after the answer makes it 1 and returns, and the
    // second makes it 2 and sends.
    if (m_iQueriesLeft <= 0 || m_bAwaitingAnswer || ++m_iSecondsSinceRequest < QUERY_SPACING_SECONDS)
        return;
    --m_iQueriesLeft;
    SendRequest();
}

bool CETInterface::IsFromServer(const char* szSenderAddress, int iSenderPort) const
{
    // Addresses are compared as text, so both must be written in the same form.
    return m_bRequestSent && szSenderAddress && !m_ServerAddress.empty() &&
           m_ServerAddress == szSenderAddress && iSenderPort == m_iServerPort;
}

uint64_t CETInterface::StopTransaction()
{
    m_TransactionStopwatch.Stop();
    return m_TransactionStopwatch.GetElapsedMicroseconds();
}

bool CETInterface::TakeRoundTrip(uint64_t uiRoundTrip)
{
    m_bAwaitingAnswer = false;
    // A tie keeps the earlier answer: round trips of 900, 1200, 700 and 700 give true, false, true
    // and false.
    if (uiRoundTrip >= m_uiBestRoundTrip)
        return false;
    m_uiBestRoundTrip = uiRoundTrip;
    return true;
}

} // namespace tvx
