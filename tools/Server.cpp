// tvx_server: the engine in the server role. Capture devices and monitors (viewers such as the
// control) connect to it; it admits them through the users file, passes devices' media, status and
// events to the monitors that may see them and monitors' commands to the devices.
//
//   tvx_server --users <file> --log <file> [--listen <IPv4 address>] [--tcp-port <n>] [--udp-port <n>]
//              [--log-level 0-3] [--log-max-mb <n>] [--polling-threads <n>] [--ready <file>]
//              [--tls-cert <file> --tls-key <file>] [--tls-trace 0|1] [--web-realm <realm>]
//              [--web-basic-over-http 0|1]
//              [--storage <folder>] [--recording-settings <file>] [--fcm-settings <file>]
//              [--cross-domain <domain>]... [--map-service <script URL>] [--playback-agents <n>]
//              [--social-network-host <host[:port]> --social-network-broadcast <query>]
//              [--software-update <application type>:<platform>:<version>:<file name>]...
//              [--push <stream name>=<rtsp:// or rtmp:// URL>]...
//              [--rtsp-multicast <IPv4 multicast group>[:<first port>-<last port>]]
//
// The users file (format in UsersFile.h) must be readable by its owner only. The server listens on
// 127.0.0.1 unless told otherwise, on TCP 12654 and UDP 12655 by default (0 lets the system choose);
// a port that is taken ends the program with a message before anything starts. --ready names a
// file into which "<tcp port> <udp port>" is written once the server listens. SIGINT and SIGTERM
// stop it cleanly. The log file is renamed "<file>.1" (older ones ".2", ".3") when it reaches
// --log-max-mb megabytes (64 by default; 0 for no cap). Every 10 s the memory that ended
// conversations freed is given back to the system. Conversations that open with a TLS hello are
// answered with the certificate and key of --tls-cert and --tls-key (PEM or DER; the key file must
// be readable by its owner only); --tls-trace 1 logs every handshake message of those conversations
// in hex at level 0 (handshake messages only, never a secret);
// without them a key and a self-signed certificate for the host name are generated once, at the
// first start, into "server-cert.pem" and "server-key.pem" beside the users file (mode 0600). The web
// server's Basic and Digest logins use one realm, --web-realm (by default "user@" and the host name);
// the HA1 of Digest is made for it from each user's password. Basic is offered on TLS only unless
// --web-basic-over-http 1 allows it on plain HTTP, where it carries the password in the clear. Push
// notifications reach devices through the FCM applications, connection server and devices file of
// --fcm-settings (format in push/FCMSettings.h; it holds server keys, so it must be readable by its
// owner only); without it no FCM application can be connected. --storage names the folder of the
// server's recordings and downloads (software updates in its folder for them): monitors play back
// the recordings and fetch stored files as their rights allow, and the web server lists and sends them under
// "/Recordings/", "/Downloads/" and
// "/SoftwareUpdates/"; without it none is served. The recorders (started by monitors' Start Recording
// and by the devices' triggers) take their configuration from --recording-settings (format in
// RecordingSettingsFile.h; it may hold the recordings' encryption key, so it must be readable by
// its owner only), with --storage, when given, as their root folder; without the file the
// recorders keep their defaults. At most --playback-agents recordings (64 by default; 0 refuses every
// one) play back at once: a monitor's request beyond them gets nothing, and the log says why.
// --software-update offers a file of the software updates folder ("Software Updates" in --storage,
// which it needs) to peers of that application type and platform whose version is lower: a plain
// file name of a regular file, its size (at most 2^31 - 1 bytes) taken at the start; one file per
// application type and platform. The
// cross-domain policy names only the domains given by --cross-domain (none by default); the map page
// loads the map service's script from --map-service (none by default). Once listening, the server
// asks the social network's web service at --social-network-host (no default) for a broadcast as
// --social-network-broadcast describes it: URL parameters channelID, toRecord (0 or 1),
// broadcastName, broadcastDescription, broadcastCategory, currentGPSLocation, uchgId and transport
// (0 any, 1 TCP, 2 UDP); the URL of the reply goes to the first local capture device. Exit status 0 after a
// clean stop, 1 when it could not start, 2 for bad arguments.
// Each --push sends a device's stream (named as a guest viewer names it, "_udp" at its end for RTP
// over UDP) to an outside RTSP or RTMP server once the device is connected; the URL's user part is
// the server's login.
// RTSP viewers are served over interleaved TCP and unicast UDP; multicast is refused (461) unless
// --rtsp-multicast names the group to send it to, with the even port pairs it may use (6970-6998
// by default): a multicast SETUP then gets the group and the next port pair of the range, never an
// address or port the viewer names. A stream name with "no_multicast" is refused multicast anyway.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "RecordingSettingsFile.h"
#include "UsersFile.h"
#include "control/MessagingEngine.h"
#include "control/ProductSubsystemsFactory.h"
#include "foundation/FileLogger.h"
#include "foundation/Logger.h"
#include "foundation/URLParametersMap.h"
#include "foundation/Utf8.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/SoftwareUpdatesHolder.h"
#include "manager/monitors/AccessRightsTable.h"
#include "protocol/context/SocialNetwork1Parameters.h"
#include "push/FCMSettings.h"
#include "recording/PlaybackAgentsCollection.h"
#include "records/MediaEnumerations.h"
#include "records/MediaRecorderConfiguration.h"
#include "security/TlsServerIdentity.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"
#include "web/DeviceWebSettings.h"
#include "web/RtspMulticast.h"
#include "web/StreamPush.h"
#include "web/StreamSourceIdentifier.h"
#include "web/WebFrontEnd.h"
#include "web/WebLogins.h"

