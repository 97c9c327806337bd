/*
 * Checks the path that microphone sound takes to a device, from single stages up to the assembled
 * chain. The receiver captures buffers and judges their level, the encoder cuts them into fixed
 * input frames and emits AAC frames with ADTS headers, and the protocol target gathers those
 * frames into numbered, timestamped packets. The packets end in a recording sink that stands for
 * the engine and copies what it is given, so the tests compare payloads, flags, sequence numbers
 * and times afterwards. The sink can also withhold a packet's completion, which is how the waiting
 * and lifetime tests keep the target in the middle of a send. The chain tests play a WAV file
 * through the file input device and examine the packets that come out.
 */
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/AudioReceiver.h"
#include "control/AudioStreamProtocolTarget.h"
#include "control/FAACEncoder.h"
#include "control/TalkBackChain.h"
#include "desktop/audio/AudioDevices.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MutualExclusionLock.h"
#include "platform/os/Clock.h"
#include "tests/control/AudioChainTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

constexpr int32_t DEVICE = 9;
constexpr int32_t AUDIO_OUT_CHANNEL = 2;

// A copy of one packet as the sink saw it. Payload owns its bytes, and the descriptor's own
// payload pointer is null here, so a test reads Payload and takes the remaining fields from
// Descriptor.
struct SSentPacket
{
    SMediaPacketDescriptor Descriptor;
    uint32_t uiPacketType = 0;
    std::vector<uint8_t> Payload;
};

// The device's side of the engine: keeps every packet; completes each at once, or holds the
// completion until the test gives it.
class CRecordingSink : public IMediaPacketSink
{
public:
    // Plays the transport's part for one packet: marks it as being sent, copies it, then completes
    // it or keeps it for CompleteHeld. It runs on whichever thread writes to the target, hence the
    // lock around the list the test thread reads.
    bool SendPacketToDevice(const SMediaPacketDescriptor& Descriptor, SBinaryPacketFields* pPacket) override
    {
        {
            // One outstanding send is recorded under the packet's own lock before the packet can
            // be completed, so the completion below finds a count that matches it.
            CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
            pPacket->m_iPendingSends = 1;
            pPacket->m_ppsPoolStatus = eppsSendOnce;
        }
        SSentPacket Sent;
        Sent.Descriptor = Descriptor;
        Sent.uiPacketType = pPacket->m_bptPacketType;
        // An end-of-talk packet has length zero; the guard leaves Payload empty without touching
        // the payload pointer.
        if (Descriptor.m_uiPayloadLength > 0)
            Sent.Payload.assign(Descriptor.m_pPayload, Descriptor.m_pPayload + Descriptor.m_uiPayloadLength);
        {
            std::lock_guard<std::mutex> Guard(m_Lock);
            // The packet's buffer belongs to the sender and may be gone once the send completes,
            // so the pointer is cleared rather than left dangling in the copy.
            Sent.Descriptor.m_pPayload = nullptr;
            m_Packets.push_back(std::move(Sent));
            // Read under the same lock that stores the held packet. There is one slot, so holding
            // suits a test that lets a single packet through before it completes it.
            if (m_bHoldCompletions)
            {
                m_pHeld = pPacket;
                return true;
            }
        }
        // Completion reports the whole length and status 0, after m_Lock has been released: it
        // runs code outside the sink, and it may drop the last reference to the packet's sender.
        pPacket->HandleDataTransport(pPacket->m_pPacketStart, pPacket->m_iPacketLength, 0);
        return true;
    }
    // Completes the withheld packet from the test's thread. The slot is emptied under the lock and
    // the call made outside it, so a second call, or a call with nothing held, does nothing.
    void CompleteHeld()
    {
        SBinaryPacketFields* pPacket;
        {
            std::lock_guard<std::mutex> Guard(m_Lock);
            pPacket = std::exchange(m_pHeld, nullptr);
        }
        if (pPacket != nullptr)
            pPacket->HandleDataTransport(pPacket->m_pPacketStart, pPacket->m_iPacketLength, 0);
    }
    // Returns a copy, so the caller can walk the packets while other threads go on sending.
    std::vector<SSentPacket> GetPackets()
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        return m_Packets;
    }
    size_t GetCount()
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        return m_Packets.size();
    }

    // Set by a test before its first send; SendPacketToDevice reads it on the sending thread.
    bool m_bHoldCompletions = false;

