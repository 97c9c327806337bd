// DNS and NetBIOS answers. Selector byte % 4:
//   0, 1: the answer examined on its own (DNS, NetBIOS) as if its id and sender were accepted, and
//     the name readers at an offset of the selector's choosing;   2: hosts-file text;
//   3: datagrams handed to a resolver's parser the way its listener hands them over, after the
//     resolver sent its queries (through a stand-in provider: no socket) for a name of the input's
//     choosing. Each datagram may or may not carry a pending query's id and come from its server
//     and port, so both the refusals and the examination run. An answer must count exactly when
//     it matches a pending query of the current round (before a resolution), the handler must be
//     told once per resolution with what the answer says, and every lent packet must be returned
//     once (its bytes are freed at the return).
// Input of 3: a set-up byte (bits 0-2 the first name, bit 3 a handler, bits 4-5 how many DNS
// servers, bit 6 the handler lets the resolver go, as an owner done with it may), then operations,
// each an operation byte and its arguments (16-bit values are little-endian):
//   bits 0-1 == 3: ask for the name of bits 2-4 (a new name starts a new round of queries)
//   otherwise a datagram (bits 0-1 == 1: without a receiver): a byte choosing the pending query,
//     the sender (bits 2-3: that query's target, two other addresses, a text that is no address),
//     the port (bits 4-5: the query's, 53, 137, or a 16-bit value that follows), bit 6 the query's
//     id written over the first two bytes, bit 7 a lent packet; then a length and the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/ByteOrder.h"
#include "foundation/StickyPtr.h"
#include "tests/transport/DatagramProviderStandIn.h"
#include "transport/AddressResolutionHandler.h"
#include "transport/HostAddressResolution.h"
#include "transport/net/NameServiceFiles.h"
#include "transport/net/Socket.h"

