/*
 * Holds the registered devices behind one lock, in two maps that share a single reference per
 * device, and drives the pings. Attach sets the logger and loads the saved devices, and SetDevice
 * adds a device or changes its id or pair; a device added either way gets a first ping, and each
 * run of the ping task queues the next one while the device is still there. Answers come back
 * through HandleResponse. Registrations, removals and drops are written to the file before the
 * lock is released, while callbacks and sends wait until after it. Methods named with Locked
 * expect the caller to hold m_Lock.
 */
#include "push/FCMDevicesMap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <new>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/JsonObjectPtr.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "foundation/Utf8.h"
#include "foundation/XmlDocument.h"
#include "manager/seams/FCMConnection.h"
#include "manager/seams/FCMDevicesCallback.h"
#include "push/FCMDevice.h"
#include "push/FCMSettings.h"

namespace tvx
{

namespace
{

constexpr char DISPLACED_REASON[] = "new connection with different parameters";

// The whole of a text as a decimal int32, else 0.
int32_t ParseDeviceID(const std::string& Text)
{
    // from_chars takes no leading blanks or plus sign, and the end pointer must be reached: "12"
    // gives 12, while "12x", " 12" and "2147483648" (one above the int32 range) give 0.
    int32_t iValue = 0;
    const char* pEnd = Text.data() + Text.size();
    const auto Result = std::from_chars(Text.data(), pEnd, iValue);
    return Result.ec == std::errc() && Result.ptr == pEnd ? iValue : 0;
}

// Logs carry only the beginning of a token: tokens address a device through the push service.
std::string MaskToken(const std::string& Token)
{
    // At most a quarter of the token is shown and never more than six characters: a token of 20
    // characters shows 5, one of 3 shows none, only the dots.
    return Token.substr(0, std::min<size_t>(6, Token.size() / 4)) + "...";
}

bool WriteWholeFile(const std::string& Path, const std::string& Text)
{
    // A new file of mode 0600 replaces the old one whole: a reader never sees half a file.
    const std::string Part = Path + ".part";
    // The part file sits beside the target, so the rename stays within one file system. O_NOFOLLOW
    // makes the open fail if the part name is a symbolic link.
    const int iFile = open(Part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (iFile < 0)
    {
        return false;
    }
    // The mode given to open counts only when the file is created, so a part file left from an
    // earlier run would keep its old mode without this.
    bool bGood = fchmod(iFile, 0600) == 0;
    size_t uWritten = 0;
    // write may take fewer bytes than asked, so the loop goes on from uWritten. A result of 0 or
    // -1 ends it as a failure. An empty text skips the loop and gives an empty file.
    while (bGood && uWritten < Text.size())
    {
        const ssize_t iCount = write(iFile, Text.data() + uWritten, Text.size() - uWritten);
        bGood = iCount > 0;
        uWritten += bGood ? static_cast<size_t>(iCount) : 0;
    }
    // close stands first in the condition so that the descriptor is closed even after a failed
    // write; its own failure also keeps the new file from replacing the old one.
    bGood = close(iFile) == 0 && bGood;
    if (!bGood || std::rename(Part.c_str(), Path.c_str()) != 0)
    {
        // The old file is still in place here, since only a successful rename replaces it.
        unlink(Part.c_str());
        return false;
    }
    return true;
}

} // namespace

// The settings are copied once, here. A later CFCMSettings::Set or LoadFile does not change the
// path or ping period of a map that already exists.
CFCMDevicesMap::CFCMDevicesMap(IFCMConnection* pConnection, IFCMDevicesCallback* pCallback)
    : CFCMDevicesMap(pConnection, pCallback, CFCMSettings::GetInstance().Get())
{
}

// Takes the settings as one value so that the file path and the ping period come from the same
// copy.
CFCMDevicesMap::CFCMDevicesMap(IFCMConnection* pConnection, IFCMDevicesCallback* pCallback,
                               const SFCMSettingsValues& Settings)
    : CFCMDevicesMap(pConnection, pCallback, Settings.m_DevicesFile)
{
    // Milliseconds to microseconds, the unit of the scheduler delays here: the default 3,600,000
    // becomes 3,600,000,000, which equals FCM_PING_PERIOD.
    m_iPingPeriod = Settings.m_iPingPeriodMilliseconds * 1000;
}

// The connection and the callback are kept as plain pointers without a reference, so they must
// outlive the map's use of them; either may be null. Nothing is read from the file or scheduled
// until Attach or Load is called.
CFCMDevicesMap::CFCMDevicesMap(IFCMConnection* pConnection, IFCMDevicesCallback* pCallback,
                               const std::string& FilePath)
    : m_pConnection(pConnection)
    , m_pCallback(pCallback)
    , m_Logger(GetProcessLogger())
    , m_PingTask(this, &CFCMDevicesMap::TimeToPingDevice)
    , m_FilePath(FilePath)
{
}

CFCMDevicesMap::~CFCMDevicesMap()
{
    IScheduler* pScheduler;
    {
        // The lock covers only the reading of the pointer. RemoveTask is called without it because
        // the ping task takes the same lock.
        CMutualExclusionLock Lock(m_Lock);
        pScheduler = m_Scheduler.Get();
    }
    if (pScheduler != nullptr)
    {
        pScheduler->RemoveTask(&m_PingTask, nullptr);
    }
    CMutualExclusionLock Lock(m_Lock);
    // Releasing through the id map alone is enough: a device has one reference for both maps, so a
    // second pass over m_DevicesByKey would release it twice.
    for (auto& Entry : m_DevicesById)
    {
        Entry.second->Release();
    }
    m_DevicesById.clear();
    m_DevicesByKey.clear();
}

void CFCMDevicesMap::Attach(IScheduler* pScheduler, ILogger* pLogger)
{
    {
        CMutualExclusionLock Lock(m_Lock);
        // A null logger keeps the process logger from the constructor. The logger is set before
        // Load so that the load message already goes to it.
        if (pLogger != nullptr)
        {
            m_Logger = pLogger;
        }
    }
    Load(pScheduler);
}

size_t CFCMDevicesMap::GetCount()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_DevicesById.size();
}

// Queues one ping and remembers the scheduler for the destructor. With a null scheduler nothing is
// queued and the answer is false, which SetDevice logs as "Scheduled". It takes m_Lock itself, so
// its callers call it after their own locked block.
bool CFCMDevicesMap::SchedulePing(IScheduler* pScheduler, int64_t iDelay, const char* szName,
                                  int32_t iDeviceID)
{
    if (pScheduler == nullptr)
    {
        return false;
    }
    {
        CMutualExclusionLock Lock(m_Lock);
        if (m_Scheduler.Get() != pScheduler)
        {
            // Pings queued on an earlier scheduler are taken back with the map only from the last
            // one; the manager gives one scheduler throughout.
            m_Scheduler = pScheduler;
        }
    }
    // One task object serves all devices, and the device id travels as its argument. Since no
    // device pointer is queued, a device may be removed before its ping is due: the ping then
    // finds no such id and ends. The cast through uint32_t keeps a negative id within 32 bits, and
    // TimeToPingDevice reverses it.
    return pScheduler->Schedule(iDelay, szName, &m_PingTask, nullptr, nullptr,
                                static_cast<uintptr_t>(static_cast<uint32_t>(iDeviceID)), 0);
}

// Call this without m_Lock held. RemoveDevice does not use it, as its caller learns the id from
// the return value.
void CFCMDevicesMap::ReportRemoved(int32_t iDeviceID, const char* szReason)
{
    if (m_pCallback != nullptr)
    {
        m_pCallback->HandleFCMDeviceRemoved(iDeviceID, szReason);
    }
}

// The caller holds m_Lock. Both entries are looked up by the device's present id and pair, so call
// this before changing those fields. The pointer comparison leaves an entry alone when it belongs
// to another device.
bool CFCMDevicesMap::EraseLocked(CFCMDevice* pDevice)
{
    bool bErased = false;
    auto ById = m_DevicesById.find(pDevice->m_iDeviceID);
    if (ById != m_DevicesById.end() && ById->second == pDevice)
    {
        m_DevicesById.erase(ById);
        bErased = true;
    }
    auto ByKey = m_DevicesByKey.find({pDevice->m_ApplicationName, pDevice->m_Token});
    if (ByKey != m_DevicesByKey.end() && ByKey->second == pDevice)
    {
        m_DevicesByKey.erase(ByKey);
        bErased = true;
    }
    // One Release for both maps, whether one entry or two were found. It may destroy the device,
    // so callers copy what they still need, such as the id, beforehand.
    if (bErased)
    {
        pDevice->Release();
    }
    return bErased;
}

// Registers a device, with the id looked up first and the pair second. Suppose 7 holds token A and
// 9 holds token B of one application. Registering 7 with B moves device 7 to B, erases 9 and
// reports it removed. Registering 12 with A instead turns device 7 into 12 and puts 7 in
// piDisplaced. If neither the id nor the pair is known, a new device is made.
void CFCMDevicesMap::SetDevice(int32_t iDeviceID, const std::string& ApplicationName,
                               const std::string& DeviceToken, const std::string& ServerAddress,
                               const std::wstring& Password, IScheduler* pScheduler, int32_t* piDisplaced)
{
    TVX_STATE_SCOPE("FCMDM::SD");
    if (piDisplaced != nullptr)
    {
        *piDisplaced = 0;
    }
    const SFCMDeviceKey Key(ApplicationName, DeviceToken);
    // Remembers the id that lost its pair until the lock is released, when the callback may be
    // called; 0 means that no device did.
    int32_t iTakenFrom = 0;
    bool bNew = false;
    {
        CMutualExclusionLock Lock(m_Lock);
        auto ById = m_DevicesById.find(iDeviceID);
        auto ByKey = m_DevicesByKey.find(Key);
        if (ById != m_DevicesById.end())
        {
            CFCMDevice* pDevice = ById->second;
            if (pDevice->m_ApplicationName == ApplicationName && pDevice->m_Token == DeviceToken)
            {
                return;
            }
            LogRecordIfEnabled(m_Logger.Get(), ellWarning, L"Replacing FCM Device attributes",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddUtf8StringParameter(L"Previous-Token",
                                                                 MaskToken(pDevice->m_Token));
                                   Record.AddUtf8StringParameter(L"Next-Token", MaskToken(DeviceToken));
                               });
            // Another device holding the pair gives it up: the two maps keep the same devices.
            if (ByKey != m_DevicesByKey.end())
            {
                CFCMDevice* pOther = ByKey->second;
                // Read before EraseLocked, which may drop the last reference to pOther.
                iTakenFrom = pOther->m_iDeviceID;
                EraseLocked(pOther);
            }
            // The old key is built from the device's fields, so the entry must go before they are
            // overwritten; otherwise a stale key would keep pointing to this device.
            m_DevicesByKey.erase({pDevice->m_ApplicationName, pDevice->m_Token});
            pDevice->m_ApplicationName = ApplicationName;
            pDevice->m_Token = DeviceToken;
            pDevice->m_Password = Password;
            m_DevicesByKey[Key] = pDevice;
        }
        else if (ByKey != m_DevicesByKey.end())
        {
            CFCMDevice* pDevice = ByKey->second;
            LogRecordIfEnabled(m_Logger.Get(), ellWarning, L"Replacing FCM Device attributes",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddIntParameter(L"Previous-ID", pDevice->m_iDeviceID);
                                   Record.AddIntParameter(L"Next-ID", iDeviceID);
                               });
            // The pair stays the same, so the entry in m_DevicesByKey remains right and only the
            // id entry moves. The old id must be erased before the field changes.
            m_DevicesById.erase(pDevice->m_iDeviceID);
            // The old id goes back to the caller through piDisplaced and not through the removal
            // callback, since the device itself stays in the map.
            if (piDisplaced != nullptr)
            {
                *piDisplaced = pDevice->m_iDeviceID;
            }
            pDevice->m_iDeviceID = iDeviceID;
            pDevice->m_Password = Password;
            m_DevicesById[iDeviceID] = pDevice;
        }
        else
        {
            // When memory runs out, the return below leaves both maps and the file as they were.
            CFCMDevice* pDevice = new (std::nothrow) AutoDeleteThreadObjectImpl<CFCMDevice>();
            if (pDevice == nullptr)
            {
                return;
            }
            // This is the one reference that both maps share; EraseLocked or the destructor gives
            // it back.
            pDevice->AddRef();
            pDevice->m_iDeviceID = iDeviceID;
            pDevice->m_ApplicationName = ApplicationName;
            pDevice->m_Token = DeviceToken;
            pDevice->m_ServerAddress = ServerAddress;
            pDevice->m_Password = Password;
            m_DevicesById[iDeviceID] = pDevice;
            m_DevicesByKey[Key] = pDevice;
            bNew = true;
        }
        // Saved under the lock so that the file matches the maps at this moment. A failed write is
        // logged in SaveLocked and the registration still stands in memory.
        SaveLocked();
    }
    if (bNew)
    {
        const bool bScheduled =
            SchedulePing(pScheduler, FCM_FIRST_PING_DELAY, "first ping fcm device", iDeviceID);
        LogRecordIfEnabled(m_Logger.Get(), ellWarning, L"Adding FCM Device",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Identifier", iDeviceID);
                               Record.AddUtf8StringParameter(L"Application", ApplicationName);
                               Record.AddUtf8StringParameter(L"Token", MaskToken(DeviceToken));
                               Record.AddBoolParameter(L"Scheduled", bScheduled);
                           });
    }
    if (iTakenFrom > 0)
    {
        ReportRemoved(iTakenFrom, DISPLACED_REASON);
    }
}

