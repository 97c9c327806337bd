/*
 * Checks how a host name becomes an IPv4 address: from dotted text, from a hosts file or from DNS
 * over UDP. The first tests feed hand-made text and bytes to the static functions or use a
 * resolver without a provider. The fixture then runs a resolver against a fake DNS server on
 * loopback: a test calls Resolve, takes the query with TakeQuery, replies through Answer and polls
 * m_Net until the handler has been called. TakeQuery must come before Answer, because it notes the
 * port the reply goes to. The last two tests move up a level, to TCP connections opened by name.
 */
#include "transport/HostAddressResolution.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>
#include <set>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/ByteOrder.h"
#include "foundation/StickyPtr.h"
#include "tests/transport/DatagramTestSupport.h"
#include "tests/transport/DnsMessageBuilder.h"
#include "transport/AddressResolutionHandler.h"
#include "transport/InternetConnection.h"
#include "transport/ReliableConnection.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using namespace test;

uint32_t Ip(const char* szText)
{
    in_addr Address{};
    inet_pton(AF_INET, szText, &Address);
    return Address.s_addr;
}

// Counts the calls as well as keeping the last answer, so that a test can prove that no call came,
// or that a repeated answer caused no second one.
class CRecordingResolutionHandler : public IAddressResolutionHandler
{
public:
    // Reads the address without a null check, so it may only be called with a resolved one. Text
    // and number are copied, and stay readable after the call whatever the caller does with its
    // buffers.
    void HandleAddressResolution(const char* szAddress, const uint32_t* puiAddress) override
    {
        ++m_iCalls;
        m_Address = szAddress;
        m_uiAddress = *puiAddress;
    }
    int m_iCalls = 0;
    std::string m_Address;
    uint32_t m_uiAddress = 0;
};

using CResolver = AutoDeleteThreadObjectImpl<CHostAddressResolution>;

// An answer known at once comes back through the return value and the out pointer, and the handler
// stays silent; a caller that acted on both paths would otherwise handle it twice. The result code
// stays at erNothingYet, since it tells of network queries and none was made.
TEST(HostAddressResolutionTest, DottedAddressIsTheAnswerAtOnce)
{
    CStickyPtr<CResolver> Resolver(new CResolver());
    CRecordingResolutionHandler Handler;
    uint32_t uiAddress = 0;
    EXPECT_TRUE(Resolver->Resolve("10.1.2.3", 80, &uiAddress, &Handler));
    EXPECT_EQ(Ip("10.1.2.3"), uiAddress);
    EXPECT_EQ("10.1.2.3", Resolver->GetResolvedAddressText());
    EXPECT_EQ(0, Handler.m_iCalls);
    EXPECT_EQ(CHostAddressResolution::erNothingYet, Resolver->GetResult());
}

TEST(HostAddressResolutionTest, HostsFileLinesAndNames)
{
    // Each line holds one trap: a commented entry, a tab with a second name, a trailing comment
    // and CR LF, leading and repeated blanks, an IPv6 address, and a last line without a line end.
    // "both" stands first with an IPv6 address, so the search must pass over that line and go on
    // to 10.0.0.9.
    const std::string Hosts = "# 10.9.9.9 commented\n"
                              "192.168.1.5\tcam1 cam1.local # trailing words\r\n"
                              "  10.0.0.1   spaced\n"
                              "2001:db8::1 both\n"
                              "10.0.0.9 both\n"
                              "10.0.0.10 lastline";
    struct SCase
    {
        const char* m_szHost;
        const char* m_szAddress; // null: not found
    };
    // Names must match whole and in the same case: "cam" is only the start of "cam1", and "Cam1"
    // differs by a capital. "commented" and "words" appear in the text only behind a '#', so
    // finding either would mean that comments are read as entries.
    for (const SCase& Case : {SCase{"cam1", "192.168.1.5"}, SCase{"cam1.local", "192.168.1.5"},
                              SCase{"Cam1", nullptr}, SCase{"cam", nullptr}, SCase{"commented", nullptr},
                              SCase{"words", nullptr}, SCase{"spaced", "10.0.0.1"}, SCase{"both", "10.0.0.9"},
                              SCase{"lastline", "10.0.0.10"}, SCase{"", nullptr}})
    {
        SCOPED_TRACE(Case.m_szHost);
        std::string Address;
        EXPECT_EQ(Case.m_szAddress != nullptr,
                  CHostAddressResolution::FindHostInHostsText(Hosts, Case.m_szHost, &Address));
        if (Case.m_szAddress)
        {
            EXPECT_EQ(Case.m_szAddress, Address);
        }
    }
}

