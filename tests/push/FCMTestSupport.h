// What the push tests share: a test CA with a certificate for "localhost", the fake FCM connection
// server (tests/peers/fcm_server_peer.py) as a child process with the events it logged, the
// engine's socket provider with a polling thread, and a recorder of the manager's callbacks.
//
// Threads: the fixture's thread; the recorder is called on the polling thread.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/JsonObjectPtr.h"
#include "foundation/SimpleThread.h"
#include "manager/seams/FCMAppCallback.h"
#include "tests/foundation/Eventually.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/security/OpensslTool.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{

// A CA and a server certificate under it for the service domain "fcm.test" and "localhost", in the
// directory.
inline void MakeTestCertificates(const std::string& Dir)
{
    RunOpenssl("req -x509 -newkey rsa:2048 -nodes -keyout " + Dir + "/ca.key -out " + Dir +
               "/ca.pem -subj /CN=TvxFcmTestCA -days 2");
    RunOpenssl("req -newkey rsa:2048 -nodes -keyout " + Dir + "/server.key -out " + Dir +
               "/server.csr -subj /CN=fcm.test -addext subjectAltName=DNS:fcm.test,DNS:localhost");
    RunOpenssl("x509 -req -in " + Dir + "/server.csr -CA " + Dir + "/ca.pem -CAkey " + Dir +
               "/ca.key -CAcreateserial -out " + Dir + "/server.pem -days 2 -copy_extensions copy");
}

// The fake connection server, bounded by its own --timeout and by timeout(1) as a backstop beyond it.
class CFakeFcmServer
{
public:
    CFakeFcmServer() = default;
    CFakeFcmServer(const CFakeFcmServer&) = delete;
    CFakeFcmServer& operator=(const CFakeFcmServer&) = delete;
    ~CFakeFcmServer() { Stop(); }

    bool Start(const std::string& Dir, const std::string& Options)
    {
        m_Log = Dir + "/fake-" + std::to_string(++s_iRuns) + ".log";
        const std::string Command = "echo PID $$; exec timeout 400 python3 " TVX_SOURCE_DIR
                                    "/tests/peers/fcm_server_peer.py --cert " +
                                    Dir + "/server.pem --key " + Dir + "/server.key --log " + m_Log + " " +
                                    Options + " </dev/null 2>&1";
        m_pOutput = popen(Command.c_str(), "r");
        char szLine[1024];
        while (m_pOutput != nullptr && fgets(szLine, sizeof(szLine), m_pOutput) != nullptr)
        {
            const std::string Line = szLine;
            m_Output += Line;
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
    // Waits for the fake to end by itself (it serves a fixed number of connections).
    std::string Finish()
    {
        if (m_pOutput != nullptr)
        {
            char szLine[1024];
            while (fgets(szLine, sizeof(szLine), m_pOutput) != nullptr)
                m_Output += szLine;
            pclose(m_pOutput);
            m_pOutput = nullptr;
        }
        return m_Output;
    }
    void Stop()
    {
        if (m_pOutput != nullptr && m_iPid > 0)
            kill(m_iPid, SIGTERM);
        Finish();
    }
    // Reads the next line the fake printed (blocking, bounded by the fake's own time-out).
    std::string ReadLine()
    {
        char szLine[1024];
        if (m_pOutput == nullptr || fgets(szLine, sizeof(szLine), m_pOutput) == nullptr)
            return "";
        m_Output += szLine;
        return szLine;
    }

    struct SEvent
    {
        int m_iConnection = 0;
        std::string m_Event;
        CJSONObjectPtr m_Fields;
    };
    std::vector<SEvent> Events() const
    {
        std::vector<SEvent> Events;
        std::ifstream File(m_Log);
        for (std::string Line; std::getline(File, Line);)
        {
            SEvent Event;
            if (!Event.m_Fields.FromUtf8Text(Line.data(), Line.size()))
                continue;
            Event.m_Fields.GetMemberUtf8(L"event", Event.m_Event);
            std::string Connection;
            CJSONObjectPtr Number = Event.m_Fields.GetMember(L"conn");
            std::wstring Text;
            Number.ToText(Text);
            Event.m_iConnection = std::stoi(Text.empty() ? L"0" : Text);
            Events.push_back(Event);
        }
        return Events;
    }
    std::vector<SEvent> EventsOf(const std::string& Name) const
    {
        std::vector<SEvent> Selected;
        for (const SEvent& Event : Events())
            if (Event.m_Event == Name)
                Selected.push_back(Event);
        return Selected;
    }
    // The downstream messages the fake received, as their JSON objects.
    std::vector<CJSONObjectPtr> Messages() const
    {
        std::vector<CJSONObjectPtr> Messages;
        for (const SEvent& Event : EventsOf("message"))
            Messages.push_back(Event.m_Fields.GetMember(L"json"));
        return Messages;
    }
    // Lets a draining stream close.
    void AllowClose() const { std::ofstream(m_Log + ".close") << "\n"; }

    int m_iPort = 0;

private:
    static inline int s_iRuns = 0;
    FILE* m_pOutput = nullptr;
    int m_iPid = 0;
    std::string m_Log;
    std::string m_Output;
};

inline std::string Member(const CJSONObjectPtr& Object, const wchar_t* wszName)
{
    std::string Value;
    Object.GetMemberUtf8(wszName, Value);
    return Value;
}

// The engine's polling: each pass waits on the listener for at most 20 ms.
class CPushPollingThread : public CSimpleThread
{
public:
    explicit CPushPollingThread(CSocketTrafficListener& Listener)
        : m_Listener(Listener)
    {
    }
    std::atomic<bool> m_bRun{true};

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

// The socket provider with its polling thread, started and stopped with the object.
struct SPushNetwork
{
    SPushNetwork()
    {
        m_Provider.SetTrafficListener(&m_Listener);
        m_Thread.StartThread("TVX Push Polling", 0);
    }
    ~SPushNetwork()
    {
        m_Thread.m_bRun = false;
        m_Thread.WaitForExit(10000);
        m_Provider.SetTrafficListener(nullptr);
    }
    CSocketTrafficListener m_Listener;
    CSocketConnectionsProvider m_Provider;
    CPushPollingThread m_Thread{m_Listener};
};

class CRecordingAppCallback : public IFCMAppCallback
{
public:
    struct SCall
    {
        std::string m_Kind; // "message" or "unreachable"
        std::string m_Application;
        std::string m_Token;
        std::string m_Data;
    };
    void HandleFCMMessageFromDevice(const std::string& Application, const std::string& Token,
                                    CJSONObjectPtr& Message) override
    {
        std::string Text;
        Message.ToUtf8Text(Text);
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Calls.push_back({"message", Application, Token, Text});
    }
    void HandleFCMDeviceUnreachable(const std::string& Application, const std::string& Token) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Calls.push_back({"unreachable", Application, Token, ""});
    }
    std::vector<SCall> Calls()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Calls;
    }

private:
    std::mutex m_Mutex;
    std::vector<SCall> m_Calls;
};

} // namespace tvx::test
