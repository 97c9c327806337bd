/*
 * Tests the way from media packets to the sound device: a stream player selects and orders packets
 * and feeds a decoder, and an audio player puts the decoded PCM into a ring that a device empties.
 * Simpler tests use a fake decoder that records its input, while the AAC tests use real decoders
 * and measure the tone in the output file. Where timing matters, a stepped clock releases one
 * device buffer at a time. The player and the decoder's feed work on threads of their own, so
 * after each clock step or packet the tests wait for the resulting position or byte count before
 * they go on.
 */
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/AudioDecoderFactory.h"
#include "control/AudioPlayer.h"
#include "control/AudioStreamPlayer.h"
#include "desktop/audio/AudioDevices.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "tests/control/AudioChainTestSupport.h"
#include "tests/foundation/RecordingLogger.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Both numbers are above zero because device 0 and negative channels count as no selection. Codec
// 5 makes the stream player ask its factory for "aac".
constexpr int32_t DEVICE = 7;
constexpr int32_t CHANNEL = 1;
constexpr int32_t AAC_CODEC = 5;

// Finds the id by name in the current device list, so no test depends on the order of the list.
// Callers that need a signed id cast it back.
uint32_t DeviceNumber(const wchar_t* szName)
{
    return static_cast<uint32_t>(CAudioDevices::FindDevice(CAudioDevices::ListOutputDevices(), szName));
}

// A decoder of the tests: keeps what it is given; with a format set, reports it on the first
// write and answers each later write with as many PCM bytes of a ramp.
class CFakeDecoder : public IAudioDecoder
{
public:
    // Runs on the thread of whoever feeds the stream: the caller of HandleMediaPacket for a
    // stream's first packet, the buffer's copy thread for later ones. It works in three steps:
    // record the bytes, report the format once, then send PCM to the output if one is set.
    int Write(const void* pData, int iSize) override
    {
        // The handler is copied out under the lock and called without it. The mutex is not
        // recursive, so a handler that calls SetOutput during the report would otherwise lock up.
        IAudioAttributesHandler* pHandler;
        {
            std::lock_guard<std::mutex> Guard(m_Lock);
            const auto* pb = static_cast<const uint8_t*>(pData);
            m_Bytes.insert(m_Bytes.end(), pb, pb + iSize);
            pHandler = m_pHandler;
        }
        if (m_iRate > 0 && pHandler != nullptr && !m_bReported)
        {
            // Set before the call, so that a write made from within the report does not report
            // again.
            m_bReported = true;
            pHandler->HandleAudioAttributes(m_iRate, 1, 2);
        }
        // The output is looked up after the report, so an output set by the handler during the
        // report already receives PCM for this same write.
        std::lock_guard<std::mutex> Guard(m_Lock);
        if (m_pOutput)
        {
            // The PCM is a constant 0x11, one byte for each byte received: a packet of 200 bytes
            // gives 200 bytes of PCM.
            std::vector<uint8_t> Pcm(static_cast<size_t>(iSize), 0x11);
            m_pOutput->Write(Pcm.data(), iSize);
        }
        return iSize;
    }
    // Counts each call but takes the output out of the member, so one output is told of the end at
    // most once. The output is called after the lock is released, so it may call back into the
    // decoder.
    void SignalEndOfStream() override
    {
        CStickyPtr<IStreamWriter> pOutput;
        {
            std::lock_guard<std::mutex> Guard(m_Lock);
            ++m_iEnds;
            pOutput = std::move(m_pOutput);
        }
        if (pOutput)
            pOutput->SignalEndOfStream();
    }
    void SetOutput(IStreamWriter* pOutput) override
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        m_pOutput = pOutput;
    }
    void SetAttributesHandler(IAudioAttributesHandler* pHandler) override
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        m_pHandler = pHandler;
    }
    // Keeps the format as text in the order rate/channels/bit rate, for example "16000/1/256000",
    // even when it refuses it. BAD_RATE is the one refused rate; it lets a test see how the stream
    // player handles a codec that cannot have the format.
    bool SetStreamFormat(int32_t iSampleRate, int32_t iNumChannels, int32_t iBitRate) override
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        m_Format =
            std::to_string(iSampleRate) + "/" + std::to_string(iNumChannels) + "/" + std::to_string(iBitRate);
        return iSampleRate != BAD_RATE;
    }
    std::string GetFormat()
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        return m_Format;
    }
    static constexpr int32_t BAD_RATE = 12345;
    std::vector<uint8_t> GetBytes()
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        return m_Bytes;
    }
    int GetEnds()
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        return m_iEnds;
    }

    // Zero means that no format is ever reported. It has to be set before the first write, which
    // the factory does before it hands the decoder out.
    int32_t m_iRate = 0;

