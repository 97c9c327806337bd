// A recording made by the server program for a test: a scripted device (7, password "camera7")
// streams an H.264 file once asked, its key frames marked as a camera marks them, and a scripted
// monitor (ann, of RECORDING_USERS) starts the recording of the device's channel 0 on the server and
// stops it once the index beside the recording holds enough frames. The recorders' configuration is
// the server's (--storage and --recording-settings, given by the test when it starts the server).
//
// Threads: the test's; the peers run on threads of their own (CScriptedPeerRun).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/manager/ScriptedPeerRun.h"
#include "tests/tools/ServerProcess.h"

namespace tvx::test
{

inline const std::string RECORDING_USERS = "user ann password pw-ann\n"
                                           "user-level ann 8\n"
                                           "device 7 password camera7\n";
constexpr int RECORDING_PEER_TIMEOUT_SECONDS = 150;
constexpr uintmax_t RECORDING_INDEX_HEADER_BYTES = 4;
constexpr uintmax_t RECORDING_INDEX_RECORD_BYTES = 25;

// The device: its configuration and status (H.264 320x240 on video channel 0), then the video once
// asked for, round after round, until it is told to stop.
inline std::string RecordingDeviceScript(const std::string& Video)
{
    return "send <tvx:MaintenanceMessage tvx:Type=\"Node Attributes\"><tvx:TransportProtocol>TCP"
           "</tvx:TransportProtocol></tvx:MaintenanceMessage>\n"
           "send <tvx:CaptureDeviceConfig tvx:DeviceID=\"7\" tvx:Password=\"camera7\">"
           "<tvx:VideoChannels tvx:Quantity=\"1\"/></tvx:CaptureDeviceConfig>\n"
           "send <tvx:CaptureDeviceStatus tvx:DeviceID=\"7\"><tvx:Name>Gate</tvx:Name><tvx:VideoChannels>"
           "<tvx:VideoChannel><tvx:Name>Front</tvx:Name><tvx:Enable>true</tvx:Enable><tvx:ImageSize "
           "tvx:Width=\"320\" tvx:Height=\"240\"/><tvx:Bitrate>300000</tvx:Bitrate><tvx:FrameRate>25"
           "</tvx:FrameRate><tvx:CompressionAlgorithm>H264</tvx:CompressionAlgorithm></tvx:VideoChannel>"
           "</tvx:VideoChannels></tvx:CaptureDeviceStatus>\n"
           "await CaptureDeviceCommand Type=\"Start Streaming\" MediaType=Video Index=0\n"
           "stream " +
           Video + " device=7 channel=0 repeat=0 stoppable=1 keyflags=0x18\n";
}

// The monitor: logged in, it waits for the device, starts the recording of its channel 0 on the
// server, waits for the test's word and stops the recording (the first recorder is number 1).
inline std::string RecordingMonitorScript(const std::string& StopFile)
{
    return "send <tvx:MaintenanceMessage tvx:Type=\"Node Attributes\"><tvx:ApplicationName>Scripted Monitor"
           "</tvx:ApplicationName><tvx:TransportProtocol>TCP</tvx:TransportProtocol></"
           "tvx:MaintenanceMessage>\n"
           "send <tvx:MonitorIdentification><tvx:UserName>ann</tvx:UserName><tvx:Password>pw-ann"
           "</tvx:Password></tvx:MonitorIdentification>\n"
           "send <tvx:MaintenanceMessage tvx:Type=\"Ready\"/>\n"
           "await CaptureDeviceStatus DeviceID=7\n"
           "send '<tvx:CaptureDeviceCommand tvx:Type=\"Start Recording\" tvx:DeviceID=\"7\"><tvx:MachineRole>"
           "Server</tvx:MachineRole><tvx:VideoChannel>0</tvx:VideoChannel></tvx:CaptureDeviceCommand>'\n"
           "wait-file " +
           StopFile +
           "\n"
           "send '<tvx:CaptureDeviceCommand tvx:Type=\"Stop Recording\" tvx:DeviceID=\"7\"><tvx:MachineRole>"
           "Server</tvx:MachineRole><tvx:Index>1</tvx:Index></tvx:CaptureDeviceCommand>'\n"
           "await MaintenanceMessage Type=\"Media Recording Status\"\n";
}

// Runs the device and the monitor against the started server (folder Work, of the test, holds the
// monitor's word) until an index below Storage holds uiFrames frames, bounded by the peers' own
// time-outs; the monitor saves what it receives into Saved when that is given. The report names
// every fault found (empty when all went well).
inline std::string RecordThroughServer(const CServerProcess& Server, const std::filesystem::path& Storage,
                                       const std::string& Video, const std::filesystem::path& Work,
                                       const std::string& Saved, uintmax_t uiFrames)
{
    namespace fs = std::filesystem;
    const std::string Address = "--tcp-connect 127.0.0.1:" + std::to_string(Server.GetPort());
    const std::string StopFile = (Work / "stop").string();
    std::string Report;
    CScriptedPeerRun Device(Address, RecordingDeviceScript(Video),
                            SScriptedPeerOptions().Timeout(RECORDING_PEER_TIMEOUT_SECONDS));
    SScriptedPeerOptions MonitorOptions = SScriptedPeerOptions().Timeout(RECORDING_PEER_TIMEOUT_SECONDS);
    if (!Saved.empty())
        MonitorOptions.SaveTo(Saved);
    CScriptedPeerRun Monitor(Address, RecordingMonitorScript(StopFile), MonitorOptions);
    const auto Limit =
        std::chrono::steady_clock::now() + std::chrono::seconds(RECORDING_PEER_TIMEOUT_SECONDS);
    bool bIndexed = false;
    while (!bIndexed && Device.Running() && std::chrono::steady_clock::now() < Limit)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::error_code Error;
        for (const auto& Entry : fs::recursive_directory_iterator(Storage, Error))
            if (Entry.path().extension() == ".mif" &&
                fs::file_size(Entry.path(), Error) >=
                    RECORDING_INDEX_HEADER_BYTES + uiFrames * RECORDING_INDEX_RECORD_BYTES)
                bIndexed = true;
    }
    std::ofstream(StopFile) << "stop\n";
    if (!bIndexed)
        Report += "no index of " + std::to_string(uiFrames) + " frames; the server's log:\n" +
                  Server.ReadLog() + "\n";
    const std::string DeviceOutput = Device.Result();
    if (DeviceOutput.find("stopped by command") == std::string::npos ||
        DeviceOutput.find("peer failed") != std::string::npos)
        Report += "the device was not stopped: " + DeviceOutput + "\n";
    const std::string MonitorOutput = Monitor.Result();
    if (MonitorOutput.find("peer failed") != std::string::npos)
        Report += "the monitor failed: " + MonitorOutput + "\n";
    return Report;
}

} // namespace tvx::test
