// The control's events from a real conversation: inside a network namespace of its own (the
// control's ports are fixed) a scripted server passes on two devices, their status, packets, events
// and a disconnection; the control, placed in a window as a container places it, fires the events
// through the container's sink on the test's user-interface thread.
#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "tests/control/ControlTestSupport.h"
#include "tests/control/EventRecorder.h"
#include "tests/control/ScriptedServer.h"
#include "tests/transport/NetworkNamespace.h"

namespace tvx
{

namespace TVX_FILE_LOCAL
{

// The server's side: the handshake, device 5 (the control's) and device 7 with their records, the
// reports, a status of the streaming channel, 7 going; then, once the test holds its window, eleven
// locations and a satellites count; last it waits for the host's Stop.
std::string ServerScript(const std::string& HeldFile)
{
    std::string Script = std::string(test::SERVER_LOGIN_STEPS) +
                         "send <tvx:CaptureDeviceConfig tvx:DeviceID=\"5\"/>\n"
                         "send <tvx:CaptureDeviceConfig tvx:DeviceID=\"7\"/>\n"
                         "send <tvx:CaptureDeviceStatus "
                         "tvx:DeviceID=\"7\"><tvx:Name>Other</tvx:Name></tvx:CaptureDeviceStatus>\n";
    const std::string Status = "send <tvx:CaptureDeviceStatus tvx:DeviceID=\"5\"><tvx:Name>Van</tvx:Name>"
                               "<tvx:VideoChannels><tvx:VideoChannel><tvx:Enable>true</tvx:Enable>"
                               "<tvx:Streaming>STREAMING</tvx:Streaming><tvx:Bitrate>256000</tvx:Bitrate>"
                               "<tvx:FrameRate>15</tvx:FrameRate></tvx:VideoChannel></tvx:VideoChannels>"
                               "</tvx:CaptureDeviceStatus>\n";
    std::string First = Status;
    First.replace(First.find("STREAMING"), 9, "false");
    std::string Streaming = Status;
    Streaming.replace(Streaming.find("STREAMING"), 9, "true");
    Script +=
        First +
        "await CaptureDeviceCommand Type=\"Start Streaming\" DeviceID=5 MediaType=Video Index=0\n"
        // Latitude and longitude a half of their range (45 and 90 degrees), altitude 12.5 m.
        "packet 19 device=5 flags=0x08 lat=1073741823 lon=1073741823 alt=125\n"
        "packet 28 device=5 flags=0x0C voltage=375 charge=5000 minutes=90\n"
        "packet 27 device=5 satellites=7\n"
        "packet 20 device=7 signal=100\n"
        "packet 20 device=5 signal=200\n"
        "send <tvx:CaptureDeviceEvent tvx:DeviceID=\"5\" tvx:Type=\"Output Port Value Set\" tvx:Index=\"2\" "
        "tvx:Value=\"1\"/>\n"
        "send <tvx:CaptureDeviceEvent tvx:DeviceID=\"7\" tvx:Type=\"Output Port Value Set\" tvx:Index=\"2\" "
        "tvx:Value=\"1\"/>\n"
        "send <tvx:CaptureDeviceEvent tvx:DeviceID=\"5\" tvx:Type=\"Input Port Value Set\" tvx:Index=\"1\" "
        "tvx:Value=\"0\"/>\n" +
        Streaming +
        "send <tvx:MonitorCommand tvx:Type=\"Device Disconnection\"><tvx:DeviceID>7</tvx:DeviceID>"
        "</tvx:MonitorCommand>\n"
        "wait-file " +
        HeldFile + "\n";
    for (int i = 1; i <= 11; ++i)
        Script +=
            "packet 19 device=5 flags=0x08 lat=1073741823 lon=1073741823 alt=" + std::to_string(i * 10) +
            "\n";
    return Script + "packet 27 device=5 satellites=9\n"
                    "await CaptureDeviceCommand Type=\"Stop Streaming\" DeviceID=5 MediaType=Video Index=0\n";
}

std::string Join(const std::vector<std::string>& Lines)
{
    std::string Text;
    for (const std::string& Line : Lines)
        Text += (Text.empty() ? "" : "|") + Line;
    return Text;
}

// How many saved messages hold the text.
int CountSaved(const std::string& Folder, const std::string& Text)
{
    int iCount = 0;
    DIR* pDirectory = opendir(Folder.c_str());
    if (pDirectory == nullptr)
        return -1;
    while (dirent* pEntry = readdir(pDirectory))
    {
        std::ifstream File(Folder + "/" + pEntry->d_name);
        std::stringstream Content;
        Content << File.rdbuf();
        iCount += pEntry->d_name[0] != '.' && Content.str().find(Text) != std::string::npos ? 1 : 0;
    }
    closedir(pDirectory);
    return iCount;
}

// Runs in the namespace's child: the report lines the test checks, then the peer's output.
std::string RunEventsSession()
{
    test::CTemporaryFolder Folder;
    setenv("XDG_CONFIG_HOME", Folder.GetPath().c_str(), 1);
    if (std::system("ip link set lo up && ip addr add 10.231.0.1/24 dev lo") != 0)
        return "no addresses";
    const std::string Saved = Folder / "saved";
    mkdir(Saved.c_str(), 0700);
    test::CScriptedPeerRun Server(test::SCRIPTED_SERVER_MODE, ServerScript(Folder / "held"),
                                  test::ScriptedServerOptions(1, Saved));
    if (Server.WaitForPort() == 0)
        return "no peer";

    CTVX_ActiveX_ControlCtrl* pControl =
        test::LoadControl({{L"ServerAddress", MakeVariantText(L"10.231.0.1")},
                           {L"DeviceID", MakeVariantI4(5)},
                           {L"VideoChannelIndex", MakeVariantI4(0)}});
    auto* pSink = new test::CEventRecorder();
    uint32_t uiCookie = 0;
    pControl->Advise(pSink, &uiCookie);
    CWindow Site(nullptr, nullptr, SRect{0, 0, 64, 48});
    pControl->DoVerb(OLEIVERB_SHOW, SWindowPlacement{Site.GetHandle(), 0, 0, 64, 48});

    std::string Report;
    // Everything up to 7 going.
    test::PumpMessagesUntil([&] { return !pSink->Events().empty() && pSink->Events().back() == "108 7"; },
                            [] {});
    Report += "reports " + Join(pSink->Events()) + "\n";
    pSink->Clear();

    // The window held: the eleven locations and the satellites count wait in the queue (ten
    // locations and the count; the eleventh location found no record).
    std::shared_ptr<CMessageQueue> Queue = CMessageQueue::ForCurrentThread();
    std::ofstream(Folder / "held") << "go\n";
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Queue->GetCount() < 11 && std::chrono::steady_clock::now() < Deadline)
        std::this_thread::yield();
    Report += "waiting " + std::to_string(Queue->GetCount()) + "\n";
    test::PumpMessagesUntil(
        [&] { return !pSink->Events().empty() && pSink->Events().back().rfind("103 ", 0) == 0; }, [] {});
    Report += "held " + Join(pSink->Events()) + "\n";
    pSink->Clear();

