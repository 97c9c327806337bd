// The binary file upload through the manager: a stored-file request makes an agent that sends one
// block and "blocks sent", the repeated request gets the rest through the 64-block window, and a
// receiver written from the byte layouts (blocks parsed back from the datagrams, CRC-32 checked,
// acknowledged with type 37 packets) gets the file byte for byte, also when a deterministic loss
// pattern drops blocks and acknowledgements; the request rules and the agent's other edges.
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manager/LockableHolder.h"
#include "manager/seams/StandInSubsystemsFactory.h"
#include "recording/FileUploadAgent.h"
#include "recording/UploadAgentsCollection.h"
#include "recording/UploadFileBlockPool.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MaintenanceMessage.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/manager/FakeRecordersCollection.h"
#include "tests/manager/MediaStreamTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CTemporaryDirectory;
using test::SParsedDatagram;

constexpr uint32_t TOKEN = 41;
constexpr uint32_t MONITOR = 12;
constexpr uint32_t ROUTE = 7;

// Recorders that are writing one file: "busy.bin" in the storage root.
class CBusyRecorders : public test::CCountingRecorders
{
public:
    explicit CBusyRecorders(test::SFactoryLog& Log)
        : CCountingRecorders(Log)
    {
    }
    bool IsWritingFile(const std::wstring& wsDirectory, const std::wstring& wsName) override
    {
        return wsDirectory.empty() && wsName == L"busy.bin";
    }
};

class CUploadsFactory : public test::CFakeRecordersFactory
{
public:
    IMediaRecordersCollection* CreateMediaRecordersCollection() override
    {
        return new AutoDeleteThreadObjectImpl<CBusyRecorders>(m_Log);
    }
    IUploadAgentsCollection* CreateUploadAgentsCollection(CMessagingProtocolManagement* pManager) override
    {
        m_pCollection = new CUploadAgentsCollection(pManager);
        return m_pCollection;
    }
    CUploadAgentsCollection* m_pCollection = nullptr;
    test::SFactoryLog m_Log;
};

// What the receiver saw of one transfer.
struct SReceived
{
    std::map<uint64_t, std::string> Blocks;
    int iBlocksSent = 0;
    int iErrors = 0;
    int iEmpty = 0;
    int iBadCrc = 0;
    int iDuplicates = 0;
};

class FileUploadAgentTest : public test::MediaStreamFixture
{
protected:
    void SetUp() override
    {
        m_pFactory = &m_Factory;
        MediaStreamFixture::SetUp();
        m_Manager->GetRecordersStorageSettings()->m_wsRootDirectory = m_Root.Wide();
        ASSERT_TRUE(m_Manager->GetFileTransferRootDirectory(essSoftwareUpdate, m_wsUpdates));
        std::filesystem::create_directories(m_wsUpdates);
        m_pRequester = PlainDatagramContext();
    }

    std::string WriteFile(const std::string& sName, size_t uSize)
    {
        std::string Bytes(uSize, '\0');
        uint32_t uiState = 12345;
        for (char& c : Bytes)
        {
            uiState = uiState * 1103515245u + 12345u;
            c = static_cast<char>(uiState >> 24);
        }
        std::ofstream(std::filesystem::path(m_wsUpdates) / sName, std::ios::binary) << Bytes;
        return Bytes;
    }

    SCaptureDeviceCommand Request(const std::string& sName, int64_t llPosition = 0, int64_t llSize = 0)
    {
        SCaptureDeviceCommand Command;
        Command.m_ectType = ectRequestFileContent;
        Command.m_iDeviceID = 0;
        Command.m_wsName = std::wstring(sName.begin(), sName.end());
        Command.m_wsMonitorsChain = std::to_wstring(MONITOR) + L"," + std::to_wstring(ROUTE);
        Command.m_essStorageSource = essSoftwareUpdate;
        Command.m_iReceiveToken = static_cast<int32_t>(TOKEN);
        Command.m_llPosition = llPosition;
        Command.m_llSize = llSize;
        return Command;
    }

