// The fixture of the packet dispatch, command routing and monitor message tests: the media stream
// fixture's started manager, with device 1 registered on a plain-datagram conversation (video
// channels 0 and 1, the second disabled, and audio channel 0), helpers that read back the XML
// messages and binary packets the conversation sent, and parsed packets as the intake hands them
// over.
#pragma once

#include <zlib.h>

#include <deque>
#include <string>
#include <vector>

#include "foundation/XmlDocument.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/MonitorMessage.h"
#include "tests/manager/MediaStreamTestSupport.h"

namespace tvx::test
{

// What a sent binary packet carried, of the fields the tests look at.
struct SSentPacket
{
    EBinaryPacketType m_eType = ebptNone;
    uint32_t m_uiTransferId = 0;
    uint32_t m_uiSequenceNumber = 0;
};

class DispatchFixture : public MediaStreamFixture
{
protected:
    void SetUp() override
    {
        MediaStreamFixture::SetUp();
        m_pDevice = PlainDatagramContext();
        ASSERT_TRUE(RegisterDevice(m_pDevice, STREAM_DEVICE));
        m_Handler->ClearLines();
    }
    void TearDown() override
    {
        if (m_Other)
            m_Other->Disconnect();
        m_Other = nullptr;
        MediaStreamFixture::TearDown();
    }

    static CCaptureDeviceStatus DeviceStatus(int32_t iDeviceID)
    {
        CCaptureDeviceStatus Status = VideoStatus(25, 1000000);
        Status.m_iDeviceID = iDeviceID;
        Status.m_VideoChannels.resize(2);
        Status.m_VideoChannels[0].m_bEnable = true;
        Status.m_VideoChannels[1].m_bEnable = false;
        Status.m_AudioChannels.resize(1);
        Status.m_AudioChannels[0].m_bEnable = true;
        return Status;
    }

    // The device's channel on the conversation, with its configuration and status.
    bool RegisterDevice(CMessagingConnectionContext* pContext, int32_t iDeviceID)
    {
        CStickyPtr<CCaptureDeviceChannel> Channel(new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>());
        CCaptureDeviceConfiguration Configuration;
        Configuration.m_iDeviceID = iDeviceID;
        Channel->SetConfiguration(Configuration);
        Channel->AddConnectionContext(pContext);
        bool bNewContext = false;
        int32_t iPrevious = 0;
        if (!m_Manager->GetCaptureDeviceChannels()->AddNewCaptureDeviceChannel(-1, Channel.Get(), pContext,
                                                                               bNewContext, iPrevious))
            return false;
        XmlDocument Document;
        const XmlElement Root = Document.CreateRoot(L"tvx:Message", L"urn:talvex:tvx");
        CCaptureDeviceStatus Status = DeviceStatus(iDeviceID);
        if (!Status.ToXML(Root))
            return false;
        CStickyPtr<CCaptureDeviceChannel> Holder;
        CMessagingConnectionContext* pPrevious = nullptr;
        CStickyPtr<CMessagingConnectionContext> PreviousHolder;
        return m_Manager->GetCaptureDeviceChannels()->AddCaptureDeviceStatus(
            pContext, Root.GetFirstChild(), Holder, pPrevious, PreviousHolder);
    }

