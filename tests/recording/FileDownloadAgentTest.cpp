// The download agent: blocks merged into the received ranges (joined, overlapping, outside the
// range), the requests for the gaps and the tail, batched acknowledgements, its results; and a
// software update offered on a server conversation received whole through the manager's own
// upload agents, the two conversations joined by the test (with a deterministic loss pattern
// that drops blocks and acknowledgements), the requests going out again after ten silent checks.
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/FileInterfaces.h"
#include "foundation/XmlDocument.h"
#include "manager/seams/SoftwareUpdateHandler.h"
#include "manager/seams/StandInSubsystemsFactory.h"
#include "recording/DownloadAgentsCollection.h"
#include "recording/FileDownloadAgent.h"
#include "recording/UploadAgentsCollection.h"
#include "records/MaintenanceMessage.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/manager/DispatchTestSupport.h"
#include "tests/manager/FakeRecordersCollection.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CTemporaryDirectory;
using test::SParsedDatagram;

// Puts the real upload and download collections into a manager whose other subsystems stay the
// fakes of the base factory, so both ends of a transfer run their own code.
class CTransfersFactory : public test::CFakeRecordersFactory
{
public:
    IUploadAgentsCollection* CreateUploadAgentsCollection(CMessagingProtocolManagement* pManager) override
    {
        return new CUploadAgentsCollection(pManager);
    }
    IDownloadAgentsCollection* CreateDownloadAgentsCollection(CMessagingProtocolManagement* pManager) override
    {
        // Kept so tests can reach the collection directly. It is null until the manager asks for
        // the collection, so it may be used only after the fixture's set-up.
        m_pDownloads = new CDownloadAgentsCollection(pManager);
        return m_pDownloads;
    }
    CDownloadAgentsCollection* m_pDownloads = nullptr;
};

// Where the downloaded bytes go, and what the agent reported.
class CUpdateReceiver : public ISoftwareUpdateHandler, public IRandomPositionWriter
{
public:
    // Hands itself back as the writer. The buffer gets its full size at once, filled with zeros,
    // so blocks can land in any order and a missing one stays visible as zeros.
    IRandomPositionWriter* BeginDownload(const std::wstring& wsFileName, uint64_t ui64Size, int32_t) override
    {
        m_wsName = wsFileName;
        m_Bytes.assign(static_cast<size_t>(ui64Size), '\0');
        ++m_iBegun;
        return this;
    }
    // Results are appended, not overwritten, so a result reported twice shows up as a second
    // element.
    void HandleTransferEnded(int32_t iResult) override { m_Results.push_back(iResult); }
    void HandleTransferProgress(const std::wstring&, uint64_t ui64Received, uint64_t ui64Size,
                                uint64_t) override
    {
        EXPECT_LE(ui64Received, ui64Size);
        m_ui64LastProgress = ui64Received;
    }
    // The negative check must come before the cast, which would turn -1 into a huge offset. With
    // 5000 bytes, position 4500 and count 1000 reach 5500 and are refused. Refused writes are
    // counted in m_iWrites too.
    bool WriteAt(int64_t iPosition, uint32_t uiCount, const void* pData) override
    {
        ++m_iWrites;
        if (m_bFailWrites || iPosition < 0 || static_cast<uint64_t>(iPosition) + uiCount > m_Bytes.size())
            return false;
        std::memcpy(m_Bytes.data() + iPosition, pData, uiCount);
        return true;
    }

    std::wstring m_wsName;
    std::string m_Bytes;
    std::vector<int32_t> m_Results;
    uint64_t m_ui64LastProgress = 0;
    int m_iBegun = 0;
    int m_iWrites = 0;
    bool m_bFailWrites = false;
};

// One "Request File Content" as the agent sent it.
struct SChunkRequest
{
    int32_t iOffset;
    int32_t iSize;
    // Lets whole vectors of requests be compared, order included.
    bool operator==(const SChunkRequest& Other) const
    {
        return iOffset == Other.iOffset && iSize == Other.iSize;
    }
};