namespace
{

// The identity the server gives the peers: a server application on 64-bit Linux.
constexpr int32_t SERVER_APPLICATION_TYPE = 7;
constexpr int32_t SERVER_PLATFORM = 8;
constexpr int DEFAULT_TCP_PORT = 12654;
constexpr int DEFAULT_UDP_PORT = 12655;
constexpr int MAX_POLLING_THREADS = 64;
constexpr int MAX_PLAYBACK_AGENTS = 1 << 20;
constexpr time_t TRIM_PERIOD_SECONDS = 10;

struct SOptions
{
    std::string m_Users;
    std::string m_Log;
    std::string m_Listen = "127.0.0.1";
    std::string m_Ready;
    std::string m_TlsCertificate;
    std::string m_TlsKey;
    std::string m_WebRealm;
    std::string m_Storage;
    std::string m_RecordingSettings;
    std::string m_FcmSettings;
    std::string m_SocialNetworkHost;
    std::string m_SocialNetworkBroadcast;
    tvx::SSocialNetwork1Parameters m_SocialNetwork;
    // Stream name and URL of each --push.
    std::vector<std::pair<std::string, std::string>> m_Pushes;
    std::string m_RtspMulticast;
    bool m_bWebBasicOverHttp = false;
    bool m_bTlsTrace = false;
    struct SSoftwareUpdate
    {
        int m_iApplicationType = 0;
        int m_iPlatform = 0;
        int m_iVersion = 0;
        std::string m_FileName;
    };
    std::vector<SSoftwareUpdate> m_SoftwareUpdates;
    tvx::SDeviceWebSettings m_DeviceWeb;
    int m_iTcpPort = DEFAULT_TCP_PORT;
    int m_iUdpPort = DEFAULT_UDP_PORT;
    int m_iLogLevel = tvx::ellInformation;
    int m_iLogMaxMegabytes = static_cast<int>(tvx::CFileLogger::DEFAULT_SIZE_LIMIT >> 20);
    int m_iPollingThreads = 1;
    int m_iPlaybackAgents = tvx::CPlaybackAgentsCollection::DEFAULT_AGENT_LIMIT;
};

// The product's objects, with the playback agents held to the server's limit.
class CServerSubsystemsFactory final : public tvx::CProductSubsystemsFactory
{
public:
    explicit CServerSubsystemsFactory(int iPlaybackAgents)
        : m_iPlaybackAgents(iPlaybackAgents)
    {
    }
    tvx::IPlaybackAgentsCollection*
    CreatePlaybackAgentsCollection(tvx::CMessagingProtocolManagement* pManager) override
    {
        auto* pCollection = new (std::nothrow) tvx::CPlaybackAgentsCollection(pManager);
        if (pCollection != nullptr)
            pCollection->SetAgentLimit(m_iPlaybackAgents);
        return pCollection;
    }

private:
    const int m_iPlaybackAgents;
};

int Usage(const char* szWhy)
{
    std::fprintf(
        stderr,
        "tvx_server: %s\n"
        "usage: tvx_server --users <file> --log <file> [--listen <IPv4 address>] [--tcp-port <n>]\n"
        "                  [--udp-port <n>] [--log-level 0-3] [--log-max-mb <n>] [--polling-threads <n>]\n"
        "                  [--ready <file>]\n"
        "                  [--tls-cert <file> --tls-key <file>] [--tls-trace 0|1] [--web-realm <realm>]\n"
        "                  [--web-basic-over-http 0|1] [--storage <folder>] [--recording-settings <file>]\n"
        "                  [--fcm-settings <file>]\n"
        "                  [--cross-domain <domain>]...\n"
        "                  [--map-service <script URL>] [--playback-agents <n>]\n"
        "                  [--social-network-host <host[:port]> --social-network-broadcast <query>]\n"
        "                  [--software-update <application type>:<platform>:<version>:<file name>]...\n"

        "                  [--push <stream name>=<rtsp:// or rtmp:// URL>]...\n",
        szWhy);
    return 2;
}

bool ParseInt(const char* szText, int iLowest, int iHighest, int& iValue)
{
    char* pEnd = nullptr;
    errno = 0;
    const long lValue = std::strtol(szText, &pEnd, 10);
    if (errno != 0 || pEnd == szText || *pEnd != '\0' || lValue < iLowest || lValue > iHighest)
        return false;
    iValue = static_cast<int>(lValue);
    return true;
}

// The broadcast request's parameters from URL-parameter text; false for a value out of range.
bool ParseBroadcast(const std::string& Query, tvx::SSocialNetwork1Parameters& Parameters)
{
    tvx::CURLParametersMap Map;
    if (!Map.FromBuffer(Query.data(), Query.size()))
        return false;
    const int iRecord = Map.GetInt("toRecord", 0);
    const int iTransport = Map.GetInt("transport", tvx::etpAny);
    std::string Value;
    const auto Text = [&](const char* szName)
    { return Map.GetValue(szName, Value) ? tvx::Utf8ToWide(Value) : std::wstring(); };
    Parameters.m_bRecord = iRecord == 1;
    Parameters.m_etpTransportProtocol = static_cast<tvx::ETransportProtocol>(iTransport);
    Parameters.m_wsChannelId = Text("channelID");
    Parameters.m_wsBroadcastName = Text("broadcastName");
    Parameters.m_wsBroadcastDescription = Text("broadcastDescription");
    Parameters.m_wsBroadcastCategory = Text("broadcastCategory");
    Parameters.m_wsLocationText = Text("currentGPSLocation");
    Parameters.m_wsUchgId = Text("uchgId");
    return (iRecord == 0 || iRecord == 1) && iTransport >= tvx::etpAny && iTransport <= tvx::etpUDP;
}

// "<application type>:<platform>:<version>:<file name>" with a plain file name.
bool ParseSoftwareUpdate(const std::string& Text, SOptions::SSoftwareUpdate& Update)
{
    int* apiNumbers[] = {&Update.m_iApplicationType, &Update.m_iPlatform, &Update.m_iVersion};
    size_t uStart = 0;
    for (int* piNumber : apiNumbers)
    {
        const size_t uColon = Text.find(':', uStart);
        if (uColon == std::string::npos ||
            !ParseInt(Text.substr(uStart, uColon - uStart).c_str(), 0, INT32_MAX, *piNumber))
            return false;
        uStart = uColon + 1;
    }
    Update.m_FileName = Text.substr(uStart);
    return !Update.m_FileName.empty() && Update.m_FileName != "." && Update.m_FileName != ".." &&
           Update.m_FileName.find('/') == std::string::npos;
}

// Fills the manager's table of offered updates from the files of its software updates folder.
bool OfferSoftwareUpdates(const SOptions& Options, tvx::CMessagingProtocolManagement& Manager,
                          std::string& Error)
{
    if (Options.m_SoftwareUpdates.empty())
        return true;
    std::wstring wsFolder;
    tvx::CSoftwareUpdatesHolder* pUpdates = Manager.GetSoftwareUpdates();
    if (Options.m_Storage.empty() || pUpdates == nullptr ||
        !Manager.GetFileTransferRootDirectory(tvx::essSoftwareUpdate, wsFolder))
    {
        Error = "--software-update needs --storage";
        return false;
    }
    for (const SOptions::SSoftwareUpdate& Update : Options.m_SoftwareUpdates)
    {
        const std::string Path = tvx::WideToUtf8(wsFolder) + Update.m_FileName;
        struct stat Status
        {
        };
        if (stat(Path.c_str(), &Status) != 0 || !S_ISREG(Status.st_mode) || Status.st_size > INT32_MAX)
        {
            Error = "no software update file of at most 2^31 - 1 bytes at " + Path;
            return false;
        }
        std::wstring wsName;
        tvx::Utf8ToWide(Update.m_FileName.data(), Update.m_FileName.size(), wsName);
        pUpdates->AddUpdate(Update.m_iApplicationType, Update.m_iPlatform, Update.m_iVersion, wsName,
                            static_cast<int32_t>(Status.st_size));
    }
    pUpdates->GetConfiguration().m_bEnableSoftwareUpdates = true;
    return true;
}

// 0 when the options are good, else the exit status after the usage text.
int ParseOptions(int argc, char** argv, SOptions& Options)
{
    for (int i = 1; i < argc; i += 2)
    {
        const std::string Name = argv[i];
        if (i + 1 >= argc)
            return Usage(("missing value after " + Name).c_str());
        const char* szValue = argv[i + 1];
        bool bGood = true;
        if (Name == "--users")
            Options.m_Users = szValue;
        else if (Name == "--log")
            Options.m_Log = szValue;
        else if (Name == "--listen")
        {
            in_addr Address{};
            Options.m_Listen = szValue;
            bGood = inet_pton(AF_INET, szValue, &Address) == 1;
        }
        else if (Name == "--ready")
            Options.m_Ready = szValue;
        else if (Name == "--tls-cert")
            Options.m_TlsCertificate = szValue;
        else if (Name == "--tls-key")
            Options.m_TlsKey = szValue;
        else if (Name == "--storage")
            Options.m_Storage = szValue;
        else if (Name == "--recording-settings")
            Options.m_RecordingSettings = szValue;
        else if (Name == "--web-realm")
        {
            Options.m_WebRealm = szValue;
            bGood = tvx::CWebLogins::IsUsableRealm(Options.m_WebRealm);
        }
        else if (Name == "--fcm-settings")
            Options.m_FcmSettings = szValue;
        else if (Name == "--social-network-host")
        {
            Options.m_SocialNetworkHost = szValue;
            bGood = !Options.m_SocialNetworkHost.empty();
        }
        else if (Name == "--social-network-broadcast")
        {
            Options.m_SocialNetworkBroadcast = szValue;
            bGood = ParseBroadcast(Options.m_SocialNetworkBroadcast, Options.m_SocialNetwork);
        }
        else if (Name == "--tls-trace")
        {
            int iTrace = 0;
            bGood = ParseInt(szValue, 0, 1, iTrace);
            Options.m_bTlsTrace = iTrace == 1;
        }
        else if (Name == "--web-basic-over-http")
        {
            int iAllow = 0;
            bGood = ParseInt(szValue, 0, 1, iAllow);
            Options.m_bWebBasicOverHttp = iAllow == 1;
        }
        else if (Name == "--cross-domain")
        {
            Options.m_DeviceWeb.m_CrossDomainDomains.push_back(szValue);
            bGood = tvx::CDeviceWebSettings::IsUsableDomain(szValue);
        }
        else if (Name == "--map-service")
        {
            Options.m_DeviceWeb.m_MapServiceScript = szValue;
            bGood = tvx::CDeviceWebSettings::IsUsableScriptAddress(szValue);
        }
        else if (Name == "--software-update")
        {
            Options.m_SoftwareUpdates.emplace_back();
            bGood = ParseSoftwareUpdate(szValue, Options.m_SoftwareUpdates.back());
        }
        else if (Name == "--push")
        {
            const std::string Value = szValue;
            const size_t uEqual = Value.find('=');
            tvx::SStreamSourceIdentifier Identifier;
            tvx::SStreamPushUrl Url;
            bGood = uEqual != std::string::npos &&
                    tvx::SStreamSourceIdentifier::Parse(Value.data(), uEqual, Identifier) &&
                    Identifier.m_iDeviceID > 0 && tvx::SStreamPushUrl::Parse(Value.substr(uEqual + 1), Url);
            // The value is not repeated: its URL may hold a password.
            if (!bGood)
                return Usage("bad value for --push: a stream name, \"=\" and an rtsp:// or rtmp:// URL");
            Options.m_Pushes.emplace_back(Value.substr(0, uEqual), Value.substr(uEqual + 1));
        }
        else if (Name == "--rtsp-multicast")
        {
            tvx::CRtspMulticast Check;
            Options.m_RtspMulticast = szValue;
            bGood = Check.Configure(Options.m_RtspMulticast);
        }
        else if (Name == "--tcp-port")
            bGood = ParseInt(szValue, 0, 65535, Options.m_iTcpPort);
        else if (Name == "--udp-port")
            bGood = ParseInt(szValue, 0, 65535, Options.m_iUdpPort);
        else if (Name == "--log-level")
            bGood = ParseInt(szValue, 0, 3, Options.m_iLogLevel);
        else if (Name == "--log-max-mb")
            bGood = ParseInt(szValue, 0, 1 << 20, Options.m_iLogMaxMegabytes);
        else if (Name == "--polling-threads")
            bGood = ParseInt(szValue, 1, MAX_POLLING_THREADS, Options.m_iPollingThreads);
        else if (Name == "--playback-agents")
            bGood = ParseInt(szValue, 0, MAX_PLAYBACK_AGENTS, Options.m_iPlaybackAgents);
        else
            return Usage(("unknown option " + Name).c_str());
        if (!bGood)
            return Usage(("bad value for " + Name + ": " + szValue).c_str());
    }
    if (Options.m_Users.empty() || Options.m_Log.empty())
        return Usage("--users and --log are required");
    if (Options.m_TlsCertificate.empty() != Options.m_TlsKey.empty())
        return Usage("--tls-cert and --tls-key go together");
    if (!Options.m_SocialNetworkBroadcast.empty() && Options.m_SocialNetworkHost.empty())
        return Usage("--social-network-broadcast needs --social-network-host");
    return 0;
}

// Whether the port can be bound on the address now, so that a taken port is named before the
// engine starts (the engine's own start only says whether anything started). The TCP probe uses
// SO_REUSEADDR as the engine's server does; the UDP probe does not, so any holder shows.
bool IsPortFree(const std::string& Address, int iPort, bool bTcp, std::string& Reason)
{
    const int iSocket = socket(AF_INET, (bTcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (iSocket < 0)
    {
        Reason = std::strerror(errno);
        return false;
    }
    if (bTcp)
    {
        const int iOn = 1;
        setsockopt(iSocket, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn));
    }
    sockaddr_in Socket{};
    Socket.sin_family = AF_INET;
    Socket.sin_port = htons(static_cast<uint16_t>(iPort));
    inet_pton(AF_INET, Address.c_str(), &Socket.sin_addr);
    const bool bFree = bind(iSocket, reinterpret_cast<sockaddr*>(&Socket), sizeof(Socket)) == 0 &&
                       (!bTcp || listen(iSocket, 1) == 0);
    if (!bFree)
        Reason = std::strerror(errno);
    close(iSocket);
    return bFree;
}

bool WriteReadyFile(const std::string& Path, int iTcpPort, int iUdpPort)
{
    // Written aside and renamed, so that a reader never sees half of it.
    const std::string Part = Path + ".part";
    {
        std::ofstream File(Part);
        File << iTcpPort << ' ' << iUdpPort << '\n';
        if (!File)
            return false;
    }
    return std::rename(Part.c_str(), Path.c_str()) == 0;
}

// Raises the soft limit of open descriptors to the hard one, so that many peers (strangers among
// them) do not run the server out of them; answers the limit in force.
long RaiseDescriptorLimit()
{
    rlimit Limit{};
    if (getrlimit(RLIMIT_NOFILE, &Limit) != 0)
        return -1;
    if (Limit.rlim_cur < Limit.rlim_max)
    {
        rlimit Raised = Limit;
        Raised.rlim_cur = Limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &Raised) == 0)
            Limit = Raised;
    }
    return Limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(Limit.rlim_cur);
}