private:
    std::mutex m_Lock;
    std::vector<SSentPacket> m_Packets;
    // The packet whose completion is withheld, null when there is none. It is a plain pointer: the
    // outstanding send is what keeps the packet alive.
    SBinaryPacketFields* m_pHeld = nullptr;
};

using CSinkObject = AutoDeleteThreadObjectImpl<CRecordingSink>;
using CTargetObject = AutoDeleteThreadObjectImpl<CAudioStreamProtocolTarget>;

// A target wired to the sink and ready to write. The default packet size of 1000 puts the
// gathering threshold at 500 bytes, on which the frame sizes in these tests are based.
CStickyPtr<CTargetObject> MakeTarget(CSinkObject* pSink, int32_t iPacketSize = 1000)
{
    CStickyPtr<CTargetObject> pTarget(new CTargetObject());
    pTarget->Configure(pSink, DEVICE, AUDIO_OUT_CHANNEL, 0, false, iPacketSize);
    pTarget->SetStartTime(1000000);
    return pTarget;
}

// Frames of a size, each filled with its own number.
std::vector<size_t> SendFrames(CTargetObject* pTarget, const std::vector<size_t>& Sizes)
{
    // Numbering restarts at 1 with every call, so a byte in a payload tells which frame of that
    // call it came from. Write must accept each frame whole, whether it is sent at once or held
    // back.
    for (size_t i = 0; i < Sizes.size(); ++i)
    {
        const std::vector<uint8_t> Frame(Sizes[i], static_cast<uint8_t>(i + 1));
        EXPECT_EQ(pTarget->Write(Frame.data(), static_cast<int>(Frame.size())),
                  static_cast<int>(Frame.size()));
    }
    return Sizes;
}

// Two limits close a packet: its bytes reach half the packet size, or it holds four frames. Frames
// that meet neither stay in the target, so a case may list more frames than its packets contain.
TEST(AudioStreamProtocolTargetTest, SmallFramesAreGatheredBelowHalfThePacketSizeAndAtMostFourToAPacket)
{
    struct SCase
    {
        std::vector<size_t> Frames;
        std::vector<std::vector<uint8_t>> PacketFrameNumbers;
    };
    const SCase Cases[] = {
        // 200-byte frames: the third reaches 600 >= 500.
        {{200, 200, 200, 200, 200, 200}, {{1, 2, 3}, {4, 5, 6}}},
        // 100-byte frames: four to a packet.
        {{100, 100, 100, 100, 100}, {{1, 2, 3, 4}}},
        // A frame of half the packet size or more goes alone.
        {{500}, {{1}}},
        {{900}, {{1}}},
        // ... but never before the smaller frames held before it.
        {{100, 100, 600, 100}, {{1, 2}, {3}}},
    };
    // Each case has its own sink and target, so sequence numbers start again at 0. In the second
    // case four frames make only 400 bytes and leave by count, while the fifth stays held; in the
    // last one the final 100 bytes stay held too.
    for (const SCase& Case : Cases)
    {
        CStickyPtr<CSinkObject> pSink(new CSinkObject());
        CStickyPtr<CTargetObject> pTarget = MakeTarget(pSink.Get());
        SendFrames(pTarget.Get(), Case.Frames);
        const std::vector<SSentPacket> Packets = pSink->GetPackets();
        ASSERT_EQ(Packets.size(), Case.PacketFrameNumbers.size());
        for (size_t p = 0; p < Packets.size(); ++p)
        {
            // Rebuilds the payload from the frame numbers. For the last case packet 0 must be 100
            // bytes of 1 followed by 100 bytes of 2, and packet 1 must be 600 bytes of 3, which
            // proves both order and frame boundaries.
            std::vector<uint8_t> Expected;
            for (const uint8_t byFrame : Case.PacketFrameNumbers[p])
                Expected.insert(Expected.end(), Case.Frames[byFrame - 1], byFrame);
            EXPECT_EQ(Packets[p].Payload, Expected) << "packet " << p;
            EXPECT_EQ(Packets[p].Descriptor.m_uiSequenceNumber, p);
            EXPECT_EQ(Packets[p].Descriptor.m_uiFlags, TALK_BACK_PACKET_FLAGS);
            EXPECT_EQ(Packets[p].Descriptor.m_iMediaType, AUDIO_OUT_MEDIA_TYPE);
            EXPECT_EQ(Packets[p].uiPacketType, 21u);
            EXPECT_EQ(Packets[p].Descriptor.m_uiDeviceId, static_cast<uint32_t>(DEVICE));
            EXPECT_EQ(Packets[p].Descriptor.m_iChannelIndex, AUDIO_OUT_CHANNEL);
        }
        pTarget->Deactivate();
    }
}

