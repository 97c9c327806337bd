// Held media frames: a device's pieces of one frame leave together, with the frame's last piece,
// and nothing is ever held back behind a later packet of the device, lost, or sent twice.
#include "manager/monitors/HeldMediaFrames.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/MediaPacketDescriptor.h"
#include "protocol/packets/BinaryPacketFields.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// Scripts packets into CHeldMediaFrames and compares, call by call, what its send callback was
// given. CHeldFramesRun turns an SStep into a descriptor and a packet of its own, and its callback
// maps packet pointers back to step numbers, so expectations can be written as plain numbers. The
// calls gather in one list until a test clears it, so a later check sees the earlier sends too.
// Besides the packets themselves, SendAll, SendDevice and SendStale are the calls that let held
// pieces go.
constexpr uint32_t FIRST = MEDIA_FLAG_FIRST_FRAGMENT;
constexpr uint32_t LAST = MEDIA_FLAG_LAST_FRAGMENT;
constexpr uint32_t WHOLE = FIRST | LAST;
constexpr int32_t VIDEO = 1;
constexpr int32_t AUDIO = 2;

// One packet a device hands over: its fields and its monitors.
struct SStep
{
    uint32_t m_uiFlags;
    uint32_t m_uiSequence;
    // From here on the fields have defaults, so a step such as {FIRST, 1} is a video piece of
    // device 1, channel 0, for monitors 1 and 2, and a case names just what differs.
    int32_t m_iMediaType = VIDEO;
    std::vector<int32_t> m_Monitors = {1, 2};
    uint32_t m_uiDevice = 1;
    int32_t m_iChannel = 0;
};

// What Send got: the packets' step numbers and the monitors, one entry per call.
struct SSent
{
    std::vector<size_t> m_Steps;
    // Same default as in SStep, so an expected send leaves the monitors out unless the step
    // changed them.
    std::vector<int32_t> m_Monitors = {1, 2};
    // Compares monitors as well as steps: the right grouping sent to the wrong monitors still
    // fails.
    bool operator==(const SSent&) const = default;
};

// Gives failures a readable form: steps 0 and 1 sent to monitors 1 and 2 become "[0 1 to 1 2] ".
std::string Describe(const std::vector<SSent>& Sends)
{
    std::string Text;
    for (const SSent& Sent : Sends)
    {
        Text += "[";
        for (const size_t uStep : Sent.m_Steps)
            Text += std::to_string(uStep) + " ";
        Text += "to";
        for (const int32_t iMonitor : Sent.m_Monitors)
            Text += " " + std::to_string(iMonitor);
        Text += "] ";
    }
    return Text;
}

class CHeldFramesRun
{
public:
    explicit CHeldFramesRun(size_t uPackets)
        : m_Frames(
              [this](SBinaryPacketFields* const* ppPackets, size_t uPackets, const int32_t* piMonitors,
                     size_t uMonitors)
              {
                  SSent Sent;
                  // at() throws for a packet this run did not make, where operator[] would quietly
                  // add it as step 0.
                  for (size_t i = 0; i < uPackets; ++i)
                      Sent.m_Steps.push_back(m_Index.at(ppPackets[i]));
                  Sent.m_Monitors.assign(piMonitors, piMonitors + uMonitors);
                  m_Sent.push_back(Sent);
              })
    {
        for (size_t i = 0; i < uPackets; ++i)
        {
            m_Packets.push_back(std::make_unique<SBinaryPacketFields>());
            // The key is the packet's heap address, which stays the same when m_Packets grows,
            // because just the unique_ptrs move.
            m_Index[m_Packets.back().get()] = i;
        }
    }
    void Take(size_t uStep, const SStep& Step)
    {
        SMediaPacketDescriptor Descriptor;
        Descriptor.m_uiDeviceId = Step.m_uiDevice;
        Descriptor.m_iMediaType = Step.m_iMediaType;
        Descriptor.m_iChannelIndex = Step.m_iChannel;
        Descriptor.m_uiSequenceNumber = Step.m_uiSequence;
        Descriptor.m_uiFlags = Step.m_uiFlags;
        // The packet goes in as a raw pointer while m_Packets keeps owning it, so a held piece
        // stays valid until the run ends. The monitors are copied, which leaves the case table
        // unchanged.
        m_Frames.Take(Descriptor, m_Packets[uStep].get(), std::vector<int32_t>(Step.m_Monitors));
    }
    CHeldMediaFrames& Frames() { return m_Frames; }
    std::vector<SSent>& Sent() { return m_Sent; }

private:
    std::vector<std::unique_ptr<SBinaryPacketFields>> m_Packets;
    std::map<const SBinaryPacketFields*, size_t> m_Index;
    std::vector<SSent> m_Sent;
    // Declared last so that it is built after and destroyed before the packets, the index and the
    // list its callback uses.
    CHeldMediaFrames m_Frames;
};

