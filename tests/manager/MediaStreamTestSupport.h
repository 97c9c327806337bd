// The fixture of the media stream tests: a started manager on a manual-clock scheduler with a small
// packet pool, device 1 known (its media time is its time identifier) with a status the test sets,
// a recording monitor handler that lists the packets handed on, and plain-datagram conversations
// whose sender keeps every datagram.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "manager/network/ConnectionsSet.h"
#include "manager/streams/MediaStream.h"
#include "manager/streams/MediaStreamsMap.h"
#include "manager/streams/ReservedMediaPacketKey.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "protocol/packets/BinaryPacketsPool.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MediaEnumerations.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/manager/ManagerTestSupport.h"
#include "tests/manager/RecordingBehavior.h"
#include "transport/PacketsSender.h"

namespace tvx::test
{

constexpr int32_t STREAM_DEVICE = 1;
constexpr int32_t POOL_SIZE = 600;

class CStreamsManager : public CTestManager
{
public:
    bool GetMediaPacketTimeId(int32_t iDeviceID, int32_t iChannelIndex, uint32_t uiPacketIndex,
                              uint64_t ui64MediaTime, SReservedMediaPacketKey& Key) override
    {
        if (iDeviceID < 1 || iDeviceID > 9 || ui64MediaTime == m_uiRefusedTime || m_bDeviceGone)
            return false;
        Key = {ui64MediaTime + m_uiClockShift, uiPacketIndex, iChannelIndex};
        return true;
    }
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& Status) override
    {
        std::lock_guard<std::mutex> Guard(m_StatusGuard);
        if (!m_bHasStatus || iDeviceID != m_Status.m_iDeviceID)
            return false;
        Status = m_Status;
        return true;
    }
    void SetStatus(const CCaptureDeviceStatus& Status)
    {
        std::lock_guard<std::mutex> Guard(m_StatusGuard);
        m_Status = Status;
        m_bHasStatus = true;
    }
    // Packets with this media time get no key: the reserved map refuses them.
    uint64_t m_uiRefusedTime = UINT64_MAX;
    // The device's clock as the manager converts it later, and the device's channel gone.
    uint64_t m_uiClockShift = 0;
    bool m_bDeviceGone = false;

private:
    std::mutex m_StatusGuard;
    CCaptureDeviceStatus m_Status;
    bool m_bHasStatus = false;
};

// Keeps every datagram and reports each send done at once.
class CKeepingSender : public IPacketsSender
{
public:
    void Disconnect() override {}
    bool SetTarget(const char*, bool, bool, int) override { return true; }
    const char* GetTargetAddress() override { return "127.0.0.1"; }
    int GetPort() override { return 12655; }
    bool IsValid() override { return true; }
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler,
             const SDatagramParts* pTrailing) override
    {
        std::string Datagram(static_cast<const char*>(pData), static_cast<size_t>(iLength));
        for (int i = 0; pTrailing != nullptr && i < pTrailing->m_iCount; ++i)
            Datagram.append(static_cast<const char*>(pTrailing->m_apData[i]),
                            static_cast<size_t>(pTrailing->m_aiLengths[i]));
        {
            std::lock_guard<std::mutex> Guard(m_Mutex);
            m_Sent.push_back(Datagram);
        }
        if (pHandler != nullptr)
            pHandler->HandleDataTransport(pData, static_cast<int>(Datagram.size()), 0);
        return static_cast<int>(Datagram.size());
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        std::vector<std::string> Sent;
        Sent.swap(m_Sent);
        return Sent;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Sent;
};
using CKeepingSenderObject = AutoDeleteThreadObjectImpl<CKeepingSender>;

// A datagram parsed back into packet fields (its bytes kept alongside).
struct SParsedDatagram
{
    std::string m_Bytes;
    SBinaryPacketFields m_Packet;
    bool m_bValid = false;
};

class MediaStreamFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Manager = CStickyPtr<CStreamsManager>(new AutoDeleteThreadObjectImpl<CStreamsManager>());
        m_Manager->SetPacketPoolSize(POOL_SIZE);
        m_Manager->SetSubsystemsFactory(m_pFactory != nullptr ? m_pFactory
                                                              : &CFakeRecordersFactory::GetFakeInstance());
        m_Manager->Start();
        m_Manager->SetLogger(m_Logger.Get());
        m_Handler = CStickyPtr<CRecordingBehavior>(new CRecordingBehaviorObject());
        m_Manager->AddMonitorHandler(m_Handler.Get());
    }
    void TearDown() override
    {
        if (m_Context)
            m_Context->Disconnect();
        m_Context = nullptr;
        m_Stream = nullptr;
        m_Manager->SetLogger(nullptr);
        m_Manager->ReleaseAllResources();
        m_Manager->TakeOutParkedPackets(true);
        // Every pool packet ends back in the pool.
        EXPECT_EQ(POOL_SIZE, m_Manager->GetPacketsPool()->GetAvailableCount());
    }

    // A stream of device 1's video channel 0 with a local requester (kind 0) as its target.
    CMediaStream* Connect(const SMediaStreamTargetKey& Target = {emstkLocal, 1})
    {
        bool bStart = false;
        bool bFirst = false;
        return m_Manager->GetMediaStreams()->Connect({STREAM_DEVICE, emtVideo, 0}, Target, &bStart, &bFirst,
                                                     m_Logger.Get(),
                                                     CMediaStream::DEFAULT_MAXIMUM_PACKET_DELAY, m_Stream);
    }

    // A plain-datagram conversation whose datagrams the sender keeps, known to the connections set.
    CMessagingConnectionContext* PlainDatagramContext()
    {
        m_Sender = CStickyPtr<CKeepingSenderObject>(new CKeepingSenderObject());
        m_Context = CStickyPtr<CMessagingConnectionContext>(
            new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
        m_Context->SetProtocolManager(m_Manager.Get());
        m_Context->SetConnectionFormat(ecfTvxBin);
        m_Context->SetMessageCarrier(emcDatagram);
        m_Context->SetPacketSender(m_Sender.Get());
        m_Context->SetDatagramTarget("127.0.0.1", 12655, false);
        m_Context->SetReadyReceived(true);
        m_Manager->GetConnectionsSet()->AddContext(m_Context.Get());
        return m_Context.Get();
    }

    // A media packet of the stream as the packet dispatch hands it over: the stream's answer sets
    // its status, and the send that follows leaves a kept packet "Reserved" and returns the others.
    bool Feed(uint32_t uiIndex, uint64_t ui64Time, CMessagingConnectionContext* pSource,
              const std::vector<uint8_t>& Payload = {0xAB}, uint32_t uiFlags = 3)
    {
        SMediaPacketDescriptor Own;
        SBinaryPacketFields* pPacket = MakeMediaPacket(uiIndex, ui64Time, Own, Payload, uiFlags);
        if (pPacket == nullptr)
            return false;
        m_pLastFed = pPacket;
        const bool bKept = m_Stream->Update(Own, pPacket, pSource);
        CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
        // As the send's end does: a kept packet ("Send Res.") stays, any other goes back (a kept
        // packet whose stream ended meanwhile was settled to "Send Once").
        if (bKept && pPacket->m_ppsPoolStatus == eppsSendReserved)
            pPacket->m_ppsPoolStatus = eppsReserved;
        else
            pPacket->ReturnToPool();
        return bKept;
    }

    // A pool packet as the dispatch hands it to the stream ("Lock"), with its descriptor.
    SBinaryPacketFields* MakeMediaPacket(uint32_t uiIndex, uint64_t ui64Time, SMediaPacketDescriptor& Own,
                                         const std::vector<uint8_t>& Payload = {0xAB}, uint32_t uiFlags = 3,
                                         int32_t iMediaType = emtVideo, uint32_t uiDevice = STREAM_DEVICE)
    {
        SBinaryPacketFields* pPacket =
            m_Manager->AllocateBinaryPacket(iMediaType == emtVideo ? ebptVideo : ebptAudio);
        EXPECT_NE(nullptr, pPacket);
        if (pPacket == nullptr)
            return nullptr;
        SMediaPacketDescriptor Descriptor;
        Descriptor.m_uiDeviceId = uiDevice;
        Descriptor.m_iMediaType = iMediaType;
        Descriptor.m_iChannelIndex = 0;
        Descriptor.m_uiSequenceNumber = uiIndex;
        Descriptor.m_uiFlags = uiFlags;
        Descriptor.m_ui64Timestamp = ui64Time;
        Descriptor.m_pPayload = Payload.data();
        Descriptor.m_uiPayloadLength = static_cast<uint32_t>(Payload.size());
        EXPECT_TRUE(pPacket->CreateMediaPacket(Descriptor));
        EXPECT_TRUE(pPacket->EnsureOwnBuffer());
        pPacket->GetMediaPacketInfo(Own);
        return pPacket;
    }

    // The local requester of Connect leaves: the stream goes, then its source conversation and the
    // requests scheduled for it.
    void EndStream()
    {
        bool bGone = false;
        bool bLast = false;
        m_Manager->GetMediaStreams()->DisconnectTarget({STREAM_DEVICE, emtVideo, 0}, {emstkLocal, 1}, &bGone,
                                                       &bLast);
        EXPECT_TRUE(bGone);
        m_Stream = nullptr;
        m_Context->Disconnect();
        m_Context = nullptr;
        m_Manager->GetManualScheduler()->AbortAll();
    }

    // The packet indexes the monitor handler received, in order.
    std::vector<uint32_t> Delivered()
    {
        std::vector<uint32_t> Indexes;
        for (const std::string& Line : m_Handler->Lines())
            if (Line.rfind("HandleMediaPacket ", 0) == 0)
                Indexes.push_back(static_cast<uint32_t>(std::stoul(Line.substr(Line.rfind(' ') + 1))));
        return Indexes;
    }
    // Messages logged since the last ClearLog that hold the text.
    int Logged(const char* szText)
    {
        const auto Messages = m_Logger->Messages();
        int iCount = 0;
        for (size_t i = m_uLogMark; i < Messages.size(); ++i)
            iCount += Messages[i].m_sText.find(szText) != std::string::npos ? 1 : 0;
        return iCount;
    }
    void ClearLog() { m_uLogMark = m_Logger->Messages().size(); }
    // Runs what the manager's scheduler has due after the clock moved on.
    void AdvanceAndRun(int64_t iMicroseconds)
    {
        m_Manager->GetManualScheduler()->Advance(iMicroseconds);
        m_Manager->GetManualScheduler()->Poll();
    }
    static CCaptureDeviceStatus VideoStatus(int32_t iFrameRate, int32_t iBitrate = 0, int32_t iCodec = 7)
    {
        CCaptureDeviceStatus Status;
        Status.m_iDeviceID = STREAM_DEVICE;
        Status.m_VideoChannels.resize(1);
        Status.m_VideoChannels[0].m_Parameters[0].m_iFrameRate = iFrameRate;
        Status.m_VideoChannels[0].m_Parameters[0].m_iBitrate = iBitrate;
        Status.m_VideoChannels[0].m_Parameters[0].m_iCompressionAlgorithm = iCodec;
        Status.m_VideoChannels[0].m_Parameters[1].m_iCompressionAlgorithm = iCodec;
        return Status;
    }

    CStickyPtr<CRecordingLoggerObject> m_Logger{new CRecordingLoggerObject(ellDebug)};
    CStickyPtr<CStreamsManager> m_Manager;
    CStickyPtr<CRecordingBehavior> m_Handler;
    CStickyPtr<CMediaStream> m_Stream;
    CStickyPtr<CKeepingSenderObject> m_Sender;
    CStickyPtr<CMessagingConnectionContext> m_Context;
    // The recording, web and push objects' factory, when a fixture sets one before SetUp.
    IManagerSubsystemsFactory* m_pFactory = nullptr;
    // The packet of the last Feed (back in the pool unless the stream kept it).
    SBinaryPacketFields* m_pLastFed = nullptr;
    size_t m_uLogMark = 0;
};

inline bool ParseDatagram(const std::string& Bytes, SParsedDatagram& Parsed)
{
    Parsed.m_Bytes = Bytes;
    Parsed.m_bValid = Parsed.m_Packet.Parse(reinterpret_cast<const uint8_t*>(Parsed.m_Bytes.data()),
                                            static_cast<int32_t>(Parsed.m_Bytes.size())) == eppValid;
    return Parsed.m_bValid;
}

} // namespace tvx::test
