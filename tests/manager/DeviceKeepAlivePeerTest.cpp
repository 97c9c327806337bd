// A device's silence on its TCP conversation to the server role, against the scripted peer
// (tests/peers/scripted_peer.py, written from the byte layouts): the engine's "Test Message" gets the
// peer's "Test Message Received", whose arrival clears the conversation's receive-idle count that
// would otherwise end the conversation at the disconnection time. The upkeep passes are run by the
// test on a clock that never advances, so the count moves only when the test says.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "foundation/MutualExclusionLock.h"
#include "manager/network/ConnectionsSet.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/MaintenanceMessage.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/manager/ManagerTestSupport.h"
#include "tests/manager/PeerTestSupport.h"
#include "tests/manager/ScriptedPeerRun.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

constexpr int UPKEEP_PASSES = 3;

TEST(DeviceKeepAlivePeerTest, ATestMessageIsAnsweredAndTheAnswerClearsTheReceiveIdleCount)
{
    if (!HasProgram("python3"))
        GTEST_SKIP() << "python3 is not installed";
    CSocketTrafficListener Listener;
    CSingleAddressProvider Provider;
    Provider.SetTrafficListener(&Listener);
    CManagerHolder Manager = MakeTestManager(true);
    Manager->SetPacketPoolSize(64);
    Manager->Start();
    ASSERT_EQ(1, Manager->StartPollingThreads(&Listener, 1));
    int iUdpPort = 0;
    int iTcpPort = 0;
    ASSERT_TRUE(Manager->StartServerRole(&Provider, "127.0.0.1", &iUdpPort, &iTcpPort));
    // The datagram port bound is the one accepted conversations are told.
    EXPECT_NE(0, iUdpPort);
    EXPECT_EQ(iUdpPort, Manager->GetUdpPortNumber());
    CTemporaryDirectory Folder;
    const std::string Release = Folder.Narrow("release");
    {
        // The peer says who it is, then stays silent until the test lets it go.
        CScriptedPeerRun Peer(
            "--tcp-connect 127.0.0.1:" + std::to_string(iTcpPort),
            "send " +
                MaintenanceXml("Node Attributes",
                               "<tvx:ApplicationName>Scripted Device</tvx:ApplicationName>") +
                "\nawait MaintenanceMessage Type=\"Node Attributes\"\nwait-file '" + Release + "'\n");
        CStickyPtr<CMessagingConnectionContext> Context;
        ASSERT_TRUE(Eventually([&] { return Manager->GetConnectionsSet()->GetCount() == 1; }))
            << Peer.Output();
        Manager->GetConnectionsSet()->FindContextById(Manager->GetConnectionsSet()->GetLastNumber(), Context);
        ASSERT_TRUE(Context);
        // Read under the lock the polling thread writes it under.
        const auto IdleTicks = [&]
        {
            CMutualExclusionLock Lock(Context->GetProcessingLock(), INFINITE_TIMEOUT);
            return Context->GetTcpReceiveIdleTicks();
        };
        // The peer's "Node Attributes" was taken: the engine answered it with its own.
        ASSERT_TRUE(Eventually(
            [&] { return Context->GetPeerCapabilities().m_ApplicationName == L"Scripted Device"; }));
        for (int i = 0; i < UPKEEP_PASSES; ++i)
            Context->ProcessConnection();
        ASSERT_EQ(UPKEEP_PASSES, IdleTicks());
        {
            CMutualExclusionLock Lock(Context->GetProcessingLock(), INFINITE_TIMEOUT);
            SMaintenanceMessage Question;
            Question.m_emntType = emntTestMessage;
            ASSERT_TRUE(Context->SendXmlMessage(Question, 0));
        }
        EXPECT_TRUE(Eventually([&] { return IdleTicks() == 0; })) << "no answer came back";
        std::ofstream(Release.c_str()) << "go\n";
        EXPECT_TRUE(Peer.Finish()) << Peer.Output();
        EXPECT_NE(std::string::npos, Peer.Output().find("got MaintenanceMessage Test Message"))
            << Peer.Output();
    }
    Manager->ReleaseAllResources();
    EXPECT_EQ(64, Manager->GetFreeBinaryPackets());
    Provider.SetTrafficListener(nullptr);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