int32_t CFCMDevicesMap::RemoveDevice(const std::string& ApplicationName, const std::string& DeviceToken)
{
    TVX_STATE_SCOPE("FCMDM::RD1");
    CMutualExclusionLock Lock(m_Lock);
    auto ByKey = m_DevicesByKey.find({ApplicationName, DeviceToken});
    if (ByKey == m_DevicesByKey.end())
    {
        return 0;
    }
    // The id is copied first because erasing invalidates the iterator and may destroy the device.
    const int32_t iDeviceID = ByKey->second->m_iDeviceID;
    EraseLocked(ByKey->second);
    SaveLocked();
    return iDeviceID;
}

// Holder takes its reference while the lock is held, so the device stays alive even if another
// thread erases it right afterwards. The returned pointer is good only as long as Holder keeps it.
CFCMDevice* CFCMDevicesMap::FindDevice(int32_t iDeviceID, CStickyPtr<CFCMDevice>& Holder)
{
    TVX_STATE_SCOPE("FCMDM::FD");
    CMutualExclusionLock Lock(m_Lock);
    auto ById = m_DevicesById.find(iDeviceID);
    Holder = ById != m_DevicesById.end() ? ById->second : nullptr;
    return Holder.Get();
}

bool CFCMDevicesMap::HasDevice(int32_t iDeviceID)
{
    TVX_STATE_SCOPE("FCMDM::HD");
    CMutualExclusionLock Lock(m_Lock);
    return m_DevicesById.count(iDeviceID) != 0;
}