TEST(AudioStreamProtocolTargetTest, TheFirstPacketCarriesTheStartTimeAndLaterOnesTheTimeSinceTheFirst)
{
    CStickyPtr<CSinkObject> pSink(new CSinkObject());
    CStickyPtr<CTargetObject> pTarget = MakeTarget(pSink.Get());
    // The start lies five seconds in the past, so a first packet stamped with the current time
    // instead of the start time would fail the exact comparison below.
    const uint64_t uiStart = GetUtcMicrosecondsSince1601() - 5000000;
    pTarget->SetStartTime(uiStart);
    const uint64_t uiBefore = GetUtcMicrosecondsSince1601();
    // A 600-byte frame is over the 500-byte threshold and leaves at once, so each of the two calls
    // yields one packet with its own time.
    SendFrames(pTarget.Get(), {600});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SendFrames(pTarget.Get(), {600});
    const uint64_t uiAfter = GetUtcMicrosecondsSince1601();
    const std::vector<SSentPacket> Packets = pSink->GetPackets();
    ASSERT_EQ(Packets.size(), 2u);
    EXPECT_EQ(Packets[0].Descriptor.m_ui64Timestamp, uiStart);
    // The second stamp is the start time plus the time between the two sends. The sleep gives the
    // lower bound of 20000 microseconds; the clock readings taken around both sends give the upper
    // one, however slow the machine is.
    const uint64_t uiElapsed = Packets[1].Descriptor.m_ui64Timestamp - uiStart;
    EXPECT_GE(uiElapsed, 20000u);
    EXPECT_LE(uiElapsed, uiAfter - uiBefore);
    pTarget->Deactivate();
}

