// The fan-out lanes: every monitor's send of every packet runs exactly once and in the order the
// packets were handed over (one or more a frame), large frames are spread over the lanes and not
// run on the caller, a small frame waits behind a busy lane for that lane's monitors only, and once
// stopped everything runs on the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "manager/monitors/MonitorFanOutLanes.h"
#include "protocol/packets/BinaryPacketFields.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// What the run function saw: each monitor's packets in the order it got them, and the threads
// that ran each packet's shares; Frame(i) is the run of packets from the i-th on.
class CRecordedSends
{
public:
    explicit CRecordedSends(size_t uPackets)
    {
        for (size_t i = 0; i < uPackets; ++i)
        {
            m_Packets.push_back(std::make_unique<SBinaryPacketFields>());
            m_Raw.push_back(m_Packets.back().get());
            m_Index[m_Packets.back().get()] = i;
        }
    }
    SBinaryPacketFields* Packet(size_t uIndex) { return m_Packets[uIndex].get(); }
    SBinaryPacketFields* const* Frame(size_t uFirst) { return &m_Raw[uFirst]; }
    CMonitorFanOutLanes::FRunShare Recorder()
    {
        return [this](SBinaryPacketFields* const* ppPackets, size_t uPackets, const int32_t* piMonitors,
                      size_t uCount)
        {
            {
                std::lock_guard<std::mutex> Lock(m_Lock);
                for (size_t i = 0; i < uCount; ++i)
                    for (size_t j = 0; j < uPackets; ++j)
                        m_Received[piMonitors[i]].push_back(m_Index.at(ppPackets[j]));
                for (size_t j = 0; j < uPackets; ++j)
                    m_Threads[m_Index.at(ppPackets[j])].insert(std::this_thread::get_id());
            }
            m_Changed.notify_all();
        };
    }
    // Waits until the monitor got exactly these packets; false when it has not within a minute (a
    // guard against a hang, not a measure of speed).
    bool AwaitReceived(int32_t iMonitor, const std::vector<size_t>& Packets)
    {
        std::unique_lock<std::mutex> Lock(m_Lock);
        return m_Changed.wait_for(Lock, std::chrono::minutes(1),
                                  [&] { return m_Received[iMonitor] == Packets; });
    }
    std::map<int32_t, std::vector<size_t>> Received()
    {
        std::lock_guard<std::mutex> Lock(m_Lock);
        return m_Received;
    }
    size_t Threads(size_t uPacket)
    {
        std::lock_guard<std::mutex> Lock(m_Lock);
        return m_Threads[uPacket].size();
    }
    bool RanOn(size_t uPacket, std::thread::id Thread)
    {
        std::lock_guard<std::mutex> Lock(m_Lock);
        return m_Threads[uPacket].count(Thread) != 0;
    }
    bool RanOnlyOn(size_t uPacket, std::thread::id Thread)
    {
        std::lock_guard<std::mutex> Lock(m_Lock);
        return m_Threads[uPacket] == std::set<std::thread::id>{Thread};
    }

private:
    std::vector<std::unique_ptr<SBinaryPacketFields>> m_Packets;
    std::vector<SBinaryPacketFields*> m_Raw;
    std::map<const SBinaryPacketFields*, size_t> m_Index;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::map<int32_t, std::vector<size_t>> m_Received;
    std::map<size_t, std::set<std::thread::id>> m_Threads;
};

std::vector<int32_t> Monitors(int32_t iFirst, int32_t iCount)
{
    std::vector<int32_t> Ids;
    for (int32_t i = 0; i < iCount; ++i)
        Ids.push_back(iFirst + i);
    return Ids;
}

TEST(MonitorFanOutLanesTest, EveryMonitorGetsEveryPacketOnceInOrder)
{
    const int32_t LARGE = static_cast<int32_t>(CMonitorFanOutLanes::SPREAD_MONITORS) + 44;
    // Large and small frames mixed, the small ones to a part of the large ones' monitors (some
    // on busy lanes, some not), and frames with no monitor at all; frame i holds 1 + i % 3 packets.
    const std::vector<std::vector<int32_t>> Frames = {
        Monitors(1, LARGE), Monitors(1, 5),     Monitors(1, LARGE), Monitors(1, LARGE), Monitors(3, 40),
        Monitors(1, 0),     Monitors(1, LARGE), Monitors(2, 7),     Monitors(1, LARGE), Monitors(1, 1)};
    for (const int iLanes : {0, 1, 3, CMonitorFanOutLanes::MAX_LANES})
    {
        SCOPED_TRACE(iLanes);
        // Many rounds, so that the small frames meet the lanes busy and idle.
        std::map<int32_t, std::vector<size_t>> Expected;
        constexpr int ROUNDS = 20;
        CRecordedSends Rounds(Frames.size() * 3 * ROUNDS);
        CMonitorFanOutLanes RoundLanes(iLanes, Rounds.Recorder());
        EXPECT_EQ(iLanes, RoundLanes.GetLaneCount());
        size_t uNext = 0;
        for (int iRound = 0; iRound < ROUNDS; ++iRound)
        {
            for (size_t i = 0; i < Frames.size(); ++i)
            {
                const size_t uPackets = 1 + i % 3;
                RoundLanes.Distribute(Rounds.Frame(uNext), uPackets, Frames[i].data(), Frames[i].size());
                for (const int32_t iMonitor : Frames[i])
                    for (size_t j = 0; j < uPackets; ++j)
                        Expected[iMonitor].push_back(uNext + j);
                uNext += uPackets;
            }
        }
        // Stop runs what the lanes still hold.
        RoundLanes.Stop();
        EXPECT_EQ(Expected, Rounds.Received());
        // A large packet is spread over every lane, and runs on the caller only without lanes.
        EXPECT_EQ(static_cast<size_t>(std::max(iLanes, 1)), Rounds.Threads(0));
        EXPECT_EQ(iLanes == 0, Rounds.RanOn(0, std::this_thread::get_id()));
        EXPECT_EQ(iLanes > 0, RoundLanes.AreLanesStarted());
    }
}

