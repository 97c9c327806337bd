// What the manager's tests that run several engines inside a network namespace of their own share:
// the report of the child's steps (one fact a line, "FAIL" on each fault) and one engine on
// loopback sockets (a manager on the real clock with a packet pool of the size given, a recording
// logger and one polling thread over its own traffic listener), started and torn down with its
// pool checked.
//
// Threads: the child's steps thread; each engine's polling thread is its own.
#pragma once

#include <string>

#include "foundation/StickyPtr.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/manager/ManagerTestSupport.h"
#include "tests/manager/PeerTestSupport.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{

struct SSteps
{
    std::string m_Text;
    bool Check(bool bCondition, const std::string& What)
    {
        m_Text += (bCondition ? "ok " : "FAIL ") + What + "\n";
        return bCondition;
    }
};

struct SEngine
{
    CSocketTrafficListener m_Listener;
    CSingleAddressProvider m_Provider;
    CManagerHolder m_Manager;
    CStickyPtr<CRecordingLogger> m_pLogger{new CRecordingLoggerObject(0)};
};

// The manager made, given its pool, configured by Configure (before it starts), started with the
// logger and its polling thread.
template <class F>
void StartEngine(SEngine& Engine, int32_t iPoolSize, SSteps& Out, F&& Configure)
{
    Engine.m_Provider.SetTrafficListener(&Engine.m_Listener);
    Engine.m_Manager = MakeTestManager(false);
    Engine.m_Manager->SetPacketPoolSize(iPoolSize);
    Configure(*Engine.m_Manager);
    Engine.m_Manager->Start();
    Engine.m_Manager->SetLogger(Engine.m_pLogger.Get());
    Out.Check(Engine.m_Manager->StartPollingThreads(&Engine.m_Listener, 1) == 1, "polling thread");
}

inline void StartEngine(SEngine& Engine, int32_t iPoolSize, SSteps& Out)
{
    StartEngine(Engine, iPoolSize, Out, [](CMessagingProtocolManagement&) {});
}

// Releases the manager's resources; its pool must then hold every packet again.
inline void StopEngine(SEngine& Engine, int32_t iPoolSize, SSteps& Out)
{
    Engine.m_Manager->ReleaseAllResources();
    Out.Check(Engine.m_Manager->GetFreeBinaryPackets() == iPoolSize, "every pool packet is back");
    Engine.m_Manager->SetLogger(nullptr);
    Engine.m_Provider.SetTrafficListener(nullptr);
}

} // namespace tvx::test