TEST(HostAddressResolutionTest, NameMissingFromTheHostsFileGoesToTheNetwork)
{
    CTemporaryFolder Folder;
    CNameServiceFilesScope Files(Folder.Write("hosts", "192.168.1.5 cam1 cam1.local\n"),
                                 Folder.Write("resolv.conf", ""));
    CStickyPtr<CResolver> Resolver(new CResolver());
    uint32_t uiAddress = 0;
    // Neither a provider nor a handler is needed while the hosts file has the name: the address is
    // returned by this very call.
    EXPECT_TRUE(Resolver->Resolve("cam1.local", 0, &uiAddress, nullptr));
    EXPECT_EQ(Ip("192.168.1.5"), uiAddress);
    // Case matters in the hosts file; without a provider no query can be sent.
    EXPECT_FALSE(Resolver->Resolve("Cam1", 0, &uiAddress, nullptr));
    EXPECT_EQ(CHostAddressResolution::erNoProvider, Resolver->GetResult());
}

TEST(HostAddressResolutionTest, DnsQueryLayout)
{
    uint8_t Buffer[CHostAddressResolution::QUERY_BUFFER_BYTES];
    const int iLength =
        CHostAddressResolution::BuildDnsQuery("www.example.com", 0xBEEF, Buffer, sizeof(Buffer));
    const std::string Expected =
        Header(0xBEEF, 0x0100, 1, 0) + EncodeName("www.example.com") + Word(1) + Word(1);
    ASSERT_EQ(static_cast<int>(Expected.size()), iLength);
    EXPECT_EQ(16 + 17, iLength);
    EXPECT_EQ(Expected, std::string(reinterpret_cast<char*>(Buffer), static_cast<size_t>(iLength)));
    // A final dot names the root and is not an empty label.
    EXPECT_EQ(iLength,
              CHostAddressResolution::BuildDnsQuery("www.example.com.", 0xBEEF, Buffer, sizeof(Buffer)));
}

// Holds the limits of DNS names: 63 characters in a label and 255 bytes for the encoded name. A
// refusal is -1, which no written length can be mistaken for.
TEST(HostAddressResolutionTest, NamesThatDoNotFitAreRefused)
{
    uint8_t Buffer[CHostAddressResolution::QUERY_BUFFER_BYTES];
    const std::string Label63(63, 'a');
    // Three labels of 63, one of 61 and three dots make 253 characters. Encoded, each dot turns
    // into a length byte, and the first length byte and the closing zero come on top: 255, the
    // most allowed. One more character, as in the first refused name, gives 256.
    const std::string Fits = Label63 + "." + Label63 + "." + Label63 + "." + std::string(61, 'b'); // 253
    EXPECT_EQ(16 + 255, CHostAddressResolution::BuildDnsQuery(Fits.c_str(), 1, Buffer, sizeof(Buffer)));
    // Besides the names that are too long, those with an empty label are refused, at the start or
    // in the middle. A lone dot is refused too, although a final dot after a real label is
    // accepted.
    for (const std::string& Name :
         {Fits + "c", std::string(64, 'a') + ".com", std::string("a..com"), std::string(".com"),
          std::string(""), std::string("."), std::string(300, 'x')})
    {
        SCOPED_TRACE(Name);
        EXPECT_EQ(-1, CHostAddressResolution::BuildDnsQuery(Name.c_str(), 1, Buffer, sizeof(Buffer)));
    }
}