TEST(MonitorFanOutLanesTest, SmallPacketWaitsBehindABusyLaneOnlyForItsMonitors)
{
    // Monitor m belongs to lane m % lanes. The lane of monitor 1 holds the large packet 0 until the
    // test lets it go; a small packet 1 to a monitor of every lane (two of the held lane's) then
    // reaches every other lane's monitor while the held lane's have neither packet.
    for (const int iLanes : {2, 3, CMonitorFanOutLanes::MAX_LANES})
    {
        SCOPED_TRACE(iLanes);
        CRecordedSends Sends(2);
        std::mutex GateLock;
        std::condition_variable Gate;
        bool bOpen = false;
        const std::thread::id Caller = std::this_thread::get_id();
        CMonitorFanOutLanes::FRunShare Record = Sends.Recorder();
        CMonitorFanOutLanes Lanes(
            iLanes,
            [&](SBinaryPacketFields* const* ppPackets, size_t uPackets, const int32_t* piMonitors,
                size_t uCount)
            {
                if (std::this_thread::get_id() != Caller && ppPackets[0] == Sends.Packet(0) &&
                    std::find(piMonitors, piMonitors + uCount, 1) != piMonitors + uCount)
                {
                    std::unique_lock<std::mutex> Lock(GateLock);
                    Gate.wait(Lock, [&] { return bOpen; });
                }
                Record(ppPackets, uPackets, piMonitors, uCount);
            });
        const std::vector<int32_t> Large =
            Monitors(1, static_cast<int32_t>(CMonitorFanOutLanes::SPREAD_MONITORS));
        Lanes.Distribute(Sends.Frame(0), 1, Large.data(), Large.size());
        const std::vector<int32_t> Small = Monitors(1, iLanes + 1);
        Lanes.Distribute(Sends.Frame(1), 1, Small.data(), Small.size());
        for (const int32_t iMonitor : Small)
        {
            if (iMonitor % iLanes != 1)
            {
                EXPECT_TRUE(Sends.AwaitReceived(iMonitor, {0, 1})) << iMonitor;
            }
        }
        // Every other lane's monitor has both packets; the held lane's have neither yet.
        std::map<int32_t, std::vector<size_t>> Received = Sends.Received();
        EXPECT_TRUE(Received[1].empty());
        EXPECT_TRUE(Received[iLanes + 1].empty());
        {
            std::lock_guard<std::mutex> Lock(GateLock);
            bOpen = true;
        }
        Gate.notify_all();
        Lanes.Stop();
        Received = Sends.Received();
        for (const int32_t iMonitor : Small)
            EXPECT_EQ((std::vector<size_t>{0, 1}), Received[iMonitor]) << iMonitor;
        EXPECT_EQ(Large.size(), Received.size());
    }
}

TEST(MonitorFanOutLanesTest, AfterStopEverythingRunsOnTheCaller)
{
    CRecordedSends Sends(1);
    CMonitorFanOutLanes Lanes(2, Sends.Recorder());
    Lanes.Stop();
    const std::vector<int32_t> Large =
        Monitors(1, static_cast<int32_t>(CMonitorFanOutLanes::SPREAD_MONITORS) * 2);
    Lanes.Distribute(Sends.Frame(0), 1, Large.data(), Large.size());
    EXPECT_TRUE(Sends.RanOnlyOn(0, std::this_thread::get_id()));
    EXPECT_EQ(Large.size(), Sends.Received().size());
    EXPECT_FALSE(Lanes.AreLanesStarted());
}

TEST(MonitorFanOutLanesTest, LanesLeaveHalfTheCores)
{
    struct SCase
    {
        unsigned m_uCores;
        int m_iLanes;
    };
    for (const SCase& Case :
         {SCase{0, 0}, SCase{1, 0}, SCase{2, 1}, SCase{8, 4}, SCase{64, CMonitorFanOutLanes::MAX_LANES}})
        EXPECT_EQ(Case.m_iLanes, CMonitorFanOutLanes::LanesForCores(Case.m_uCores)) << Case.m_uCores;
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