private:
    std::mutex m_Lock;
    std::vector<uint8_t> m_Bytes;
    // Not owned: whoever sets the handler must keep it alive while writes can still come.
    IAudioAttributesHandler* m_pHandler = nullptr;
    CStickyPtr<IStreamWriter> m_pOutput;
    int m_iEnds = 0;
    bool m_bReported = false;
    std::string m_Format;
};

using CFakeDecoderObject = AutoDeleteThreadObjectImpl<CFakeDecoder>;

// Records the names asked for and holds on to every decoder it made, so a test can still read the
// bytes and end count of a decoder that the stream player has already replaced.
class CFakeFactory final : public IAudioDecoderFactory
{
public:
    IAudioDecoder* CreateAudioDecoder(const char* szCodecName) override
    {
        m_Names.emplace_back(szCodecName);
        auto* pDecoder = new CFakeDecoderObject();
        pDecoder->m_iRate = m_iRate;
        m_Decoders.emplace_back(pDecoder);
        return pDecoder;
    }
    std::vector<std::string> m_Names;
    std::vector<CStickyPtr<CFakeDecoderObject>> m_Decoders;
    // Given to each decoder as it is made, so a change affects later decoders and not those
    // already handed out.
    int32_t m_iRate = 0;
};

// The player library's decoders.
class CRealFactory final : public IAudioDecoderFactory
{
public:
    IAudioDecoder* CreateAudioDecoder(const char* szCodecName) override
    {
        // The full qualification is needed: inside this class the plain name finds the method
        // itself, which would call itself without end.
        return ::tvx::CreateAudioDecoder(szCodecName);
    }
};

// Builds a descriptor that points into Payload without copying it, so the vector must live as long
// as the descriptor is used. A braced temporary is fine inside a single HandleMediaPacket call.
// Flags 3 mark a payload that is whole; the fragment tests use 1 for the first part, 2 for the
// last and 0 for a middle one. An empty payload becomes a null pointer with length 0.
SMediaPacketDescriptor Packet(uint32_t uiSequence, const std::vector<uint8_t>& Payload, uint32_t uiFlags = 3,
                              int32_t iDevice = DEVICE, int32_t iChannel = CHANNEL)
{
    SMediaPacketDescriptor Descriptor;
    Descriptor.m_uiDeviceId = static_cast<uint32_t>(iDevice);
    Descriptor.m_iMediaType = 2;
    Descriptor.m_iChannelIndex = iChannel;
    Descriptor.m_uiSequenceNumber = uiSequence;
    Descriptor.m_uiFlags = uiFlags;
    Descriptor.m_pPayload = Payload.empty() ? nullptr : Payload.data();
    Descriptor.m_uiPayloadLength = static_cast<uint32_t>(Payload.size());
    return Descriptor;
}

TEST(AudioStreamPlayerTest, PacketsOfAnotherDeviceOrChannelOrWithoutPayloadAreRefusedAndChangeNothing)
{
    CFakeFactory Factory;
    CAudioStreamPlayer Player(0, &Factory);
    const std::vector<uint8_t> Bytes{1, 2, 3};
    EXPECT_EQ(Player.HandleMediaPacket(Packet(1, Bytes)), eaprNotSelected);
    Player.Select(DEVICE, CHANNEL, false);
    Player.SetCodec(AAC_CODEC);
    struct SCase
    {
        SMediaPacketDescriptor Descriptor;
        bool bEnable;
        int iResult;
    };
    const std::vector<uint8_t> Empty;
    const SCase Cases[] = {
        {Packet(1, Bytes, 3, DEVICE + 1), true, eaprOtherChannel},
        {Packet(1, Bytes, 3, DEVICE, CHANNEL + 1), true, eaprOtherChannel},
        {Packet(1, Bytes), false, eaprNotEnabled},
        {Packet(1, Empty), true, eaprNoPayload},
    };
    for (const SCase& Case : Cases)
    {
        // Selecting again in each round sets the enable flag for that case, so a disabled stream
        // in one case does not hide the reason expected in the next.
        Player.Select(DEVICE, CHANNEL, Case.bEnable);
        EXPECT_EQ(Player.HandleMediaPacket(Case.Descriptor), Case.iResult);
    }
    // A refusal must come before any work: the factory was not asked for a decoder and no sequence
    // number was stored, so a later valid packet 1 would still count as the first.
    EXPECT_TRUE(Factory.m_Names.empty());
    EXPECT_FALSE(Player.HasDecoder());
    EXPECT_EQ(Player.GetLastSequenceNumber(), CAudioStreamPlayer::NO_SEQUENCE);

    // Device 0 or a negative channel select nothing.
    Player.Select(0, CHANNEL, true);
    // The packet carries the same device 0 that was selected, so the result comes from the invalid
    // selection and not from a mismatch. The negative channel below is tested the same way.
    EXPECT_EQ(Player.HandleMediaPacket(Packet(1, Bytes, 3, 0)), eaprNotSelected);
    Player.Select(DEVICE, -1, true);
    EXPECT_EQ(Player.HandleMediaPacket(Packet(1, Bytes, 3, DEVICE, -1)), eaprNotSelected);
}