    // Runs the manager's scheduler until nothing is due (bounded).
    void RunDue()
    {
        for (int i = 0; i < 100000 && m_Manager->GetManualScheduler()->CountDueTasks() > 0; ++i)
            m_Manager->GetManualScheduler()->Poll();
    }

    // An acknowledgement (37) or a block range request (33) as the intake hands it over.
    bool SendRequestPacket(EBinaryPacketType eType, uint64_t ui64Offset, uint64_t ui64Count = 0)
    {
        SBinaryPacketFields Packet;
        Packet.m_bptPacketType = eType;
        Packet.m_IdentifierList = {ROUTE};
        Packet.m_uiDeviceId = 0;
        Packet.m_uiTransferId = TOKEN;
        Packet.m_aui64Values[0] = ui64Offset;
        Packet.m_aui64Values[1] = ui64Count;
        return m_Manager->HandleDownloadFileBlockRequestPacket(&Packet, m_pRequester);
    }

    // Reads what the requester's conversation sent; acknowledges each good block unless the loss
    // pattern drops it (the block or its acknowledgement) the first time it comes.
    void Receive(SReceived& Received, int iDropEvery = 0)
    {
        for (const std::string& Bytes : m_Sender->Take())
        {
            SParsedDatagram Parsed;
            if (!test::ParseDatagram(Bytes, Parsed))
                continue;
            const SBinaryPacketFields& P = Parsed.m_Packet;
            EXPECT_EQ(TOKEN, P.m_uiTransferId);
            if (P.m_bptPacketType == ebptBlocksMessage)
                ++Received.iBlocksSent;
            else if (P.m_bptPacketType == ebptFileTransferEnd)
                ++Received.iErrors;
            if (P.m_bptPacketType != ebptFileBlock)
                continue;
            if (P.m_iPayloadLength == 0)
            {
                ++Received.iEmpty;
                continue;
            }
            std::string Data(reinterpret_cast<const char*>(P.m_pPayloadPtr),
                             static_cast<size_t>(P.m_iPayloadLength));
            if (crc32(0L, P.m_pPayloadPtr, static_cast<uInt>(P.m_iPayloadLength)) != P.m_uiCrc32)
            {
                ++Received.iBadCrc;
                continue;
            }
            const uint64_t ui64Offset = P.m_ui64FileOffset;
            ++m_iSeen;
            const bool bFirst = m_Dropped.count(ui64Offset) == 0;
            if (iDropEvery > 0 && bFirst && m_iSeen % iDropEvery == 0)
            {
                m_Dropped[ui64Offset] = true;
                continue;
            }
            if (iDropEvery > 0 && bFirst && m_iSeen % iDropEvery == 3)
            {
                // The block arrives; its acknowledgement is lost.
                m_Dropped[ui64Offset] = true;
                Received.Blocks[ui64Offset] = Data;
                continue;
            }
            Received.iDuplicates += Received.Blocks.count(ui64Offset) != 0 ? 1 : 0;
            Received.Blocks[ui64Offset] = Data;
            SendRequestPacket(ebptRequest37, ui64Offset);
        }
    }

    static std::string Joined(const SReceived& Received)
    {
        std::string File;
        for (const auto& Block : Received.Blocks)
        {
            if (Block.first != File.size())
                return File + "<gap at " + std::to_string(Block.first) + ">";
            File += Block.second;
        }
        return File;
    }

    // The first byte the receiver is missing.
    static uint64_t FirstGap(const SReceived& Received)
    {
        uint64_t ui64End = 0;
        for (const auto& Block : Received.Blocks)
        {
            if (Block.first != ui64End)
                break;
            ui64End += Block.second.size();
        }
        return ui64End;
    }