TEST(AudioStreamProtocolTargetTest, ASendWaitingForTheTransportEndsWhenTheTargetIsDeactivated)
{
    CStickyPtr<CSinkObject> pSink(new CSinkObject());
    // With completions withheld the first packet stays in flight, and the target does not send
    // another until that one is done.
    pSink->m_bHoldCompletions = true;
    CStickyPtr<CTargetObject> pTarget = MakeTarget(pSink.Get());
    SendFrames(pTarget.Get(), {600});
    ASSERT_EQ(pSink->GetCount(), 1u);
    // The second frame waits for the first packet's completion, which never comes.
    auto Waiting = std::async(std::launch::async, [&] { SendFrames(pTarget.Get(), {600}); });
    // Waits until the other thread is really blocked inside the target; deactivating earlier would
    // test a write that had not begun to wait.
    ASSERT_TRUE(test::WaitFor([&] { return pTarget->IsWaitingForTransport(); }));
    // A short check that the wait is real and does not end by itself. Deactivate must then be what
    // wakes it.
    EXPECT_EQ(Waiting.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);
    pTarget->Deactivate();
    ASSERT_EQ(Waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the send still waits after the stop";
    // SendFrames ran its own check in that thread: Write still reports all 600 bytes for the frame
    // whose send was cut short, although the sink has seen just the first packet. Writes begun
    // after the stop report 0.
    Waiting.get();
    EXPECT_EQ(pSink->GetCount(), 1u);
    // Nothing more is taken, and the late completion drops the transport's reference.
    const uint8_t abFrame[100] = {};
    EXPECT_EQ(pTarget->Write(abFrame, 100), 0);
    EXPECT_EQ(pSink->GetCount(), 1u);
    pSink->CompleteHeld();
}

// Covers the lifetime of a target that is released while its packet is still with the transport.
TEST(AudioStreamProtocolTargetTest, TheLastReferenceMayGoWithThePacketsCompletion)
{
    CStickyPtr<CSinkObject> pSink(new CSinkObject());
    pSink->m_bHoldCompletions = true;
    CStickyPtr<CTargetObject> pTarget = MakeTarget(pSink.Get());
    SendFrames(pTarget.Get(), {600});
    pTarget->Deactivate();
    // The test's reference goes here, with the packet still held by the sink. What the completion
    // needs must therefore be kept alive by the packet in flight until the completion has
    // finished.
    pTarget = nullptr;
    // Under the sanitizers a use of the freed target or packet fails here.
    pSink->CompleteHeld();
}

// Ending a burst sends two packets: the bytes still held, then an empty one, both with the
// end-of-talk flags. Without an open burst the call sends nothing, so repeating it is harmless.
TEST(AudioStreamProtocolTargetTest, EndOfTalkFlushesTheHeldBytesThenAnEmptyPacket)
{
    CStickyPtr<CSinkObject> pSink(new CSinkObject());
    CStickyPtr<CTargetObject> pTarget = MakeTarget(pSink.Get());
    pTarget->HandleEmptyInput(); // no burst open: nothing
    EXPECT_EQ(pSink->GetCount(), 0u);
    // 200 bytes in two frames reach neither gathering limit, so nothing has been sent when the end
    // of talk comes.
    SendFrames(pTarget.Get(), {100, 100});
    EXPECT_TRUE(pTarget->IsTalkBurstOpen());
    pTarget->HandleEmptyInput();
    EXPECT_FALSE(pTarget->IsTalkBurstOpen());
    pTarget->HandleEmptyInput();
    const std::vector<SSentPacket> Packets = pSink->GetPackets();
    // Two packets after three calls: the first call came before the burst and the last after it
    // had closed.
    ASSERT_EQ(Packets.size(), 2u);
    EXPECT_EQ(Packets[0].Payload.size(), 200u);
    EXPECT_EQ(Packets[0].Descriptor.m_uiFlags, END_OF_TALK_PACKET_FLAGS);
    EXPECT_TRUE(Packets[1].Payload.empty());
    EXPECT_EQ(Packets[1].Descriptor.m_uiFlags, END_OF_TALK_PACKET_FLAGS);
    EXPECT_EQ(Packets[1].Descriptor.m_uiSequenceNumber, 1u);
    pTarget->Deactivate();
}

// Collects the encoder's frames.
class CFrameSink : public IStreamWriter
{
public:
    // Accepts everything and stores each call as one frame, so the number of calls is kept as well
    // as the bytes. It serves as the encoder's output and as the receiver's target.
    int Write(const void* pData, int iSize) override
    {
        const auto* pb = static_cast<const uint8_t*>(pData);
        m_Frames.emplace_back(pb, pb + iSize);
        return iSize;
    }
    void SignalEndOfStream() override { ++m_iEnds; }
    std::vector<std::vector<uint8_t>> m_Frames;
    int m_iEnds = 0;
};

// The encoder's input buffer holds one frame at most. A full buffer is encoded at once if the
// write ends there while frames are being filled piecemeal, but the last whole frame of a larger
// write waits for more input or the end.
TEST(FAACEncoderTest, FramingKeepsAtMostOneInputFrameAndTheEndDrainsEverything)
{
    CStickyPtr<AutoDeleteThreadObjectImpl<CFrameSink>> pSink(new AutoDeleteThreadObjectImpl<CFrameSink>());
    CStickyPtr<AutoDeleteThreadObjectImpl<CFAACEncoder>> pEncoder(
        new AutoDeleteThreadObjectImpl<CFAACEncoder>());
    ASSERT_TRUE(pEncoder->Configure(1, 16000, 32000));
    pEncoder->SetOutput(pSink.Get());
    // 1024 samples of one channel at two bytes each.
    ASSERT_EQ(pEncoder->GetFrameBytes(), 2048);
    const std::vector<int16_t> Tone = test::MakeTone(16000, 1, 1000.0, 1.0);
    const auto* pb = reinterpret_cast<const uint8_t*>(Tone.data());
    // The three writes add up to exactly one frame: the fill goes 1000, then 2000, and the last 48
    // bytes complete 2048 and empty the buffer.
    const int aiWrites[] = {1000, 1000, 48};
    const int aiFill[] = {1000, 2000, 0};
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(pEncoder->Write(pb, aiWrites[i]), aiWrites[i]);
        pb += aiWrites[i];
        EXPECT_EQ(pEncoder->GetFill(), aiFill[i]) << "write " << i;
    }
    // Two whole frames in one write: the first is encoded and the second remains, so the fill is
    // 2048 rather than 0.
    EXPECT_EQ(pEncoder->Write(pb, 4096), 4096);
    EXPECT_EQ(pEncoder->GetFill(), 2048) << "a whole frame is kept";
    pEncoder->SignalEndOfStream();
    EXPECT_EQ(pSink->m_iEnds, 1);
    // 2048 + 4096 bytes are three frames; with the encoder's delay drained, at least four go out.
    EXPECT_GE(pSink->m_Frames.size(), 4u);
    // An ADTS header takes at least seven bytes and starts with twelve set bits: all of the first
    // byte and the upper half of the second.
    for (const std::vector<uint8_t>& Frame : pSink->m_Frames)
    {
        ASSERT_GE(Frame.size(), 7u);
        EXPECT_EQ(Frame[0], 0xFF);
        EXPECT_EQ(Frame[1] & 0xF0, 0xF0);
    }
    // Zero channels are refused by the return value.
    EXPECT_FALSE(pEncoder->Configure(0, 16000, 32000));
}

