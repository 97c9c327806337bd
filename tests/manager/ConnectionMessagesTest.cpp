// The "tvx:Message" envelope and the handshake messages the manager builds, read back from what a
// conversation really sends (through an outside transport that keeps every message).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "foundation/XmlDocument.h"
#include "manager/MessagingProtocolManagement.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorIdentification.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/manager/ManagerTestSupport.h"
#include "tests/manager/NetworkEntitiesDoubles.h"
#include "tests/protocol/MessageTexts.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

using CContextHolder = CStickyPtr<CMessagingConnectionContext>;

// Stands in for the network: a conversation given this transport hands it each outgoing message,
// which is copied and stored as uncompressed text in sending order. The copy matters because the
// tests read the texts after the send has returned. Answering true reports each message as
// delivered, so the sender meets no failure.
class CKeptMessages : public IExternalMessagingTransport
{
public:
    bool SendExternalMessage(const uint8_t* pbyData, int32_t iLength) override
    {
        m_Texts.push_back(UncompressText(std::string(reinterpret_cast<const char*>(pbyData), iLength)));
        return true;
    }
    std::vector<std::string> m_Texts;
};

// "Name" or "Name Type" of a message's one record; "?" when the text is no envelope of one record.
std::string Describe(const std::string& Text)
{
    XmlDocument Document;
    XmlElement Root = Document.LoadFromText(Text.data(), Text.size());
    std::wstring RootName;
    Root.GetName(RootName);
    XmlElement Record = Root.GetFirstChild();
    // A second record beside the first also gives "?", so a match proves that the envelope held
    // exactly one.
    if (RootName != L"tvx:Message" || !Record.IsValid() || Record.GetNextSibling().IsValid())
        return "?";
    std::wstring Name;
    Record.GetName(Name);
    std::wstring Type;
    // Copies the wide characters one by one into narrow ones, which works because the names and
    // types compared here are plain ASCII.
    std::string Out(Name.begin(), Name.end());
    // A record without the type attribute is described by its name alone, as
    // "tvx:MonitorIdentification" is, while a maintenance message becomes for example
    // "tvx:MaintenanceMessage Ready".
    if (Record.GetAttribute(L"tvx:Type", Type))
        Out += " " + std::string(Type.begin(), Type.end());
    return Out;
}

// The text of the record's child element of that name.
std::string Field(const std::string& Text, const wchar_t* wszName)
{
    // Steps from the envelope to its first record and looks for the child there, so the name is
    // that of a field and not of the record.
    XmlDocument Document;
    std::string Value;
    Document.LoadFromText(Text.data(), Text.size())
        .GetFirstChild()
        .FindChildByName(wszName)
        .GetTextUtf8(Value);
    return Value;
}

// Keeps the order of the messages, so comparing the result with a list checks their number, kind
// and order at once.
std::vector<std::string> DescribeAll(const std::vector<std::string>& Texts)
{
    std::vector<std::string> Out;
    for (const std::string& Text : Texts)
        Out.push_back(Describe(Text));
    return Out;
}

