// CFCMDevicesMap: the devices registered for push notifications, by device id and by (application,
// token). A device is pinged through FCM ("Ping", answered "Pong") two seconds after it registers and
// then every hour (the settings may shorten the period), and is dropped at the 25th ping in a row
// without an answer ("did not respond to pings"), on an "Error" answer "Invalid parameters", or when
// FCM reports its token unreachable.
// Commands for a sleeping device wait in the device (CFCMDevice) until it connects.
//
// Contract: the map is kept in the devices file (its path from CFCMSettings, none: not kept), an XML
// document "tvx:Devices" with one "tvx:Device" per device (id, application, token, server address;
// never the password), written whole to a new file of mode 0600 that replaces the old one, after
// every change. Attach reads it back: each device read gets its first ping as a new registration
// does, and has no password. Both maps always hold the same devices: a device that re-registers
// with a pair another device holds takes the pair, and the other device is erased and reported
// removed through IFCMDevicesCallback ("new connection with different parameters"). The callback and
// the sends through the FCM connection are made outside the map's lock.
//
// Threads: the manager's connection threads and the scheduler's ping task; one lock guards the maps.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "foundation/MutualExclusion.h"
#include "foundation/ScheduledTaskMethod.h"
#include "foundation/StickyPtr.h"
#include "manager/seams/FCMDevicesMap.h"

namespace tvx
{

class CFCMDevice;
class IFCMDevicesCallback;
class ILogger;
struct SFCMSettingsValues;

// A device is dropped at this many unanswered pings in a row.
constexpr int32_t FCM_PING_LIMIT = 25;
constexpr int64_t FCM_FIRST_PING_DELAY = 2000000;
constexpr int64_t FCM_PING_PERIOD = 3600000000LL;

class CFCMDevicesMap : public IFCMDevicesMap
{
public:
    // The devices file and ping period of the process-wide CFCMSettings.
    CFCMDevicesMap(IFCMConnection* pConnection, IFCMDevicesCallback* pCallback);
    // Pings every FCM_PING_PERIOD after the first.
    CFCMDevicesMap(IFCMConnection* pConnection, IFCMDevicesCallback* pCallback, const std::string& FilePath);
    ~CFCMDevicesMap() override;
    CFCMDevicesMap(const CFCMDevicesMap&) = delete;
    CFCMDevicesMap& operator=(const CFCMDevicesMap&) = delete;

    // ---- IFCMDevicesMap
    void Attach(IScheduler* pScheduler, ILogger* pLogger) override;
    bool HasDevice(int32_t iDeviceID) override;
    int32_t RemoveDevice(const std::string& ApplicationName, const std::string& DeviceToken) override;
    void HandleConnectionTermination(CMessagingConnectionContext* pContext) override;
    bool NotifyDeviceAboutServerCommand(IFCMConnection* pConnection, const SCaptureDeviceCommand& Command,
                                        CMessagingConnectionContext* pSource,
                                        const std::wstring& UserName) override;
    void SetDevice(int32_t iDeviceID, const std::string& ApplicationName, const std::string& DeviceToken,
                   const std::string& ServerAddress, const std::wstring& Password, IScheduler* pScheduler,
                   int32_t* piDisplaced) override;
    void SendPendingDeviceCommands(int32_t iDeviceID, CMessagingConnectionContext* pConnection) override;
    void HandleResponse(const std::string& ApplicationName, const std::string& DeviceToken,
                        CJSONObjectPtr& Response) override;

    // The device with a reference in Holder, or null.
    CFCMDevice* FindDevice(int32_t iDeviceID, CStickyPtr<CFCMDevice>& Holder);
    // Counts a ping and sends it; at the limit the device goes instead (false). False for an unknown id.
    bool PingDevice(int32_t iDeviceID);
    // The ping task: PingDevice, and the next ping in an hour while the device stays.
    void TimeToPingDevice(IScheduler* pScheduler, uintptr_t uiDeviceID, uintptr_t, bool* pbAgain);
    // Writes the devices file; false without a path or when it could not be written.
    bool Save();
    // Reads the devices file into the map; answers the devices added.
    int Load(IScheduler* pScheduler);
    size_t GetCount();

private:
    using SFCMDeviceKey = std::pair<std::string, std::string>;

    CFCMDevicesMap(IFCMConnection* pConnection, IFCMDevicesCallback* pCallback,
                   const SFCMSettingsValues& Settings);

    bool SaveLocked();
    // Takes the device out of both maps and drops their reference; true when it was there.
    bool EraseLocked(CFCMDevice* pDevice);
    bool SchedulePing(IScheduler* pScheduler, int64_t iDelay, const char* szName, int32_t iDeviceID);
    void ReportRemoved(int32_t iDeviceID, const char* szReason);

    CMutualExclusion m_Lock;
    IFCMConnection* m_pConnection;
    IFCMDevicesCallback* m_pCallback;
    std::map<int32_t, CFCMDevice*> m_DevicesById;
    std::map<SFCMDeviceKey, CFCMDevice*> m_DevicesByKey;
    CStickyPtr<ILogger> m_Logger;
    CScheduledTaskMethod<CFCMDevicesMap> m_PingTask;
    // The scheduler that pings were queued on, kept so that they can be taken back.
    CStickyPtr<IScheduler> m_Scheduler;
    std::string m_FilePath;
    int64_t m_iPingPeriod = FCM_PING_PERIOD;
};

} // namespace tvx
