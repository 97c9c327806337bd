// The base writer's time interleaving, ADTS split, pending-buffer limits, key alignment after a
// seek and stream-header lookups, through a small format that records what reaches it.
#include <gtest/gtest.h>

#include "recording/FileFormatStreamWriter.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/recording/RecordingTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Drives CFileFormatStreamWriter through a probe and checks what comes out the other end. Send
// sets the current type, time and flags, and Write hands the payload to the base, which calls
// WriteDataPacket for what it releases: a waiting packet, a whole payload or one split ADTS frame.
// WriteDataPacket lists it in m_Released and, when a file is open, also writes and indexes it.
// Tests that need no file compare that list; those that call Create close the file first and then
// read the index or data back. Packet type 1 is video and 2 is audio throughout.
struct SReleased
{
    int32_t m_iType;
    uint64_t m_uiTime;
    int32_t m_iSize;
    int32_t m_iFlags;
    // Member-by-member equality lets a test compare a whole release list, order included, in one
    // EXPECT_EQ.
    bool operator==(const SReleased& Other) const = default;
};

// GoogleTest finds this operator through the namespace of SReleased and prints the four values
// when a comparison fails.
std::ostream& operator<<(std::ostream& Stream, const SReleased& Released)
{
    return Stream << "{" << Released.m_iType << ", " << Released.m_uiTime << ", " << Released.m_iSize << ", "
                  << Released.m_iFlags << "}";
}

// A format whose slot 0 interleaves (as the AVI and MP4 writers do) and whose released packets are
// kept in memory and written raw with one index record each.
class CProbeWriter : public CFileFormatStreamWriter
{
public:
    int Write(const void* pData, int iSize) override
    {
        // Only the bytes and their size are passed, so type, time and flags have to be in the
        // writer's current members by now.
        WriteInterleavedPacket(pData, iSize);
        return iSize;
    }
    void WriteDataPacket(const void* pData, int32_t iSize, int32_t iType, uint64_t uiTime,
                         int32_t iFlags) override
    {
        // Listed before the open check, so the interleaving and split tests see releases without
        // creating a file.
        m_Released.push_back({iType, uiTime, iSize, iFlags});
        if (IsOpen())
        {
            // The time comes last here but before the flags in WriteDataPacket; both are integers,
            // so swapped arguments would still compile.
            WriteIndexedElement(pData, iSize, iType, iFlags, uiTime);
        }
    }
    bool WriteFileHeader() override { return true; }

    using CFileFormatStreamWriter::FlushDelayedPackets;
    using CFileFormatStreamWriter::SetPosition;
    using CFileFormatStreamWriter::ValidateMP4HeadersAvailability;
    using CFileFormatStreamWriter::WriteMediaFile;
    bool HasPendingBuffer() const { return m_pPendingBuffer != nullptr; }
    void SetStartTime(uint64_t uiTime) { m_uiStartTime = uiTime; }

    // Stands in for the arrival of one packet. The three current members must be set before Write,
    // because Write has no parameters for them and would otherwise use those of the previous
    // packet.
    void Send(int32_t iType, uint64_t uiTime, const std::vector<uint8_t>& Bytes, int32_t iFlags = 0)
    {
        m_iCurrentType = iType;
        m_uiCurrentTime = uiTime;
        m_iCurrentFlags = iFlags;
        Write(Bytes.data(), int(Bytes.size()));
    }

    // In order of release, which can differ from the order of the Send calls; the payload bytes
    // are not kept here.
    std::vector<SReleased> m_Released;

protected:
    // Being protected, it rules out a plain local probe or a delete through this type; tests hold
    // the one from MakeProbe in a CStickyPtr.
    ~CProbeWriter() override = default;
};