TEST(AudioStreamPlayerTest, SequenceNumbersMustRiseAndZeroRestartsTheStreamWithANewDecoder)
{
    CFakeFactory Factory;
    CAudioStreamPlayer Player(0, &Factory);
    Player.Select(DEVICE, CHANNEL, true);
    // No codec: the decoder cannot be made.
    EXPECT_EQ(Player.HandleMediaPacket(Packet(10, {1})), eaprDecoderFailed);
    Player.SetCodec(AAC_CODEC);

    // Packet 10 already failed above for want of a codec and is taken here, so a failed start
    // stores no number. Then 11 rises and is taken, the second 11 is a duplicate and 9 is late.
    // The payloads are 1 to 4, so the decoder must end up with just 1 and 2.
    const uint32_t auiSequence[] = {10, 11, 11, 9};
    const int aiExpected[] = {eaprTaken, eaprTaken, eaprRefused, eaprRefused};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(Player.HandleMediaPacket(Packet(auiSequence[i], {static_cast<uint8_t>(i + 1)})),
                  aiExpected[i])
            << "packet " << i;
    // One name shows two things: the try without a codec never reached the factory, and the
    // packets after it shared one decoder.
    ASSERT_EQ(Factory.m_Names.size(), 1u);
    EXPECT_EQ(Factory.m_Names[0], "aac");
    EXPECT_EQ(Player.GetLastSequenceNumber(), 11u);
    // The first packet went to the decoder at once, the second through the buffer's copy thread.
    CFakeDecoderObject* pFirst = Factory.m_Decoders[0].Get();
    ASSERT_TRUE(test::WaitFor([&] { return pFirst->GetBytes().size() == 2; }));
    EXPECT_EQ(pFirst->GetBytes(), (std::vector<uint8_t>{1, 2}));

    // A middle fragment without its beginning is refused by the assembler.
    EXPECT_EQ(Player.HandleMediaPacket(Packet(12, {9}, 0)), eaprRefused);

    EXPECT_EQ(Player.HandleMediaPacket(Packet(0, {7})), eaprTaken);
    ASSERT_EQ(Factory.m_Decoders.size(), 2u);
    EXPECT_EQ(Player.GetLastSequenceNumber(), 0u);
    // The old decoder is told of its end exactly once. The factory's reference keeps it readable
    // although the stream player has moved on to the second decoder.
    ASSERT_TRUE(test::WaitFor([&] { return pFirst->GetEnds() == 1; }));
    // Needs no wait, because a stream's first packet is written to its decoder within
    // HandleMediaPacket. The next packet goes through the copy thread and has to be waited for.
    EXPECT_EQ(Factory.m_Decoders[1]->GetBytes(), (std::vector<uint8_t>{7}));
    EXPECT_EQ(Player.HandleMediaPacket(Packet(1, {8})), eaprTaken);
    ASSERT_TRUE(test::WaitFor([&] { return Factory.m_Decoders[1]->GetBytes().size() == 2; }));

    // A new codec stops the stream; the next packet starts one with the new decoder.
    Player.SetCodec(1);
    EXPECT_FALSE(Player.HasDecoder());
    EXPECT_EQ(Player.HandleMediaPacket(Packet(2, {5})), eaprTaken);
    EXPECT_EQ(Factory.m_Names.back(), "pcma");
    Player.StopForDevice(DEVICE);
    EXPECT_FALSE(Player.IsEnabled());
    EXPECT_EQ(Player.HandleMediaPacket(Packet(3, {5})), eaprNotEnabled);
    // Resuming names a device too: another device's id must leave this stream disabled.
    Player.ResumeForDevice(DEVICE + 1);
    EXPECT_FALSE(Player.IsEnabled());
    Player.ResumeForDevice(DEVICE);
    EXPECT_TRUE(Player.IsEnabled());
}

