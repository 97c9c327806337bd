// SNTP answers. First the input's own bytes as an answer's timestamps: the middle of the server's
// receive and transmit timestamps, and the transmit seconds as a date for the log line. Then the
// input as datagrams handed to the earth-time object's parser the way a listener hands them over,
// after its workers sent their requests (through a stand-in provider: no socket). Each datagram
// may or may not arrive on a worker's listener and come from the server's address and port, so
// both the refusals and the examination run. An answer must count exactly when it comes from the
// server a live worker asked, the first valid one of a worker's round of queries must give the
// probes the middle of its timestamps (a later one gives them or changes nothing), and
// every lent packet must be returned once (its bytes are freed at the return). With the server
// given by name, each worker's resolver asks first: datagrams on its listener are DNS answers (or
// not), and the request goes out to the address an accepted one gives.
//
// Input: a set-up byte (bit 0 a second worker, bit 1 another server port, bit 2 a logger without
// warnings, bit 3 probes, bit 4 the server by name), then operations, each an operation byte and
// its arguments:
//   bits 0-1 == 3: by bits 2-4 the time queries are sent again (0, 7), a worker's address comes
//     (1, 2) or goes (3, 4), the object is disconnected (5), the server's port changes (6)
//   otherwise a datagram: bits 2-3 the receiver (the newest listener of the first worker's
//     address, of the second's, a listener of an address without a worker, none), bit 4 another
//     sender address, bit 5 another sender port, bit 6 a lent packet, bit 7 no provider (on a
//     resolver's listener: the id of its last query); then a 16-bit length (little-endian) and
//     the bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/ByteOrder.h"
#include "foundation/DateTime.h"
#include "foundation/StickyPtr.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/transport/DatagramProviderStandIn.h"
#include "tests/transport/RecordingTimeProbes.h"
#include "transport/EarthTime.h"
#include "transport/HostAddressResolution.h"
#include "transport/TimeProbes.h"
#include "transport/net/NameServiceFiles.h"

