// Stand-ins for the connection context tests: an in-memory connection that the test feeds and
// whose sends it inspects, a stand-in protocol manager that records what the context hands it,
// and a small record that writes one child element under "tvx:Message".
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MemBlockPtr.h"
#include "foundation/Scheduler.h"
#include "foundation/StickyPtr.h"
#include "foundation/XmlDocument.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/WebFrontEndHandlers.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "protocol/packets/BinaryPacketsPool.h"
#include "records/XMLAble.h"
#include "tests/protocol/ManagerTestBase.h"
#include "transport/InternetConnection.h"

namespace tvx::test
{

// Bytes in, bytes out. Receive hands out at most m_iChunk bytes per call, so a test can make the
// reader see its input in small pieces.
class CFakeConnection : public IInternetConnection
{
public:
    // Queues bytes behind the unread ones and notifies nobody; the test has to make the context
    // read them.
    void Feed(const std::string& Bytes)
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Input.append(Bytes);
    }
    // Holds the bytes of all accepted sends in order. Reading it clears nothing, so successive
    // calls return a growing text.
    std::string Output()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Output;
    }
    size_t Unread()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Input.size() - m_uiRead;
    }
    // Reports every deferred completion with iResult.
    void CompleteDeferred(int iResult)
    {
        std::vector<std::pair<IDataTransportHandler*, std::pair<const void*, int>>> Pending;
        {
            std::lock_guard<std::mutex> Guard(m_Mutex);
            // Swapped out so that handlers run without the lock. A handler that sends again puts
            // its completion in the emptied list, where it waits for the next CompleteDeferred
            // call.
            Pending.swap(m_Deferred);
        }
        for (auto& Entry : Pending)
            Entry.first->HandleDataTransport(Entry.second.first, Entry.second.second, iResult);
    }

    // Changes just the state: unread input and deferred completions stay where they are, so a test
    // can still complete sends after the connection has closed.
    void Disconnect() override
    {
        m_bDisconnected = true;
        m_iState = ecsClosed;
    }
    int GetCurrentWriteQueueLength() override { return 0; }
    // Takes the whole length or nothing, without looking at the connection state. A refused send
    // returns 0, leaves no output and does not call the handler.
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override
    {
        if (m_bRefuseSends || iLength < 0)
            return 0;
        {
            std::lock_guard<std::mutex> Guard(m_Mutex);
            m_Output.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
            ++m_iSends;
            // Room stops at 0 and does not limit the send: with 10 left, a send of 25 records all
            // 25 bytes and leaves 0.
            if (m_bSendsTakeRoom)
                m_iWriteRoom = std::max(m_iWriteRoom - iLength, 0);
            // The bytes are already in m_Output; what is kept is the caller's pointer and length,
            // to be handed back by CompleteDeferred.
            if (pHandler != nullptr && m_bDeferCompletions)
            {
                m_Deferred.push_back({pHandler, {pData, iLength}});
                return iLength;
            }
        }
        // Without deferral the completion arrives before Send returns, so the caller must be ready
        // for it. It runs outside the lock, which lets the handler send again.
        if (pHandler != nullptr)
            pHandler->HandleDataTransport(pData, iLength, 0);
        return iLength;
    }
    int Receive(void* pDestination, int iCapacity) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        // The smallest of capacity, unread bytes and chunk wins, and a negative capacity counts as
        // 0. With 40 bytes unread, capacity 100 and a chunk of 16, successive calls return 16, 16,
        // 8 and then 0.
        size_t uiCount = std::min({static_cast<size_t>(std::max(iCapacity, 0)), m_Input.size() - m_uiRead,
                                   static_cast<size_t>(m_iChunk)});
        memcpy(pDestination, m_Input.data() + m_uiRead, uiCount);
        m_uiRead += uiCount;
        return static_cast<int>(uiCount);
    }
    int GetConnectionState() override { return m_iState; }
    int Reconnect() override { return errCannotReopen; }
    int GetReadQueueState() override
    {
        // Closed takes precedence over unread input, although Receive would still hand those bytes
        // out.
        if (m_iState == ecsClosed)
            return erqsClosed;
        return Unread() > 0 ? erqsOpenDataSignalled : erqsOpenNothingSignalled;
    }
    int GetAvailableReadQueueLength() override
    {
        // Capped by the chunk as Receive is, so a reader that asks first is not promised more than
        // one call delivers.
        return static_cast<int>(std::min<size_t>(Unread(), m_iChunk));
    }
    // Stays at the value the test set unless m_bSendsTakeRoom is on, and nothing here gives room
    // back after a send.
    int GetAvailableWriteQueueLength() override { return m_iWriteRoom; }
    int GetMaximumWriteQueueLength() override { return 0x40000; }
    uint64_t GetOldestQueuedDataTime() override { return 0; }
    const char* GetLocalAddress() override { return "127.0.0.1"; }
    int GetLocalPort() override { return 12654; }
    void SetLocalAddress(const char*) override {}
    void SetInterfaceName(const wchar_t*) override {}
    bool Connect(const char*, bool, int, IConnectionProtocolManagement*) override { return false; }
    bool HasReceiveTimeoutElapsed(int64_t) override { return false; }

    int m_iState = ecsOpen;
    int m_iWriteRoom = 0x40000;
    // Each send takes its bytes from m_iWriteRoom, as a queue that fills.
    bool m_bSendsTakeRoom = false;
    // The default is in effect no limit. At 0, Receive returns nothing while GetReadQueueState
    // still signals data.
    int m_iChunk = 1 << 30;
    bool m_bRefuseSends = false;
    bool m_bDeferCompletions = false;
    bool m_bDisconnected = false;
    int m_iSends = 0;