// The channel's format from the device's status reaches each stream's decoder before its first
// bytes; a new format ends the running stream, and one the codec cannot have starts none.
TEST(AudioStreamPlayerTest, TheStatusFormatReachesEachNewDecoder)
{
    CFakeFactory Factory;
    CAudioStreamPlayer Player(static_cast<int32_t>(DeviceNumber(L"Null")), &Factory);
    Player.Select(DEVICE, CHANNEL, true);
    Player.SetCodec(AAC_CODEC);
    Player.SetStreamFormat(16000, 1, 256000);
    const std::vector<uint8_t> Bytes(64, 0x42);
    ASSERT_EQ(Player.HandleMediaPacket(Packet(1, Bytes)), eaprTaken);
    ASSERT_EQ(Factory.m_Decoders.size(), 1u);
    EXPECT_EQ(Factory.m_Decoders[0]->GetFormat(), "16000/1/256000");
    // The same format again must not interrupt the sound, so the running decoder stays. The
    // device's status may repeat without a change.
    Player.SetStreamFormat(16000, 1, 256000);
    EXPECT_TRUE(Player.HasDecoder());
    Player.SetStreamFormat(8000, 1, 16000);
    EXPECT_FALSE(Player.HasDecoder());
    ASSERT_EQ(Player.HandleMediaPacket(Packet(2, Bytes)), eaprTaken);
    ASSERT_EQ(Factory.m_Decoders.size(), 2u);
    EXPECT_EQ(Factory.m_Decoders[1]->GetFormat(), "8000/1/16000");
    // The fake decoder refuses this rate, so the packet after it fails and leaves no half-made
    // stream behind.
    Player.SetStreamFormat(CFakeDecoder::BAD_RATE, 1, 0);
    EXPECT_EQ(Player.HandleMediaPacket(Packet(3, Bytes)), eaprDecoderFailed);
    EXPECT_FALSE(Player.HasDecoder());
}

TEST(AudioPlayerTest, BufferAndRingSizesFollowTheRate)
{
    struct SCase
    {
        int32_t iRate;
        int32_t iChannels;
        int32_t iBuffer;
        int32_t iBuffers; // a second's bytes, the buffer being heard and the one ahead of it
    };
    // The count is a second of PCM rounded up to whole buffers, plus two. 8000 Hz mono at 2 bytes
    // is 16000 bytes, 3.9 buffers of 4096, so 4 + 2 = 6. 44100 Hz stereo is 176400 bytes, 5.4
    // buffers of 32768, so 6 + 2 = 8.
    const SCase Cases[] = {
        {8000, 1, 4096, 6}, {44100, 2, 32768, 8}, {22050, 1, 8192, 8}, {16000, 1, 4096, 10}};
    // Declared before the players that keep a pointer to it, so it is destroyed after them. It is
    // not advanced in this test, so no buffer finishes and the totals below stand still.
    test::CSteppedClock Clock;
    for (const SCase& Case : Cases)
    {
        CStickyPtr<AutoDeleteThreadObjectImpl<CAudioPlayer>> pPlayer(
            new AutoDeleteThreadObjectImpl<CAudioPlayer>(&Clock));
        ASSERT_TRUE(pPlayer->Open(DeviceNumber(L"Null"), Case.iChannels, 2, Case.iRate));
        EXPECT_EQ(pPlayer->GetBufferSize(), Case.iBuffer);
        EXPECT_EQ(pPlayer->GetPlayBufferCount(), Case.iBuffers);
        EXPECT_EQ(pPlayer->GetRingSize(), Case.iBuffers * Case.iBuffer);
        // Open hands the device the whole ring at once, before any PCM was written.
        EXPECT_EQ(pPlayer->GetSubmittedTotal(), static_cast<uint32_t>(Case.iBuffers * Case.iBuffer));
        pPlayer->Close();
        EXPECT_FALSE(pPlayer->IsOpen());
        // A wait of zero succeeds only if the thread has already ended, so Close itself must have
        // waited for it.
        EXPECT_TRUE(pPlayer->WaitForExit(0));
    }
    CStickyPtr<AutoDeleteThreadObjectImpl<CAudioPlayer>> pPlayer(
        new AutoDeleteThreadObjectImpl<CAudioPlayer>(&Clock));
    EXPECT_FALSE(pPlayer->Open(DeviceNumber(L"Null"), 0, 2, 8000));
    pPlayer->Close(); // never opened: returns at once
}

