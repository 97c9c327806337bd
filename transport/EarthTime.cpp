/*
 * Turns SNTP answers into a pair of times, the server's and the local clock's at one instant, and
 * hands that pair to two probes. Address reports create and remove the workers that send the
 * queries. ParsePacket matches each datagram to its worker, checks it, computes the pair and
 * passes it through KeepReference to TellProbes; TakeTimeReference joins the same path at
 * KeepReference. The worker list, server setting, probes and last pair are shared between threads
 * under m_Lock.
 */
#include "transport/EarthTime.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "foundation/ByteOrder.h"
#include "foundation/DateTime.h"
#include "foundation/LogRecord.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/ReturnablePacket.h"
#include "foundation/StateScope.h"
#include "foundation/TextUtilities.h"
#include "foundation/Utf8.h"
#include "transport/ETInterface.h"
#include "transport/PacketsReceiver.h"
#include "transport/TimeProbes.h"

namespace tvx
{

namespace
{

constexpr int MODE_SERVER = 4;
constexpr int MODE_BROADCAST = 5;
constexpr int LEAP_ALARM = 3;
constexpr int STRATUM_OFFSET = 1;
constexpr int HIGHEST_STRATUM = 15;
// Each timestamp takes 8 bytes, so the transmit time ends exactly at byte 48, the minimum length
// that IsUsableAnswer demands before it reads a field.
constexpr int RECEIVE_TIMESTAMP_OFFSET = 32;
constexpr int TRANSMIT_TIMESTAMP_OFFSET = 40;

// The input is signed so that a transmit time before the receive time comes out negative. The
// divisor is 2^32: 0x80000000 gives 0.5 seconds.
double NtpToSeconds(int64_t iNtpTime)
{
    return static_cast<double>(iNtpTime) / 4294967296.0;
}

} // namespace

int64_t NtpTimeToMicroseconds(int64_t iNtpTime)
{
    // The product needs 128 bits: times 1,000,000, a 32.32 value passes the signed 64-bit range
    // from about 2,147 seconds on. Half a second, 2^31, gives 500,000.
    return static_cast<int64_t>(static_cast<__int128>(iNtpTime) * 1000000 / (static_cast<__int128>(1) << 32));
}

CEarthTime::CEarthTime()
{
    const char* szSetting = std::getenv(SERVER_SETTING);
    if (szSetting == nullptr || *szSetting == '\0')
        return;
    // "host" or "host:port" (a host name or an IPv4 address: one colon at most).
    std::string Setting(szSetting);
    const size_t uColon = Setting.find(':');
    // Exactly one colon splits off a port; with two or more, the whole text is kept as the host
    // name and the port stays the default.
    if (uColon != std::string::npos && Setting.find(':', uColon + 1) == std::string::npos)
    {
        const std::string Port = Setting.substr(uColon + 1);
        int iPort = 0;
        const auto Parsed = std::from_chars(Port.data(), Port.data() + Port.size(), iPort);
        // from_chars stops at the first character that is not a digit, so the end pointer is
        // compared too: "123x" would otherwise pass as 123. Returning before either member is
        // assigned keeps the default host and port together.
        if (Port.empty() || Parsed.ec != std::errc() || Parsed.ptr != Port.data() + Port.size() ||
            iPort < 1 || iPort > 65535)
            return; // an unusable setting leaves the default server
        m_iServerPort = iPort;
        Setting.resize(uColon);
    }
    m_ServerHostName = Setting;
}

// The list holds owning raw pointers, so each worker is deleted here unless HandleLocalAddressList
// removed it earlier.
CEarthTime::~CEarthTime()
{
    CMutualExclusionLock Lock(m_Lock);
    for (CETInterface* pWorker : m_Workers)
        delete pWorker;
    m_Workers.clear();
}

void CEarthTime::SetLogger(ILogger* pLogger)
{
    CMutualExclusionLock Lock(m_Lock);
    m_Logger = pLogger;
}

// The probe is not owned. ParsePacket and TakeTimeReference copy the pointer under the lock and
// call it afterwards, so a probe that is replaced here must outlive a call already on its way.
void CEarthTime::SetTimestampSyncProbe(ITimestampSyncProbe* pProbe)
{
    CMutualExclusionLock Lock(m_Lock);
    m_pTimestampSyncProbe = pProbe;
}

void CEarthTime::SetGlobalTimeProbe(IGlobalTimeProbe* pProbe)
{
    CMutualExclusionLock Lock(m_Lock);
    m_pGlobalTimeProbe = pProbe;
}

// The new name goes to the existing workers together with the current port, because SetServer
// takes both; SetServerPort does the same the other way round.
void CEarthTime::SetServerHostName(const char* szHostName)
{
    CMutualExclusionLock Lock(m_Lock);
    m_ServerHostName = szHostName ? szHostName : "";
    for (CETInterface* pWorker : m_Workers)
        pWorker->SetServer(m_ServerHostName, m_iServerPort);
}

void CEarthTime::SetServerPort(int iPort)
{
    CMutualExclusionLock Lock(m_Lock);
    m_iServerPort = iPort;
    for (CETInterface* pWorker : m_Workers)
        pWorker->SetServer(m_ServerHostName, m_iServerPort);
}

bool CEarthTime::IsSynchronised()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_bSynchronised;
}

