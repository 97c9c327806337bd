// The peer, the attached channel and the per-conversation values of a connection context: what the
// manager records about the peer, the channel it attaches, the names and values it keeps per
// conversation, and the guest's buffered output.
#include <cstring>
#include <utility>

#include "foundation/MutualExclusionLock.h"
#include "foundation/SafeStreamBuffer.h"
#include "foundation/StateScope.h"
#include "protocol/context/ContextChannel.h"
#include "protocol/context/IMessagingProtocolManagement.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/stream/BiPacketStream.h"
#include "records/MaintenanceMessage.h"
#include "transport/InternetConnection.h"

namespace tvx
{

namespace
{

// Replaces a held reference under the lock; the old one is dropped once the lock is let go.
template <class T>
void ReplaceHeldReference(CMutualExclusion& Lock, T*& pMember, T* pObject)
{
    if (pObject != nullptr)
    {
        pObject->AddRef();
    }
    T* pOld;
    {
        CMutualExclusionLock Held(Lock);
        pOld = std::exchange(pMember, pObject);
    }
    if (pOld != nullptr)
    {
        pOld->Release();
    }
}

} // namespace

void CMessagingConnectionContext::SetPeerCapabilities(const SMaintenanceMessage& Message)
{
    SPeerCapabilities Capabilities;
    Capabilities.m_ApplicationName = Message.m_wsApplicationName;
    Capabilities.m_ProductName = Message.m_wsProductName;
    Capabilities.m_iApplicationType = Message.m_eatApplicationType;
    Capabilities.m_iVersionNumber = Message.m_iVersionNumber;
    Capabilities.m_eplPlatform = Message.m_eplPlatform;
    Capabilities.m_bCanUpgradeSoftware = Message.m_bCanUpgradeSoftware;
    Capabilities.m_bUsesLocalAddresses = Message.m_bUsesLocalAddresses;
    Capabilities.m_bSplitMessagePackets = Message.m_bSplitMessagePackets;
    Capabilities.m_Version = Message.m_wsVersion;
    {
        CMutualExclusionLock Lock(m_PeerLock);
        m_PeerCapabilities = std::move(Capabilities);
    }
    // The datagram sender reads it under the queue lock.
    CMutualExclusionLock Lock(m_QueueLock);
    m_bFragmentingAllowed = Message.m_bSplitMessagePackets;
}

bool CMessagingConnectionContext::MarkFeaturesSent()
{
    CMutualExclusionLock Lock(m_PeerLock);
    // Only the first mark of each kind can complete the pair: a repeat never does.
    const bool bFirst = !m_bFeaturesSent;
    m_bFeaturesSent = true;
    return bFirst && m_bFeaturesReceived;
}

bool CMessagingConnectionContext::MarkFeaturesReceived()
{
    CMutualExclusionLock Lock(m_PeerLock);
    const bool bFirst = !m_bFeaturesReceived;
    m_bFeaturesReceived = true;
    return bFirst && m_bFeaturesSent;
}

bool CMessagingConnectionContext::WereFeaturesSent()
{
    CMutualExclusionLock Lock(m_PeerLock);
    return m_bFeaturesSent;
}

bool CMessagingConnectionContext::WereFeaturesReceived()
{
    CMutualExclusionLock Lock(m_PeerLock);
    return m_bFeaturesReceived;
}

void CMessagingConnectionContext::SetPeerFeatures(const SMaintenanceMessage& Message)
{
    CMutualExclusionLock Lock(m_PeerLock);
    m_PeerRecordings = Message.m_Recordings;
}

void CMessagingConnectionContext::SetPeerStorageFlags(bool bHasRecordableStorage, bool bHasDownloadsFolder)
{
    CMutualExclusionLock Lock(m_PeerLock);
    m_PeerCapabilities.m_bHasRecordableStorage = bHasRecordableStorage;
    m_PeerCapabilities.m_bHasDownloadsFolder = bHasDownloadsFolder;
}

void CMessagingConnectionContext::SetPeerName(const std::wstring& Name)
{
    if (Name.empty())
    {
        return;
    }
    CMutualExclusionLock Lock(m_PeerLock);
    m_PeerName = Name;
}

void CMessagingConnectionContext::SetPeerProtocolVersion(int32_t iLevel)
{
    if (m_iPeerProtocolVersion == 0)
    {
        m_iPeerProtocolVersion = iLevel;
    }
}

std::wstring CMessagingConnectionContext::GetPeerName()
{
    CMutualExclusionLock Lock(m_PeerLock);
    return m_PeerName;
}

SPeerCapabilities CMessagingConnectionContext::GetPeerCapabilities()
{
    CMutualExclusionLock Lock(m_PeerLock);
    return m_PeerCapabilities;
}

SRecordingsList CMessagingConnectionContext::GetPeerRecordings()
{
    CMutualExclusionLock Lock(m_PeerLock);
    return m_PeerRecordings;
}

bool CMessagingConnectionContext::IsSecureEnough()
{
    if (m_bServerSide)
    {
        return !m_bSecureOnly;
    }
    CStickyPtr<IMessagingProtocolManagement> Manager;
    return GetManager(Manager) != nullptr && Manager->IsSecureOnly();
}

void CMessagingConnectionContext::SetDeviceChannel(IContextChannel* pChannel)
{
    ReplaceHeldReference(m_PeerLock, m_pDeviceChannel, pChannel);
}

IContextChannel* CMessagingConnectionContext::GetDeviceChannel(CStickyPtr<IContextChannel>& Holder)
{
    CMutualExclusionLock Lock(m_PeerLock);
    Holder = m_pDeviceChannel;
    return Holder.Get();
}

bool CMessagingConnectionContext::DeviceChannelHasEntries()
{
    CStickyPtr<IContextChannel> Channel;
    return GetDeviceChannel(Channel) != nullptr && Channel->HasClientStreamEntries();
}

bool CMessagingConnectionContext::GetTargetName(std::string& Name)
{
    for (const std::string* pText : {&m_TcpHostName, &m_TcpAddress, &m_DatagramHostName, &m_DatagramAddress})
    {
        if (!pText->empty())
        {
            Name = *pText;
            return true;
        }
    }
    Name.clear();
    return false;
}

std::string CMessagingConnectionContext::GetInterfaceNameText()
{
    // Interface names are plain ASCII on Linux; anything else is shown as '?'.
    std::string Text;
    for (wchar_t wc : m_InterfaceName)
    {
        Text.push_back(wc > 0 && wc < 0x80 ? static_cast<char>(wc) : '?');
    }
    return Text;
}

bool CMessagingConnectionContext::AddNameEntry(const std::wstring& Address, int32_t iPort)
{
    // The entries come from the peer's messages: one peer may not make the set grow without end.
    if (Address.size() > MAX_NAME_ENTRY_LENGTH)
    {
        return false;
    }
    CMutualExclusionLock Lock(m_PeerLock);
    if (m_NameEntries.size() >= MAX_NAME_ENTRIES)
    {
        return m_NameEntries.count(std::make_pair(Address, iPort)) != 0;
    }
    m_NameEntries.emplace(Address, iPort);
    return true;
}

void CMessagingConnectionContext::CopyNameEntriesToMessage(SMaintenanceMessage& Message)
{
    CMutualExclusionLock Lock(m_PeerLock);
    Message.m_NetworkAppAddresses.clear();
    for (const auto& Entry : m_NameEntries)
    {
        SNetworkAppAddress Address;
        Address.m_wsAddress = Entry.first;
        Address.m_iPortNumber = Entry.second;
        Message.m_NetworkAppAddresses.push_back(std::move(Address));
    }
}

void CMessagingConnectionContext::AddDeviceId(uint32_t uiDeviceId)
{
    CMutualExclusionLock Lock(m_QueueLock);
    m_PendingDevices.erase(uiDeviceId);
    m_AnnouncedDevices.insert(uiDeviceId);
}

void CMessagingConnectionContext::RemoveDeviceId(uint32_t uiDeviceId)
{
    CMutualExclusionLock Lock(m_QueueLock);
    m_PendingDevices.erase(uiDeviceId);
    m_AnnouncedDevices.erase(uiDeviceId);
}

int32_t* CMessagingConnectionContext::SetContextValue(int32_t iKey, bool bCreate)
{
    CMutualExclusionLock Lock(m_PeerLock);
    if (!m_pContextValues)
    {
        if (!bCreate)
        {
            return nullptr;
        }
        m_pContextValues = std::make_unique<std::map<int32_t, int32_t>>();
    }
    auto Found = m_pContextValues->find(iKey);
    if (Found == m_pContextValues->end())
    {
        if (!bCreate)
        {
            return nullptr;
        }
        Found = m_pContextValues->emplace(iKey, 0).first;
    }
    // Map nodes stay where they are, so the value's address lasts as long as the context.
    return &Found->second;
}

bool CMessagingConnectionContext::IsFcmConnectionFor(const char* szApplicationName, const char* szDeviceToken)
{
    return m_cfConnectionFormat == ecfFcm && szApplicationName != nullptr && szDeviceToken != nullptr &&
           m_FcmApplicationName == szApplicationName && m_FcmDeviceToken == szDeviceToken;
}

bool CMessagingConnectionContext::CanSendFileData()
{
    return m_bReadyReceived && IsAvailableForFileData();
}

void CMessagingConnectionContext::SetStreamBuffer(CSafeStreamBuffer* pBuffer)
{
    ReplaceHeldReference(m_PeerLock, m_pStreamBuffer, pBuffer);
    m_bStreamBufferSet.store(pBuffer != nullptr);
    // A guest's media goes out as it comes and its buffer is flushed as it comes; what else such a
    // conversation sends either left at once or had to wait, and a send that waited still ends
    // with the writable report. So no report follows a send that left at once while the buffer is
    // set: each would cost the poll loop a pass and two changes of the watched events.
    CStickyPtr<IInternetConnection> Connection;
    if (GetConnection(Connection) != nullptr)
    {
        Connection->SetWritableAfterEverySend(pBuffer == nullptr);
    }
}

CSafeStreamBuffer* CMessagingConnectionContext::GetStreamBuffer(CStickyPtr<CSafeStreamBuffer>& Holder)
{
    CMutualExclusionLock Lock(m_PeerLock);
    Holder = m_pStreamBuffer;
    return Holder.Get();
}

bool CMessagingConnectionContext::SendRawMessage(const uint8_t* pbyData, int32_t iLength,
                                                 IDataTransportHandler* pCompletion)
{
    TVX_STATE_SCOPE("MCC::SM-1");
    CStickyPtr<CSafeStreamBuffer> Buffer;
    if (!m_bStreamBufferSet.load() || GetStreamBuffer(Buffer) == nullptr)
    {
        CStickyPtr<IInternetConnection> Connection;
        return GetConnection(Connection) != nullptr &&
               SendOnConnection(Connection.Get(), pbyData, iLength, pCompletion);
    }
    // The media's writer may answer from under the lock (a reply written behind its media).
    CMutualExclusion& Writers = Buffer->GetWritersLock();
    const bool bLock = !Writers.IsLockedByCurrentThread();
    if (bLock)
    {
        Writers.Lock(INFINITE_TIMEOUT);
    }
    bool bSent = false;
    if (Buffer->GetDataSize() <= 0)
    {
        CStickyPtr<IInternetConnection> Connection;
        bSent = GetConnection(Connection) != nullptr &&
                SendOnConnection(Connection.Get(), pbyData, iLength, pCompletion);
    }
    else
    {
        // Queued behind the bytes waiting there, of which the connection may have taken the first
        // part already; the guest's channel moves them to the connection as it takes them.
        bSent = iLength == 0;
        if (iLength > 0 && pbyData != nullptr)
        {
            uint8_t* pBlock = Buffer->AllocateBlock(iLength);
            if (pBlock != nullptr)
            {
                memcpy(pBlock, pbyData, static_cast<size_t>(iLength));
                bSent = Buffer->CommitWholeBlock(pBlock, iLength);
            }
        }
        if (pCompletion != nullptr)
        {
            pCompletion->HandleDataTransport(pbyData, bSent ? iLength : 0, bSent ? 0 : esrWriteQueueTooShort);
        }
    }
    if (bLock)
    {
        Writers.Unlock();
    }
    return bSent;
}

bool CMessagingConnectionContext::SendPastStreamBuffer(const uint8_t* pbyData, int32_t iLength)
{
    CStickyPtr<IInternetConnection> Connection;
    return GetConnection(Connection) != nullptr &&
           SendOnConnection(Connection.Get(), pbyData, iLength, nullptr);
}

bool CMessagingConnectionContext::HasDeviceAccess(uint32_t uiDeviceId, int32_t iLevel)
{
    CStickyPtr<IMessagingProtocolManagement> Manager;
    return GetManager(Manager) != nullptr &&
           Manager->IsDeviceAccessAllowed(static_cast<int32_t>(uiDeviceId), this, iLevel);
}

int32_t CMessagingConnectionContext::IsDeviceAllowed(uint32_t uiDeviceId)
{
    CStickyPtr<IMessagingProtocolManagement> Manager;
    if (GetManager(Manager) == nullptr)
    {
        return edalForbidden;
    }
    // Conversations this engine opened itself keep the full level.
    if (!m_bServerSide)
    {
        return edalAdministrative;
    }
    return Manager->GetDeviceAccessLevel(static_cast<int32_t>(uiDeviceId), this);
}

TrafficCounter CMessagingConnectionContext::GetTrafficCounter()
{
    CStickyPtr<CBiPacketStream> Stream;
    if (GetPacketStream(Stream) != nullptr)
    {
        return Stream->GetTrafficCounter();
    }
    return m_SentCounter;
}

void CMessagingConnectionContext::ResetTrafficCounters()
{
    m_ReceivedCounter.Reset();
    m_SentCounter.Reset();
    CStickyPtr<CBiPacketStream> Stream;
    if (GetPacketStream(Stream) != nullptr)
    {
        Stream->ResetTrafficCounter();
    }
}

void CMessagingConnectionContext::CloseTrafficPeriods()
{
    m_ReceivedCounter.ClosePeriod();
    m_SentCounter.ClosePeriod();
    CStickyPtr<CBiPacketStream> Stream;
    if (GetPacketStream(Stream) != nullptr)
    {
        Stream->CloseTrafficPeriod();
    }
}

void CMessagingConnectionContext::ReleasePeerResources()
{
    SetDeviceChannel(nullptr);
    SetPreferredContextHandler(nullptr);
    CStickyPtr<CSafeStreamBuffer> Buffer;
    if (GetStreamBuffer(Buffer) != nullptr)
    {
        SetStreamBuffer(nullptr);
        // Whoever still reads it sees the end of this conversation's output.
        Buffer->SignalEndOfStream();
    }
}

} // namespace tvx
