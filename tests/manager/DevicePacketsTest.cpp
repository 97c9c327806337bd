// The device packet forwarders without a device channel: the monitor handlers' calls, and the
// exactly-once completion of a pooled packet shared among monitor sends that a fake chooses.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MutualExclusionLock.h"
#include "manager/monitors/MonitorHandler.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "tests/manager/ManagerTestSupport.h"
#include "tests/manager/RecordingBehavior.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// The monitor sends are chosen by the test: each chosen send adds its pending completion, as the
// contract asks, and is completed later by the test.
class CMonitorsManager : public CTestManager
{
public:
    // One entry is kept per call of the override below, in call order, so a test reads its latest
    // distribution from the back of the list.
    struct SChoice
    {
        int32_t m_iDeviceID;
        int32_t m_iFeature;
        bool m_bCopyPayload;
    };

    // How many sends the next distributions start (a monitor that came while they were chosen).
    void SetSendsToStart(int32_t iCount) { m_iSendsToStart = iCount; }
    std::vector<SChoice> Choices()
    {
        // The list is copied under the lock, so the caller can walk its copy while another
        // distribution appends.
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Choices;
    }

protected:
    // Nothing is sent: the call is recorded, the packet's pending count is raised by the chosen
    // number, and that same number is returned. With 3 chosen, the count rises by 3 and the packet
    // then needs three completions; with 0, the packet is left untouched.
    int32_t SendPacketToDeviceMonitors(CCaptureDeviceChannel*, int32_t iDeviceID,
                                       SBinaryPacketFields* pPacket, int32_t iFeature,
                                       bool bCopyPayload) override
    {
        {
            // This guard ends with its block, so the recording mutex and the packet's own lock are
            // never held together.
            std::lock_guard<std::mutex> Guard(m_Mutex);
            m_Choices.push_back({iDeviceID, iFeature, bCopyPayload});
        }
        for (int32_t i = 0; i < m_iSendsToStart; ++i)
        {
            // The pending count is guarded by the packet's lock because completions may arrive on
            // another thread, as one of the tests below arranges.
            CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
            ++pPacket->m_iPendingSends;
        }
        return m_iSendsToStart;
    }

private:
    std::mutex m_Mutex;
    std::vector<SChoice> m_Choices;
    // It is atomic because the setter and the override use it without m_Mutex. The loop and the
    // return value read it separately, so a test sets it before it distributes and leaves it alone
    // until the call is over.
    std::atomic<int32_t> m_iSendsToStart{0};
};

// Records the values of the status packets (the shared recording behaviour names only devices).
class CValuesBehavior : public CRecordingBehavior
{
public:
    // The values go to this class's own list, then the base records its usual line. Flags 0x1C and
    // 42 minutes for device 3 give "HandleBatteryStatus 3 28 42" here, while Lines() gets
    // "HandleBatteryStatus 3"; without the base call the checks on Lines() would miss the packet.
    void HandleBatteryStatus(const SBatteryStatus& B) override
    {
        Note("HandleBatteryStatus " + std::to_string(B.m_uiDeviceId) + " " + std::to_string(B.m_uiFlags) +
             " " + std::to_string(B.m_uiMinutes));
        CRecordingBehavior::HandleBatteryStatus(B);
    }
    void HandleDevicePacketType51(const SDevicePacketType51Info& I) override
    {
        Note("HandleDevicePacketType51 " + std::to_string(I.m_uiDeviceId) + " " +
             std::to_string(I.m_usValueA) + " " + std::to_string(I.m_usValueB));
        CRecordingBehavior::HandleDevicePacketType51(I);
    }
    void HandleDevicePacketType36(const SDevicePacketType36Info& I) override
    {
        Note("HandleDevicePacketType36 " + std::to_string(I.m_uiDeviceId) + " " +
             std::to_string(I.m_uiValue));
        CRecordingBehavior::HandleDevicePacketType36(I);
    }
    std::vector<std::string> Values()
    {
        std::lock_guard<std::mutex> Guard(m_ValuesMutex);
        return m_Values;
    }

private:
    // The lock is let go on return, so it is not held while the base handler runs.
    void Note(const std::string& sLine)
    {
        std::lock_guard<std::mutex> Guard(m_ValuesMutex);
        m_Values.push_back(sLine);
    }
    std::mutex m_ValuesMutex;
    std::vector<std::string> m_Values;
};

// The tests judge completion by the number of free packets: one less than the pool size while the
// single packet is out, the full size again once it has come back.
class DevicePacketsTest : public ::testing::Test
{
protected:
    static constexpr int32_t POOL_SIZE = 16;