// Builds a frame of iLength bytes in total, the 7-byte header included, so iLength must be at
// least 7. The rest is uiFill.
std::vector<uint8_t> AdtsFrame(int iLength, uint8_t uiFill)
{
    std::vector<uint8_t> Frame(size_t(iLength), uiFill);
    Frame[0] = 0xFF;
    Frame[1] = 0xF1;
    Frame[2] = 0x50;
    // The 13-bit frame length is spread over three bytes: its top 2 bits here, the middle 8 in the
    // next byte and the low 3 at the top of the one after. For 97 that gives 0x80, 0x0C and 0x3F.
    Frame[3] = uint8_t(0x80 | ((iLength >> 11) & 3));
    Frame[4] = uint8_t(iLength >> 3);
    Frame[5] = uint8_t(((iLength & 7) << 5) | 0x1F);
    Frame[6] = 0xFC;
    return Frame;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> Parts)
{
    std::vector<uint8_t> All;
    for (const auto& Part : Parts)
    {
        All.insert(All.end(), Part.begin(), Part.end());
    }
    return All;
}

// Gives a prepared writer for device 4; -1 leaves out that kind of stream. With both kinds the
// writer gets a pending buffer. The default audio codec, 5, is the one whose payloads are split
// into ADTS frames.
CStickyPtr<CProbeWriter> MakeProbe(int32_t iAudio, int32_t iVideo, int32_t iAudioCodec = 5)
{
    auto pWriter = test::MakeWriter<CProbeWriter>();
    pWriter->SetStream(4, iAudio, iVideo);
    pWriter->m_AudioDescriptor.m_iCompressionAlgorithm = iAudioCodec;
    pWriter->m_AudioDescriptor.m_iSampleRate = 8000;
    pWriter->m_VideoDescriptor.m_iFrameRate = 25;
    pWriter->Prepare();
    return pWriter;
}

// The video frame at 1000 waits while audio at 500 and 900 goes ahead of it. Audio at 1100 is
// later than the frame, which proves nothing older is still to come, so the frame is released and
// the audio takes its place in the buffer.
TEST(RecordingInterleaving, OlderAudioPassesAWaitingVideoFrameAndLaterAudioReleasesIt)
{
    auto pWriter = MakeProbe(0, 0);
    ASSERT_TRUE(pWriter->HasPendingBuffer());
    const std::vector<uint8_t> Pcm(10, 0x11);
    pWriter->Send(1, 1000, std::vector<uint8_t>(30, 0x22), 0x08);
    pWriter->Send(2, 500, Pcm);
    pWriter->Send(2, 900, Pcm);
    EXPECT_EQ(pWriter->m_Released, (std::vector<SReleased>{{2, 500, 10, 0}, {2, 900, 10, 0}}));
    pWriter->Send(2, 1100, Pcm);
    EXPECT_EQ(pWriter->m_Released,
              (std::vector<SReleased>{{2, 500, 10, 0}, {2, 900, 10, 0}, {1, 1000, 30, 0x08}}));
    // The audio at 1,100 now waits, and the flush at close hands it on.
    pWriter->FlushDelayedPackets();
    EXPECT_EQ(pWriter->m_Released.size(), 4u);
    EXPECT_EQ(pWriter->m_Released.back(), (SReleased{2, 1100, 10, 0}));
    // A second flush finds nothing waiting and must not release the last packet again.
    pWriter->FlushDelayedPackets();
    EXPECT_EQ(pWriter->m_Released.size(), 4u);

    // One kind of stream only: written straight through, no pending buffer.
    auto pVideoOnly = MakeProbe(-1, 0);
    EXPECT_FALSE(pVideoOnly->HasPendingBuffer());
    pVideoOnly->Send(1, 7, std::vector<uint8_t>(5, 1));
    EXPECT_EQ(pVideoOnly->m_Released.size(), 1u);
}

