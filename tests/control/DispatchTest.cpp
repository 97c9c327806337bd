// The control's dispatch interface as a host calls it, by dispatch id: the members' types and
// access, the read-outs of the device's records, the modified flag, text results that cannot be
// allocated, and (in a network namespace, against the scripted server) the commands that reach
// the device with their fields and order.
#include <chrono>
#include <cstring>
#include <cwchar>
#include <gtest/gtest.h>
#include <thread>

#include "control/ControlIdentifiers.h"
#include "control/PlaybackThread.h"
#include "desktop/com/PropertyBagFile.h"
#include "desktop/ui/MessageBoxes.h"
#include "manager/devices/HasLastDeviceStatus.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceStatus.h"
#include "tests/control/ControlTestSupport.h"
#include "tests/manager/NoDeviceRecords.h"

namespace tvx
{

using test::CControlTest;

namespace TVX_FILE_LOCAL
{

// One call by dispatch id; the result as the container prints it ("I4:5", "BSTR:x", "NULL" for
// the null text, "EMPTY"), or the failure code.
std::string Call(IDispatch* pControl, DISPID DispId, uint16_t usFlags, std::vector<SVariant> Arguments = {})
{
    SVariant Result;
    const HRESULT hResult = test::CallDispatch(pControl, DispId, usFlags, std::move(Arguments), Result);
    char szCode[16];
    std::snprintf(szCode, sizeof(szCode), "0x%08X", static_cast<uint32_t>(hResult));
    const std::string Text = hResult != S_OK ? szCode : test::DispatchResultText(Result);
    VariantClear(Result);
    return Text;
}

std::string Get(IDispatch* pControl, DISPID DispId)
{
    return Call(pControl, DispId, DISPATCH_PROPERTYGET);
}

std::string Put(IDispatch* pControl, DISPID DispId, SVariant Value)
{
    return Call(pControl, DispId, DISPATCH_PROPERTYPUT, {Value});
}

std::string Method(IDispatch* pControl, DISPID DispId, std::vector<SVariant> Arguments = {})
{
    return Call(pControl, DispId, DISPATCH_METHOD, std::move(Arguments));
}

SVariant I4(int32_t iValue)
{
    return MakeVariantI4(iValue);
}

SVariant Text(const wchar_t* wszText)
{
    return MakeVariantText(wszText);
}

// The device's records as the engine would have them, changeable between reads.
class CFakeRecords final : public test::CNoDeviceRecords
{
public:
    bool GetLastDeviceConfiguration(int32_t iDeviceID, CCaptureDeviceConfiguration& Configuration) override
    {
        if (!m_bKnown || iDeviceID != m_Configuration.m_iDeviceID)
            return false;
        Configuration = m_Configuration;
        return true;
    }
    bool GetDeviceName(int32_t iDeviceID, std::wstring& Name) override
    {
        if (!m_bKnown || iDeviceID != m_Status.m_iDeviceID)
            return false;
        Name = m_Status.m_wsName;
        return true;
    }
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& Status) override
    {
        if (!m_bKnown || iDeviceID != m_Status.m_iDeviceID)
            return false;
        Status = m_Status;
        return true;
    }

