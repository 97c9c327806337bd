/*
 * Decides who may sign in and what level a viewer reaches, by linear searches through five
 * independent lists under one lock. Passwords live in the user and device lists and levels in
 * three others, so a level can be stored for a name or device that has no password entry, and the
 * reverse. Public methods take the lock once and work through helpers ending in Locked, which
 * expect it to be held already. Answers leave as copies or positions, never as references into the
 * lists. Set and Remove methods work by position, which a caller gets from the Find or Add
 * methods.
 */
#include "manager/monitors/AccessRightsTable.h"

#include "foundation/Md5.h"
#include "foundation/MutualExclusionLock.h"
#include "records/DeviceEnumerations.h"

namespace tvx
{

namespace
{

// Refuses -1, the Find methods' answer for "absent", so the result of a failed search can be
// passed straight to a Set or Remove method. For a list of 3, positions 0 to 2 pass; for an empty
// list none does.
bool IsValidIndex(int32_t iIndex, size_t iSize)
{
    return iIndex >= 0 && static_cast<size_t>(iIndex) < iSize;
}

} // namespace

// The default level and the two flags have no initializers in the class, so this call is what
// gives them their first values.
CAccessRightsTable::CAccessRightsTable()
{
    Reset();
}

CAccessRightsTable::~CAccessRightsTable() = default;

void CAccessRightsTable::Reset()
{
    // Held across all the assignments, so no other thread can see the new settings together with
    // old entries.
    CMutualExclusionLock Lock(m_Lock);
    // Nobody is let in until a host says who may come in.
    m_iDefaultLevel = edalForbidden;
    m_bAcceptUnlistedDevices = false;
    m_bAllowUnlistedUsers = false;
    m_Users.clear();
    m_Devices.clear();
    m_DeviceLevels.clear();
    m_UserLevels.clear();
    m_UserDeviceLevels.clear();
}

// The number is stored without a range check. It takes effect at once for each lookup that finds
// no entry, including the device lookup for viewers without a signed-in user.
void CAccessRightsTable::SetDefaultLevel(int32_t iLevel)
{
    CMutualExclusionLock Lock(m_Lock);
    m_iDefaultLevel = iLevel;
}

int32_t CAccessRightsTable::GetDefaultLevel()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_iDefaultLevel;
}

void CAccessRightsTable::SetAcceptUnlistedDevices(bool bAccept)
{
    CMutualExclusionLock Lock(m_Lock);
    m_bAcceptUnlistedDevices = bAccept;
}

bool CAccessRightsTable::GetAcceptUnlistedDevices()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_bAcceptUnlistedDevices;
}

void CAccessRightsTable::SetAllowUnlistedUsers(bool bAllow)
{
    CMutualExclusionLock Lock(m_Lock);
    m_bAllowUnlistedUsers = bAllow;
}

bool CAccessRightsTable::GetAllowUnlistedUsers()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_bAllowUnlistedUsers;
}

// The default comes back both for an unlisted device and for one listed at that same level; the
// two can't be told apart from the answer.
int32_t CAccessRightsTable::GetDeviceLevelLocked(int32_t iDeviceID) const
{
    for (const SDeviceLevelEntry& Entry : m_DeviceLevels)
    {
        if (Entry.m_iDeviceID == iDeviceID)
        {
            return Entry.m_iLevel;
        }
    }
    return m_iDefaultLevel;
}

int32_t CAccessRightsTable::GetUserLevelLocked(const std::wstring& wsUserName) const
{
    for (const SUserLevelEntry& Entry : m_UserLevels)
    {
        if (Entry.m_wsUserName == wsUserName)
        {
            return Entry.m_iLevel;
        }
    }
    return m_iDefaultLevel;
}

int32_t CAccessRightsTable::GetDeviceLevel(int32_t iDeviceID)
{
    CMutualExclusionLock Lock(m_Lock);
    return GetDeviceLevelLocked(iDeviceID);
}

int32_t CAccessRightsTable::GetUserLevel(const std::wstring& wsUserName)
{
    CMutualExclusionLock Lock(m_Lock);
    return GetUserLevelLocked(wsUserName);
}