TEST(RecordingInterleaving, PendingPacketsThatCannotBeHeldAreDroppedWithALog)
{
    CProcessLoggerScope pLogger(ellDebug);
    auto pWriter = MakeProbe(0, 0);
    // Larger than the whole pending buffer can hold with its entry head.
    const std::vector<uint8_t> Huge(RECORDING_PENDING_BUFFER_SIZE - RECORDING_PENDING_ENTRY_HEAD_SIZE + 1, 0);
    pWriter->Send(1, 10, Huge);
    pWriter->Send(1, 20, std::vector<uint8_t>(600000, 1));
    // The second large frame no longer fits beside the first.
    pWriter->Send(1, 30, std::vector<uint8_t>(600000, 2));
    // Later audio pushes out the frame held since 20, the only survivor of the three video
    // packets. The audio itself stays pending, so it is not in the list.
    pWriter->Send(2, 40, std::vector<uint8_t>(4, 3));
    EXPECT_EQ(pWriter->m_Released, (std::vector<SReleased>{{1, 20, 600000, 0}}));
    int iDropped = 0;
    for (const auto& Message : pLogger->Messages())
    {
        // Other messages may be logged at this level too, so only warnings with this opening text
        // count as drops: one for the huge frame, one for the frame at 30.
        if (Message.m_sText.find("Recorder failed to allocate") == 0 && Message.m_iLevel == ellWarning)
        {
            ++iDropped;
            EXPECT_NE(Message.m_sText.find("pending packet of channel"), std::string::npos);
        }
    }
    EXPECT_EQ(iDropped, 2);
}

// One payload of three frames must give three index records. An AAC frame holds 1024 samples,
// which at 8000 Hz last 0.128 s, so the records are 128000 apart, counted from the start time and
// not from zero. Offsets add up the sizes before them: 0, 120, 120 + 97 = 217.
TEST(RecordingAdtsSplit, AacPayloadsSplitIntoFramesOneAudioFrameDurationApart)
{
    test::CTemporaryDirectory Directory;
    auto pWriter = MakeProbe(0, -1);
    ASSERT_TRUE(pWriter->Create(Directory.Wide("adts"), L".AAC", L".mif"));
    pWriter->SetStartTime(2000000);
    pWriter->Send(2, 2000000, Join({AdtsFrame(120, 1), AdtsFrame(97, 2), AdtsFrame(140, 3)}));
    pWriter->CloseFile();
    const test::SIndexFile Index = test::ReadIndexWithPython(Directory.Narrow("adts.mif"));
    ASSERT_EQ(Index.m_Records.size(), 4u);
    const uint64_t auiOffsets[] = {0, 120, 217};
    const uint32_t auiSizes[] = {120, 97, 140};
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(Index.m_Records[i].m_uiTime, 128000 * i);
        EXPECT_EQ(Index.m_Records[i].m_uiOffset, auiOffsets[i]);
        EXPECT_EQ(Index.m_Records[i].m_uiSize, auiSizes[i]);
        EXPECT_EQ(Index.m_Records[i].m_uiType, 2u);
    }
    // Closing adds a fourth record that points at the end of the data: 120 + 97 + 140 = 357.
    EXPECT_EQ(Index.m_Records[3].m_uiOffset, 357u);
}

