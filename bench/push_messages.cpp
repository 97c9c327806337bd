// FCM data messages per second over one XMPP stream, from the Python fake FCM connection server's
// side (tests/peers/fcm_server_peer.py --bench: it counts the data messages of each stream and says
// when it has them all): our XMPP client (the engine's TLS 1.0 client, AES128-SHA, the server's
// certificate checked against a test CA) connects, authenticates, binds and sends N messages, beside
// "openssl s_client -tls1 -cipher AES128-SHA:@SECLEVEL=0" writing the same stanzas (stream headers,
// SASL, bind and the N messages) from a file to the same fake, in the same run. Each round times one
// whole stream of each, from the start of the connection to the fake's count; the two take turns.
// Goal: at least 0.8 times the anchor's messages per second (the median of the rounds' ratios).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/JsonObjectPtr.h"
#include "foundation/SimpleThread.h"
#include "push/FCMXMPPClient.h"
#include "security/TlsCertificateCheck.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

#include "OutsideProcesses.h"

namespace
{

using namespace tvx;
using Clock = std::chrono::steady_clock;

constexpr double GOAL_RATIO = 0.8;
constexpr int MESSAGES = 20000;
constexpr int ROUNDS = 5;
constexpr char KEY[] = "bench-server-key";

class CPollingThread : public CSimpleThread
{
public:
    explicit CPollingThread(CSocketTrafficListener& Listener)
        : m_Listener(Listener)
    {
    }
    volatile bool m_bRun = true;

protected:
    int ThreadMain(int) override
    {
        while (m_bRun)
            m_Listener.Wait(20);
        return 0;
    }

private:
    CSocketTrafficListener& m_Listener;
};

// The fake, and the lines it prints.
class CFake
{
public:
    bool Start(const std::string& Dir)
    {
        const std::string Command = "echo PID $$; exec timeout 900 python3 " TVX_SOURCE_DIR
                                    "/tests/peers/fcm_server_peer.py --bench " +
                                    std::to_string(MESSAGES) + " --connections 1000 --key-text " + KEY +
                                    " --timeout 120 --cert " + Dir + "/server.pem --key " + Dir +
                                    "/server.key --log " + Dir + "/fake.log </dev/null 2>" + Dir +
                                    "/fake.err";
        m_pOutput = popen(Command.c_str(), "r");
        for (std::string Line; m_pOutput != nullptr && !(Line = ReadLine()).empty();)
        {
            if (Line.rfind("PID ", 0) == 0)
                m_iPid = atoi(Line.c_str() + 4);
            if (Line.rfind("port ", 0) == 0)
            {
                m_iPort = atoi(Line.c_str() + 5);
                return true;
            }
        }
        return false;
    }
    std::string ReadLine()
    {
        char szLine[256];
        return m_pOutput != nullptr && fgets(szLine, sizeof(szLine), m_pOutput) != nullptr ? szLine : "";
    }
    // Waits for the fake's count of one whole stream.
    bool WaitReceived()
    {
        const std::string Line = ReadLine();
        if (Line.rfind("received ", 0) == 0)
            return true;
        std::printf("the fake said: %s\n", Line.empty() ? "(nothing: it ended)" : Line.c_str());
        return false;
    }
    ~CFake()
    {
        if (m_iPid > 0)
            kill(m_iPid, SIGTERM);
        if (m_pOutput != nullptr)
            pclose(m_pOutput);
    }
    int m_iPort = 0;

private:
    FILE* m_pOutput = nullptr;
    int m_iPid = 0;
};

std::string MessageData(int i)
{
    CJSONObjectPtr Data = CJSONObjectPtr::Create();
    Data.SetMemberUtf8(L"data", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=");
    Data.SetMemberUtf8(L"n", std::to_string(i));
    std::string Text;
    Data.ToUtf8Text(Text);
    return Text;
}

// The stanzas our client writes for the stream, as one file for s_client.
bool WriteAnchorFile(const std::string& Path, const std::string& Prefix)
{
    std::string Plain = std::string(1, '\0') + "1234567@fcm.test" + std::string(1, '\0') + KEY;
    std::string Auth;
    Base64EncodeToString(Plain.data(), Plain.size(), Auth);
    const std::string Header = "<stream:stream to=\"fcm.test\" version=\"1.0\" xmlns=\"jabber:client\" "
                               "xmlns:stream=\"http://etherx.jabber.org/streams\">";
    std::string Text =
        Header + "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">" + Auth + "</auth>" +
        Header +
        "<iq type=\"set\" id=\"bind_1\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"></bind></iq>";
    for (int i = 1; i <= MESSAGES; ++i)
    {
        CJSONObjectPtr Message = CJSONObjectPtr::Create();
        CJSONObjectPtr Data;
        const std::string DataText = MessageData(i);
        Data.FromUtf8Text(DataText.data(), DataText.size());
        Message.SetMemberUtf8(L"to", "bench-device-token");
        Message.SetMemberUtf8(L"message_id", Prefix + std::to_string(i));
        Message.SetMember(L"data", Data);
        std::string Json;
        Message.ToUtf8Text(Json);
        std::string Escaped;
        for (const char c : Json)
            Escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
        Text += "<message id=\"\"><gcm xmlns=\"google:mobile:data\">" + Escaped + "</gcm></message> ";
    }
    // As our client ends its stream; s_client then reads until the fake closes.
    Text += "</stream:stream>";
    std::ofstream File(Path, std::ios::binary);
    File << Text;
    return bool(File);
}

// One stream of ours; its seconds, or a negative value when it failed.
double RunOurs(CSocketConnectionsProvider& Provider, CFake& Fake, CTlsCertificateCheck& Check)
{
    std::vector<CJSONObjectPtr> Data(MESSAGES);
    for (int i = 0; i < MESSAGES; ++i)
    {
        const std::string Text = MessageData(i + 1);
        Data[i].FromUtf8Text(Text.data(), Text.size());
    }
    CFCMXMPPClient Client;
    Client.SetServer("localhost", Fake.m_iPort, "fcm.test");
    Client.SetApplication("app", 1234567, KEY);
    Client.SetCertificateCheck(&Check);
    const auto Start = Clock::now();
    if (!Client.Connect(&Provider))
        return -1;
    const auto Limit = Start + std::chrono::seconds(120);
    while (Client.GetState() != efcsReady && Clock::now() < Limit)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    for (int i = 0; i < MESSAGES && Clock::now() < Limit;)
    {
        // A full send queue refuses the message: it is offered again once the queue drains a little.
        if (Client.EnqueueDeviceMessage("bench-device-token", CJSONObjectPtr(), Data[i]))
            ++i;
        else
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const bool bReceived = Fake.WaitReceived();
    const double dSeconds = std::chrono::duration<double>(Clock::now() - Start).count();
    Client.Disconnect();
    return bReceived ? dSeconds : -1;
}

double RunAnchor(CFake& Fake, const std::string& Dir)
{
    const auto Start = Clock::now();
    const std::string Command =
        "timeout 120 openssl s_client -tls1 -cipher 'AES128-SHA:@SECLEVEL=0' -no_etm -ign_eof "
        "-verify_return_error -CAfile " +
        Dir + "/ca.pem -verify_hostname localhost -connect 127.0.0.1:" + std::to_string(Fake.m_iPort) +
        " < " + Dir + "/anchor.txt >/dev/null 2>&1 &";
    if (std::system(Command.c_str()) != 0)
        return -1;
    const bool bReceived = Fake.WaitReceived();
    return bReceived ? std::chrono::duration<double>(Clock::now() - Start).count() : -1;
}

bool Run(const std::string& sCommand)
{
    return std::system((sCommand + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace

int main()
{
    if (!bench::HasProgram("openssl") || !bench::HasProgram("python3"))
    {
        std::printf("openssl or python3 is not installed: no measurement\n");
        return 0;
    }
    char szFolder[] = "/tmp/tvx-bench-push-XXXXXX";
    if (mkdtemp(szFolder) == nullptr)
        return 1;
    const std::string d = szFolder;
    if (!Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
             "/ca.pem -subj /CN=TvxBenchCA -days 2") ||
        !Run("openssl req -newkey rsa:2048 -nodes -keyout " + d + "/server.key -out " + d +
             "/server.csr -subj /CN=localhost -addext subjectAltName=DNS:localhost") ||
        !Run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
             "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -copy_extensions copy"))
    {
        std::printf("cannot make the certificates\n");
        return 1;
    }
    std::vector<double> Ratios;
    double dOurs = 0;
    double dTheirs = 0;
    {
        CFake Fake;
        if (!Fake.Start(d))
        {
            std::printf("the fake FCM server did not start\n");
            return 1;
        }
        CSocketTrafficListener Listener;
        CSocketConnectionsProvider Provider;
        Provider.SetTrafficListener(&Listener);
        CPollingThread Thread(Listener);
        Thread.StartThread("TVX Bench Polling", 0);
        CTlsCertificateCheck Check;
        Check.SetRootsFile(d + "/ca.pem");
        {
            CFCMXMPPClient Probe;
            if (!WriteAnchorFile(d + "/anchor.txt", Probe.GetMessageIdPrefix()))
                return 1;
        }
        for (int iRound = 0; iRound < ROUNDS; ++iRound)
        {
            const double dOur = RunOurs(Provider, Fake, Check);
            const double dTheir = RunAnchor(Fake, d);
            if (dOur <= 0 || dTheir <= 0)
            {
                std::printf("round %d failed: ours %.3f s, s_client %.3f s\n", iRound + 1, dOur, dTheir);
                break;
            }
            dOurs += dOur;
            dTheirs += dTheir;
            Ratios.push_back(dTheir / dOur);
            std::printf("round %d: ours %.3f s (%.0f/s), s_client %.3f s (%.0f/s)\n", iRound + 1, dOur,
                        MESSAGES / dOur, dTheir, MESSAGES / dTheir);
        }
        Thread.m_bRun = false;
        Thread.WaitForExit(10000);
        Provider.SetTrafficListener(nullptr);
    }
    if (Ratios.empty())
    {
        std::printf("what the fake wrote is kept in %s\n", d.c_str());
        return 1;
    }
    std::filesystem::remove_all(d);
    std::sort(Ratios.begin(), Ratios.end());
    const double dRatio = Ratios[Ratios.size() / 2];
    std::printf(
        "FCM data messages over one TLS 1.0 XMPP stream to the Python fake, %d per stream, %zu rounds:\n",
        MESSAGES, Ratios.size());
    std::printf("ours:     %.0f messages per second\n", MESSAGES * Ratios.size() / dOurs);
    std::printf("s_client: %.0f messages per second\n", MESSAGES * Ratios.size() / dTheirs);
    std::printf("median ratio %.2fx (goal at least %.2fx): %s\n", dRatio, GOAL_RATIO,
                dRatio >= GOAL_RATIO ? "met" : "MISSED");
    return 0;
}
