// CTVX_ActiveX_ControlCtrl: the control that a host creates through the module's class object. It
// owns the process's messaging engine: construction builds the transport objects and the protocol
// manager, starts it with one polling thread and creates the monitor behaviour, the playback
// thread, the frame assembler and the audio objects; the first creation of its window registers the
// behaviour with the manager and connects to the server as a monitor; its properties persist
// through the host's property bag (the "Password" only in protected form); and Cleanup or the
// destructor tears everything down exactly once.
//
// Contract: made with one reference by the class object; the object lives until its last Release.
// The host places it through IOleObject, loads and saves it through IPersistPropertyBag, advises
// event sinks through IConnectionPoint, finds its property page through ISpecifyPropertyPages and
// asks why a load or save failed through ISupportErrorInfo.
// Teardown releases the manager (which stops the polling threads and clears the handler list)
// before the objects the polling thread uses are deleted. The playback thread is detached from the
// control before the bounded wait for it (PLAYBACK_STOP_TIMEOUT_MS); when the wait runs out the
// thread's object is left to it (logged) rather than deleted under it, and the thread never
// reaches the control again.
//
// Threads: every interface call, the window's messages and the teardown run on the host's
// user-interface thread. Fields that the polling thread writes and the user-interface thread reads
// (device ready, rates, camera engine index), and the device and channel indexes that the
// user-interface thread sets while the polling thread reads them, are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "control/ActiveMediaControl.h"
#include "control/ActiveXMonitorBehavior.h"
#include "control/AudioDecoderFactory.h"
#include "control/EventRecordPool.h"
#include "control/GeneralEventHandler.h"
#include "control/MessagingEngine.h"
#include "control/SharedVideoPlayer.h"
#include "control/SoundDeviceInfo.h"
#include "control/TalkBackChain.h"
#include "desktop/com/Dispatch.h"
#include "desktop/com/ErrorInfo.h"
#include "desktop/com/EventSinks.h"
#include "desktop/com/OleControl.h"
#include "desktop/com/PropertyBag.h"
#include "desktop/ui/Window.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "protocol/packets/BinaryPacketFields.h"