private:
    std::mutex m_Mutex;
    std::string m_Input;
    // Offset of the next byte to read. Consumed bytes stay in m_Input and the offset never passes
    // its end, so the unread count cannot wrap.
    size_t m_uiRead = 0;
    std::string m_Output;
    // Each entry is the handler, then the pointer and length its completion reports.
    std::vector<std::pair<IDataTransportHandler*, std::pair<const void*, int>>> m_Deferred;
};

using CFakeConnectionObject = AutoDeleteThreadObjectImpl<CFakeConnection>;

// One handler call as the stand-in manager saw it.
struct SHandledElement
{
    // Name of the manager method that was called, as the handler macro spells it.
    std::string m_Handler;
    std::wstring m_Element;
    std::string m_Message;
};

// Contexts call in through the manager interface; packets, elements and messages are copied into
// lists under m_Mutex, then a callback set by the test may react. The test reads the lists through
// accessors that return copies, and steers the answers through the public fields.
class CStandInManager : public CManagerTestBase
{
public:
    CStandInManager()
        : m_Pool(64)
    {
        // Done in the constructor so that packets can be handed out from the first request.
        m_Pool.Allocate();
    }

    SBinaryPacketFields* AllocateBinaryPacket(uint32_t uiPacketType) override
    {
        // Lets a test play out an exhausted pool without draining it. GetAvailableBinaryPackets
        // ignores this switch and still reports the pool's own count.
        if (m_bPoolEmpty)
            return nullptr;
        SBinaryPacketFields* pPacket = m_Pool.GetPacket();
        if (pPacket != nullptr)
        {
            // Marked as in use and typed before the caller sees it.
            pPacket->m_ppsPoolStatus = eppsLocked;
            pPacket->m_bptPacketType = static_cast<EBinaryPacketType>(uiPacketType);
        }
        return pPacket;
    }
    int GetAvailableBinaryPackets() override { return m_Pool.GetAvailableCount(); }
    // Null until the test assigns m_pScheduler.
    IScheduler* GetPreferredScheduler() override { return m_pScheduler.Get(); }
    int GetPollingThreadsCount() override { return 1; }
    bool ProcessContextPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                              bool* pbReturnPacket) override
    {
        // Copied because the packet is given back through pbReturnPacket, while the record has to
        // last.
        std::string Bytes(reinterpret_cast<const char*>(pPacket->m_pPacketStart),
                          static_cast<size_t>(pPacket->m_iPacketLength));
        std::function<void(CMessagingConnectionContext*, const std::string&)> OnPacket;
        {
            std::lock_guard<std::mutex> Guard(m_Mutex);
            m_Packets.push_back(Bytes);
            // The callback is copied under the lock and called after it, so it may call Packets or
            // SetOnPacket. The packet is already recorded by then.
            OnPacket = m_OnPacket;
        }
        *pbReturnPacket = true;
        if (OnPacket)
            OnPacket(pContext, Bytes);
        return true;
    }
    // Yields the UTF-8 text alone, or the text, a zero byte and the binary payload. The result
    // points into the caller's Text or Block, so both must stay unchanged while it is in use.
    bool PrepareMessage(IXMLAble& Record, std::string& Text, CMemBlockPtr& Block, const uint8_t** ppData,
                        int32_t* piLength) override
    {
        XmlDocument Document;
        XmlElement Root = Document.CreateRoot(L"tvx:Message", L"urn:tvx-test");
        Record.ToXML(Root);
        if (!Document.ToUtf8Text(Text))
            return false;
        // The record hands back the address of its own payload pointer, hence the two levels and
        // the checks on both before the bytes are read.
        const uint8_t** ppPayload = nullptr;
        int32_t iSize = Record.GetBinaryData(ppPayload);
        if (iSize > 0 && ppPayload != nullptr && *ppPayload != nullptr)
        {
            // The 1 is for the zero byte between the parts: 120 bytes of text and 30 of payload
            // make 151.
            int32_t iTotal = static_cast<int32_t>(Text.size()) + 1 + iSize;
            if (Block.Resize(iTotal) == nullptr)
                return false;
            memcpy(Block.GetData(), Text.data(), Text.size());
            Block.GetData()[Text.size()] = 0;
            memcpy(Block.GetData() + Text.size() + 1, *ppPayload, static_cast<size_t>(iSize));
            *ppData = Block.GetData();
            *piLength = iTotal;
            return true;
        }
        *ppData = reinterpret_cast<const uint8_t*>(Text.data());
        *piLength = static_cast<int32_t>(Text.size());
        return true;
    }
    bool EnqueueFCMDeviceMessage(const char*, const char*, const uint8_t* pbyData, int32_t iLength) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        // Recorded whatever the answer, so a test that clears m_bFcmAccepts still sees the
        // attempt.
        m_FcmMessages.emplace_back(reinterpret_cast<const char*>(pbyData), static_cast<size_t>(iLength));
        return m_bFcmAccepts;
    }

