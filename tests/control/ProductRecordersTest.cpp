// The engine assembled with the product's factory runs the real recorders collection: it records
// remote devices, a Start Recording the manager executes makes a recorder its status shows, a Stop
// Recording ends it, and the shutdown lets go of the manager and the collection (no cycle is left
// for the leak check).
#include <gtest/gtest.h>

#include "control/MessagingEngine.h"
#include "recording/MediaRecordersCollection.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CommandTypeTable.h"
#include "records/RecordingsList.h"
#include "tests/control/ControlTestSupport.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx
{

TEST(ProductRecordersTest, TheAssemblyRecordsThroughTheRealCollection)
{
    const int iThreads = test::CountThreads();
    {
        SMessagingEngine Engine;
        const SApplicationIdentity Identity{32, L"TVX Server", L"TVX", 7};
        EXPECT_EQ(1, AssembleMessagingEngine(Engine, Identity, 1, nullptr));
        auto* pRecorders =
            dynamic_cast<CMediaRecordersCollection*>(Engine.m_Manager->GetRecordersCollection());
        ASSERT_NE(pRecorders, nullptr);
        EXPECT_TRUE(pRecorders->GetMonitorFlag());

        SCaptureDeviceCommand Command;
        Command.m_ectType = ectStartRecording;
        Command.m_iDeviceID = 17;
        Command.m_iVideoChannel = 0;
        Engine.m_Manager->ExecuteLocalStorageCommand(Command, nullptr);
        SRecordingsList Status;
        pRecorders->GetStatus(Status);
        ASSERT_EQ(Status.m_Recordings.size(), 1u);
        EXPECT_EQ(Status.m_Recordings[0].m_iDeviceID, 17);
        EXPECT_TRUE(Status.m_Recordings[0].m_bManual);

        Command.m_ectType = ectStopRecording;
        Command.m_iIndex = Status.m_Recordings[0].m_iIdentifier;
        Engine.m_Manager->ExecuteLocalStorageCommand(Command, nullptr);
        pRecorders->GetStatus(Status);
        EXPECT_TRUE(Status.m_Recordings.empty());

        Engine.m_Manager->SetConnectionsProvider(Engine.m_pConnectionsProvider.get());
        Engine.m_Manager->ReleaseAllResources();
    }
    EXPECT_LE(test::WaitForThreadCount(iThreads), iThreads);
}

} // namespace tvx