    bool m_bKnown = true;
    CCaptureDeviceConfiguration m_Configuration;
    CCaptureDeviceStatus m_Status;
};

// Device 5 with two video channels (a camera engine on channel 1 with 8 stored locations), one
// audio channel, one audio-out channel, three input and two output ports.
void FillRecords(CFakeRecords& Records)
{
    CCaptureDeviceConfiguration& Configuration = Records.m_Configuration;
    Configuration.m_iDeviceID = 5;
    Configuration.m_iNumVideoChannels = 2;
    Configuration.m_iNumAudioChannels = 1;
    Configuration.m_iNumAudioOutChannels = 1;
    Configuration.m_InputPorts.resize(3);
    Configuration.m_OutputPorts.resize(2);
    SPtzEngineConfig Engine;
    Engine.m_iVideoChannel = 1;
    Engine.m_iMaxNumberOfPtzStoredLocations = 8;
    Configuration.m_PtzEngines.push_back(Engine);
    CCaptureDeviceStatus& Status = Records.m_Status;
    Status.m_iDeviceID = 5;
    Status.m_wsName = L"Cam Five";
    Status.m_wsConnectionTechnology = L"LTE";
    Status.m_wsProviderName = L"Carrier";
    Status.m_InputPorts = {SPortStatus{1, L"Door"}, SPortStatus{0, L"Window"}, SPortStatus{7, L"Level"}};
    Status.m_OutputPorts = {SPortStatus{0, L"Siren"}, SPortStatus{3, L"Light"}};
    SPtzEngineStatus EngineStatus;
    EngineStatus.m_Locations = {L"Gate", L"Yard"};
    Status.m_PtzEngines.push_back(EngineStatus);
}

// A text allocator that always fails, as when memory runs out.
BSTR FailToAllocate(const wchar_t*, size_t)
{
    return nullptr;
}

// Every property with its type and access, read on a control that knows no device: 0, -1 or no text
// where nothing is known; read-only properties refuse writes and leave the modified flag alone.
TEST_F(CControlTest, EveryPropertyReadsItsInitialValueAndReadOnlyOnesRefuseWrites)
{
    CTVX_ActiveX_ControlCtrl* pControl = CreateControl();
    ASSERT_NE(nullptr, pControl);
    const int32_t iSoundDevices = static_cast<int32_t>(pControl->GetSoundOutputDevices().size());
    const int32_t iSoundInputs = static_cast<int32_t>(pControl->GetSoundInputDevices().size());
    struct SCase
    {
        DISPID m_DispId;
        const char* m_szName;
        std::string m_Value;
        bool m_bReadOnly;
    };
    const SCase aCases[] = {
        {11, "VideoChannelIndex", "I4:-1", false},
        {12, "DeviceID", "I4:0", false},
        {13, "ServerAddress", "BSTR:", false},
        {14, "ServerUserName", "BSTR:", false},
        {15, "ServerPassword", "BSTR:", false},
        {32, "OutputMediaFileName", "BSTR:", false},
        {33, "InputMediaFileName", "BSTR:", false},
        {34, "FrameIndex", "I4:-1", false},
        {35, "FrameCount", "I4:0", false},
        {41, "FrameRate", "I4:0", false},
        {42, "VideoBitrate", "I4:0", false},
        {45, "AudioChannelIndex", "I4:-1", false},
        {46, "SoundDeviceIndex", "I4:0", false},
        {47, "CameraEngineIndex", "I4:-1", true},
        {56, "MaxCameraEngineLocations", "I4:0", true},
        {57, "NumUsedCameraLocationNames", "I4:0", true},
        {58, "ConnectionTechnology", "NULL", true},
        {59, "ConnectionProviderName", "NULL", true},
        {60, "NumInputPorts", "I4:0", true},
        {61, "NumOutputPorts", "I4:0", true},
        {66, "SoundInputDeviceIndex", "I4:0", false},
        {67, "AudioOutChannelIndex", "I4:-1", false},
        {68, "NumVideoChannels", "I4:0", true},
        {69, "NumAudioChannels", "I4:0", true},
        {70, "NumAudioOutChannels", "I4:0", true},
        {71, "NumSoundDevices", "I4:" + std::to_string(iSoundDevices), true},
        {72, "NumSoundInputDevices", "I4:" + std::to_string(iSoundInputs), true},
        {76, "SecureConnection", "I4:0", false},
        {78, "Version", "I4:117506048", false},
    };
    const STypeInterface& Interface = GetControlTypeLibrary().m_Dispatch;
    uint32_t uiProperties = 0;
    for (uint32_t i = 0; i < Interface.m_uiMemberCount; ++i)
        uiProperties += Interface.m_pMembers[i].m_eKind == etmProperty ? 1 : 0;
    EXPECT_EQ(29u, uiProperties);
    EXPECT_EQ(25u, Interface.m_uiMemberCount - uiProperties);
    EXPECT_EQ(std::size(aCases), uiProperties);
    for (const SCase& Case : aCases)
    {
        SCOPED_TRACE(Case.m_szName);
        DISPID DispId = 0;
        ASSERT_EQ(S_OK, pControl->GetIDsOfNames(
                            std::wstring(Case.m_szName, Case.m_szName + std::strlen(Case.m_szName)).c_str(),
                            &DispId));
        EXPECT_EQ(Case.m_DispId, DispId);
        EXPECT_EQ(Case.m_Value, Get(pControl, Case.m_DispId));
        if (Case.m_bReadOnly)
        {
            const SVariant Value =
                STypeLibrary::FindMember(Interface, Case.m_DispId)->m_eResultType == VT_BSTR ? Text(L"x")
                                                                                             : I4(3);
            EXPECT_EQ("0x800A017F", Put(pControl, Case.m_DispId, Value));
            EXPECT_EQ(Case.m_Value, Get(pControl, Case.m_DispId));
            EXPECT_FALSE(pControl->IsModified());
        }
    }
    // Version reads the same after a write, which marks nothing modified.
    EXPECT_EQ("EMPTY", Put(pControl, 78, I4(5)));
    EXPECT_EQ("I4:117506048", Get(pControl, 78));
    EXPECT_FALSE(pControl->IsModified());
    pControl->Release();
}

// Calls that do not fit the member: unknown ids, the wrong kind of call, the wrong number or type of
// arguments. Nothing is changed by them.
TEST_F(CControlTest, CallsThatDoNotFitTheMemberAreRefused)
{
    CTVX_ActiveX_ControlCtrl* pControl = CreateControl();
    EXPECT_EQ("0x80020003", Method(pControl, 999));
    EXPECT_EQ("0x80020003", Method(pControl, 12));          // a property called as a method
    EXPECT_EQ("0x80020003", Get(pControl, 36));             // a method read as a property
    EXPECT_EQ("0x8002000E", Method(pControl, 48, {I4(1)})); // MoveCamera takes three
    EXPECT_EQ("0x8002000E", Call(pControl, 12, DISPATCH_PROPERTYPUT));
    EXPECT_EQ("0x8002000E", Call(pControl, 12, DISPATCH_PROPERTYGET, {I4(1)}));
    EXPECT_EQ("0x80020005", Put(pControl, 12, Text(L"5")));
    EXPECT_EQ("0x80020005", Put(pControl, 13, I4(5)));
    EXPECT_EQ("0x80020005", Method(pControl, 53, {I4(1), I4(2)}));
    EXPECT_EQ("I4:0", Get(pControl, 12));
    EXPECT_EQ("BSTR:", Get(pControl, 13));
    EXPECT_FALSE(pControl->IsModified());
    // A scripting host's method-or-get call of a method works; an integer may come as I8.
    EXPECT_EQ("I4:0", Call(pControl, 50, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {MakeVariantI8(250)}));
    pControl->Release();
}

// Writable properties keep what is written; every setter marks the control modified, except the
// ones that compare first when the value is the current one; a save that clears the dirty state
// lowers the flag.
TEST_F(CControlTest, SettersMarkTheControlModifiedUnlessTheyCompareFirstAndTheValueIsTheSame)
{
    CTVX_ActiveX_ControlCtrl* pControl = CreateControl();
    struct SCase
    {
        DISPID m_DispId;
        int32_t m_iValue; // the current value for the four that compare first
        bool m_bComparesFirst;
    };
    const SCase aCases[] = {
        {11, -1, true}, {12, 0, true},  {45, -1, true}, {67, -1, true}, {46, 0, false},
        {66, 0, false}, {35, 0, false}, {41, 0, false}, {42, 0, false}, {34, 0, false},
    };
    for (const SCase& Case : aCases)
    {
        SCOPED_TRACE(Case.m_DispId);
        auto* pBag = new CPropertyBagFile();
        ASSERT_EQ(S_OK, pControl->Save(pBag, true, true));
        pBag->Release();
        ASSERT_FALSE(pControl->IsModified());
        EXPECT_EQ("EMPTY", Put(pControl, Case.m_DispId, I4(Case.m_iValue)));
        EXPECT_EQ(!Case.m_bComparesFirst, pControl->IsModified());
    }
    const std::pair<DISPID, int32_t> aWritten[] = {{11, 1}, {12, 77}, {45, 0}, {67, 2}, {46, 3}, {66, 4}};
    for (const auto& [DispId, iValue] : aWritten)
    {
        SCOPED_TRACE(DispId);
        auto* pBag = new CPropertyBagFile();
        ASSERT_EQ(S_OK, pControl->Save(pBag, true, true));
        pBag->Release();
        EXPECT_EQ("EMPTY", Put(pControl, DispId, I4(iValue)));
        EXPECT_TRUE(pControl->IsModified());
        EXPECT_EQ("I4:" + std::to_string(iValue), Get(pControl, DispId));
    }
    // A device the engine does not know is not ready.
    EXPECT_FALSE(pControl->IsDeviceReady());

    const std::pair<DISPID, const wchar_t*> aTexts[] = {{14, L"operator"}, {15, L"secret"}};
    for (const auto& [DispId, wszValue] : aTexts)
    {
        EXPECT_EQ("EMPTY", Put(pControl, DispId, Text(wszValue)));
        EXPECT_EQ("BSTR:" + std::string(wszValue, wszValue + std::wcslen(wszValue)), Get(pControl, DispId));
    }
    EXPECT_EQ(L"operator", pControl->GetMonitorBehavior()->GetIdentification()->m_wsUserName);
    EXPECT_EQ(L"secret", pControl->GetMonitorBehavior()->GetIdentification()->m_wsPassword);
    // A null text is stored as the empty one; an address selects live mode, but connects only once
    // the control is attached to the engine.
    SVariant Null;
    Null.m_eType = VT_BSTR;
    Null.m_bstrVal = nullptr;
    EXPECT_EQ("EMPTY", Put(pControl, 14, Null));
    EXPECT_EQ("BSTR:", Get(pControl, 14));
    EXPECT_EQ(0, pControl->GetMode());
    EXPECT_EQ("EMPTY", Put(pControl, 13, Text(L"10.231.0.1")));
    EXPECT_EQ(1, pControl->GetMode());
    EXPECT_EQ(nullptr, pControl->GetServerConnection());
    pControl->Release();
}

// OutputMediaFileName marks the control modified only when a recording starts: not for an empty
// name (which ends one) nor for a file that cannot be opened.
TEST_F(CControlTest, OnlyARecordingThatStartsMarksTheControlModified)
{
    CTVX_ActiveX_ControlCtrl* pControl = CreateControl();
    const std::string Recording = m_Folder / "recording.h264";
    const std::string Unopenable = m_Folder / "no-such-folder/recording.h264";
    const std::pair<std::string, bool> aCases[] = {
        {"", false}, {Unopenable, false}, {Recording, true}, {"", false}};
    for (const auto& [Name, bModified] : aCases)
    {
        SCOPED_TRACE(Name);
        auto* pBag = new CPropertyBagFile();
        ASSERT_EQ(S_OK, pControl->Save(pBag, true, true));
        pBag->Release();
        EXPECT_EQ("EMPTY", Put(pControl, 32, Text(std::wstring(Name.begin(), Name.end()).c_str())));
        EXPECT_EQ(bModified, pControl->IsModified());
        EXPECT_EQ(bModified, pControl->IsRecording());
    }
    pControl->Release();
}

// Read-outs come from the device's last records, fetched afresh by every read.
TEST_F(CControlTest, ReadOutsComeFromTheDevicesLastRecordsFetchedAfresh)
{
    CTVX_ActiveX_ControlCtrl* pControl = CreateControl();
    CFakeRecords Records;
    FillRecords(Records);
    pControl->SetDeviceStatusSource(&Records);
    EXPECT_EQ("EMPTY", Put(pControl, 11, I4(1)));
    // Still device 0: nothing known, the camera engine is none.
    EXPECT_EQ("I4:-1", Get(pControl, 47));
    EXPECT_EQ("EMPTY", Put(pControl, 12, I4(5)));
    const std::pair<DISPID, std::string> aReadOuts[] = {
        {47, "I4:0"}, {56, "I4:8"}, {57, "I4:2"}, {58, "BSTR:LTE"}, {59, "BSTR:Carrier"},
        {60, "I4:3"}, {61, "I4:2"}, {68, "I4:2"}, {69, "I4:1"},     {70, "I4:1"},
    };
    for (const auto& [DispId, Value] : aReadOuts)
        EXPECT_EQ(Value, Get(pControl, DispId)) << DispId;
    const std::pair<std::vector<SVariant>, std::string> aNames[] = {
        {{I4(0)}, "BSTR:Gate"}, {{I4(1)}, "BSTR:Yard"}, {{I4(2)}, "NULL"}, {{I4(-1)}, "NULL"}};
    for (const auto& [Arguments, Value] : aNames)
        EXPECT_EQ(Value, Method(pControl, 54, Arguments));
    const std::tuple<DISPID, int32_t, std::string> aPorts[] = {{62, 0, "I4:1"},  {62, 2, "I4:7"},
                                                               {62, 3, "I4:-1"}, {62, -1, "I4:-1"},
                                                               {63, 1, "I4:3"},  {63, 2, "I4:-1"}};
    for (const auto& [DispId, iIndex, Value] : aPorts)
        EXPECT_EQ(Value, Method(pControl, DispId, {I4(iIndex)})) << DispId << " " << iIndex;
    EXPECT_EQ("BSTR:Cam Five", Method(pControl, 75, {I4(5)}));
    EXPECT_EQ("NULL", Method(pControl, 75, {I4(6)}));

    // A new status is read at once.
    Records.m_Status.m_InputPorts[0].m_iValue = 0;
    Records.m_Status.m_wsConnectionTechnology = L"WiFi";
    Records.m_Status.m_PtzEngines[0].m_Locations.push_back(L"Roof");
    EXPECT_EQ("I4:0", Method(pControl, 62, {I4(0)}));
    EXPECT_EQ("BSTR:WiFi", Get(pControl, 58));
    EXPECT_EQ("I4:3", Get(pControl, 57));
    // Without records everything reads as unknown; the camera engine index stays what it was.
    Records.m_bKnown = false;
    const std::pair<DISPID, std::string> aUnknown[] = {{47, "I4:0"}, {56, "I4:0"}, {57, "I4:0"}, {58, "NULL"},
                                                       {59, "NULL"}, {60, "I4:0"}, {61, "I4:0"}, {68, "I4:0"},
                                                       {69, "I4:0"}, {70, "I4:0"}};
    for (const auto& [DispId, Value] : aUnknown)
        EXPECT_EQ(Value, Get(pControl, DispId)) << DispId;
    EXPECT_EQ("NULL", Method(pControl, 54, {I4(0)}));
    EXPECT_EQ("I4:-1", Method(pControl, 63, {I4(0)}));
    EXPECT_EQ("NULL", Method(pControl, 75, {I4(5)}));
    // Channel counts are of a real device only.
    Records.m_bKnown = true;
    Records.m_Configuration.m_iDeviceID = 0;
    Records.m_Status.m_iDeviceID = 0;
    EXPECT_EQ("EMPTY", Put(pControl, 12, I4(0)));
    EXPECT_EQ("I4:0", Get(pControl, 68));
    EXPECT_EQ("I4:3", Get(pControl, 60));
    pControl->SetDeviceStatusSource(nullptr);
    pControl->Release();
}

// A text result that cannot be allocated answers E_OUTOFMEMORY with an empty result; nothing
// leaks (the sanitizer's leak check runs at the test's end).
TEST_F(CControlTest, TextResultsThatCannotBeAllocatedAnswerOutOfMemory)
{
    CTVX_ActiveX_ControlCtrl* pControl = CreateControl();
    CFakeRecords Records;
    FillRecords(Records);
    pControl->SetDeviceStatusSource(&Records);
    EXPECT_EQ("EMPTY", Put(pControl, 11, I4(1)));
    EXPECT_EQ("EMPTY", Put(pControl, 12, I4(5)));
    EXPECT_EQ("EMPTY", Put(pControl, 13, Text(L"a server")));
    pControl->SetTextAllocator(&FailToAllocate);
    for (DISPID DispId : {13, 14, 15, 32, 33, 58, 59})
        EXPECT_EQ("0x8007000E", Get(pControl, DispId)) << DispId;
    EXPECT_EQ("0x8007000E", Method(pControl, 54, {I4(0)}));
    EXPECT_EQ("0x8007000E", Method(pControl, 75, {I4(5)}));
    if (!pControl->GetSoundOutputDevices().empty())
    {
        EXPECT_EQ("0x8007000E", Method(pControl, 73, {I4(0)}));
    }
    // No text at all needs no allocation.
    EXPECT_EQ("NULL", Method(pControl, 54, {I4(9)}));
    EXPECT_EQ("NULL", Method(pControl, 75, {I4(6)}));
    pControl->SetTextAllocator(&SysAllocStringLen);
    EXPECT_EQ("BSTR:a server", Get(pControl, 13));
    pControl->SetDeviceStatusSource(nullptr);
    pControl->Release();
}

TEST_F(CControlTest, SoundDeviceNamesOutsideTheListsAreEmpty)
{
    CTVX_ActiveX_ControlCtrl* pControl = CreateControl();
    const std::pair<DISPID, const std::vector<SSoundDeviceInfo>*> aLists[] = {
        {73, &pControl->GetSoundOutputDevices()}, {74, &pControl->GetSoundInputDevices()}};
    for (const auto& [DispId, pList] : aLists)
    {
        const int32_t iCount = static_cast<int32_t>(pList->size());
        EXPECT_EQ("NULL", Method(pControl, DispId, {I4(-1)}));
        EXPECT_EQ("NULL", Method(pControl, DispId, {I4(iCount)}));
        for (int32_t i = 0; i < iCount; ++i)
        {
            const std::wstring& Name = (*pList)[static_cast<size_t>(i)].m_Name;
            EXPECT_EQ("BSTR:" + std::string(Name.begin(), Name.end()), Method(pControl, DispId, {I4(i)}));
        }
    }
    pControl->Release();
}

// Methods that need nothing of the device: the about box through the message box, the sockets
// start, the latency without a player, the camera methods' results, and Cleanup once.
TEST_F(CControlTest, MethodsWithoutADeviceAnswerAndDoNoHarm)
{
    CTVX_ActiveX_ControlCtrl* pControl = CreateControl();
    CMessageBoxes::Clear();
    EXPECT_EQ("EMPTY", Method(pControl, -552));
    const std::vector<SMessageBoxRecord> Boxes = CMessageBoxes::GetRecords();
    ASSERT_EQ(1u, Boxes.size());
    EXPECT_EQ(L"About TVX_ActiveX_Control Control", Boxes[0].m_Caption);
    EXPECT_EQ(0u, Boxes[0].m_Text.find(L"TVX_ActiveX_Control Control, Version 1.0\n"));
    EXPECT_EQ("EMPTY", Method(pControl, 31));
    EXPECT_EQ("EMPTY", Method(pControl, 31));
    EXPECT_EQ("I8:-1", Method(pControl, 77));
    EXPECT_EQ("I4:0", Method(pControl, 48, {I4(90), I4(5), I4(1000)}));
    EXPECT_EQ("I4:0", Method(pControl, 49, {I4(100)}));
    EXPECT_EQ("I4:0", Method(pControl, 51, {I4(1)}));
    EXPECT_EQ("I4:0", Method(pControl, 52, {I4(1)}));
    EXPECT_EQ("I4:0", Method(pControl, 53, {I4(1), Text(L"Gate")}));
    EXPECT_EQ("I4:0", Method(pControl, 55));
    EXPECT_EQ("EMPTY", Method(pControl, 64, {I4(1), I4(1)}));
    EXPECT_EQ("EMPTY", Method(pControl, 43));
    EXPECT_EQ("EMPTY", Method(pControl, 44, {Text(L"/nonexistent/image.bmp")}));
    // Play, Pause and Stop in mode 0 change nothing.
    for (DISPID DispId : {36, 37, 38})
    {
        EXPECT_EQ("EMPTY", Method(pControl, DispId));
        EXPECT_EQ(0, pControl->GetMode());
        EXPECT_EQ(2, pControl->GetPlayState());
    }
    EXPECT_EQ("EMPTY", Method(pControl, 65));
    EXPECT_TRUE(pControl->IsTornDown());
    EXPECT_EQ("EMPTY", Method(pControl, 65));
    pControl->Release();
}

// Modes and play state without a ready device: live mode plays, Pause and Stop only change the
// play state; playback mode leaves the play state to the playback thread.
TEST_F(CControlTest, ModesAndPlayStateFollowTheMethods)
{
    CTVX_ActiveX_ControlCtrl* pControl = CreateControl();
    EXPECT_EQ("EMPTY", Method(pControl, 39));
    EXPECT_EQ(1, pControl->GetMode());
    EXPECT_EQ("EMPTY", Method(pControl, 37));
    EXPECT_EQ(1, pControl->GetPlayState());
    EXPECT_EQ("EMPTY", Method(pControl, 36));
    EXPECT_EQ(2, pControl->GetPlayState());
    EXPECT_EQ("EMPTY", Method(pControl, 38));
    EXPECT_EQ(1, pControl->GetPlayState());
    EXPECT_EQ("EMPTY", Method(pControl, 40));
    EXPECT_EQ(2, pControl->GetMode());
    EXPECT_EQ("EMPTY", Method(pControl, 36));
    EXPECT_EQ(1, pControl->GetPlayState());
    EXPECT_EQ("EMPTY", Put(pControl, 41, I4(12)));
    EXPECT_EQ(12, pControl->GetPlaybackThread()->GetFrameRate());
    EXPECT_EQ("I4:12", Get(pControl, 41));
    // Back to live: the play state is playing again; once the playback thread paused the player,
    // it resumes with the next live frame.
    EXPECT_EQ("EMPTY", Method(pControl, 39));
    EXPECT_EQ(1, pControl->GetMode());
    EXPECT_EQ(2, pControl->GetPlayState());
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pControl->IsResumePending() && std::chrono::steady_clock::now() < Deadline)
        std::this_thread::yield();
    EXPECT_TRUE(pControl->IsResumePending());
    EXPECT_EQ("I4:12", Get(pControl, 41));
    EXPECT_EQ("EMPTY", Put(pControl, 42, I4(256000)));
    EXPECT_EQ("I4:256000", Get(pControl, 42));
    pControl->Release();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
