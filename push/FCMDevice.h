// CFCMDevice: one device registered for FCM: its application, token, the server address it used
// to register, its password, its ping counters, and the device commands that wait for it to wake up
// (sent when it connects, dropped with the conversation that asked for them).
//
// Contract: made through AutoDeleteThreadObjectImpl<CFCMDevice> with count 0. The strings and the
// counters are changed by the devices map under its lock. The password is the device's own: never
// logged, never written to the devices file, not read from it (SyncXML).
//
// Threads: as the devices map's; the commands queue locks itself.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Sticky.h"
#include "manager/devices/CaptureDeviceCommandsQueue.h"

namespace tvx
{

class CJSONObjectPtr;
class CMessagingConnectionContext;
class IFCMConnection;
class XmlElement;
struct SCaptureDeviceCommand;

class CFCMDevice : public virtual ISticky
{
public:
    CFCMDevice() = default;
    ~CFCMDevice() override = default;
    CFCMDevice(const CFCMDevice&) = delete;
    CFCMDevice& operator=(const CFCMDevice&) = delete;

    // Pings sent and unanswered pings go up; answers the unanswered pings.
    int32_t RegisterPingSent();
    // Unanswered pings back to 0, pongs received up, the last pong time now.
    void RegisterPong();
    // "query" = "Ping", "device_id" (decimal text) and "server_address".
    void BuildPingMessage(CJSONObjectPtr& Message) const;
    // Queues the command for the sleeping device (after dropping what it makes redundant) and, for
    // a command with push texts, sends the device a data message that names it and the user; true
    // for a command without push texts.
    bool NotifyDeviceAboutServerCommand(IFCMConnection* pConnection, const SCaptureDeviceCommand& Command,
                                        CMessagingConnectionContext* pSource, const std::wstring& UserName);
    void SendPendingDeviceCommands(CMessagingConnectionContext* pConnection);
    void HandleConnectionTermination(CMessagingConnectionContext* pConnection);
    // The "tvx:Device" element of the devices file: write (true) or read; reading is true only when
    // the four attributes are there.
    bool SyncXML(const XmlElement& Element, bool bWrite);

    std::string m_ApplicationName;
    std::string m_Token;
    std::string m_ServerAddress;
    std::wstring m_Password;
    int32_t m_iDeviceID = 0;
    int32_t m_iUnansweredPings = 0;
    int32_t m_iPingsSent = 0;
    int32_t m_iPongsReceived = 0;
    int64_t m_i64LastPongTime = 0;
    CCaptureDeviceCommandsQueue m_PendingCommands;
};

} // namespace tvx