    // The whole download as the receiver drives it: the request, then a repeated request (or a
    // block range request) from the first gap after every "blocks sent", until the file is whole.
    std::string Download(const std::string& sName, size_t uSize, int iDropEvery, SReceived& Received)
    {
        EXPECT_TRUE(m_Manager->SendStoredFile(Request(sName), m_pRequester));
        for (int iRound = 0; iRound < 200; ++iRound)
        {
            RunDue();
            Receive(Received, iDropEvery);
            RunDue();
            Receive(Received, iDropEvery);
            const uint64_t ui64Gap = FirstGap(Received);
            if (ui64Gap >= uSize && (uSize > 0 || Received.iEmpty > 0))
                break;
            // The gap asked for again: by the stored-file command, or by a block range request.
            const bool bAsked =
                iRound % 2 == 0
                    ? m_Manager->SendStoredFile(Request(sName, static_cast<int64_t>(ui64Gap)), m_pRequester)
                    : SendRequestPacket(ebptRequest33, ui64Gap, uSize - ui64Gap);
            EXPECT_TRUE(bAsked) << iRound;
        }
        return Joined(Received);
    }

    CUploadsFactory m_Factory;
    CTemporaryDirectory m_Root;
    std::wstring m_wsUpdates;
    CMessagingConnectionContext* m_pRequester = nullptr;
    std::map<uint64_t, bool> m_Dropped;
    int m_iSeen = 0;
};

TEST_F(FileUploadAgentTest, TheFileArrivesWholeForEverySize)
{
    // 600,001 bytes take three reads ahead, with blocks that cross their ends.
    for (size_t uSize :
         {size_t{0}, size_t{1}, size_t{999}, size_t{1000}, size_t{1001}, size_t{200000}, size_t{600001}})
    {
        const std::string sName = "update_" + std::to_string(uSize) + ".bin";
        const std::string Bytes = WriteFile(sName, uSize);
        SReceived Received;
        EXPECT_EQ(Bytes, Download(sName, uSize, 0, Received)) << uSize;
        EXPECT_EQ(0, Received.iBadCrc);
        EXPECT_EQ(0, Received.iErrors);
        EXPECT_EQ(uSize == 0 ? 1 : 0, Received.iEmpty) << uSize;
        m_Dropped.clear();
    }
}

TEST_F(FileUploadAgentTest, TheFirstRoundSendsOneBlockThenBlocksSent)
{
    WriteFile("two.bin", 5000);
    ASSERT_TRUE(m_Manager->SendStoredFile(Request("two.bin"), m_pRequester));
    RunDue();
    SReceived Received;
    Receive(Received);
    ASSERT_EQ(1u, Received.Blocks.size());
    EXPECT_EQ(0u, Received.Blocks.begin()->first);
    EXPECT_EQ(1000u, Received.Blocks.begin()->second.size());
    EXPECT_EQ(1, Received.iBlocksSent);
    // The same requester finds the same agent again.
    EXPECT_EQ(1u, m_Factory.m_pCollection->GetCount());
    ASSERT_TRUE(m_Manager->SendStoredFile(Request("two.bin", 1000), m_pRequester));
    RunDue();
    Receive(Received);
    RunDue();
    Receive(Received);
    EXPECT_EQ(1u, m_Factory.m_pCollection->GetCount());
    EXPECT_EQ(5u, Received.Blocks.size());
    // The second round ends with "blocks sent"; the first acknowledgement after that end runs the
    // round once more, which has nothing left and ends with another.
    EXPECT_EQ(3, Received.iBlocksSent);
}

TEST_F(FileUploadAgentTest, LostBlocksAndAcknowledgementsAreSentAgain)
{
    const std::string Bytes = WriteFile("lossy.bin", 300000);
    SReceived Received;
    EXPECT_EQ(Bytes, Download("lossy.bin", Bytes.size(), 5, Received));
    EXPECT_FALSE(m_Dropped.empty());
    EXPECT_EQ(0, Received.iBadCrc);
}

