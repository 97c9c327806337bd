// The "tvx:Message" envelope and the messages that open a conversation between two nodes: the
// connection messages, the ready messages, the processing of the peer's identification and the
// announcement of this node's local addresses.
#include <cstring>

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MemBlockPtr.h"
#include "foundation/StateScope.h"
#include "foundation/XmlDocument.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/SoftwareUpdatesHolder.h"
#include "manager/network/NetworkProvidersMap.h"
#include "manager/seams/MediaRecordersCollection.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/MaintenanceMessage.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/MonitorIdentification.h"
#include "records/SoftwareUpdatesConfiguration.h"
#include "transport/NetworkConnectionsProvider.h"

namespace tvx
{

namespace
{

// Turns records into XML text, appends a record's binary attachment when it has one, and runs the
// steps that follow a peer's identification. PrepareMessage builds on CreateXMLMessageString, and
// ReadRecordWithPayload is its receiving counterpart. ProcessConnectedPeerIdentification is the
// decision point: a server may offer an upgrade and stop there, a client may first send its local
// addresses, and a version outside the range kept by SetPeerVersionRange ends in an error message.
// Otherwise the ready messages go out if they are still due, followed by the features message.
constexpr char XML_DECLARATION[] = "<?xml version='1.0' encoding='UTF-8'?>";
constexpr wchar_t ANNOUNCED_VERSION[] = L"7.1.0.0";
constexpr uint32_t URGENT_SEND_FLAGS = 4;
// Local addresses are read into a zeroed buffer of this size.
constexpr size_t LOCAL_ADDRESS_BUFFER_SIZE = 50;
constexpr int VERSION_PARTS = 4;

} // namespace

// On failure Text is left empty: it is cleared at the start, and again when AppendUtf8Text fails
// after the declaration was written. Callers that ignore the result, such as BuildReadyMessages,
// depend on this, because an empty text is their mark of a record that could not be written.
bool CMessagingProtocolManagement::CreateXMLMessageString(IXMLAble& Record, std::string& Text)
{
    TVX_STATE_SCOPE("MPM::CrXMLMessStr");
    Text.clear();
    XmlDocument Document;
    XmlElement Root;
    if (!CreateMessageRoot(Document, Root) || !Record.ToXML(Root))
    {
        return false;
    }
    // The array's size counts its terminating zero, hence the minus one. A zero byte here would
    // fall inside the text, while PrepareMessage uses one to separate the text from the
    // attachment.
    Text.append(XML_DECLARATION, sizeof(XML_DECLARATION) - 1);
    if (!Document.AppendUtf8Text(Text))
    {
        Text.clear();
        return false;
    }
    return true;
}

// On success *ppData points into Text or into Block, so both must stay alive and unchanged until
// the bytes are sent. A record without an attachment uses Text directly and leaves Block alone. On
// failure neither output is written.
bool CMessagingProtocolManagement::PrepareMessage(IXMLAble& Record, std::string& Text, CMemBlockPtr& Block,
                                                  const uint8_t** ppData, int32_t* piLength)
{
    if (!CreateXMLMessageString(Record, Text))
    {
        return false;
    }
    const uint8_t** ppPayload = nullptr;
    const int32_t iSize = Record.GetBinaryData(ppPayload);
    if (iSize <= 0 || ppPayload == nullptr || *ppPayload == nullptr)
    {
        *ppData = reinterpret_cast<const uint8_t*>(Text.data());
        *piLength = static_cast<int32_t>(Text.size());
        return true;
    }
    // The text, one zero byte, then the attached bytes.
    const int64_t iTotal = static_cast<int64_t>(Text.size()) + 1 + iSize;
    // The sum is made in 64 bits, so a large attachment cannot wrap it before the comparison. A
    // text of 300 bytes with 1000 attached bytes gives 1301: the text at 0 to 299, the zero byte
    // at 300, the attachment from 301.
    if (iTotal > INT32_MAX || Block.Resize(static_cast<int32_t>(iTotal)) == nullptr)
    {
        return false;
    }
    std::memcpy(Block.GetData(), Text.data(), Text.size());
    Block.GetData()[Text.size()] = 0;
    std::memcpy(Block.GetData() + Text.size() + 1, *ppPayload, static_cast<size_t>(iSize));
    *ppData = Block.GetData();
    *piLength = static_cast<int32_t>(iTotal);
    return true;
}

// GetBinaryData gives the attachment's size and the address of the record's own data pointer. The
// bytes are read into Payload and that pointer is set to them, so Payload must live as long as the
// record's data is used. A record that announces no attachment is a success, with Payload
// untouched.
bool CMessagingProtocolManagement::ReadRecordWithPayload(CMessagingConnectionContext* pContext,
                                                         SReceivedMessageBuffer* pBuffer, IXMLAble& Record,
                                                         CMemBlockPtr& Payload)
{
    if (!Record.FromXML(pContext->GetMessageElement(pBuffer)))
    {
        return false;
    }
    const uint8_t** ppPayload = nullptr;
    const int32_t iSize = Record.GetBinaryData(ppPayload);
    if (iSize <= 0 || ppPayload == nullptr)
    {
        return true;
    }
    // The announced size is held against the frame limit before memory is asked for. A read that
    // yields fewer bytes than announced fails the whole message, so a caller does not see a partly
    // filled attachment.
    if (static_cast<uint32_t>(iSize) > MAX_FRAME_PAYLOAD_SIZE || Payload.Resize(iSize) == nullptr ||
        pContext->ReadAvailableData(pBuffer, Payload.GetData(), iSize) != iSize)
    {
        return false;
    }
    *ppPayload = Payload.GetData();
    return true;
}

// Fills the record from the members as they stand at the time of the call. Without a context the
// transport is given as etpAny. The announced version text and the version number are separate
// values: the receiving side checks its allowed range against the text and looks for updates by
// the number.
bool CMessagingProtocolManagement::BuildApplicationMessage(std::string& Text,
                                                           CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("MPM::BNAM");
    SMaintenanceMessage Message;
    Message.m_emntType = emntNodeAttributes;
    Message.m_wsApplicationName = m_wsApplicationName;
    Message.m_wsProductName = m_wsProductShortName;
    Message.m_wsVersion = ANNOUNCED_VERSION;
    Message.m_wsTime = DateTimeToStringW(ReadLocalDateTime());
    Message.m_etpTransportProtocol =
        static_cast<ETransportProtocol>(pContext != nullptr ? pContext->GetTransportProtocol() : etpAny);
    Message.m_eatApplicationType = static_cast<EApplicationType>(m_iApplicationType);
    Message.m_eplPlatform = static_cast<EPlatform>(m_iPlatform);
    Message.m_iVersionNumber = m_iVersionNumber;
    // A peer acting as server offers an update only when this is true, so it follows whether a
    // handler for updates is set at this moment.
    Message.m_bCanUpgradeSoftware = m_pSoftwareUpdateHandler.load() != nullptr;
    Message.m_bUsesLocalAddresses = true;
    Message.m_bSplitMessagePackets = true;
    Message.m_iDisconnectionTime = m_iDisconnectionTime;
    return CreateXMLMessageString(Message, Text);
}

// The list is in sending order: attributes, then on the server side the UDP port, then the
// connection token. That makes three texts for a server, two for a client and none for a null
// context.
void CMessagingProtocolManagement::BuildConnectionMessages(std::vector<std::string>& Texts,
                                                           CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("MPM::BCMs");
    Texts.clear();
    if (pContext == nullptr)
    {
        return;
    }
    // A record that cannot be written leaves an empty text: the send stops there.
    Texts.emplace_back();
    BuildApplicationMessage(Texts.back(), pContext);
    if (pContext->IsServerSide())
    {
        SMaintenanceMessage Port;
        Port.m_emntType = emntSetUDPPortNumber;
        Port.m_iPortNumber = m_iUdpPortNumber.load();
        Texts.emplace_back();
        CreateXMLMessageString(Port, Texts.back());
    }
    SMaintenanceMessage Token;
    Token.m_emntType = emntSetConnectionToken;
    Token.m_iConnectionToken = static_cast<int32_t>(pContext->GetConnectionToken());
    Texts.emplace_back();
    CreateXMLMessageString(Token, Texts.back());
}

// A server puts an empty identification before the ready message. A client puts its own there if
// the context has one, and otherwise sends the ready message alone.
void CMessagingProtocolManagement::BuildReadyMessages(std::vector<std::string>& Texts,
                                                      CMessagingConnectionContext* pContext)
{
    Texts.clear();
    if (pContext == nullptr)
    {
        return;
    }
    // The password travels to the server as the protocol requires; it is never logged.
    if (pContext->IsServerSide())
    {
        CMonitorIdentification Empty;
        Texts.emplace_back();
        CreateXMLMessageString(Empty, Texts.back());
    }
    else if (const CMonitorIdentification* pIdentification = pContext->GetMonitorIdentification())
    {
        // Copied because CreateXMLMessageString takes a record it may change, while the context
        // hands out a const one.
        CMonitorIdentification Identification(*pIdentification);
        Texts.emplace_back();
        CreateXMLMessageString(Identification, Texts.back());
    }
    SMaintenanceMessage Ready;
    Ready.m_emntType = emntReady;
    CMediaRecorderConfiguration* pStorage = GetRecordersStorageSettings();
    // Both storage flags stay false without recorder settings, and an empty root directory also
    // counts as no recordable storage.
    Ready.m_bHasRecordableStorage = pStorage != nullptr && !pStorage->m_wsRootDirectory.empty();
    Ready.m_bHasDownloadsFolder = pStorage != nullptr && pStorage->HasSeparateDownloadsDirectory();
    Texts.emplace_back();
    CreateXMLMessageString(Ready, Texts.back());
}

bool CMessagingProtocolManagement::SendReadyMessages(CMessagingConnectionContext* pContext)
{
    if (pContext == nullptr)
    {
        return false;
    }
    std::vector<std::string> Texts;
    BuildReadyMessages(Texts, pContext);
    if (IsLogLevelEnabled(m_pLogger, ellDebug))
    {
        // The user name only: the password stays out of every record.
        const CMonitorIdentification* pIdentification = pContext->GetMonitorIdentification();
        SLogRecord Record(L"Sending ready messages");
        Record.AddStringParameter(L"User", pIdentification != nullptr && !pContext->IsServerSide()
                                               ? pIdentification->m_wsUserName
                                               : std::wstring());
        Record.Send(m_pLogger, ellDebug);
    }
    return pContext->SendXmlTextMessages(Texts, URGENT_SEND_FLAGS);
}

int32_t CMessagingProtocolManagement::ParseVersionText(const std::wstring& Text)
{
    uint32_t uiVersion = 0;
    size_t iPosition = 0;
    for (int iPart = 0; iPart < VERSION_PARTS; ++iPart)
    {
        if (iPart > 0)
        {
            if (iPosition >= Text.size() || Text[iPosition] != L'.')
            {
                return -1;
            }
            ++iPosition;
        }
        uint32_t uiNumber = 0;
        size_t iDigits = 0;
        // At most four digits are taken, which keeps the number below 10000 and clear of overflow.
        // "0007" reads as 7; with "00007" the fifth digit stands where a dot or the end is
        // expected and the text is refused.
        while (iPosition < Text.size() && Text[iPosition] >= L'0' && Text[iPosition] <= L'9' && iDigits < 4)
        {
            uiNumber = uiNumber * 10 + static_cast<uint32_t>(Text[iPosition] - L'0');
            ++iPosition;
            ++iDigits;
        }
        if (iDigits == 0 || uiNumber > 255)
        {
            return -1;
        }
        uiVersion = (uiVersion << 8) | uiNumber;
    }
    return iPosition == Text.size() ? static_cast<int32_t>(uiVersion) : -1;
}

// Both bounds are inclusive and use the packed form of ParseVersionText. Zero switches a bound
// off, and with both at zero the peer's version is not parsed at all.
void CMessagingProtocolManagement::SetPeerVersionRange(int32_t iMinimum, int32_t iMaximum)
{
    m_iMinimumPeerVersion = iMinimum;
    m_iMaximumPeerVersion = iMaximum;
}

void CMessagingProtocolManagement::ProcessConnectedPeerIdentification(CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("MPM::PWCPR");
    if (pContext == nullptr)
    {
        return;
    }
    const SPeerCapabilities Peer = pContext->GetPeerCapabilities();
    if (pContext->IsServerSide())
    {
        // This comes before the version check and returns once an offer is sent, so a client below
        // the minimum version can still be told of an update. After an offer neither the ready
        // messages nor the features message is sent from here.
        if (m_pSoftwareUpdates != nullptr &&
            m_pSoftwareUpdates->GetConfiguration().m_bEnableSoftwareUpdates && Peer.m_bCanUpgradeSoftware)
        {
            std::wstring Directory;
            std::wstring File;
            int32_t iSize = 0;
            int32_t iUpdateVersion = 0;
            if (m_pSoftwareUpdates->FindUpdate(Peer.m_iApplicationType, Peer.m_eplPlatform,
                                               Peer.m_iVersionNumber, Directory, File, iSize, iUpdateVersion))
            {
                LogRecordIfEnabled(m_pLogger, ellWarning, L"Software upgrade for client",
                                   [&](SLogRecord& Record)
                                   {
                                       Record.AddStringParameter(L"File name", File);
                                       Record.AddIntParameter(L"Size", iSize);
                                       Record.AddIntParameter(L"Current Version", Peer.m_iVersionNumber);
                                       Record.AddIntParameter(L"Update Version", iUpdateVersion);
                                   });
                SMaintenanceMessage Offer;
                Offer.m_emntType = emntSoftwareUpgradeAvailable;
                // The offer carries the file's name without the directory that FindUpdate
                // reported.
                Offer.m_wsDirectory.clear();
                Offer.m_wsFileName = File;
                Offer.m_iSize = iSize;
                Offer.m_iVersionNumber = iUpdateVersion;
                pContext->SendXmlMessage(Offer, URGENT_SEND_FLAGS);
                return;
            }
        }
    }
    else if (Peer.m_bUsesLocalAddresses)
    {
        SendLocalAddresses(pContext);
    }
    if (m_iMinimumPeerVersion != 0 || m_iMaximumPeerVersion != 0)
    {
        const int32_t iPeerVersion = ParseVersionText(Peer.m_Version);
        if ((m_iMinimumPeerVersion != 0 && iPeerVersion < m_iMinimumPeerVersion) ||
            (m_iMaximumPeerVersion != 0 && iPeerVersion > m_iMaximumPeerVersion))
        {
            SMaintenanceMessage Refusal;
            Refusal.m_emntType = emntError;
            Refusal.m_wsError = L"Version not allowed";
            pContext->SendXmlMessage(Refusal, URGENT_SEND_FLAGS);
            LogRecordIfEnabled(m_pLogger, ellWarning, L"Peer version not in range",
                               [&](SLogRecord& Record)
                               { Record.AddStringParameter(L"Peer-Version", Peer.m_Version); });
            return;
        }
    }
    // The mark decides whether the ready messages are sent by this call; the features message
    // below goes out either way.
    if (pContext->MarkFeaturesSent())
    {
        SendReadyMessages(pContext);
    }
    SMaintenanceMessage Features;
    Features.m_emntType = emntSendFeatures;
    pContext->SendXmlMessage(Features, URGENT_SEND_FLAGS);
}

// Lists the local addresses on which this process has a datagram listener, with the port of each.
// The result is false without a provider or without a single local address; otherwise it is that
// of the send.
bool CMessagingProtocolManagement::SendLocalAddresses(CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("MPM::SLA");
    CMessagingConnectionContext* pmccContext = pContext;
    // The stage text is registered with the state scope and changed before the main steps, so it
    // names the step in progress. Keep it in line with the code when steps are added or moved.
    const char* szStage = "initial";
    int iIndex = 0;
    TVX_STATE_VARIABLE(pmccContext, esvtPointer);
    TVX_STATE_VARIABLE(szStage, esvtText);
    TVX_STATE_VARIABLE(iIndex, esvtInt32);
    INetworkConnectionsProvider* pProvider = pContext != nullptr ? pContext->GetProvider() : nullptr;
    if (pProvider == nullptr)
    {
        return false;
    }
    szStage = "ulipa";
    // Refreshed first, since the loop below reads the provider's addresses by index until one is
    // not found.
    pProvider->RefreshLocalAddresses();
    SMaintenanceMessage Message;
    Message.m_emntType = emntNodeLocalAddresses;
    bool bAnyAddress = false;
    for (;; ++iIndex)
    {
        szStage = "glipa";
        char szAddress[LOCAL_ADDRESS_BUFFER_SIZE] = {};
        if (!pProvider->GetLocalAddress(iIndex, szAddress))
        {
            break;
        }
        szAddress[LOCAL_ADDRESS_BUFFER_SIZE - 1] = 0;
        bAnyAddress = true;
        szStage = "vdl";
        // An address is announced only once a packets receiver exists for it. When that fails, the
        // address is left out and the loop goes on with the next index, so one unusable interface
        // does not hide the others.
        if (m_pNetworkProviders == nullptr ||
            !m_pNetworkProviders->FindOrAddPacketsReceiver(pProvider, nullptr, szAddress, this))
        {
            continue;
        }
        szStage = "gdlpfa";
        const int iPort = m_pNetworkProviders->GetDatagramsListenerPort(pProvider, nullptr, szAddress);
        if (iPort <= 0)
        {
            continue;
        }
        szStage = "conv";
        SNetworkAppAddress Address;
        Address.m_wsAddress.assign(szAddress, szAddress + std::strlen(szAddress));
        Address.m_iPortNumber = iPort;
        szStage = "pb";
        Message.m_NetworkAppAddresses.push_back(std::move(Address));
    }
    // The test is on addresses found, not on addresses listed: if every one of them was skipped
    // for want of a receiver or a port, the message is still sent with an empty list.
    if (!bAnyAddress)
    {
        return false;
    }
    szStage = "send";
    const bool bSent = pContext->SendXmlMessage(Message, URGENT_SEND_FLAGS);
    szStage = "final";
    return bSent;
}

} // namespace tvx
