// CAccessRightsTable: the manager's table of users, device passwords and access levels. It answers
// whether a user's or a device's password is right, which EDeviceAccessLevel a user (or a viewer
// without a signed-in user) has on a device, and whether a user's plain password can be handed to
// an authentication scheme that needs it.
//
// Contract: passwords are kept plain or as their digest (the MD5 of the UTF-8 password in 32
// upper-case hexadecimal digits); a digest is never compared in any other case. Names compare
// exactly (case-sensitive); lists keep insertion order and lookups take the first match. Level
// lookups go user-device entry, device entry, user entry, then the default level. Access is denied
// by default: a fresh table (and Reset) has the default level 1 "Forbidden" and refuses unlisted
// users and unlisted devices; a host changes the three through the settings below. Index-based
// changes answer false for an index outside the list and change nothing. Nothing here logs a
// password or a digest.
//
// Threads: any thread; one lock guards the settings and the five lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"

namespace tvx
{

// level >= required: the one comparison of access levels in the engine.
inline bool IsAccessLevelAtLeast(int32_t iLevel, int32_t iRequired)
{
    return iLevel >= iRequired;
}

class CAccessRightsTable
{
public:
    CAccessRightsTable();
    ~CAccessRightsTable();
    CAccessRightsTable(const CAccessRightsTable&) = delete;
    CAccessRightsTable& operator=(const CAccessRightsTable&) = delete;

    // The denying defaults, every list emptied.
    void Reset();

    // Settings a host may change.
    void SetDefaultLevel(int32_t iLevel);
    int32_t GetDefaultLevel();
    void SetAcceptUnlistedDevices(bool bAccept);
    bool GetAcceptUnlistedDevices();
    void SetAllowUnlistedUsers(bool bAllow);
    bool GetAllowUnlistedUsers();

    // Levels.
    int32_t GetDeviceLevel(int32_t iDeviceID);
    int32_t GetUserLevel(const std::wstring& wsUserName);
    int32_t GetUserDeviceLevel(const std::wstring& wsUserName, int32_t iDeviceID);
    bool IsUserDeviceLevelAllowed(const std::wstring& wsUserName, int32_t iDeviceID, int32_t iRequired);
    bool IsUnlistedAccessAllowed(int32_t iDeviceID, int32_t iRequired);

    // Passwords.
    bool VerifyUserPassword(const std::wstring& wsUserName, const std::wstring& wsPassword);
    bool VerifyDevicePassword(int32_t iDeviceID, const std::wstring& wsPassword);
    bool GetUserPassword(const std::wstring& wsUserName, std::wstring& wsPassword);
    bool HasUserWithFlag();
    // The user's HA1 for Digest authentication (the MD5 of "name:realm:password" in lower-case
    // hexadecimal, for the one realm of the web server), kept beside the password's digest as
    // htdigest files keep it. Set answers false for an unknown user; Get false when none was set.
    bool SetUserRealmDigest(const std::wstring& wsUserName, const std::string& sRealmDigest);
    bool GetUserRealmDigest(const std::wstring& wsUserName, std::string& sRealmDigest);

    // Positions, -1 when absent.
    int32_t FindUser(const std::wstring& wsUserName);
    int32_t FindDevice(int32_t iDeviceID);
    int32_t FindUserDeviceEntry(const std::wstring& wsUserName, int32_t iDeviceID);

    // Changes by position.
    bool SetUser(int32_t iIndex, const std::wstring& wsUserName, const std::wstring& wsPassword,
                 bool bStorePlain);
    bool SetDevice(int32_t iIndex, int32_t iDeviceID, const std::wstring& wsPassword);
    bool GetUserDeviceEntry(int32_t iIndex, std::wstring& wsUserName, int32_t& iDeviceID, int32_t& iLevel);
    bool SetUserDeviceEntry(int32_t iIndex, const std::wstring& wsUserName, int32_t iDeviceID,
                            int32_t iLevel);
    bool RemoveUserDeviceEntry(int32_t iIndex);

    // New entries at the end of their list; each answers the new entry's position.
    int32_t AddUser(const std::wstring& wsUserName, const std::wstring& wsPassword, bool bStorePlain);
    int32_t AddDevice(int32_t iDeviceID, const std::wstring& wsPassword);
    // The same with the digest itself, as a host keeps it in its files instead of the password.
    int32_t AddUserDigest(const std::wstring& wsUserName, const std::wstring& wsDigest);
    int32_t AddDeviceDigest(int32_t iDeviceID, const std::wstring& wsDigest);
    int32_t AddDeviceLevel(int32_t iDeviceID, int32_t iLevel);
    int32_t AddUserLevel(const std::wstring& wsUserName, int32_t iLevel);
    int32_t AddUserDeviceEntry(const std::wstring& wsUserName, int32_t iDeviceID, int32_t iLevel);

private:
    struct SPasswordEntry
    {
        std::wstring m_wsPassword;
        std::wstring m_wsPasswordDigest;
    };
    struct SUserEntry : SPasswordEntry
    {
        std::wstring m_wsUserName;
        std::string m_sRealmDigest;
    };
    struct SDeviceEntry : SPasswordEntry
    {
        int32_t m_iDeviceID = 0;
    };
    struct SDeviceLevelEntry
    {
        int32_t m_iDeviceID = 0;
        int32_t m_iLevel = 0;
    };
    struct SUserLevelEntry
    {
        std::wstring m_wsUserName;
        int32_t m_iLevel = 0;
    };
    struct SUserDeviceEntry
    {
        std::wstring m_wsUserName;
        int32_t m_iDeviceID = 0;
        int32_t m_iLevel = 0;
    };

    static void StorePassword(SPasswordEntry& Entry, const std::wstring& wsPassword, bool bStorePlain);
    static bool MatchesPassword(const SPasswordEntry& Entry, const std::wstring& wsPassword);
    // Callers hold m_Lock.
    int32_t FindUserLocked(const std::wstring& wsUserName) const;
    int32_t FindDeviceLocked(int32_t iDeviceID) const;
    int32_t FindUserDeviceEntryLocked(const std::wstring& wsUserName, int32_t iDeviceID) const;
    int32_t GetDeviceLevelLocked(int32_t iDeviceID) const;
    int32_t GetUserLevelLocked(const std::wstring& wsUserName) const;

    CMutualExclusion m_Lock;
    int32_t m_iDefaultLevel;
    bool m_bAcceptUnlistedDevices;
    bool m_bAllowUnlistedUsers;
    std::vector<SUserEntry> m_Users;
    std::vector<SDeviceEntry> m_Devices;
    std::vector<SDeviceLevelEntry> m_DeviceLevels;
    std::vector<SUserLevelEntry> m_UserLevels;
    std::vector<SUserDeviceEntry> m_UserDeviceLevels;
};

} // namespace tvx