bool CEarthTime::IsAnswerReceived()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_bAnswerReceived;
}

uint64_t CEarthTime::GetServerTime()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_uiServerTime;
}

uint64_t CEarthTime::GetLocalTime()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_uiLocalTime;
}

size_t CEarthTime::GetWorkerCount()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_Workers.size();
}

// The caller must hold m_Lock, and may use the result only while holding it, since
// HandleLocalAddressList deletes workers under the same lock.
CETInterface* CEarthTime::FindWorker(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                                     const char* szLocalAddress)
{
    for (CETInterface* pWorker : m_Workers)
        if (pWorker->Matches(pProvider, wszInterfaceName, szLocalAddress))
            return pWorker;
    return nullptr;
}

void CEarthTime::Disconnect()
{
    TVX_STATE_SCOPE("ETIV::Disc");
    CMutualExclusionLock Lock(m_Lock);
    for (CETInterface* pWorker : m_Workers)
        pWorker->Disconnect();
}

void CEarthTime::SendTimeQueries()
{
    TVX_STATE_SCOPE("ET::STQs");
    CMutualExclusionLock Lock(m_Lock);
    {
        TVX_STATE_SCOPE("ETIV::RTQ");
        for (CETInterface* pWorker : m_Workers)
            pWorker->StartQuery();
    }
}

void CEarthTime::ContinueTimeQueries()
{
    TVX_STATE_SCOPE("ET::CTQs");
    CMutualExclusionLock Lock(m_Lock);
    for (CETInterface* pWorker : m_Workers)
        pWorker->ContinueRound();
}

void CEarthTime::HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider,
                                         const wchar_t* wszInterfaceName, int32_t, int32_t,
                                         const char* szLocalAddress)
{
    TVX_STATE_SCOPE("ET::HNNA");
    CMutualExclusionLock Lock(m_Lock);
    CETInterface* pWorker;
    {
        TVX_STATE_SCOPE("ETIV::FOAI");
        pWorker = FindWorker(pProvider, wszInterfaceName, szLocalAddress);
        // An address reported twice finds its first worker again, so provider, interface and
        // address together have one worker at most.
        if (!pWorker)
        {
            pWorker = new CETInterface(this, pProvider, wszInterfaceName, szLocalAddress);
            m_Workers.push_back(pWorker);
        }
    }
    pWorker->SetServer(m_ServerHostName, m_iServerPort);
    // Once a time is known, a new worker stays idle until SendTimeQueries starts a round.
    if (!m_bSynchronised)
        pWorker->StartQuery();
}