TEST(AudioReceiverTest, CaptureHeaderAndBufferSizes)
{
    uint8_t abHeader[CAudioReceiver::WAV_HEADER_BYTES];
    CAudioReceiver::MakeWavHeader(abHeader, 1, 16000, 2, 16000);
    uint32_t uiRiff = 0;
    uint32_t uiData = 0;
    std::memcpy(&uiRiff, abHeader + 4, 4);
    std::memcpy(&uiData, abHeader + 40, 4);
    // The RIFF size leaves out the first eight bytes of the file: 44 header bytes + 16000 data
    // bytes - 8 = 16036.
    EXPECT_EQ(uiRiff, 16036u);
    EXPECT_EQ(uiData, 16000u);
    EXPECT_EQ(std::memcmp(abHeader, "RIFF", 4), 0);
    EXPECT_EQ(std::memcmp(abHeader + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(std::memcmp(abHeader + 36, "data", 4), 0);

    test::CTestDirectory Directory;
    const uint32_t uiNull =
        static_cast<uint32_t>(CAudioDevices::FindDevice(CAudioDevices::ListInputDevices(), L"Null"));
    // The receiver runs on a clock the test moves by hand, so capture advances with the steps
    // below and not with real time.
    test::CSteppedClock Clock;
    auto* pReceiver = new CAudioReceiver(&Clock);
    const std::string sPath = Directory / "capture.wav";
    pReceiver->SetCaptureFilePath(std::wstring(sPath.begin(), sPath.end()));
    CStickyPtr<AutoDeleteThreadObjectImpl<CFrameSink>> pSink(new AutoDeleteThreadObjectImpl<CFrameSink>());
    pReceiver->SetTarget(pSink.Get());
    ASSERT_TRUE(pReceiver->Open(uiNull, 1, 2, 8000));
    // 256 ms at 8000 samples a second is 2048 samples, or 4096 bytes at two bytes each.
    EXPECT_EQ(pReceiver->GetBufferSize(), 4096) << "8 kHz mono: 256 ms buffers";
    ASSERT_TRUE(pReceiver->StartCapture());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(Clock.AdvanceToNextDue());
    pReceiver->StopCapture();
    pReceiver->Close();
    // The receiver's thread finishes the file when it ends.
    ASSERT_TRUE(test::WaitFor(
        [&]
        {
            // The file may be read while the receiver's thread is still writing it. It counts as
            // finished when the end has reached the target and the data size at offset 40 equals
            // the bytes after the 44-byte header; until then the read is repeated.
            const std::vector<uint8_t> File = test::ReadFileBytes(sPath);
            if (File.size() < 44)
                return false;
            uint32_t uiSize = 0;
            std::memcpy(&uiSize, File.data() + 40, 4);
            return pSink->m_iEnds == 1 && uiSize == File.size() - 44 && uiSize > 0;
        }));
    const std::vector<uint8_t> File = test::ReadFileBytes(sPath);
    // The capture consists of whole buffers, with no partial one at the end.
    EXPECT_EQ((File.size() - 44) % 4096, 0u);
}

// With voice activation off, with no threshold set or with less than one whole sample, a buffer
// passes. Otherwise its mean level must exceed the threshold.
TEST(AudioReceiverTest, VoiceActivationCountsMeanLevelsAgainstTheThreshold)
{
    auto* pReceiver = new CAudioReceiver();
    const uint32_t uiNull =
        static_cast<uint32_t>(CAudioDevices::FindDevice(CAudioDevices::ListInputDevices(), L"Null"));
    ASSERT_TRUE(pReceiver->Open(uiNull, 1, 2, 8000));
    // 512 equal samples fill the 1024 bytes passed below, so the mean is the sample's size: 100
    // lies on the threshold and is not beyond it, 101 is.
    const std::vector<int16_t> Hundred(512, -100);
    const std::vector<int16_t> Louder(512, 101);
    const auto* pbHundred = reinterpret_cast<const uint8_t*>(Hundred.data());
    const auto* pbLouder = reinterpret_cast<const uint8_t*>(Louder.data());
    EXPECT_TRUE(pReceiver->IsLevelBeyondMinimum(pbHundred, 1024)) << "voice activation off";
    pReceiver->SetVoiceActivation(true);
    EXPECT_TRUE(pReceiver->IsLevelBeyondMinimum(pbHundred, 1024)) << "no threshold";
    pReceiver->SetSilenceThreshold(100);
    EXPECT_FALSE(pReceiver->IsLevelBeyondMinimum(pbHundred, 1024));
    EXPECT_TRUE(pReceiver->IsLevelBeyondMinimum(pbLouder, 1024));
    EXPECT_TRUE(pReceiver->IsLevelBeyondMinimum(pbHundred, 1)) << "no whole sample";
    pReceiver->Close();
}

// The chain as the control configures it, on the file input device; voice activation with the
// threshold 100 through the record's settings.
void ConfigureChain(STalkBackChain& Chain, CSinkObject* pSink, int iRate, int iChannels,
                    bool bVoiceActivation)
{
    Chain.m_pEngine = pSink;
    // The device is looked up by name. The file it plays is set separately through SetFilePaths,
    // which both callers do before they configure the chain.
    Chain.m_iSoundInputDeviceID = CAudioDevices::FindDevice(CAudioDevices::ListInputDevices(), L"File");
    Chain.m_iDeviceID = DEVICE;
    Chain.m_iAudioOutChannelIndex = AUDIO_OUT_CHANNEL;
    Chain.m_bSelected = true;
    Chain.m_iSampleRate = iRate;
    Chain.m_iNumChannels = iChannels;
    // 32000 bits a second for each channel, so stereo asks for 64000.
    Chain.m_iBitRate = 32000 * iChannels;
    Chain.m_bVoiceActivation = bVoiceActivation;
    Chain.m_iSilenceThreshold = bVoiceActivation ? 100 : 0;
}

// What a finished run leaves for checking, copied out because the chain itself ends inside
// RunChain.
struct SChainRun
{
    std::vector<SSentPacket> Packets;
    uint64_t uiStartTime = 0;
};

// The chain on the file input device playing a WAV tone, until the peer has seen the tone's worth.
SChainRun RunChain(const std::string& sWav, int iRate, int iChannels, bool bVoiceActivation,
                   size_t uMinPackets)
{
    // The path is a static setting of CAudioDevices, not part of the chain, so it must be in place
    // before the chain opens the device.
    CAudioDevices::SetFilePaths("", sWav);
    CStickyPtr<CSinkObject> pSink(new CSinkObject());
    STalkBackChain Chain;
    ConfigureChain(Chain, pSink.Get(), iRate, iChannels, bVoiceActivation);
    SChainRun Run;
    EXPECT_TRUE(Chain.Start());
    EXPECT_TRUE(Chain.m_bRunning);
    // Taken while the chain runs. A failed Start does not end this function, so the target may be
    // missing here.
    if (Chain.m_pTarget)
        Run.uiStartTime = Chain.m_pTarget->GetStartTime();
    EXPECT_TRUE(test::WaitFor([&] { return pSink->GetCount() >= uMinPackets; }, 60));
    Chain.Stop();
    EXPECT_FALSE(Chain.m_bRunning);
    Chain.Shutdown();
    // Read after the shutdown, so packets sent while the chain was stopping are included.
    Run.Packets = pSink->GetPackets();
    return Run;
}

void CheckTalkBackTone(int iRate, int iChannels)
{
    // Skips and fatal assertions return from this helper alone, which suffices because the tests
    // calling it do nothing else.
    if (!test::HasMediaTools())
        GTEST_SKIP() << "ffmpeg, ffprobe or python3 is missing";
    test::CTestDirectory Directory;
    const std::string sWav = Directory / "tone.wav";
    test::MakeWavTone(sWav, iRate, iChannels, 1.5);
    // 1.5 s of tone is about 1.5 * rate / 1024 frames.
    const size_t uFrames = static_cast<size_t>(1.5 * iRate / 1024);
    // A packet carries at most four frames, so a quarter of the frames is the fewest packets the
    // whole tone can make: 23 / 4 = 5 at 16 kHz and 64 / 4 = 16 at 44.1 kHz.
    const SChainRun Run = RunChain(sWav, iRate, iChannels, false, uFrames / 4);
    ASSERT_FALSE(Run.Packets.empty());
    std::vector<uint8_t> Adts;
    for (size_t i = 0; i < Run.Packets.size(); ++i)
    {
        const SSentPacket& Sent = Run.Packets[i];
        EXPECT_EQ(Sent.Descriptor.m_uiSequenceNumber, i);
        EXPECT_EQ(Sent.Descriptor.m_uiFlags, TALK_BACK_PACKET_FLAGS)
            << "no end of talk without voice activation";
        EXPECT_EQ(Sent.uiPacketType, 21u);
        EXPECT_EQ(Sent.Descriptor.m_uiDeviceId, static_cast<uint32_t>(DEVICE));
        EXPECT_EQ(Sent.Descriptor.m_iChannelIndex, AUDIO_OUT_CHANNEL);
        EXPECT_LE(Sent.Payload.size(), 1000u);
        if (i > 0)
        {
            // Equal stamps are allowed, since two packets can leave within the clock's resolution.
            EXPECT_GE(Sent.Descriptor.m_ui64Timestamp, Run.Packets[i - 1].Descriptor.m_ui64Timestamp);
        }
        // Packets hold whole ADTS frames, so joining the payloads in order gives a stream that a
        // decoder can read as a file.
        Adts.insert(Adts.end(), Sent.Payload.begin(), Sent.Payload.end());
    }
    EXPECT_EQ(Run.Packets[0].Descriptor.m_ui64Timestamp, Run.uiStartTime);
    const std::string sAac = Directory / "talk.aac";
    test::WriteFileBytes(sAac, Adts.data(), Adts.size());

    const test::SToneCheck Check = test::CheckAdtsTone(sAac, Directory / "talk.pcm", iRate, iChannels);
    // Well below the 1.5 seconds played, because the run is stopped as soon as enough packets have
    // arrived.
    EXPECT_GT(Check.dToneSeconds, 0.3);
    EXPECT_GT(Check.dRatio, 100.0);
}

TEST(TalkBackChainTest, ToneAt16kHzMonoReachesTheDeviceAsAacLc)
{
    CheckTalkBackTone(16000, 1);
}

TEST(TalkBackChainTest, ToneAt44kHzStereoReachesTheDeviceAsAacLc)
{
    CheckTalkBackTone(44100, 2);
}

TEST(TalkBackChainTest, VoiceActivationEndsTheTalkBurstAfterThreeQuietBuffers)
{
    if (!test::HasMediaTools())
        GTEST_SKIP() << "ffmpeg is missing";
    test::CTestDirectory Directory;
    const std::string sWav = Directory / "burst.wav";
    test::MakeWavTone(sWav, 16000, 1, 0.6, 5.0);
    CAudioDevices::SetFilePaths("", sWav);
    CStickyPtr<CSinkObject> pSink(new CSinkObject());
    STalkBackChain Chain;
    ConfigureChain(Chain, pSink.Get(), 16000, 1, true);
    ASSERT_TRUE(Chain.Start());
    // The flags alone are not enough: the flush of held bytes carries them too. The empty payload
    // singles out the packet that closes the burst.
    const auto HasEndOfTalk = [&]
    {
        for (const SSentPacket& Sent : pSink->GetPackets())
            if (Sent.Descriptor.m_uiFlags == END_OF_TALK_PACKET_FLAGS && Sent.Payload.empty())
                return true;
        return false;
    };
    ASSERT_TRUE(test::WaitFor(HasEndOfTalk, 60));
    // Shutdown is called here without Stop before it, on a chain that is still running.
    Chain.Shutdown();
    const std::vector<SSentPacket> Packets = pSink->GetPackets();
    ASSERT_GE(Packets.size(), 2u);
    // The first packet must be ordinary talk, which shows that the tone opened the burst; the
    // numbering below then runs on through the end-of-talk packets without a gap.
    EXPECT_EQ(Packets.front().Descriptor.m_uiFlags, TALK_BACK_PACKET_FLAGS);
    for (size_t i = 0; i < Packets.size(); ++i)
        EXPECT_EQ(Packets[i].Descriptor.m_uiSequenceNumber, i);
}

// A failed Start must leave no receiver behind and the chain not running, so the same chain can be
// configured anew and started again, as the second half does.
TEST(TalkBackChainTest, AChainThatCannotOpenItsDeviceStaysStopped)
{
    CStickyPtr<CSinkObject> pSink(new CSinkObject());
    STalkBackChain Chain;
    Chain.m_pEngine = pSink.Get();
    // An identifier with no input device behind it, so the failure comes from opening the device.
    Chain.m_iSoundInputDeviceID = 1000;
    Chain.m_iSampleRate = 16000;
    Chain.m_iNumChannels = 1;
    EXPECT_FALSE(Chain.Start());
    EXPECT_FALSE(Chain.m_bRunning);
    EXPECT_EQ(Chain.m_pReceiver, nullptr);
    // A rate the encoder refuses.
    Chain.m_iSoundInputDeviceID = CAudioDevices::FindDevice(CAudioDevices::ListInputDevices(), L"Null");
    // The device can now be opened, so it is the rate that makes Start fail, and the receiver must
    // be gone in this case too.
    Chain.m_iSampleRate = 1234;
    EXPECT_FALSE(Chain.Start());
    EXPECT_EQ(Chain.m_pReceiver, nullptr);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