// Each byte of the ring position as the writer put it, so the file shows where PCM landed.
TEST(AudioPlayerTest, FirstWriteLandsOneBufferAheadAndAStalledWriterResumesAheadOfWhatIsHeard)
{
    test::CTestDirectory Directory;
    CAudioDevices::SetFilePaths(Directory / "out.pcm", "");
    test::CSteppedClock Clock;
    CStickyPtr<AutoDeleteThreadObjectImpl<CAudioPlayer>> pPlayer(
        new AutoDeleteThreadObjectImpl<CAudioPlayer>(&Clock));
    ASSERT_TRUE(pPlayer->Open(DeviceNumber(L"File"), 1, 2, 8000));
    const int iBuffer = pPlayer->GetBufferSize();
    ASSERT_EQ(iBuffer, 4096);
    const int iBuffers = pPlayer->GetPlayBufferCount();
    ASSERT_EQ(iBuffers, 6);

    const std::vector<uint8_t> Loud(static_cast<size_t>(iBuffers * iBuffer), 0x55);
    // A whole ring of 6 buffers (24576 bytes) is offered, but the first write starts one buffer
    // ahead of the play position, so 5 buffers (20480 bytes) fit. The rest is not taken, and Write
    // returns the count without waiting for room.
    EXPECT_EQ(pPlayer->Write(Loud.data(), static_cast<int>(Loud.size())), (iBuffers - 1) * iBuffer);
    EXPECT_EQ(pPlayer->GetWritePosition(), static_cast<uint32_t>(iBuffers * iBuffer));
    EXPECT_EQ(pPlayer->Write(Loud.data(), iBuffer), 0);

    // Each finished buffer makes room for one more.
    ASSERT_TRUE(Clock.AdvanceToNextDue());
    // The player's thread submits the finished buffer again, so the room appears some time after
    // the clock has moved. Writing before the total reaches 7 buffers could find none.
    ASSERT_TRUE(test::WaitFor(
        [&] { return pPlayer->GetSubmittedTotal() == static_cast<uint32_t>((iBuffers + 1) * iBuffer); }));
    EXPECT_EQ(pPlayer->Write(Loud.data(), static_cast<int>(Loud.size())), iBuffer);

    // Ten buffers pass without a write; the next one lands a buffer ahead of the play position.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(Clock.AdvanceToNextDue());
    // One step before and ten now put the play position at buffer 11, while the writer still
    // stands at 7. The submitted total follows at 6 + 11 = 17; both must have settled before the
    // late write.
    ASSERT_TRUE(
        test::WaitFor([&] { return pPlayer->GetPlayPosition() == 11u * static_cast<uint32_t>(iBuffer); }));
    ASSERT_TRUE(test::WaitFor(
        [&] { return pPlayer->GetSubmittedTotal() == static_cast<uint32_t>((iBuffers + 11) * iBuffer); }));
    const std::vector<uint8_t> Late(static_cast<size_t>(iBuffer), 0x77);
    EXPECT_EQ(pPlayer->Write(Late.data(), iBuffer), iBuffer);
    // Continuing at buffer 7 would put the PCM where the device has already played. The write goes
    // to buffer 12 instead, one ahead of 11, and ends at 13.
    EXPECT_EQ(pPlayer->GetWritePosition(), 13u * static_cast<uint32_t>(iBuffer));
    // Four steps carry the play position from 11 to 15, past the end of the late write at 13, so
    // that its buffer is in the file before the player closes.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(Clock.AdvanceToNextDue());
    ASSERT_TRUE(
        test::WaitFor([&] { return pPlayer->GetPlayPosition() >= 14u * static_cast<uint32_t>(iBuffer); }));
    pPlayer->Close();
    EXPECT_TRUE(pPlayer->WaitForExit(0));

    const std::vector<uint8_t> File = test::ReadFileBytes(Directory / "out.pcm");
    ASSERT_GE(File.size(), 14u * static_cast<size_t>(iBuffer));
    // Checks the buffers from iFrom up to but not including iTo, so neighbouring regions share a
    // bound and leave no gap.
    const auto Region = [&](int iFrom, int iTo, uint8_t byValue)
    {
        for (size_t i = static_cast<size_t>(iFrom * iBuffer); i < static_cast<size_t>(iTo * iBuffer); ++i)
            if (File[i] != byValue)
                return false;
        return true;
    };
    EXPECT_TRUE(Region(0, 1, 0)) << "the first buffer is silence";
    EXPECT_TRUE(Region(1, iBuffers + 1, 0x55)) << "the first writes";
    EXPECT_TRUE(Region(iBuffers + 1, 12, 0)) << "silence while the writer stalled";
    EXPECT_TRUE(Region(12, 13, 0x77)) << "the late write, one buffer ahead of the play position";
}