// Removes the workers that match the given address; the two numbers play no part.
void CEarthTime::HandleLocalAddressList(INetworkConnectionsProvider* pProvider,
                                        const wchar_t* wszInterfaceName, int32_t, int32_t,
                                        const char* szLocalAddress)
{
    TVX_STATE_SCOPE("ET::HNAL");
    CMutualExclusionLock Lock(m_Lock);
    CStateScopeGuard RemoveScope("ETIV::FARI");
    // The index moves on only past a worker that stays. After an erase the next worker has slid
    // into the same place and must be tested there.
    for (size_t i = 0; i < m_Workers.size();)
    {
        CETInterface* pWorker = m_Workers[i];
        if (!pWorker->Matches(pProvider, wszInterfaceName, szLocalAddress))
        {
            ++i;
            continue;
        }
        pWorker->Disconnect();
        delete pWorker;
        m_Workers.erase(m_Workers.begin() + static_cast<ptrdiff_t>(i));
    }
}

bool CEarthTime::IsUsableAnswer(const uint8_t* pData, int iLength)
{
    if (!pData || iLength < MINIMUM_ANSWER_BYTES)
        return false;
    // The first byte holds leap indicator, version and mode in 2, 3 and 3 bits. 0x24 reads as leap
    // 0, version 4, mode 4 and passes; 0xE4 differs only in leap 3 and is refused.
    const int iMode = pData[0] & 0x07;
    const int iLeap = pData[0] >> 6;
    const int iStratum = pData[STRATUM_OFFSET];
    return (iMode == MODE_SERVER || iMode == MODE_BROADCAST) && iLeap != LEAP_ALARM && iStratum >= 1 &&
           iStratum <= HIGHEST_STRATUM && ReadUInt64BE(pData + TRANSMIT_TIMESTAMP_OFFSET) != 0;
}

uint64_t CEarthTime::ComputeServerTime(uint64_t uiReceive, uint64_t uiTransmit)
{
    // Half the signed difference: the plain sum of two timestamps overflows 64 bits.
    const int64_t iDifference = static_cast<int64_t>(uiTransmit - uiReceive);
    return uiReceive + static_cast<uint64_t>(iDifference / 2);
}

int64_t CEarthTime::NtpToUnixSeconds(uint64_t uiNtpTime)
{
    // The cast to 32 bits is the modulo step. NTP second 2208988800 plus the constant is 2^32,
    // which becomes 0, the start of 1970; NTP second 0 after the 2036 wrap becomes 2085978496 and
    // so continues the count.
    return static_cast<int64_t>(static_cast<uint32_t>((uiNtpTime >> 32) + NTP_TO_UNIX_SECONDS));
}

// The round trip arrives in microseconds and the server times in 32.32 form; both durations are
// logged in seconds.
void CEarthTime::LogAnswer(const CETInterface& Worker, uint64_t uiRoundTrip, uint64_t uiReceive,
                           uint64_t uiTransmit)
{
    SDateTime GlobalTime;
    GlobalTime.FromEpochSeconds(NtpToUnixSeconds(uiTransmit));
    SLogRecord Record(L"Earth time");
    Record.AddUtf8StringParameter(L"Server-Address", Worker.GetServerAddress());
    Record.AddStringParameter(L"Global-Time", DateTimeToStringW(GlobalTime));
    Record.AddStringParameter(L"Transaction-Time", DoubleToStringW(static_cast<double>(uiRoundTrip) / 1e6));
    Record.AddStringParameter(L"Server-rcv2snd-Time",
                              DoubleToStringW(NtpToSeconds(static_cast<int64_t>(uiTransmit - uiReceive))));
    Record.Send(m_Logger.Get(), ellWarning);
}

