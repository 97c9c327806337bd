// CHostAddressResolution: the engine's own IPv4 name resolver. A dotted address is its own answer;
// otherwise the hosts file is searched, then a name without a dot is asked for by NetBIOS name
// queries (broadcast, UDP 137) and a name with a dot by DNS A queries to the interface's DNS
// servers (UDP 53). Answers arrive on the resolver's own datagram listener and are reported once
// to the IAddressResolutionHandler given with the request.
//
// Contract: Resolve returns true when the address is known at once (written to the address out
// when given) and never calls the handler for it; otherwise it remembers the handler and returns
// false. Asking again for the same name within the re-query interval (3 s) only reports the state;
// later it sends new queries. Every query carries a fresh random transaction id, and an answer
// counts only when it carries the id of a query this resolver sent to that server's port (for
// NetBIOS, to the NetBIOS port) for the name being looked up, in this round or an earlier one
// (slow servers answer late): anything else is ignored. The cache holds the last name resolved by
// the network; a hosts-file answer never replaces it. Disconnect forgets the handler and the
// queries under way, so no answer reaches the handler after it. Names whose DNS form does not fit the
// query buffer, or with an empty or over-long label, are refused with erBadServerAddress (1).
// Result codes are those of EResult; the answer-side codes stay for the next Resolve of the name.
//
// Threads: Resolve from the owner's thread, ParsePacket from a polling thread; the resolver's lock
// keeps them apart, and the handler is called without it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/StickyPtr.h"
#include "foundation/Stopwatch.h"
#include "transport/PacketParser.h"
#include "transport/PacketsReceiver.h"

namespace tvx
{

class IAddressResolutionHandler;
class INetworkConnectionsProvider;

class CHostAddressResolution : public IPacketParser, public IDisconnectable
{
public:
    enum EResult : int32_t
    {
        erResolved = 0,
        erBadServerAddress = 1,
        erNotSentWhole = 4,
        erExamining = 5,
        erEmptyDatagram = 8,
        erAnswerTooShort = 9,
        erNotUsable = 10,
        erNoAnswers = 11,
        erCannotParse = 14,
        erNoProvider = 15,
        erNoListener = 16,
        erNoSender = 17,
        erWaiting = 18,
        erNothingYet = 19,
        erNoDnsServer = 20,
    };
    enum ERequesterKind : int32_t
    {
        erkTcpConnection = 1,
        erkDatagramUser = 2,
    };

    static constexpr int QUERY_BUFFER_BYTES = 272;
    static constexpr uint64_t REQUERY_MICROSECONDS = 3000000;
    static constexpr int DEFAULT_DNS_PORT = 53;
    static constexpr int DEFAULT_NETBIOS_PORT = 137;
    static constexpr int MAXIMUM_NAME_POINTERS = 10;
    static constexpr int MAXIMUM_NAME_CHARACTERS = 255;
    // Queries of earlier rounds of one name whose answers still count.
    static constexpr size_t MAXIMUM_PENDING_QUERIES = 32;

    CHostAddressResolution();
    ~CHostAddressResolution() override;
    CHostAddressResolution(const CHostAddressResolution&) = delete;
    CHostAddressResolution& operator=(const CHostAddressResolution&) = delete;

    // A new resolver (count 0, the caller takes the first reference) for a requester bound to the
    // local address and interface name (either empty for any).
    static CHostAddressResolution* Create(int32_t iRequesterKind, INetworkConnectionsProvider* pProvider,
                                          const char* szLocalAddress, const wchar_t* wszInterfaceName);

    // The server ports for the whole process (tests run their servers on ports of their own).
    static void SetDnsServerPort(int iPort);
    static int GetDnsServerPort();
    static void SetNetBiosPort(int iPort);
    static int GetNetBiosPort();

    void SetLocalAddress(const char* szAddress);
    void SetInterfaceName(const wchar_t* wszName);
    void SetRequesterKind(int32_t iKind);
    void SetProvider(INetworkConnectionsProvider* pProvider);
    // How long a pending lookup only reports its state before it is asked again.
    void SetRequeryInterval(uint64_t uiMicroseconds);

    bool Resolve(const char* szHost, int iPort, uint32_t* puiAddress, IAddressResolutionHandler* pHandler);
    int32_t GetResult();
    std::string GetResolvedAddressText();
    int32_t GetRequesterKind();
    // Raw time since the queries were last sent.
    uint64_t GetLookupElapsedMicroseconds();
    // The address the network gave for szHost, when that is the name last looked up and it has
    // resolved; an owner checks a late report with it.
    bool GetAnswerFor(const char* szHost, uint32_t* puiAddress, std::string* pText);

    // IPacketParser
    void ParsePacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                     const char* szSenderAddress, int iSenderPort, uint8_t* pData, int iLength,
                     IReturnablePacket* pPacket) override;
    IReturnablePacket* AllocatePacketBuffer(uint8_t** ppData, int* piSize) override;
    // IDisconnectable
    void Disconnect() override;

    // The query layouts, for the sending path and for tests: the query length, or -1 when the name
    // cannot be written into the buffer.
    static int BuildDnsQuery(const char* szName, uint16_t uiTransactionId, uint8_t* pBuffer, int iSize);
    static int BuildNetBiosQuery(const char* szName, uint16_t uiTransactionId, uint8_t* pBuffer, int iSize);
    // A name starting at iOffset of the datagram: the bytes it takes there, or -1 when it cannot be
    // read (past the end, a bad pointer, too many pointers, too long).
    static int ReadDnsName(const uint8_t* pData, int iLength, int iOffset, std::string* pName);
    static int ReadNetBiosName(const uint8_t* pData, int iLength, int iOffset, std::string* pName);
    // Examines an answer whose id and sender were accepted: erResolved with the address (network
    // order), or the code of what is wrong with it.
    static int32_t ExamineAnswer(const uint8_t* pData, int iLength, bool bNetBios, uint32_t* puiAddress);
    // The address of the first IPv4 line of the hosts text that names szHost (case-sensitive).
    static bool FindHostInHostsText(const std::string& Text, const char* szHost, std::string* pAddress);

private:
    struct SPendingQuery
    {
        uint32_t m_uiServer; // network order; for NetBIOS the broadcast target
        int m_iPort;
        uint16_t m_uiTransactionId;
        bool m_bNetBios;
    };

    // With the lock held.
    int32_t LookUp(const char* szHost, uint32_t* puiAddress);
    int32_t LookUpByDns(const char* szHost);
    int32_t LookUpByNetBios(const char* szHost);
    int32_t SendQuery(const char* szHost, const char* szServer, int iPort, bool bNetBios);
    bool IsExpectedAnswer(const char* szSenderAddress, int iSenderPort, uint16_t uiTransactionId,
                          bool bNetBios);
    void DropListener();

    CMutualExclusion m_Lock;
    std::string m_LocalAddress;
    std::string m_LastHostName;
    std::string m_ResolvedAddressText;
    std::wstring m_InterfaceName;
    INetworkConnectionsProvider* m_pProvider = nullptr;
    CStickyPtr<IPacketsReceiver> m_Listener;
    IAddressResolutionHandler* m_pHandler = nullptr;
    CStopwatch m_LookupStopwatch;
    uint8_t m_QueryBuffer[QUERY_BUFFER_BYTES] = {};
    int32_t m_iRequesterKind = 0;
    int32_t m_iResult = erNothingYet;
    uint32_t m_uiAddress = 0;
    uint64_t m_uiRequeryMicroseconds = REQUERY_MICROSECONDS;
    std::vector<SPendingQuery> m_PendingQueries;
};

} // namespace tvx