// Resolves the level under a single lock, so all the lists are read in the same state. Example:
// with default 1, user "ann" at 5 and device 7 at 3, ann gets 3 on device 7, because the device
// entry comes before the user entry, and 5 on an unlisted device 8. A pair entry (ann, 7, 4) would
// make the first answer 4.
int32_t CAccessRightsTable::GetUserDeviceLevel(const std::wstring& wsUserName, int32_t iDeviceID)
{
    CMutualExclusionLock Lock(m_Lock);
    const int32_t iPair = FindUserDeviceEntryLocked(wsUserName, iDeviceID);
    if (iPair >= 0)
    {
        return m_UserDeviceLevels[static_cast<size_t>(iPair)].m_iLevel;
    }
    // Searched here rather than through GetDeviceLevelLocked, which answers the default for an
    // unlisted device; the user's own level would then never be reached.
    for (const SDeviceLevelEntry& Entry : m_DeviceLevels)
    {
        if (Entry.m_iDeviceID == iDeviceID)
        {
            return Entry.m_iLevel;
        }
    }
    return GetUserLevelLocked(wsUserName);
}

// Takes no lock itself: GetUserDeviceLevel locks, copies the level out and unlocks, and the
// comparison works on that copy.
bool CAccessRightsTable::IsUserDeviceLevelAllowed(const std::wstring& wsUserName, int32_t iDeviceID,
                                                  int32_t iRequired)
{
    return IsAccessLevelAtLeast(GetUserDeviceLevel(wsUserName, iDeviceID), iRequired);
}

// User and pair entries play no part, as there is no name to look up. Example: with default 1 and
// device 7 at 5, a required level of 5 is met on device 7 but not on device 8, and on neither
// while unlisted users are refused.
bool CAccessRightsTable::IsUnlistedAccessAllowed(int32_t iDeviceID, int32_t iRequired)
{
    CMutualExclusionLock Lock(m_Lock);
    return m_bAllowUnlistedUsers && IsAccessLevelAtLeast(GetDeviceLevelLocked(iDeviceID), iRequired);
}

// Fills one form and clears the other. The clearing matters when SetUser changes an existing
// entry: MatchesPassword goes by the digest whenever there is one, so a digest left behind would
// outrank the new plain password.
void CAccessRightsTable::StorePassword(SPasswordEntry& Entry, const std::wstring& wsPassword,
                                       bool bStorePlain)
{
    if (bStorePlain)
    {
        Entry.m_wsPassword = wsPassword;
        Entry.m_wsPasswordDigest.clear();
    }
    else
    {
        Entry.m_wsPassword.clear();
        // MatchesPassword must call this with the same second argument, or stored digests would no
        // longer match.
        ComputeMd5HexW(wsPassword, 1, Entry.m_wsPasswordDigest);
    }
}

// A non-empty digest decides alone; the plain text is compared only when there is no digest.
bool CAccessRightsTable::MatchesPassword(const SPasswordEntry& Entry, const std::wstring& wsPassword)
{
    if (!Entry.m_wsPasswordDigest.empty())
    {
        std::wstring wsDigest;
        ComputeMd5HexW(wsPassword, 1, wsDigest);
        return wsDigest == Entry.m_wsPasswordDigest;
    }
    return wsPassword == Entry.m_wsPassword;
}

bool CAccessRightsTable::VerifyUserPassword(const std::wstring& wsUserName, const std::wstring& wsPassword)
{
    CMutualExclusionLock Lock(m_Lock);
    const int32_t iIndex = FindUserLocked(wsUserName);
    if (iIndex < 0)
    {
        // For an unlisted name the setting alone decides and the password is not looked at.
        return m_bAllowUnlistedUsers;
    }
    return MatchesPassword(m_Users[static_cast<size_t>(iIndex)], wsPassword);
}

bool CAccessRightsTable::VerifyDevicePassword(int32_t iDeviceID, const std::wstring& wsPassword)
{
    CMutualExclusionLock Lock(m_Lock);
    const int32_t iIndex = FindDeviceLocked(iDeviceID);
    if (iIndex < 0)
    {
        return m_bAcceptUnlistedDevices;
    }
    return MatchesPassword(m_Devices[static_cast<size_t>(iIndex)], wsPassword);
}

// Succeeds only for a user kept in plain form, since the password can't be recovered from its
// digest. On false the output is left untouched.
bool CAccessRightsTable::GetUserPassword(const std::wstring& wsUserName, std::wstring& wsPassword)
{
    CMutualExclusionLock Lock(m_Lock);
    const int32_t iIndex = FindUserLocked(wsUserName);
    if (iIndex < 0)
    {
        return false;
    }
    const SUserEntry& Entry = m_Users[static_cast<size_t>(iIndex)];
    if (!Entry.m_wsPasswordDigest.empty())
    {
        return false;
    }
    wsPassword = Entry.m_wsPassword;
    return true;
}

bool CAccessRightsTable::SetUserRealmDigest(const std::wstring& wsUserName, const std::string& sRealmDigest)
{
    CMutualExclusionLock Lock(m_Lock);
    const int32_t iIndex = FindUserLocked(wsUserName);
    if (iIndex < 0)
    {
        return false;
    }
    m_Users[static_cast<size_t>(iIndex)].m_sRealmDigest = sRealmDigest;
    return true;
}