// The generated handlers differ just in the name they pass to Record, whose result of true they
// return.
#define TVX_STAND_IN_HANDLER(name)                                                                           \
    bool name(CMessagingConnectionContext* pContext, SReceivedMessageBuffer* pBuffer) override               \
    {                                                                                                        \
        return Record(#name, pContext, pBuffer);                                                             \
    }
    TVX_STAND_IN_HANDLER(HandleCaptureDeviceConfigMessage)
    TVX_STAND_IN_HANDLER(HandleCaptureDeviceStatusMessage)
    TVX_STAND_IN_HANDLER(HandleCaptureDeviceRulesMessage)
    TVX_STAND_IN_HANDLER(HandleCaptureDeviceEvent)
    TVX_STAND_IN_HANDLER(HandleMonitorIdentificationMessage)
    TVX_STAND_IN_HANDLER(HandleCaptureDeviceCommandMessage)
    TVX_STAND_IN_HANDLER(HandleMonitorMessage)
    TVX_STAND_IN_HANDLER(HandleMaintenanceXMLMessage)
    TVX_STAND_IN_HANDLER(HandleCaptureDeviceStatusExtensionMessage)
#undef TVX_STAND_IN_HANDLER

    bool HandleConnectionTermination(CMessagingConnectionContext*) override
    {
        // Counts calls, not contexts: a context reported twice adds 2.
        ++m_iTerminations;
        return true;
    }
    bool IsAcceptingInsecureConnections() override
    {
        return m_bInsecure;
    }
    bool IsAcceptingSecureConnections() override
    {
        return m_bSecure;
    }
    uint8_t GetTlsOption() override
    {
        return 0;
    }
    bool IsSecureOnly() override
    {
        return m_bSecureOnly;
    }
    // Fixed here; CAddressReplayManager overrides it with a switch.
    bool IsStopping() override
    {
        return false;
    }
    ISecureLayersFactory* GetSecureLayersFactory() override
    {
        return m_pSecureLayers;
    }
    IWebFrontEndHandlers* GetWebFrontEndHandlers() override
    {
        return m_pWebHandlers;
    }

    std::vector<SHandledElement> Handled()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Handled;
    }
    std::vector<std::string> Packets()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Packets;
    }
    std::vector<std::string> FcmMessages()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_FcmMessages;
    }
    // The callback runs on the thread that delivers the element. Replacing it does not stop a call
    // that has already taken its copy of the old one.
    void SetOnElement(std::function<void(CMessagingConnectionContext*, const SHandledElement&)> OnElement)
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_OnElement = std::move(OnElement);
    }
    void SetOnPacket(std::function<void(CMessagingConnectionContext*, const std::string&)> OnPacket)
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_OnPacket = std::move(OnPacket);
    }

    BinaryPacketsPool m_Pool;
    CStickyPtr<IScheduler> m_pScheduler;
    ISecureLayersFactory* m_pSecureLayers = nullptr;
    // Null: no web front end, so web and streaming conversations end once detected.
    IWebFrontEndHandlers* m_pWebHandlers = nullptr;
    bool m_bInsecure = true;
    bool m_bSecure = true;
    bool m_bSecureOnly = false;
    bool m_bPoolEmpty = false;
    bool m_bFcmAccepts = true;
    std::atomic<int> m_iTerminations{0};
    // The attachment a handler read with ReadAvailableData, when asked to.
    int32_t m_iAttachmentRequest = 0;
    // Grows with each handled element while m_iAttachmentRequest is above 0. It is written without
    // m_Mutex, so read it once the handlers are done.
    std::string m_Attachment;