// Holds a started manager with a fixed identity and the conversations a test makes. The
// conversations send into a CKeptMessages, so the handshake messages can be read back without a
// peer. MakeContext creates one and SetPeer gives it the attributes a peer would have announced.
class ConnectionMessagesTest : public ::testing::Test
{
protected:
    ConnectionMessagesTest()
        : m_Provider(&m_Interfaces)
    {
        m_Manager->Start();
        m_Manager->SetApplicationIdentity(14, L"TVX ActiveX Control", L"TVX", 5, 0x07010000);
        m_Identification.m_wsUserName = L"viewer";
        m_Identification.m_wsPassword = L"s3cret-Pa55";
    }
    ~ConnectionMessagesTest() override
    {
        // The conversations are disconnected while the manager still has its resources; the
        // manager releases those afterwards.
        for (CContextHolder& Context : m_Contexts)
            Context->Disconnect();
        m_Manager->ReleaseAllResources();
    }
    CMessagingConnectionContext* MakeContext(bool bAccepted, CKeptMessages& Kept,
                                             INetworkConnectionsProvider* pProvider = nullptr)
    {
        // The conversation is started as a UDP client and only then switched to the external
        // format and given its transport, so what the tests make it send lands in Kept. bAccepted
        // decides whether it counts as opened by the other side, which changes the messages built
        // for it.
        CContextHolder Context(new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
        Context->StartUdpClientProtocol(m_Manager.Get(), bAccepted, nullptr, "127.0.0.1", 9, m_Logger.Get(),
                                        pProvider != nullptr ? pProvider : &m_Provider, ecfTvxBin);
        Context->SetConnectionFormat(ecfExternalMessaging);
        Context->SetExternalTransport(&Kept);
        // The fixture keeps a holder of its own, so the plain pointer returned stays usable until
        // the fixture is torn down.
        m_Contexts.push_back(Context);
        return Context.Get();
    }
    void SetPeer(CMessagingConnectionContext* pContext, const wchar_t* wszVersion, bool bUsesLocalAddresses)
    {
        // Sets what the peer's Node Attributes would have told, without any message arriving. The
        // version decides whether the peer is accepted, and the address flag whether it is also
        // sent the local addresses.
        SMaintenanceMessage Peer;
        Peer.m_emntType = emntNodeAttributes;
        Peer.m_wsVersion = wszVersion;
        Peer.m_bUsesLocalAddresses = bUsesLocalAddresses;
        pContext->SetPeerCapabilities(Peer);
    }

    CManagerHolder m_Manager = MakeTestManager();
    CEditableInterfaces m_Interfaces;
    // Declared after m_Interfaces because it is constructed with that member's address, and
    // members are constructed in the order of their declaration.
    CFakeProvider m_Provider;
    CStickyPtr<CRecordingLoggerObject> m_Logger{new CRecordingLoggerObject(0)};
    CMonitorIdentification m_Identification;
    std::vector<CContextHolder> m_Contexts;
};

TEST_F(ConnectionMessagesTest, TheEnvelopeHoldsTheRecordAsItsOnlyChild)
{
    SMaintenanceMessage Message;
    Message.m_emntType = emntSendFeatures;
    std::string Text;
    ASSERT_TRUE(m_Manager->CreateXMLMessageString(Message, Text));
    // A search from the end that may match only at position 0 is a test for the beginning of the
    // text, so nothing may stand before the XML declaration.
    EXPECT_EQ(0u, Text.rfind("<?xml version='1.0' encoding='UTF-8'?><tvx:Message", 0)) << Text;
    EXPECT_NE(std::string::npos, Text.find("xmlns:tvx=\"urn:talvex:tvx\"")) << Text;
    EXPECT_EQ("tvx:MaintenanceMessage Send Features", Describe(Text));
    // A record that cannot be written leaves an empty text.
    SMaintenanceMessage Empty;
    // No type was set, so the record cannot be written. Text still holds the envelope from the
    // first call, which shows that a failure clears it and does not leave the old message behind.
    EXPECT_FALSE(m_Manager->CreateXMLMessageString(Empty, Text));
    EXPECT_TRUE(Text.empty());
}

TEST_F(ConnectionMessagesTest, NodeAttributesCarryTheIdentityOfTheHost)
{
    CKeptMessages Kept;
    CMessagingConnectionContext* pContext = MakeContext(false, Kept);
    pContext->SetTransportProtocol(etpUDP);
    std::string Text;
    ASSERT_TRUE(m_Manager->BuildApplicationMessage(Text, pContext));
    EXPECT_EQ("tvx:MaintenanceMessage Node Attributes", Describe(Text));
    EXPECT_EQ("TVX ActiveX Control", Field(Text, L"tvx:ApplicationName"));
    EXPECT_EQ("TVX", Field(Text, L"tvx:ProductName"));
    // The version number set in the constructor, 0x07010000, is split into its four bytes, highest
    // first: 7, 1, 0 and 0. The same value in decimal is 7 * 16777216 + 1 * 65536 = 117506048, the
    // VersionNumber below.
    EXPECT_EQ("7.1.0.0", Field(Text, L"tvx:Version"));
    EXPECT_EQ("UDP", Field(Text, L"tvx:TransportProtocol"));
    EXPECT_EQ("Win32", Field(Text, L"tvx:Platform"));
    EXPECT_EQ("117506048", Field(Text, L"tvx:VersionNumber"));
    EXPECT_EQ("60", Field(Text, L"tvx:DisconnectionTime"));
    // An exact time can be expected only because the test manager's clock does not follow the real
    // one.
    EXPECT_EQ("2026/12/14 12:00:00", Field(Text, L"tvx:Time"));
    SMaintenanceMessage Read;
    XmlDocument Document;
    // Reads the message back as a receiver would, so the flags and the application type are
    // checked as decoded values and not as text.
    ASSERT_TRUE(Read.FromXML(Document.LoadFromText(Text.data(), Text.size()).GetFirstChild()));
    EXPECT_TRUE(Read.m_bUsesLocalAddresses);
    EXPECT_TRUE(Read.m_bSplitMessagePackets);
    EXPECT_FALSE(Read.m_bCanUpgradeSoftware);
    EXPECT_EQ(14, Read.m_eatApplicationType);
}

TEST_F(ConnectionMessagesTest, NodeAttributesEnvelopeIsWrittenExactly)
{
    CKeptMessages Kept;
    CMessagingConnectionContext* pContext = MakeContext(false, Kept);
    pContext->SetTransportProtocol(etpUDP);
    // Starts out filled to show that the builder replaces the text and does not append to it.
    std::string Text = "left from before";
    ASSERT_TRUE(m_Manager->BuildApplicationMessage(Text, pContext));
    // Compares the whole text, so a change in the order of the elements, in a name or in the way a
    // value is written shows here even where a reader of the XML would not notice.
    EXPECT_EQ(Text, "<?xml version='1.0' encoding='UTF-8'?>"
                    "<tvx:Message xmlns:tvx=\"urn:talvex:tvx\">"
                    "<tvx:MaintenanceMessage tvx:Type=\"Node Attributes\">"
                    "<tvx:ApplicationName>TVX ActiveX Control</tvx:ApplicationName>"
                    "<tvx:ProductName>TVX</tvx:ProductName>"
                    "<tvx:Version>7.1.0.0</tvx:Version>"
                    "<tvx:TransportProtocol>UDP</tvx:TransportProtocol>"
                    "<tvx:Time>2026/12/14 12:00:00</tvx:Time>"
                    "<tvx:ApplicationType>AciveX Control</tvx:ApplicationType>"
                    "<tvx:Platform>Win32</tvx:Platform>"
                    "<tvx:VersionNumber>117506048</tvx:VersionNumber>"
                    "<tvx:CanUpgradeSoftware>False</tvx:CanUpgradeSoftware>"
                    "<tvx:UsesLocalAddresses>True</tvx:UsesLocalAddresses>"
                    "<tvx:SplitMessagePackets>True</tvx:SplitMessagePackets>"
                    "<tvx:DisconnectionTime>60</tvx:DisconnectionTime>"
                    "</tvx:MaintenanceMessage></tvx:Message>");
    // Built again into the same text, the message is the same.
    const std::string First = Text;
    ASSERT_TRUE(m_Manager->BuildApplicationMessage(Text, pContext));
    EXPECT_EQ(Text, First);
}

TEST_F(ConnectionMessagesTest, AnAcceptedConversationAlsoGetsTheUdpPortBetweenAttributesAndToken)
{
    CKeptMessages Kept;
    std::vector<std::string> Texts;
    CMessagingConnectionContext* pOpened = MakeContext(false, Kept);
    m_Manager->BuildConnectionMessages(Texts, pOpened);
    EXPECT_EQ((std::vector<std::string>{"tvx:MaintenanceMessage Node Attributes",
                                        "tvx:MaintenanceMessage Set Connection Token"}),
              DescribeAll(Texts));
    // The token is written as a signed number, so one with its top bit set appears negative:
    // 0xFFFFFFFF would read "-1".
    EXPECT_EQ(std::to_string(static_cast<int32_t>(pOpened->GetConnectionToken())),
              Field(Texts[1], L"tvx:ConnectionToken"));
    // Uses the same list again. Three entries afterwards, and not five, show that the call empties
    // the list first.
    m_Manager->BuildConnectionMessages(Texts, MakeContext(true, Kept));
    EXPECT_EQ((std::vector<std::string>{"tvx:MaintenanceMessage Node Attributes",
                                        "tvx:MaintenanceMessage Set UDP Port Number",
                                        "tvx:MaintenanceMessage Set Connection Token"}),
              DescribeAll(Texts));
}

TEST_F(ConnectionMessagesTest, ReadyMessagesCarryTheLoginOnlyOnConversationsThisEngineOpened)
{
    struct SCase
    {
        bool m_bAccepted;
        bool m_bIdentified;
        std::vector<std::string> m_Expected;
    };
    const std::string Ready = "tvx:MaintenanceMessage Ready";
    const SCase Cases[] = {
        {false, true, {"tvx:MonitorIdentification", Ready}},
        {false, false, {Ready}},
        {true, true, {"tvx:MonitorIdentification", Ready}},
    };
    for (const SCase& Case : Cases)
    {
        CKeptMessages Kept;
        CMessagingConnectionContext* pContext = MakeContext(Case.m_bAccepted, Kept);
        if (Case.m_bIdentified)
            pContext->SetMonitorIdentification(&m_Identification);
        EXPECT_TRUE(m_Manager->SendReadyMessages(pContext));
        EXPECT_EQ(Case.m_Expected, DescribeAll(Kept.m_Texts)) << Case.m_bAccepted;
        // Looks into the first message, which is the identification where there is one and
        // otherwise Ready. Only the first case, opened by this side and identified, expects the
        // password in it.
        const bool bPasswordSent = Kept.m_Texts[0].find("s3cret-Pa55") != std::string::npos;
        EXPECT_EQ(!Case.m_bAccepted && Case.m_bIdentified, bPasswordSent) << Kept.m_Texts[0];
    }
    // The password went to the server, and into no log record.
    for (const auto& Message : m_Logger->Messages())
        EXPECT_EQ(std::string::npos, Message.m_sText.find("s3cret-Pa55")) << Message.m_sText;
}

TEST_F(ConnectionMessagesTest, VersionTextsReadAsFourBytes)
{
    const std::pair<const wchar_t*, int32_t> Cases[] = {
        {L"7.1.0.0", 0x07010000}, {L"0.0.0.0", 0},    {L"255.255.255.255", -1}, {L"7.1.0", -1},
        {L"7.1.0.0.1", -1},       {L"7.256.0.0", -1}, {L"7..0.0", -1},          {L"", -1},
        {L"a.b.c.d", -1},         {L"1.2.3.4x", -1},  {L"00012.1.1.1", -1},     {L"127.0.0.1", 0x7F000001},
    };
    for (const auto& Case : Cases)
        EXPECT_EQ(Case.second, CMessagingProtocolManagement::ParseVersionText(Case.first)) << Case.first;
}

TEST_F(ConnectionMessagesTest, ThePeerVersionCheckRefusesVersionsOutsideTheRange)
{
    struct SCase
    {
        int32_t m_iMinimum;
        int32_t m_iMaximum;
        const wchar_t* m_wszVersion;
        bool m_bAllowed;
    };
    const SCase Cases[] = {
        {0, 0, L"junk", true},
        {0x07000000, 0, L"7.1.0.0", true},
        {0x07000000, 0, L"6.9.0.0", false},
        {0x07000000, 0, L"7.1.0", false},
        {0, 0x07000000, L"7.1.0.0", false},
        {0x06000000, 0x07010000, L"7.1.0.0", true},
    };
    for (const SCase& Case : Cases)
    {
        // The range belongs to the manager that all cases share, so each case sets both ends and
        // nothing carries over from the one before.
        m_Manager->SetPeerVersionRange(Case.m_iMinimum, Case.m_iMaximum);
        CKeptMessages Kept;
        CMessagingConnectionContext* pContext = MakeContext(false, Kept);
        // The peer does not use local addresses, so no address message comes before the expected
        // one.
        SetPeer(pContext, Case.m_wszVersion, false);
        m_Manager->ProcessConnectedPeerIdentification(pContext);
        const std::vector<std::string> Expected =
            Case.m_bAllowed ? std::vector<std::string>{"tvx:MaintenanceMessage Send Features"}
                            : std::vector<std::string>{"tvx:MaintenanceMessage Error"};
        EXPECT_EQ(Expected, DescribeAll(Kept.m_Texts)) << Case.m_wszVersion;
        // A refused peer gets the error in place of Send Features, and the conversation does not
        // record the features as sent, so the handshake does not go on from this side.
        EXPECT_EQ(Case.m_bAllowed, pContext->WereFeaturesSent());
        if (!Case.m_bAllowed)
        {
            EXPECT_EQ("Version not allowed", Field(Kept.m_Texts[0], L"tvx:Error"));
        }
    }
}

TEST_F(ConnectionMessagesTest, ReadyMessagesGoOutOnceWhicheverSendFeaturesComesFirst)
{
    // The peer's "Send Features" came first: ready messages, then this side's "Send Features".
    CKeptMessages Early;
    CMessagingConnectionContext* pEarly = MakeContext(false, Early);
    pEarly->SetMonitorIdentification(&m_Identification);
    SetPeer(pEarly, L"7.1.0.0", false);
    // The return value tells whether this side has already sent its own features. Here it has not,
    // so the ready messages wait for the call below, which finds the peer's features received and
    // sends them ahead of its own Send Features.
    EXPECT_FALSE(pEarly->MarkFeaturesReceived());
    m_Manager->ProcessConnectedPeerIdentification(pEarly);
    EXPECT_EQ((std::vector<std::string>{"tvx:MonitorIdentification", "tvx:MaintenanceMessage Ready",
                                        "tvx:MaintenanceMessage Send Features"}),
              DescribeAll(Early.m_Texts));

    // This side's first: only "Send Features"; the peer's, arriving later, finds both set.
    CKeptMessages Late;
    CMessagingConnectionContext* pLate = MakeContext(false, Late);
    SetPeer(pLate, L"7.1.0.0", false);
    m_Manager->ProcessConnectedPeerIdentification(pLate);
    EXPECT_EQ(std::vector<std::string>{"tvx:MaintenanceMessage Send Features"}, DescribeAll(Late.m_Texts));
    // True this time: both directions are now complete, and the caller that marks the peer's
    // features learns that the ready messages are due. This test only marks them and sends nothing
    // further.
    EXPECT_TRUE(pLate->MarkFeaturesReceived());
    // A reset begins a new handshake.
    pLate->ResetConversation();
    EXPECT_FALSE(pLate->WereFeaturesSent());
    EXPECT_FALSE(pLate->WereFeaturesReceived());
}

TEST_F(ConnectionMessagesTest, LocalAddressesListTheListenerPortOfEveryAddress)
{
    m_Interfaces.Add(L"eth0", "10.0.0.2");
    m_Interfaces.Add(L"eth1", "10.0.0.3");
    m_Interfaces.Add(L"eth2", "10.0.0.4");
    // The listener on eth1 is made to fail, so that one of three addresses has no port to
    // announce.
    m_Provider.m_Failing.insert("10.0.0.3");
    CKeptMessages Kept;
    CMessagingConnectionContext* pContext = MakeContext(false, Kept);
    // The peer says that it uses local addresses, which is what puts the address message before
    // Send Features.
    SetPeer(pContext, L"7.1.0.0", true);
    m_Manager->ProcessConnectedPeerIdentification(pContext);
    ASSERT_EQ((std::vector<std::string>{"tvx:MaintenanceMessage Node Local Addresses",
                                        "tvx:MaintenanceMessage Send Features"}),
              DescribeAll(Kept.m_Texts));
    SMaintenanceMessage Read;
    XmlDocument Document;
    ASSERT_TRUE(
        Read.FromXML(Document.LoadFromText(Kept.m_Texts[0].data(), Kept.m_Texts[0].size()).GetFirstChild()));
    // The address whose listener could not start is left out.
    ASSERT_EQ(2u, Read.m_NetworkAppAddresses.size());
    EXPECT_EQ(L"10.0.0.2", Read.m_NetworkAppAddresses[0].m_wsAddress);
    EXPECT_EQ(40000, Read.m_NetworkAppAddresses[0].m_iPortNumber);
    EXPECT_EQ(L"10.0.0.4", Read.m_NetworkAppAddresses[1].m_wsAddress);
    // The ports run on without a gap, 40000 for eth0 and 40001 for eth2, because the failed
    // listener took no number.
    EXPECT_EQ(40001, Read.m_NetworkAppAddresses[1].m_iPortNumber);

    // A provider that lists no address: nothing is sent.
    CEditableInterfaces None;
    CFakeProvider Empty(&None);
    CKeptMessages Nothing;
    // This conversation gets its own provider through MakeContext, so the addresses added to the
    // shared one above do not count here. The answer false means that no message was sent.
    EXPECT_FALSE(m_Manager->SendLocalAddresses(MakeContext(false, Nothing, &Empty)));
    EXPECT_TRUE(Nothing.m_Texts.empty());
}

TEST_F(ConnectionMessagesTest, ConnectPairsSendsEachSideTheOthersAddresses)
{
    CKeptMessages KeptA;
    CKeptMessages KeptB;
    CMessagingConnectionContext* pA = MakeContext(true, KeptA);
    CMessagingConnectionContext* pB = MakeContext(true, KeptB);
    // The two sides get different numbers of addresses, one for the first and two for the second,
    // so a list sent to the wrong side would show in its size.
    pA->AddNameEntry(L"10.0.0.1", 1001);
    pB->AddNameEntry(L"10.0.0.2", 2002);
    pB->AddNameEntry(L"10.0.0.3", 2003);
    m_Manager->ConnectPairs(pA, pB);
    ASSERT_EQ(1u, KeptA.m_Texts.size());
    ASSERT_EQ(1u, KeptB.m_Texts.size());
    SMaintenanceMessage ToA;
    SMaintenanceMessage ToB;
    XmlDocument DocumentA;
    XmlDocument DocumentB;
    ToA.FromXML(DocumentA.LoadFromText(KeptA.m_Texts[0].data(), KeptA.m_Texts[0].size()).GetFirstChild());
    ToB.FromXML(DocumentB.LoadFromText(KeptB.m_Texts[0].data(), KeptB.m_Texts[0].size()).GetFirstChild());
    EXPECT_EQ(emntStartNewConnections, ToA.m_emntType);
    // The first conversation passed to ConnectPairs gets index 1 and the second index 2, so the
    // two sides can tell their parts apart.
    EXPECT_EQ(1, ToA.m_iIndex);
    ASSERT_EQ(2u, ToA.m_NetworkAppAddresses.size());
    // The list keeps the order in which the entries were added: the second conversation's port
    // 2003 came after 2002 and is found at position 1.
    EXPECT_EQ(2003, ToA.m_NetworkAppAddresses[1].m_iPortNumber);
    EXPECT_EQ(2, ToB.m_iIndex);
    ASSERT_EQ(1u, ToB.m_NetworkAppAddresses.size());
    EXPECT_EQ(L"10.0.0.1", ToB.m_NetworkAppAddresses[0].m_wsAddress);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