void CFCMDevicesMap::HandleConnectionTermination(CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("FCMDM::HCT");
    // The devices are copied with a reference each, then called without the lock. One that is
    // erased in the meantime stays alive and still gets its call, and a device may take its time
    // without blocking the map.
    std::vector<CStickyPtr<CFCMDevice>> Devices;
    {
        CMutualExclusionLock Lock(m_Lock);
        for (auto& Entry : m_DevicesById)
        {
            Devices.emplace_back(Entry.second);
        }
    }
    for (CStickyPtr<CFCMDevice>& Device : Devices)
    {
        Device->HandleConnectionTermination(pContext);
    }
}

// Answers false for an unknown device id. A null pConnection falls back to the connection given to
// the constructor.
bool CFCMDevicesMap::NotifyDeviceAboutServerCommand(IFCMConnection* pConnection,
                                                    const SCaptureDeviceCommand& Command,
                                                    CMessagingConnectionContext* pSource,
                                                    const std::wstring& UserName)
{
    CStickyPtr<CFCMDevice> Holder;
    CFCMDevice* pDevice = FindDevice(Command.m_iDeviceID, Holder);
    return pDevice != nullptr &&
           pDevice->NotifyDeviceAboutServerCommand(pConnection != nullptr ? pConnection : m_pConnection,
                                                   Command, pSource, UserName);
}

