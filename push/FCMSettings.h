// CFCMSettings: what the push-notification objects are configured with: the FCM connection
// server's host name and port, the service domain (the "to" of the stream and the domain of the
// SASL identity), the PEM file of the roots that the server's certificate must chain to, the
// applications that may be connected (sender id, name, server key) and the path of the devices
// file. The process-wide instance is what the assembly's FCM connection and devices map read.
//
// The settings file is text, one setting a line ('#' starts a comment line):
//   host <name>                      connection server (default "fcm-xmpp.googleapis.com")
//   port <n>                         its port (default 5235)
//   domain <name>                    service domain (default "fcm.googleapis.com")
//   roots <PEM file>                 trusted roots (default: the process-wide check's, the system bundle)
//   devices-file <path>              the devices file (default: none, registrations are not saved)
//   ping-period-ms <n>               time between a device's pings after the first (default one hour;
//                                    10 to 86,400,000), shorter for a test or a lab
//   application <sender id> <name> <server key>
// The file holds server keys, so it must be readable by its owner only (mode 0600 or stricter):
// LoadFile refuses it otherwise.
//
// Contract: LoadFile replaces every setting or none (the reason in Error; never a key). Getters
// answer copies.
//
// Threads: any thread; a mutex guards the values.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tvx
{

struct SFCMApplicationParameters
{
    int64_t m_i64SenderID = 0;
    std::string m_ApplicationName;
    std::string m_ServerKey; // secret: never logged, never written by the engine
};

constexpr int FCM_DEFAULT_PORT = 5235;
constexpr int64_t FCM_DEFAULT_PING_PERIOD_MS = 3600000;

struct SFCMSettingsValues
{
    std::string m_Host = "fcm-xmpp.googleapis.com";
    int m_iPort = FCM_DEFAULT_PORT;
    std::string m_Domain = "fcm.googleapis.com";
    std::string m_RootsFile;
    std::string m_DevicesFile;
    int64_t m_iPingPeriodMilliseconds = FCM_DEFAULT_PING_PERIOD_MS;
    std::vector<SFCMApplicationParameters> m_Applications;
};

class CFCMSettings
{
public:
    static CFCMSettings& GetInstance();

    // Reads and checks the whole file first; on any fault nothing changes.
    bool LoadFile(const std::string& Path, std::string& Error);
    // Parses settings text (no file checks); false with the reason, the line number in it.
    static bool Parse(const std::string& Text, SFCMSettingsValues& Values, std::string& Error);

    void Set(const SFCMSettingsValues& Values);
    SFCMSettingsValues Get() const;

private:
    mutable std::mutex m_Mutex;
    SFCMSettingsValues m_Values;
};

} // namespace tvx