    // A second plain-datagram conversation of its own sender (not the device's).
    CMessagingConnectionContext* OtherContext()
    {
        m_OtherSender = CStickyPtr<CKeepingSenderObject>(new CKeepingSenderObject());
        m_Other = CStickyPtr<CMessagingConnectionContext>(
            new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
        m_Other->SetProtocolManager(m_Manager.Get());
        m_Other->SetConnectionFormat(ecfTvxBin);
        m_Other->SetMessageCarrier(emcDatagram);
        m_Other->SetPacketSender(m_OtherSender.Get());
        m_Other->SetDatagramTarget("127.0.0.1", 12656, false);
        m_Other->SetReadyReceived(true);
        m_Manager->GetConnectionsSet()->AddContext(m_Other.Get());
        return m_Other.Get();
    }

    // The XML texts the sender's conversation sent (runs the scheduler first), and its other packets.
    static std::vector<std::string> TakeMessages(CKeepingSender& Sender,
                                                 std::vector<SSentPacket>* pPackets = nullptr)
    {
        std::vector<std::string> Texts;
        for (const std::string& Bytes : Sender.Take())
        {
            SParsedDatagram Parsed;
            if (!ParseDatagram(Bytes, Parsed))
                continue;
            // Messages travel compressed, alone (13) or as datagram message packets (18).
            if (Parsed.m_Packet.m_bptPacketType != ebptMessageFragment &&
                Parsed.m_Packet.m_bptPacketType != ebptRawMessage)
            {
                if (pPackets != nullptr)
                    pPackets->push_back({Parsed.m_Packet.m_bptPacketType, Parsed.m_Packet.m_uiTransferId,
                                         Parsed.m_Packet.m_uiSequenceNumber});
                continue;
            }
            if (Parsed.m_Packet.m_iPayloadLength <= 0)
                continue;
            std::string Text(1 << 20, '\0');
            uLongf uLength = Text.size();
            if (uncompress(reinterpret_cast<Bytef*>(Text.data()), &uLength, Parsed.m_Packet.m_pPayloadPtr,
                           static_cast<uLong>(Parsed.m_Packet.m_iPayloadLength)) == Z_OK)
            {
                Text.resize(uLength);
                Texts.push_back(Text);
            }
        }
        return Texts;
    }
    std::vector<std::string> DeviceMessages()
    {
        m_Manager->GetManualScheduler()->Poll();
        return TakeMessages(*m_Sender);
    }
    // How many of the texts hold every piece.
    static int CountHolding(const std::vector<std::string>& Texts, std::initializer_list<const char*> Pieces)
    {
        int iCount = 0;
        for (const std::string& Text : Texts)
        {
            bool bAll = true;
            for (const char* szPiece : Pieces)
                bAll = bAll && Text.find(szPiece) != std::string::npos;
            iCount += bAll ? 1 : 0;
        }
        return iCount;
    }
    // The commands among the texts, read back.
    static std::vector<SCaptureDeviceCommand> Commands(const std::vector<std::string>& Texts)
    {
        std::vector<SCaptureDeviceCommand> Found;
        for (const std::string& Text : Texts)
        {
            XmlDocument Document;
            const XmlElement Root = Document.LoadFromText(Text.data(), Text.size());
            for (XmlElement Child = Root.GetFirstChild(); Child.IsValid(); Child = Child.GetNextSibling())
            {
                SCaptureDeviceCommand Command;
                std::wstring Name;
                if (Child.GetName(Name) && Name == L"tvx:CaptureDeviceCommand" && Command.FromXML(Child))
                    Found.push_back(Command);
            }
        }
        return Found;
    }
    std::vector<SCaptureDeviceCommand> DeviceCommands() { return Commands(DeviceMessages()); }
    int CountLines(const char* szStart)
    {
        int iCount = 0;
        for (const std::string& Line : m_Handler->Lines())
            iCount += Line.rfind(szStart, 0) == 0 ? 1 : 0;
        return iCount;
    }

    // A pool packet parsed from the bytes, as the intake hands it to the dispatch.
    SBinaryPacketFields* PoolPacket(const std::string& Bytes)
    {
        SBinaryPacketFields* pPacket = m_Manager->AllocateBinaryPacket(ebptNone);
        if (pPacket == nullptr)
            return nullptr;
        m_Buffers.push_back(Bytes);
        const std::string& Kept = m_Buffers.back();
        if (pPacket->Parse(reinterpret_cast<const uint8_t*>(Kept.data()),
                           static_cast<int32_t>(Kept.size())) != eppValid)
        {
            pPacket->ReturnToPool();
            return nullptr;
        }
        return pPacket;
    }
    // Dispatches the packet on the conversation and gives it back when the dispatch left it.
    bool Dispatch(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket, bool* pbKept = nullptr)
    {
        bool bReturn = true;
        const bool bHandled = m_Manager->ProcessContextPacket(pContext, pPacket, &bReturn);
        if (bReturn)
            pPacket->ReturnToPool();
        if (pbKept != nullptr)
            *pbKept = !bReturn;
        return bHandled;
    }

    // A behaviour that also lists the monitor messages it receives, by type and device.
    class CMessagesBehavior : public CRecordingBehavior
    {
    public:
        void HandleMonitorMessage(const SMonitorMessage& Message) override
        {
            {
                std::lock_guard<std::mutex> Guard(m_MessagesMutex);
                m_Messages.push_back(std::to_string(static_cast<int>(Message.m_emmtType)) + " " +
                                     std::to_string(Message.m_iDeviceID));
            }
            CRecordingBehavior::HandleMonitorMessage(Message);
        }
        std::vector<std::string> Messages()
        {
            std::lock_guard<std::mutex> Guard(m_MessagesMutex);
            return m_Messages;
        }

    private:
        std::mutex m_MessagesMutex;
        std::vector<std::string> m_Messages;
    };
    // A messages behaviour registered after the fixture's.
    CMessagesBehavior& AddMessagesBehavior()
    {
        m_MessageBehaviors.emplace_back(new AutoDeleteThreadObjectImpl<CMessagesBehavior>());
        m_Manager->AddMonitorHandler(m_MessageBehaviors.back().Get());
        return *m_MessageBehaviors.back();
    }

    CMessagingConnectionContext* m_pDevice = nullptr;
    std::vector<CStickyPtr<CMessagesBehavior>> m_MessageBehaviors;
    CStickyPtr<CKeepingSenderObject> m_OtherSender;
    CStickyPtr<CMessagingConnectionContext> m_Other;
    std::deque<std::string> m_Buffers;
};

} // namespace tvx::test