void CFCMDevicesMap::SendPendingDeviceCommands(int32_t iDeviceID, CMessagingConnectionContext* pConnection)
{
    CStickyPtr<CFCMDevice> Holder;
    if (CFCMDevice* pDevice = FindDevice(iDeviceID, Holder))
    {
        pDevice->SendPendingDeviceCommands(pConnection);
    }
}

bool CFCMDevicesMap::PingDevice(int32_t iDeviceID)
{
    TVX_STATE_SCOPE("FCMDM::PD");
    std::string ApplicationName;
    std::string Token;
    std::string Text;
    {
        CMutualExclusionLock Lock(m_Lock);
        auto ById = m_DevicesById.find(iDeviceID);
        if (ById == m_DevicesById.end())
        {
            return false;
        }
        CFCMDevice* pDevice = ById->second;
        // The ping is counted before it is sent. At the limit the device is erased and no message
        // is built, so Text stays empty. With the default period the 25th ping would fall 24 hours
        // after the first.
        if (pDevice->RegisterPingSent() >= FCM_PING_LIMIT)
        {
            EraseLocked(pDevice);
            SaveLocked();
        }
        else
        {
            // The message, the application name and the token are copied under the lock, as
            // another thread may change or erase the device once it is released.
            CJSONObjectPtr Ping = CJSONObjectPtr::Create();
            pDevice->BuildPingMessage(Ping);
            Ping.ToUtf8Text(Text);
            ApplicationName = pDevice->m_ApplicationName;
            Token = pDevice->m_Token;
        }
    }
    // Empty text marks the branch that erased the device; the report had to wait for the lock to
    // be released.
    if (Text.empty())
    {
        ReportRemoved(iDeviceID, "did not respond to pings");
        return false;
    }
    // A failed send is only logged. The answer stays true so that the next ping is still
    // scheduled, and the failed one has already been counted toward the limit.
    if (m_pConnection == nullptr || !m_pConnection->EnqueueDataMessage(ApplicationName, Token, Text))
    {
        LogRecordIfEnabled(m_Logger.Get(), ellWarning, L"Failed to enqueue ping device message",
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"DeviceID", iDeviceID); });
    }
    return true;
}

