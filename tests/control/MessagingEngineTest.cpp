/*
 * Assembles a messaging engine around a factory that counts the subsystems requested from it, then
 * checks the wiring, the identity passed through and the number of threads. The engine lives in an
 * inner scope, so the last check sees the process after its teardown.
 */
#include <atomic>
#include <gtest/gtest.h>

#include "control/MessagingEngine.h"
#include "control/ProductSubsystemsFactory.h"
#include "manager/monitors/MonitorHandlersVector.h"
#include "tests/control/ControlTestSupport.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx
{

namespace TVX_FILE_LOCAL
{

// The product's objects, counting what the manager asked for.
class CCountingFactory : public CProductSubsystemsFactory
{
public:
    IMediaRecordersCollection* CreateMediaRecordersCollection() override
    {
        // Counts the request, then delegates, so the manager still works with the real product
        // object.
        ++m_iRecorders;
        return CProductSubsystemsFactory::CreateMediaRecordersCollection();
    }
    IFCMConnection* CreateFCMConnection(IFCMAppCallback* pCallback) override
    {
        ++m_iPush;
        return CProductSubsystemsFactory::CreateFCMConnection(pCallback);
    }
    std::atomic<int> m_iRecorders{0};
    std::atomic<int> m_iPush{0};
};

TEST(MessagingEngineTest, TheAssemblyStartsTheManagerWithTheGivenIdentityAndFactory)
{
    // Taken before anything is assembled, so later checks are relative: a baseline of 1 means 3
    // while the engine runs.
    const int iThreads = test::CountThreads();
    CCountingFactory Factory;
    {
        // Declared after Factory and in its own scope, so it is destroyed first and the factory
        // pointer stays valid throughout its life.
        SMessagingEngine Engine;
        const SApplicationIdentity Identity{32, L"TVX Server", L"TVX", 7};
        EXPECT_EQ(2, AssembleMessagingEngine(Engine, Identity, 2, &Factory));
        // ASSERT rather than EXPECT, because the checks below dereference these pointers.
        ASSERT_TRUE(Engine.m_Manager);
        ASSERT_TRUE(Engine.m_pConnectionsProvider);
        ASSERT_TRUE(Engine.m_pTrafficListener);
        EXPECT_EQ(Engine.m_pTrafficListener.get(), Engine.m_pConnectionsProvider->GetTrafficListener());
        EXPECT_EQ(1, Factory.m_iRecorders.load());
        EXPECT_EQ(1, Factory.m_iPush.load());
        EXPECT_EQ(32, Engine.m_Manager->GetApplicationType());
        EXPECT_EQ(L"TVX Server", Engine.m_Manager->GetApplicationName());
        EXPECT_EQ(7, Engine.m_Manager->GetPlatform());
        EXPECT_EQ(CMessagingProtocolManagement::VERSION_NUMBER,
                  Engine.m_Manager->GetApplicationVersionNumber());
        // The recorders collection is on: it is the first monitor handler.
        EXPECT_EQ(1, Engine.m_Manager->GetRecordersHandlerIndex());
        EXPECT_EQ(iThreads + 2, test::CountThreads());
        Engine.m_Manager->SetConnectionsProvider(Engine.m_pConnectionsProvider.get());
        Engine.m_Manager->ReleaseAllResources();
    }
    // At most the baseline, not exactly it, so a thread that was already running may end
    // meanwhile.
    EXPECT_LE(test::WaitForThreadCount(iThreads), iThreads);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