// A NetBIOS name is put in capitals and brought to 15 characters and a suffix byte; each of the 16
// bytes then becomes two letters, 'A' plus the high and 'A' plus the low half. 'F' is 0x46 and
// gives "EG"; a space is 0x20 and gives "CA". The long name is cut after "AVERYVERYVERYLO", so its
// suffix still fits as "AA".
TEST(HostAddressResolutionTest, NetBiosQueryLayout)
{
    uint8_t Buffer[CHostAddressResolution::QUERY_BUFFER_BYTES];
    struct SCase
    {
        const char* m_szName;
        const char* m_szEncoded;
    };
    // "FRED" padded with spaces, suffix 0; the wildcard is padded with zero bytes.
    for (const SCase& Case :
         {SCase{"fred", "EGFCEFEECACACACACACACACACACACAAA"}, SCase{"*", "CKAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
          SCase{"averyveryverylongname", "EBFGEFFCFJFGEFFCFJFGEFFCFJEMEPAA"}})
    {
        SCOPED_TRACE(Case.m_szName);
        // The length is the same for short and long names: 12 header bytes, a length byte, 32
        // letters, a closing zero and 4 bytes of type and class make 50.
        ASSERT_EQ(50,
                  CHostAddressResolution::BuildNetBiosQuery(Case.m_szName, 0x0102, Buffer, sizeof(Buffer)));
        const std::string Expected =
            Header(0x0102, 0x0110, 1, 0) + '\x20' + Case.m_szEncoded + '\0' + Word(32) + Word(1);
        EXPECT_EQ(Expected, std::string(reinterpret_cast<char*>(Buffer), 50));
    }
}

TEST(HostAddressResolutionTest, DnsNameReading)
{
    // "a.example.com" at 12, then a pointer to "example.com" inside it, then a pointer to itself.
    std::string Message = Header(1, 0x8180, 0, 0) + EncodeName("a.example.com");
    // The header takes 12 bytes and "a.example.com" 15, so this name starts at 27. Its pointer
    // leads to 14, just behind the two bytes of the label "a".
    const int iPointer = static_cast<int>(Message.size());
    Message += "\x03www\xC0\x0E"; // www + pointer to offset 14 ("example.com")
    const int iSelf = static_cast<int>(Message.size());
    Message += std::string("\xC0", 1) + static_cast<char>(iSelf);
    const auto* pData = reinterpret_cast<const uint8_t*>(Message.data());
    const int iLength = static_cast<int>(Message.size());
    std::string Name;
    EXPECT_EQ(15, CHostAddressResolution::ReadDnsName(pData, iLength, 12, &Name));
    EXPECT_EQ("a.example.com", Name);
    // The return value is the space the name takes where it was read, not where its pointer leads:
    // 4 bytes for "www" and 2 for the pointer. A parser adds it to its position to find the field
    // after the name, so counting the target's bytes would put it out of step.
    EXPECT_EQ(6, CHostAddressResolution::ReadDnsName(pData, iLength, iPointer, &Name));
    EXPECT_EQ("www.example.com", Name);
    // A pointer to itself would be followed for ever without a limit on the jumps.
    EXPECT_EQ(-1, CHostAddressResolution::ReadDnsName(pData, iLength, iSelf, &Name));
    EXPECT_EQ(-1, CHostAddressResolution::ReadDnsName(pData, iLength, iLength, &Name));
    EXPECT_EQ(-1, CHostAddressResolution::ReadDnsName(pData, iLength - 1, iSelf, &Name)); // cut pointer

    // A chain of exactly 10 pointers is followed; 11 are not.
    std::string Chain = Header(1, 0, 0, 0) + EncodeName("x");
    // The name "x" ends at 15, so the first pointer leads to 12 and each later one to the pointer
    // just before it: the one at 17 leads to 15. Reading at 15 + 2 * i therefore takes i + 1
    // jumps, which makes index 9 the last one allowed and index 10 the first refused.
    for (int i = 0; i < 11; ++i)
        Chain += std::string("\xC0", 1) + static_cast<char>(Chain.size() == 15 ? 12 : Chain.size() - 2);
    const auto* pChain = reinterpret_cast<const uint8_t*>(Chain.data());
    EXPECT_EQ(2,
              CHostAddressResolution::ReadDnsName(pChain, static_cast<int>(Chain.size()), 15 + 2 * 9, &Name));
    EXPECT_EQ("x", Name);
    EXPECT_EQ(
        -1, CHostAddressResolution::ReadDnsName(pChain, static_cast<int>(Chain.size()), 15 + 2 * 10, &Name));

    // Labels past 255 characters, a label past the end, a reserved label kind.
    std::string Long = Header(1, 0, 0, 0);
    // Each label is legal by itself and the closing zero is there, so only the sum can be the
    // reason for the refusal: five times 63 characters and four dots are 319.
    for (int i = 0; i < 5; ++i)
        Long += std::string(1, '\x3F') + std::string(63, 'l');
    Long += '\0';
    EXPECT_EQ(-1, CHostAddressResolution::ReadDnsName(reinterpret_cast<const uint8_t*>(Long.data()),
                                                      static_cast<int>(Long.size()), 12, &Name));
    // The length byte promises 5 characters and 3 follow. It is a literal of its own because
    // "\x05abc" would be read as one long hexadecimal escape.
    const std::string Cut = Header(1, 0, 0, 0) + "\x05" + "abc";
    EXPECT_EQ(-1, CHostAddressResolution::ReadDnsName(reinterpret_cast<const uint8_t*>(Cut.data()),
                                                      static_cast<int>(Cut.size()), 12, &Name));
    // The top two bits of 0x45 are 01, neither a label (00) nor a pointer (11). Taken for a length
    // it would mean 69, and 70 characters follow, so the name has to be refused for its kind and
    // not for running past the end.
    const std::string Reserved = Header(1, 0, 0, 0) + "\x45" + std::string(70, 'r') + '\0';
    EXPECT_EQ(-1, CHostAddressResolution::ReadDnsName(reinterpret_cast<const uint8_t*>(Reserved.data()),
                                                      static_cast<int>(Reserved.size()), 12, &Name));
}

// m_uiAddress counts only where m_iResult is 0; in the other cases it is a filler that is not
// compared.
struct SAnswerCase
{
    const char* m_szName;
    std::string m_Message;
    bool m_bNetBios;
    int32_t m_iResult;
    uint32_t m_uiAddress;
};

// Whole messages with the code ExamineAnswer must give for each, 0 meaning that an address was
// found. The id 7 has no influence here: ExamineAnswer is given no id to compare it with.
std::vector<SAnswerCase> AnswerCases()
{
    const std::string Name = EncodeName("cam.example.test");
    const std::string Alias = EncodeName("alias.example.test");
    // A pointer to offset 12, the first byte after the header and so the name in the question.
    // Answer records use it instead of repeating that name.
    const std::string Pointer = std::string("\xC0\x0C", 2);
    // The letters are the encoded form of "CAM1", padded with spaces and closed by a zero suffix,
    // between a length byte of 32 and the zero that ends the name.
    const std::string NetBiosName = std::string("\x20") + "EDEBENDBCACACACACACACACACACACAAA" + '\0';
    const uint16_t uiNb = 32;
    // For the name that points at itself, 12 header bytes, 18 for the name and 4 for type and
    // class put the record at 34, which is 0x22, the very offset it names. In the CNAME case the
    // address belongs to the name the alias leads to, so the examination has to go past the first
    // record. The NetBIOS record has 6 data bytes, with the address behind two bytes of flags.
    return {
        {"A record", DnsResponse(7, "cam.example.test", 1, Record(Pointer, 1, 1, Address(10, 1, 2, 3))),
         false, 0, Ip("10.1.2.3")},
        {"CNAME then A",
         DnsResponse(7, "alias.example.test", 2,
                     Record(Pointer, 5, 1, Name) + Record(Name, 1, 1, Address(10, 4, 5, 6))),
         false, 0, Ip("10.4.5.6")},
        {"no answers (NXDOMAIN)", DnsResponse(7, "nothing.example.test", 0, "", 0x8183), false, 11, 0},
        {"a query, not a response",
         DnsResponse(7, "cam.example.test", 1, Record(Pointer, 1, 1, Address(1, 1, 1, 1)), 0x0100), false, 10,
         0},
        {"two questions", Header(7, 0x8180, 2, 1) + Name + Word(1) + Word(1) + Name + Word(1) + Word(1),
         false, 10, 0},
        {"only a CNAME", DnsResponse(7, "alias.example.test", 1, Record(Pointer, 5, 1, Name)), false, 10, 0},
        {"A of the wrong size", DnsResponse(7, "cam.example.test", 1, Record(Pointer, 1, 1, "12345")), false,
         10, 0},
        {"name pointing at itself",
         Header(7, 0x8180, 1, 1) + Name + Word(1) + Word(1) + std::string("\xC0\x22", 2) + Word(1) + Word(1) +
             Word(0) + Word(0) + Word(4) + Address(1, 2, 3, 4),
         false, 14, 0},
        {"record data past the end",
         DnsResponse(7, "cam.example.test", 1, Record(Pointer, 1, 1, Address(10, 1, 2, 3))).substr(0, 40),
         false, 14, 0},
        {"too short", Header(7, 0x8180, 1, 1) + std::string(13, 'z'), false, 9, 0},
        {"NetBIOS NB record",
         Header(7, 0x8500, 0, 1) + NetBiosName + Word(uiNb) + Word(1) + Word(0) + Word(0) + Word(6) +
             std::string("\x00\x00", 2) + Address(192, 168, 7, 8),
         true, 0, Ip("192.168.7.8")},
        {"NetBIOS record with a bad name",
         Header(7, 0x8500, 0, 1) + std::string("\x20") + std::string(32, 'Z') + '\0' + Word(uiNb) + Word(1) +
             Word(0) + Word(0) + Word(6) + std::string(6, '\0'),
         true, 14, 0},
    };
}

TEST(HostAddressResolutionTest, AnswerExamination)
{
    for (const SAnswerCase& Case : AnswerCases())
    {
        SCOPED_TRACE(Case.m_szName);
        uint32_t uiAddress = 0;
        EXPECT_EQ(Case.m_iResult, CHostAddressResolution::ExamineAnswer(
                                      reinterpret_cast<const uint8_t*>(Case.m_Message.data()),
                                      static_cast<int>(Case.m_Message.size()), Case.m_bNetBios, &uiAddress));
        // After a failure the content of uiAddress is left open; callers may rely on it only when
        // the code is 0.
        if (Case.m_iResult == 0)
        {
            EXPECT_EQ(Case.m_uiAddress, uiAddress);
        }
    }
}

// A resolver asking a fake DNS server on loopback.
class HostAddressResolutionDnsTest : public ::testing::Test
{
protected:
    // The name service files and the port must be in place before a test's first Resolve, or its
    // query would not reach the fake server. The port is set through a static function and so
    // outlives the resolver.
    void SetUp() override
    {
        m_pFiles =
            std::make_unique<CNameServiceFilesScope>(m_Folder.Write("hosts", "127.0.0.1 localhost\n"),
                                                     m_Folder.Write("resolv.conf", "nameserver 127.0.0.1\n"));
        CHostAddressResolution::SetDnsServerPort(m_Server.GetPort());
        m_Resolver = new CResolver();
        m_Resolver->SetProvider(&m_Net.m_Provider);
        m_Resolver->SetRequesterKind(CHostAddressResolution::erkTcpConnection);
    }
    // Disconnecting first makes the resolver let go of m_Handler, which is declared after it and
    // therefore destroyed before it. The default port is put back because the setting would
    // otherwise carry over into later tests of the same process.
    void TearDown() override
    {
        m_Resolver->Disconnect();
        CHostAddressResolution::SetDnsServerPort(CHostAddressResolution::DEFAULT_DNS_PORT);
    }
    // Receives the query at the fake server: its id and its bytes.
    uint16_t TakeQuery(std::string* pQuery = nullptr)
    {
        std::string Query;
        int iFrom = 0;
        EXPECT_TRUE(m_Server.Receive(&Query, &iFrom));
        // Kept for Answer. A later query may come from another port, so each query must be taken
        // here before it is answered.
        m_iResolverPort = iFrom;
        if (pQuery)
            *pQuery = Query;
        // A datagram too short for an id gives 0 instead of being read past its end; an empty one
        // has already failed the expectation above.
        return Query.size() >= 2 ? ReadUInt16BE(Query.data()) : 0;
    }
    // The sender is a parameter so that a test can reply from a socket that is not the server's.
    // The reply goes to the port of the query taken last, even if its id belongs to an earlier
    // one.
    void Answer(CUdpPeer& From, const std::string& Message)
    {
        ASSERT_TRUE(From.SendTo(m_iResolverPort, Message));
    }
    // The server's answer to query uiId: one A record for szName.
    void AnswerAddress(uint16_t uiId, const char* szName, const std::string& AddressBytes)
    {
        Answer(m_Server,
               DnsResponse(uiId, szName, 1, Record(std::string("\xC0\x0C", 2), 1, 1, AddressBytes)));
    }
    // Polls until the resolver has no more datagrams waiting to be looked at.
    void Settle()
    {
        // The condition is never met, so the polling uses up its whole time. Tests that expect
        // nothing to happen need this: checked at once, they would pass before the datagram had
        // been read.
        m_Net.PollUntil([] { return false; }, 100);
    }

    CTemporaryFolder m_Folder;
    std::unique_ptr<CNameServiceFilesScope> m_pFiles;
    CUdpPeer m_Server;
    // Members go in reverse order of declaration, so the resolver's pointer is released before the
    // provider it was given, and the files scope before its folder.
    SPolledProvider m_Net;
    CStickyPtr<CResolver> m_Resolver;
    CRecordingResolutionHandler m_Handler;
    int m_iResolverPort = 0;
};

TEST_F(HostAddressResolutionDnsTest, AnswerWithTheQueryIdFromTheServerResolves)
{
    // False means only that there is no address yet; erWaiting tells a query under way from a
    // failure.
    EXPECT_FALSE(m_Resolver->Resolve("cam.example.test", 80, nullptr, &m_Handler));
    EXPECT_EQ(CHostAddressResolution::erWaiting, m_Resolver->GetResult());
    std::string Query;
    const uint16_t uiId = TakeQuery(&Query);
    EXPECT_EQ(Header(uiId, 0x0100, 1, 0) + EncodeName("cam.example.test") + Word(1) + Word(1), Query);

    const std::string Good = DnsResponse(uiId, "cam.example.test", 1,
                                         Record(std::string("\xC0\x0C", 2), 1, 1, Address(10, 7, 7, 7)));
    // Forgeries first: another id from the server, the right id from another port.
    CUdpPeer Other;
    // The cast keeps the sum in 16 bits: after 65535 comes 0, which is still a different id.
    AnswerAddress(static_cast<uint16_t>(uiId + 1), "cam.example.test", Address(6, 6, 6, 6));
    // The last 4 bytes are the address, so this copy differs from the good answer in nothing but
    // address and sender. The forged address would also show up in the handler if it were taken.
    Answer(Other, Good.substr(0, Good.size() - 4) + Address(6, 6, 6, 6));
    Settle();
    EXPECT_EQ(0, m_Handler.m_iCalls);
    EXPECT_EQ(CHostAddressResolution::erWaiting, m_Resolver->GetResult());

    Answer(m_Server, Good);
    ASSERT_TRUE(m_Net.PollUntil([&] { return m_Handler.m_iCalls > 0; }));
    EXPECT_EQ(1, m_Handler.m_iCalls);
    EXPECT_EQ("10.7.7.7", m_Handler.m_Address);
    EXPECT_EQ(Ip("10.7.7.7"), m_Handler.m_uiAddress);
    EXPECT_EQ(CHostAddressResolution::erResolved, m_Resolver->GetResult());

    // A repeated answer changes nothing; asking again answers from the cache.
    Answer(m_Server, Good);
    Settle();
    EXPECT_EQ(1, m_Handler.m_iCalls);
    uint32_t uiAddress = 0;
    EXPECT_TRUE(m_Resolver->Resolve("cam.example.test", 80, &uiAddress, &m_Handler));
    EXPECT_EQ(Ip("10.7.7.7"), uiAddress);
}

TEST_F(HostAddressResolutionDnsTest, QueriesCarryFreshIds)
{
    // Without an interval each call may send again, although the name is still pending; otherwise
    // the repeated calls would send nothing for TakeQuery to receive.
    m_Resolver->SetRequeryInterval(0);
    std::set<uint16_t> Ids;
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_FALSE(m_Resolver->Resolve("cam.example.test", 80, nullptr, &m_Handler));
        usleep(2000);
        Ids.insert(TakeQuery());
    }
    // Eight draws of 16 bits: equal ids in a row would mean a fixed or poor id.
    EXPECT_GE(Ids.size(), 7u);
}

