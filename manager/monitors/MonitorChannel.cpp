/*
 * Keeps the state of one remote monitor and answers for it: who is logged in, what it may reach,
 * and where its data goes. Most methods take m_Lock, read or change a field and return. The
 * sending methods first copy the conversation into a holder of their own through
 * GetConnectionContext and then work on that copy without the lock, so a conversation replaced
 * meanwhile stays alive until they finish. Access questions combine the stored logins with a
 * rights table given by the caller, and the highest level among several logins counts.
 */
#include "manager/monitors/MonitorChannel.h"

#include <algorithm>

#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "foundation/Utf8.h"
#include "manager/MediaRoutesVersion.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/devices/CaptureDeviceCommandSender.h"
#include "manager/monitors/AccessRightsTable.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "records/CaptureDeviceCommand.h"

namespace tvx
{

namespace
{

// What the two level questions answer when there is no table or no login gives more.
constexpr int32_t LOWEST_LEVEL = 1;

} // namespace

CMonitorChannel::CMonitorChannel() = default;

CMonitorChannel::~CMonitorChannel()
{
    // Lets the conversation go while all the other members still exist.
    m_Context = nullptr;
}

CMonitorChannel* CMonitorChannel::FromContext(CMessagingConnectionContext* pContext,
                                              CStickyPtr<CMonitorChannel>& Holder)
{
    // Cleared first, so that a null answer also leaves the caller's holder empty, whatever it held
    // before.
    Holder = nullptr;
    CStickyPtr<IContextChannel> Attached;
    if (pContext != nullptr && pContext->GetDeviceChannel(Attached) != nullptr)
    {
        // The cast gives null for an attached channel of another kind. Holder takes its own
        // reference here, before Attached drops the one it has; the returned pointer is good for
        // as long as Holder keeps it.
        Holder = dynamic_cast<CMonitorChannel*>(Attached.Get());
    }
    return Holder.Get();
}

void CMonitorChannel::SetMonitorId(int32_t iMonitorId)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_iMonitorId = iMonitorId;
}

int32_t CMonitorChannel::GetMonitorId()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_iMonitorId;
}

// ---- The conversation ----

void CMonitorChannel::SetConnectionContext(CMessagingConnectionContext* pContext)
{
    CStickyPtr<CMessagingConnectionContext> Old;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        // Setting the same conversation again changes nothing and must not advance the routes
        // version, since kept routes still hold.
        if (m_Context.Get() == pContext)
        {
            return;
        }
        // Old is declared outside the locked block, so it outlives the lock and the release
        // happens after unlocking.
        Old = m_Context;
        m_Context = pContext;
    }
    // A route kept for the old conversation no longer holds.
    CMediaRoutesVersion::Advance();
    // The old conversation's last reference, if it is this one, goes outside the lock.
}

CMessagingConnectionContext*
CMonitorChannel::GetConnectionContext(CStickyPtr<CMessagingConnectionContext>& Holder)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    Holder = m_Context;
    return Holder.Get();
}

bool CMonitorChannel::IsOnDeviceConnection(CCaptureDeviceChannel* pDevice)
{
    CStickyPtr<CMessagingConnectionContext> Context;
    // The conversation is copied out first, so the device channel is asked without this channel's
    // lock held.
    return pDevice != nullptr && IsDeviceConversation(pDevice, GetConnectionContext(Context));
}

bool CMonitorChannel::IsDeviceConversation(CCaptureDeviceChannel* pDevice,
                                           CMessagingConnectionContext* pContext)
{
    return pDevice != nullptr && pContext != nullptr && pDevice->HasConnectionContext(pContext);
}

// Answers false without a conversation, so such a channel is judged by the rights table like an
// accepted one.
bool CMonitorChannel::IsOpenedConversationLocked() const
{
    return m_Context && !m_Context->IsServerSide();
}

// ---- Logins ----

void CMonitorChannel::AddIdentification(const CMonitorIdentification& Identification)
{
    TVX_STATE_SCOPE("MC::AddId");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // The mark is cleared even when the login is already known, because a repeated login is a
    // login all the same.
    m_bLoggedOut = false;
    const bool bKnown = std::any_of(m_Identifications.begin(), m_Identifications.end(),
                                    [&](const CMonitorIdentification& Entry)
                                    {
                                        // Name and password must both match: the same user with
                                        // another password becomes a second entry.
                                        return Entry.m_wsUserName == Identification.m_wsUserName &&
                                               Entry.m_wsPassword == Identification.m_wsPassword;
                                    });
    if (!bKnown)
    {
        m_Identifications.push_back(Identification);
    }
}

// The list and the mark change under one lock, so no other thread sees one without the other. The
// mark tells a monitor that logged out from one that never logged in, as both have an empty list.
void CMonitorChannel::Logout()
{
    TVX_STATE_SCOPE("MC::LO");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_Identifications.clear();
    m_bLoggedOut = true;
}

