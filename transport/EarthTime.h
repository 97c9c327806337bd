// CEarthTime: learns the global ("earth") time from an SNTP server without touching the system
// clock. It keeps one worker (CETInterface) per local address of each connections provider; each
// valid answer gives the server's time at the middle of the exchange and the local clock's time at
// the same moment, which go to the attached probes.
//
// Contract: made as AutoDeleteThreadObjectImpl<CEarthTime>. New local addresses start a round of
// queries at once while the clock is not synchronised; SendTimeQueries starts one through every
// worker, and ContinueTimeQueries (once a second) asks the rest of each round. The first answer of
// a round synchronises the clock; a later one of the same round replaces the pair only when its
// round trip is shorter (its times are surer), so that a machine busy at one exchange does not
// leave the local time milliseconds off for the hour. An answer
// counts only when it comes from the address and port the worker asked (port 123 unless set
// otherwise), is at least 48 bytes long, is in server or broadcast mode and is one a client may
// believe: no alarm (leap indicator 3), a stratum of 1 to 15 (0 is a kiss-o'-death or an
// unspecified server, 16 an unsynchronised one) and a transmit time that is set. The server time is
// receive + (transmit - receive) / 2 in NTP 32.32 form; the local time is the system time minus
// half the round trip. Nothing here sets the clock. The server is pool.ntp.org unless the
// process's TVX_TIME_SERVER setting (environment, "host" or "host:port") names another; tests and
// the run script name a loopback address with it, so that nothing they start queries a name
// server or a time server beyond the machine.
//
// Threads: all calls on polling threads (and the thread that reports addresses first); the
// object's lock keeps them apart and is not held while the probes are told.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/MutualExclusion.h"
#include "foundation/StickyPtr.h"
#include "transport/NetworkAddressChangesListener.h"
#include "transport/PacketParser.h"

namespace tvx
{

class CETInterface;
class IGlobalTimeProbe;
class ILogger;
class ITimestampSyncProbe;

class CEarthTime : public IPacketParser, public INetworkAddressChangesListener
{
public:
    static constexpr const char* DEFAULT_SERVER_HOST_NAME = "pool.ntp.org";
    static constexpr int DEFAULT_SERVER_PORT = 123;
    // The environment setting that replaces the default server.
    static constexpr const char* SERVER_SETTING = "TVX_TIME_SERVER";
    static constexpr int MINIMUM_ANSWER_BYTES = 48;
    // Seconds from 1900 to 1970 subtracted modulo 2^32.
    static constexpr uint32_t NTP_TO_UNIX_SECONDS = 2085978496u;

    CEarthTime();
    ~CEarthTime() override;

    // Whether an answer's bytes give a time that may be believed (length, mode, leap indicator,
    // stratum, transmit time).
    static bool IsUsableAnswer(const uint8_t* pData, int iLength);
    CEarthTime(const CEarthTime&) = delete;
    CEarthTime& operator=(const CEarthTime&) = delete;

    void SetLogger(ILogger* pLogger);
    void SetTimestampSyncProbe(ITimestampSyncProbe* pProbe);
    void SetGlobalTimeProbe(IGlobalTimeProbe* pProbe);
    // The SNTP server; workers made later use it, and existing ones from their next query.
    void SetServerHostName(const char* szHostName);
    void SetServerPort(int iPort);

    void SendTimeQueries();
    void ContinueTimeQueries();
    // Takes a reference pair learnt without a query (server time in NTP 32.32 form, local
    // microseconds since 1601 at the same instant), as a valid answer gives it: the clock counts
    // as synchronised and the probes are told. For tests of the assembled engine, which cannot
    // reach an SNTP server.
    void TakeTimeReference(uint64_t uiServerTime, uint64_t uiLocalTime);
    bool IsSynchronised();
    bool IsAnswerReceived();
    uint64_t GetServerTime();
    uint64_t GetLocalTime();
    size_t GetWorkerCount();

    // IDisconnectable, INetworkAddressChangesListener
    void Disconnect() override;
    void HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                                 int32_t iOrder, int32_t iPriority, const char* szLocalAddress) override;
    void HandleLocalAddressList(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                                int32_t iOrder, int32_t iPriority, const char* szLocalAddress) override;
    // IPacketParser
    void ParsePacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                     const char* szSenderAddress, int iSenderPort, uint8_t* pData, int iLength,
                     IReturnablePacket* pPacket) override;
    IReturnablePacket* AllocatePacketBuffer(uint8_t** ppData, int* piSize) override;

    // The middle of the exchange: receive + (transmit - receive) / 2, without overflow.
    static uint64_t ComputeServerTime(uint64_t uiReceive, uint64_t uiTransmit);
    // The NTP seconds of a timestamp as seconds since 1970 (the high half is 0).
    static int64_t NtpToUnixSeconds(uint64_t uiNtpTime);

    // The worker's lock, taken around its resolution reports.
    CMutualExclusion& GetLock() { return m_Lock; }

private:
    CETInterface* FindWorker(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                             const char* szLocalAddress);
    void LogAnswer(const CETInterface& Worker, uint64_t uiRoundTrip, uint64_t uiReceive, uint64_t uiTransmit);
    // Under the lock: keeps the pair and gives the probes to tell once the lock is released.
    void KeepReference(uint64_t uiServerTime, uint64_t uiLocalTime, ITimestampSyncProbe*& pSyncProbe,
                       IGlobalTimeProbe*& pGlobalProbe);
    static void TellProbes(ITimestampSyncProbe* pSyncProbe, IGlobalTimeProbe* pGlobalProbe,
                           int64_t iGlobalSeconds, uint64_t uiServerTime, uint64_t uiLocalTime);

    CMutualExclusion m_Lock;
    std::vector<CETInterface*> m_Workers;
    CStickyPtr<ILogger> m_Logger;
    ITimestampSyncProbe* m_pTimestampSyncProbe = nullptr;
    IGlobalTimeProbe* m_pGlobalTimeProbe = nullptr;
    uint64_t m_uiServerTime = 0;
    uint64_t m_uiLocalTime = 0;
    std::string m_ServerHostName = DEFAULT_SERVER_HOST_NAME;
    int m_iServerPort = DEFAULT_SERVER_PORT;
    bool m_bAnswerReceived = false;
    bool m_bSynchronised = false;
};

// value x 1,000,000 / 2^32, truncated toward zero.
int64_t NtpTimeToMicroseconds(int64_t iNtpTime);

} // namespace tvx