TEST_F(FileUploadAgentTest, RequestsOutsideTheStorageAreRefusedBeforeAnyAgent)
{
    WriteFile("ok.bin", 10);
    std::filesystem::create_directories(std::filesystem::path(m_wsUpdates) / "folder.bin");
    struct SCase
    {
        std::wstring wsDirectory;
        std::wstring wsName;
        std::wstring wsChain;
    };
    const SCase Cases[] = {
        {L"..", L"ok.bin", L"12,7"}, {L"a/../..", L"ok.bin", L"12,7"},
        {L"", L"..", L"12,7"},       {L"", L"../ok.bin", L"12,7"},
        {L"", L"a/ok.bin", L"12,7"}, {L"/etc", L"passwd", L"12,7"},
        {L"", L"ok.bin", L"0"},      {L"", L"ok.bin", L""},
    };
    for (const SCase& Case : Cases)
    {
        SCaptureDeviceCommand Command = Request("ok.bin");
        Command.m_wsDirectory = Case.wsDirectory;
        Command.m_wsName = Case.wsName;
        Command.m_wsMonitorsChain = Case.wsChain;
        EXPECT_FALSE(m_Manager->SendStoredFile(Command, m_pRequester));
    }
    EXPECT_EQ(0u, m_Factory.m_pCollection->GetCount());
    // A directory does not open as a file; a missing file neither: the requester hears of it.
    EXPECT_FALSE(m_Manager->SendStoredFile(Request("folder.bin"), m_pRequester));
    EXPECT_FALSE(m_Manager->SendStoredFile(Request("missing.bin"), m_pRequester));
    // A position beyond the end, or a negative one, is refused the same way.
    EXPECT_FALSE(m_Manager->SendStoredFile(Request("ok.bin", 11), m_pRequester));
    EXPECT_FALSE(m_Manager->SendStoredFile(Request("ok.bin", -1), m_pRequester));
    RunDue();
    SReceived Received;
    Receive(Received);
    EXPECT_EQ(4, Received.iErrors);
    EXPECT_TRUE(Received.Blocks.empty());
}

TEST_F(FileUploadAgentTest, TheWindowHoldsSixtyFourBlocksUntilAnAcknowledgement)
{
    WriteFile("big.bin", 100000);
    ASSERT_TRUE(m_Manager->SendStoredFile(Request("big.bin"), m_pRequester));
    RunDue();
    SReceived Received;
    Receive(Received);
    ASSERT_TRUE(m_Manager->SendStoredFile(Request("big.bin", 1000), m_pRequester));
    RunDue();
    // Nothing acknowledged: 64 blocks, the first one acknowledged before.
    size_t uBlocks = 0;
    for (const std::string& Bytes : m_Sender->Take())
    {
        SParsedDatagram Parsed;
        uBlocks +=
            test::ParseDatagram(Bytes, Parsed) && Parsed.m_Packet.m_bptPacketType == ebptFileBlock ? 1 : 0;
    }
    EXPECT_EQ(64u, uBlocks);
    // An acknowledgement of an offset not in the window releases nothing and sends nothing.
    EXPECT_FALSE(SendRequestPacket(ebptRequest37, 500));
    RunDue();
    EXPECT_TRUE(m_Sender->Take().empty());
    // Acknowledging the block at 3000 marks 1000 and 2000: they go before any new block.
    EXPECT_TRUE(SendRequestPacket(ebptRequest37, 3000));
    RunDue();
    std::vector<uint64_t> Offsets;
    for (const std::string& Bytes : m_Sender->Take())
    {
        SParsedDatagram Parsed;
        if (test::ParseDatagram(Bytes, Parsed) && Parsed.m_Packet.m_bptPacketType == ebptFileBlock)
            Offsets.push_back(Parsed.m_Packet.m_ui64FileOffset);
    }
    EXPECT_EQ((std::vector<uint64_t>{1000, 2000, 65000}), Offsets);
}