// The jitter the ring absorbs: PCM that arrives in bursts of the ring duration (one second by
// default, two when set) after a gap of silence is taken whole, none of it lost.
TEST(AudioPlayerTest, BurstsOfTheRingDurationAreKeptWhole)
{
    struct SCase
    {
        int32_t iRate;
        int32_t iChannels;
        uint32_t uiRingMs;
    };
    for (const SCase& Case :
         {SCase{16000, 1, 0}, SCase{8000, 1, 0}, SCase{44100, 2, 0}, SCase{16000, 1, 2000}})
    {
        test::CSteppedClock Clock;
        CStickyPtr<AutoDeleteThreadObjectImpl<CAudioPlayer>> pPlayer(
            new AutoDeleteThreadObjectImpl<CAudioPlayer>(&Clock));
        // Zero keeps the player's own default, so those cases test the default and not a value set
        // by the test.
        if (Case.uiRingMs != 0)
            pPlayer->SetRingDuration(Case.uiRingMs);
        const uint32_t uiBurstMs =
            Case.uiRingMs != 0 ? Case.uiRingMs : CAudioPlayer::DEFAULT_RING_DURATION_MS;
        ASSERT_TRUE(pPlayer->Open(DeviceNumber(L"Null"), Case.iChannels, 2, Case.iRate));
        // For 16000 Hz mono a second is 32000 bytes. The ring has 10 buffers of 4096 there, and
        // with one buffer kept ahead 36864 bytes are free, so the burst fits whole.
        const int iBurst =
            static_cast<int>(static_cast<int64_t>(Case.iRate) * Case.iChannels * 2 * uiBurstMs / 1000);
        const std::vector<uint8_t> Burst(static_cast<size_t>(iBurst), 0x11);
        // The first round writes into a fresh ring; the later ones start with the writer far
        // behind the play position, where it has to move ahead again without losing room.
        for (int iRound = 0; iRound < 3; ++iRound)
        {
            EXPECT_EQ(pPlayer->Write(Burst.data(), iBurst), iBurst) << Case.iRate << " Hz, round " << iRound;
            // The burst plays out, then as long again passes with nothing arriving.
            const uint64_t uiUntil = pPlayer->GetPlayPosition() + 2u * static_cast<uint64_t>(iBurst);
            while (pPlayer->GetPlayPosition() < uiUntil)
            {
                const uint64_t uiPlayed = pPlayer->GetPlayPosition();
                ASSERT_TRUE(Clock.AdvanceToNextDue());
                // The clock may move on only after this step has been played, or the loop would
                // read a stale position and step further than it means to.
                ASSERT_TRUE(test::WaitFor([&] { return pPlayer->GetPlayPosition() > uiPlayed; }));
            }
            // The position can move before the finished buffer is submitted again. Without this
            // wait the next burst could find a ring that is one buffer short.
            ASSERT_TRUE(test::WaitFor(
                [&]
                {
                    return pPlayer->GetSubmittedTotal() >=
                           pPlayer->GetPlayPosition() + static_cast<uint64_t>(pPlayer->GetRingSize());
                }));
        }
        pPlayer->Close();
    }
}

// A stream retries its device with each packet while none opens (no sound card): each try must
// not cost a thread.
TEST(AudioPlayerTest, ADeviceThatDoesNotOpenStartsNoThread)
{
    CStickyPtr<AutoDeleteThreadObjectImpl<CAudioPlayer>> pPlayer(
        new AutoDeleteThreadObjectImpl<CAudioPlayer>());
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(pPlayer->Open(1000, 1, 2, 8000));
    // An id of 0 shows that no thread was ever started, which is more than that none is running
    // now.
    EXPECT_EQ(pPlayer->GetThreadID(), 0u) << "an \"Audio Player\" thread ran for a device that did not open";
    EXPECT_FALSE(pPlayer->IsThreadRunning());
}

