// Obfuscated and signed FLV, AVI and MP4 recordings: python3's XOR restores the plain file (the
// container headers rewritten at close included), and the independent verifier accepts the ".sig".
#include <gtest/gtest.h>

#include "recording/AVIFileFormatWriter.h"
#include "recording/FLVFileFormatWriter.h"
#include "recording/MP4FileFormatWriter.h"
#include "security/MediaSigningKeyFile.h"
#include "tests/recording/ContainerTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::RunCommand;
using test::RunShell;

class ContainerObfuscationTest : public test::ContainerWriterTest
{
protected:
    // Both writers get the same codecs and packets and run one after the other; they differ in the
    // encryption and signing set on pHidden. All settings are made before Record, which creates
    // the file.
    template <class TWriter>
    void RecordBoth(const std::string& sBase, const std::wstring& wsExtension, const std::string& sSigningKey,
                    const std::vector<test::SPacket>& Packets)
    {
        auto pPlain = test::MakeWriter<TWriter>();
        auto pHidden = test::MakeWriter<TWriter>();
        Configure(pHidden.Get(), 7, 5);
        // The accented letter makes the wide key here and the bytes python3 gets on its command
        // line depend on a matching encoding, which a plain ASCII key would not show.
        pHidden->SetEncryption(true, L"k\u00e9y!");
        pHidden->m_bSign = true;
        pHidden->SetSigningKey(sSigningKey);
        // Large-size headers too, where the MP4 writer reads its own bytes back.
        if constexpr (std::is_same_v<TWriter, CMP4FileFormatWriter>)
        {
            // Set on both writers, or the two files could differ in header size. The "if
            // constexpr" keeps these calls out of the other instantiations, whose writers need no
            // such method.
            pPlain->SetLargeFileThreshold(1000);
            pHidden->SetLargeFileThreshold(1000);
        }
        Configure(pPlain.Get(), 7, 5);
        Record(pPlain.Get(), sBase + "_plain", wsExtension, Packets);
        Record(pHidden.Get(), sBase + "_hidden", wsExtension, Packets);
    }
};

TEST_F(ContainerObfuscationTest, EveryFormatRestoresWithPythonAndItsSignatureVerifies)
{
    std::string sSigningKey;
    // The directory belongs to this test, so the key is expected to be created and not loaded. The
    // public key is read from signing.key.pub further down.
    ASSERT_EQ(CMediaSigningKeyFile::LoadOrCreate(Path("signing.key"), sSigningKey),
              CMediaSigningKeyFile::emskCreated);
    std::vector<uint8_t> Stream;
    const auto Frames = test::MakeVideoFrames(Dir(), "libx264", "h264", Stream, 20);
    std::vector<uint8_t> AudioConfig;
    const auto AudioFrames = test::MakeAacFrames(Dir(), 16000, 0.8, AudioConfig);
    SetHeaders(test::DecoderConfiguration(Dir(), Path("source.h264"), "h264", "avcC"), AudioConfig);
    // One packet list serves every format and both writers, which is what allows a comparison byte
    // by byte.
    const auto Packets =
        test::MergeAudio(test::VideoPackets(Frames), AudioFrames, Frames[0].m_uiTime, 64000, 2);

    const struct
    {
        const char* m_szBase;
        const char* m_szExtension;
    } aCases[] = {{"flv", ".flv"}, {"avi", ".avi"}, {"mp4", ".mp4"}};
    for (const auto& Case : aCases)
    {
        SCOPED_TRACE(Case.m_szBase);
        const std::string sBase = Case.m_szBase;
        // Widens the text char by char, which is enough for these ASCII extensions.
        const std::wstring wsExtension(Case.m_szExtension, Case.m_szExtension + strlen(Case.m_szExtension));
        // The writer is a template argument, so the base name has to be turned into a type by
        // branching.
        if (sBase == "flv")
        {
            RecordBoth<CFLVFileFormatWriter>(sBase, wsExtension, sSigningKey, Packets);
        }
        else if (sBase == "avi")
        {
            RecordBoth<CAVIFileFormatWriter>(sBase, wsExtension, sSigningKey, Packets);
        }
        else
        {
            RecordBoth<CMP4FileFormatWriter>(sBase, wsExtension, sSigningKey, Packets);
        }
        const std::string sPlain = sBase + "_plain" + Case.m_szExtension;
        const std::string sHidden = sBase + "_hidden" + Case.m_szExtension;
        const std::string sRestored = sBase + "_restored" + Case.m_szExtension;
        // XOR undoes itself, so applying the key once more to the hidden file must give the plain
        // bytes.
        RunCommand("python3 " + test::RecordingTestScript("xor_file.py") + " 'k\u00e9y!' " + Path(sHidden) +
                   " " + Path(sRestored));
        const std::vector<uint8_t> Plain = test::ReadWholeFile(Path(sPlain));
        const std::vector<uint8_t> Restored = test::ReadWholeFile(Path(sRestored));
        // A failed ASSERT leaves the whole test, so the formats after this one would not run.
        ASSERT_EQ(Restored.size(), Plain.size());
        // Needed for MP4 above all, where the restored bytes are not compared with the plain ones:
        // the file on disk must really have been changed.
        EXPECT_NE(test::ReadWholeFile(Path(sHidden)), Plain);
        if (sBase == "mp4")
        {
            // The creation times may differ by a second; everything a player reads agrees.
            EXPECT_EQ(ProbePackets(sRestored), ProbePackets(sPlain));
            // 16 bytes is the large-size form of the header, reached through the threshold of
            // 1000. A missing field reads as an empty string here and fails the check.
            EXPECT_EQ(test::ReadMp4Fields(Path(sRestored))["mdat.header"], "16");
        }
        else
        {
            EXPECT_EQ(Restored, Plain);
        }
        EXPECT_EQ(RunCommand("ffprobe -v error -show_entries packet=codec_type -of csv=p=0 " +
                             Path(sRestored) + " | wc -l"),
                  // MP4 leaves out the audio released before the first key frame (the one at its time).
                  std::to_string(Frames.size() + AudioFrames.size() - (sBase == "mp4" ? 1 : 0)) + "\n");
        // XOR moves no bytes, so offsets and sizes agree, and the index itself is expected to be
        // written without the key.
        EXPECT_EQ(test::ReadWholeFile(Path(sBase + "_hidden.mif")),
                  test::ReadWholeFile(Path(sBase + "_plain.mif")));
        // Starts at -1 and holds 0 before the second run, so a run that stored nothing could
        // satisfy neither check.
        int iExit = -1;
        const std::string sVerify = "python3 " + test::SignatureVerifier() + " verify " + Path(sHidden) +
                                    " " + Path(sBase + "_hidden.sig") + " " + Path("signing.key.pub");
        RunShell(sVerify + " --xor-key 'k\u00e9y!'", &iExit);
        EXPECT_EQ(iExit, 0);
        // A changed byte of the restored file no longer verifies against the signature.
        std::vector<uint8_t> Tampered = Restored;
        // Flipping one bit is sure to change the byte and keeps the file size the same.
        Tampered[Tampered.size() / 2] ^= 1;
        // This overwrites the restored file, so the comparisons and the packet count have to come
        // earlier. The verifier gets no key below because this file is already restored.
        test::WriteWholeFile(Path(sRestored), Tampered);
        RunShell("python3 " + test::SignatureVerifier() + " verify " + Path(sRestored) + " " +
                     Path(sBase + "_hidden.sig") + " " + Path("signing.key.pub"),
                 &iExit);
        EXPECT_EQ(iExit, 1);
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