// One manager plays both ends. The client's packets collect in m_ClientSender and the server's in
// m_OtherSender, and nothing crosses by itself. The agent tests feed blocks straight into an agent
// and read its packets with TakeClientTraffic. The offer tests call RunOffer, which has Carry move
// packets across and advances the clock when nothing moves.
class FileDownloadAgentTest : public test::DispatchFixture
{
protected:
    void SetUp() override
    {
        // Must come before the base set-up, which builds the manager from this factory. Otherwise
        // m_pDownloads would stay null.
        m_pFactory = &m_Factory;
        DispatchFixture::SetUp();
        // The root has to be in place before the update folder is asked for, so that the folder
        // resolves inside the temporary directory.
        m_Manager->GetRecordersStorageSettings()->m_wsRootDirectory = m_Root.Wide();
        ASSERT_TRUE(m_Manager->GetFileTransferRootDirectory(essSoftwareUpdate, m_wsUpdates));
        // WriteUpdate opens its files here without making folders.
        std::filesystem::create_directories(m_wsUpdates);
        // A conversation to a server this engine connected to, and the server's side of it.
        m_ClientSender = CStickyPtr<test::CKeepingSenderObject>(new test::CKeepingSenderObject());
        m_Client = CStickyPtr<CMessagingConnectionContext>(
            new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
        m_Client->SetProtocolManager(m_Manager.Get());
        m_Client->SetConnectionFormat(ecfTvxBin);
        // The carrier decides the agent's check interval. Tests that advance by
        // DATAGRAM_CHECK_INTERVAL count on the datagram one.
        m_Client->SetMessageCarrier(emcDatagram);
        m_Client->SetPacketSender(m_ClientSender.Get());
        m_Client->SetDatagramTarget("127.0.0.1", 12657, false);
        m_Client->SetReadyReceived(true);
        // Without this mark an offer on the conversation starts no download, which the last test
        // shows with m_pServer.
        m_Client->SetServerConnection(true);
        m_Manager->GetConnectionsSet()->AddContext(m_Client.Get());
        m_pClient = m_Client.Get();
        m_pServer = OtherContext();
    }
    void TearDown() override
    {
        // The manager holds a pointer to m_Receiver, a member of this fixture, so it is cleared
        // first. The client conversation is then closed and released while its manager still
        // exists.
        m_Manager->SetSoftwareUpdateHandler(nullptr);
        m_Client->Disconnect();
        m_Client = nullptr;
        DispatchFixture::TearDown();
    }

    // A download of uSize bytes on the client's conversation, not started.
    CFileDownloadAgent* NewAgent(uint64_t ui64Size, CStickyPtr<CFileDownloadAgent>& Agent, bool bBegin = true)
    {
        // The caller's pointer keeps its own hold on the agent, so it stays usable after the
        // collection removes it.
        if (m_Factory.m_pDownloads->CreateAgent(Agent) == nullptr)
            return nullptr;
        Agent->SetConnectionContext(m_pClient);
        Agent->SetFileDetails(essSoftwareUpdate, L"", L"update.bin", 0);
        Agent->SetFileSize(ui64Size);
        // Passing false leaves the receiver's buffer alone, needed where the size is too large to
        // allocate. Writes would then be checked against whatever size the buffer had before.
        if (bBegin)
            m_Receiver.BeginDownload(L"update.bin", ui64Size, 2);
        Agent->SetWriter(&m_Receiver);
        Agent->SetTransferHandler(&m_Receiver);
        return Agent.Get();
    }

    // The text of a message datagram (13 or 18, compressed); false for other packets.
    static bool MessageText(const SBinaryPacketFields& P, std::vector<std::string>& Texts)
    {
        // The answer tells the packet's kind, not whether its text could be read: a message that
        // fails to unpack still answers true and adds nothing to Texts.
        if (P.m_bptPacketType != ebptMessageFragment && P.m_bptPacketType != ebptRawMessage)
            return false;
        std::string Text(1 << 20, '\0');
        // Goes in as the room available and comes back as the real length. A text over 1 MiB does
        // not fit, so uncompress fails and the text is left out.
        uLongf uLength = Text.size();
        if (P.m_iPayloadLength > 0 &&
            uncompress(reinterpret_cast<Bytef*>(Text.data()), &uLength, P.m_pPayloadPtr,
                       static_cast<uLong>(P.m_iPayloadLength)) == Z_OK)
        {
            Text.resize(uLength);
            Texts.push_back(Text);
        }
        return true;
    }

    static std::vector<SMaintenanceMessage> Maintenance(const std::vector<std::string>& Texts)
    {
        std::vector<SMaintenanceMessage> Found;
        for (const std::string& Text : Texts)
        {
            XmlDocument Document;
            const XmlElement Root = Document.LoadFromText(Text.data(), Text.size());
            // One text can hold several maintenance messages, so each child of the root is looked
            // at. Children with another name, or that FromXML refuses, are passed over.
            for (XmlElement Child = Root.GetFirstChild(); Child.IsValid(); Child = Child.GetNextSibling())
            {
                SMaintenanceMessage Message;
                std::wstring Name;
                if (Child.GetName(Name) && Name == L"tvx:MaintenanceMessage" && Message.FromXML(Child))
                    Found.push_back(Message);
            }
        }
        return Found;
    }

    // The chunk requests and the acknowledged offsets (37 and 55) the client's conversation sent.
    std::vector<SChunkRequest> TakeClientTraffic(std::vector<std::vector<uint64_t>>* pAcks = nullptr)
    {
        std::vector<SChunkRequest> Requests;
        std::vector<std::string> Texts;
        // Take hands over what was sent since the last call, so a test can call this once just to
        // discard earlier traffic.
        for (const std::string& Bytes : m_ClientSender->Take())
        {
            SParsedDatagram Parsed;
            if (!test::ParseDatagram(Bytes, Parsed))
                continue;
            const SBinaryPacketFields& P = Parsed.m_Packet;
            // Type 37 carries one offset and type 55 a list. Both become one inner vector per
            // packet, so the result also shows how acknowledgements were grouped, for example {0}
            // and then {3000, 1000, 2000}.
            if (P.m_bptPacketType == ebptRequest37 && pAcks != nullptr)
                pAcks->push_back({P.m_aui64Values[0]});
            if (P.m_bptPacketType == ebptRequest55 && pAcks != nullptr)
            {
                std::vector<uint64_t> Offsets;
                for (int32_t i = 0; i < P.m_iNumberListCount; ++i)
                    Offsets.push_back(P.GetNumberList64Item(i));
                pAcks->push_back(Offsets);
            }
            MessageText(P, Texts);
        }
        // Messages are parsed after the loop, so the requests keep their order among themselves
        // but not relative to the acknowledgements.
        for (const SMaintenanceMessage& Message : Maintenance(Texts))
        {
            if (Message.m_emntType == emntRequestFileContent)
            {
                EXPECT_EQ(essSoftwareUpdate, Message.m_essFileTransferCategory);
                Requests.push_back({Message.m_iOffset, Message.m_iSize});
            }
        }
        return Requests;
    }

    // Makes the same bytes on every run, so failures repeat. The bytes vary along the file, so a
    // block written at the wrong offset, or never written, breaks the comparison.
    std::string WriteUpdate(const std::string& sName, size_t uSize)
    {
        std::string Bytes(uSize, '\0');
        uint32_t uiState = 777;
        for (char& c : Bytes)
        {
            // Unsigned arithmetic wraps at 32 bits by definition. The first step from 777 gives
            // 2732865806, whose top byte is 162. The top byte is used because the low bits of such
            // a generator repeat after very few steps.
            uiState = uiState * 1103515245u + 12345u;
            c = static_cast<char>(uiState >> 24);
        }
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before it is offered.
        std::ofstream(std::filesystem::path(m_wsUpdates) / sName, std::ios::binary) << Bytes;
        return Bytes;
    }

    // Carries what each side sent to the other once: the client's requests reach the server's
    // upload side, the server's packets and the client's acknowledgements the other's dispatch.
    // The loss pattern drops every iDropEvery-th block and, shifted, acknowledgement batch the
    // first time; answers whether anything travelled.
    bool Carry(int iDropEvery)
    {
        // Acknowledgements are sent by a queued task. Running it first puts them in the sender
        // before Take empties it.
        m_Manager->GetManualScheduler()->Poll();
        bool bMoved = false;
        std::vector<std::string> Texts;
        for (const std::string& Bytes : m_ClientSender->Take())
        {
            SParsedDatagram Parsed;
            if (!test::ParseDatagram(Bytes, Parsed))
                continue;
            // Set before a packet can be dropped, so a lost packet counts as traffic and RunOffer
            // does not advance the clock in that pass.
            bMoved = true;
            if (MessageText(Parsed.m_Packet, Texts))
                continue;
            // With 7, the 2nd, 9th and 16th of these packets are lost. With 0 the test stops early
            // and the counter stands still. Unlike blocks, there is no record of what was dropped.
            if (iDropEvery > 0 && ++m_iAcksSeen % iDropEvery == 2)
                continue;
            SBinaryPacketFields* pPacket = PoolPacket(Bytes);
            if (pPacket != nullptr)
                Dispatch(m_pServer, pPacket);
        }
        for (const SMaintenanceMessage& Message : Maintenance(Texts))
        {
            // Requests go straight to the manager as if they had arrived on the server's
            // conversation, bypassing the dispatch used for the other packets.
            if (Message.m_emntType == emntRequestFileContent)
                m_Manager->HandleFileContentRequest(m_pServer, Message, true);
        }
        // Gives the upload side its turn, so blocks answering these requests can travel in the
        // same pass.
        m_Manager->GetManualScheduler()->Poll();
        for (const std::string& Bytes : m_OtherSender->Take())
        {
            SParsedDatagram Parsed;
            if (!test::ParseDatagram(Bytes, Parsed))
                continue;
            bMoved = true;
            // The order of the conditions matters: file blocks alone advance the counter, and an
            // offset enters m_Dropped only when its turn to be lost comes. With 7, the 7th and
            // 14th blocks are lost. If a repeated block hits the count again, its offset is
            // already in the set and it passes, so no block can be lost forever.
            if (Parsed.m_Packet.m_bptPacketType == ebptFileBlock && iDropEvery > 0 &&
                ++m_iBlocksSeen % iDropEvery == 0 &&
                m_Dropped.emplace(Parsed.m_Packet.m_ui64FileOffset).second)
                continue;
            SBinaryPacketFields* pPacket = PoolPacket(Bytes);
            if (pPacket != nullptr)
                Dispatch(m_pClient, pPacket);
        }
        return bMoved;
    }

    // The offer of the server, then the traffic carried until the download ended (or a bound).
    void RunOffer(const std::string& sName, size_t uSize, int iDropEvery)
    {
        // Callers must clear m_Results first: the loop below ends as soon as a result is there, so
        // a leftover one would stop it before anything is carried.
        SMaintenanceMessage Offer;
        Offer.m_emntType = emntSoftwareUpgradeAvailable;
        // Widens byte by byte, which is right for the plain ASCII names used here.
        Offer.m_wsFileName = std::wstring(sName.begin(), sName.end());
        Offer.m_iSize = static_cast<int32_t>(uSize);
        Offer.m_iVersionNumber = 9;
        ASSERT_TRUE(m_Manager->HandleMaintenanceMessage(m_pClient, Offer));
        // The bound turns a stalled transfer into a failed expectation instead of a test that
        // never ends.
        for (int i = 0; i < 20000 && m_Receiver.m_Results.empty(); ++i)
        {
            // Time moves only when neither side had anything to send. That is what brings on the
            // silent checks after which lost blocks are asked for again.
            if (!Carry(iDropEvery))
                AdvanceAndRun(CFileDownloadAgent::DATAGRAM_CHECK_INTERVAL);
        }
        // The last acknowledgements reach the uploader, whose round ends.
        for (int i = 0; i < 100 && Carry(0); ++i)
        {
        }
    }

    CTransfersFactory m_Factory;
    CStickyPtr<test::CKeepingSenderObject> m_ClientSender;
    CStickyPtr<CMessagingConnectionContext> m_Client;
    CTemporaryDirectory m_Root;
    std::wstring m_wsUpdates;
    CMessagingConnectionContext* m_pClient = nullptr;
    CMessagingConnectionContext* m_pServer = nullptr;
    CUpdateReceiver m_Receiver;
    // Offsets of blocks already lost once. The loss test also reads it to see that the pattern
    // struck.
    std::set<uint64_t> m_Dropped;
    int m_iBlocksSeen = 0;
    int m_iAcksSeen = 0;
};

TEST_F(FileDownloadAgentTest, BlocksJoinTheReceivedRangesOrAreLeftOut)
{
    struct SBlock
    {
        uint64_t ui64Offset;
        int32_t iLength;
    };
    struct SCase
    {
        const char* szName;
        std::vector<SBlock> Blocks;
        // Each pair is a start and an end, with the end not included: blocks at 0 and 1000 of 1000
        // bytes join into {0, 2000}.
        std::vector<std::pair<uint64_t, uint64_t>> Ranges;
        // Differs from the acknowledged count on purpose: a block already held is acknowledged
        // again but its bytes are not counted twice.
        uint64_t ui64Written;
        int iAcknowledged;
    };
    // An overlapping block is left out whole, not trimmed: with 0 to 1000 held, 500 to 1500 adds
    // nothing, yet it is acknowledged. Blocks outside the 5000 bytes, and empty ones, get no
    // acknowledgement. In "wrapping", UINT64_MAX - 10 plus 100 wraps round to 89, which would pass
    // for an end inside the file if the sum were compared unguarded.
    const SCase Cases[] = {
        {"after", {{0, 1000}, {1000, 1000}}, {{0, 2000}}, 2000, 2},
        {"before", {{1000, 1000}, {0, 1000}}, {{0, 2000}}, 2000, 2},
        {"fills a gap", {{0, 1000}, {2000, 1000}, {1000, 1000}}, {{0, 3000}}, 3000, 3},
        {"apart", {{0, 1000}, {3000, 1000}}, {{0, 1000}, {3000, 4000}}, 2000, 2},
        {"duplicate", {{0, 1000}, {0, 1000}}, {{0, 1000}}, 1000, 2},
        {"overlaps the end", {{0, 1000}, {500, 1000}}, {{0, 1000}}, 1000, 2},
        {"overlaps the next", {{0, 1000}, {1500, 1000}, {1000, 1000}}, {{0, 1000}, {1500, 2500}}, 2000, 3},
        {"inside", {{0, 3000}, {1000, 100}}, {{0, 3000}}, 3000, 2},
        {"beyond the end", {{4500, 1000}, {5000, 1}}, {}, 0, 0},
        {"empty", {{0, 0}}, {}, 0, 0},
        {"wrapping", {{UINT64_MAX - 10, 100}}, {}, 0, 0},
    };
    for (const SCase& Case : Cases)
    {
        CStickyPtr<CFileDownloadAgent> Agent;
        ASSERT_NE(nullptr, NewAgent(5000, Agent));
        // As long as the largest block in the table, since each block is read from its start.
        std::string Data(3000, 'x');
        for (const SBlock& Block : Case.Blocks)
            Agent->HandleFileBlock(Block.ui64Offset, reinterpret_cast<const uint8_t*>(Data.data()),
                                   Block.iLength);
        EXPECT_EQ(Case.Ranges, Agent->GetReceivedRanges()) << Case.szName;
        EXPECT_EQ(Case.ui64Written, Agent->GetBytesReceived()) << Case.szName;
        // Read before the scheduler runs. The queued task would send the acknowledgements and
        // bring the count to 0.
        EXPECT_EQ(Case.iAcknowledged, Agent->GetPendingAcknowledgements()) << Case.szName;
        EXPECT_FALSE(Agent->IsDone()) << Case.szName;
        m_Factory.m_pDownloads->RemoveAgent(Agent->GetReceiveToken(), 0);
        Agent = nullptr;
        // Runs what this agent left queued, so the next case starts with an empty queue.
        m_Manager->GetManualScheduler()->Poll();
    }
    m_ClientSender->Take();
}

TEST_F(FileDownloadAgentTest, ARoundAsksForTheGapsAndTheTailWithinItsLimits)
{
    CStickyPtr<CFileDownloadAgent> Agent;
    ASSERT_NE(nullptr, NewAgent(5000, Agent));
    ASSERT_TRUE(Agent->Start());
    // Nothing has arrived yet, so the whole file is one missing range.
    EXPECT_EQ((std::vector<SChunkRequest>{{0, 5000}}), TakeClientTraffic());
    std::string Data(1000, 'a');
    const auto* pbyData = reinterpret_cast<const uint8_t*>(Data.data());
    Agent->HandleFileBlock(0, pbyData, 1000);
    Agent->HandleFileBlock(3000, pbyData, 1000);
    EXPECT_EQ(2, Agent->RequestMissingRanges());
    // Held are 0 to 1000 and 3000 to 4000. That leaves the gap 1000 to 3000 and the tail 4000 to
    // 5000, each asked for as an offset and a size, not an end.
    EXPECT_EQ((std::vector<SChunkRequest>{{1000, 2000}, {4000, 1000}}), TakeClientTraffic());
    m_Factory.m_pDownloads->RemoveAgent(Agent->GetReceiveToken(), 0);

    // Gaps of 100,000 bytes: the second one passes the round's limit, so no tail follows.
    CStickyPtr<CFileDownloadAgent> Wide;
    ASSERT_NE(nullptr, NewAgent(1000000, Wide));
    // Blocks land at 100000, 201000, 302000 and so on, leaving 0 to 100000 and 101000 to 201000 as
    // the first two gaps. The later gaps wait for another round.
    for (uint64_t ui64At = 100000; ui64At < 1000000; ui64At += 101000)
        Wide->HandleFileBlock(ui64At, pbyData, 1000);
    EXPECT_EQ(2, Wide->RequestMissingRanges());
    EXPECT_EQ((std::vector<SChunkRequest>{{0, 100000}, {101000, 100000}}), TakeClientTraffic());
    m_Factory.m_pDownloads->RemoveAgent(Wide->GetReceiveToken(), 0);

    // Ten small gaps end a round.
    CStickyPtr<CFileDownloadAgent> Many;
    ASSERT_NE(nullptr, NewAgent(100000, Many));
    // Blocks at 1000, 3000 and on to 99000 leave fifty gaps of 1000 bytes and no tail, since the
    // last block ends at 100000. Ten of the fifty are asked for.
    for (uint64_t ui64At = 1000; ui64At < 100000; ui64At += 2000)
        Many->HandleFileBlock(ui64At, pbyData, 1000);
    EXPECT_EQ(10, Many->RequestMissingRanges());
    EXPECT_EQ(10u, TakeClientTraffic().size());
    m_Factory.m_pDownloads->RemoveAgent(Many->GetReceiveToken(), 0);
}

TEST_F(FileDownloadAgentTest, AcknowledgementsAreBatchedAndBounded)
{
    CStickyPtr<CFileDownloadAgent> Agent;
    ASSERT_NE(nullptr, NewAgent(200000, Agent));
    std::string Data(1000, 'b');
    const auto* pbyData = reinterpret_cast<const uint8_t*>(Data.data());
    EXPECT_TRUE(Agent->HandleFileBlock(0, pbyData, 1000));
    // Runs the acknowledgement task for the first block alone, which is why {0} forms a packet of
    // its own.
    m_Manager->GetManualScheduler()->Poll();
    // Three blocks before the task runs go out in one packet, in the order they came.
    for (uint64_t ui64At : {3000u, 1000u, 2000u})
        EXPECT_TRUE(Agent->HandleFileBlock(ui64At, pbyData, 1000));
    m_Manager->GetManualScheduler()->Poll();
    std::vector<std::vector<uint64_t>> Acks;
    TakeClientTraffic(&Acks);
    EXPECT_EQ((std::vector<std::vector<uint64_t>>{{0}, {3000, 1000, 2000}}), Acks);

    // A hundred wait at most; the 101st is dropped.
    for (uint64_t i = 0; i < 100; ++i)
        EXPECT_TRUE(Agent->AcknowledgeBlock(10000 + i));
    // Refused while the list is full, and the answer tells the caller so. Nothing already waiting
    // is pushed out to make room.
    EXPECT_FALSE(Agent->AcknowledgeBlock(99999));
    EXPECT_EQ(100, Agent->GetPendingAcknowledgements());
    m_Manager->GetManualScheduler()->Poll();
    EXPECT_EQ(0, Agent->GetPendingAcknowledgements());
    Acks.clear();
    TakeClientTraffic(&Acks);
    ASSERT_EQ(1u, Acks.size());
    EXPECT_EQ(100u, Acks[0].size());
    // 10099 is the hundredth offset, 10000 + 99, so the refused 99999 did not slip into the
    // packet.
    EXPECT_EQ(10099u, Acks[0].back());
    m_Factory.m_pDownloads->RemoveAgent(Agent->GetReceiveToken(), 0);
}

TEST_F(FileDownloadAgentTest, ResultsReachTheHandlerOnce)
{
    std::string Data(1000, 'c');
    const auto* pbyData = reinterpret_cast<const uint8_t*>(Data.data());
    struct SCase
    {
        const char* szName;
        bool bBytes;
        int32_t iRemoveWith;
        int32_t iExpected;
    };
    // Code 3 becomes 5 once any byte has arrived, while 7 passes unchanged. A removal code of 0
    // here picks the branch that ends the conversation instead, and that reports 0 even though
    // bytes had come.
    const SCase Cases[] = {
        {"error before data", false, 3, 3},
        {"error after data", true, 3, 5},
        {"rejected", false, 7, 7},
        {"conversation ended", true, 0, 0},
    };
    for (const SCase& Case : Cases)
    {
        m_Receiver.m_Results.clear();
        CStickyPtr<CFileDownloadAgent> Agent;
        ASSERT_NE(nullptr, NewAgent(5000, Agent));
        if (Case.bBytes)
            Agent->HandleFileBlock(0, pbyData, 1000);
        // Taken before the test lets go of the agent, because afterwards the token is the one way
        // left to name it.
        const uint32_t uiToken = Agent->GetReceiveToken();
        Agent = nullptr;
        if (Case.iRemoveWith == 0)
            m_Factory.m_pDownloads->HandleConnectionTermination(m_pClient);
        else
            m_Factory.m_pDownloads->RemoveAgent(uiToken, Case.iRemoveWith);
        // The agent is already gone, so this second removal must add no result. The comparison
        // with a one-element vector below would catch it.
        m_Factory.m_pDownloads->RemoveAgent(uiToken, 1);
        EXPECT_EQ(std::vector<int32_t>{Case.iExpected}, m_Receiver.m_Results) << Case.szName;
        EXPECT_EQ(0u, m_Factory.m_pDownloads->GetCount()) << Case.szName;
    }

    // A file of no bytes is whole at once; a write that fails is not progress.
    m_Receiver.m_Results.clear();
    CStickyPtr<CFileDownloadAgent> Empty;
    ASSERT_NE(nullptr, NewAgent(0, Empty));
    // Holds before Start and before any block.
    EXPECT_TRUE(Empty->IsFinished());
    m_Factory.m_pDownloads->RemoveAgent(Empty->GetReceiveToken(), 1);
    EXPECT_EQ(std::vector<int32_t>{1}, m_Receiver.m_Results);
    m_Receiver.m_Results.clear();
    CStickyPtr<CFileDownloadAgent> Failing;
    // The file is exactly one block long, so if the failed write were counted, the agent would be
    // done after it.
    ASSERT_NE(nullptr, NewAgent(1000, Failing));
    m_Receiver.m_bFailWrites = true;
    m_Receiver.m_ui64LastProgress = 0;
    // The answer is true although the write fails, so the checks below look at the agent's state
    // and the reported progress instead.
    EXPECT_TRUE(Failing->HandleFileBlock(0, pbyData, 1000));
    EXPECT_FALSE(Failing->IsDone());
    EXPECT_EQ(0u, m_Receiver.m_ui64LastProgress);
    EXPECT_TRUE(m_Receiver.m_Results.empty());
    m_Factory.m_pDownloads->RemoveAgent(Failing->GetReceiveToken(), 0);
}

TEST_F(FileDownloadAgentTest, ARangeBeyondTheRequestsThirtyTwoBitsEndsWithResultThree)
{
    CStickyPtr<CFileDownloadAgent> Agent;
    // A request's size field holds at most 2147483647, and 5000000000 does not fit. The buffer is
    // not prepared, because the receiver would allocate all those bytes.
    ASSERT_NE(nullptr, NewAgent(5000000000ull, Agent, false));
    // Start answers true even though the transfer ends inside it. The failure is reported through
    // the handler, with no request sent.
    ASSERT_TRUE(Agent->Start());
    EXPECT_TRUE(TakeClientTraffic().empty());
    EXPECT_EQ(std::vector<int32_t>{3}, m_Receiver.m_Results);
    EXPECT_TRUE(Agent->IsFinished());
    m_Factory.m_pDownloads->RemoveAgent(Agent->GetReceiveToken(), 0);
    // Removing an agent that has already reported adds no second result.
    EXPECT_EQ(std::vector<int32_t>{3}, m_Receiver.m_Results);
}

TEST_F(FileDownloadAgentTest, TheCheckIntervalFollowsTheConversationsKind)
{
    CStickyPtr<CFileDownloadAgent> Agent;
    ASSERT_NE(nullptr, NewAgent(5000, Agent));
    ASSERT_TRUE(Agent->Start());
    EXPECT_EQ(CFileDownloadAgent::DATAGRAM_CHECK_INTERVAL, Agent->GetCheckInterval());
    EXPECT_EQ(1u, TakeClientTraffic().size());
    // Nine silent checks ask nothing; the tenth asks again.
    for (int i = 0; i < 9; ++i)
        AdvanceAndRun(CFileDownloadAgent::DATAGRAM_CHECK_INTERVAL);
    EXPECT_TRUE(TakeClientTraffic().empty());
    AdvanceAndRun(CFileDownloadAgent::DATAGRAM_CHECK_INTERVAL);
    EXPECT_EQ((std::vector<SChunkRequest>{{0, 5000}}), TakeClientTraffic());
    m_Factory.m_pDownloads->RemoveAgent(Agent->GetReceiveToken(), 0);

    // Changed before the next agent starts and put back at the end, so the conversation is left as
    // the fixture made it.
    m_pClient->SetMessageCarrier(emcStream);
    CStickyPtr<CFileDownloadAgent> Stream;
    ASSERT_NE(nullptr, NewAgent(5000, Stream));
    ASSERT_TRUE(Stream->Start());
    EXPECT_EQ(CFileDownloadAgent::STREAM_CHECK_INTERVAL, Stream->GetCheckInterval());
    m_Factory.m_pDownloads->RemoveAgent(Stream->GetReceiveToken(), 0);
    m_pClient->SetMessageCarrier(emcDatagram);
}

TEST_F(FileDownloadAgentTest, ASenderThatStopsGivingBytesEndsTheTransfer)
{
    // A file shorter than offered, or a sender gone silent: the requests stop after a bounded
    // number of rounds without a new byte, and the result says whether any byte came.
    std::string Data(1000, 'd');
    const auto* pbyData = reinterpret_cast<const uint8_t*>(Data.data());
    for (const bool bBytes : {false, true})
    {
        m_Receiver.m_Results.clear();
        CStickyPtr<CFileDownloadAgent> Agent;
        ASSERT_NE(nullptr, NewAgent(5000, Agent));
        ASSERT_TRUE(Agent->Start());
        TakeClientTraffic();
        // One round is as many silent checks as it takes for the agent to ask again. The answer is
        // the number of requests sent in it.
        const auto RunRound = [&]
        {
            for (uint32_t i = 0; i < CFileDownloadAgent::REQUEST_AT_IDLE_CHECKS; ++i)
                AdvanceAndRun(CFileDownloadAgent::DATAGRAM_CHECK_INTERVAL);
            return TakeClientTraffic().size();
        };
        // A new byte in the middle starts the count again.
        for (uint32_t uRound = 0; uRound < CFileDownloadAgent::MAXIMUM_REQUESTS_WITHOUT_PROGRESS; ++uRound)
            EXPECT_EQ(1u, RunRound()) << bBytes << " round " << uRound;
        if (bBytes)
        {
            // Progress resets the count, so a full set of rounds is granted again. The rest, 1000
            // to 5000, is one range and still makes one request a round.
            EXPECT_TRUE(Agent->HandleFileBlock(0, pbyData, 1000));
            for (uint32_t uRound = 0; uRound < CFileDownloadAgent::MAXIMUM_REQUESTS_WITHOUT_PROGRESS;
                 ++uRound)
                EXPECT_EQ(1u, RunRound()) << "after a block, round " << uRound;
        }
        // Using up the allowed rounds does not end the transfer by itself. It ends in the next
        // round, where another request would have been due.
        EXPECT_TRUE(m_Receiver.m_Results.empty()) << bBytes;
        EXPECT_EQ(0u, RunRound()) << bBytes;
        // 5 when some bytes had come, 3 when none had, as with errors in the results test.
        EXPECT_EQ(std::vector<int32_t>{bBytes ? 5 : 3}, m_Receiver.m_Results) << bBytes;
        EXPECT_TRUE(Agent->IsFinished()) << bBytes;
        // A finished agent stays silent even when its checks would come due again.
        EXPECT_EQ(0u, RunRound()) << bBytes;
        m_Factory.m_pDownloads->RemoveAgent(Agent->GetReceiveToken(), 0);
        EXPECT_EQ(std::vector<int32_t>{bBytes ? 5 : 3}, m_Receiver.m_Results) << bBytes;
    }
}

TEST_F(FileDownloadAgentTest, AnOfferedUpdateArrivesWholeForEverySize)
{
    m_Manager->SetSoftwareUpdateHandler(&m_Receiver);
    // Size 0 must end with result 1 although there is no byte to carry. 999, 1000 and 1001 lie on
    // both sides of a round length, and 150000 is far longer than one acknowledgement batch would
    // need to matter.
    for (size_t uSize : {size_t{0}, size_t{1}, size_t{999}, size_t{1000}, size_t{1001}, size_t{150000}})
    {
        const std::string sName = "tvx_" + std::to_string(uSize) + ".bin";
        const std::string Bytes = WriteUpdate(sName, uSize);
        // The previous size left its result here, and RunOffer would stop at once on seeing it.
        m_Receiver.m_Results.clear();
        RunOffer(sName, uSize, 0);
        EXPECT_EQ(std::vector<int32_t>{1}, m_Receiver.m_Results) << uSize;
        // Compared inside EXPECT_TRUE so that a mismatch does not print the whole binary content.
        EXPECT_TRUE(Bytes == m_Receiver.m_Bytes) << uSize;
        EXPECT_EQ(0u, m_Factory.m_pDownloads->GetCount()) << uSize;
    }
}

TEST_F(FileDownloadAgentTest, LostBlocksAndAcknowledgementsAreAskedForAgain)
{
    m_Manager->SetSoftwareUpdateHandler(&m_Receiver);
    const std::string Bytes = WriteUpdate("lossy.bin", 120000);
    // With 7, every seventh block is lost, and so are the 2nd, 9th and later acknowledgement
    // packets in the same rhythm.
    RunOffer("lossy.bin", Bytes.size(), 7);
    EXPECT_EQ(std::vector<int32_t>{1}, m_Receiver.m_Results);
    EXPECT_TRUE(Bytes == m_Receiver.m_Bytes);
    // Guards the test itself: without a single lost block it would pass while showing nothing
    // about recovery.
    EXPECT_FALSE(m_Dropped.empty());
}

TEST_F(FileDownloadAgentTest, OffersCountOnlyFromAServerThisEngineConnectedTo)
{
    m_Manager->SetSoftwareUpdateHandler(&m_Receiver);
    SMaintenanceMessage Offer;
    Offer.m_emntType = emntSoftwareUpgradeAvailable;
    // No file of this name is written. This test never calls Carry, so no request reaches the
    // upload side.
    Offer.m_wsFileName = L"x.bin";
    Offer.m_iSize = 10;
    // The server's side of a conversation, or one without a handler, or a negative size: no download.
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(m_pServer, Offer));
    // Sent on the client's conversation, where a valid offer would count, so the size alone is the
    // reason for refusal.
    Offer.m_iSize = -1;
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(m_pClient, Offer));
    m_Manager->SetSoftwareUpdateHandler(nullptr);
    Offer.m_iSize = 10;
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(m_pClient, Offer));
    // Ignored offers still answer true, so what proves the refusal is that BeginDownload was never
    // called and no agent exists.
    EXPECT_EQ(0, m_Receiver.m_iBegun);
    EXPECT_EQ(0u, m_Factory.m_pDownloads->GetCount());

    // An error packet of the uploader ends the download with 3; one of another conversation not.
    m_Manager->SetSoftwareUpdateHandler(&m_Receiver);
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(m_pClient, Offer));
    ASSERT_EQ(1u, m_Factory.m_pDownloads->GetCount());
    SBinaryPacketFields Error;
    Error.m_bptPacketType = ebptFileTransferEnd;
    // The offer does not tell the token, so the low numbers are tried. Exactly one agent exists,
    // as asserted above, so at most one token matches.
    for (uint32_t uiToken = 1; uiToken < 10; ++uiToken)
    {
        CStickyPtr<IFileDownloadAgent> Found;
        if (m_Factory.m_pDownloads->FindAgent(uiToken, Found) != nullptr)
            Error.m_uiTransferId = uiToken;
    }
    ASSERT_TRUE(Error.CreatePacketFromInfo());
    // The packet is copied into plain bytes, from which each Dispatch below gets a pooled packet
    // of its own.
    const std::string Bytes(reinterpret_cast<const char*>(Error.m_pPacketStart),
                            static_cast<size_t>(Error.m_iPacketLength));
    // The token is right but the conversation is not, so the download must go on. A token alone
    // does not identify a transfer.
    Dispatch(m_pServer, PoolPacket(Bytes));
    EXPECT_TRUE(m_Receiver.m_Results.empty());
    Dispatch(m_pClient, PoolPacket(Bytes));
    // No block had arrived, so the result stays 3 and does not become 5. The agent has also left
    // the collection without a call to RemoveAgent here.
    EXPECT_EQ(std::vector<int32_t>{3}, m_Receiver.m_Results);
    EXPECT_EQ(0u, m_Factory.m_pDownloads->GetCount());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
