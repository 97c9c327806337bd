/*
 * Checks how a CMonitorHandlersVector numbers its handlers, sends to one or to all of them, and
 * ends their lifetimes. The early tests register recording handlers, send, and compare the text
 * lines each one kept. The later ones clear the vector while a broadcast is still walking its
 * list: from inside a handler, from another thread, from nested broadcasts and from a thread that
 * is ending. They share one technique, a counter that handlers raise in their destructors, so that
 * a lost or doubled release shows as a wrong number. The handlers are reference counted; one
 * handed straight to AddHandler lives on the vector's reference alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MediaPacketDescriptor.h"
#include "foundation/StickyPtr.h"
#include "manager/monitors/MonitorHandlersVector.h"
#include "tests/manager/AtThreadEnd.h"
#include "tests/manager/RecordingBehavior.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CRecordingBehavior;
using test::CRecordingBehaviorObject;

// Wraps the single expected line in a vector, so a comparison with Lines() covers the whole
// recording and also fails on an extra call.
std::vector<std::string> One(const std::string& Line)
{
    return {Line};
}

TEST(MonitorHandlersVectorTest, IndexesCountRegistrationsAndAClearDoesNotRestartThem)
{
    CMonitorHandlersVector Vector;
    // Each CStickyPtr holds a reference of its own, so the handlers outlive the Clear below, which
    // gives up the vector's references.
    CStickyPtr<CRecordingBehavior> A(new CRecordingBehaviorObject());
    CStickyPtr<CRecordingBehavior> B(new CRecordingBehaviorObject());
    CStickyPtr<CRecordingBehavior> C(new CRecordingBehaviorObject());
    EXPECT_EQ(1, Vector.AddHandler(A.Get()));
    EXPECT_EQ(2, Vector.AddHandler(B.Get()));
    Vector.Clear();
    // The list is empty again at this point, yet C gets 3, not 1: the number continues from the
    // registrations before the clear.
    EXPECT_EQ(3, Vector.AddHandler(C.Get()));
    // A null handler is refused with 0 and uses up no number, which is why the last index is still
    // 3 afterwards.
    EXPECT_EQ(0, Vector.AddHandler(nullptr));
    EXPECT_EQ(3, Vector.GetLastIndex());
}

TEST(MonitorHandlersVectorTest, MonitorMessageToOneHandlerOrToAll)
{
    CMonitorHandlersVector Vector;
    CStickyPtr<CRecordingBehavior> A(new CRecordingBehaviorObject());
    CStickyPtr<CRecordingBehavior> B(new CRecordingBehaviorObject());
    Vector.AddHandler(A.Get());
    Vector.AddHandler(B.Get());
    SMonitorMessage Message;
    Message.m_emmtType = emmtDeviceDisconnection;
    Message.m_iDeviceID = 4;

    // Index 2 names B, so A must stay empty and the result is true.
    EXPECT_TRUE(Vector.SendMonitorMessage(2, Message));
    EXPECT_TRUE(A->Lines().empty());
    EXPECT_EQ(One("HandleDeviceDisconnection 4"), B->Lines());

    // With two handlers registered, 0, 3 and -1 name nobody. The message then goes to all handlers
    // and the result is false, so false here means "not addressed to one handler", not "not
    // delivered".
    for (int32_t iIndex : {0, 3, -1})
    {
        // Emptied each round, so that the single expected line can only come from this round's
        // send.
        A->ClearLines();
        B->ClearLines();
        EXPECT_FALSE(Vector.SendMonitorMessage(iIndex, Message)) << iIndex;
        EXPECT_EQ(One("HandleDeviceDisconnection 4"), A->Lines()) << iIndex;
        EXPECT_EQ(One("HandleDeviceDisconnection 4"), B->Lines()) << iIndex;
    }
}

TEST(MonitorHandlersVectorTest, AddressedPacketsNeedAKeptIndex)
{
    CMonitorHandlersVector Vector;
    CStickyPtr<CRecordingBehavior> A(new CRecordingBehaviorObject());
    CStickyPtr<CRecordingBehavior> B(new CRecordingBehaviorObject());
    Vector.AddHandler(A.Get());
    Vector.AddHandler(B.Get());
    SBinaryPacketFields Packet;
    Packet.m_bptPacketType = ebptChannelRates;

    // Unlike SendMonitorMessage, these three sends do not fall back to all handlers: an index that
    // names nobody delivers nothing, as the empty recordings below confirm.
    for (int32_t iIndex : {0, 3, -2})
    {
        EXPECT_FALSE(Vector.SendPlaybackPacket(&Packet, iIndex)) << iIndex;
        EXPECT_FALSE(Vector.SendPlaybackLocation(&Packet, iIndex)) << iIndex;
        EXPECT_FALSE(Vector.SendDevicePacket(iIndex, &Packet)) << iIndex;
    }
    EXPECT_TRUE(A->Lines().empty());
    EXPECT_TRUE(B->Lines().empty());

    // The same packet goes through three sends and arrives by three different handler methods.
    // Index 1 reaches A, index 2 reaches B, and B's lines also show the order of its two calls.
    EXPECT_TRUE(Vector.SendPlaybackPacket(&Packet, 1));
    EXPECT_TRUE(Vector.SendPlaybackLocation(&Packet, 2));
    EXPECT_TRUE(Vector.SendDevicePacket(2, &Packet));
    EXPECT_EQ(One("HandlePlaybackPacket 34"), A->Lines());
    EXPECT_EQ((std::vector<std::string>{"HandlePlaybackLocation 34", "HandleChannelRatesPacket 34"}),
              B->Lines());
}

// After a clear the first position holds the handler registered third: an index must keep naming
// its own handler, not whichever one now stands where it once stood.
TEST(MonitorHandlersVectorTest, AnIndexNeverReachesAnotherHandlerAfterAClear)
{
    CMonitorHandlersVector Vector;
    CStickyPtr<CRecordingBehavior> A(new CRecordingBehaviorObject());
    CStickyPtr<CRecordingBehavior> B(new CRecordingBehaviorObject());
    CStickyPtr<CRecordingBehavior> C(new CRecordingBehaviorObject());
    Vector.AddHandler(A.Get());
    Vector.AddHandler(B.Get());
    Vector.Clear();
    // An ASSERT, because the sends below prove nothing unless C really has number 3 while standing
    // first in the list.
    ASSERT_EQ(3, Vector.AddHandler(C.Get()));
    SBinaryPacketFields Packet;
    Packet.m_bptPacketType = ebptChannelRates;

    // Index 1 belonged to A, which the clear removed. A lookup by position alone would find C
    // here, so C's empty recording is the real check.
    EXPECT_FALSE(Vector.SendPlaybackPacket(&Packet, 1));
    EXPECT_FALSE(Vector.SendPlaybackLocation(&Packet, 1));
    EXPECT_FALSE(Vector.SendDevicePacket(1, &Packet));
    EXPECT_TRUE(C->Lines().empty());

    EXPECT_TRUE(Vector.SendDevicePacket(3, &Packet));
    EXPECT_EQ(One("HandleChannelRatesPacket 34"), C->Lines());
    EXPECT_TRUE(A->Lines().empty());
}

TEST(MonitorHandlersVectorTest, EveryBroadcastReachesEveryHandlerInOrder)
{
    CMonitorHandlersVector Vector;
    std::vector<CStickyPtr<CRecordingBehavior>> Handlers;
    for (int i = 0; i < 3; ++i)
    {
        Handlers.emplace_back(new CRecordingBehaviorObject());
        Vector.AddHandler(Handlers.back().Get());
    }
    // The arguments carry different device numbers, so a broadcast that passed on the wrong object
    // would show in the recorded line. Media also has a sequence number and Recordings has two
    // entries, giving "5 77" and "5 2".
    CCaptureDeviceConfiguration Configuration;
    Configuration.m_iDeviceID = 1;
    CCaptureDeviceStatus Status;
    Status.m_iDeviceID = 2;
    CCaptureDeviceRules Rules;
    Rules.m_iDeviceID = 3;
    CCaptureDeviceStatusExtension Extension;
    Extension.m_iDeviceID = 4;
    SMediaPacketDescriptor Media;
    Media.m_uiDeviceId = 5;
    Media.m_uiSequenceNumber = 77;
    SLocationInfo Location;
    Location.m_uiDeviceId = 6;
    SCaptureDeviceEvent Event;
    Event.m_iDeviceID = 7;
    SSignalQualityInfo Quality{8, 200};
    SBatteryStatus Battery;
    Battery.m_uiDeviceId = 9;
    SRecordingsList Recordings;
    Recordings.m_Recordings.resize(2);
    SDevicePacketType36Info Info36;
    Info36.m_uiDeviceId = 10;
    SDevicePacketType51Info Info51;
    Info51.m_uiDeviceId = 11;
    SBinaryPacketFields Packet;
    Packet.m_bptPacketType = ebptChannelRates;

    // Pairs each broadcast with the line it must leave in every handler. Some arrive under another
    // name: an error message comes in through HandleTextMessage with a 0 in front, and the packet
    // for monitors through the method for its packet type. The lambdas capture by reference, so
    // the arguments above must stay alive until the loop below has run them.
    const std::vector<std::pair<std::function<void()>, std::string>> Broadcasts = {
        {[&] { Vector.BroadcastDeviceInformation(Configuration); }, "HandleDeviceInformation 1"},
        {[&] { Vector.BroadcastDeviceStatus(Status); }, "AcceptDeviceStatus 2"},
        {[&] { Vector.BroadcastDeviceRules(Rules); }, "AcceptDeviceRules 3"},
        {[&] { Vector.BroadcastDeviceStatusExtension(Extension); }, "AcceptDeviceStatusExtension 4"},
        {[&] { Vector.BroadcastMediaPacket(Media); }, "HandleMediaPacket 5 77"},
        {[&] { Vector.BroadcastLocationUpdate(Location); }, "HandleLocationUpdate 6"},
        {[&] { Vector.BroadcastDeviceEvent(Event); }, "HandleDeviceEvent 7"},
        {[&] { Vector.BroadcastSignalQuality(Quality); }, "HandleSignalQuality 8 200"},
        {[&] { Vector.BroadcastGPSSatellitesCount(12, 9); }, "HandleGPSSatellitesCount 12 9"},
        {[&] { Vector.BroadcastBatteryStatus(Battery); }, "HandleBatteryStatus 9"},
        {[&] { Vector.BroadcastRemoteRecordingStatus(5, Recordings); }, "HandleRemoteRecordingStatus 5 2"},
        {[&] { Vector.BroadcastLocalRecordingStatus(Recordings); }, "HandleLocalRecordingStatus 2"},
        {[&] { Vector.BroadcastDevicePacketType31(13, -4); }, "HandleDevicePacketType31 13 -4"},
        {[&] { Vector.BroadcastDevicePacketType36(Info36); }, "HandleDevicePacketType36 10"},
        {[&] { Vector.BroadcastErrorMessage(L"bad"); }, "HandleTextMessage 0 bad"},
        {[&] { Vector.BroadcastDeviceAccessLevel(14, 6); }, "HandleDeviceAccessLevel 14 6"},
        {[&] { Vector.BroadcastDevicePacketType43(15); }, "HandleDevicePacketType43 15"},
        {[&] { Vector.BroadcastDevicePacketType51(Info51); }, "HandleDevicePacketType51 11"},
        {[&] { Vector.BroadcastDevicePacketForMonitor(&Packet); }, "HandleChannelRatesPacket 34"},
        {[&] { Vector.BroadcastDownloadInfo(16, L"http://x/"); }, "HandleDownloadInfo 16 http://x/"},
    };
    std::vector<std::string> Expected;
    for (const auto& Broadcast : Broadcasts)
    {
        Broadcast.first();
        Expected.push_back(Broadcast.second);
    }
    // Comparing the full lists catches a missing, repeated or reordered call within one handler.
    // It says nothing about which handler was called first.
    for (auto& Handler : Handlers)
        EXPECT_EQ(Expected, Handler->Lines());
}

TEST(MonitorHandlersVectorTest, BroadcastOnAnEmptyVectorDoesNothing)
{
    CMonitorHandlersVector Vector;
    Vector.BroadcastDevicePacketType43(1);
    SMonitorMessage Message;
    // Index 0 takes the path to all handlers, which must cope with there being none.
    EXPECT_FALSE(Vector.SendMonitorMessage(0, Message));
    // The snapshot is dereferenced before anything was ever registered, so an empty vector must
    // still hand out a list and not null.
    EXPECT_EQ(0u, Vector.GetSnapshot()->size());
}

TEST(MonitorHandlersVectorTest, ClearReleasesEachHandlerOnce)
{
    std::atomic<int> iDestroyed{0};
    CMonitorHandlersVector Vector;
    CStickyPtr<CRecordingBehavior> Kept(new CRecordingBehaviorObject(&iDestroyed));
    Vector.AddHandler(Kept.Get());
    // No pointer to this handler is kept, so the vector's reference is its last and the Clear
    // below must destroy it, while Kept survives: one destroyed, not two.
    Vector.AddHandler(new CRecordingBehaviorObject(&iDestroyed));
    Vector.Clear();
    EXPECT_EQ(1, iDestroyed.load());
    // The vector holds no reference any more: this one is the last.
    EXPECT_EQ(2, Kept->AddRef());
    // Undoes the AddRef above, leaving the one reference that Kept gives up when it is set to
    // null.
    EXPECT_EQ(1, Kept->Release());
    // Clearing a second time must not release Kept's handler again; that would destroy it while
    // Kept still points to it.
    Vector.Clear();
    Kept = nullptr;
    EXPECT_EQ(2, iDestroyed.load());
}

// A handler that clears the vector from inside a broadcast: the broadcast goes on to the others,
// and every handler is let go once, after the walk.
class CClearingBehavior : public CRecordingBehavior
{
public:
    CClearingBehavior(CMonitorHandlersVector& Vector, std::atomic<int>* piDestroyed)
        : CRecordingBehavior(piDestroyed)
        , m_Vector(Vector)
    {
    }
    // Records the call first, then clears. The member m_Vector is read once more after Clear, so
    // this object has to be alive although the vector has already dropped it; the walk in progress
    // must keep it so.
    void HandleDevicePacketType43(int32_t iDevice) override
    {
        CRecordingBehavior::HandleDevicePacketType43(iDevice);
        m_Vector.Clear();
        // Goes through registration on the cleared vector during the walk; a null handler adds
        // nothing, so the vector stays empty.
        m_Vector.AddHandler(nullptr);
    }

private:
    CMonitorHandlersVector& m_Vector;
};

TEST(MonitorHandlersVectorTest, AHandlerMayClearTheVectorDuringABroadcast)
{
    std::atomic<int> iDestroyed{0};
    CMonitorHandlersVector Vector;
    CRecordingBehavior* pLast = new CRecordingBehaviorObject(&iDestroyed);
    // Registered first, so that the clear happens before the walk gets to pLast. A walk that
    // followed the new, empty list would never call pLast.
    Vector.AddHandler(new AutoDeleteThreadObjectImpl<CClearingBehavior>(Vector, &iDestroyed));
    Vector.AddHandler(pLast);
    CStickyPtr<CRecordingBehavior> Watch(pLast);
    Vector.BroadcastDevicePacketType43(9);
    EXPECT_EQ(One("HandleDevicePacketType43 9"), Watch->Lines());
    // Once the broadcast has returned, the clearing handler has lost its last reference and is
    // gone. pLast is still held by Watch and follows when that is set to null.
    EXPECT_EQ(1, iDestroyed.load());
    Watch = nullptr;
    EXPECT_EQ(2, iDestroyed.load());
}

// Holds each broadcast of packet type 43 until the test lets that device number go.
class CHoldingBehavior : public CRecordingBehavior
{
public:
    using CRecordingBehavior::CRecordingBehavior;
    // Waits until m_iLetGo has reached the device number: LetGo(1) frees broadcast 1 but leaves
    // broadcast 2 waiting, since 1 < 2. The wait gives up the mutex, so a second broadcast can
    // enter and LetGo can take the lock meanwhile.
    void HandleDevicePacketType43(int32_t iDevice) override
    {
        std::unique_lock<std::mutex> Lock(m_Mutex);
        ++m_iInside;
        m_Changed.notify_all();
        m_Changed.wait(Lock, [&] { return m_iLetGo >= iDevice; });
    }
    // m_iInside counts entries and does not go down, so a broadcast that entered before this call
    // is not missed.
    void WaitInside(int iCount)
    {
        std::unique_lock<std::mutex> Lock(m_Mutex);
        m_Changed.wait(Lock, [&] { return m_iInside >= iCount; });
    }
    void LetGo(int iDevice)
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        m_iLetGo = iDevice;
        // Notified while the lock is still held. The broadcast this frees may drop the last
        // reference to the handler as soon as it gets the mutex, so no member may be used after
        // the unlock.
        m_Changed.notify_all();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    int m_iInside = 0;
    int m_iLetGo = 0;
};

// A clear while broadcasts run on other threads lets the handlers go only when the last of those
// broadcasts has ended, and then exactly once.
TEST(MonitorHandlersVectorTest, AClearedHandlerOutlivesTheBroadcastsUnderWay)
{
    std::atomic<int> iDestroyed{0};
    CMonitorHandlersVector Vector;
    auto* pHolding = new AutoDeleteThreadObjectImpl<CHoldingBehavior>(&iDestroyed);
    CStickyPtr<CHoldingBehavior> Control(pHolding);
    Vector.AddHandler(pHolding);
    std::thread First([&] { Vector.BroadcastDevicePacketType43(1); });
    // Each wait makes sure that its broadcast is already inside the handler. Without them the
    // Clear below could run first, and a broadcast would find an empty list and test nothing.
    pHolding->WaitInside(1);
    std::thread Second([&] { Vector.BroadcastDevicePacketType43(2); });
    pHolding->WaitInside(2);
    // The raw pointer counts as no reference. It stays valid only while a held broadcast keeps the
    // old list, so it must not be used after LetGo(2).
    CHoldingBehavior* pRaw = Control.Get();
    Control = nullptr; // only the vector's list keeps it now
    Vector.Clear();
    EXPECT_EQ(0, iDestroyed.load());
    pRaw->LetGo(1);
    First.join();
    EXPECT_EQ(0, iDestroyed.load()); // the second broadcast still calls it
    pRaw->LetGo(2);
    Second.join();
    EXPECT_EQ(1, iDestroyed.load());
    Vector.BroadcastDevicePacketType43(3); // the new list is empty
    EXPECT_EQ(1, iDestroyed.load());
}

// Counts what it receives: broadcasts carry increasing numbers, so a handler that missed one after
// its first sees a gap.
class CSequenceBehavior : public CMonitorBehaviorBase
{
public:
    explicit CSequenceBehavior(std::atomic<int>* piDestroyed)
        : m_piDestroyed(piDestroyed)
    {
    }
    ~CSequenceBehavior() override { ++*m_piDestroyed; }
    void HandleDevicePacketType43(int32_t iSequence) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        // Zero stands for "nothing received yet", so the numbers must start at 1. A handler whose
        // first call brings 41 expects 42 next; 43, or 41 again, counts as a gap. Starting late is
        // not a gap.
        if (m_iFirst == 0)
            m_iFirst = iSequence;
        else if (iSequence != m_iLast + 1)
            ++m_iGaps;
        m_iLast = iSequence;
        // A separate load and store is enough because writers hold m_Mutex; the atomic is for the
        // test, which reads the count without the lock.
        m_iReceived.store(m_iReceived.load() + 1);
    }
    int Gaps()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_iGaps;
    }
    std::atomic<int> m_iReceived{0};

private:
    std::atomic<int>* m_piDestroyed;
    std::mutex m_Mutex;
    int32_t m_iFirst = 0;
    int32_t m_iLast = 0;
    int m_iGaps = 0;
};

TEST(MonitorHandlersVectorTest, RegistrationWhileAPollingThreadBroadcasts)
{
    constexpr int HANDLERS = 200;
    std::atomic<int> iDestroyed{0};
    std::vector<CSequenceBehavior*> Handlers;
    {
        // The inner block ends the vector before the test gives up its own references, so the last
        // Release calls can show that the vector left none behind.
        CMonitorHandlersVector Vector;
        std::atomic<bool> bRegistered{false};
        std::thread Polling(
            [&]
            {
                // Goes on until every handler was registered and has had one broadcast since.
                int32_t iSequence = 0;
                bool bLastRound = false;
                while (!bLastRound)
                {
                    // Read before the broadcast, not after. If it is true here, all handlers were
                    // registered before the broadcast below starts, so that one reaches the last
                    // of them too; read afterwards, the loop could end with a handler that got
                    // nothing.
                    bLastRound = bRegistered.load();
                    Vector.BroadcastDevicePacketType43(++iSequence);
                    SMonitorMessage Message;
                    Message.m_emmtType = emmtDeviceDisconnection;
                    // The index runs from 0 to 201 while handlers are numbered 1 to 200. So it
                    // meets kept numbers, numbers not registered yet, and 0 and 201, which name no
                    // handler.
                    Vector.SendMonitorMessage(iSequence % (HANDLERS + 2), Message);
                }
            });
        for (int i = 0; i < HANDLERS; ++i)
        {
            CSequenceBehavior* pHandler = new AutoDeleteThreadObjectImpl<CSequenceBehavior>(&iDestroyed);
            // The test's own reference, taken before the vector gets the handler, keeps the counts
            // readable after the polling thread has ended.
            pHandler->AddRef();
            Handlers.push_back(pHandler);
            EXPECT_EQ(i + 1, Vector.AddHandler(pHandler));
        }
        bRegistered = true;
        Polling.join();
        for (CSequenceBehavior* pHandler : Handlers)
        {
            EXPECT_GE(pHandler->m_iReceived.load(), 1);
            EXPECT_EQ(0, pHandler->Gaps());
        }
        Vector.Clear();
        EXPECT_EQ(0, iDestroyed.load());
    }
    // Each Release must return 0: the test's reference was the last one left.
    for (CSequenceBehavior* pHandler : Handlers)
        EXPECT_EQ(0, pHandler->Release());
    EXPECT_EQ(HANDLERS, iDestroyed.load());
}

// Broadcasts from inside broadcasts, deeper than a thread has marks for: the deeper walks hold the
// list themselves, and a clear at the bottom lets the handler go only when the outermost ends.
class CDeepeningBehavior : public CRecordingBehavior
{
public:
    CDeepeningBehavior(CMonitorHandlersVector& Vector, std::atomic<int>* piDestroyed)
        : CRecordingBehavior(piDestroyed)
        , m_Vector(Vector)
    {
    }
    void HandleDevicePacketType43(int32_t iDepth) override
    {
        m_iCalls.store(m_iCalls.load() + 1);
        // The first call has depth 1 and each level broadcasts one deeper, so the calls nest to
        // depth 12, where the vector is cleared with all twelve walks still open. The member
        // writes that follow on the way out need the handler alive at each level.
        if (iDepth < 12)
            m_Vector.BroadcastDevicePacketType43(iDepth + 1);
        else
            m_Vector.Clear();
        // Still alive at every level on the way out.
        m_iDeepestSeen.store(std::max(m_iDeepestSeen.load(), iDepth));
    }
    std::atomic<int> m_iCalls{0};
    std::atomic<int> m_iDeepestSeen{0};

private:
    CMonitorHandlersVector& m_Vector;
};

TEST(MonitorHandlersVectorTest, BroadcastsNestedDeeperThanTheMarksKeepTheirList)
{
    std::atomic<int> iDestroyed{0};
    CMonitorHandlersVector Vector;
    auto* pHandler = new AutoDeleteThreadObjectImpl<CDeepeningBehavior>(Vector, &iDestroyed);
    std::atomic<int> iCalls{0};
    struct SWatch : CRecordingBehavior
    {
        SWatch(std::atomic<int>* piDestroyed, std::atomic<int>& iCalls, CDeepeningBehavior* pDeep)
            : CRecordingBehavior(piDestroyed)
            , m_iCalls(iCalls)
            , m_pDeep(pDeep)
        {
        }
        // Copies the first handler's call count. The innermost walk gets here first, when that
        // count is already 12, and the outer walks then store 12 again; a smaller result would
        // mean that this handler ran before the nesting was finished.
        void HandleDevicePacketType43(int32_t) override { m_iCalls = m_pDeep->m_iCalls.load(); }
        // Refers to a variable of the test, because both handlers are destroyed before the test
        // reads the result.
        std::atomic<int>& m_iCalls;
        CDeepeningBehavior* m_pDeep;
    };
    Vector.AddHandler(pHandler);
    Vector.AddHandler(new AutoDeleteThreadObjectImpl<SWatch>(&iDestroyed, iCalls, pHandler));
    Vector.BroadcastDevicePacketType43(1);
    // Each level reached the second handler after the first one's deeper walks had ended.
    EXPECT_EQ(12, iCalls.load());
    EXPECT_EQ(2, iDestroyed.load());
    // The vector has been empty since the clear at depth 12, so this calls nobody and destroys
    // nothing further.
    Vector.BroadcastDevicePacketType43(1);
    EXPECT_EQ(2, iDestroyed.load());
}

// A broadcast made while its thread ends, after the thread's reader marks are gone, still reaches
// every handler (on a list it holds), and the handlers are still let go once.
TEST(MonitorHandlersVectorTest, ABroadcastWhileItsThreadEndsReachesEveryHandler)
{
    std::atomic<int> iDestroyed{0};
    CMonitorHandlersVector Vector;
    auto* pFirst = new CRecordingBehaviorObject(&iDestroyed);
    auto* pSecond = new CRecordingBehaviorObject(&iDestroyed);
    CStickyPtr<CRecordingBehavior> First(pFirst);
    CStickyPtr<CRecordingBehavior> Second(pSecond);
    Vector.AddHandler(pFirst);
    Vector.AddHandler(pSecond);
    std::thread Thread(
        [&]
        {
            // Built before the thread's marks, so destroyed after them.
            thread_local test::SAtThreadEnd AtEnd;
            // Captures the vector by reference, which holds because the test joins the thread, and
            // with it the end of its thread-local objects, before its own locals go.
            AtEnd.m_Function = [&]
            {
                SMediaPacketDescriptor Packet;
                Packet.m_uiDeviceId = 7;
                Vector.BroadcastMediaPacket(Packet);
                Vector.BroadcastDevicePacketType43(8);
            };
            // An ordinary broadcast, made after AtEnd exists, so that the thread's marks are built
            // later. Thread-local objects are destroyed in reverse order of construction, so the
            // marks go first and AtEnd's function runs without them.
            Vector.BroadcastDevicePacketType43(6);
        });
    Thread.join();
    for (CRecordingBehavior* pHandler : {pFirst, pSecond})
    {
        const std::vector<std::string> Lines = pHandler->Lines();
        // An ASSERT, since the lines are indexed next.
        ASSERT_EQ(3u, Lines.size());
        EXPECT_EQ("HandleDevicePacketType43 6", Lines[0]);
        // A result of 0 from rfind with position 0 means the line starts with this text. The rest
        // is left open because the packet's sequence number was not set.
        EXPECT_EQ(0u, Lines[1].rfind("HandleMediaPacket 7 ", 0)) << Lines[1];
        EXPECT_EQ("HandleDevicePacketType43 8", Lines[2]);
    }
    Vector.Clear();
    First = nullptr;
    Second = nullptr;
    EXPECT_EQ(2, iDestroyed.load());
}

// Counts its calls and its end only.
class CCountingBehavior : public CMonitorBehaviorBase
{
public:
    explicit CCountingBehavior(std::atomic<int>* piDestroyed)
        : m_piDestroyed(piDestroyed)
    {
    }
    ~CCountingBehavior() override { ++*m_piDestroyed; }
    // The call touches the object so that a handler freed too early is noticed by the sanitizer.
    // The counter orders no other data, so relaxed is enough.
    void HandleDevicePacketType43(int32_t) override { m_iCalls.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<int>* m_piDestroyed;
    std::atomic<int> m_iCalls{0};
};

// Threads broadcast without pause while the owner registers and clears: every handler is let go
// exactly once, never while a walk still calls it (the sanitizer would see the freed list).
TEST(MonitorHandlersVectorTest, ListsReplacedUnderManyBroadcastingThreadsAreReleasedOnce)
{
    constexpr int BROADCASTERS = 4;
    constexpr int CHANGES = 300;
    std::atomic<int> iDestroyed{0};
    std::atomic<int> iAdded{0};
    {
        CMonitorHandlersVector Vector;
        std::atomic<bool> bStop{false};
        std::vector<std::thread> Broadcasters;
        for (int i = 0; i < BROADCASTERS; ++i)
            Broadcasters.emplace_back(
                [&]
                {
                    SMediaPacketDescriptor Packet;
                    for (int32_t iSequence = 1; !bStop.load(); ++iSequence)
                    {
                        Vector.BroadcastDevicePacketType43(iSequence);
                        Packet.m_uiSequenceNumber = static_cast<uint32_t>(iSequence);
                        Vector.BroadcastMediaPacket(Packet);
                    }
                });
        for (int i = 0; i < CHANGES; ++i)
        {
            Vector.AddHandler(new AutoDeleteThreadObjectImpl<CCountingBehavior>(&iDestroyed));
            Vector.AddHandler(new AutoDeleteThreadObjectImpl<CCountingBehavior>(&iDestroyed));
            iAdded += 2;
            // Clears after i = 0 and 1 but not after 2, so the clear at i = 3 drops four handlers
            // at once where others drop two. The final round, i = 299, leaves two in the list for
            // the Clear after the joins.
            if (i % 3 != 2)
                Vector.Clear();
        }
        bStop = true;
        for (std::thread& Thread : Broadcasters)
            Thread.join();
        // No walk is left once the threads are joined, so this must end the remaining handlers at
        // once, bringing the count to 300 * 2 = 600.
        Vector.Clear();
        EXPECT_EQ(iAdded.load(), iDestroyed.load());
    }
    // The vector's own end must not release anything a second time, so the count is unchanged.
    EXPECT_EQ(iAdded.load(), iDestroyed.load());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