TEST(AudioStreamPlayerTest, AChangeOfSoundDeviceWhilePlayingMovesThePcmAndEndsTheOldDevice)
{
    test::CTestDirectory Directory;
    CAudioDevices::SetFilePaths(Directory / "out.pcm", "");
    test::CSteppedClock Clock;
    CFakeFactory Factory;
    // With a rate the fake decoder reports its format on the first packet, and that report is what
    // makes the stream player open a sound device.
    Factory.m_iRate = 8000;
    CAudioStreamPlayer Player(static_cast<int32_t>(DeviceNumber(L"Null")), &Factory, &Clock);
    // The same id again changes nothing; another one with nothing playing is only stored.
    Player.SetSoundDeviceID(static_cast<int32_t>(DeviceNumber(L"Null")));
    Player.Select(DEVICE, CHANNEL, true);
    Player.SetCodec(4);
    ASSERT_EQ(Player.HandleMediaPacket(Packet(1, std::vector<uint8_t>(100, 1))), eaprTaken);
    // This reference keeps the old player alive after the change, so its closed device and ended
    // thread can still be checked.
    CStickyPtr<AutoDeleteThreadObjectImpl<CAudioPlayer>> pOld = Player.GetPlayer();
    ASSERT_TRUE(pOld);
    EXPECT_TRUE(pOld->IsOpen());

    Player.SetSoundDeviceID(static_cast<int32_t>(DeviceNumber(L"File")));
    CStickyPtr<AutoDeleteThreadObjectImpl<CAudioPlayer>> pNew = Player.GetPlayer();
    ASSERT_TRUE(pNew);
    EXPECT_NE(pNew.Get(), pOld.Get());
    EXPECT_FALSE(pOld->IsOpen()) << "the old device was left open";
    EXPECT_TRUE(pOld->WaitForExit(0)) << "the old \"Audio Player\" thread was left running";

    ASSERT_EQ(Player.HandleMediaPacket(Packet(2, std::vector<uint8_t>(200, 1))), eaprTaken);
    // The new player must receive the PCM of the decoder that was already running: packet 2
    // continues the same stream.
    ASSERT_TRUE(test::WaitFor([&] { return pNew->GetWritePosition() > 0; }));
    // A device that does not open leaves the playing one as it is.
    Player.SetSoundDeviceID(1000);
    EXPECT_EQ(Player.GetPlayer().Get(), pNew.Get());
    EXPECT_TRUE(pNew->IsOpen());
    Player.Stop();
    EXPECT_FALSE(pNew->IsOpen());
    EXPECT_TRUE(pNew->WaitForExit(0));
}

// The stream's own calls into itself (a packet that starts a stream, the decoder's format report
// from within the write that feeds it) are intended and log no relock: without a sound device
// they ran for every packet.
TEST(AudioStreamPlayerTest, ASoundDeviceThatDoesNotOpenStopsTheStreamAndTheNextPacketTriesAgain)
{
    // Collects what is logged from here on, so that the messages can be searched at the end.
    CProcessLoggerScope Logger(ellError);
    CFakeFactory Factory;
    Factory.m_iRate = 8000;
    CAudioStreamPlayer Player(1000, &Factory);
    Player.Select(DEVICE, CHANNEL, true);
    Player.SetCodec(4);
    EXPECT_EQ(Player.HandleMediaPacket(Packet(1, {1, 2})), eaprDecoderFailed);
    EXPECT_FALSE(Player.HasDecoder());
    EXPECT_EQ(Player.HandleMediaPacket(Packet(2, {1, 2})), eaprDecoderFailed);
    // Each packet made a decoder of its own, so the failed first try was cleared away and the
    // second one started afresh.
    EXPECT_EQ(Factory.m_Decoders.size(), 2u);
    for (const auto& Message : Logger->Messages())
        EXPECT_EQ(Message.m_sText.find("Relocking"), std::string::npos) << Message.m_sText;
}