TEST_F(FileUploadAgentTest, AnIdleAgentIsRemovedByItsActivityCheck)
{
    WriteFile("idle.bin", 10);
    ASSERT_TRUE(m_Manager->SendStoredFile(Request("idle.bin"), m_pRequester));
    RunDue();
    EXPECT_EQ(1u, m_Factory.m_pCollection->GetCount());
    // Thirty seconds in checks of three: the tenth closes it.
    for (int i = 0; i < 9; ++i)
        AdvanceAndRun(3000000);
    EXPECT_EQ(1u, m_Factory.m_pCollection->GetCount());
    AdvanceAndRun(3000000);
    EXPECT_EQ(0u, m_Factory.m_pCollection->GetCount());
}

// A peer's "Request File Content" maintenance message: software updates for anyone (devices fetch
// them without a login), every other category only for a logged-in user of a conversation this
// engine accepted; a file being recorded is refused as a recording but not as a download.
TEST_F(FileUploadAgentTest, MaintenanceRequestsAndFilesBeingRecorded)
{
    WriteFile("update.bin", 10);
    std::ofstream(m_Root.Path() / "busy.bin", std::ios::binary) << "recording";
    std::ofstream(m_Root.Path() / "done.bin", std::ios::binary) << "recorded";
    struct SCase
    {
        EStorageSource essCategory;
        const wchar_t* wszName;
        bool bAccepted;
        bool bStarted;
    };
    const SCase Cases[] = {
        {essSoftwareUpdate, L"update.bin", false, true},
        {essSoftwareUpdate, L"update.bin", true, true},
        {essRecording, L"done.bin", false, false},
        // Accepted, but nobody logged in on the conversation.
        {essRecording, L"done.bin", true, false},
        {essDownloads, L"done.bin", false, false},
    };
    int32_t iToken = 100;
    for (const SCase& Case : Cases)
    {
        SMaintenanceMessage Message;
        Message.m_emntType = emntRequestFileContent;
        Message.m_essFileTransferCategory = Case.essCategory;
        Message.m_wsFileName = Case.wszName;
        Message.m_iReceiveToken = ++iToken;
        EXPECT_EQ(Case.bStarted, m_Manager->HandleFileContentRequest(m_pRequester, Message, Case.bAccepted))
            << Case.essCategory << " " << Case.bAccepted;
    }
    EXPECT_EQ(2u, m_Factory.m_pCollection->GetCount());
    // Through the stored-file command (the server's own request, no conversation to check), a
    // file being recorded is refused in the recordings and sent from the downloads.
    SCaptureDeviceCommand Busy = Request("busy.bin");
    Busy.m_essStorageSource = essRecording;
    EXPECT_FALSE(m_Manager->SendStoredFile(Busy, nullptr));
    EXPECT_EQ(1, Logged("Refusing to upload a file currently recording."));
    Busy.m_essStorageSource = essDownloads;
    EXPECT_TRUE(m_Manager->SendStoredFile(Busy, nullptr));
    EXPECT_EQ(1, Logged("Refusing to upload a file currently recording."));
}