bool CMonitorChannel::IsLoggedOut()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_bLoggedOut;
}

void CMonitorChannel::ClearLoggedOut()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_bLoggedOut = false;
}

size_t CMonitorChannel::GetIdentificationsCount()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_Identifications.size();
}

// ---- Sends ----

bool CMonitorChannel::SendMonitorTextMessage(const uint8_t* pbyData, int32_t iLength, uint32_t uiSendFlags)
{
    TVX_STATE_SCOPE("MC::SMTM");
    CStickyPtr<CMessagingConnectionContext> Context;
    // Context is filled by the call on the left and used only if that answer is not null, so the
    // order of the two operands matters.
    return GetConnectionContext(Context) != nullptr &&
           Context->SendFormattedData(pbyData, iLength, nullptr, uiSendFlags);
}

bool CMonitorChannel::SendDataPacket(SBinaryPacketFields* pPacket)
{
    TVX_STATE_SCOPE("MC::SDPTM");
    if (pPacket == nullptr)
    {
        return false;
    }
    CStickyPtr<CMessagingConnectionContext> Context;
    if (GetDataContext(Context) != nullptr)
    {
        // The send completes the packet itself, refused or not.
        return Context->SendPacketWithHandler(pPacket, pPacket, false);
    }
    {
        // The block ends the lock before the packet is completed below, so the completion runs
        // without m_Lock held.
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        ++m_iFailedDataPackets;
    }
    pPacket->HandleDataTransport(nullptr, 0, DATA_PACKET_NOT_SENT);
    return false;
}

CMessagingConnectionContext* CMonitorChannel::GetDataContext(CStickyPtr<CMessagingConnectionContext>& Holder)
{
    // Required by GetSendingContext, which writes to both without a null test; the values are not
    // used here.
    bool bSteady = false;
    uint64_t uiVersion = 0;
    if (GetSendingContext(Holder, &bSteady, &uiVersion) != nullptr && !Holder->CanSendFileData())
    {
        // Emptying the holder keeps it in step with the null answer and lets go of a path that
        // cannot take data now.
        Holder = nullptr;
    }
    return Holder.Get();
}

CMessagingConnectionContext*
CMonitorChannel::GetSendingContext(CStickyPtr<CMessagingConnectionContext>& Holder, bool* pbSteady,
                                   uint64_t* puiVersion)
{
    *pbSteady = true;
    *puiVersion = 0;
    CStickyPtr<CMessagingConnectionContext> Context;
    if (GetConnectionContext(Context) == nullptr)
    {
        // Without a conversation the answer is null, steady and of version 0: it holds until
        // SetConnectionContext sets one, which advances the routes version.
        Holder = nullptr;
        return nullptr;
    }
    // Read before the answer it stamps.
    *puiVersion = Context->GetSendRouteVersion();
    // The conversation itself, or the path of it that sends should take now (held in Preferred),
    // which the owner of the paths chooses anew for each send.
    *pbSteady = !Context->HasPreferredContextHandler();
    CStickyPtr<CMessagingConnectionContext> Preferred;
    // Preferred keeps a chosen path alive only until this method returns, so Holder has to take
    // its own reference to the result.
    Holder = Context->GetEffectiveContext(Preferred);
    return Holder.Get();
}

bool CMonitorChannel::IsReadyForData()
{
    CStickyPtr<CMessagingConnectionContext> Context;
    // Asks the attached conversation itself and not a preferred path, so the answer can differ
    // from that of GetDataContext.
    return GetConnectionContext(Context) != nullptr && Context->CanSendFileData();
}

int32_t CMonitorChannel::GetFailedDataPackets()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_iFailedDataPackets;
}

// ---- Access ----

bool CMonitorChannel::HasDeviceAccess(int32_t iDeviceID, CAccessRightsTable* pTable, int32_t iRequiredLevel)
{
    TVX_STATE_SCOPE("MC::IDALS");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // The server this engine chose to open a conversation to is trusted with every device.
    if (IsOpenedConversationLocked())
    {
        // Tested before the table, so an opened conversation passes even when pTable is null.
        return true;
    }
    if (pTable == nullptr)
    {
        return false;
    }
    // One login with enough rights is sufficient. The rule for unlisted users is asked only when
    // there is no login at all, so a user whose level is too low does not fall back to it.
    if (!m_Identifications.empty())
    {
        return std::any_of(
            m_Identifications.begin(), m_Identifications.end(),
            [&](const CMonitorIdentification& Entry)
            { return pTable->IsUserDeviceLevelAllowed(Entry.m_wsUserName, iDeviceID, iRequiredLevel); });
    }
    return pTable->IsUnlistedAccessAllowed(iDeviceID, iRequiredLevel);
}