namespace tvx
{

class CAudioStreamPlayer;
class CCaptureDeviceConfiguration;
class CCaptureDeviceStatus;
class CFileAccess;
class CFrameAssembler;
class CSoftwareUpdateFolder;
class CPlaybackThread;
class CUserDataProtection;
class IDisconnectable;
class IHasLastDeviceStatus;
struct SCaptureDeviceCommand;

class CTVX_ActiveX_ControlCtrl final : public IDispatch,
                                       public IPersistPropertyBag,
                                       public IOleObject,
                                       public ISpecifyPropertyPages,
                                       public IConnectionPoint,
                                       public ISupportErrorInfo,
                                       public IGeneralEventHandler,
                                       public IActiveMediaControl,
                                       public IAudioDecoderFactory,
                                       public IWindowMessageHandler
{
public:
    static constexpr int32_t APPLICATION_TYPE = 14;
    static constexpr int32_t PLATFORM_CODE = 5;
    static constexpr const char* SOFTWARE_UPDATE_DIR_VARIABLE = "TVX_SOFTWARE_UPDATE_DIR";
    // Milliseconds between a download's activity checks (ten silent ones ask again for its gaps);
    // unset, out of range or not a number: the interval of the conversation's kind.
    static constexpr const char* DOWNLOAD_CHECK_MS_VARIABLE = "TVX_DOWNLOAD_CHECK_MS";
    static constexpr long long MAXIMUM_DOWNLOAD_CHECK_MS = 60000;
    // A PEM file of the roots a secure conversation's server certificate must chain to; unset or
    // empty: the system bundle.
    static constexpr const char* TLS_ROOTS_VARIABLE = "TVX_TLS_ROOTS";
    // The certificate and private key files (PEM or DER) of the server role, for the secure
    // conversations the control accepts; a key file that group or others may read is refused.
    static constexpr const char* TLS_CERT_FILE_VARIABLE = "TVX_TLS_CERT_FILE";
    static constexpr const char* TLS_KEY_FILE_VARIABLE = "TVX_TLS_KEY_FILE";
    static constexpr int SERVER_TCP_PORT = 12654;
    static constexpr int SERVER_UDP_PORT = 12655;
    static constexpr int SERVER_TRANSPORT_MODE = 2;
    static constexpr uint32_t PLAYBACK_STOP_TIMEOUT_MS = 10000;
    static constexpr COLORREF BACKGROUND_COLOUR = 0x00FF0000;

    CTVX_ActiveX_ControlCtrl();
    CTVX_ActiveX_ControlCtrl(const CTVX_ActiveX_ControlCtrl&) = delete;
    CTVX_ActiveX_ControlCtrl& operator=(const CTVX_ActiveX_ControlCtrl&) = delete;

    // The run-once teardown (also run by the destructor).
    void Cleanup();

    // IUnknown
    HRESULT QueryInterface(const SGuid& InterfaceId, void** ppObject) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    // IDispatch
    HRESULT GetIDsOfNames(const wchar_t* wszName, DISPID* pDispId) override;
    HRESULT Invoke(DISPID DispId, uint16_t usFlags, const SDispParams& Parameters,
                   SVariant* pResult) override;

    // IPersistPropertyBag
    HRESULT GetClassID(SGuid* pClassId) override;
    HRESULT InitNew() override;
    HRESULT Load(IPropertyBag* pBag) override;
    HRESULT Save(IPropertyBag* pBag, bool bClearDirty, bool bSaveAllProperties) override;

    // IOleObject
    HRESULT DoVerb(int32_t iVerb, const SWindowPlacement& Placement) override;
    HRESULT InPlaceDeactivate() override;
    HRESULT SetExtent(int32_t iWidth, int32_t iHeight) override;
    HRESULT Close(uint32_t uiSaveOption) override;
    HRESULT GetMiscStatus(uint32_t* puiStatus) override;
    uintptr_t GetWindowHandle() override;

    // IWindowMessageHandler (the control's window)
    intptr_t HandleWindowMessage(CWindow& Window, uint32_t uiMessage, uintptr_t wParam,
                                 uintptr_t lParam) override;

    // IAudioDecoderFactory: the player library's decoder for the name.
    IAudioDecoder* CreateAudioDecoder(const char* szCodecName) override;

    // ISpecifyPropertyPages
    HRESULT GetPages(SGuid* pPages, uint32_t uiCapacity, uint32_t* puiCount) override;

    // IConnectionPoint (the event interface)
    HRESULT Advise(IDispatch* pSink, uint32_t* puiCookie) override;
    HRESULT Unadvise(uint32_t uiCookie) override;

    // ISupportErrorInfo: loads and saves through IPersistPropertyBag leave the reason of a failure.
    HRESULT InterfaceSupportsErrorInfo(const SGuid& InterfaceId) override;
    HRESULT GetErrorInfo(IErrorInfo** ppInfo) override;

    // ---- State read by tests and by the dispatch members ----
    CMessagingProtocolManagement* GetProtocolManager() const { return m_Engine.m_Manager.Get(); }
    CActiveXMonitorBehavior* GetMonitorBehavior() const { return m_pMonitorBehavior.Get(); }
    CPlaybackThread* GetPlaybackThread() const { return m_pPlaybackThread.get(); }
    CAudioStreamPlayer* GetAudioStreamPlayer() const { return m_pAudioStreamPlayer.get(); }
    STalkBackChain* GetTalkBackChain() const { return m_pTalkBack.get(); }
    const std::vector<SSoundDeviceInfo>& GetSoundInputDevices() const { return m_SoundInputDevices; }
    const std::vector<SSoundDeviceInfo>& GetSoundOutputDevices() const { return m_SoundOutputDevices; }
    IDisconnectable* GetServerConnection() const { return m_ServerConnection.Get(); }
    CWindow* GetWindow() const { return m_pWindow.get(); }
    int32_t GetMonitorHandlerIndex() const { return m_iMonitorHandlerIndex; }
    bool IsAttached() const { return m_bAttached; }
    bool IsTornDown() const { return m_bTornDown; }
    int32_t GetMode() const { return m_iMode; }
    bool GetFitPlayer() const { return m_bFitPlayer.load(); }
    bool IsDeviceReady() const { return m_bDeviceReady.load(); }
    int32_t GetCameraEngineIndex() const { return m_iCameraEngineIndex.load(); }
    int32_t GetLiveFrameRate() const { return m_iLiveFrameRate.load(); }
    int32_t GetLiveVideoBitrate() const { return m_iLiveVideoBitrate.load(); }
    const std::wstring& GetServerAddress() const { return m_ServerAddress; }
    const std::wstring& GetUserName() const { return m_UserName; }
    const std::wstring& GetPassword() const { return m_Password; }
    int32_t GetDeviceID() const { return m_iDeviceID; }
    int32_t GetVideoChannelIndex() const { return m_iVideoChannelIndex; }
    int32_t GetAudioChannelIndex() const { return m_iAudioChannelIndex; }
    int32_t GetAudioOutChannelIndex() const { return m_iAudioOutChannelIndex; }
    int32_t GetSoundDeviceIndex() const { return m_iSoundDeviceIndex; }
    int32_t GetSoundInputDeviceIndex() const { return m_iSoundInputDeviceIndex; }
    bool GetSecureConnection() const { return m_bSecureConnection; }

    // The connection to the server (also run by the ServerAddress and SecureConnection setters).
    void ConnectToServer();
    void ConfigureTalkBack();
    // The chain's sound form from the device's status for its audio-out channel; false when the
    // status gives no channels or no rate.
    static bool TakeTalkBackFormat(STalkBackChain& Chain, const CCaptureDeviceStatus& Status);

    // ---- Live video and local recording (TVX_ActiveX_ControlCtrlVideo.cpp) ----
    // The media packet path runs on the polling thread; the recording's files, name and flags are
    // guarded by the recording lock, which the polling thread holds for one frame's writes and the
    // user-interface thread for a start or an end, so neither sees the other's half-done work.

    // An index offset holds the low 32 bits of the data file position: a recording with an index
    // ends before its data file would grow beyond this.
    static constexpr uint64_t MAX_INDEXED_RECORDING_SIZE = uint64_t{1} << 32;

    // IGeneralEventHandler
    void HandleMediaPacket(const SMediaPacketDescriptor& Packet) override;
    // IActiveMediaControl
    bool AttachPlayerToWindow() override;
    void TakeOverPlayer() override;

    void HandleVideoPacket(const SMediaPacketDescriptor& Packet);
    // The OutputMediaFileName property: a name starts a recording (ending one that runs), null or
    // empty ends it. True when a recording started.
    bool SetOutputMediaFileName(const wchar_t* wszName);
    std::wstring GetOutputMediaFileName() const;
    // Writes the ".mfd" of the running recording when it is still missing (the device's status
    // may have been unknown when the recording began); true when it exists afterwards.
    bool RetryMediaFileDescription();
    bool WriteMediaFileDescription(const std::wstring& Extension, const std::wstring& FileName);
    // The SaveImage method: the shown picture into a file, when a player exists.
    void SaveImage(const wchar_t* wszFileName);
    // The CalculateVideoLatency method: the latency of the shown picture in microseconds, once
    // the device's clock is synchronised; -1 without a player, outside live playing, or without a
    // synchronised clock.
    int64_t CalculateVideoLatency();
    bool IsRecording() const { return m_bRecording.load(); }
    bool IsDescriptionWritten() const { return m_bDescriptionWritten.load(); }
    int32_t GetRecordedFrameCount() const { return m_iRecordedFrameCount.load(); }
    int32_t GetLastRecordedFrameIndex() const { return m_iLastRecordedFrameIndex.load(); }
    int32_t GetPlayState() const { return m_iPlayState.load(); }
    bool IsResumePending() const { return m_bResumePending.load(); }
    // The video player field, shared with the playback thread.
    CSharedVideoPlayer& GetVideoPlayer() { return m_VideoPlayer; }

    // ---- Local playback (TVX_ActiveX_ControlCtrlPlayback.cpp) ----
    // The playback thread plays the input file; the members below run on the user-interface
    // thread. The input name is guarded by the recording lock, as the polling thread compares it
    // with the recording's name.

    // The InputMediaFileName property: stores the name (null as empty), switches to playback mode
    // and has the playback thread open the file.
    void SetInputMediaFileName(const wchar_t* wszName);
    std::wstring GetInputMediaFileName() const;
    // SetPlaybackMode: with a recording running and no input file chosen, plays the recording;
    // otherwise resumes the playback thread.
    void SetPlaybackMode();
    // Plays the running recording when no input file was chosen; false otherwise.
    bool OpenRecordedFileForPlayback();
    // FrameIndex: live mode the last recorded frame, playback mode the playback thread's frame,
    // else -1. A seek in live mode within the recording switches to playing it.
    int32_t GetFrameIndex() const;
    void PutFrameIndex(int32_t iFrame);
    // FrameCount: live mode the recorded frames, playback mode the playback thread's, else 0.
    int32_t GetFrameCount() const;

    // The fields that the dispatch members and the monitor behaviour change; tests set them here.
    void SetDeviceReady(bool bReady) { m_bDeviceReady.store(bReady); }
    void SetMode(int32_t iMode) { m_iMode.store(iMode); }
    void SetPlayState(int32_t iPlayState) { m_iPlayState.store(iPlayState); }
    void SetResumePending(bool bPending) { m_bResumePending.store(bPending); }
    void SetDeviceID(int32_t iDeviceID) { m_iDeviceID = iDeviceID; }
    void SetVideoChannelIndex(int32_t iIndex) { m_iVideoChannelIndex = iIndex; }
    void SetAudioChannelIndex(int32_t iIndex) { m_iAudioChannelIndex = iIndex; }
    // Test seams: where device statuses come from (the manager by default) and the size at which
    // an indexed recording ends.
    void SetDeviceStatusSource(IHasLastDeviceStatus* pSource) { m_pStatusSource.store(pSource); }
    void SetIndexedRecordingLimit(uint64_t uiBytes) { m_uiIndexedRecordingLimit.store(uiBytes); }

    // ---- Dispatch interface (TVX_ActiveX_ControlCtrlDispatch.cpp, TVX_ActiveX_ControlCtrlCommands.cpp) ----
    // Invoke routes the 29 properties and 25 methods of the type library by dispatch id; every
    // member runs on the user-interface thread. Reads of the device's configuration and status
    // fetch the engine's last record afresh (0, -1 or no text when there is none); commands go to
    // the device through the monitor behaviour, urgent, and their result is not looked at.

    static constexpr int32_t MODE_NONE = 0;
    static constexpr int32_t MODE_LIVE = 1;
    static constexpr int32_t MODE_PLAYBACK = 2;
    static constexpr int32_t PLAY_STATE_PAUSED = 1;
    static constexpr int32_t PLAY_STATE_PLAYING = 2;
    static constexpr int32_t VERSION_NUMBER = 0x07010000;

    // Start (or stop) streaming one channel of the control's device: sent only when the channel
    // index is not negative and the engine knows the device.
    void SendVideoMediaCommand(bool bStart);
    void SendAudioMediaCommand(bool bStart);
    void SendAudioOutMediaCommand(bool bStart);
    // All three, in the order video, audio, audio-out.
    void SendAllMediaCommands(bool bStart);
    // Device ready, live mode and playing.
    bool IsLiveAndPlaying() const;
    // The camera engine of the video channel in the device's last configuration, -1 without one.
    void UpdateCameraEngineIndex();
    // The framework's modified flag: setters raise it, a save that clears the dirty state lowers it.
    bool IsModified() const { return m_bModified; }
    void SetModifiedFlag() { m_bModified = true; }
    // Test seam: how text results are allocated (SysAllocStringLen unless replaced).
    using PFN_ALLOCATE_TEXT = BSTR (*)(const wchar_t* pText, size_t uLength);
    void SetTextAllocator(PFN_ALLOCATE_TEXT pfnAllocate) { m_pfnAllocateText = pfnAllocate; }

    // ---- Device reports and events (TVX_ActiveX_ControlCtrlEvents.cpp) ----
    // The IGeneralEventHandler operations run on the polling thread: they react to the control's
    // device connecting and going, and post what the host must hear to the window as WM_USER+1 to
    // WM_USER+8, locations and battery records in two pools of records. The window's handlers fire
    // the events through the advised sinks on the user-interface thread.
    static constexpr uint32_t WM_LOCATION_CHANGE = WM_USER + 1;
    static constexpr uint32_t WM_DEVICE_CONNECTION = WM_USER + 2;
    static constexpr uint32_t WM_DEVICE_DISCONNECTION = WM_USER + 3;
    static constexpr uint32_t WM_BATTERY_STATUS = WM_USER + 4;
    static constexpr uint32_t WM_GPS_SATELLITES_COUNT = WM_USER + 5;
    static constexpr uint32_t WM_SIGNAL_QUALITY = WM_USER + 6;
    static constexpr uint32_t WM_INPUT_PORT_VALUE = WM_USER + 7;
    static constexpr uint32_t WM_OUTPUT_PORT_VALUE = WM_USER + 8;
    using CLocationRecords = CEventRecordPool<SLocationInfo>;
    using CBatteryRecords = CEventRecordPool<SBatteryStatus>;

    // IGeneralEventHandler
    void HandleDeviceInformation(const CCaptureDeviceConfiguration& Configuration) override;
    void HandleDeviceConnection(const CCaptureDeviceStatus& Status) override;
    void HandleDeviceDisconnection(int32_t iDeviceID) override;
    void HandleLocationChange(const SLocationInfo& Location) override;
    void HandleBatteryStatus(const SBatteryStatus& Battery) override;
    void HandleGPSSatellitesCount(int32_t iDeviceID, int32_t iSatellitesCount) override;
    void HandleSignalQuality(const SSignalQualityInfo& Quality) override;
    void HandlePortValueChange(const SCaptureDeviceEvent& Event) override;

    // The window's handler of the eight event messages and of the mouse messages behind the stock
    // Click; false for any other message.
    bool HandleEventMessage(uint32_t uiMessage, uintptr_t wParam, uintptr_t lParam);
    CLocationRecords& GetLocationRecords() { return m_LocationRecords; }
    CBatteryRecords& GetBatteryRecords() { return m_BatteryRecords; }

private:
    ~CTVX_ActiveX_ControlCtrl() override;

    bool CreateVideoPlayer();
    // The device's codec for the video channel as the player names it; empty when unknown.
    std::string GetLiveCodecName();
    // The live path's settings on the shared player: the live option, no pace of its own, the
    // device's codec; false when the codec is unknown or not decoded.
    bool ConfigurePlayerForLive(IMediaStreamPlayer& Player);
    bool GetDeviceStatus(CCaptureDeviceStatus& Status);
    // Under the recording lock: appends one frame to the recording.
    void RecordFrame(const uint8_t* pFrame, int32_t iSize, int32_t iMediaType);
    // Under the recording lock: closes both files and ends the recording.
    void EndRecording();
    // Copies the window's handle and client size where the polling and playback threads read them
    // (they must not touch the window itself); after every change of the window.
    void UpdatePlayerWindow();

    void SetUpPlayerAndAudio();
    void AssembleEngine();
    // Loads the server role's identity from the files the host names, logging the outcome.
    static void LoadTlsServerIdentity();
    void AttachToEngine();
    // The property exchange of load (bLoading) and save; false when a property cannot be moved.
    HRESULT ExchangeProperties(IPropertyBag* pBag, bool bLoading);
    bool CreateControlWindow(const SWindowPlacement& Placement);
    void OnDraw(CWindow& Window);

    std::atomic<uint32_t> m_uiReferences{1};

    // The engine and what the control makes around it, in the order of teardown's needs.
    SMessagingEngine m_Engine;
    CStickyPtr<IDisconnectable> m_ServerConnection;
    int32_t m_iMonitorHandlerIndex = 0;
    CStickyPtr<AutoDeleteThreadObjectImpl<CActiveXMonitorBehavior>> m_pMonitorBehavior;
    std::unique_ptr<CFrameAssembler> m_pFrameAssembler;
    std::unique_ptr<CPlaybackThread> m_pPlaybackThread;
    std::unique_ptr<CAudioStreamPlayer> m_pAudioStreamPlayer;
    std::unique_ptr<STalkBackChain> m_pTalkBack;
    std::unique_ptr<CFileAccess> m_pOutputMediaFile;
    std::unique_ptr<CFileAccess> m_pFrameIndexFile;
    // The folder the host names in TVX_SOFTWARE_UPDATE_DIR receives the updates a server offers.
    std::unique_ptr<CSoftwareUpdateFolder> m_pSoftwareUpdates;
    CSharedVideoPlayer m_VideoPlayer;
    std::vector<SSoundDeviceInfo> m_SoundInputDevices;
    std::vector<SSoundDeviceInfo> m_SoundOutputDevices;

    // Persistent properties.
    std::wstring m_ServerAddress;
    std::wstring m_UserName;
    std::wstring m_Password;
    // The polling thread reads the device and its channels while the user-interface thread sets them.
    std::atomic<int32_t> m_iDeviceID{0};
    std::atomic<int32_t> m_iVideoChannelIndex{-1};
    std::atomic<int32_t> m_iAudioChannelIndex{-1};
    std::atomic<int32_t> m_iAudioOutChannelIndex{-1};
    int32_t m_iSoundDeviceIndex = 0;
    int32_t m_iSoundInputDeviceIndex = 0;

    // Live state.
    std::atomic<int32_t> m_iLiveFrameRate{0};
    std::atomic<int32_t> m_iLiveVideoBitrate{0};
    std::atomic<int32_t> m_iCameraEngineIndex{-1};
    std::atomic<bool> m_bDeviceReady{false};
    bool m_bAttached = false;
    std::atomic<bool> m_bFitPlayer{true};
    std::atomic<bool> m_bTornDown{false};
    bool m_bSecureConnection = false;
    std::atomic<int32_t> m_iMode{0};
    std::atomic<int32_t> m_iPlayState{2};
    std::atomic<bool> m_bResumePending{false};
    // Returns to live mode whose pause the playback thread has not yet done: the live path feeds
    // nothing meanwhile, so that pause never follows its resume.
    std::atomic<int32_t> m_iHandOversPending{0};
    // The live path has set the shared player up for live since anything else could change it
    // (playback, a device or channel change): it sets it up again with its next frame when not.
    std::atomic<bool> m_bLivePlayerConfigured{false};
    std::atomic<IHasLastDeviceStatus*> m_pStatusSource{nullptr};
    std::atomic<uintptr_t> m_hPlayerWindow{0};
    std::atomic<uint64_t> m_uiPlayerWindowSize{0}; // width << 32 | height

    // Local recording.
    mutable std::mutex m_RecordingLock;
    std::wstring m_OutputMediaFileName;
    std::wstring m_RecordingExtension; // with its dot; empty for a name without companions
    std::wstring m_RecordingDescriptionName;
    uint64_t m_uiRecordingPosition = 0; // bytes in the data file
    std::atomic<bool> m_bRecording{false};
    std::atomic<bool> m_bDescriptionWritten{false};
    std::atomic<int32_t> m_iLastRecordedFrameIndex{-1};
    std::atomic<int32_t> m_iRecordedFrameCount{0};
    std::atomic<uint64_t> m_uiIndexedRecordingLimit{MAX_INDEXED_RECORDING_SIZE};

    // Local playback.
    std::wstring m_InputMediaFileName;

    // The host's side.
    std::unique_ptr<CWindow> m_pWindow;
    CEventSinks m_EventSinks;

    // ---- Dispatch interface: private part ----
    HRESULT GetProperty(DISPID DispId, SVariant* pResult);
    HRESULT PutProperty(DISPID DispId, const SVariant& Value);
    HRESULT CallMethod(DISPID DispId, const int32_t* piValues, const std::wstring& Text, SVariant* pResult);
    // A text result: a new BSTR holding the text, or the null BSTR for no text (pText null);
    // E_OUTOFMEMORY, with the result left empty, when the text cannot be allocated.
    HRESULT ReturnText(const std::wstring* pText, SVariant* pResult) const;
    IHasLastDeviceStatus* GetRecordSource();
    bool GetDeviceConfiguration(CCaptureDeviceConfiguration& Configuration);
    // The command for the control's device, urgent, through the monitor behaviour.
    void SendCommand(SCaptureDeviceCommand& Command);
    void SendMediaCommand(bool bStart, int32_t iMediaType, int32_t iChannelIndex);
    void PutDeviceID(int32_t iDeviceID);
    void PutVideoChannelIndex(int32_t iIndex);
    void PutAudioChannelIndex(int32_t iIndex);
    void PutAudioOutChannelIndex(int32_t iIndex);
    void PutFrameRate(int32_t iRate);
    void PutVideoBitrate(int32_t iBitrate);
    int32_t GetFrameRate() const;
    int32_t GetVideoBitrate() const;
    void Play();
    void Pause();
    void Stop();
    // Live mode: the play state, and the streams when the device is ready; playback mode: the
    // message to the playback thread; no mode: nothing.
    void ChangePlayState(bool bPlay, uint32_t uiPlaybackMessage);
    // The live value in live mode, the playback thread's in playback mode, otherwise iOtherwise.
    int32_t GetByMode(int32_t iLive, int32_t (CPlaybackThread::*pfnPlayback)() const,
                      int32_t iOtherwise) const;
    void SetLiveMode();
    void AboutBox();

    bool m_bModified = false;
    // The reason of the last failed load or save, until the host takes it (GetErrorInfo).
    std::string m_ErrorReason;
    PFN_ALLOCATE_TEXT m_pfnAllocateText = &SysAllocStringLen;

    // ---- Device reports and events ----
    // Posts to the window (whose handle the other threads read from m_hPlayerWindow); false when
    // there is none or the post failed.
    bool PostToWindow(uint32_t uiMessage, uintptr_t wParam, uintptr_t lParam);
    template <class TPool, class TPayload>
    void PostRecord(TPool& Pool, uint32_t uiMessage, const TPayload& Payload);
    // The talk-back chain is started and stopped from the polling thread on the device's connection
    // and from the user-interface thread by the members: one at a time, under this lock.
    std::mutex m_TalkBackLock;
    // Devices whose connection was posted: touched on the polling threads.
    std::mutex m_KnownDevicesLock;
    std::set<int32_t> m_KnownDevices;
    CLocationRecords m_LocationRecords;
    CBatteryRecords m_BatteryRecords;
    // The left button went down inside the window: its release there is a click.
    bool m_bLeftButtonDown = false;
};

} // namespace tvx