void CEarthTime::ParsePacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                             const char* szSenderAddress, int iSenderPort, uint8_t* pData, int iLength,
                             IReturnablePacket* pPacket)
{
    TVX_STATE_SCOPE("ET::PP");
    // These stay null unless KeepReference fills them, so TellProbes does nothing for a datagram
    // that is refused or whose round trip is not taken.
    ITimestampSyncProbe* pSyncProbe = nullptr;
    IGlobalTimeProbe* pGlobalProbe = nullptr;
    uint64_t uiServerTime = 0, uiLocalTime = 0;
    int64_t iGlobalSeconds = 0;
    {
        CMutualExclusionLock Lock(m_Lock);
        CETInterface* pWorker = nullptr;
        {
            TVX_STATE_SCOPE("ETIV::FI");
            if (pReceiver)
                pWorker = FindWorker(pProvider, pReceiver->GetInterfaceName(), pReceiver->GetLocalAddress());
        }
        if (!pWorker)
        {
            LogText(m_Logger.Get(), ellWarning, "Cannot find ET interface");
        }
        else if (pWorker->IsFromServer(szSenderAddress, iSenderPort))
        {
            // Set for any datagram from the right server, even one that IsUsableAnswer then
            // refuses, so IsAnswerReceived can be true while IsSynchronised is false.
            m_bAnswerReceived = true;
            pWorker->SetAnswerReceived();
            if (IsUsableAnswer(pData, iLength))
            {
                const uint64_t uiRoundTrip = pWorker->StopTransaction();
                const uint64_t uiReceive = ReadUInt64BE(pData + RECEIVE_TIMESTAMP_OFFSET);
                const uint64_t uiTransmit = ReadUInt64BE(pData + TRANSMIT_TIMESTAMP_OFFSET);
                uiServerTime = ComputeServerTime(uiReceive, uiTransmit);
                // The local instant is moved back to the middle of the exchange to match
                // uiServerTime. With a round trip of 40,000 microseconds it lies 20,000 before
                // now.
                uiLocalTime = GetSystemTimeMicroseconds() - uiRoundTrip / 2;
                // Logging comes before TakeRoundTrip, so answers that do not replace the pair are
                // logged too.
                if (IsLogLevelEnabled(m_Logger.Get(), ellWarning))
                    LogAnswer(*pWorker, uiRoundTrip, uiReceive, uiTransmit);
                if (pWorker->TakeRoundTrip(uiRoundTrip))
                {
                    KeepReference(uiServerTime, uiLocalTime, pSyncProbe, pGlobalProbe);
                    pWorker->SetSynchronised();
                    iGlobalSeconds = NtpToUnixSeconds(uiTransmit);
                }
            }
        }
    }
    // The packet goes back only after the last read of pData, and on each path, including an
    // unknown worker or a wrong sender.
    if (pPacket)
        pPacket->ReturnToPool();
    TellProbes(pSyncProbe, pGlobalProbe, iGlobalSeconds, uiServerTime, uiLocalTime);
}

void CEarthTime::TakeTimeReference(uint64_t uiServerTime, uint64_t uiLocalTime)
{
    ITimestampSyncProbe* pSyncProbe = nullptr;
    IGlobalTimeProbe* pGlobalProbe = nullptr;
    {
        CMutualExclusionLock Lock(m_Lock);
        KeepReference(uiServerTime, uiLocalTime, pSyncProbe, pGlobalProbe);
    }
    TellProbes(pSyncProbe, pGlobalProbe, NtpToUnixSeconds(uiServerTime), uiServerTime, uiLocalTime);
}

// The pair and the flag change together under the caller's lock. Nothing in this class clears the
// flag again, not even Disconnect.
void CEarthTime::KeepReference(uint64_t uiServerTime, uint64_t uiLocalTime, ITimestampSyncProbe*& pSyncProbe,
                               IGlobalTimeProbe*& pGlobalProbe)
{
    m_uiServerTime = uiServerTime;
    m_uiLocalTime = uiLocalTime;
    m_bSynchronised = true;
    pSyncProbe = m_pTimestampSyncProbe;
    pGlobalProbe = m_pGlobalTimeProbe;
}

// Must be called without m_Lock, so that a probe may call the getters of this object. Either
// pointer may be null.
void CEarthTime::TellProbes(ITimestampSyncProbe* pSyncProbe, IGlobalTimeProbe* pGlobalProbe,
                            int64_t iGlobalSeconds, uint64_t uiServerTime, uint64_t uiLocalTime)
{
    if (pGlobalProbe)
        pGlobalProbe->HandleGlobalTime(iGlobalSeconds);
    if (pSyncProbe)
        pSyncProbe->ReportTimestampSync(uiServerTime, uiLocalTime);
}

IReturnablePacket* CEarthTime::AllocatePacketBuffer(uint8_t**, int*)
{
    return nullptr;
}

} // namespace tvx