TEST_F(HostAddressResolutionDnsTest, PendingNameIsAskedAgainOnlyAfterTheInterval)
{
    // The interval is in microseconds. The wait of 50 milliseconds for a second query stays well
    // inside these 200, and the sleep of 250 goes past them.
    m_Resolver->SetRequeryInterval(200000);
    EXPECT_FALSE(m_Resolver->Resolve("cam.example.test", 80, nullptr, &m_Handler));
    const uint16_t uiFirst = TakeQuery();
    EXPECT_FALSE(m_Resolver->Resolve("cam.example.test", 80, nullptr, &m_Handler));
    std::string Query;
    EXPECT_FALSE(m_Server.Receive(&Query, nullptr, 50));
    usleep(250000);
    EXPECT_FALSE(m_Resolver->Resolve("cam.example.test", 80, nullptr, &m_Handler));
    const uint16_t uiSecond = TakeQuery();
    // A server slower than the interval answers the first round: that answer still counts, and
    // the later one changes nothing.
    AnswerAddress(uiFirst, "cam.example.test", Address(10, 0, 0, 1));
    // Asking again for the same name adds an id and does not replace the earlier one. Were only
    // the newest accepted, a server that always took longer than the interval would never be
    // heard.
    ASSERT_TRUE(m_Net.PollUntil([&] { return m_Handler.m_iCalls > 0; }));
    EXPECT_EQ("10.0.0.1", m_Handler.m_Address);
    AnswerAddress(uiSecond, "cam.example.test", Address(10, 0, 0, 2));
    Settle();
    EXPECT_EQ(1, m_Handler.m_iCalls);
    uint32_t uiAddress = 0;
    EXPECT_TRUE(m_Resolver->Resolve("cam.example.test", 80, &uiAddress, &m_Handler));
    EXPECT_EQ(Ip("10.0.0.1"), uiAddress);
}