TEST(HeldMediaFramesTest, AFrameLeavesWithItsLastPieceAndNothingWaitsBehindALaterPacket)
{
    struct SCase
    {
        const char* m_szName;
        std::vector<SStep> m_Steps;
        // What went by the end of the steps, and what SendAll let go after.
        std::vector<SSent> m_Sent;
        std::vector<SSent> m_Held;
    };
    // Take the case with two devices: step 0 is held, step 1 is whole and leaves for monitor 5,
    // step 2 is held for device 2, and step 3 closes device 1's frame, giving {0, 3}. Step 2 is
    // still held at the end, so it appears under m_Held.
    const SCase aCases[] = {
        {"whole frames go at once", {{WHOLE, 1}, {WHOLE, 2}}, {{{0}}, {{1}}}, {}},
        {"pieces without flags go at once", {{0, 1}, {0, 2}, {LAST, 3}}, {{{0}}, {{1}}, {{2}}}, {}},
        {"a frame's pieces go together",
         {{FIRST, 1}, {0, 2}, {0, 3}, {LAST, 4}, {WHOLE, 5}},
         {{{0, 1, 2, 3}}, {{4}}},
         {}},
        {"a frame whose last piece is missing goes before the next",
         {{FIRST, 1}, {0, 2}, {FIRST, 3}, {LAST, 4}},
         {{{0, 1}}, {{2, 3}}},
         {}},
        {"a gap in the sequence ends the frame", {{FIRST, 1}, {0, 3}, {LAST, 4}}, {{{0}}, {{1}}, {{2}}}, {}},
        {"audio between pieces lets the held ones go first",
         {{FIRST, 1}, {WHOLE, 9, AUDIO}, {LAST, 2}},
         {{{0}}, {{1}}, {{2}}},
         {}},
        {"another channel lets the held ones go first",
         {{FIRST, 1}, {WHOLE, 1, VIDEO, {1, 2}, 1, 1}, {LAST, 2}},
         {{{0}}, {{1}}, {{2}}},
         {}},
        {"monitors that change mid-frame let the held ones go first",
         {{FIRST, 1}, {0, 2, VIDEO, {1, 2, 3}}, {LAST, 3, VIDEO, {1, 2, 3}}},
         {{{0}}, {{1}, {1, 2, 3}}, {{2}, {1, 2, 3}}},
         {}},
        {"a frame for no monitor is not held",
         {{FIRST, 1, VIDEO, {}}, {LAST, 2, VIDEO, {}}},
         {{{0}, {}}, {{1}, {}}},
         {}},
        {"another device's packets neither wait nor hold",
         {{FIRST, 1}, {WHOLE, 1, VIDEO, {5}, 2}, {FIRST, 2, VIDEO, {5}, 2}, {LAST, 2}},
         {{{1}, {5}}, {{0, 3}}},
         {{{2}, {5}}}},
        {"a frame under way goes at stop", {{FIRST, 1}, {0, 2}}, {}, {{{0, 1}}}},
    };
    for (const SCase& Case : aCases)
    {
        SCOPED_TRACE(Case.m_szName);
        CHeldFramesRun Run(Case.m_Steps.size());
        for (size_t i = 0; i < Case.m_Steps.size(); ++i)
            Run.Take(i, Case.m_Steps[i]);
        EXPECT_EQ(Case.m_Sent, Run.Sent()) << Describe(Run.Sent());
        // Cleared so that the next comparison sees just what SendAll released.
        Run.Sent().clear();
        Run.Frames().SendAll();
        EXPECT_EQ(Case.m_Held, Run.Sent()) << Describe(Run.Sent());
        Run.Sent().clear();
        Run.Frames().SendAll();
        EXPECT_TRUE(Run.Sent().empty()) << "nothing goes twice";
    }
}