bool CAccessRightsTable::GetUserRealmDigest(const std::wstring& wsUserName, std::string& sRealmDigest)
{
    CMutualExclusionLock Lock(m_Lock);
    const int32_t iIndex = FindUserLocked(wsUserName);
    // An empty text counts as "none set", so storing an empty one withdraws the user's realm
    // digest. The index test must come first, as it keeps -1 from being used as a position.
    if (iIndex < 0 || m_Users[static_cast<size_t>(iIndex)].m_sRealmDigest.empty())
    {
        return false;
    }
    sRealmDigest = m_Users[static_cast<size_t>(iIndex)].m_sRealmDigest;
    return true;
}

// True as soon as one user is kept as a digest, that is, one for whom GetUserPassword answers
// false.
bool CAccessRightsTable::HasUserWithFlag()
{
    CMutualExclusionLock Lock(m_Lock);
    for (const SUserEntry& Entry : m_Users)
    {
        if (!Entry.m_wsPasswordDigest.empty())
        {
            return true;
        }
    }
    return false;
}

int32_t CAccessRightsTable::FindUserLocked(const std::wstring& wsUserName) const
{
    for (size_t i = 0; i < m_Users.size(); ++i)
    {
        if (m_Users[i].m_wsUserName == wsUserName)
        {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

int32_t CAccessRightsTable::FindDeviceLocked(int32_t iDeviceID) const
{
    for (size_t i = 0; i < m_Devices.size(); ++i)
    {
        if (m_Devices[i].m_iDeviceID == iDeviceID)
        {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

int32_t CAccessRightsTable::FindUserDeviceEntryLocked(const std::wstring& wsUserName, int32_t iDeviceID) const
{
    for (size_t i = 0; i < m_UserDeviceLevels.size(); ++i)
    {
        if (m_UserDeviceLevels[i].m_iDeviceID == iDeviceID &&
            m_UserDeviceLevels[i].m_wsUserName == wsUserName)
        {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// The lock is released before the caller uses the position. User entries are only appended or
// changed in place, so it stays good until Reset.
int32_t CAccessRightsTable::FindUser(const std::wstring& wsUserName)
{
    CMutualExclusionLock Lock(m_Lock);
    return FindUserLocked(wsUserName);
}

int32_t CAccessRightsTable::FindDevice(int32_t iDeviceID)
{
    CMutualExclusionLock Lock(m_Lock);
    return FindDeviceLocked(iDeviceID);
}

// Unlike positions of users and devices, this one can go stale through RemoveUserDeviceEntry as
// well as Reset.
int32_t CAccessRightsTable::FindUserDeviceEntry(const std::wstring& wsUserName, int32_t iDeviceID)
{
    CMutualExclusionLock Lock(m_Lock);
    return FindUserDeviceEntryLocked(wsUserName, iDeviceID);
}

bool CAccessRightsTable::SetUser(int32_t iIndex, const std::wstring& wsUserName,
                                 const std::wstring& wsPassword, bool bStorePlain)
{
    CMutualExclusionLock Lock(m_Lock);
    if (!IsValidIndex(iIndex, m_Users.size()))
    {
        return false;
    }
    SUserEntry& Entry = m_Users[static_cast<size_t>(iIndex)];
    Entry.m_wsUserName = wsUserName;
    StorePassword(Entry, wsPassword, bStorePlain);
    return true;
}

// Devices have no plain option: the password is always turned into its digest, here and in
// AddDevice.
bool CAccessRightsTable::SetDevice(int32_t iIndex, int32_t iDeviceID, const std::wstring& wsPassword)
{
    CMutualExclusionLock Lock(m_Lock);
    if (!IsValidIndex(iIndex, m_Devices.size()))
    {
        return false;
    }
    SDeviceEntry& Entry = m_Devices[static_cast<size_t>(iIndex)];
    Entry.m_iDeviceID = iDeviceID;
    StorePassword(Entry, wsPassword, false);
    return true;
}

bool CAccessRightsTable::GetUserDeviceEntry(int32_t iIndex, std::wstring& wsUserName, int32_t& iDeviceID,
                                            int32_t& iLevel)
{
    CMutualExclusionLock Lock(m_Lock);
    if (!IsValidIndex(iIndex, m_UserDeviceLevels.size()))
    {
        return false;
    }
    const SUserDeviceEntry& Entry = m_UserDeviceLevels[static_cast<size_t>(iIndex)];
    wsUserName = Entry.m_wsUserName;
    iDeviceID = Entry.m_iDeviceID;
    iLevel = Entry.m_iLevel;
    return true;
}

bool CAccessRightsTable::SetUserDeviceEntry(int32_t iIndex, const std::wstring& wsUserName, int32_t iDeviceID,
                                            int32_t iLevel)
{
    CMutualExclusionLock Lock(m_Lock);
    if (!IsValidIndex(iIndex, m_UserDeviceLevels.size()))
    {
        return false;
    }
    SUserDeviceEntry& Entry = m_UserDeviceLevels[static_cast<size_t>(iIndex)];
    Entry.m_wsUserName = wsUserName;
    Entry.m_iDeviceID = iDeviceID;
    Entry.m_iLevel = iLevel;
    return true;
}

bool CAccessRightsTable::RemoveUserDeviceEntry(int32_t iIndex)
{
    CMutualExclusionLock Lock(m_Lock);
    if (!IsValidIndex(iIndex, m_UserDeviceLevels.size()))
    {
        return false;
    }
    // Later entries move down by one: after removing position 1 of 4, the former 2 and 3 are at 1
    // and 2. Positions found earlier must be looked up again, and a loop that removes entries
    // should run from the end.
    m_UserDeviceLevels.erase(m_UserDeviceLevels.begin() + iIndex);
    return true;
}

// Doesn't check whether the name is already listed. A second entry for a name is stored but stays
// hidden behind the first in searches by name; to change a user, find the position and call
// SetUser.
int32_t CAccessRightsTable::AddUser(const std::wstring& wsUserName, const std::wstring& wsPassword,
                                    bool bStorePlain)
{
    CMutualExclusionLock Lock(m_Lock);
    SUserEntry& Entry = m_Users.emplace_back();
    Entry.m_wsUserName = wsUserName;
    StorePassword(Entry, wsPassword, bStorePlain);
    return static_cast<int32_t>(m_Users.size() - 1);
}

int32_t CAccessRightsTable::AddDevice(int32_t iDeviceID, const std::wstring& wsPassword)
{
    CMutualExclusionLock Lock(m_Lock);
    SDeviceEntry& Entry = m_Devices.emplace_back();
    Entry.m_iDeviceID = iDeviceID;
    StorePassword(Entry, wsPassword, false);
    return static_cast<int32_t>(m_Devices.size() - 1);
}

// Stores the digest as given, without checking or converting it. The comparison is exact, so it
// must already have the form that StorePassword produces.
int32_t CAccessRightsTable::AddUserDigest(const std::wstring& wsUserName, const std::wstring& wsDigest)
{
    CMutualExclusionLock Lock(m_Lock);
    SUserEntry& Entry = m_Users.emplace_back();
    Entry.m_wsUserName = wsUserName;
    Entry.m_wsPasswordDigest = wsDigest;
    return static_cast<int32_t>(m_Users.size() - 1);
}

int32_t CAccessRightsTable::AddDeviceDigest(int32_t iDeviceID, const std::wstring& wsDigest)
{
    CMutualExclusionLock Lock(m_Lock);
    SDeviceEntry& Entry = m_Devices.emplace_back();
    Entry.m_iDeviceID = iDeviceID;
    Entry.m_wsPasswordDigest = wsDigest;
    return static_cast<int32_t>(m_Devices.size() - 1);
}

// Appends without looking for an earlier entry. If device 7 is already listed at 1, adding it at 5
// leaves its level at 1. Device and user levels have no change or remove method, so a new value
// needs Reset and a refill.
int32_t CAccessRightsTable::AddDeviceLevel(int32_t iDeviceID, int32_t iLevel)
{
    CMutualExclusionLock Lock(m_Lock);
    m_DeviceLevels.push_back({iDeviceID, iLevel});
    return static_cast<int32_t>(m_DeviceLevels.size() - 1);
}

int32_t CAccessRightsTable::AddUserLevel(const std::wstring& wsUserName, int32_t iLevel)
{
    CMutualExclusionLock Lock(m_Lock);
    m_UserLevels.push_back({wsUserName, iLevel});
    return static_cast<int32_t>(m_UserLevels.size() - 1);
}

// Pair entries can be changed afterwards: FindUserDeviceEntry gives the position for
// SetUserDeviceEntry, which avoids adding a second entry that lookups would never reach.
int32_t CAccessRightsTable::AddUserDeviceEntry(const std::wstring& wsUserName, int32_t iDeviceID,
                                               int32_t iLevel)
{
    CMutualExclusionLock Lock(m_Lock);
    m_UserDeviceLevels.push_back({wsUserName, iDeviceID, iLevel});
    return static_cast<int32_t>(m_UserDeviceLevels.size() - 1);
}

} // namespace tvx