TEST_F(HostAddressResolutionDnsTest, AnswerAboutAnEarlierNameDoesNotCount)
{
    m_Resolver->SetRequeryInterval(0);
    EXPECT_FALSE(m_Resolver->Resolve("old.example.test", 80, nullptr, &m_Handler));
    const uint16_t uiOld = TakeQuery();
    EXPECT_FALSE(m_Resolver->Resolve("new.example.test", 80, nullptr, &m_Handler));
    const uint16_t uiNew = TakeQuery();
    // This goes to the port of the newer query, so it is not a closed port that keeps it out. A
    // new name, unlike a repeated ask for the same one, makes the earlier id worthless.
    AnswerAddress(uiOld, "old.example.test", Address(10, 0, 0, 5));
    Settle();
    EXPECT_EQ(0, m_Handler.m_iCalls);
    AnswerAddress(uiNew, "new.example.test", Address(10, 0, 0, 6));
    ASSERT_TRUE(m_Net.PollUntil([&] { return m_Handler.m_iCalls > 0; }));
    EXPECT_EQ("10.0.0.6", m_Handler.m_Address);
}

TEST_F(HostAddressResolutionDnsTest, HostsFileAnswerLeavesTheCachedDnsAddress)
{
    EXPECT_FALSE(m_Resolver->Resolve("cam.example.test", 80, nullptr, &m_Handler));
    AnswerAddress(TakeQuery(), "cam.example.test", Address(10, 7, 7, 7));
    ASSERT_TRUE(m_Net.PollUntil([&] { return m_Handler.m_iCalls > 0; }));
    uint32_t uiAddress = 0;
    // The shown text follows the latest Resolve, while the DNS answer is kept apart from it. If
    // the hosts file's address were stored in the same place, the next ask for cam.example.test
    // could return 127.0.0.1.
    EXPECT_TRUE(m_Resolver->Resolve("localhost", 80, &uiAddress, &m_Handler));
    EXPECT_EQ(Ip("127.0.0.1"), uiAddress);
    EXPECT_EQ("127.0.0.1", m_Resolver->GetResolvedAddressText());
    EXPECT_TRUE(m_Resolver->Resolve("cam.example.test", 80, &uiAddress, &m_Handler));
    EXPECT_EQ(Ip("10.7.7.7"), uiAddress);
    EXPECT_EQ("10.7.7.7", m_Resolver->GetResolvedAddressText());
    std::string Text;
    EXPECT_TRUE(m_Resolver->GetAnswerFor("cam.example.test", &uiAddress, &Text));
    EXPECT_EQ("10.7.7.7", Text);
    // GetAnswerFor knows the names answered by DNS; one found in the hosts file leaves nothing
    // there.
    EXPECT_FALSE(m_Resolver->GetAnswerFor("localhost", &uiAddress, &Text));
}