// The device's AAC, made by ffmpeg, through the whole chain onto the file device: the PCM holds the
// tone for as long as the source did, and 1 kHz dominates.
void PlayAacTone(int iRate, int iChannels)
{
    // GTEST_SKIP and the ASSERT macros leave the function they stand in, so this helper has to
    // return void. The tests that call it do nothing afterwards, so a skip here skips the whole
    // test.
    if (!test::HasMediaTools())
        GTEST_SKIP() << "ffmpeg, ffprobe or python3 is missing";
    test::CTestDirectory Directory;
    const double dSeconds = 2.0;
    const std::vector<std::vector<uint8_t>> Frames =
        test::SplitAdtsFrames(test::MakeAacTone(Directory / "tone.aac", iRate, iChannels, dSeconds));
    // Two seconds at 16000 Hz are about 31 frames of 1024 samples, so a short list means that the
    // encoding or the splitting failed.
    ASSERT_GT(Frames.size(), 10u);
    CAudioDevices::SetFilePaths(Directory / "out.pcm", "");
    test::CSteppedClock Clock;
    CRealFactory Factory;
    CAudioStreamPlayer Player(static_cast<int32_t>(DeviceNumber(L"File")), &Factory, &Clock);
    Player.Select(DEVICE, CHANNEL, true);
    Player.SetCodec(AAC_CODEC);

    // An AAC-LC frame decodes to 1024 samples per channel of 2 bytes each: 2048 bytes for mono,
    // 4096 for stereo.
    const uint64_t uiFrameBytes = 1024u * static_cast<uint64_t>(iChannels) * 2u;
    uint32_t uiSequence = 1;
    CStickyPtr<AutoDeleteThreadObjectImpl<CAudioPlayer>> pPlayer;
    for (size_t i = 0; i < Frames.size(); ++i)
    {
        // Room for this frame and one the decoder may still hold, before the frame goes in.
        while (pPlayer && pPlayer->GetSubmittedTotal() - pPlayer->GetWritePosition() < 3 * uiFrameBytes)
        {
            // The clock moves only when room is short, one buffer at a time, so the device never
            // overtakes the writer and no PCM is turned away by a full ring. Either would change
            // the measured length of the tone.
            const uint64_t uiSubmitted = pPlayer->GetSubmittedTotal();
            ASSERT_TRUE(Clock.AdvanceToNextDue());
            ASSERT_TRUE(test::WaitFor([&] { return pPlayer->GetSubmittedTotal() > uiSubmitted; }));
        }
        const std::vector<uint8_t>& Frame = Frames[i];
        if (i == 0)
            ASSERT_EQ(Player.HandleMediaPacket(Packet(uiSequence++, Frame)), eaprTaken);
        else
        {
            // Later frames come in two fragments.
            const size_t uHalf = Frame.size() / 2;
            // An odd length puts the extra byte into the last part: 201 bytes become 100 and 101.
            // Each fragment takes a sequence number of its own, as the numbers must rise with
            // every packet.
            const std::vector<uint8_t> First(Frame.begin(),
                                             Frame.begin() + static_cast<std::ptrdiff_t>(uHalf));
            const std::vector<uint8_t> Last(Frame.begin() + static_cast<std::ptrdiff_t>(uHalf), Frame.end());
            ASSERT_EQ(Player.HandleMediaPacket(Packet(uiSequence++, First, 1)), eaprTaken);
            ASSERT_EQ(Player.HandleMediaPacket(Packet(uiSequence++, Last, 2)), eaprTaken);
        }
        // There is no player until the decoder has reported its format, which may take more than
        // one frame, so it is asked for after each frame until it appears.
        if (!pPlayer)
            pPlayer = Player.GetPlayer();
        // Each frame's PCM is written (one frame may wait in the decoder's parser).
        if (pPlayer)
        {
            // Writing starts one buffer into the ring, and of the i + 1 frames sent so far one may
            // still be held back. For mono at i = 10 that is 4096 + 10 * 2048 = 24576 bytes.
            const uint64_t uiExpected =
                static_cast<uint64_t>(pPlayer->GetBufferSize()) + static_cast<uint64_t>(i) * uiFrameBytes;
            ASSERT_TRUE(test::WaitFor([&] { return pPlayer->GetWritePosition() >= uiExpected; }))
                << "frame " << i << " was not written";
        }
    }
    ASSERT_TRUE(pPlayer);
    // Play everything written, then stop.
    const uint64_t uiWritten = pPlayer->GetWritePosition() + 2u * uiFrameBytes;
    while (pPlayer->GetPlayPosition() < uiWritten + static_cast<uint64_t>(pPlayer->GetBufferSize()))
    {
        const uint64_t uiPlayed = pPlayer->GetPlayPosition();
        ASSERT_TRUE(Clock.AdvanceToNextDue());
        ASSERT_TRUE(test::WaitFor([&] { return pPlayer->GetPlayPosition() > uiPlayed; }));
    }
    Player.Stop();
    EXPECT_FALSE(pPlayer->IsOpen());

    const test::SToneCheck Check = test::CheckPcmTone(Directory / "out.pcm", iRate, iChannels, 32768.0 / 8);
    // The duration is derived from the signal's energy, so the silent first buffer and the silence
    // at the end do not lengthen it.
    EXPECT_NEAR(Check.dToneSeconds, dSeconds, 0.2);
    EXPECT_GT(Check.dRatio, 100.0);
}

TEST(AudioStreamPlayerTest, AacToneAt16kHzMonoPlaysWithItsDurationAndFrequency)
{
    PlayAacTone(16000, 1);
}

TEST(AudioStreamPlayerTest, AacToneAt44kHzStereoPlaysWithItsDurationAndFrequency)
{
    // The stereo case also changes the proportions: a device buffer of 32768 bytes holds 8 decoded
    // frames, against 2 in the mono case.
    PlayAacTone(44100, 2);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
