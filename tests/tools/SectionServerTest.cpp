// Media sections through the server program: a monitor written in Python (playback_monitor.py in
// its section mode) logs in over the UDP packet session and asks for a section of a raw H.264
// recording (made by the Raw writer from ffmpeg's frames) in the server's recordings folder. The
// answer "New Media Section" names the new recording, ffprobe reads the section's frames, and a
// user without the right to modify the device's recordings gets no answer and no file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "recording/RawFileFormatWriter.h"
#include "recording/RecordingFiles.h"
#include "tests/recording/RecordingDescription.h"
#include "tests/recording/RecordingTestSupport.h"
#include "tests/tools/ServerProcess.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

class SectionServerTest : public ::testing::Test
{
protected:
    SectionServerTest()
        : m_Server("user alice password pw-alice\n"
                   "user-level alice 8\n"
                   "user bob password pw-bob\n"
                   "user-level bob 8\n"
                   "user-device-level bob 17 1\n")
    {
    }

    // Ten seconds of 25 frames a second from 10:00:00, parameter sets with every key frame.
    void Record()
    {
        const test::CTemporaryDirectory& Folder = m_Server.GetFolder();
        std::filesystem::create_directories(Folder.Path() / "recordings" / "day");
        std::vector<uint8_t> Stream;
        const std::vector<test::SFrame> Frames = test::MakeVideoFrames(
            Folder.Narrow(""), "libx264", "h264", Stream, 250, " -x264-params repeat-headers=1");
        ASSERT_EQ(Frames.size(), 250u);
        ASSERT_TRUE(test::WriteRawVideoFile(Folder.Wide("recordings/day/10_00_00_0017_1"), L".h264", Frames));
        const SMediaFileDescription Description =
            test::VideoFileDescription(L".h264", 17, SDateTime(2024, 3, 5, 10, 0, 0), 25);
        ASSERT_TRUE(CRecordingFiles::WriteMediaFileDescription(
            Folder.Wide("recordings/day/10_00_00_0017_1.mfd"), Description));
    }

    // The monitor's report of one request.
    std::string RequestSection(const std::string& sUser, const std::string& sTime)
    {
        const std::string Out = m_Server.GetFolder().Narrow(sUser + ".json");
        int iStatus = -1;
        const std::string Output = test::RunShell(
            "timeout 300 python3 " + std::string(TVX_SOURCE_DIR) +
                "/tests/tools/playback_monitor.py --server 127.0.0.1:" +
                std::to_string(m_Server.GetUdpPort()) + " --user " + sUser + " --password pw-" + sUser +
                " --directory day --name '' --out " + Out + " --timeout 120 --section-time '" + sTime +
                "' --section-seconds 4 --section-device 17",
            &iStatus);
        EXPECT_EQ(0, iStatus) << Output;
        return test::CServerProcess::ReadText(Out);
    }

    test::CServerProcess m_Server;
};

TEST_F(SectionServerTest, AMonitorGetsANewSectionThatFfprobeReadsAndAUserWithoutTheRightGetsNone)
{
    Record();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(m_Server.Start({"--storage", m_Server.GetFolder().Narrow("recordings")}))
        << m_Server.ReadErrors();
    const std::string Day = m_Server.GetFolder().Narrow("recordings/day/");

    // bob may watch device 17 but not change its recordings: the list comes, the section does not.
    const std::string Refused = RequestSection("bob", "2024/03/05 10:00:03");
    EXPECT_NE(std::string::npos, Refused.find("\"refused\": true")) << Refused;
    EXPECT_FALSE(std::filesystem::exists(Day + "Section_10_00_03_0017_1.mif"));

    const std::string Report = RequestSection("alice", "2024/03/05 10:00:03");
    for (const char* szField :
         {"New Media Section", "Section_10_00_03_0017_1", "2024/03/05 10:00:00", ">day<", ".h264", ">41<"})
    {
        EXPECT_NE(std::string::npos, Report.find(szField)) << szField << " in " << Report;
    }
    // From the key frame at 3.2 s to the one at 7.2 s, both included.
    const std::string Frames = test::RunCommand("ffprobe -v error -f h264 -count_frames -show_entries "
                                                "stream=nb_read_frames -of csv=p=0 " +
                                                Day + "Section_10_00_03_0017_1.h264");
    EXPECT_EQ(Frames, "101\n");
    // A time at which no recording runs: not found.
    const std::string Missing = RequestSection("alice", "2024/03/05 11:00:00");
    EXPECT_NE(std::string::npos, Missing.find("Media Section Not Found")) << Missing;
    EXPECT_EQ(0, m_Server.Stop()) << m_Server.ReadErrors();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