TEST_F(HostAddressResolutionDnsTest, DisconnectForgetsTheHandlerAndTheQueries)
{
    EXPECT_FALSE(m_Resolver->Resolve("cam.example.test", 80, nullptr, &m_Handler));
    const uint16_t uiId = TakeQuery();
    m_Resolver->Disconnect();
    EXPECT_EQ(CHostAddressResolution::erNothingYet, m_Resolver->GetResult());
    // Asked again at once, the name is asked for again instead of waiting for the interval.
    CRecordingResolutionHandler Second;
    // The interval was left at its default, so a query at this point shows that Disconnect also
    // dropped the note of when the name was last asked for.
    EXPECT_FALSE(m_Resolver->Resolve("cam.example.test", 80, nullptr, &Second));
    const uint16_t uiAgain = TakeQuery();
    // The answer to the query made before the disconnect goes nowhere.
    AnswerAddress(uiId, "cam.example.test", Address(10, 0, 0, 1));
    Settle();
    EXPECT_EQ(0, m_Handler.m_iCalls);
    // Ids are random, and once in 65536 runs both queries have the same one. The old answer then
    // fits the new query and may rightly reach Second; the first handler must stay silent in
    // either case.
    if (uiAgain != uiId)
    {
        EXPECT_EQ(0, Second.m_iCalls);
    }
}