// The HTTP head: its type follows the extension and never lets a browser guess; files of the
// Downloads tree with active types go out as attachments; a partial range is a 206.
TEST_F(FileUploadAgentTest, HttpHeadsNeverLetAFileRunAsAPage)
{
    std::filesystem::create_directories(m_Root.Path());
    for (const char* szName : {"page.html", "PAGE.SVG", "data.xml", "code.js", "photo.jpg", "clip.mp4"})
        std::ofstream(m_Root.Path() / szName, std::ios::binary) << "0123456789";
    struct SCase
    {
        EStorageSource essCategory;
        const wchar_t* wszName;
        uint64_t ui64Offset;
        uint64_t ui64Count;
        std::vector<std::string> Lines;
        std::vector<std::string> Absent;
    };
    const SCase Cases[] = {
        {essDownloads,
         L"page.html",
         0,
         0,
         {"HTTP/1.1 200 OK\r\n", "Content-Type: application/octet-stream\r\n",
          "Content-Disposition: attachment\r\n", "X-Content-Type-Options: nosniff\r\n",
          "Content-Length: 10\r\n\r\n"},
         {"text/html"}},
        {essDownloads, L"PAGE.SVG", 0, 0, {"Content-Disposition: attachment\r\n"}, {"svg+xml"}},
        {essDownloads, L"data.xml", 0, 0, {"Content-Disposition: attachment\r\n"}, {}},
        {essDownloads, L"code.js", 0, 0, {"Content-Disposition: attachment\r\n"}, {}},
        {essDownloads,
         L"photo.jpg",
         0,
         0,
         {"Content-Type: image/jpeg\r\n", "X-Content-Type-Options: nosniff\r\n"},
         {"Content-Disposition"}},
        {essRecording, L"page.html", 0, 0, {"X-Content-Type-Options: nosniff\r\n"}, {"Content-Disposition"}},
        {essRecording,
         L"clip.mp4",
         2,
         5,
         {"HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 2-6/10\r\n", "Content-Length: 5\r\n",
          "Keep-Alive: timeout=30\r\n", "Accept-Ranges: bytes\r\n"},
         {"200 OK"}},
    };
    for (const SCase& Case : Cases)
    {
        CLockableHolder Holder;
        CFileUploadAgent* pAgent = m_Factory.m_pCollection->CreateAgent(Holder);
        ASSERT_NE(nullptr, pAgent);
        pAgent->SetTransferMode(eftmHttp);
        ASSERT_TRUE(pAgent->Open(Case.essCategory, L"", Case.wszName));
        ASSERT_TRUE(pAgent->SetUploadLimits(Case.ui64Offset, Case.ui64Count));
        std::string sHead;
        pAgent->BuildHttpHeader(sHead);
        for (const std::string& sLine : Case.Lines)
            EXPECT_NE(std::string::npos, sHead.find(sLine)) << sLine << " in " << sHead;
        for (const std::string& sAbsent : Case.Absent)
            EXPECT_EQ(std::string::npos, sHead.find(sAbsent)) << sAbsent << " in " << sHead;
        const uint32_t uiIndex = pAgent->GetAgentIndex();
        Holder.Assign(nullptr);
        m_Factory.m_pCollection->RemoveAgent(uiIndex);
    }
}

// Removing an agent aborts what it has queued (the upload task, the activity check, the send of
// its collected blocks): their notifications come under the agent's lock and must not take it
// again, and the agent is closed once, also when its last reference goes later.
TEST_F(FileUploadAgentTest, RemovingAnAgentClosesItOnceWithoutRelocking)
{
    WriteFile("queued.bin", 5000);
    // How many scheduler polls run before the agent is removed: none (its first run queued), one
    // (its blocks collected for the send task), all that are due (its first round sent).
    for (int iPolls : {0, 1, -1})
    {
        CProcessLoggerScope ProcessLog(ellError);
        ClearLog();
        ASSERT_TRUE(m_Manager->SendStoredFile(Request("queued.bin"), m_pRequester)) << iPolls;
        ASSERT_EQ(1u, m_Factory.m_pCollection->GetCount());
        if (iPolls < 0)
            RunDue();
        for (int i = 0; i < iPolls; ++i)
            m_Manager->GetManualScheduler()->Poll();
        m_Factory.m_pCollection->ReleaseAllResources();
        RunDue();
        m_Sender->Take();
        EXPECT_EQ(0u, m_Factory.m_pCollection->GetCount()) << iPolls;
        EXPECT_EQ(1, Logged("File upload agent close")) << iPolls;
        for (const auto& Message : ProcessLog->Messages())
            EXPECT_EQ(std::string::npos, Message.m_sText.find("Relocking"))
                << iPolls << ": " << Message.m_sText;
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