int32_t CMonitorChannel::GetDeviceAccessLevel(int32_t iDeviceID, CAccessRightsTable* pTable)
{
    TVX_STATE_SCOPE("MC::GDevAL");
    if (pTable == nullptr)
    {
        return LOWEST_LEVEL;
    }
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // Without a login the device's own level counts, provided that the table admits unlisted
    // users; otherwise the loop below has nothing to go through and the lowest level is returned.
    if (m_Identifications.empty() && pTable->GetAllowUnlistedUsers())
    {
        return pTable->GetDeviceLevel(iDeviceID);
    }
    int32_t iLevel = LOWEST_LEVEL;
    for (const CMonitorIdentification& Entry : m_Identifications)
    {
        // Logins with levels 2 and 5 for the device give 5; their order does not matter.
        iLevel = std::max(iLevel, pTable->GetUserDeviceLevel(Entry.m_wsUserName, iDeviceID));
    }
    return iLevel;
}

int32_t CMonitorChannel::GetDefaultAccessLevel(CAccessRightsTable* pTable)
{
    TVX_STATE_SCOPE("MC::GDefAL");
    int32_t iLevel = LOWEST_LEVEL;
    if (pTable == nullptr)
    {
        return iLevel;
    }
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    for (const CMonitorIdentification& Entry : m_Identifications)
    {
        // The user's own level, or the table's default for a user it does not list.
        iLevel = std::max(iLevel, pTable->GetUserLevel(Entry.m_wsUserName));
    }
    return iLevel;
}

// ---- Users ----

bool CMonitorChannel::FindUserByName(const std::wstring& wsName)
{
    TVX_STATE_SCOPE("MC::FUBN");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return std::any_of(m_Identifications.begin(), m_Identifications.end(),
                       [&](const CMonitorIdentification& Entry) { return Entry.m_wsUserName == wsName; });
}

// Takes the first login with a name, in order of arrival, and leaves wsName untouched when it
// answers false.
bool CMonitorChannel::GetAnyUserName(std::wstring& wsName)
{
    TVX_STATE_SCOPE("MC::GAUN");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    for (const CMonitorIdentification& Entry : m_Identifications)
    {
        if (!Entry.m_wsUserName.empty())
        {
            wsName = Entry.m_wsUserName;
            return true;
        }
    }
    return false;
}

bool CMonitorChannel::GetSignedInIdentification(CMonitorIdentification& Identification)
{
    TVX_STATE_SCOPE("MC::GSMI");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    for (const CMonitorIdentification& Entry : m_Identifications)
    {
        if (!Entry.m_wsUserName.empty())
        {
            // Only name and password are copied; other fields of the caller's record keep their
            // values.
            Identification.m_wsUserName = Entry.m_wsUserName;
            Identification.m_wsPassword = Entry.m_wsPassword;
            return true;
        }
    }
    return false;
}

int32_t CMonitorChannel::GetUserLoggedInText(std::string& sText)
{
    TVX_STATE_SCOPE("MC::GULIT");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    if (m_Identifications.empty())
    {
        sText += "You are not logged in.";
        return 0;
    }
    sText += "You are logged in as ";
    // Counts the names written, not the logins, and so also decides on the comma. Logins "ann", an
    // empty name and "bob" give "You are logged in as ann, bob." and the answer 2.
    int32_t iNames = 0;
    for (const CMonitorIdentification& Entry : m_Identifications)
    {
        if (Entry.m_wsUserName.empty())
        {
            continue;
        }
        if (iNames > 0)
        {
            sText += ", ";
        }
        sText += WideToUtf8(Entry.m_wsUserName);
        ++iNames;
    }
    sText += ".";
    return iNames;
}

// ---- Calls ----

void CMonitorChannel::AddCallDevice(int32_t iDeviceID)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // A set, so a device added twice is kept once and gets one command from EndDeviceCalls, and a
    // single removal takes it out.
    m_CallDevices.insert(iDeviceID);
}

void CMonitorChannel::RemoveCallDevice(int32_t iDeviceID)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_CallDevices.erase(iDeviceID);
}

std::vector<int32_t> CMonitorChannel::GetCallDevices()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // A copy, so the caller can loop over it while other threads add or remove devices.
    return std::vector<int32_t>(m_CallDevices.begin(), m_CallDevices.end());
}

void CMonitorChannel::EndDeviceCalls(ICaptureDeviceCommandSender* pSender)
{
    TVX_STATE_SCOPE("MC::DADC");
    if (pSender == nullptr)
    {
        return;
    }
    // Ascending, as the set keeps them; the commands go out without the channel's lock.
    for (const int32_t iDeviceID : GetCallDevices())
    {
        // Made anew for each device, because the sender takes the command by non-const reference
        // and may change it. The set is left as it is; RemoveCallDevice is what takes a device
        // out.
        SCaptureDeviceCommand Command;
        Command.m_ectType = ectCallRequest;
        Command.m_iDeviceID = iDeviceID;
        Command.m_bEnable = false;
        pSender->SendCaptureDeviceCommand(Command, true);
    }
}

} // namespace tvx
