// The control in its container plays a recording of the server program. The server records a
// scripted device's flat-colour H.264 stream in its default format (Raw: the device's elementary
// stream named after the codec, its description and frame index beside it) and stops cleanly. The
// container (tvx_container, headless, reading its commands from the test as a host sends them)
// places the control, gives it the recording as its input file and runs its window: a picture of
// the window saved by the container shows the recording's colour, the frame position has moved on,
// no message box came, and the container closes the control and unloads its module.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/desktop/VideoTestSupport.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/manager/ScriptedPeerRun.h"
#include "tests/tools/ContainerRun.h"
#include "tests/tools/PictureColour.h"
#include "tests/tools/ServerProcess.h"
#include "tests/tools/ServerRecordingRun.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

namespace fs = std::filesystem;

// The recording's one colour, and how far the shown picture may be from it after H.264 coding, the
// conversion to RGB and the scaling into the window.
const test::SRgb COLOUR{0xC0, 0x40, 0x70};
constexpr int TOLERANCE = 12;
constexpr uintmax_t FRAMES_RECORDED = 40;
constexpr auto SHOW_LIMIT = std::chrono::seconds(90);

TEST(ContainerPlaybackProgramTest, TheControlInItsContainerShowsARecordingOfTheServer)
{
    ASSERT_TRUE(test::HasProgram("ffmpeg")) << "ffmpeg is not installed (scripts/packages.txt lists it)";
    ASSERT_TRUE(test::CanRunScriptedPeer()) << "python3 is not installed (scripts/packages.txt lists it)";
    test::CServerProcess Server(test::RECORDING_USERS);
    const fs::path Folder = Server.GetFolder().Path();
    const fs::path Storage = Folder / "storage";
    fs::create_directories(Storage);
    const std::string Video = (Folder / "video.h264").string();
    ASSERT_EQ("", test::MakeFlatColourH264File(Video, COLOUR));

    // The recording, by the server program.
    ASSERT_TRUE(Server.Start({"--storage", Storage.string()})) << Server.ReadErrors();
    EXPECT_EQ("", test::RecordThroughServer(Server, Storage, Video, Folder, "", FRAMES_RECORDED));
    ASSERT_EQ(0, Server.Stop()) << Server.ReadErrors();
    fs::path Media;
    for (const auto& Entry : fs::recursive_directory_iterator(Storage))
        if (Entry.path().extension() == ".H264")
            Media = Entry.path();
    ASSERT_FALSE(Media.empty()) << Server.ReadLog();
    ASSERT_TRUE(fs::exists(fs::path(Media).replace_extension(".mfd")));

    // The control, placed by the container, plays it.
    const std::string Registry = (Folder / "registry").string();
    int iExit = -1;
    const std::string Registered = test::RunShell("'" TVX_CONTAINER_PATH "' --registry '" + Registry +
                                                      "' register '" TVX_CONTROL_MODULE_PATH "' 2>&1",
                                                  &iExit);
    ASSERT_EQ(0, iExit) << Registered;
    const std::string Log = (Folder / "control.log").string();
    test::CContainerRun Container(Registry, Log, (Folder / "container.out").string());
    ASSERT_TRUE(Container.IsRunning());
    ASSERT_TRUE(Container.Send("show 160 120", "show 0x00000000")) << Container.ReadOutput();
    ASSERT_TRUE(Container.Send("invoke 33 put 'BSTR:" + Media.string() + "'", "invoke 0x00000000"))
        << Container.ReadOutput();
    // Until a saved picture shows the colour, a new picture each round (one is read only once the
    // container said it was written).
    bool bShown = false;
    std::string Colour;
    const auto Limit = std::chrono::steady_clock::now() + SHOW_LIMIT;
    for (int i = 0; !bShown && std::chrono::steady_clock::now() < Limit; ++i)
    {
        const std::string Picture = (Folder / ("shown-" + std::to_string(i) + ".png")).string();
        ASSERT_TRUE(Container.Send("pump 250", "pump done") &&
                    Container.Send("snapshot " + Picture, "snapshot " + Picture))
            << Container.ReadOutput();
        bShown = test::PictureShowsColour(Picture, COLOUR[0], COLOUR[1], COLOUR[2], TOLERANCE, Colour);
    }
    EXPECT_TRUE(bShown) << "last picture: " << Colour << "\n" << Container.ReadOutput();
    // FrameIndex: the playback thread's position.
    ASSERT_TRUE(Container.Send("invoke 34 get", "invoke 0x00000000 I4:")) << Container.ReadOutput();
    EXPECT_EQ(0, Container.Finish());
    const std::string Output = Container.ReadOutput();
    const size_t uFrame = Output.rfind("invoke 0x00000000 I4:");
    ASSERT_NE(std::string::npos, uFrame) << Output;
    EXPECT_GT(std::stoi(Output.substr(uFrame + 21)), 0) << Output;
    EXPECT_EQ(std::string::npos, Output.find("\nbox ")) << Output;
    EXPECT_NE(std::string::npos, Output.find("\nunload yes\n")) << Output;
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
