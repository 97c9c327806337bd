// CETInterface: one SNTP worker of the earth-time object, bound to one connections provider,
// interface name and local address, so that a time query leaves through that interface. It
// resolves the server's host name with a resolver of its own, sends one 48-byte client request
// from a listener of its own and times the transaction.
//
// Contract: StartQuery begins a round: it restarts the transaction and sends the request as soon as
// the server's address is known (at once, or from HandleAddressResolution). ContinueRound, called
// once a second, asks again QUERY_SPACING_SECONDS after an answered request until the round has
// asked QUERIES_PER_ROUND times; a request left unanswered ends the round (a late answer could not
// be told from the next one's). TakeRoundTrip says whether an answer's round trip is the round's
// shortest so far: that answer's times are the surest, since the local time of an exchange is only
// known to within half its round trip (a busy machine that reads an answer late lengthens it). The resolver,
// listener and sender are made at the first query and kept until Disconnect. Answers are given to the owner's
// parser (the earth-time object), which finds the worker again by its key.
//
// Threads: used under the earth-time object's lock; HandleAddressResolution comes on a polling
// thread and the owner takes its lock around it.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/StickyPtr.h"
#include "foundation/Stopwatch.h"
#include "transport/AddressResolutionHandler.h"
#include "transport/PacketsReceiver.h"
#include "transport/PacketsSender.h"

namespace tvx
{

class CEarthTime;
class CHostAddressResolution;
class INetworkConnectionsProvider;

class CETInterface : public IAddressResolutionHandler
{
public:
    static constexpr int REQUEST_BYTES = 48;
    static constexpr int QUERIES_PER_ROUND = 4;
    static constexpr int QUERY_SPACING_SECONDS = 2;

    CETInterface(CEarthTime* pOwner, INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                 const char* szLocalAddress);
    ~CETInterface() override;
    CETInterface(const CETInterface&) = delete;
    CETInterface& operator=(const CETInterface&) = delete;

    bool Matches(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                 const char* szLocalAddress) const;
    void SetServer(const std::string& HostName, int iPort);
    void StartQuery();
    void ContinueRound();
    void Disconnect();

    // IAddressResolutionHandler
    void HandleAddressResolution(const char* szAddress, const uint32_t* puiAddress) override;

    // For the owner's answer handling.
    bool IsFromServer(const char* szSenderAddress, int iSenderPort) const;
    // Stops the transaction stopwatch and gives its elapsed microseconds.
    uint64_t StopTransaction();
    // Notes an answer's round trip; true when it is the shortest of the round so far.
    bool TakeRoundTrip(uint64_t uiRoundTrip);
    void SetAnswerReceived() { m_bAnswerReceived = true; }
    void SetSynchronised() { m_bSynchronised = true; }
    bool IsRequestSent() const { return m_bRequestSent; }
    bool IsAnswerReceived() const { return m_bAnswerReceived; }
    bool IsSynchronised() const { return m_bSynchronised; }
    const std::string& GetServerAddress() const { return m_ServerAddress; }
    const std::string& GetLocalAddress() const { return m_LocalAddress; }
    const std::wstring& GetInterfaceName() const { return m_InterfaceName; }
    INetworkConnectionsProvider* GetProvider() const { return m_pProvider; }

private:
    void SendRequest();

    std::string m_ServerHostName;
    std::string m_LocalAddress;
    std::string m_ServerAddress;
    std::wstring m_InterfaceName;
    INetworkConnectionsProvider* m_pProvider;
    CStickyPtr<IPacketsReceiver> m_Listener;
    CStickyPtr<IPacketsSender> m_Sender;
    CStickyPtr<CHostAddressResolution> m_Resolver;
    CEarthTime* m_pOwner;
    int m_iServerPort = 0;
    bool m_bRequestSent = false;
    bool m_bAnswerReceived = false;
    bool m_bSynchronised = false;
    // The round: requests still to send, whether the last one awaits its answer, whole seconds
    // since it left, and the shortest round trip answered.
    int m_iQueriesLeft = 0;
    bool m_bAwaitingAnswer = false;
    int m_iSecondsSinceRequest = 0;
    uint64_t m_uiBestRoundTrip = UINT64_MAX;
    CStopwatch m_TransactionStopwatch;
};

} // namespace tvx