TEST(HeldMediaFramesTest, ADevicesOwnFrameGoesBeforeItsMessageAndNoOtherDevicesDoes)
{
    CHeldFramesRun Run(5);
    Run.Take(0, SStep{FIRST, 1});
    Run.Take(1, SStep{FIRST, 7, VIDEO, {5}, 2});
    // Device 3 has never handed over a packet, so this also covers an unknown device.
    Run.Frames().SendDevice(3);
    EXPECT_TRUE(Run.Sent().empty()) << "a device that holds nothing lets nothing go";
    Run.Frames().SendDevice(1);
    EXPECT_EQ((std::vector<SSent>{{{0}}}), Run.Sent());
    Run.Frames().SendDevice(1);
    EXPECT_EQ(1u, Run.Sent().size()) << "nothing goes twice";
    // The rest of the frame after the message goes as it comes, not held behind nothing.
    Run.Take(2, SStep{0, 2});
    Run.Take(3, SStep{LAST, 3});
    EXPECT_EQ((std::vector<SSent>{{{0}}, {{2}}, {{3}}}), Run.Sent());
    // Device 2's piece, step 1, stayed held through the calls for devices 3 and 1. Sequence 8
    // follows its 7, so both leave together.
    Run.Take(4, SStep{LAST, 8, VIDEO, {5}, 2});
    EXPECT_EQ((std::vector<SSent>{{{0}}, {{2}}, {{3}}, {{1, 4}, {5}}}), Run.Sent());
}

TEST(HeldMediaFramesTest, ALongFrameGoesInPartsOfTheMostOneSendCarries)
{
    // Three more than two full sends can carry, so at least three sends are needed.
    constexpr size_t PIECES = CHeldMediaFrames::MAX_PIECES * 2 + 3;
    CHeldFramesRun Run(PIECES);
    // The sequence numbers run from 1 without a gap and just the ends carry flags, so nothing but
    // the size limit can split the frame.
    for (size_t i = 0; i < PIECES; ++i)
        Run.Take(i, SStep{i == 0 ? FIRST : (i + 1 == PIECES ? LAST : 0u), static_cast<uint32_t>(i + 1)});
    ASSERT_EQ(3u, Run.Sent().size());
    // Counts on across the sends: a step that is lost, repeated or out of order breaks the match,
    // and the final comparison catches pieces missing at the end.
    size_t uNext = 0;
    for (const SSent& Sent : Run.Sent())
    {
        EXPECT_LE(Sent.m_Steps.size(), CHeldMediaFrames::MAX_PIECES);
        for (const size_t uStep : Sent.m_Steps)
            EXPECT_EQ(uNext++, uStep);
    }
    EXPECT_EQ(PIECES, uNext);
}

TEST(HeldMediaFramesTest, AFrameLeftUnderWayGoesAtTheSecondCheckAndIdleDevicesAreForgotten)
{
    CHeldFramesRun Run(3);
    Run.Take(0, SStep{FIRST, 1});
    Run.Frames().SendStale();
    EXPECT_TRUE(Run.Sent().empty()) << "held for less than a whole period";
    Run.Frames().SendStale();
    EXPECT_EQ((std::vector<SSent>{{{0}}}), Run.Sent());
    // The device went on, its frame ended: the piece that would have closed it goes alone.
    Run.Take(1, SStep{LAST, 2});
    EXPECT_EQ((std::vector<SSent>{{{0}}, {{1}}}), Run.Sent());
    EXPECT_EQ(1u, Run.Frames().GetDeviceCount());
    // Step 1 came after the previous check, so this one keeps the device; the next finds no packet
    // since and drops it.
    Run.Frames().SendStale();
    EXPECT_EQ(1u, Run.Frames().GetDeviceCount()) << "it sent during the last period";
    Run.Frames().SendStale();
    EXPECT_EQ(0u, Run.Frames().GetDeviceCount());
    // A forgotten device can come back: its whole frame leaves at once, as the third send.
    Run.Take(2, SStep{WHOLE, 3});
    EXPECT_EQ(3u, Run.Sent().size());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