    // A click injected into the window.
    const uintptr_t hWnd = pControl->GetWindowHandle();
    CWindow::PostMessage(hWnd, WM_LBUTTONDOWN, 0, 5u << 16 | 5u);
    CWindow::PostMessage(hWnd, WM_LBUTTONUP, 0, 6u << 16 | 6u);
    test::PumpMessagesUntil([&] { return !pSink->Events().empty(); }, [] {});
    Report += "click " + Join(pSink->Events()) + "\n";
    Report += std::string("thread ") + (pSink->AllOnOwnerThread() ? "ui" : "other") + "\n";

    // The server's last step waits for the host's Stop (dispatch id 38): live and ready, it stops
    // the video.
    pControl->Invoke(38, DISPATCH_METHOD, SDispParams{}, nullptr);
    const std::string Output = Server.Result();
    Report += "commands " + std::to_string(CountSaved(Saved, "CaptureDeviceCommand")) + "\n";
    pControl->Unadvise(uiCookie);
    pSink->Release();
    pControl->Release();
    return Report + Output;
}

TEST(ControlEventsEndToEndTest, TheServersReportsFireTheEventsInOrderOnTheUserInterfaceThread)
{
    if (!test::CanMakeNetworkNamespace())
        GTEST_SKIP() << "no network namespace can be made here";
    const std::string Output = test::RunInNetworkNamespace(RunEventsSession);
    // Both devices connect whatever DeviceID is; the reports of the control's device fire in order,
    // those of device 7 do not; signal quality 200 is 78 percent.
    EXPECT_NE(std::string::npos,
              Output.find("reports 107 7|107 5|101 45.000000 90.000000 12.500000|102 12 3.750000 0.500000 90|"
                          "103 7|104 78|106 2 1|105 1 0|108 7\n"))
        << Output;
    std::string Held = "held ";
    for (int i = 1; i <= 10; ++i)
        Held += "101 45.000000 90.000000 " + std::to_string(i) + ".000000|";
    EXPECT_NE(std::string::npos, Output.find("waiting 11\n" + Held + "103 9\n")) << Output;
    EXPECT_NE(std::string::npos, Output.find("click -600\n")) << Output;
    EXPECT_NE(std::string::npos, Output.find("thread ui\n")) << Output;
    // The first status started the video, the test stopped it; the status of the streaming channel
    // sent nothing (a second start would reach the server as a refresh of the encoder).
    EXPECT_NE(std::string::npos, Output.find("commands 2\n")) << Output;
    EXPECT_NE(std::string::npos, Output.find("passed 1 of 1")) << Output;
    EXPECT_EQ(std::string::npos, Output.find("failed")) << Output;
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