    void SetUp() override
    {
        m_Manager = CStickyPtr<CMonitorsManager>(new AutoDeleteThreadObjectImpl<CMonitorsManager>());
        // The size is set ahead of Start, and the tests count on 16 free packets whenever none is
        // out.
        m_Manager->SetPacketPoolSize(POOL_SIZE);
        m_Manager->Start();
        m_Behavior = CStickyPtr<CValuesBehavior>(new AutoDeleteThreadObjectImpl<CValuesBehavior>());
        // The fixture keeps its own pointer to the handler, because the tests read the recorded
        // lines back from it after the distribution.
        m_Manager->AddMonitorHandler(m_Behavior.Get());
    }
    void TearDown() override { m_Manager->ReleaseAllResources(); }

    // A fatal gtest assertion cannot be used in a function that returns a value, so a null packet
    // is only reported here and handed on. The callers therefore check the result with ASSERT_NE
    // before they use it.
    SBinaryPacketFields* Allocate(EBinaryPacketType eType, uint32_t uiDevice)
    {
        SBinaryPacketFields* pPacket = m_Manager->AllocateBinaryPacket(eType);
        EXPECT_NE(pPacket, nullptr);
        if (pPacket != nullptr)
            pPacket->m_uiDeviceId = uiDevice;
        return pPacket;
    }
    int Free() { return m_Manager->GetFreeBinaryPackets(); }

    CStickyPtr<CMonitorsManager> m_Manager;
    CStickyPtr<CValuesBehavior> m_Behavior;
};

TEST_F(DevicePacketsTest, WithoutMonitorsThePacketCompletesOnceWithResultZero)
{
    SBinaryPacketFields* pPacket = Allocate(ebptSignalQuality, 5);
    ASSERT_NE(pPacket, nullptr);
    pPacket->m_bySignalQuality = 17;
    ASSERT_EQ(Free(), POOL_SIZE - 1);
    EXPECT_TRUE(m_Manager->DistributeSignalQualityPacket(pPacket, true));
    EXPECT_EQ(Free(), POOL_SIZE);
    // The packet is already back in the pool here. Its fields can still be read for the outcome
    // because nothing allocates a packet in between.
    EXPECT_EQ(pPacket->m_iLastSendResult, 0);
    EXPECT_FALSE(pPacket->m_bInTransit);
    // A late report of a send that never was changes nothing.
    EXPECT_FALSE(pPacket->HandleDataTransport(nullptr, 0, 0));
    EXPECT_EQ(Free(), POOL_SIZE);
    EXPECT_EQ(m_Behavior->Lines(), std::vector<std::string>({"HandleSignalQuality 5 17"}));
}

// More sends chosen than monitors counted before (a monitor came in between): the packet stays
// out until the last send completes, and goes back once.
TEST_F(DevicePacketsTest, ThePacketReturnsAfterTheLastChosenSendOnly)
{
    // One send is the plain case; three show that the first and second completions do not bring
    // the packet back.
    for (const int32_t iSends : {1, 3})
    {
        m_Manager->SetSendsToStart(iSends);
        SBinaryPacketFields* pPacket = Allocate(ebptDeviceReport43, 8);
        ASSERT_NE(pPacket, nullptr);
        EXPECT_TRUE(m_Manager->DistributeDevicePacketType43(8, pPacket, true));
        // The sends complete on another thread, one after the other.
        for (int32_t i = 0; i < iSends; ++i)
        {
            // With three sends the pool stands at 15 before each completion and reaches 16 only
            // after the third.
            EXPECT_EQ(Free(), POOL_SIZE - 1) << iSends << " sends, " << i << " done";
            EXPECT_TRUE(pPacket->m_bInTransit);
            std::thread Sender([pPacket] { pPacket->HandleDataTransport(pPacket->m_pPacketStart, 0, 0); });
            // Joining inside the loop finishes one completion before the next check, so the
            // expected counts do not depend on thread timing.
            Sender.join();
        }
        EXPECT_EQ(Free(), POOL_SIZE) << iSends;
        // One completion more than was started is refused, and the free count must not move past
        // the pool size.
        EXPECT_FALSE(pPacket->HandleDataTransport(nullptr, 0, 0));
        EXPECT_EQ(Free(), POOL_SIZE) << iSends;
    }
}