TEST_F(HostAddressResolutionDnsTest, NegativeAnswerStaysForTheNextAsk)
{
    EXPECT_FALSE(m_Resolver->Resolve("none.example.test", 80, nullptr, &m_Handler));
    const uint16_t uiId = TakeQuery();
    Answer(m_Server, DnsResponse(uiId, "none.example.test", 0, "", 0x8183));
    // The result code is polled because the handler is not called for a failure. A caller who
    // waits for the handler alone would not learn that the name does not exist.
    ASSERT_TRUE(
        m_Net.PollUntil([&] { return m_Resolver->GetResult() == CHostAddressResolution::erNoAnswers; }));
    EXPECT_FALSE(m_Resolver->Resolve("none.example.test", 80, nullptr, &m_Handler));
    EXPECT_EQ(CHostAddressResolution::erNoAnswers, m_Resolver->GetResult());
    EXPECT_EQ(0, m_Handler.m_iCalls);
}

TEST_F(HostAddressResolutionDnsTest, SecondNameAfterAnAnswerGetsANewListener)
{
    EXPECT_FALSE(m_Resolver->Resolve("one.example.test", 80, nullptr, &m_Handler));
    uint16_t uiId = TakeQuery();
    AnswerAddress(uiId, "one.example.test", Address(10, 0, 0, 11));
    ASSERT_TRUE(m_Net.PollUntil([&] { return m_Handler.m_iCalls == 1; }));
    // The cached address belongs to the first name, so another name must be asked for and must not
    // be given it. The handler's count runs on, hence 2 below.
    EXPECT_FALSE(m_Resolver->Resolve("two.example.test", 80, nullptr, &m_Handler));
    EXPECT_EQ(CHostAddressResolution::erWaiting, m_Resolver->GetResult());
    uiId = TakeQuery();
    AnswerAddress(uiId, "two.example.test", Address(10, 0, 0, 12));
    ASSERT_TRUE(m_Net.PollUntil([&] { return m_Handler.m_iCalls == 2; }));
    EXPECT_EQ("10.0.0.12", m_Handler.m_Address);
}