void CFCMDevicesMap::TimeToPingDevice(IScheduler* pScheduler, uintptr_t uiDeviceID, uintptr_t, bool*)
{
    TVX_STATE_SCOPE("FCMDM::TTPD");
    const int32_t iDeviceID = static_cast<int32_t>(static_cast<uint32_t>(uiDeviceID));
    // Each run queues at most one further ping, so the series ends by itself once PingDevice
    // answers false for a dropped or unknown device.
    if (PingDevice(iDeviceID))
    {
        SchedulePing(pScheduler, m_iPingPeriod, "ping fcm device", iDeviceID);
    }
}

void CFCMDevicesMap::HandleResponse(const std::string& ApplicationName, const std::string& DeviceToken,
                                    CJSONObjectPtr& Response)
{
    TVX_STATE_SCOPE("FCMDM::HR");
    std::string Kind;
    std::string DeviceIDText;
    // Both members are required, and an answer lacking either is ignored without a log record. The
    // id arrives as text; one that is not a plain number becomes 0.
    if (!Response.GetMemberUtf8(L"response", Kind) || !Response.GetMemberUtf8(L"device_id", DeviceIDText))
    {
        return;
    }
    const int32_t iDeviceID = ParseDeviceID(DeviceIDText);
    bool bErased = false;
    {
        CMutualExclusionLock Lock(m_Lock);
        auto ById = m_DevicesById.find(iDeviceID);
        CFCMDevice* pDevice = ById != m_DevicesById.end() ? ById->second : nullptr;
        // The id and the pair must both match the same device, so an answer sent under a token
        // that the device has since replaced neither counts as its pong nor erases it.
        const bool bValid = pDevice != nullptr && pDevice->m_ApplicationName == ApplicationName &&
                            pDevice->m_Token == DeviceToken;
        if (Kind == "Pong")
        {
            LogRecordIfEnabled(m_Logger.Get(), ellWarning, L"FCM Pong",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddIntParameter(L"Device-ID", iDeviceID);
                                   Record.AddBoolParameter(L"Valid", bValid);
                               });
            if (bValid)
            {
                pDevice->RegisterPong();
            }
        }
        else if (Kind == "Error")
        {
            std::string Reason;
            Response.GetMemberUtf8(L"reason", Reason);
            LogRecordIfEnabled(m_Logger.Get(), ellWarning, L"FCM Error Response",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddIntParameter(L"Device-ID", iDeviceID);
                                   Record.AddBoolParameter(L"Valid", bValid);
                                   Record.AddUtf8StringParameter(L"Reason", Reason);
                               });
            // This is the one reason that erases a device; any other is only logged. The report
            // waits for the end of the locked block.
            if (bValid && Reason == "Invalid parameters")
            {
                bErased = EraseLocked(pDevice);
                SaveLocked();
            }
        }
    }
    if (bErased)
    {
        ReportRemoved(iDeviceID, "device connection parameters changed");
    }
}