private:
    // Takes the text, element name and attachment from the buffer first, then records the element,
    // then calls the test's callback. A callback that asks for Handled therefore finds its own
    // element there.
    bool Record(const char* szHandler, CMessagingConnectionContext* pContext, SReceivedMessageBuffer* pBuffer)
    {
        SHandledElement Element{szHandler, L"", pContext->GetMessageText(pBuffer)};
        pContext->GetMessageElement(pBuffer).GetName(Element.m_Element);
        if (m_iAttachmentRequest > 0)
        {
            std::string Attachment(static_cast<size_t>(m_iAttachmentRequest), '\0');
            int iRead = pContext->ReadAvailableData(pBuffer, Attachment.data(), m_iAttachmentRequest);
            // Cuts the string to what was really read: a request of 100 that yields 40 keeps 40
            // bytes, and a negative result keeps none.
            Attachment.resize(static_cast<size_t>(std::max(iRead, 0)));
            m_Attachment += Attachment;
        }
        std::function<void(CMessagingConnectionContext*, const SHandledElement&)> OnElement;
        {
            std::lock_guard<std::mutex> Guard(m_Mutex);
            m_Handled.push_back(Element);
            OnElement = m_OnElement;
        }
        if (OnElement)
            OnElement(pContext, Element);
        return true;
    }

    // Guards the three record lists and the two callbacks; the public fields are outside it.
    std::mutex m_Mutex;
    std::vector<SHandledElement> m_Handled;
    std::vector<std::string> m_Packets;
    std::vector<std::string> m_FcmMessages;
    std::function<void(CMessagingConnectionContext*, const SHandledElement&)> m_OnElement;
    std::function<void(CMessagingConnectionContext*, const std::string&)> m_OnPacket;
};

using CStandInManagerObject = AutoDeleteThreadObjectImpl<CStandInManager>;

// Writes one child element (name and "tvx:Type" attribute, optional text) under the message root,
// with an optional binary payload behind the text.
class CTestRecord : public IXMLAble
{
public:
    // The element name is kept as a pointer, so it must outlive the record, as a literal does; the
    // text is held by value.
    CTestRecord(const wchar_t* wszElement, int32_t iType, std::wstring Text = L"")
        : m_wszElement(wszElement)
        , m_iType(iType)
        , m_Text(std::move(Text))
    {
    }
    bool ToXML(const XmlElement& Parent) override
    {
        XmlElement Element = Parent.AddChild(m_wszElement, L"urn:tvx-test");
        Element.SetAttributeInt(L"tvx:Type", L"urn:tvx-test", m_iType);
        if (!m_Text.empty())
            Element.SetText(m_Text);
        return true;
    }
    // Reads nothing and reports success: the record serves for writing.
    bool FromXML(const XmlElement&) override { return true; }
    // With an empty payload it returns 0 and leaves the caller's pointer untouched, so check the
    // size first.
    int32_t GetBinaryData(const uint8_t**& ppPayloadField) override
    {
        if (m_Payload.empty())
            return 0;
        // Set anew on each call because m_Payload may have changed since. The pointer holds until
        // the payload is next modified.
        m_pPayload = reinterpret_cast<const uint8_t*>(m_Payload.data());
        ppPayloadField = &m_pPayload;
        return static_cast<int32_t>(m_Payload.size());
    }
    int32_t GetRecordType() const override { return ertMonitorMessage; }

    std::string m_Payload;

private:
    const wchar_t* m_wszElement;
    int32_t m_iType;
    std::wstring m_Text;
    // A member, not a local, because GetBinaryData hands out its address.
    const uint8_t* m_pPayload = nullptr;
};

// The frame of a "TVX Bin" conversation around a payload.
inline std::string Frame(const std::string& Payload)
{
    std::string Out("\x01\x2A\x53\xE8", 4);
    // Counts the payload alone, without the eight bytes in front of it.
    uint32_t uiLength = static_cast<uint32_t>(Payload.size());
    // Lowest byte first: a payload of 300 bytes (0x12C) gives 2C 01 00 00, and the whole frame is
    // 308 bytes long.
    for (int i = 0; i < 4; ++i)
        Out.push_back(static_cast<char>((uiLength >> (8 * i)) & 0xFF));
    return Out + Payload;
}

} // namespace tvx::test