TEST_F(HostAddressResolutionDnsTest, NoServerOrBadServerGivesItsCode)
{
    // make_unique builds the new scope before the assignment destroys the old one. Without this
    // reset the old scope would end after the new one had begun, and whatever it undoes would hit
    // the new files.
    m_pFiles.reset();
    m_pFiles = std::make_unique<CNameServiceFilesScope>(
        m_Folder.Write("hosts2", ""), m_Folder.Write("resolv2.conf", "nameserver not-an-ip\n"));
    EXPECT_FALSE(m_Resolver->Resolve("cam.example.test", 80, nullptr, &m_Handler));
    EXPECT_EQ(CHostAddressResolution::erNoDnsServer, m_Resolver->GetResult());
    const std::string Long = std::string(300, 'x') + ".test";
    EXPECT_FALSE(m_Resolver->Resolve(Long.c_str(), 80, nullptr, &m_Handler));
    // Two reasons for failure meet here, a name that is too long and no usable server. The test
    // leaves open which is reported and asks only that the resolver does not wait for an answer
    // that cannot come.
    EXPECT_NE(CHostAddressResolution::erWaiting, m_Resolver->GetResult());
}

// An answer already on its way when the connection was closed, or aimed elsewhere, reaches the
// connection late: it must leave it where it is.
TEST_F(HostAddressResolutionDnsTest, LateAnswerNeverAimsAClosedOrReconnectedConnection)
{
    CTcpTestServer Server;
    ASSERT_GT(Server.GetPort(), 0);
    COpenedRecorder Manager;
    // The concrete type is needed because the test calls HandleAddressResolution itself, playing
    // the late answer at an exact moment instead of racing a datagram against Disconnect.
    CStickyPtr<CReliableConnection> Connection(
        static_cast<CReliableConnection*>(m_Net.m_Provider.CreateReliableConnection()));
    const uint32_t uiServer = Ip("127.0.0.1");
    const uint32_t uiNobody = Ip("127.0.0.2");

    ASSERT_TRUE(Connection->Connect("old.example.test", true, Server.GetPort(), &Manager));
    TakeQuery();
    Connection->Disconnect();
    // The address and port are those of a listening server, so a connection that acted on this
    // would succeed and show up as a waiting client.
    Connection->HandleAddressResolution("127.0.0.1", &uiServer);
    EXPECT_EQ(ecsClosed, Connection->GetConnectionState());
    EXPECT_FALSE(Server.HasWaitingClient(100));

    ASSERT_TRUE(Connection->Connect("old.example.test", true, Server.GetPort(), &Manager));
    TakeQuery();
    // Connecting again without a Disconnect aims the same connection at another name. The recorder
    // must not see that as a close, which the counts below confirm.
    ASSERT_TRUE(Connection->Connect("new.example.test", true, Server.GetPort(), &Manager));
    const uint16_t uiNew = TakeQuery();
    // The late address differs from the one the new name gets, so m_Remote shows at the end which
    // answer was followed.
    Connection->HandleAddressResolution("127.0.0.2", &uiNobody);
    Settle();
    EXPECT_EQ(ecsConnecting, Connection->GetConnectionState());
    EXPECT_EQ(0, Manager.m_iClosed);
    EXPECT_EQ(0, Manager.m_iOpened);

    AnswerAddress(uiNew, "new.example.test", Address(127, 0, 0, 1));
    ASSERT_TRUE(m_Net.PollUntil([&] { return Manager.m_iOpened == 1; }));
    EXPECT_EQ("127.0.0.1", Manager.m_Remote);
    EXPECT_EQ(0, Manager.m_iClosed);
    Connection->Disconnect();
}

TEST(HostAddressResolutionTcpTest, ConnectionOpensByANameFromTheHostsFile)
{
    CTemporaryFolder Folder;
    CNameServiceFilesScope Files(Folder.Write("hosts", "127.0.0.1 tvx-server\n"),
                                 Folder.Write("resolv.conf", ""));
    CTcpTestServer Server;
    ASSERT_GT(Server.GetPort(), 0);

    SPolledProvider Net;
    COpenedRecorder Manager;
    CStickyPtr<IInternetConnection> Connection(Net.m_Provider.CreateReliableConnection());
    // True means that the attempt has begun. The opening is reported while the provider is polled,
    // even though the hosts file gives the address without any query.
    ASSERT_TRUE(Connection->Connect("tvx-server", true, Server.GetPort(), &Manager));
    EXPECT_TRUE(Net.PollUntil([&] { return Manager.m_iOpened == 1; }));
    EXPECT_EQ("127.0.0.1", Manager.m_Remote);
    // Without resolution a name is refused at once.
    CStickyPtr<IInternetConnection> Refused(Net.m_Provider.CreateReliableConnection());
    // The same name would resolve here, so the refusal comes from the flag alone.
    EXPECT_FALSE(Refused->Connect("tvx-server", false, Server.GetPort(), &Manager));
    EXPECT_EQ(ecsClosed, Refused->GetConnectionState());
    Connection->Disconnect();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