namespace
{

using tvx::CHostAddressResolution;

class CCountingHandler : public tvx::IAddressResolutionHandler
{
public:
    void HandleAddressResolution(const char* szAddress, const uint32_t* puiAddress) override
    {
        TVX_FUZZ_CHECK(szAddress != nullptr && puiAddress != nullptr);
        ++m_iCalls;
        m_Address = szAddress;
        m_uiAddress = *puiAddress;
        // The resolver is open to its owner while it reports, and already says what it reports.
        TVX_FUZZ_CHECK((*m_pOwner)->GetResult() == CHostAddressResolution::erResolved);
        TVX_FUZZ_CHECK((*m_pOwner)->GetResolvedAddressText() == m_Address);
        if (m_bLetGo)
        {
            *m_pOwner = nullptr; // as an owner that is done with it may
        }
    }
    tvx::CStickyPtr<CHostAddressResolution>* m_pOwner = nullptr;
    bool m_bLetGo = false;
    int m_iCalls = 0;
    std::string m_Address;
    uint32_t m_uiAddress = 0;
};

// An examination ends with an answer-side code, and an address it reports is bytes of the answer.
void CheckExamination(const std::vector<uint8_t>& Datagram, int32_t iResult, uint32_t uiAddress)
{
    TVX_FUZZ_CHECK(
        iResult == CHostAddressResolution::erResolved || iResult == CHostAddressResolution::erEmptyDatagram ||
        iResult == CHostAddressResolution::erAnswerTooShort ||
        iResult == CHostAddressResolution::erNotUsable || iResult == CHostAddressResolution::erNoAnswers ||
        iResult == CHostAddressResolution::erCannotParse);
    if (iResult == CHostAddressResolution::erResolved)
    {
        const auto* pAddress = reinterpret_cast<const uint8_t*>(&uiAddress);
        TVX_FUZZ_CHECK(std::search(Datagram.begin(), Datagram.end(), pAddress, pAddress + 4) !=
                       Datagram.end());
    }
}

bool IsDotted(const std::string& Text, uint32_t* puiAddress)
{
    return !Text.empty() && tvx::ParseIPv4Address(Text.c_str(), puiAddress);
}

// Whether the resolver must look at the datagram: it carries the id of a query of the current round
// sent to the port it comes from, of the kind the port says, and (for DNS) comes from the server asked.
bool MatchesPendingQuery(const std::vector<tvx::test::SStandInSentDatagram>& Pending,
                         const std::string& Sender, int iPort, const std::vector<uint8_t>& Datagram)
{
    uint32_t uiSender = 0;
    if (Datagram.size() < 12 || !IsDotted(Sender, &uiSender))
    {
        return false;
    }
    const bool bNetBios = iPort == CHostAddressResolution::GetNetBiosPort();
    const uint16_t uiId = tvx::ReadUInt16BE(Datagram.data());
    for (const tvx::test::SStandInSentDatagram& Query : Pending)
    {
        const bool bNetBiosQuery = tvx::ReadUInt16BE(Query.m_Bytes.data() + 2) == 0x0110;
        uint32_t uiServer = 0;
        if (tvx::ReadUInt16BE(Query.m_Bytes.data()) == uiId && Query.m_iPort == iPort &&
            bNetBiosQuery == bNetBios && IsDotted(Query.m_Target, &uiServer) &&
            (bNetBios || uiServer == uiSender))
        {
            return true;
        }
    }
    return false;
}

void FuzzResolverDatagrams(tvx::fuzz::CFuzzInput& Input)
{
    static constexpr int MAX_OPERATIONS = 64;
    static constexpr uint64_t NEVER_AGAIN = UINT64_MAX;
    static const char* const NAMES[] = {
        "cam.example.test", "cam2.example.test", "camera", "fred",
        "10.1.2.3",         "a..test",           "",       "cam.example.test."};
    static const char* const SERVERS[] = {"192.0.2.53", "198.51.100.53", "not-an-address"};
    static const char* const OTHER_SENDERS[] = {"198.51.100.53", "203.0.113.9", "not-an-address"};
    // The resolver reads the hosts file before it asks the network; there is none.
    static const bool bNoHostsFile = []
    {
        tvx::SetHostsFilePath("/nonexistent/tvx-fuzz-hosts");
        return true;
    }();
    (void)bNoHostsFile;

    const uint8_t bySetUp = Input.Byte();
    tvx::test::CStandInDatagramProvider Provider;
    Provider.m_DnsServers.assign(SERVERS, SERVERS + 1 + ((bySetUp >> 4) & 3) % 3);
    tvx::CStickyPtr<CHostAddressResolution> Resolver(
        CHostAddressResolution::Create(CHostAddressResolution::erkTcpConnection, &Provider, "", L""));
    CCountingHandler Handler;
    Handler.m_pOwner = &Resolver;
    Handler.m_bLetGo = (bySetUp & 0x40) != 0;
    CCountingHandler* pHandler = (bySetUp & 0x08) != 0 ? &Handler : nullptr;
    // A pending name is asked again only when another name was asked in between.
    Resolver->SetRequeryInterval(NEVER_AGAIN);

    std::vector<tvx::test::SStandInSentDatagram> Pending;
    std::string LastName;
    auto Ask = [&](const char* szName)
    {
        const size_t uiSentBefore = Provider.m_Sent.size();
        const int32_t iResultBefore = Resolver->GetResult();
        uint32_t uiAddress = 0;
        const bool bKnown = Resolver->Resolve(szName, 80, &uiAddress, pHandler);
        uint32_t uiDotted = 0;
        if (IsDotted(szName, &uiDotted))
        {
            TVX_FUZZ_CHECK(bKnown && uiAddress == uiDotted && Resolver->GetResult() == iResultBefore);
        }
        else if (szName == LastName && !LastName.empty())
        {
            // Asked again within the interval: the state only, no query.
            TVX_FUZZ_CHECK(Provider.m_Sent.size() == uiSentBefore);
            TVX_FUZZ_CHECK(bKnown == (iResultBefore == CHostAddressResolution::erResolved));
        }
        else
        {
            TVX_FUZZ_CHECK(!bKnown);
            Pending.assign(Provider.m_Sent.begin() + static_cast<std::ptrdiff_t>(uiSentBefore),
                           Provider.m_Sent.end());
            LastName = szName;
        }
    };
    Ask(NAMES[bySetUp & 7]);

    for (int iOperation = 0; iOperation < MAX_OPERATIONS && !Input.Empty(); ++iOperation)
    {
        const uint8_t byOperation = Input.Byte();
        if ((byOperation & 3) == 3)
        {
            Ask(NAMES[(byOperation >> 2) & 7]);
            continue;
        }
        const uint8_t byChoice = Input.Byte();
        const tvx::test::SStandInSentDatagram* pQuery =
            Pending.empty() ? nullptr : &Pending[byChoice % Pending.size()];
        const int iSenderChoice = (byOperation >> 2) & 3;
        const std::string Sender = iSenderChoice > 0 ? OTHER_SENDERS[iSenderChoice - 1]
                                   : pQuery          ? pQuery->m_Target
                                                     : SERVERS[0];
        int iPort = 0;
        switch ((byOperation >> 4) & 3)
        {
            case 0:
                iPort = pQuery ? pQuery->m_iPort : CHostAddressResolution::GetDnsServerPort();
                break;
            case 1:
                iPort = CHostAddressResolution::DEFAULT_DNS_PORT;
                break;
            case 2:
                iPort = CHostAddressResolution::DEFAULT_NETBIOS_PORT;
                break;
            default:
                iPort = Input.Word();
                break;
        }
        size_t uTaken = 0;
        const uint8_t* pBytes = Input.Bytes(Input.Word() & 0x0FFF, &uTaken);
        std::vector<uint8_t> Datagram(pBytes, pBytes + uTaken);
        if ((byOperation & 0x40) != 0 && pQuery && Datagram.size() >= 2)
        {
            Datagram[0] = static_cast<uint8_t>(pQuery->m_Bytes[0]);
            Datagram[1] = static_cast<uint8_t>(pQuery->m_Bytes[1]);
        }
        const bool bLent = (byOperation & 0x80) != 0;

        const int32_t iResultBefore = Resolver->GetResult();
        const std::string AddressTextBefore = Resolver->GetResolvedAddressText();
        const int iCallsBefore = Handler.m_iCalls;
        const bool bCounts = iResultBefore != CHostAddressResolution::erResolved &&
                             MatchesPendingQuery(Pending, Sender, iPort, Datagram);
        uint32_t uiExpectedAddress = 0;
        const int32_t iExpected =
            bCounts
                ? CHostAddressResolution::ExamineAnswer(Datagram.data(), static_cast<int>(Datagram.size()),
                                                        iPort == CHostAddressResolution::GetNetBiosPort(),
                                                        &uiExpectedAddress)
                : iResultBefore;
        tvx::test::CStandInDatagramsListener* pListener = Provider.FindNewestListener("");

        // Exactly the datagram's bytes, so any read past them (or after the packet's return) is caught.
        tvx::test::CExactDatagramPacket Packet(Datagram.data(), Datagram.size());
        Resolver->ParsePacket((byOperation & 3) == 1 ? nullptr : pListener, &Provider, Sender.c_str(), iPort,
                              Packet.GetData(), static_cast<int>(Datagram.size()), bLent ? &Packet : nullptr);
        TVX_FUZZ_CHECK(Packet.GetReturns() == (bLent ? 1 : 0));
        if (!Resolver)
        {
            // The handler let the resolver go: it was told once, with what the answer says.
            TVX_FUZZ_CHECK(bCounts && iExpected == CHostAddressResolution::erResolved &&
                           Handler.m_iCalls == iCallsBefore + 1 && Handler.m_uiAddress == uiExpectedAddress);
            return;
        }

        TVX_FUZZ_CHECK(Resolver->GetResult() == iExpected);
        if (bCounts && iExpected == CHostAddressResolution::erResolved)
        {
            char szText[16];
            TVX_FUZZ_CHECK(tvx::FormatIPv4Address(uiExpectedAddress, szText, sizeof(szText)));
            TVX_FUZZ_CHECK(Resolver->GetResolvedAddressText() == szText);
            TVX_FUZZ_CHECK(Handler.m_iCalls == iCallsBefore + (pHandler ? 1 : 0));
            if (pHandler)
            {
                TVX_FUZZ_CHECK(Handler.m_Address == szText && Handler.m_uiAddress == uiExpectedAddress);
            }
            // The round is over: its listener is closed and no answer counts any more.
            TVX_FUZZ_CHECK(pListener && pListener->IsClosed());
            Pending.clear();
        }
        else
        {
            TVX_FUZZ_CHECK(Handler.m_iCalls == iCallsBefore);
            TVX_FUZZ_CHECK(Resolver->GetResolvedAddressText() == AddressTextBefore);
        }
    }
    Resolver->Disconnect();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize < 1 || uSize > 4096)
    {
        return 0;
    }
    const uint8_t bySelector = pData[0];
    if (bySelector % 4 == 3)
    {
        tvx::fuzz::CFuzzInput Input(pData + 1, uSize - 1);
        FuzzResolverDatagrams(Input);
        return 0;
    }
    // Exactly the datagram's bytes, so any read past them is caught.
    const std::vector<uint8_t> Datagram(pData + 1, pData + uSize);
    const int iLength = static_cast<int>(Datagram.size());
    switch (bySelector % 4)
    {
        case 0:
        case 1:
        {
            uint32_t uiAddress = 0;
            CheckExamination(Datagram,
                             CHostAddressResolution::ExamineAnswer(Datagram.data(), iLength,
                                                                   bySelector % 4 == 1, &uiAddress),
                             uiAddress);
            // Names at any offset, as a pointer inside an answer may lead anywhere.
            const int iOffset = iLength > 0 ? (bySelector >> 2) % (iLength + 1) : 0;
            std::string sName;
            const int iTaken =
                tvx::CHostAddressResolution::ReadDnsName(Datagram.data(), iLength, iOffset, &sName);
            TVX_FUZZ_CHECK(iTaken == -1 || (iTaken > 0 && iTaken <= iLength - iOffset));
            std::string sNetBiosName;
            const int iNetBiosTaken = tvx::CHostAddressResolution::ReadNetBiosName(Datagram.data(), iLength,
                                                                                   iOffset, &sNetBiosName);
            TVX_FUZZ_CHECK(iNetBiosTaken == -1 || (iNetBiosTaken > 0 && iNetBiosTaken <= iLength - iOffset));
            break;
        }
        default:
        {
            const std::string Text(Datagram.begin(), Datagram.end());
            std::string sAddress;
            tvx::CHostAddressResolution::FindHostInHostsText(Text, "server", &sAddress);
            tvx::CHostAddressResolution::FindHostInHostsText(Text, "", &sAddress);
            break;
        }
    }
    return 0;
}
