/*
 * Tests the audio device lists and the streams opened from them, mainly on the File and Null
 * devices, which need no sound hardware. A stream works on its own thread, so a playing or
 * recording test queues buffers, lets a clock decide when their time is over and blocks on the
 * notice queue until the expected notices have come. Three clocks replace real time: one jumps
 * ahead, one stands still and one moves at the test's command. Clock and queue are declared before
 * the stream that is given pointers to them, so they are destroyed after it.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/audio/AudioDevices.h"
#include "tests/desktop/AudioTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Time jumps to whatever a device waits for, so paced devices run without sleeping.
class CInstantClock final : public IAudioClock
{
public:
    uint64_t NowMicroseconds() override { return m_uiNow.load(); }
    void WaitUntil(uint64_t uiDue, std::unique_lock<std::mutex>&, std::condition_variable&) override
    {
        // The time only moves forward: a due time already past leaves it alone. The call returns
        // at once with the lock still held, so neither the lock nor the condition variable is
        // used.
        if (m_uiNow.load() < uiDue)
            m_uiNow.store(uiDue);
    }

private:
    // Atomic because the stream's thread moves the time while the test's thread may read it.
    std::atomic<uint64_t> m_uiNow{1000};
};

// Time stands still: a paced device never finishes a buffer until it is woken and gives up.
class CStoppedClock final : public IAudioClock
{
public:
    uint64_t NowMicroseconds() override { return 0; }
    void WaitUntil(uint64_t, std::unique_lock<std::mutex>& Lock, std::condition_variable& Wake) override
    {
        // There is no due time and no predicate here, so the caller must check for itself why it
        // was woken.
        Wake.wait(Lock);
    }
};

struct SNotice
{
    EAudioNotice eNotice;
    SAudioBuffer* pBuffer;
    std::vector<uint8_t> Bytes; // input: what was recorded
};

// The owner's notice queue: the stream's thread appends, the test waits for a count.
class CNoticeQueue final : public IAudioNoticeHandler
{
public:
    void HandleAudioNotice(CAudioStream*, EAudioNotice eNotice, SAudioBuffer* pBuffer) override
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        SNotice Notice{eNotice, pBuffer, {}};
        // The recorded bytes are copied while the notice is being handled, so the test can compare
        // them later whatever happens to the buffer's memory. Output notices keep only the
        // pointer.
        if (eNotice == eanData)
            Notice.Bytes.assign(pBuffer->pbData, pBuffer->pbData + pBuffer->uiBytesRecorded);
        m_Notices.push_back(std::move(Notice));
        m_Changed.notify_all();
    }
    // Blocks until at least uCount notices have come since the queue was made, then returns a copy
    // of them all. Nothing is ever removed, so the counts add up: a test that waited for 3 done
    // notices waits for 4 to see the close notice as well.
    std::vector<SNotice> WaitFor(size_t uCount)
    {
        std::unique_lock<std::mutex> Lock(m_Lock);
        m_Changed.wait(Lock, [&] { return m_Notices.size() >= uCount; });
        return m_Notices;
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<SNotice> m_Notices;
};

// Device numbers are positions in a list that depends on the machine's sound cards, so the tests
// look up "File" and "Null" by name each time.
int DeviceNumber(bool bOutput, const wchar_t* szName)
{
    return CAudioDevices::FindDevice(
        bOutput ? CAudioDevices::ListOutputDevices() : CAudioDevices::ListInputDevices(), szName);
}

// Writes a 44-byte RIFF header and then the 16-bit samples. The samples are copied as they lie in
// memory, which matches the little-endian WAV format on a little-endian machine.
void WriteWav(const std::string& sPath, const std::vector<int16_t>& Samples, int iRate, int iChannels)
{
    std::vector<uint8_t> File(44);
    const auto Put32 = [&](size_t uAt, uint32_t ui)
    {
        for (int i = 0; i < 4; ++i)
            File[uAt + static_cast<size_t>(i)] = static_cast<uint8_t>(ui >> (8 * i));
    };
    const auto uiData = static_cast<uint32_t>(Samples.size() * 2);
    std::memcpy(File.data(), "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 header bytes plus the data, so
    // 8000 bytes of samples give 8036.
    Put32(4, uiData + 36);
    std::memcpy(File.data() + 8, "WAVEfmt ", 8);
    Put32(16, 16);
    // Two 16-bit fields go out in one call, the lower half first: format tag 1 (PCM), then the
    // channel count. Mono gives 0x00010001.
    Put32(20, 1u | (static_cast<uint32_t>(iChannels) << 16));
    Put32(24, static_cast<uint32_t>(iRate));
    Put32(28, static_cast<uint32_t>(iRate * iChannels * 2));
    // Bytes per frame in the lower half and bits per sample in the upper half; mono gives 2 and
    // 16, so 0x00100002.
    Put32(32, static_cast<uint32_t>(iChannels * 2) | (16u << 16));
    std::memcpy(File.data() + 36, "data", 4);
    Put32(40, uiData);
    const auto* pb = reinterpret_cast<const uint8_t*>(Samples.data());
    File.insert(File.end(), pb, pb + uiData);
    test::WriteFileBytes(sPath, File.data(), File.size());
}

TEST(AudioDevicesTest, ListsNameTheFileAndNullDevicesAfterTheCards)
{
    for (const bool bOutput : {true, false})
    {
        const std::vector<SAudioDeviceCaps> Devices =
            bOutput ? CAudioDevices::ListOutputDevices() : CAudioDevices::ListInputDevices();
        // The File and Null devices are listed even on a machine without a sound card, so two
        // entries are the minimum.
        ASSERT_GE(Devices.size(), 2u);
        for (size_t i = 0; i < Devices.size(); ++i)
        {
            EXPECT_EQ(Devices[i].uiDevice, i);
            EXPECT_FALSE(Devices[i].sName.empty());
            EXPECT_NE(Devices[i].uiFormats, 0u);
            EXPECT_GT(Devices[i].iChannels, 0);
        }
        EXPECT_EQ(Devices[Devices.size() - 2].sName, L"File");
        EXPECT_EQ(Devices.back().sName, L"Null");
    }
    // A number past the end of the list gives a null stream.
    EXPECT_EQ(CAudioDevices::Open(true, 1000, SAudioFormat{1, 8000, 2}, nullptr), nullptr);
}

// ALSA's "default" device (on a desktop the sound server's) comes first, before the cards, and is
// what device 0 opens; here a configuration of the test makes it ALSA's null plugin.
TEST(AudioDevicesTest, AlsaDefaultDeviceComesFirstWhenItOpens)
{
    test::CTestDirectory Directory;
    const std::string sConfig = "pcm.!default { type null }\n";
    test::WriteFileBytes(Directory / "asound.conf", sConfig.data(), sConfig.size());
    // The variable must be set before both the listing and the opening, since both are to see the
    // test's configuration. It is unset before the first ASSERT, which could leave the test early
    // and pass the setting on to later tests.
    setenv("ALSA_CONFIG_PATH", (Directory / "asound.conf").c_str(), 1);
    const std::vector<SAudioDeviceCaps> Devices = CAudioDevices::ListOutputDevices();
    CNoticeQueue Notices;
    auto Stream = CAudioDevices::Open(true, 0, SAudioFormat{1, 8000, 2}, &Notices);
    unsetenv("ALSA_CONFIG_PATH");
    ASSERT_GE(Devices.size(), 3u);
    EXPECT_EQ(Devices[0].sName, L"Default");
    EXPECT_EQ(Devices[Devices.size() - 2].sName, L"File");
    ASSERT_TRUE(Stream);
    std::vector<uint8_t> Silence(1600);
    // 1600 bytes at 8000 two-byte samples a second are 100 ms of silence.
    SAudioBuffer Buffer{Silence.data(), 1600, 0, 0, 0};
    ASSERT_TRUE(Stream->AddBuffer(&Buffer));
    EXPECT_EQ(Notices.WaitFor(1)[0].eNotice, eanDone);
    Stream->Close();
}

TEST(AudioStreamTest, FileOutputPlaysQueuedBuffersInOrderWithDoneNoticesThenClose)
{
    test::CTestDirectory Directory;
    CAudioDevices::SetFilePaths(Directory / "out.pcm", "");
    CInstantClock Clock;
    CNoticeQueue Notices;
    auto Stream = CAudioDevices::Open(true, static_cast<uint32_t>(DeviceNumber(true, L"File")),
                                      SAudioFormat{1, 8000, 2}, &Notices, &Clock);
    ASSERT_TRUE(Stream);
    std::vector<std::vector<uint8_t>> Blocks;
    std::vector<SAudioBuffer> Buffers(3);
    for (size_t i = 0; i < Buffers.size(); ++i)
    {
        // Each block is filled with its own number, 1 to 3, so the output file shows both the
        // order and the borders of the blocks.
        Blocks.emplace_back(4096, static_cast<uint8_t>(i + 1));
        Buffers[i].pbData = Blocks[i].data();
        Buffers[i].uiLength = 4096;
        Buffers[i].uUser = i;
        ASSERT_TRUE(Stream->AddBuffer(&Buffers[i]));
    }
    const std::vector<SNotice> Done = Notices.WaitFor(3);
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(Done[i].eNotice, eanDone);
        EXPECT_EQ(Done[i].pBuffer, &Buffers[i]);
        EXPECT_EQ(Buffers[i].uiFlags, eabfDone);
    }
    // The position counts bytes. 12288 bytes at 16000 bytes per second last 768000 microseconds,
    // which the clock must have gained on its starting value of 1000.
    EXPECT_EQ(Stream->GetPosition(), 3u * 4096u);
    // Four seconds of 8 kHz mono 16-bit took about 768 ms of the clock's time.
    EXPECT_GE(Clock.NowMicroseconds(), 1000u + 768000u);
    Stream->Close();
    const std::vector<SNotice> All = Notices.WaitFor(4);
    EXPECT_EQ(All.back().eNotice, eanClose);
    // A closed stream refuses buffers, even one it has already given back.
    EXPECT_FALSE(Stream->AddBuffer(&Buffers[1]));
    const std::vector<uint8_t> Written = test::ReadFileBytes(Directory / "out.pcm");
    ASSERT_GE(Written.size(), 3u * 4096u);
    for (size_t i = 0; i < 3u * 4096u; ++i)
        ASSERT_EQ(Written[i], i / 4096 + 1) << i;
}

// Time moves only when the test moves it; a device waiting on it is seen by the due time it asked.
class CGatedClock final : public IAudioClock
{
public:
    uint64_t NowMicroseconds() override { return m_uiNow.load(); }
    void WaitUntil(uint64_t uiDue, std::unique_lock<std::mutex>& Lock, std::condition_variable& Wake) override
    {
        // Publishing the due time tells the test that the device is now waiting. The wait then
        // ends after about a millisecond at the latest, so the device keeps asking for the time;
        // MoveTo wakes nobody and relies on this.
        m_uiDue.store(uiDue);
        Wake.wait_for(Lock, std::chrono::milliseconds(1));
    }
    uint64_t GetDue() const { return m_uiDue.load(); }
    void MoveTo(uint64_t uiNow) { m_uiNow.store(uiNow); }

private:
    std::atomic<uint64_t> m_uiNow{1000};
    // 0 means that no device has waited yet. The clock starts at 1000, so a real due time cannot
    // be mistaken for it.
    std::atomic<uint64_t> m_uiDue{0};
};

// Proves that the device takes a buffer's bytes when its time is over, not when it is queued: the
// block holds zeros at AddBuffer and 0x77 before the clock moves, and the file must hold 0x77
// alone.
TEST(AudioStreamTest, FileOutputPlaysWhatIsWrittenIntoABufferBeforeItsTimeIsOver)
{
    test::CTestDirectory Directory;
    CAudioDevices::SetFilePaths(Directory / "out.pcm", "");
    CGatedClock Clock;
    CNoticeQueue Notices;
    auto Stream = CAudioDevices::Open(true, static_cast<uint32_t>(DeviceNumber(true, L"File")),
                                      SAudioFormat{1, 8000, 2}, &Notices, &Clock);
    ASSERT_TRUE(Stream);
    std::vector<uint8_t> Block(4096, 0);
    SAudioBuffer Buffer;
    Buffer.pbData = Block.data();
    Buffer.uiLength = 4096;
    ASSERT_TRUE(Stream->AddBuffer(&Buffer));
    // While the buffer plays, its owner writes ahead of the play position (which is still 0), as
    // a ring player does.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The block may be rewritten only once the device is known to be waiting. The deadline runs on
    // the real clock, so a device that never waits fails the test after 20 seconds instead of
    // hanging it.
    while (Clock.GetDue() == 0 && std::chrono::steady_clock::now() < Deadline)
        std::this_thread::yield();
    ASSERT_NE(Clock.GetDue(), 0u) << "the device never waited for the buffer's time";
    EXPECT_EQ(Stream->GetPosition(), 0u);
    // The new bytes must be in place before MoveTo, because from then on the device may finish the
    // buffer.
    std::fill(Block.begin(), Block.end(), uint8_t{0x77});
    Clock.MoveTo(Clock.GetDue());
    EXPECT_EQ(Notices.WaitFor(1)[0].eNotice, eanDone);
    EXPECT_EQ(Stream->GetPosition(), 4096u);
    Stream->Close();
    EXPECT_EQ(test::ReadFileBytes(Directory / "out.pcm"), std::vector<uint8_t>(4096, 0x77));
}

TEST(AudioStreamTest, ResetGivesEveryQueuedBufferBackAndZeroesThePosition)
{
    CStoppedClock Clock;
    CNoticeQueue Notices;
    auto Stream = CAudioDevices::Open(true, static_cast<uint32_t>(DeviceNumber(true, L"Null")),
                                      SAudioFormat{2, 44100, 2}, &Notices, &Clock);
    ASSERT_TRUE(Stream);
    std::vector<uint8_t> Memory(4 * 1024);
    std::vector<SAudioBuffer> Buffers(4);
    for (size_t i = 0; i < 4; ++i)
    {
        Buffers[i].pbData = Memory.data() + i * 1024;
        Buffers[i].uiLength = 1024;
        ASSERT_TRUE(Stream->AddBuffer(&Buffers[i]));
    }
    // The clock stands still, so the last buffer is still queued: a second add is refused.
    EXPECT_FALSE(Stream->AddBuffer(&Buffers[3]));
    // With the clock stopped no buffer can finish by playing, so the four done notices can only
    // come from the reset.
    Stream->Reset();
    const std::vector<SNotice> Done = Notices.WaitFor(4);
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(Done[i].eNotice, eanDone);
        EXPECT_EQ(Done[i].pBuffer, &Buffers[i]);
    }
    EXPECT_EQ(Stream->GetPosition(), 0u);
    // The stream takes buffers again after a reset.
    ASSERT_TRUE(Stream->AddBuffer(&Buffers[0]));
    Stream->Close();
    // Six in all: four from the reset, then the buffer queued again and handed back by Close, and
    // the close notice last.
    const std::vector<SNotice> All = Notices.WaitFor(6);
    EXPECT_EQ(All[4].pBuffer, &Buffers[0]);
    EXPECT_EQ(All[5].eNotice, eanClose);
}

TEST(AudioStreamTest, FileInputRecordsTheWavThenSilenceOnlyWhileStarted)
{
    test::CTestDirectory Directory;
    const std::vector<int16_t> Tone = test::MakeTone(16000, 1, 1000.0, 0.25); // 8000 bytes
    WriteWav(Directory / "in.wav", Tone, 16000, 1);
    CAudioDevices::SetFilePaths("", Directory / "in.wav");
    CInstantClock Clock;
    CNoticeQueue Notices;
    auto Stream = CAudioDevices::Open(false, static_cast<uint32_t>(DeviceNumber(false, L"File")),
                                      SAudioFormat{1, 16000, 2}, &Notices, &Clock);
    ASSERT_TRUE(Stream);
    // Filled with 0xAA so that a byte the device leaves unwritten cannot pass for silence.
    std::vector<uint8_t> Memory(3 * 4096, 0xAA);
    std::vector<SAudioBuffer> Buffers(3);
    for (size_t i = 0; i < 3; ++i)
    {
        Buffers[i].pbData = Memory.data() + i * 4096;
        Buffers[i].uiLength = 4096;
        ASSERT_TRUE(Stream->AddBuffer(&Buffers[i]));
    }
    ASSERT_TRUE(Stream->Start());
    const std::vector<SNotice> Data = Notices.WaitFor(3);
    std::vector<uint8_t> Recorded;
    for (const SNotice& Notice : Data)
    {
        ASSERT_EQ(Notice.eNotice, eanData);
        EXPECT_EQ(Notice.Bytes.size(), 4096u);
        Recorded.insert(Recorded.end(), Notice.Bytes.begin(), Notice.Bytes.end());
    }
    // The three buffers hold 12288 bytes and the tone has 8000. It fills the first buffer and 3904
    // bytes of the second; the other 4288 bytes must be zeros.
    EXPECT_EQ(std::memcmp(Recorded.data(), Tone.data(), Tone.size() * 2), 0);
    for (size_t i = Tone.size() * 2; i < Recorded.size(); ++i)
        ASSERT_EQ(Recorded[i], 0) << i;
    EXPECT_EQ(Stream->GetPosition(), 3u * 4096u);
    Stream->Close();
    EXPECT_EQ(Notices.WaitFor(4).back().eNotice, eanClose);
}

TEST(AudioStreamTest, InputRefusesAWavOfAnotherFormatOrNoWavAtAll)
{
    test::CTestDirectory Directory;
    WriteWav(Directory / "stereo.wav", test::MakeTone(16000, 2, 1000.0, 0.1), 16000, 2);
    // A RIFF header followed by a chunk that claims 0x7FFFFFFF bytes, far more than the file
    // holds. The array's size counts the literal's closing zero byte as well.
    const char abGarbage[] = "RIFF\x10\0\0\0WAVEjunk\xff\xff\xff\x7f";
    test::WriteFileBytes(Directory / "garbage.wav", abGarbage, sizeof(abGarbage));
    const auto uiFile = static_cast<uint32_t>(DeviceNumber(false, L"File"));
    for (const char* szName : {"stereo.wav", "garbage.wav", "missing.wav"})
    {
        // The path is set before each Open, which is where a missing, damaged or differing file
        // must show up as a null stream.
        CAudioDevices::SetFilePaths("", Directory / szName);
        EXPECT_EQ(CAudioDevices::Open(false, uiFile, SAudioFormat{1, 16000, 2}, nullptr), nullptr) << szName;
    }
    CAudioDevices::SetFilePaths("", "");
    // No channels, a sample rate of zero and three-byte samples: the Null device refuses these
    // too, though it needs no file or card.
    for (const SAudioFormat& Format :
         {SAudioFormat{0, 8000, 2}, SAudioFormat{1, 0, 2}, SAudioFormat{1, 8000, 3}})
        EXPECT_EQ(
            CAudioDevices::Open(true, static_cast<uint32_t>(DeviceNumber(true, L"Null")), Format, nullptr),
            nullptr);
}

TEST(AudioStreamTest, AlsaCardsPlayWhereThereAreAny)
{
    const std::vector<SAudioDeviceCaps> Devices = CAudioDevices::ListOutputDevices();
    // Two entries are just File and Null, so there is no ALSA device to play on.
    if (Devices.size() <= 2)
        GTEST_SKIP() << "no sound device";
    CNoticeQueue Notices;
    auto Stream = CAudioDevices::Open(true, 0, SAudioFormat{1, 8000, 2}, &Notices);
    if (!Stream)
        GTEST_SKIP() << "the sound card is busy or refuses the format";
    std::vector<uint8_t> Silence(1600);
    SAudioBuffer Buffer{Silence.data(), 1600, 0, 0, 0};
    ASSERT_TRUE(Stream->AddBuffer(&Buffer));
    EXPECT_EQ(Notices.WaitFor(1)[0].eNotice, eanDone);
    Stream->Close();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