// Starts each push whose device is connected; the others stay in the list. A push that the engine
// refuses once its device is there is dropped with a message.
void StartPushes(tvx::CMessagingProtocolManagement& Manager, tvx::INetworkConnectionsProvider* pProvider,
                 std::vector<std::pair<std::string, std::string>>& Pushes)
{
    for (auto Push = Pushes.begin(); Push != Pushes.end();)
    {
        tvx::SStreamSourceIdentifier Identifier;
        tvx::SStreamSourceIdentifier::Parse(Push->first.data(), Push->first.size(), Identifier);
        if (!Manager.IsKnownDevice(Identifier.m_iDeviceID))
        {
            ++Push;
            continue;
        }
        if (Manager.StartStreamPush(pProvider, Push->first, Push->second) == 0)
            std::fprintf(stderr, "tvx_server: cannot push %s\n", Push->first.c_str());
        Push = Pushes.erase(Push);
    }
}

int Serve(const SOptions& Options, tvx::CFileLogger& Logger, const sigset_t& StopSignals)
{
    const long lDescriptors = RaiseDescriptorLimit();
    tvx::LogFormatted(&Logger, tvx::ellInformation, "Open descriptor limit: %ld", lDescriptors);
    for (const bool bTcp : {true, false})
    {
        const int iPort = bTcp ? Options.m_iTcpPort : Options.m_iUdpPort;
        std::string Reason;
        if (iPort != 0 && !IsPortFree(Options.m_Listen, iPort, bTcp, Reason))
        {
            std::fprintf(
                stderr,
                "tvx_server: %s port %d on %s is taken (%s); stop what uses it or choose another port\n",
                bTcp ? "TCP" : "UDP", iPort, Options.m_Listen.c_str(), Reason.c_str());
            return 1;
        }
    }

    // The TLS identity before anything listens: never generated during a handshake.
    {
        std::string Error;
        tvx::CTlsServerIdentity& TlsIdentity = tvx::CTlsServerIdentity::GetInstance();
        bool bLoaded;
        if (!Options.m_TlsCertificate.empty())
        {
            bLoaded = TlsIdentity.LoadFiles(Options.m_TlsCertificate, Options.m_TlsKey, Error);
        }
        else
        {
            const size_t nSlash = Options.m_Users.find_last_of('/');
            const std::string Folder = nSlash == std::string::npos ? "." : Options.m_Users.substr(0, nSlash);
            char szHost[256] = {};
            if (gethostname(szHost, sizeof(szHost) - 1) != 0 || szHost[0] == 0)
                std::strcpy(szHost, "localhost");
            bLoaded = TlsIdentity.LoadOrGenerate(Folder.empty() ? "/" : Folder, szHost, Error);
        }
        if (!bLoaded)
        {
            std::fprintf(stderr, "tvx_server: %s\n", Error.c_str());
            return 1;
        }
    }

    // The push settings before the engine starts: its FCM objects read them when they are made.
    if (!Options.m_FcmSettings.empty())
    {
        std::string Error;
        if (!tvx::CFCMSettings::GetInstance().LoadFile(Options.m_FcmSettings, Error))
        {
            std::fprintf(stderr, "tvx_server: %s\n", Error.c_str());
            return 1;
        }
    }

    // The recorder configuration before the engine starts: a refused file stops the program.
    tvx::CMediaRecorderConfiguration Recording;
    if (!Options.m_RecordingSettings.empty())
    {
        std::string Error;
        if (!tvx::CRecordingSettingsFile::Load(Options.m_RecordingSettings, Recording, Error))
        {
            std::fprintf(stderr, "tvx_server: %s\n", Error.c_str());
            return 1;
        }
    }

    // Declared before the engine, which it outlives.
    CServerSubsystemsFactory Factory(Options.m_iPlaybackAgents);
    tvx::SMessagingEngine Engine;
    const tvx::SApplicationIdentity Identity{SERVER_APPLICATION_TYPE, L"TVX Server", L"TVX", SERVER_PLATFORM};
    // The logger is set before the polling threads run, which read it.
    if (tvx::AssembleMessagingEngine(Engine, Identity, Options.m_iPollingThreads, &Factory, &Logger) !=
        Options.m_iPollingThreads)
        std::fprintf(stderr, "tvx_server: fewer polling threads started than asked for\n");
    int iStatus = 0;
    std::string Error;
    int iTcpPort = Options.m_iTcpPort;
    int iUdpPort = Options.m_iUdpPort;
    tvx::CMessagingProtocolManagement::SWebLoginSettings WebLogins;
    WebLogins.m_Realm = Options.m_WebRealm.empty() ? tvx::CWebLogins::DefaultRealm() : Options.m_WebRealm;
    WebLogins.m_bBasicOverPlainHttp = Options.m_bWebBasicOverHttp;
    Engine.m_Manager->SetWebLoginSettings(WebLogins);
    Engine.m_Manager->SetHandshakeTrace(Options.m_bTlsTrace);
    Engine.m_Manager->SetSocialNetwork1ServiceHost(Options.m_SocialNetworkHost);
    // Written before anything connects, then handed to the recorders and histories by the
    // manager's configuration change (which also tests the root folder).
    tvx::CMediaRecorderConfiguration* pStorage = Engine.m_Manager->GetRecordersStorageSettings();
    if (pStorage != nullptr)
    {
        *pStorage = Recording;
        if (!Options.m_Storage.empty())
            tvx::Utf8ToWide(Options.m_Storage.data(), Options.m_Storage.size(), pStorage->m_wsRootDirectory);
        Engine.m_Manager->ScheduleStorageConfigurationChange();
    }
    tvx::CDeviceWebSettings::Set(Options.m_DeviceWeb);
    auto* pWebFrontEnd = dynamic_cast<tvx::CWebFrontEnd*>(Engine.m_Manager->GetWebFrontEndHandlers());
    if (!OfferSoftwareUpdates(Options, *Engine.m_Manager, Error))
    {
        std::fprintf(stderr, "tvx_server: %s\n", Error.c_str());
        iStatus = 1;
    }
    else if (!Options.m_RtspMulticast.empty() &&
             (pWebFrontEnd == nullptr ||
              !pWebFrontEnd->GetRtspMulticast().Configure(Options.m_RtspMulticast)))
    {
        std::fprintf(stderr, "tvx_server: no RTSP server for --rtsp-multicast\n");
        iStatus = 1;
    }
    else if (!tvx::CUsersFile::Load(Options.m_Users, *Engine.m_Manager->GetAccessRights(), Error,
                                    WebLogins.m_Realm))
    {
        std::fprintf(stderr, "tvx_server: %s\n", Error.c_str());
        tvx::LogFormatted(&Logger, tvx::ellError, "Users file refused: %s", Error.c_str());
        iStatus = 1;
    }
    else
    {
        Engine.m_Manager->SetConnectionsProvider(Engine.m_pConnectionsProvider.get());
        if (!Engine.m_Manager->StartServerRole(Engine.m_pConnectionsProvider.get(), Options.m_Listen.c_str(),
                                               &iUdpPort, &iTcpPort))
        {
            std::fprintf(stderr, "tvx_server: cannot listen on %s\n", Options.m_Listen.c_str());
            iStatus = 1;
        }
    }
    if (iStatus == 0)
    {
        tvx::LogFormatted(&Logger, tvx::ellInformation, "Listening on %s, TCP port %d, UDP port %d",
                          Options.m_Listen.c_str(), iTcpPort, iUdpPort);
        std::printf("tvx_server: listening on %s, TCP port %d, UDP port %d\n", Options.m_Listen.c_str(),
                    iTcpPort, iUdpPort);
        std::fflush(stdout);
        if (!Options.m_Ready.empty() && !WriteReadyFile(Options.m_Ready, iTcpPort, iUdpPort))
        {
            std::fprintf(stderr, "tvx_server: cannot write %s\n", Options.m_Ready.c_str());
            iStatus = 1;
        }
    }
    if (iStatus == 0 && !Options.m_SocialNetworkBroadcast.empty() &&
        !Engine.m_Manager->StartSocialNetwork1Broadcast(Engine.m_pConnectionsProvider.get(),
                                                        Options.m_SocialNetwork))
    {
        std::fprintf(stderr, "tvx_server: cannot start the request to %s\n",
                     Options.m_SocialNetworkHost.c_str());
        iStatus = 1;
    }
    if (iStatus == 0)
    {
        // While it waits, the pushes start once their devices are known, and the memory of
        // conversations that ended goes back to the system: the allocator keeps what many strangers'
        // conversations held (tens of kB each) for ever otherwise.
        std::vector<std::pair<std::string, std::string>> Pushes = Options.m_Pushes;
        auto LastTrim = std::chrono::steady_clock::now();
        int iSignal = -1;
        while (iSignal < 0)
        {
            const timespec Wait = Pushes.empty() ? timespec{TRIM_PERIOD_SECONDS, 0} : timespec{0, 200000000};
            iSignal = sigtimedwait(&StopSignals, nullptr, &Wait);
            if (iSignal >= 0)
            {
                break;
            }
            StartPushes(*Engine.m_Manager, Engine.m_pConnectionsProvider.get(), Pushes);
            const auto Now = std::chrono::steady_clock::now();
            if (Now - LastTrim >= std::chrono::seconds(TRIM_PERIOD_SECONDS))
            {
                malloc_trim(0);
                LastTrim = Now;
            }
        }
        tvx::LogFormatted(&Logger, tvx::ellInformation, "Stopping on signal %d", iSignal);
        std::printf("tvx_server: stopping\n");
        std::fflush(stdout);
    }
    // The order of the control's teardown: the manager lets go of everything while the traffic
    // listener and the provider still exist.
    Engine.m_Manager->StopServerRole();
    Engine.m_Manager->ReleaseAllResources();
    Engine.m_Manager = nullptr;
    Engine.m_pTrafficListener.reset();
    Engine.m_pConnectionsProvider.reset();
    return iStatus;
}

} // namespace

int main(int argc, char** argv)
{
    SOptions Options;
    if (const int iBad = ParseOptions(argc, argv, Options); iBad != 0)
        return iBad;
    // The stop signals are taken by sigwait on this thread only: blocked before any engine thread
    // starts, so that every thread inherits the mask.
    sigset_t StopSignals;
    sigemptyset(&StopSignals);
    sigaddset(&StopSignals, SIGINT);
    sigaddset(&StopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &StopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    tvx::CFileLogger Logger(Options.m_iLogLevel);
    std::string Error;
    if (!Logger.Open(Options.m_Log, Error))
    {
        std::fprintf(stderr, "tvx_server: %s\n", Error.c_str());
        return 1;
    }
    Logger.SetSizeLimit(static_cast<uint64_t>(Options.m_iLogMaxMegabytes) << 20,
                        tvx::CFileLogger::DEFAULT_KEPT_FILES);
    tvx::SetProcessLogger(&Logger);
    const int iStatus = Serve(Options, Logger, StopSignals);
    tvx::SetProcessLogger(nullptr);
    return iStatus;
}
