/*
 * Drives the control through its life as a host would: creating it, loading and saving its
 * properties through a property bag, showing it in a window, closing and releasing it. Creation
 * starts the engine and the playback thread, and the first window registers the monitor behaviour
 * with the engine. Loading passes the device and channel values on to the audio chains, and a
 * server address in the store decides the mode. Tests that count threads or objects take the count
 * before they create the control, because they compare against it afterwards.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include "control/ActiveXMonitorBehavior.h"
#include "control/AudioStreamPlayer.h"
#include "control/ControlIdentifiers.h"
#include "control/PlaybackThread.h"
#include "desktop/audio/AudioDevices.h"
#include "desktop/com/PropertyBagFile.h"
#include "desktop/com/UserDataProtection.h"
#include "manager/monitors/MonitorHandlersVector.h"
#include "records/CaptureDeviceStatus.h"
#include "tests/control/ControlTestSupport.h"
#include "tests/foundation/RecordingLogger.h"

namespace tvx
{

using test::CControlTest;

namespace TVX_FILE_LOCAL
{

// Owns one reference to a property bag and releases it at the end of the scope, also when an
// assertion leaves the test early. Copying the struct adds no reference, so hand on Get() instead.
struct SBag
{
    CPropertyBagFile* m_pBag = new CPropertyBagFile();
    ~SBag() { m_pBag->Release(); }
    CPropertyBagFile* operator->() const { return m_pBag; }
    CPropertyBagFile* Get() const { return m_pBag; }
};

// The assertion ends just this helper: a failed write is recorded as a test failure, but the
// calling test goes on.
void WriteText(CPropertyBagFile* pBag, const wchar_t* wszName, const std::wstring& Text)
{
    CVariantHolder Value(MakeVariantText(Text));
    ASSERT_EQ(S_OK, pBag->Write(wszName, Value.Get()));
}

TEST_F(CControlTest, WithoutAWindowTheEngineStartsAndStopsAndNoConnectionIsTried)
{
    // Both counts are taken before the control exists, as the baseline for the two extra threads
    // and the one extra object, and for the return to the old values after Release.
    const int iThreads = test::CountThreads();
    const int iObjects = CTVX_ActiveX_ControlApp::GetInstance().GetObjectCount();
    CTVX_ActiveX_ControlCtrl* pControl = CreateControl();
    ASSERT_NE(nullptr, pControl);
    EXPECT_EQ(iObjects + 1, CTVX_ActiveX_ControlApp::GetInstance().GetObjectCount());
    CMessagingProtocolManagement* pManager = pControl->GetProtocolManager();
    ASSERT_NE(nullptr, pManager);
    EXPECT_EQ(14, pManager->GetApplicationType());
    EXPECT_EQ(L"TVX ActiveX Control", pManager->GetApplicationName());
    EXPECT_EQ(L"TVX", pManager->GetProductShortName());
    EXPECT_EQ(5, pManager->GetPlatform());
    EXPECT_EQ(0x07010000, pManager->GetApplicationVersionNumber());
    EXPECT_EQ(1, pManager->GetPollingThreadsCount());
    ASSERT_NE(nullptr, pControl->GetPlaybackThread());
    EXPECT_TRUE(pControl->GetPlaybackThread()->IsRunning());
    // The engine's polling thread and the playback thread run.
    EXPECT_EQ(iThreads + 2, test::CountThreads());
    // Only the recorders collection is a monitor handler until a window exists.
    EXPECT_EQ(1u, pManager->GetMonitorHandlers()->GetSnapshot()->size());
    // There is neither a window nor a server address here, so the control has nothing to connect
    // with and is not attached.
    EXPECT_EQ(nullptr, pControl->GetServerConnection());
    EXPECT_FALSE(pControl->IsAttached());

    pControl->Release();
    // A thread may still be counted for a moment after it ended, hence the waiting. The comparison
    // allows fewer threads, because one from before the test may have ended in the meantime.
    EXPECT_LE(test::WaitForThreadCount(iThreads), iThreads);
    EXPECT_EQ(iObjects, CTVX_ActiveX_ControlApp::GetInstance().GetObjectCount());
}

// Showing the control makes its window, gives the handle to the playback thread and registers the
// monitor behaviour. The second activation must repeat the first two steps but not the
// registration.
TEST_F(CControlTest, TheWindowIsBlueAndTheBehaviourIsRegisteredOnce)
{
    CTVX_ActiveX_ControlCtrl* pControl = CreateControl();
    CWindow Site(nullptr, nullptr, SRect{0, 0, 64, 48});
    // The rectangle goes from (4, 4) to (36, 28), which makes a window of 32 by 24, the size the
    // surface is checked for below.
    const SWindowPlacement Placement{Site.GetHandle(), 4, 4, 36, 28};
    ASSERT_EQ(S_OK, pControl->DoVerb(OLEIVERB_SHOW, Placement));
    ASSERT_NE(nullptr, pControl->GetWindow());
    EXPECT_EQ(pControl->GetWindow()->GetHandle(), pControl->GetWindowHandle());
    EXPECT_EQ(pControl->GetWindowHandle(), pControl->GetPlaybackThread()->GetWindow());
    // The painting is done by a message, so the surface can be compared only after the queue was
    // handled.
    test::PumpMessages();
    const std::vector<uint8_t>& Surface = pControl->GetWindow()->GetSurface();
    ASSERT_EQ(32u * 24u * 3u, Surface.size());
    // Three bytes make a pixel. Blue is the last of them, so each pixel must read 0, 0, 255.
    for (size_t i = 0; i < Surface.size(); i += 3)
    {
        ASSERT_EQ(0, Surface[i]);
        ASSERT_EQ(0, Surface[i + 1]);
        ASSERT_EQ(255, Surface[i + 2]);
    }
    CMessagingProtocolManagement* pManager = pControl->GetProtocolManager();
    EXPECT_TRUE(pControl->IsAttached());
    // The recorders collection was registered when the control was created, so the behaviour comes
    // second and the list holds two handlers.
    EXPECT_EQ(2, pControl->GetMonitorHandlerIndex());
    EXPECT_EQ(2, pControl->GetMonitorBehavior()->GetHandlerIndex());
    EXPECT_EQ(pManager, pControl->GetMonitorBehavior()->GetProtocolManager());
    EXPECT_EQ(2u, pManager->GetMonitorHandlers()->GetSnapshot()->size());

    // The window made again: nothing is registered a second time.
    ASSERT_EQ(S_OK, pControl->InPlaceDeactivate());
    EXPECT_EQ(0u, pControl->GetWindowHandle());
    // Another verb than the first time: this one has to make a window too, and the pixel checked
    // below shows that the new window is painted again.
    ASSERT_EQ(S_OK, pControl->DoVerb(OLEIVERB_INPLACEACTIVATE, Placement));
    test::PumpMessages();
    EXPECT_EQ(2u, pManager->GetMonitorHandlers()->GetSnapshot()->size());
    EXPECT_EQ(2, pControl->GetMonitorHandlerIndex());
    EXPECT_EQ(255, pControl->GetWindow()->GetSurface()[2]);
    // Without a server address no connection is made.
    EXPECT_EQ(nullptr, pControl->GetServerConnection());

    // The surface follows the new extent at once, without any messages being handled: 10 * 8 * 3
    // makes 240 bytes.
    ASSERT_EQ(S_OK, pControl->SetExtent(10, 8));
    EXPECT_TRUE(pControl->GetFitPlayer());
    EXPECT_EQ(10 * 8 * 3u, pControl->GetWindow()->GetSurface().size());
    pControl->Release();
}

// Follows the password through a whole round: protected text in the host's bag, clear text in the
// control, protected text in the saved bag and its file, and clear text again in a second control.
TEST_F(CControlTest, ThePasswordIsStoredProtectedAndLoadsBackEqual)
{
    const std::wstring Password = L"s3cr\u00e9t pass";
    {
        // A store holding the password in the clear is not believed: the field stays as it was.
        SBag Clear;
        WriteText(Clear.Get(), L"Password", Password);
        // The device id lies beside the refused password. Load reports the refusal but still takes
        // this value, as the 17 below shows.
        ASSERT_EQ(S_OK, Clear->Write(L"DeviceID", MakeVariantI4(17)));
        CTVX_ActiveX_ControlCtrl* pControl = CreateControl();
        EXPECT_EQ(E_ACCESSDENIED, pControl->Load(Clear.Get()));
        EXPECT_EQ(L"", pControl->GetPassword());
        EXPECT_EQ(17, pControl->GetDeviceID());
        pControl->Release();
    }
    // Declared outside the block because it has to outlive the control that writes into it.
    SBag Saved;
    {
        // The host's store as this user's protection wrote it.
        SBag Source;
        std::wstring Protected;
        // The protection made here and the control's own must use the same user key, otherwise the
        // control could not turn the text back into the password.
        ASSERT_TRUE(CUserDataProtection().Protect(Password, Protected));
        WriteText(Source.Get(), L"Password", Protected);
        WriteText(Source.Get(), L"UserName", L"viewer");
        WriteText(Source.Get(), L"ServerAddress", L"server.example");
        CTVX_ActiveX_ControlCtrl* pControl = CreateControl();
        ASSERT_EQ(S_OK, pControl->Load(Source.Get()));
        EXPECT_EQ(Password, pControl->GetPassword());
        ASSERT_EQ(S_OK, pControl->Save(Saved.Get(), true, true));
        pControl->Release();
    }
    const std::string Stored = Saved->GetStoredForm(L"Password");
    // The stored form starts with the value's type and then the mark of a protected text, which is
    // how a protected password differs from one in the clear.
    EXPECT_EQ(0u, Stored.find("BSTR:TVXP1:"));
    EXPECT_EQ(std::string::npos, Stored.find("s3cr"));
    // The version is 0x10000. A store with a higher one, 0x20000, is refused in
    // ABadStoreIsReportedAndLosesNothing.
    EXPECT_EQ("I4:65536", Saved->GetStoredForm(L"_Version"));
    const wchar_t* awszNames[] = {L"ServerAddress",
                                  L"UserName",
                                  L"Password",
                                  L"DeviceID",
                                  L"VideoChannelIndex",
                                  L"AudioChannelIndex",
                                  L"AudioOutChannelIndex",
                                  L"SoundDeviceIndex",
                                  L"SoundInputDeviceIndex"};
    // The source held three of these names. The other six were left at their defaults and must be
    // written as well, because the save asks for all properties.
    for (const wchar_t* wszName : awszNames)
        EXPECT_FALSE(Saved->GetStoredForm(wszName).empty()) << wszName;
    std::string Reason;
    // Going through a file checks that the protected text also survives being written out and read
    // in, and not just being passed between bags in memory.
    ASSERT_TRUE(Saved->Save(m_Folder / "control.bag", &Reason)) << Reason;

    SBag Reloaded;
    ASSERT_TRUE(Reloaded->Load(m_Folder / "control.bag", &Reason)) << Reason;
    CTVX_ActiveX_ControlCtrl* pControl = CreateControl();
    ASSERT_EQ(S_OK, pControl->Load(Reloaded.Get()));
    EXPECT_EQ(Password, pControl->GetPassword());
    EXPECT_EQ(L"viewer", pControl->GetUserName());
    EXPECT_EQ(L"server.example", pControl->GetServerAddress());
    // No mode was stored: it follows from the server address being present and not empty.
    EXPECT_EQ(1, pControl->GetMode());
    pControl->Release();
}

// Without a configuration folder there is no key for the protection: an empty password needs none
// and is saved (as the empty text, which loads back as no password); a password is not saved, and
// the log says why.
TEST_F(CControlTest, AnEmptyPasswordSavesWithoutAKeyAndAFailedSaveSaysWhy)
{
    // The value is copied into a string before the variable is removed, because the pointer from
    // getenv need not stay valid after that.
    const char* szHome = std::getenv("HOME");
    const std::string Home = szHome != nullptr ? szHome : "";
    unsetenv("HOME");
    unsetenv("XDG_CONFIG_HOME");
    // The recording logger is in place before the control is created and is kept until the end, so
    // the warning of the failed save can be looked up after the control is gone.
    CProcessLoggerScope Logger(ellWarning);
    CTVX_ActiveX_ControlCtrl* pControl = CreateControl();
    SBag Saved;
    // The results of both saves are kept in variables and compared after HOME is set again, so the
    // environment is restored whatever they turn out to be.
    const HRESULT hEmpty = pControl->Save(Saved.Get(), true, true);
    SVariant Result;
    // Sets the password through the dispatch interface, the way a script on the host's page would,
    // after the save with the empty password is done.
    ASSERT_EQ(S_OK,
              test::CallDispatch(pControl, 15, DISPATCH_PROPERTYPUT, {MakeVariantText(L"secret")}, Result));
    // A second bag keeps the refused save apart from the first one, whose content is checked and
    // loaded below.
    SBag Refused;
    const HRESULT hPassword = pControl->Save(Refused.Get(), true, true);
    pControl->Release();
    setenv("HOME", Home.c_str(), 1);
    EXPECT_EQ(S_OK, hEmpty);
    EXPECT_EQ("BSTR:", Saved->GetStoredForm(L"Password"));
    EXPECT_EQ(E_FAIL, hPassword);
    const auto Messages = Logger->Messages();
    // Calling rfind with position 0 can match at the very start only, so this asks whether a
    // message begins with the text, whatever reason follows it.
    EXPECT_TRUE(std::any_of(Messages.begin(), Messages.end(),
                            [](const CRecordingLogger::SMessage& Message)
                            { return Message.m_sText.rfind("The password was not saved: ", 0) == 0; }));

    // The empty text carries no protection mark, yet it must load without the access error that a
    // clear password gives.
    CTVX_ActiveX_ControlCtrl* pLoaded = CreateControl();
    EXPECT_EQ(S_OK, pLoaded->Load(Saved.Get()));
    EXPECT_EQ(L"", pLoaded->GetPassword());
    pLoaded->Release();
}

// Values that the bag does not hold keep what a new control has: device 0, mode 0 and video
// channel -1.
TEST_F(CControlTest, LoadingLeavesWhatTheStoreDoesNotHold)
{
    // The mode becomes 1 for a server address that is not empty. The second row shows the
    // difference: an empty address is in the store, device 5 is taken, but the mode stays 0.
    struct SCase
    {
        const wchar_t* m_wszServerAddress; // null: not in the store
        int32_t m_iDeviceID;               // -100: not in the store
        int32_t m_iExpectedDeviceID;
        int32_t m_iExpectedMode;
    } aCases[] = {
        {nullptr, -100, 0, 0},
        {L"", 5, 5, 0},
        {L"10.0.0.1", -100, 0, 1},
        {L"10.0.0.1", 9, 9, 1},
    };
    for (const SCase& Case : aCases)
    {
        SBag Bag;
        if (Case.m_wszServerAddress != nullptr)
            WriteText(Bag.Get(), L"ServerAddress", Case.m_wszServerAddress);
        if (Case.m_iDeviceID != -100)
        {
            ASSERT_EQ(S_OK, Bag->Write(L"DeviceID", MakeVariantI4(Case.m_iDeviceID)));
        }
        // Written in every case, to see below that Load hands the audio channel on to the stream
        // player even when the device id is not in the bag.
        ASSERT_EQ(S_OK, Bag->Write(L"AudioChannelIndex", MakeVariantI4(3)));
        CTVX_ActiveX_ControlCtrl* pControl = CreateControl();
        EXPECT_EQ(S_OK, pControl->Load(Bag.Get()));
        EXPECT_EQ(Case.m_iExpectedDeviceID, pControl->GetDeviceID());
        EXPECT_EQ(Case.m_iExpectedMode, pControl->GetMode());
        EXPECT_EQ(-1, pControl->GetVideoChannelIndex());
        EXPECT_EQ(Case.m_iExpectedDeviceID, pControl->GetAudioStreamPlayer()->GetDeviceID());
        EXPECT_EQ(3, pControl->GetAudioStreamPlayer()->GetChannelIndex());
        pControl->Release();
    }
}

TEST_F(CControlTest, ABadStoreIsReportedAndLosesNothing)
{
    CTVX_ActiveX_ControlCtrl* pControl = CreateControl();
    SBag Good;
    ASSERT_EQ(S_OK, Good->Write(L"DeviceID", MakeVariantI4(4)));
    // Puts device 4 in place first, so that the two failing loads have a value they could lose.
    ASSERT_EQ(S_OK, pControl->Load(Good.Get()));

    SBag WrongType;
    WriteText(WrongType.Get(), L"DeviceID", L"four");
    ASSERT_EQ(S_OK, WrongType->Write(L"VideoChannelIndex", MakeVariantI4(2)));
    // One value of the wrong type does not stop the load: the error is returned, device 4 stays,
    // and the video channel is still taken as 2.
    EXPECT_EQ(DISP_E_TYPEMISMATCH, pControl->Load(WrongType.Get()));
    EXPECT_EQ(4, pControl->GetDeviceID());
    EXPECT_EQ(2, pControl->GetVideoChannelIndex());

    SBag Later;
    ASSERT_EQ(S_OK, Later->Write(L"_Version", MakeVariantI4(0x20000)));
    ASSERT_EQ(S_OK, Later->Write(L"DeviceID", MakeVariantI4(8)));
    // A store of a later version is refused as a whole. Its device id is of the right type, yet 4
    // stays and 8 is not taken.
    EXPECT_EQ(E_FAIL, pControl->Load(Later.Get()));
    EXPECT_EQ(4, pControl->GetDeviceID());
    pControl->Release();
}

TEST_F(CControlTest, TeardownRunsOnceAndCloseAfterItDoesNothing)
{
    const int iThreads = test::CountThreads();
    CTVX_ActiveX_ControlCtrl* pControl = CreateControl();
    // With the second reference, the control is still there after the first Release at the end.
    // The last Release then reaches a control that is torn down already and must not take it down
    // again.
    pControl->AddRef();
    pControl->Cleanup();
    EXPECT_TRUE(pControl->IsTornDown());
    EXPECT_EQ(nullptr, pControl->GetProtocolManager());
    EXPECT_EQ(nullptr, pControl->GetMonitorBehavior());
    EXPECT_EQ(nullptr, pControl->GetPlaybackThread());
    EXPECT_EQ(nullptr, pControl->GetAudioStreamPlayer());
    EXPECT_EQ(nullptr, pControl->GetTalkBackChain());
    // Cleanup has to stop the threads by itself, since the references to the control are still
    // held here.
    EXPECT_LE(test::WaitForThreadCount(iThreads), iThreads);
    // The parts are gone by now, so a second Cleanup and the Close after it must do without them.
    pControl->Cleanup();
    EXPECT_EQ(S_OK, pControl->Close(0));
    pControl->Release();
    pControl->Release();
}

// Close stops the engine but, unlike Cleanup, leaves its objects in place. That is why the manager
// pointer fetched before the call can still be asked afterwards.
TEST_F(CControlTest, CloseReleasesTheEngineButKeepsTheObjects)
{
    CTVX_ActiveX_ControlCtrl* pControl = CreateControl();
    CMessagingProtocolManagement* pManager = pControl->GetProtocolManager();
    EXPECT_EQ(S_OK, pControl->Close(0));
    EXPECT_TRUE(pManager->IsStopping());
    EXPECT_EQ(nullptr, pManager->GetPollingThread());
    EXPECT_FALSE(pControl->IsTornDown());
    pControl->Release();
}

TEST_F(CControlTest, TheFrameworkQueriesAreAnswered)
{
    CTVX_ActiveX_ControlCtrl* pControl = CreateControl();
    uint32_t uiStatus = 0;
    ASSERT_EQ(S_OK, pControl->GetMiscStatus(&uiStatus));
    EXPECT_EQ(0x20191u, uiStatus);
    // There is room for two pages, so the returned count, and not the size of the array, has to
    // tell how many were filled in.
    SGuid aPages[2];
    uint32_t uiCount = 0;
    ASSERT_EQ(S_OK, pControl->GetPages(aPages, 2, &uiCount));
    ASSERT_EQ(1u, uiCount);
    EXPECT_EQ(CLSID_TVX_ActiveX_ControlPropPage, aPages[0]);
    SGuid ClassId;
    ASSERT_EQ(S_OK, pControl->GetClassID(&ClassId));
    EXPECT_EQ(CLSID_TVX_ActiveX_Control, ClassId);

    // Lists what a host may ask the control for. The class factory and the property page are
    // interfaces it has to refuse.
    struct SInterface
    {
        SGuid m_Id;
        bool m_bOffered;
    } aInterfaces[] = {
        {IID_IUnknown, true},
        {IID_IDispatch, true},
        {DIID__DTVX_ActiveX_Control, true},
        {IID_IPersistPropertyBag, true},
        {IID_IOleObject, true},
        {IID_ISpecifyPropertyPages, true},
        {IID_IConnectionPoint, true},
        {IID_IClassFactory, false},
        {IID_IPropertyPage, false},
    };
    for (const SInterface& Interface : aInterfaces)
    {
        void* pInterface = nullptr;
        EXPECT_EQ(Interface.m_bOffered ? S_OK : E_NOINTERFACE,
                  pControl->QueryInterface(Interface.m_Id, &pInterface))
            << GuidToString(Interface.m_Id);
        // A successful QueryInterface adds a reference that has to be given back here, or the
        // control would outlive the Release at the end. After a refusal the pointer is null.
        if (pInterface != nullptr)
            static_cast<IUnknown*>(pInterface)->Release();
    }
    DISPID DispId = 0;
    // An unknown name and an unknown id are different errors, and a host can tell by them which of
    // the two steps of a late-bound call failed.
    EXPECT_EQ(DISP_E_UNKNOWNNAME, pControl->GetIDsOfNames(L"NoSuchMember", &DispId));
    EXPECT_EQ(DISP_E_MEMBERNOTFOUND, pControl->Invoke(12345, DISPATCH_METHOD, SDispParams{}, nullptr));
    pControl->Release();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Follows the audio settings from the bag to the stream player and the talk-back chain. Loading
// selects both, but the talk-back chain starts only when a status of the device tells it the sound
// format.
TEST_F(CControlTest, TheControlListsItsSoundDevicesAndSetsUpBothAudioChainsFromItsProperties)
{
    CTVX_ActiveX_ControlCtrl* pControl = CreateControl();
    const std::vector<SAudioDeviceCaps> Outputs = CAudioDevices::ListOutputDevices();
    const std::vector<SAudioDeviceCaps> Inputs = CAudioDevices::ListInputDevices();
    // The sizes are asserted and not merely expected, because the loop below uses one index for
    // both lists.
    ASSERT_EQ(pControl->GetSoundOutputDevices().size(), Outputs.size());
    ASSERT_EQ(pControl->GetSoundInputDevices().size(), Inputs.size());
    for (size_t i = 0; i < Outputs.size(); ++i)
    {
        EXPECT_EQ(pControl->GetSoundOutputDevices()[i].m_uiDeviceNumber, i);
        EXPECT_EQ(pControl->GetSoundOutputDevices()[i].m_Name, Outputs[i].sName);
    }
    // The null input stands last in the list. The index Inputs.size() - 1 used below therefore
    // picks it, and the chain can start without a real microphone.
    EXPECT_EQ(pControl->GetSoundInputDevices().back().m_Name, L"Null");

    // The decoder factory is the player library's.
    IAudioDecoder* pDecoder = pControl->CreateAudioDecoder("aac");
    ASSERT_NE(pDecoder, nullptr);
    // The test gives back just the reference it has taken itself.
    pDecoder->AddRef();
    pDecoder->Release();
    // A format the factory has no audio decoder for gives null, not an error of another kind.
    EXPECT_EQ(pControl->CreateAudioDecoder("h264"), nullptr);

    SBag Bag;
    ASSERT_EQ(S_OK, Bag->Write(L"DeviceID", MakeVariantI4(5)));
    ASSERT_EQ(S_OK, Bag->Write(L"AudioChannelIndex", MakeVariantI4(0)));
    ASSERT_EQ(S_OK, Bag->Write(L"AudioOutChannelIndex", MakeVariantI4(1)));
    ASSERT_EQ(S_OK, Bag->Write(L"SoundDeviceIndex", MakeVariantI4(static_cast<int32_t>(Outputs.size() - 1))));
    ASSERT_EQ(S_OK,
              Bag->Write(L"SoundInputDeviceIndex", MakeVariantI4(static_cast<int32_t>(Inputs.size() - 1))));
    ASSERT_EQ(S_OK, pControl->Load(Bag.Get()));
    CAudioStreamPlayer* pPlayer = pControl->GetAudioStreamPlayer();
    EXPECT_EQ(pPlayer->GetSoundDeviceID(), static_cast<int32_t>(Outputs.size() - 1));
    // The loaded values are enough to select the player's channel; enabling it is a separate step
    // that Load does not take.
    EXPECT_TRUE(pPlayer->IsSelected());
    EXPECT_FALSE(pPlayer->IsEnabled());
    STalkBackChain* pTalkBack = pControl->GetTalkBackChain();
    EXPECT_TRUE(pTalkBack->m_bSelected);
    EXPECT_EQ(pTalkBack->m_iDeviceID, 5);
    EXPECT_EQ(pTalkBack->m_iAudioOutChannelIndex, 1);
    EXPECT_EQ(pTalkBack->m_iSoundInputDeviceID, static_cast<int32_t>(Inputs.size() - 1));
    EXPECT_TRUE(pTalkBack->m_pEngine);
    // No status of the device is known yet: the chain waits for it.
    EXPECT_FALSE(pTalkBack->m_bRunning);
    // The device connects: the chain takes the audio-out channel's sound form from its status and
    // starts.
    CCaptureDeviceStatus Status;
    Status.m_iDeviceID = 5;
    // The bag chose audio-out channel 1, so the status needs two entries. Entry 0 keeps its
    // defaults, and a chain that read the wrong entry would not show the 16000 and 32000 expected
    // below.
    Status.m_AudioOutChannels.resize(2);
    Status.m_AudioOutChannels[1].m_bEnable = true;
    Status.m_AudioOutChannels[1].m_iSampleRate = 16000;
    Status.m_AudioOutChannels[1].m_iNumberOfChannels = 1;
    Status.m_AudioOutChannels[1].m_iBitrate = 32000;
    Status.m_iMaxPacketSize = 1200;
    // Called on the test's own thread. The control has no window here, and the chain must start
    // from the status all the same.
    pControl->HandleDeviceConnection(Status);
    EXPECT_TRUE(pTalkBack->m_bRunning);
    EXPECT_EQ(16000, pTalkBack->m_iSampleRate);
    EXPECT_EQ(1, pTalkBack->m_iNumChannels);
    EXPECT_EQ(32000, pTalkBack->m_iBitRate);
    // The packet size belongs to the device's status as a whole, unlike the three values before
    // it, which come from the channel's entry.
    EXPECT_EQ(1200, pTalkBack->m_iPacketSize);
    pControl->Release();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
