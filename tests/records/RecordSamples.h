// Sample records shared by the record tests and the tests that carry records across a connection
// context: a command of any type with every item set, what a fresh command reads back of it, the
// items of each type in writing order, and full device statuses.
#pragma once

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MediaEnumerations.h"

namespace tvx::test
{

// One item of a command: its XML name ("@" marks an attribute of the command element) and how a test
// gives it a value other than its initial one.
struct SItem
{
    // The name as it stands in the XML, which can differ from the key in GetItems():
    // ZoomDirection, FocusDirection and IrisDirection share "Direction", while ValueText and
    // RealValue share "Value" with the plain integer item.
    const char* m_szXmlName;
    // Writes one fixed sample value straight into a field of the command. It reads nothing from
    // the command, so running it twice or on a command that is already filled gives the same
    // result.
    std::function<void(SCaptureDeviceCommand&)> m_Set;
};

// Maps an item key to its sample. The rows of GetTypeTable() are written in these keys, so a key
// renamed here has to be renamed there. Several keys can fill one field: Bitrate and BaudRate set
// m_iBitrate, Value, RestartPeriod and Minutes set m_iValue, Time and NumberOfSeconds set m_iTime.
// Keys that share a field must set the same value. If Minutes set 5 while Value set -41,
// MakeFullCommand() would end at -41, because the map is walked in key order, but the expected
// command of type 104 would hold 5.
inline const std::map<std::string, SItem>& GetItems()
{
    // Built on the first call and kept for the rest of the run, so the returned reference stays
    // valid. A new field of the command needs an entry here, otherwise MakeFullCommand() leaves it
    // at its initial value and a comparison cannot show that it was lost on the way.
    static const std::map<std::string, SItem> Items = {
        {"MediaType", {"MediaType", [](SCaptureDeviceCommand& C) { C.m_emtMediaType = emtVideo; }}},
        {"Index", {"Index", [](SCaptureDeviceCommand& C) { C.m_iIndex = 3; }}},
        {"MediaStreamDestination",
         {"MediaStreamDestination",
          [](SCaptureDeviceCommand& C) { C.m_emsdMediaStreamDestination = emsdRecording; }}},
        {"Bitrate", {"Bitrate", [](SCaptureDeviceCommand& C) { C.m_iBitrate = 256000; }}},
        {"BaudRate", {"BaudRate", [](SCaptureDeviceCommand& C) { C.m_iBitrate = 256000; }}},
        {"FrameRate", {"FrameRate", [](SCaptureDeviceCommand& C) { C.m_iFrameRate = 25; }}},
        {"Width", {"Width", [](SCaptureDeviceCommand& C) { C.m_iWidth = 1280; }}},
        {"Height", {"Height", [](SCaptureDeviceCommand& C) { C.m_iHeight = 720; }}},
        {"Name", {"Name", [](SCaptureDeviceCommand& C) { C.m_wsName = L"Front <gate> & \u00e9"; }}},
        {"NewName", {"NewName", [](SCaptureDeviceCommand& C) { C.m_wsNewName = L"renamed.rec"; }}},
        {"Deinterlace", {"Deinterlace", [](SCaptureDeviceCommand& C) { C.m_bDeinterlace = true; }}},
        {"SampleRate", {"SampleRate", [](SCaptureDeviceCommand& C) { C.m_iSampleRate = 16000; }}},
        {"NumberOfChannels",
         {"NumberOfChannels", [](SCaptureDeviceCommand& C) { C.m_iNumberOfChannels = 2; }}},
        {"UseSingleEncoder",
         {"UseSingleEncoder", [](SCaptureDeviceCommand& C) { C.m_bUseSingleEncoder = false; }}},
        {"DisplayFrameText",
         {"DisplayFrameText", [](SCaptureDeviceCommand& C) { C.m_bDisplayFrameText = true; }}},
        {"WriteLocation", {"WriteLocation", [](SCaptureDeviceCommand& C) { C.m_bWriteLocation = true; }}},
        {"DetectMotion", {"DetectMotion", [](SCaptureDeviceCommand& C) { C.m_bDetectMotion = true; }}},
        {"SyncFrames", {"SyncFrames", [](SCaptureDeviceCommand& C) { C.m_bSyncFrames = true; }}},
        {"FilterNoise", {"FilterNoise", [](SCaptureDeviceCommand& C) { C.m_bFilterNoise = true; }}},
        {"EnableParallelInOut",
         {"EnableParallelInOut", [](SCaptureDeviceCommand& C) { C.m_bEnableParallelInOut = true; }}},
        {"Enable", {"Enable", [](SCaptureDeviceCommand& C) { C.m_bEnable = true; }}},
        {"Codec", {"Codec", [](SCaptureDeviceCommand& C) { C.m_iCodec = 7; }}},
        {"Value", {"Value", [](SCaptureDeviceCommand& C) { C.m_iValue = -41; }}},
        {"RestartPeriod", {"RestartPeriod", [](SCaptureDeviceCommand& C) { C.m_iValue = -41; }}},
        {"Minutes", {"Minutes", [](SCaptureDeviceCommand& C) { C.m_iValue = -41; }}},
        {"ValueText", {"Value", [](SCaptureDeviceCommand& C) { C.m_wsValueText = L"auto"; }}},
        {"RealValue", {"Value", [](SCaptureDeviceCommand& C) { C.m_dRealValue = 12.5; }}},
        {"MachineRole", {"MachineRole", [](SCaptureDeviceCommand& C) { C.m_emrMachineRole = emrServer; }}},
        {"VideoChannel", {"VideoChannel", [](SCaptureDeviceCommand& C) { C.m_iVideoChannel = 2; }}},
        {"AudioChannel", {"AudioChannel", [](SCaptureDeviceCommand& C) { C.m_iAudioChannel = 1; }}},
        {"Angle", {"Angle", [](SCaptureDeviceCommand& C) { C.m_iAngle = 90; }}},
        {"CameraSpeed", {"Speed", [](SCaptureDeviceCommand& C) { C.m_iCameraSpeed = 5; }}},
        {"Speed", {"Speed", [](SCaptureDeviceCommand& C) { C.m_dSpeed = 2.5; }}},
        {"TimeInMilliseconds",
         {"TimeInMilliseconds", [](SCaptureDeviceCommand& C) { C.m_iTimeInMilliseconds = 1500; }}},
        {"LocationIndex", {"LocationIndex", [](SCaptureDeviceCommand& C) { C.m_iLocationIndex = 4; }}},
        {"ZoomDirection", {"Direction", [](SCaptureDeviceCommand& C) { C.m_ezdZoomDirection = ezdOut; }}},
        {"FocusDirection", {"Direction", [](SCaptureDeviceCommand& C) { C.m_efdFocusDirection = efdFar; }}},
        {"IrisDirection", {"Direction", [](SCaptureDeviceCommand& C) { C.m_eidIrisDirection = eidClose; }}},
        {"Time", {"Time", [](SCaptureDeviceCommand& C) { C.m_iTime = 30; }}},
        {"NumberOfSeconds", {"NumberOfSeconds", [](SCaptureDeviceCommand& C) { C.m_iTime = 30; }}},
        {"TimeText", {"Time", [](SCaptureDeviceCommand& C) { C.m_wsTimeText = L"2024-03-05 10:20:30"; }}},
        {"StorageSource",
         {"StorageSource", [](SCaptureDeviceCommand& C) { C.m_essStorageSource = essDownloads; }}},
        {"Directory", {"Directory", [](SCaptureDeviceCommand& C) { C.m_wsDirectory = L"2024/03 March"; }}},
        {"ReceiveToken", {"ReceiveToken", [](SCaptureDeviceCommand& C) { C.m_iReceiveToken = 77; }}},
        {"PlaybackType",
         {"PlaybackType", [](SCaptureDeviceCommand& C) { C.m_eptPlaybackType = eptLocation; }}},
        {"Position", {"Position", [](SCaptureDeviceCommand& C) { C.m_llPosition = 5000000000LL; }}},
        {"Size", {"Size", [](SCaptureDeviceCommand& C) { C.m_llSize = 6000000000LL; }}},
        {"SendLocations", {"SendLocations", [](SCaptureDeviceCommand& C) { C.m_bSendLocations = true; }}},
        {"ResetBuffer", {"ResetBuffer", [](SCaptureDeviceCommand& C) { C.m_bResetBuffer = false; }}},
        {"CommandIndex", {"CommandIndex", [](SCaptureDeviceCommand& C) { C.m_iCommandIndex = 9; }}},
        {"Indices",
         {"Indices",
          [](SCaptureDeviceCommand& C) {
              // Replaces the list instead of adding to it, so a second run of the setter still
              // leaves two entries.
              C.m_Indices = {0, 2};
          }}},
        {"Text", {"Text", [](SCaptureDeviceCommand& C) { C.m_wsText = L"Hello\nthere"; }}},
        {"PhoneNumber",
         {"PhoneNumber", [](SCaptureDeviceCommand& C) { C.m_wsPhoneNumber = L"+972500000000"; }}},
        {"SendImage", {"SendImage", [](SCaptureDeviceCommand& C) { C.m_bSendImage = true; }}},
        {"Distance", {"Distance", [](SCaptureDeviceCommand& C) { C.m_iDistance = 250; }}},
        {"XStart", {"@XStart", [](SCaptureDeviceCommand& C) { C.m_iXStart = 10; }}},
        {"XEnd", {"@XEnd", [](SCaptureDeviceCommand& C) { C.m_iXEnd = 20; }}},
        {"YStart", {"@YStart", [](SCaptureDeviceCommand& C) { C.m_iYStart = 30; }}},
        {"YEnd", {"@YEnd", [](SCaptureDeviceCommand& C) { C.m_iYEnd = 40; }}},
        {"Control", {"Control", [](SCaptureDeviceCommand& C) { C.m_iControl = 6; }}},
        {"Publish", {"Publish", [](SCaptureDeviceCommand& C) { C.m_bPublish = true; }}},
        {"SourceDeviceID", {"SourceDeviceID", [](SCaptureDeviceCommand& C) { C.m_iSourceDeviceID = 88; }}},
        {"Timestamp",
         {"Timestamp", [](SCaptureDeviceCommand& C) { C.m_llTimestamp = 133000000000000000LL; }}},
        {"Address", {"Address", [](SCaptureDeviceCommand& C) { C.m_wsAddress = L"rtmp://127.0.0.1/live"; }}},
        {"UserName", {"UserName", [](SCaptureDeviceCommand& C) { C.m_wsUserName = L"streamer"; }}},
        {"Password", {"Password", [](SCaptureDeviceCommand& C) { C.m_wsPassword = L"p\"w'd"; }}},
        {"TransportProtocol",
         {"TransportProtocol", [](SCaptureDeviceCommand& C) { C.m_etpTransportProtocol = etpTCP; }}},
        {"OperationLimit",
         {"OperationLimit", [](SCaptureDeviceCommand& C) { C.m_eolOperationLimit = eolCompleteShutdown; }}},
        {"PacketNumber", {"PacketNumber", [](SCaptureDeviceCommand& C) { C.m_iPacketNumber = 1001; }}},
        {"NumPackets", {"NumPackets", [](SCaptureDeviceCommand& C) { C.m_iNumPackets = 12; }}},
        {"DST", {"DST", [](SCaptureDeviceCommand& C) { C.m_bDST = true; }}},
        {"DataSize", {"DataSize", [](SCaptureDeviceCommand& C) { C.m_iDataSize = 4; }}},
        {"Hash", {"Hash", [](SCaptureDeviceCommand& C) { C.m_sHash = "3f2a\xc3\xa9"; }}},
        {"SendData", {"SendData", [](SCaptureDeviceCommand& C) { C.m_bSendData = false; }}},
    };
    return Items;
}

// The items each command type carries after its attributes, in order. Type 11 depends on its media
// type and is listed for video; TypeItems() adapts it.
struct STypeItems
{
    // Types in one row carry the same items in the same order. A type belongs in a single row,
    // because TypeItems() stops at the first match and would not reach a second one.
    std::vector<int> m_Types;
    // Keys of GetItems() separated by white space, not XML names. An empty text stands for a type
    // that carries no items.
    const char* m_szItems;
};

// The rows together cover the types 0 to 114, each of them once. A new command type needs a place
// here before TypeItems() can be asked about it.
inline const std::vector<STypeItems>& GetTypeTable()
{
    // The order of the words is part of the expectation: type 38 starts with ResetBuffer while
    // type 40 ends with it. Where two keys share an XML name, the key picks the field that is
    // meant. Type 34 uses Time and fills the integer m_iTime, type 54 uses TimeText and fills
    // m_wsTimeText, and both appear as "Time" in the XML. In the same way type 21 takes
    // CameraSpeed, an integer, and type 72 takes Speed, a double.
    static const std::vector<STypeItems> Table = {
        {{0, 17, 48, 53, 82, 114}, ""},
        {{1, 2, 19, 56, 58}, "MediaType Index"},
        {{3}, "MediaType Index MediaStreamDestination Bitrate"},
        {{4}, "MediaType Index MediaStreamDestination FrameRate"},
        {{5}, "MediaType Index MediaStreamDestination Width Height"},
        {{6}, "MediaType Index Name"},
        {{7, 62}, "Name"},
        {{8}, "MediaType Index MediaStreamDestination Deinterlace"},
        {{9}, "MediaType Index SampleRate"},
        {{10}, "MediaType Index NumberOfChannels"},
        {{11},
         "MediaType Index MediaStreamDestination UseSingleEncoder FrameRate Width Height Deinterlace "
         "DisplayFrameText WriteLocation DetectMotion SyncFrames Bitrate Name Enable Codec"},
        {{12, 30, 32, 102}, "Index Value"},
        {{13}, "MachineRole VideoChannel AudioChannel"},
        {{14}, "MachineRole Index"},
        {{15, 16}, "Index Name"},
        {{18}, "MediaType Index Enable"},
        {{20}, "MediaType Index MediaStreamDestination"},
        {{21}, "Index Angle CameraSpeed TimeInMilliseconds"},
        {{22, 25}, "Index LocationIndex Name"},
        {{23}, "Index LocationIndex"},
        {{24}, "Index ZoomDirection TimeInMilliseconds"},
        {{26, 29, 33, 51, 60, 73, 81}, "Index"},
        {{27}, "Index FocusDirection TimeInMilliseconds"},
        {{28}, "Index IrisDirection TimeInMilliseconds"},
        {{31, 83}, "Index Value Name"},
        {{34}, "Index LocationIndex Time"},
        {{35}, "MachineRole StorageSource Directory ReceiveToken"},
        {{36}, "MachineRole StorageSource PlaybackType Directory Name Position SendLocations"},
        {{37, 42}, "MachineRole PlaybackType Index"},
        {{38}, "ResetBuffer MachineRole PlaybackType Index CommandIndex"},
        {{39, 41, 93}, "MachineRole PlaybackType Index CommandIndex"},
        {{40}, "MachineRole PlaybackType Index Position CommandIndex ResetBuffer"},
        {{43}, "MachineRole Index FrameRate"},
        {{44}, "MachineRole StorageSource Directory Name NewName ReceiveToken"},
        {{45}, "MachineRole StorageSource Directory Name ReceiveToken"},
        {{46}, "MediaType Indices"},
        {{47}, "Value"},
        {{49}, "Text"},
        {{50}, "Index Name PhoneNumber SendImage"},
        {{52, 63, 64, 65, 66, 67, 68}, "Enable"},
        {{54}, "TimeText"},
        {{55}, "Index AudioChannel"},
        {{57}, "MachineRole StorageSource Directory"},
        {{59}, "MachineRole StorageSource Directory Name Position Size ReceiveToken"},
        {{61}, "Text PhoneNumber"},
        {{69}, "Enable Distance"},
        {{70}, "Index Enable XStart XEnd YStart YEnd"},
        {{71}, "MediaType Index Control ValueText"},
        {{72}, "MachineRole PlaybackType Index Speed"},
        {{74}, "Time"},
        {{75}, "Index ReceiveToken Name Position Size SendData"},
        {{76}, "Index ReceiveToken Name Text"},
        {{77, 107, 108}, "Index ReceiveToken"},
        {{78}, "RestartPeriod"},
        {{79}, "MachineRole Name Text Publish SourceDeviceID Timestamp"},
        {{80}, "Index Enable Name Address UserName Password VideoChannel AudioChannel TransportProtocol"},
        {{84, 91}, "VideoChannel Index Value"},
        {{85}, "Value OperationLimit"},
        {{86}, "TimeText OperationLimit"},
        {{87}, "OperationLimit"},
        {{88, 89}, "Index Enable Value"},
        {{90}, "Index Enable"},
        {{92}, "Enable RealValue"},
        {{94, 95}, "Enable Name Value"},
        {{96}, "MachineRole PlaybackType Index Time CommandIndex"},
        {{97, 98}, "Enable Name SourceDeviceID"},
        {{99}, "MachineRole PlaybackType Index PacketNumber NumPackets"},
        {{100}, "MediaType Index MediaStreamDestination Control ValueText"},
        {{101},
         "MachineRole SourceDeviceID TimeText StorageSource VideoChannel AudioChannel Name Directory "
         "NumberOfSeconds Index Timestamp"},
        {{103},
         "MachineRole SourceDeviceID TimeText StorageSource VideoChannel AudioChannel NumberOfSeconds "
         "PlaybackType SendLocations Index"},
        {{104}, "Name Minutes DST"},
        {{105}, "DataSize"},
        {{106}, "MediaType Index BaudRate"},
        {{109}, "Index ReceiveToken DataSize"},
        {{110, 111}, "ReceiveToken"},
        {{112}, "ReceiveToken DataSize"},
        {{113}, "Hash"},
    };
    return Table;
}

// Splits a text at white space. Runs of blanks count as one separator, so the adjoining string
// literals of a long table row only need one blank between them, and a text without words gives an
// empty vector. The pointer must not be null, since a std::string is built from it.
inline std::vector<std::string> SplitWords(const char* szText)
{
    std::vector<std::string> Words;
    std::istringstream Stream(szText);
    std::string sWord;
    // The extraction fails once no word is left, which ends the loop without adding an empty
    // entry.
    while (Stream >> sWord)
        Words.push_back(sWord);
    return Words;
}

// Gives the item keys of a type in writing order by searching the table from the top. For type 62
// the row {7, 62} matches and the result is {"Name"}. The result can be passed directly to
// MakeExpectedCommand().
inline std::vector<std::string> TypeItems(int iType)
{
    for (const STypeItems& Row : GetTypeTable())
    {
        for (const int iRowType : Row.m_Types)
        {
            // The text is split only for the row that matches, and the return leaves both loops at
            // once.
            if (iRowType == iType)
                return SplitWords(Row.m_szItems);
        }
    }
    // The empty result below looks the same as that of a type without items, so the recorded
    // failure is what tells the two apart. It has to be the non-fatal kind: the fatal macros of
    // GoogleTest return without a value and do not compile in a function that returns one.
    ADD_FAILURE() << "type " << iType << " has no row";
    return {};
}

// A command of the type with every item of the record set to a value other than its initial one.
inline SCaptureDeviceCommand MakeFullCommand(int iType)
{
    // Starts from a default command, so a field that has no entry in GetItems() keeps its initial
    // value.
    SCaptureDeviceCommand Command;
    // Runs the setters of other types as well, so the command holds far more than its type may
    // carry. A writer that sends an item outside its type's row then produces a difference from
    // MakeExpectedCommand().
    for (const auto& Entry : GetItems())
        Entry.second.m_Set(Command);
    // The type, the device ID and the monitors chain are not in GetItems(), because they belong to
    // a command of any type. They are set by hand here and must match the three values in
    // MakeExpectedCommand().
    Command.m_ectType = static_cast<ECommandType>(iType);
    Command.m_iDeviceID = 1234;
    Command.m_wsMonitorsChain = L"12,7";
    return Command;
}

// What a fresh command reads back: the attributes and the items of the type, nothing else.
inline SCaptureDeviceCommand MakeExpectedCommand(int iType, const std::vector<std::string>& Items)
{
    // Fields that are not listed stay at their initial values. Comparing the result with a command
    // that was read therefore finds a missing item as well as one too many.
    SCaptureDeviceCommand Command;
    // The lookup with at() throws std::out_of_range for an unknown key, so a misspelled word in
    // the type table stops the test instead of being skipped.
    for (const std::string& sItem : Items)
        GetItems().at(sItem).m_Set(Command);
    // These three values repeat those of MakeFullCommand(); changing them in one place alone would
    // make every comparison between the two commands fail.
    Command.m_ectType = static_cast<ECommandType>(iType);
    Command.m_iDeviceID = 1234;
    Command.m_wsMonitorsChain = L"12,7";
    return Command;
}

// Builds a video channel whose name, sizes and rates follow from the seed, so that channels of one
// status can be told apart and a swapped order shows up. The seed should not be negative, because
// the remainder of a negative odd number is -1 and neither parity test below would hold.
inline SVideoChannelStatus MakeVideoChannel(int32_t iSeed, bool bSingleEncoder)
{
    SVideoChannelStatus Channel;
    // Even seeds are enabled and odd seeds have motion detected further down, so neighbouring
    // channels differ in both flags.
    Channel.m_bEnable = (iSeed % 2) == 0;
    Channel.m_bStreaming = true;
    Channel.m_bVariable = false;
    Channel.m_wsName = L"Camera " + std::to_wstring(iSeed);
    // The angle brackets have to be escaped in XML and come back unchanged.
    Channel.m_Controls = {L"brightness=5", L"contrast=<7>"};
    // Fills the parameter sets 0 and 1 with different numbers, so that exchanging the two sets is
    // noticed.
    for (int iSet = 0; iSet < 2; ++iSet)
    {
        SVideoParameterSet& Set = Channel.m_Parameters[iSet];
        // With seed 1 this gives 641 x 481 for set 0 and 1281 x 961 for set 1. Adding the seed
        // keeps the sizes different from channel to channel.
        Set.m_iWidth = 640 * (iSet + 1) + iSeed;
        Set.m_iHeight = 480 * (iSet + 1) + iSeed;
        Set.m_iFrameRate = 10 + iSet + iSeed;
        Set.m_iRequestedFramerate = 20 + iSet;
        Set.m_iBitrate = 100000 * (iSet + 1) + iSeed;
        Set.m_iRequestedBitrate = 300000 + iSet;
        Set.m_iMaxVideoFrameRate = 30;
        // The two sets use different algorithms. The value 10 is the one the name "HEVC" is parsed
        // to in the name table tests.
        Set.m_iCompressionAlgorithm = iSet == 0 ? 7 : 10;
        // Set 0 keeps its initial control list and set 1 gets one entry, so a list that slips from
        // one set to the other is visible.
        if (iSet == 1)
            Set.m_EncoderControls = {L"gop=50"};
    }
    Channel.m_iAudioChannel = iSeed;
    Channel.m_bDeinterlace = true;
    Channel.m_bDisplayFrameText = true;
    Channel.m_bWriteLocation = true;
    Channel.m_bDetectMotion = true;
    Channel.m_bMotionDetected = (iSeed % 2) == 1;
    Channel.m_bSyncFrames = true;
    Channel.m_bUseSingleEncoder = bSingleEncoder;
    Channel.m_esgsSignalState = esgsDetected;
    return Channel;
}

// Audio counterpart of MakeVideoChannel(), with the parity turned round: here odd seeds are
// enabled. It serves the input and the output channels alike, which is why the seed has to keep
// them apart.
inline SAudioChannelStatus MakeAudioChannel(int32_t iSeed)
{
    SAudioChannelStatus Channel;
    Channel.m_bEnable = (iSeed % 2) == 1;
    Channel.m_wsName = L"Mic " + std::to_wstring(iSeed);
    // Seeds 0, 1 and 2 give 8000, 16000 and 24000. For seeds 0 and 2 the rate differs from the
    // requested and the encoded rate, so a mix-up of the three fields shows there.
    Channel.m_iSampleRate = 8000 * (iSeed + 1);
    Channel.m_iRequestedSampleRate = 16000;
    Channel.m_iEncodedSampleRate = 44100;
    Channel.m_iNumberOfChannels = 2;
    Channel.m_iBitrate = 32000 + iSeed;
    Channel.m_iRequestedBitrate = 64000;
    Channel.m_iChannelSampleSize = 16;
    Channel.m_bFilterNoise = true;
    // Opposite of the enable flag for the seeds in use, so one flag cannot pass for the other.
    Channel.m_bEnableParallelInOut = (iSeed % 2) == 0;
    Channel.m_iCompressionAlgorithm = 5;
    return Channel;
}

inline CCaptureDeviceStatus MakeFullStatus()
{
    CCaptureDeviceStatus Status;
    Status.m_iDeviceID = 4711;
    // Combines a letter outside Latin-1 with characters that XML reserves, which exercises both
    // the encoding and the escaping.
    Status.m_wsName = L"Truck \u05d0 & <cab>";
    Status.m_Controls = {L"mode=day", L"ir=off"};
    // Just the first channel uses a single encoder, so both settings of that flag occur in one
    // status.
    Status.m_VideoChannels = {MakeVideoChannel(0, true), MakeVideoChannel(1, false),
                              MakeVideoChannel(2, false)};
    Status.m_AudioChannels = {MakeAudioChannel(0), MakeAudioChannel(1)};
    // Seed 2 is not used for the input channels, so "Mic 2" among the inputs would mean that the
    // two lists were mixed up.
    Status.m_AudioOutChannels = {MakeAudioChannel(2)};
    SSerialPortStatus Serial;
    Serial.m_wsName = L"COM1";
    Serial.m_iBaudRate = 115200;
    Serial.m_bEnable = false;
    // The second port stays at its initial values, which shows that a sparse entry keeps its place
    // in the list. The second PTZ engine below is there for the same check.
    Status.m_SerialPorts = {Serial, SSerialPortStatus()};
    // The values are given by position, so reordering the members of the recording would shift
    // them. The second value of each row repeats the device ID set above.
    Status.m_Recordings.m_Recordings = {{1, 4711, 0, -1, true}, {2, 4711, 1, 0, false}};
    // Includes a negative number, so the field has to travel as a signed value.
    Status.m_InputPorts = {{1, L"Door"}, {0, L"Ignition"}, {-3, L""}};
    Status.m_OutputPorts = {{1, L"Siren"}, {0, L"Light"}};
    SPtzEngineStatus Engine;
    Engine.m_wsName = L"Dome";
    Engine.m_Locations = {L"Gate", L"Yard", L""};
    // The numbers 1 and 9 leave a gap, so a preset's number cannot be rebuilt from its position in
    // the list.
    Engine.m_Presets = {{1, L"Home"}, {9, L"Far"}};
    Engine.m_iDefaultLocationIndex = 1;
    Engine.m_iDefaultLocationTime = 120;
    Status.m_PtzEngines = {Engine, SPtzEngineStatus()};
    // The entries differ in their last flag, so a reader that gives both entries the same flag is
    // caught.
    Status.m_PhoneEntries = {{L"Ops", L"+15550001", true}, {L"Night", L"+15550002", false}};
    Status.m_wsPhoneText = L"Alarm at gate";
    Status.m_wsConnectionTechnology = L"LTE";
    Status.m_wsProviderName = L"Carrier";
    Status.m_wsIMEI = L"356938035643809";
    Status.m_iMaxPacketSize = 1400;
    Status.m_iDefaultChannel = 2;
    Status.m_iRestartPeriod = 86400;
    Status.m_bGpsActive = true;
    Status.m_bHasRecordableStorage = true;
    Status.m_bPhoneTextActive = true;
    Status.m_bPhoneTextEnable = true;
    Status.m_bCanSleep = true;
    Status.m_bPortWakeup = true;
    Status.m_bVPN = true;
    return Status;
}

} // namespace tvx::test