// A payload that does not begin with a usable ADTS header goes out whole and unlogged. Once a
// first frame has been split off, a remainder that is too short or has an impossible length is
// dropped with one log message.
TEST(RecordingAdtsSplit, MalformedRemaindersEndTheSplitAndOtherCodecsGoWhole)
{
    CProcessLoggerScope pLogger(ellDebug);
    std::vector<uint8_t> ShortLength = AdtsFrame(20, 4);
    ShortLength[4] = 0; // length field 6 (below the 7-byte header)
    ShortLength[5] = uint8_t(6 << 5);
    std::vector<uint8_t> Truncated = AdtsFrame(200, 2);
    // The header still announces 200 bytes, but only 50 are left.
    Truncated.resize(50);
    struct SCase
    {
        const char* m_szName;
        int32_t m_iCodec;
        std::vector<uint8_t> m_Payload;
        std::vector<int32_t> m_ReleasedSizes;
        bool m_bLogged;
    };
    const std::vector<SCase> Cases = {
        {"two bytes go whole", 5, {0xFF, 0xF1}, {2}, false},
        {"no sync goes whole", 5, Join({std::vector<uint8_t>(9, 0x12)}), {9}, false},
        {"frame then a 5-byte remainder",
         5,
         Join({AdtsFrame(30, 1), {0xFF, 0xF1, 0x50, 0x80, 0x02}}),
         {30},
         true},
        {"frame then 4 bytes", 5, Join({AdtsFrame(30, 1), {0xFF, 0xF9, 0x50, 0x80}}), {30}, true},
        {"length below the header", 5, Join({AdtsFrame(25, 1), ShortLength}), {25}, true},
        {"length past the payload", 5, Join({AdtsFrame(25, 1), Truncated}), {25}, true},
        {"mu-law silence is not ADTS", 2, std::vector<uint8_t>(160, 0xFF), {160}, false},
        {"PCM starting FF F0",
         4,
         Join({{0xFF, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00}, std::vector<uint8_t>(313, 0)}),
         {320},
         false},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        auto pWriter = MakeProbe(0, -1, Case.m_iCodec);
        // Counted after MakeProbe, so messages from building the writer or from earlier cases do
        // not add to this one.
        const size_t nLogged = pLogger->Messages().size();
        pWriter->Send(2, 0, Case.m_Payload);
        std::vector<int32_t> Sizes;
        for (const SReleased& Released : pWriter->m_Released)
        {
            Sizes.push_back(Released.m_iSize);
        }
        EXPECT_EQ(Sizes, Case.m_ReleasedSizes);
        EXPECT_EQ(pLogger->Messages().size() - nLogged, Case.m_bLogged ? 1u : 0u);
    }
}

// Zero bytes XORed with the key leave the key letters themselves in the file, so its content shows
// which letter was used where. Three bytes give A, B, A; the rewrite at position 1 must use the
// second letter again. A key restarted at its first letter would leave A, A, A.
TEST(RecordingXor, AKeyRealignsAfterASeek)
{
    test::CTemporaryDirectory Directory;
    auto pWriter = MakeProbe(-1, 0);
    pWriter->SetEncryption(true, L"AB");
    ASSERT_TRUE(pWriter->Create(Directory.Wide("seek"), L".bin", L".mif"));
    const uint8_t abThree[3] = {0, 0, 0};
    ASSERT_EQ(pWriter->WriteMediaFile(abThree, 3), 3);
    ASSERT_TRUE(pWriter->SetPosition(1));
    const uint8_t abOne[1] = {0};
    ASSERT_EQ(pWriter->WriteMediaFile(abOne, 1), 1);
    pWriter->CloseFile();
    EXPECT_EQ(test::ReadWholeFile(Directory.Narrow("seek.bin")), (std::vector<uint8_t>{'A', 'B', 'A'}));
}

// Headers are keyed by device, packet type and stream number, so audio stream 1 of device 4 is {4,
// 2, 1}. The check succeeds only when the headers of both streams are found; a failed check can be
// repeated and succeeds once the missing header is there.
TEST(RecordingStreamHeaders, FetchedOnceFromTheManagerWithTheDestinationOfTheDevice)
{
    auto pSource =
        CStickyPtr<test::CStandInStreamSource>(new AutoDeleteThreadObjectImpl<test::CStandInStreamSource>());
    auto pWriter = MakeProbe(1, 0);
    EXPECT_FALSE(pWriter->ValidateMP4HeadersAvailability()); // no manager yet
    pWriter->SetManager(pSource.Get());
    pSource->m_Headers[{4, 2, 1}] = {0x12, 0x10};
    EXPECT_FALSE(pWriter->ValidateMP4HeadersAvailability()); // video header still missing
    pSource->m_Headers[{4, 1, 0}] = {1, 0x64, 0, 0x1f};
    pSource->m_iLocalDevice = 4;
    EXPECT_TRUE(pWriter->ValidateMP4HeadersAvailability());
    EXPECT_EQ(pSource->m_LastDestination, 1);
    const int iLookups = pSource->m_iLookups;
    EXPECT_TRUE(pWriter->ValidateMP4HeadersAvailability());
    // An unchanged count shows that the second successful check used the headers already held.
    EXPECT_EQ(pSource->m_iLookups, iLookups);
    pWriter->SetManager(nullptr);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