bool CFCMDevicesMap::Save()
{
    TVX_STATE_SCOPE("FCMDM::Sv");
    CMutualExclusionLock Lock(m_Lock);
    return SaveLocked();
}

// The caller holds m_Lock. The whole map is written each time, and an empty map gives a root
// without children, so removed devices do not come back at the next load. An empty path means that
// nothing is kept, and the answer is false.
bool CFCMDevicesMap::SaveLocked()
{
    if (m_FilePath.empty())
    {
        return false;
    }
    XmlDocument Document;
    const XmlElement Root = Document.CreateRoot(L"tvx:Devices", TVX_NAMESPACE_URI);
    for (auto& Entry : m_DevicesById)
    {
        // The flag sets the direction: true writes the device into the element, false in Load
        // reads it back.
        Entry.second->SyncXML(Root.AddChild(L"tvx:Device", TVX_NAMESPACE_URI), true);
    }
    // The text starts with the UTF-8 byte order mark, and the document is appended after it.
    std::string Text = "\xEF\xBB\xBF";
    if (!Document.AppendUtf8Text(Text) || !WriteWholeFile(m_FilePath, Text + "\n"))
    {
        LogRecordIfEnabled(m_Logger.Get(), ellWarning, L"Failed to save FCM devices",
                           [&](SLogRecord& Record) { Record.AddUtf8StringParameter(L"Path", m_FilePath); });
        return false;
    }
    return true;
}

int CFCMDevicesMap::Load(IScheduler* pScheduler)
{
    // A missing file is normal before the first save, so it gives 0 without a log record.
    if (m_FilePath.empty() || access(m_FilePath.c_str(), F_OK) != 0)
    {
        return 0;
    }
    XmlDocument Document;
    const XmlElement Root = Document.LoadFromFile(Utf8ToWide(m_FilePath).c_str());
    std::vector<int32_t> Added;
    {
        CMutualExclusionLock Lock(m_Lock);
        for (XmlElement Element = Root.GetFirstChild(); Element.IsValid(); Element = Element.GetNextSibling())
        {
            if (Element.GetNameView() != "tvx:Device")
            {
                continue;
            }
            CStickyPtr<CFCMDevice> Device(new (std::nothrow) AutoDeleteThreadObjectImpl<CFCMDevice>());
            // An entry is skipped when it cannot be read, has an id below 1, lacks a name or
            // token, or repeats an id or pair already in the map. The first one wins, which keeps
            // both maps at the same devices. Skipped entries stay in the file until the next save,
            // which writes only what the map holds.
            if (!Device || !Device->SyncXML(Element, false) || Device->m_iDeviceID <= 0 ||
                Device->m_ApplicationName.empty() || Device->m_Token.empty() ||
                m_DevicesById.count(Device->m_iDeviceID) != 0 ||
                m_DevicesByKey.count({Device->m_ApplicationName, Device->m_Token}) != 0)
            {
                continue;
            }
            // The maps need a reference of their own, since Device gives up its one at the end of
            // each round.
            Device->AddRef();
            m_DevicesById[Device->m_iDeviceID] = Device.Get();
            m_DevicesByKey[{Device->m_ApplicationName, Device->m_Token}] = Device.Get();
            Added.push_back(Device->m_iDeviceID);
        }
    }
    // Scheduling waits until the lock is released, because SchedulePing takes it for every id.
    for (const int32_t iDeviceID : Added)
    {
        SchedulePing(pScheduler, FCM_FIRST_PING_DELAY, "first ping fcm device", iDeviceID);
    }
    LogRecordIfEnabled(m_Logger.Get(), ellWarning, L"FCM Devices Loaded",
                       [&](SLogRecord& Record)
                       {
                           Record.AddUtf8StringParameter(L"Path", m_FilePath);
                           Record.AddBoolParameter(L"Readable", Root.IsValid());
                           Record.AddIntParameter(L"Count", static_cast<int32_t>(Added.size()));
                       });
    return static_cast<int>(Added.size());
}

} // namespace tvx
