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
// event sinks through IConnectionPoint and finds its property page through ISpecifyPropertyPages.
// Teardown releases the manager (which stops the polling threads and clears the handler list)
// before the objects the polling thread uses are deleted. The wait for the playback thread is
// bounded (PLAYBACK_STOP_TIMEOUT_MS); when it runs out the thread's object is left to it (logged)
// rather than deleted under it.
//
// Threads: every interface call, the window's messages and the teardown run on the host's
// user-interface thread. Fields that the polling thread writes and the user-interface thread reads
// (device ready, rates, camera engine index) are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "control/ActiveXMonitorBehavior.h"
#include "control/AudioDecoderFactory.h"
#include "control/GeneralEventHandler.h"
#include "control/MessagingEngine.h"
#include "control/SoundDeviceInfo.h"
#include "control/TalkBackChain.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "platform/com/Dispatch.h"
#include "platform/com/EventSinks.h"
#include "platform/com/OleControl.h"
#include "platform/com/PropertyBag.h"
#include "platform/ui/Window.h"

namespace tvx
{

class CAudioStreamPlayer;
class CFileAccess;
class CFrameAssembler;
class CPlaybackThread;
class CUserDataProtection;
class IDisconnectable;

class CTVX_ActiveX_ControlCtrl final : public IDispatch,
                                       public IPersistPropertyBag,
                                       public IOleObject,
                                       public ISpecifyPropertyPages,
                                       public IConnectionPoint,
                                       public IGeneralEventHandler,
                                       public IAudioDecoderFactory,
                                       public IWindowMessageHandler
{
public:
    static constexpr int32_t APPLICATION_TYPE = 14;
    static constexpr int32_t PLATFORM_CODE = 5;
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

private:
    ~CTVX_ActiveX_ControlCtrl() override;

    void SetUpPlayerAndAudio();
    void AssembleEngine();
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
    std::vector<SSoundDeviceInfo> m_SoundInputDevices;
    std::vector<SSoundDeviceInfo> m_SoundOutputDevices;

    // Persistent properties.
    std::wstring m_ServerAddress;
    std::wstring m_UserName;
    std::wstring m_Password;
    int32_t m_iDeviceID = 0;
    int32_t m_iVideoChannelIndex = -1;
    int32_t m_iAudioChannelIndex = -1;
    int32_t m_iAudioOutChannelIndex = -1;
    int32_t m_iSoundDeviceIndex = 0;
    int32_t m_iSoundInputDeviceIndex = 0;

    // Live state.
    std::atomic<int32_t> m_iLiveFrameRate{0};
    std::atomic<int32_t> m_iLiveVideoBitrate{0};
    std::atomic<int32_t> m_iCameraEngineIndex{-1};
    std::atomic<bool> m_bDeviceReady{false};
    bool m_bAttached = false;
    std::atomic<bool> m_bFitPlayer{true};
    bool m_bTornDown = false;
    bool m_bSecureConnection = false;
    int32_t m_iMode = 0;

    // The host's side.
    std::unique_ptr<CWindow> m_pWindow;
    CEventSinks m_EventSinks;
};

} // namespace tvx