TEST_F(DevicePacketsTest, EachForwarderBroadcastsAndForwardsWithItsFeature)
{
    struct SCase
    {
        EBinaryPacketType m_eType;
        int32_t m_iFeature;
        std::string m_sLine;
    };
    // Features 23 and 24 each occur twice, so the feature alone does not tell the forwarders
    // apart; the expected handler line does.
    const SCase Cases[] = {
        {ebptSignalQuality, 24, "HandleSignalQuality 3 9"},
        {ebptSatellitesCount, 23, "HandleGPSSatellitesCount 3 11"},
        {ebptBatteryStatus, 26, "HandleBatteryStatus 3"},
        {ebptDeviceReport36, 24, "HandleDevicePacketType36 3"},
        {ebptDeviceReport43, 23, "HandleDevicePacketType43 3"},
        {ebptDeviceReport51, 30, "HandleDevicePacketType51 3"},
    };
    for (const SCase& Case : Cases)
    {
        SBinaryPacketFields* pPacket = Allocate(Case.m_eType, 3);
        ASSERT_NE(pPacket, nullptr);
        // This is set on each packet, but only the signal quality line shows it, as the 9 in
        // "HandleSignalQuality 3 9".
        pPacket->m_bySignalQuality = 9;
        SBatteryStatus Battery;
        Battery.m_uiDeviceId = 3;
        Battery.m_uiFlags = 0x1C;
        Battery.m_uiMinutes = 42;
        SDevicePacketType36Info Info36;
        Info36.m_uiDeviceId = 3;
        Info36.m_uiValue = 77;
        SDevicePacketType51Info Info51;
        Info51.m_uiDeviceId = 3;
        Info51.m_usValueA = 4;
        Info51.m_usValueB = 5;
        switch (Case.m_eType)
        {
            // This forwarder gets no device number besides the packet, so the 3 in its line comes
            // from the field that Allocate filled. The others take the device as an argument or
            // inside their record.
            case ebptSignalQuality:
                m_Manager->DistributeSignalQualityPacket(pPacket, true);
                break;
            case ebptSatellitesCount:
                m_Manager->DistributeSatellitesCountPacket(3, 11, pPacket, true);
                break;
            case ebptBatteryStatus:
                m_Manager->DistributeBatteryStatusPacket(Battery, pPacket, true);
                break;
            case ebptDeviceReport36:
                m_Manager->DistributeDevicePacketType36(Info36, pPacket, true);
                break;
            case ebptDeviceReport43:
                m_Manager->DistributeDevicePacketType43(3, pPacket, true);
                break;
            // The table leaves only ebptDeviceReport51 for this branch; a new row of another type
            // needs its own case.
            default:
                m_Manager->DistributeDevicePacketType51(Info51, pPacket, true);
                break;
        }
        // The check has to be fatal, since back() on an empty vector is undefined.
        ASSERT_FALSE(m_Manager->Choices().empty());
        EXPECT_EQ(m_Manager->Choices().back().m_iDeviceID, 3);
        EXPECT_EQ(m_Manager->Choices().back().m_iFeature, Case.m_iFeature) << Case.m_sLine;
        EXPECT_TRUE(m_Manager->Choices().back().m_bCopyPayload);
        ASSERT_FALSE(m_Behavior->Lines().empty());
        EXPECT_EQ(m_Behavior->Lines().back(), Case.m_sLine);
        // No sends were chosen in this test, so each packet is back before the next one is taken.
        EXPECT_EQ(Free(), POOL_SIZE) << Case.m_sLine;
    }
    // Three of the six handlers note values, and they appear in table order. The battery flags
    // 0x1C are printed in decimal, as 28.
    EXPECT_EQ(m_Behavior->Values(),
              std::vector<std::string>({"HandleBatteryStatus 3 28 42", "HandleDevicePacketType36 3 77",
                                        "HandleDevicePacketType51 3 4 5"}));
}

TEST_F(DevicePacketsTest, APacketForAnUnknownDeviceCompletesOnceWithMinusOne)
{
    SBinaryPacketFields* pPacket = Allocate(ebptRequest65, 12);
    ASSERT_NE(pPacket, nullptr);
    // The result is true although no device was reached: the packet was taken over and completed,
    // and the failure shows only in its send result.
    EXPECT_TRUE(m_Manager->ForwardPacketToDevice(pPacket));
    EXPECT_EQ(pPacket->m_iLastSendResult, -1);
    EXPECT_EQ(Free(), POOL_SIZE);
}

TEST_F(DevicePacketsTest, APacketThatCannotBeBuiltIsLeftWithTheCaller)
{
    SBinaryPacketFields* pPacket = Allocate(ebptRequest65, 12);
    ASSERT_NE(pPacket, nullptr);
    // More identifiers than a packet may carry.
    pPacket->m_IdentifierList.assign(MAX_PACKET_IDENTIFIERS + 1, 1);
    // False means that the packet was not taken over. It stays out of the pool, at 15 free, until
    // the caller returns it, and no completion does that for the caller.
    EXPECT_FALSE(m_Manager->ForwardPacketToDevice(pPacket));
    EXPECT_EQ(Free(), POOL_SIZE - 1);
    pPacket->ReturnToPool();
    EXPECT_EQ(Free(), POOL_SIZE);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
