// The control's dispatch members against the scripted server, in a network namespace of their own
// (the control's ports are fixed): read-outs of the devices the server passes on, and the commands
// that reach the server with their fields, in their order.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>

#include "tests/control/ControlTestSupport.h"
#include "tests/control/ScriptedServer.h"
#include "tests/transport/NetworkNamespace.h"

namespace tvx
{

namespace TVX_FILE_LOCAL
{

std::string Config(int iDevice, const std::string& Body)
{
    return "send <tvx:CaptureDeviceConfig tvx:DeviceID=\"" + std::to_string(iDevice) + "\">" + Body +
           "</tvx:CaptureDeviceConfig>\n";
}

std::string Status(int iDevice, const std::string& Body)
{
    return "send <tvx:CaptureDeviceStatus tvx:DeviceID=\"" + std::to_string(iDevice) + "\">" + Body +
           "</tvx:CaptureDeviceStatus>\n";
}

const std::string EnabledChannel = "<tvx:Enable>True</tvx:Enable>";

// The server's handshake with the control, then device 5 (two video channels with a camera engine
// on channel 1 that stores 8 locations, an audio and an audio-out channel, three input and two
// output ports) and device 6 (one channel of each kind); then it waits for the last command of the
// test. The engine passes on start commands only for channels the device's status has enabled.
const std::string ServerScript =
    std::string(test::SERVER_LOGIN_STEPS) +
    Config(5, "<tvx:VideoChannels tvx:Quantity=\"2\"/><tvx:AudioChannels tvx:Quantity=\"1\"/>"
              "<tvx:AudioOutChannels tvx:Quantity=\"1\"/><tvx:PtzEngines><tvx:PtzEngine "
              "tvx:MaxNumberOfPtzStoredLocations=\"8\" tvx:VideoChannel=\"1\"/></tvx:PtzEngines>"
              "<tvx:InputPorts><tvx:InputPort/><tvx:InputPort/><tvx:InputPort/></tvx:InputPorts>"
              "<tvx:OutputPorts><tvx:OutputPort/><tvx:OutputPort/></tvx:OutputPorts>") +
    Status(5,
           "<tvx:Name>Cam Five</tvx:Name><tvx:InputPorts><tvx:InputPort tvx:Name=\"Door\" tvx:Value=\"1\"/>"
           "<tvx:InputPort tvx:Name=\"Window\" tvx:Value=\"0\"/><tvx:InputPort tvx:Name=\"Level\" "
           "tvx:Value=\"7\"/></tvx:InputPorts><tvx:OutputPorts><tvx:OutputPort tvx:Name=\"Siren\" "
           "tvx:Value=\"0\"/><tvx:OutputPort tvx:Name=\"Light\" tvx:Value=\"3\"/></tvx:OutputPorts>"
           "<tvx:VideoChannels><tvx:VideoChannel>" +
               EnabledChannel + "</tvx:VideoChannel><tvx:VideoChannel>" + EnabledChannel +
               "</tvx:VideoChannel></tvx:VideoChannels><tvx:AudioChannels><tvx:AudioChannel>" +
               EnabledChannel +
               "</tvx:AudioChannel></tvx:AudioChannels><tvx:AudioOutChannels><tvx:AudioChannel>" +
               EnabledChannel +
               "</tvx:AudioChannel></tvx:AudioOutChannels><tvx:PtzEngines><tvx:PtzEngine><tvx:PtzLocations>"
               "<tvx:PtzLocation tvx:Name=\"Gate\"/><tvx:PtzLocation tvx:Name=\"Yard\"/></tvx:PtzLocations>"
               "</tvx:PtzEngine></tvx:PtzEngines><tvx:Connection tvx:Technology=\"LTE\"><tvx:Provider "
               "tvx:Name=\"Carrier\"/></tvx:Connection>") +
    Config(6, "<tvx:VideoChannels tvx:Quantity=\"1\"/><tvx:AudioChannels tvx:Quantity=\"1\"/>"
              "<tvx:AudioOutChannels tvx:Quantity=\"1\"/>") +
    Status(6, "<tvx:Name>Cam Six</tvx:Name><tvx:VideoChannels><tvx:VideoChannel>" + EnabledChannel +
                  "</tvx:VideoChannel></tvx:VideoChannels><tvx:AudioChannels><tvx:AudioChannel>" +
                  EnabledChannel +
                  "</tvx:AudioChannel></tvx:AudioChannels><tvx:AudioOutChannels><tvx:AudioChannel>" +
                  EnabledChannel + "</tvx:AudioChannel></tvx:AudioOutChannels>") +
    "await CaptureDeviceCommand Type=\"Set Port Value\" Index=99\n";

// One dispatch call: "<name> <result>" (I4:n, I8:n, BSTR:text, NULL for no text, EMPTY, or the
// failure code).
std::string Call(IDispatch* pControl, const char* szName, DISPID DispId, uint16_t usFlags,
                 std::vector<SVariant> Arguments = {})
{
    SVariant Result;
    const HRESULT hResult = test::CallDispatch(pControl, DispId, usFlags, std::move(Arguments), Result);
    const std::string Text =
        std::string(szName) + " " +
        (hResult != S_OK ? "failed " + std::to_string(hResult) : test::DispatchResultText(Result));
    VariantClear(Result);
    return Text + "\n";
}

std::string Get(IDispatch* pControl, const char* szName, DISPID DispId)
{
    return Call(pControl, szName, DispId, DISPATCH_PROPERTYGET);
}

std::string Put(IDispatch* pControl, const char* szName, DISPID DispId, int32_t iValue)
{
    return Call(pControl, szName, DispId, DISPATCH_PROPERTYPUT, {MakeVariantI4(iValue)});
}

std::string Method(IDispatch* pControl, const char* szName, DISPID DispId,
                   std::vector<SVariant> Arguments = {})
{
    return Call(pControl, szName, DispId, DISPATCH_METHOD, std::move(Arguments));
}

// Waits (up to 20 s) until the server saved at least iCount commands. The engine keeps at most 20
// reliable messages waiting for their acknowledgements and drops any further one ("Message Queue
// Full"), so the test, as a host would, lets each call's commands arrive before the next call.
void AwaitCommands(const std::string& SaveFolder, size_t uCount)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto Count = [&SaveFolder]()
    {
        const std::string Lines = test::SavedCommands(SaveFolder);
        return static_cast<size_t>(std::count(Lines.begin(), Lines.end(), '\n'));
    };
    while (Count() < uCount && std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The control as the host drives it: the calls' results, then "--", then the commands the server
// received.
std::string DriveTheControl()
{
    test::CTemporaryFolder Folder;
    setenv("XDG_CONFIG_HOME", Folder.GetPath().c_str(), 1);
    if (std::system("ip link set lo up && ip addr add 10.231.0.1/24 dev lo") != 0)
        return "no addresses";
    const std::string Saved = Folder / "saved";
    if (std::system(("mkdir " + Saved).c_str()) != 0)
        return "no folder";
    test::CScriptedPeerRun Server(test::SCRIPTED_SERVER_MODE, ServerScript,
                                  test::ScriptedServerOptions(1, Saved));
    if (Server.WaitForPort() == 0)
        return "no peer";

    CTVX_ActiveX_ControlCtrl* pControl = test::LoadControlForServer(L"10.231.0.1");
    CWindow Site(nullptr, nullptr, SRect{0, 0, 64, 48});
    pControl->DoVerb(OLEIVERB_SHOW, SWindowPlacement{Site.GetHandle(), 0, 0, 64, 48});

    // Both devices are known once their names can be read.
    std::string Out;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Method(pControl, "n", 75, {MakeVariantI4(6)}) != "n BSTR:Cam Six\n" &&
           std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // Device 0: nothing is ready, so channel changes, Pause and Play send nothing.
    Out += Put(pControl, "VideoChannelIndex", 11, 1);
    Out += Put(pControl, "AudioChannelIndex", 45, 0);
    Out += Put(pControl, "AudioOutChannelIndex", 67, 0);
    Out += Get(pControl, "NumVideoChannels", 68);
    Out += Method(pControl, "Pause", 37);
    Out += Method(pControl, "Play", 36);
    // Device 5 in live mode, playing: its streams start.
    Out += Put(pControl, "DeviceID", 12, 5);
    Out += Get(pControl, "CameraEngineIndex", 47);
    Out += Get(pControl, "MaxCameraEngineLocations", 56);
    Out += Get(pControl, "NumUsedCameraLocationNames", 57);
    Out += Get(pControl, "ConnectionTechnology", 58);
    Out += Get(pControl, "ConnectionProviderName", 59);
    Out += Get(pControl, "NumInputPorts", 60);
    Out += Get(pControl, "NumOutputPorts", 61);
    Out += Get(pControl, "NumVideoChannels", 68);
    Out += Get(pControl, "NumAudioChannels", 69);
    Out += Get(pControl, "NumAudioOutChannels", 70);
    Out += Method(pControl, "GetCameraLocationName", 54, {MakeVariantI4(1)});
    Out += Method(pControl, "GetInputPortValue", 62, {MakeVariantI4(2)});
    Out += Method(pControl, "GetOutputPortValue", 63, {MakeVariantI4(1)});
    Out += Method(pControl, "GetDeviceName", 75, {MakeVariantI4(5)});
    Out += Method(pControl, "GetDeviceName", 75, {MakeVariantI4(8)});
    AwaitCommands(Saved, 3);
    // Commands, whatever the play state.
    Out += Method(pControl, "MoveCamera", 48, {MakeVariantI4(90), MakeVariantI4(5), MakeVariantI4(1000)});
    Out += Method(pControl, "ZoomIn", 49, {MakeVariantI4(100)});
    Out += Method(pControl, "ZoomOut", 50, {MakeVariantI4(250)});
    Out += Method(pControl, "SaveCameraLocation", 51, {MakeVariantI4(1)});
    Out += Method(pControl, "MoveCameraToLocation", 52, {MakeVariantI4(1)});
    Out += Method(pControl, "SetCameraLocationName", 53, {MakeVariantI4(2), MakeVariantText(L"Gate")});
    Out += Method(pControl, "EmptyCameraLocationsList", 55);
    AwaitCommands(Saved, 10);
    Out += Method(pControl, "SetOutputPortValue", 64, {MakeVariantI4(1), MakeVariantI4(1)});
    AwaitCommands(Saved, 11);
    Out += Method(pControl, "RestartMedia", 43);
    AwaitCommands(Saved, 12);
    Out += Put(pControl, "FrameRate", 41, 15);
    AwaitCommands(Saved, 13);
    Out += Put(pControl, "VideoBitrate", 42, 256000);
    AwaitCommands(Saved, 14);
    // Play state and channel changes.
    Out += Method(pControl, "Pause", 37);
    AwaitCommands(Saved, 17);
    Out += Method(pControl, "Play", 36);
    AwaitCommands(Saved, 20);
    Out += Put(pControl, "VideoChannelIndex", 11, 0);
    AwaitCommands(Saved, 22);
    // Device changes: the old device's streams stop, the new one's start; the same device again
    // sends nothing; a device the engine does not know is not ready.
    Out += Put(pControl, "DeviceID", 12, 6);
    AwaitCommands(Saved, 28);
    Out += Put(pControl, "DeviceID", 12, 6);
    Out += Put(pControl, "DeviceID", 12, 77);
    AwaitCommands(Saved, 31);
    Out += Method(pControl, "Play", 36);
    Out += Put(pControl, "DeviceID", 12, 5);
    AwaitCommands(Saved, 34);
    // Playback mode stops the live streams (nothing is recorded); its frame rate is the playback's.
    Out += Method(pControl, "SetPlaybackMode", 40);
    Out += Put(pControl, "FrameRate", 41, 20);
    AwaitCommands(Saved, 37);
    Out += Method(pControl, "SetLiveMode", 39);
    AwaitCommands(Saved, 40);
    // While recording, playback mode plays the recording and the live streams keep running; back
    // in live mode they are still running.
    const std::string Recording = Folder / "recording.h264";
    Out += Call(pControl, "OutputMediaFileName", 32, DISPATCH_PROPERTYPUT,
                {MakeVariantText(std::wstring(Recording.begin(), Recording.end()))});
    Out += Method(pControl, "SetPlaybackMode", 40);
    Out += "mode " + std::to_string(pControl->GetMode()) + "\n";
    Out += Get(pControl, "InputMediaFileName", 33) == "InputMediaFileName BSTR:" + Recording + "\n"
               ? "playing the recording\n"
               : "not playing the recording\n";
    Out += Method(pControl, "SetLiveMode", 39);
    Out += Call(pControl, "OutputMediaFileName", 32, DISPATCH_PROPERTYPUT, {MakeVariantText(L"")});
    Out += Method(pControl, "Stop", 38);
    AwaitCommands(Saved, 43);
    Out += Method(pControl, "SetOutputPortValue", 64, {MakeVariantI4(99), MakeVariantI4(99)});

    const std::string Peer = Server.Result();
    pControl->Release();
    return Out + "--\n" + test::SavedCommands(Saved) +
           (Peer.find("peer failed") != std::string::npos ? Peer : "");
}

// Without a server: what the setters of the connection do with the server connection. Each
// control replaces no live connection while its polling thread runs (a packet stream that is being
// started cannot yet be disconnected from another thread at any moment); teardown stops the
// polling thread first.
std::string ConnectWithoutServer()
{
    test::CTemporaryFolder Folder;
    setenv("XDG_CONFIG_HOME", Folder.GetPath().c_str(), 1);
    if (std::system("ip link set lo up && ip addr add 10.231.0.1/24 dev lo") != 0)
        return "no addresses";
    std::string Out;
    auto Note = [&Out](CTVX_ActiveX_ControlCtrl* pControl, const char* szStep)
    {
        Out += std::string(szStep) + (pControl->GetServerConnection() != nullptr ? " connected" : " none") +
               "\n";
    };
    // Before the window: an address only selects live mode; the secure flag connects at once.
    {
        CTVX_ActiveX_ControlCtrl* pControl = test::CreateControl();
        Out += Call(pControl, "ServerAddress", 13, DISPATCH_PROPERTYPUT, {MakeVariantText(L"10.231.0.1")});
        Note(pControl, "address before the window:");
        Out += Put(pControl, "SecureConnection", 76, 1);
        Note(pControl, "secure before the window:");
        Out += Get(pControl, "SecureConnection", 76);
        Out += "mode " + std::to_string(pControl->GetMode()) + "\n";
        pControl->Release();
    }
    // Once the window attached the control, an address connects.
    {
        CTVX_ActiveX_ControlCtrl* pControl = test::CreateControl();
        CWindow Site(nullptr, nullptr, SRect{0, 0, 64, 48});
        pControl->DoVerb(OLEIVERB_SHOW, SWindowPlacement{Site.GetHandle(), 0, 0, 64, 48});
        Note(pControl, "window without an address:");
        Out += Call(pControl, "ServerAddress", 13, DISPATCH_PROPERTYPUT, {MakeVariantText(L"10.231.0.1")});
        Note(pControl, "address attached:");
        pControl->Release();
    }
    return Out;
}

TEST(DispatchEndToEndTest, CommandsReachTheServerWithTheirFieldsAndInOrder)
{
    if (!test::CanMakeNetworkNamespace())
        GTEST_SKIP() << "no network namespace can be made here";
    const std::string Output = test::RunInNetworkNamespace(&DriveTheControl);
    EXPECT_EQ(
        "VideoChannelIndex EMPTY\n"
        "AudioChannelIndex EMPTY\n"
        "AudioOutChannelIndex EMPTY\n"
        "NumVideoChannels I4:0\n"
        "Pause EMPTY\n"
        "Play EMPTY\n"
        "DeviceID EMPTY\n"
        "CameraEngineIndex I4:0\n"
        "MaxCameraEngineLocations I4:8\n"
        "NumUsedCameraLocationNames I4:2\n"
        "ConnectionTechnology BSTR:LTE\n"
        "ConnectionProviderName BSTR:Carrier\n"
        "NumInputPorts I4:3\n"
        "NumOutputPorts I4:2\n"
        "NumVideoChannels I4:2\n"
        "NumAudioChannels I4:1\n"
        "NumAudioOutChannels I4:1\n"
        "GetCameraLocationName BSTR:Yard\n"
        "GetInputPortValue I4:7\n"
        "GetOutputPortValue I4:3\n"
        "GetDeviceName BSTR:Cam Five\n"
        "GetDeviceName NULL\n"
        "MoveCamera I4:0\n"
        "ZoomIn I4:0\n"
        "ZoomOut I4:0\n"
        "SaveCameraLocation I4:0\n"
        "MoveCameraToLocation I4:0\n"
        "SetCameraLocationName I4:0\n"
        "EmptyCameraLocationsList I4:0\n"
        "SetOutputPortValue EMPTY\n"
        "RestartMedia EMPTY\n"
        "FrameRate EMPTY\n"
        "VideoBitrate EMPTY\n"
        "Pause EMPTY\n"
        "Play EMPTY\n"
        "VideoChannelIndex EMPTY\n"
        "DeviceID EMPTY\n"
        "DeviceID EMPTY\n"
        "DeviceID EMPTY\n"
        "Play EMPTY\n"
        "DeviceID EMPTY\n"
        "SetPlaybackMode EMPTY\n"
        "FrameRate EMPTY\n"
        "SetLiveMode EMPTY\n"
        "OutputMediaFileName EMPTY\n"
        "SetPlaybackMode EMPTY\n"
        "mode 2\n"
        "playing the recording\n"
        "SetLiveMode EMPTY\n"
        "OutputMediaFileName EMPTY\n"
        "Stop EMPTY\n"
        "SetOutputPortValue EMPTY\n"
        "--\n"
        // Device 5 starts.
        "Start Streaming: DeviceID=5 MediaType=Video Index=1\n"
        "Start Streaming: DeviceID=5 MediaType=Audio Index=0\n"
        "Start Streaming: DeviceID=5 MediaType=Audio Out Index=0\n"
        // The camera, the ports, the channel and its rates.
        "Move Camera: DeviceID=5 Index=0 Angle=90 Speed=5 TimeInMilliseconds=1000\n"
        "Zoom Camera: DeviceID=5 Index=0 Direction=In TimeInMilliseconds=100\n"
        "Zoom Camera: DeviceID=5 Index=0 Direction=Out TimeInMilliseconds=250\n"
        "Save Camera Location: DeviceID=5 Index=0 LocationIndex=1\n"
        "Move Camera To Location: DeviceID=5 Index=0 LocationIndex=1\n"
        "Set Camera Location Name: DeviceID=5 Index=0 LocationIndex=2 Name=Gate\n"
        "Empty Locations List: DeviceID=5 Index=0\n"
        "Set Port Value: DeviceID=5 Index=1 Value=1\n"
        "Restart Channel: DeviceID=5 MediaType=Video Index=1\n"
        "Set Frame Rate: DeviceID=5 MediaType=Video Index=1 MediaStreamDestination=Broadcast FrameRate=15\n"
        "Set Bit Rate: DeviceID=5 MediaType=Video Index=1 MediaStreamDestination=Broadcast Bitrate=256000\n"
        // Pause, Play, and the video channel change.
        "Stop Streaming: DeviceID=5 MediaType=Video Index=1\n"
        "Stop Streaming: DeviceID=5 MediaType=Audio Index=0\n"
        "Stop Streaming: DeviceID=5 MediaType=Audio Out Index=0\n"
        "Start Streaming: DeviceID=5 MediaType=Video Index=1\n"
        "Start Streaming: DeviceID=5 MediaType=Audio Index=0\n"
        "Start Streaming: DeviceID=5 MediaType=Audio Out Index=0\n"
        "Stop Streaming: DeviceID=5 MediaType=Video Index=1\n"
        "Start Streaming: DeviceID=5 MediaType=Video Index=0\n"
        // Device 6 in place of device 5; device 77 (unknown) in place of 6; device 5 again.
        "Stop Streaming: DeviceID=5 MediaType=Video Index=0\n"
        "Stop Streaming: DeviceID=5 MediaType=Audio Index=0\n"
        "Stop Streaming: DeviceID=5 MediaType=Audio Out Index=0\n"
        "Start Streaming: DeviceID=6 MediaType=Video Index=0\n"
        "Start Streaming: DeviceID=6 MediaType=Audio Index=0\n"
        "Start Streaming: DeviceID=6 MediaType=Audio Out Index=0\n"
        "Stop Streaming: DeviceID=6 MediaType=Video Index=0\n"
        "Stop Streaming: DeviceID=6 MediaType=Audio Index=0\n"
        "Stop Streaming: DeviceID=6 MediaType=Audio Out Index=0\n"
        "Start Streaming: DeviceID=5 MediaType=Video Index=0\n"
        "Start Streaming: DeviceID=5 MediaType=Audio Index=0\n"
        "Start Streaming: DeviceID=5 MediaType=Audio Out Index=0\n"
        // Playback mode, live mode, (a recording, its playback, live mode again), Stop.
        "Stop Streaming: DeviceID=5 MediaType=Video Index=0\n"
        "Stop Streaming: DeviceID=5 MediaType=Audio Index=0\n"
        "Stop Streaming: DeviceID=5 MediaType=Audio Out Index=0\n"
        "Start Streaming: DeviceID=5 MediaType=Video Index=0\n"
        "Start Streaming: DeviceID=5 MediaType=Audio Index=0\n"
        "Start Streaming: DeviceID=5 MediaType=Audio Out Index=0\n"
        "Stop Streaming: DeviceID=5 MediaType=Video Index=0\n"
        "Stop Streaming: DeviceID=5 MediaType=Audio Index=0\n"
        "Stop Streaming: DeviceID=5 MediaType=Audio Out Index=0\n"
        // The test's last command.
        "Set Port Value: DeviceID=5 Index=99 Value=99\n",
        Output);
}

TEST(DispatchEndToEndTest, SecureConnectionConnectsAtOnceAndServerAddressOnceAttached)
{
    if (!test::CanMakeNetworkNamespace())
        GTEST_SKIP() << "no network namespace can be made here";
    const std::string Output = test::RunInNetworkNamespace(&ConnectWithoutServer);
    EXPECT_EQ("ServerAddress EMPTY\n"
              "address before the window: none\n"
              "SecureConnection EMPTY\n"
              "secure before the window: connected\n"
              "SecureConnection I4:1\n"
              "mode 1\n"
              "window without an address: none\n"
              "ServerAddress EMPTY\n"
              "address attached: connected\n",
              Output);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