namespace
{

// Where the two timestamps sit in an answer.
constexpr size_t RECEIVE_OFFSET = 32;
constexpr size_t TRANSMIT_OFFSET = 40;
constexpr size_t ANSWER_BYTES = 48;

void CheckTimestampArithmetic(uint64_t uiReceive, uint64_t uiTransmit)
{
    const uint64_t uiMiddle = tvx::CEarthTime::ComputeServerTime(uiReceive, uiTransmit);
    // The middle lies between the two on the circle of 64-bit time stamps.
    const uint64_t uiSpan = uiTransmit - uiReceive;
    if (static_cast<int64_t>(uiSpan) >= 0)
    {
        TVX_FUZZ_CHECK(uiMiddle - uiReceive <= uiSpan);
    }
    else
    {
        TVX_FUZZ_CHECK(uiReceive - uiMiddle <= uiReceive - uiTransmit);
    }
    const int64_t iSeconds = tvx::CEarthTime::NtpToUnixSeconds(uiTransmit);
    TVX_FUZZ_CHECK(iSeconds >= 0 && iSeconds <= 0xFFFFFFFFLL);
    tvx::SDateTime Time;
    Time.FromEpochSeconds(iSeconds);
    const std::wstring wsText = tvx::DateTimeToStringW(Time);
    TVX_FUZZ_CHECK(!wsText.empty());
}

struct SWorkerKey
{
    const wchar_t* m_wszInterface;
    const char* m_szAddress;
};

// What the object must know of a worker: whether it exists, whether its request left, and whether
// a valid answer came since its round of queries began (the first one is always kept; a later one
// only when its round trip is shorter, which the timing decides).
struct SWorkerModel
{
    bool m_bLive = false;
    bool m_bRequestSent = false;
    std::string m_ServerAddress;
    bool m_bAnsweredThisRound = false;
};

// How many of the messages logged from the index on are (or, with bExact false, hold) the text.
size_t CountMessagesFrom(const std::vector<tvx::CRecordingLogger::SMessage>& Messages, size_t uiFirst,
                         const std::string& Text, bool bExact)
{
    size_t uiCount = 0;
    for (size_t i = uiFirst; i < Messages.size(); ++i)
    {
        if (bExact ? Messages[i].m_sText == Text : Messages[i].m_sText.find(Text) != std::string::npos)
        {
            ++uiCount;
        }
    }
    return uiCount;
}

void FuzzEarthTimeDatagrams(tvx::fuzz::CFuzzInput& Input)
{
    static constexpr int MAX_OPERATIONS = 64;
    static constexpr const char* SERVER = "192.0.2.123";
    static constexpr const char* OTHER_SENDER = "192.0.2.124";
    static constexpr const char* SERVER_NAME = "ntp.example.test";
    static constexpr const char* DNS_SERVER = "192.0.2.53";
    static constexpr SWorkerKey WORKERS[] = {{L"eth0", "192.0.2.10"}, {L"wlan0", "198.51.100.10"}};
    static constexpr SWorkerKey STRANGER = {L"eth1", "203.0.113.7"};

    const uint8_t bySetUp = Input.Byte();
    tvx::test::CStandInDatagramProvider Provider;
    // A listener whose address no worker has.
    tvx::CStickyPtr<tvx::IPacketsReceiver> Stranger(
        Provider.CreateDatagramsListener(STRANGER.m_wszInterface, STRANGER.m_szAddress, nullptr, 0, nullptr));
    tvx::test::CRecordingTimeProbes Probes;
    const bool bProbes = (bySetUp & 0x08) != 0;
    const bool bWarnings = (bySetUp & 0x04) == 0;
    tvx::CStickyPtr<tvx::CRecordingLoggerObject> Logger(
        new tvx::CRecordingLoggerObject(bWarnings ? tvx::ellDebug : tvx::ellError));
    int iServerPort = (bySetUp & 0x02) != 0 ? 10123 : tvx::CEarthTime::DEFAULT_SERVER_PORT;
    // By name, each worker's resolver asks the DNS server first, and the request goes out to the
    // address its answer gives.
    const bool bByName = (bySetUp & 0x10) != 0;
    // The resolver reads the hosts file before it asks the network; there is none.
    static const bool bNoHostsFile = []
    {
        tvx::SetHostsFilePath("/nonexistent/tvx-fuzz-hosts");
        return true;
    }();
    (void)bNoHostsFile;
    Provider.m_DnsServers.assign(1, DNS_SERVER);

    tvx::CStickyPtr<tvx::CEarthTime> Time(new tvx::AutoDeleteThreadObjectImpl<tvx::CEarthTime>());
    tvx::IPacketParser* const pTimeParser = Time.Get();
    Time->SetServerHostName(bByName ? SERVER_NAME : SERVER);
    Time->SetServerPort(iServerPort);
    Time->SetLogger(Logger.Get());
    if (bProbes)
    {
        Time->SetTimestampSyncProbe(&Probes);
        Time->SetGlobalTimeProbe(&Probes);
    }

    SWorkerModel Workers[2];
    bool bSynchronised = false;
    auto AddWorker = [&](int iWorker)
    {
        Time->HandleNewNetworkAddress(&Provider, WORKERS[iWorker].m_wszInterface, 2, 0,
                                      WORKERS[iWorker].m_szAddress);
        SWorkerModel& Worker = Workers[iWorker];
        if (!Worker.m_bLive)
        {
            Worker = SWorkerModel{true, false, bByName ? "" : SERVER};
        }
        // Not yet synchronised, a new address asks at once (by name, once the name is resolved).
        Worker.m_bRequestSent |= !bSynchronised && !bByName;
        Worker.m_bAnsweredThisRound &= bSynchronised;
    };
    // The requests that went out since the last look: by name they tell where each worker asked.
    size_t uiSentSeen = 0;
    auto LookAtRequests = [&]
    {
        for (; uiSentSeen < Provider.m_Sent.size(); ++uiSentSeen)
        {
            const tvx::test::SStandInSentDatagram& Sent = Provider.m_Sent[uiSentSeen];
            if (Sent.m_Bytes.size() != ANSWER_BYTES || Sent.m_Bytes[0] != 0x23)
            {
                continue;
            }
            TVX_FUZZ_CHECK(Sent.m_iPort == iServerPort &&
                           Sent.m_Bytes.find_first_not_of('\0', 1) == std::string::npos);
            for (int iWorker = 0; iWorker < 2; ++iWorker)
            {
                if (Sent.m_LocalAddress != WORKERS[iWorker].m_szAddress)
                {
                    continue;
                }
                TVX_FUZZ_CHECK(Workers[iWorker].m_bLive);
                if (bByName)
                {
                    Workers[iWorker].m_bRequestSent = true;
                    Workers[iWorker].m_ServerAddress = Sent.m_Target;
                }
                TVX_FUZZ_CHECK(Workers[iWorker].m_bRequestSent &&
                               Sent.m_Target == Workers[iWorker].m_ServerAddress);
            }
        }
    };
    AddWorker(0);
    if ((bySetUp & 0x01) != 0)
    {
        AddWorker(1);
    }
    LookAtRequests();

    for (int iOperation = 0; iOperation < MAX_OPERATIONS && !Input.Empty(); ++iOperation)
    {
        const uint8_t byOperation = Input.Byte();
        if ((byOperation & 3) == 3)
        {
            const int iAction = (byOperation >> 2) & 7;
            switch (iAction)
            {
                case 1:
                case 2:
                    AddWorker(iAction - 1);
                    break;
                case 3:
                case 4:
                    Time->HandleLocalAddressList(&Provider, WORKERS[iAction - 3].m_wszInterface, 2, 0,
                                                 WORKERS[iAction - 3].m_szAddress);
                    Workers[iAction - 3] = SWorkerModel{};
                    break;
                case 5:
                    Time->Disconnect();
                    break;
                case 6:
                    iServerPort = iServerPort == tvx::CEarthTime::DEFAULT_SERVER_PORT
                                      ? 10123
                                      : tvx::CEarthTime::DEFAULT_SERVER_PORT;
                    Time->SetServerPort(iServerPort);
                    break;
                default:
                    Time->SendTimeQueries();
                    for (SWorkerModel& Worker : Workers)
                    {
                        Worker.m_bRequestSent |= Worker.m_bLive && !bByName;
                        Worker.m_bAnsweredThisRound = false;
                    }
                    break;
            }
            TVX_FUZZ_CHECK(Time->GetWorkerCount() ==
                           static_cast<size_t>(Workers[0].m_bLive + Workers[1].m_bLive));
            LookAtRequests();
            continue;
        }

        const int iReceiver = (byOperation >> 2) & 3;
        tvx::test::CStandInDatagramsListener* pWorkerListener =
            iReceiver < 2 ? Provider.FindNewestListener(WORKERS[iReceiver].m_szAddress) : nullptr;
        tvx::IPacketsReceiver* pReceiver = iReceiver < 2    ? pWorkerListener
                                           : iReceiver == 2 ? Stranger.Get()
                                                            : nullptr;
        const bool bLent = (byOperation & 0x40) != 0;
        size_t uTaken = 0;
        const uint8_t* pBytes = Input.Bytes(Input.Word() & 0x07FF, &uTaken);
        std::vector<uint8_t> Datagram(pBytes, pBytes + uTaken);

        if (pWorkerListener != nullptr && pWorkerListener->GetParser() != pTimeParser)
        {
            // The newest listener of the address is the worker's resolver's: a DNS answer (or not)
            // from the DNS server (bit 4: another sender, bit 5: another port), bit 7 with the id
            // of the resolver's last query. A closed listener delivers nothing.
            if (pWorkerListener->IsClosed())
            {
                continue;
            }
            if ((byOperation & 0x80) != 0 && Datagram.size() >= 2)
            {
                for (const tvx::test::SStandInSentDatagram& Sent : Provider.m_Sent)
                {
                    if (Sent.m_iLocalPort == pWorkerListener->GetPort() && Sent.m_Bytes.size() >= 2)
                    {
                        Datagram[0] = static_cast<uint8_t>(Sent.m_Bytes[0]);
                        Datagram[1] = static_cast<uint8_t>(Sent.m_Bytes[1]);
                    }
                }
            }
            const bool bAnswerReceivedBefore = Time->IsAnswerReceived();
            const uint64_t uiServerTimeBefore = Time->GetServerTime();
            const int iSyncReportsBefore = Probes.m_iSyncReports;
            tvx::test::CExactDatagramPacket Packet(Datagram.data(), Datagram.size());
            pWorkerListener->GetParser()->ParsePacket(
                pWorkerListener, &Provider, (byOperation & 0x10) != 0 ? OTHER_SENDER : DNS_SERVER,
                (byOperation & 0x20) != 0 ? 54 : tvx::CHostAddressResolution::DEFAULT_DNS_PORT,
                Packet.GetData(), static_cast<int>(Datagram.size()), bLent ? &Packet : nullptr);
            TVX_FUZZ_CHECK(Packet.GetReturns() == (bLent ? 1 : 0));
            // A resolution sends the request at most; no time is taken from it.
            TVX_FUZZ_CHECK(Time->IsAnswerReceived() == bAnswerReceivedBefore &&
                           Time->GetServerTime() == uiServerTimeBefore &&
                           Probes.m_iSyncReports == iSyncReportsBefore);
            LookAtRequests();
            continue;
        }

        const std::string Sender = (byOperation & 0x10) != 0 ? OTHER_SENDER : SERVER;
        const int iPort = (byOperation & 0x20) != 0 ? iServerPort + 1 : iServerPort;
        const bool bProvider = (byOperation & 0x80) == 0;

        const int iWorker = pReceiver != nullptr && iReceiver < 2 ? iReceiver : -1;
        const bool bFound = bProvider && iWorker >= 0 && Workers[iWorker].m_bLive;
        const bool bCounts = bFound && Workers[iWorker].m_bRequestSent &&
                             Sender == Workers[iWorker].m_ServerAddress && iPort == iServerPort;
        const int iMode = Datagram.empty() ? 0 : Datagram[0] & 0x07;
        // Not an alarm (leap indicator 3), a stratum of 1 to 15, a transmit time that is set.
        const bool bBelievable = Datagram.size() >= ANSWER_BYTES && (Datagram[0] >> 6) != 3 &&
                                 Datagram[1] >= 1 && Datagram[1] <= 15 &&
                                 tvx::ReadUInt64BE(Datagram.data() + TRANSMIT_OFFSET) != 0;
        const bool bValid = bCounts && bBelievable && (iMode == 4 || iMode == 5);

        const bool bAnswerReceivedBefore = Time->IsAnswerReceived();
        const uint64_t uiServerTimeBefore = Time->GetServerTime();
        const int iSyncReportsBefore = Probes.m_iSyncReports;
        const int iGlobalReportsBefore = Probes.m_iGlobalReports;
        const size_t uiMessagesBefore = Logger->Messages().size();

        // Exactly the datagram's bytes, so any read past them (or after the packet's return) is caught.
        tvx::test::CExactDatagramPacket Packet(Datagram.data(), Datagram.size());
        Time->ParsePacket(pReceiver, bProvider ? &Provider : nullptr, Sender.c_str(), iPort, Packet.GetData(),
                          static_cast<int>(Datagram.size()), bLent ? &Packet : nullptr);
        TVX_FUZZ_CHECK(Packet.GetReturns() == (bLent ? 1 : 0));

        const std::vector<tvx::CRecordingLogger::SMessage> Messages = Logger->Messages();
        TVX_FUZZ_CHECK(CountMessagesFrom(Messages, uiMessagesBefore, "Cannot find ET interface", true) ==
                       (!bFound && bWarnings ? 1u : 0u));
        const size_t uiAnswerLogs = CountMessagesFrom(Messages, uiMessagesBefore, "Earth time", false);
        TVX_FUZZ_CHECK(Time->IsAnswerReceived() == (bAnswerReceivedBefore || bCounts));
        // A later answer of the round that was not kept changes nothing, as an invalid one.
        const bool bKept = bValid && (!Workers[iWorker].m_bAnsweredThisRound ||
                                      (bProbes ? Probes.m_iSyncReports > iSyncReportsBefore
                                               : Time->GetServerTime() != uiServerTimeBefore));
        if (bValid)
        {
            Workers[iWorker].m_bAnsweredThisRound = true;
        }
        if (bKept)
        {
            bSynchronised = true;
            const uint64_t uiReceive = tvx::ReadUInt64BE(Datagram.data() + RECEIVE_OFFSET);
            const uint64_t uiTransmit = tvx::ReadUInt64BE(Datagram.data() + TRANSMIT_OFFSET);
            CheckTimestampArithmetic(uiReceive, uiTransmit);
            TVX_FUZZ_CHECK(Time->IsSynchronised());
            TVX_FUZZ_CHECK(Time->GetServerTime() ==
                           tvx::CEarthTime::ComputeServerTime(uiReceive, uiTransmit));
            TVX_FUZZ_CHECK(uiAnswerLogs == (bWarnings ? 1u : 0u));
            if (bProbes)
            {
                TVX_FUZZ_CHECK(Probes.m_iSyncReports == iSyncReportsBefore + 1);
                TVX_FUZZ_CHECK(Probes.m_iGlobalReports == iGlobalReportsBefore + 1);
                TVX_FUZZ_CHECK(Probes.m_uiServer == Time->GetServerTime());
                TVX_FUZZ_CHECK(Probes.m_uiLocal == Time->GetLocalTime());
                TVX_FUZZ_CHECK(Probes.m_iUnixSeconds == tvx::CEarthTime::NtpToUnixSeconds(uiTransmit));
            }
        }
        else
        {
            TVX_FUZZ_CHECK(Time->IsSynchronised() == bSynchronised);
            TVX_FUZZ_CHECK(Time->GetServerTime() == uiServerTimeBefore);
            TVX_FUZZ_CHECK(Probes.m_iSyncReports == iSyncReportsBefore);
            TVX_FUZZ_CHECK(Probes.m_iGlobalReports == iGlobalReportsBefore);
            TVX_FUZZ_CHECK(uiAnswerLogs == (bValid && bWarnings ? 1u : 0u));
        }
    }
    Time->Disconnect();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize > 8192)
    {
        return 0;
    }
    if (uSize >= ANSWER_BYTES)
    {
        CheckTimestampArithmetic(tvx::ReadUInt64BE(pData + RECEIVE_OFFSET),
                                 tvx::ReadUInt64BE(pData + TRANSMIT_OFFSET));
    }
    tvx::fuzz::CFuzzInput Input(pData, uSize);
    FuzzEarthTimeDatagrams(Input);
    return 0;
}
