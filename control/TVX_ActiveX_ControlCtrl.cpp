/*
 * Builds the control around its messaging engine, shows it in a host's window and takes it down in
 * a fixed order. The constructor makes the audio objects, the engine, the monitor behaviour and
 * the playback thread, and reads the environment settings once. The first window that DoVerb
 * creates leads to AttachToEngine, which registers the behaviour, passes on the credentials and
 * connects last. Creating, resizing or dropping the window through IOleObject is followed by
 * UpdatePlayerWindow. Cleanup detaches the playback thread and lets the manager go before it
 * deletes the objects they use.
 */
#include "control/TVX_ActiveX_ControlCtrl.h"

#include <cstdlib>
#include <cstring>

#include "control/ActiveXMonitorBehavior.h"
#include "control/AudioStreamPlayer.h"
#include "control/ControlIdentifiers.h"
#include "control/PlaybackThread.h"
#include "control/SoftwareUpdateFolder.h"
#include "control/TVX_ActiveX_ControlApp.h"
#include "foundation/FileAccess.h"
#include "foundation/FrameAssembler.h"
#include "foundation/Logger.h"
#include "foundation/Utf8.h"
#include "recording/DownloadAgentsCollection.h"
#include "records/MonitorIdentification.h"
#include "security/TlsCertificateCheck.h"
#include "security/TlsServerIdentity.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx
{

CTVX_ActiveX_ControlCtrl::CTVX_ActiveX_ControlCtrl()
{
    // Counts this object in the module before anything else is built; the destructor takes it off
    // again as its last statement. The call also makes the module object if need be, so the host's
    // log is installed before AssembleEngine asks for the process logger.
    CTVX_ActiveX_ControlApp::GetInstance().ObjectCreated();
    ListSoundInputDevices(m_SoundInputDevices);
    ListSoundOutputDevices(m_SoundOutputDevices);
    SetUpPlayerAndAudio();
    AssembleEngine();
}

CTVX_ActiveX_ControlCtrl::~CTVX_ActiveX_ControlCtrl()
{
    // Does nothing when the host has already run the teardown. The window, the sinks and the
    // connections provider are not part of Cleanup and go here, after it.
    Cleanup();
    m_pWindow.reset();
    m_EventSinks.Clear();
    m_Engine.m_pConnectionsProvider.reset();
    CTVX_ActiveX_ControlApp::GetInstance().ObjectDestroyed();
}

void CTVX_ActiveX_ControlCtrl::SetUpPlayerAndAudio()
{
    Init();
    if (!m_pFrameAssembler)
        m_pFrameAssembler = std::make_unique<CFrameAssembler>();
    // The device index is still its default 0 here, as no property has been loaded during
    // construction.
    if (!m_pAudioStreamPlayer)
        m_pAudioStreamPlayer = std::make_unique<CAudioStreamPlayer>(m_iSoundDeviceIndex, this);
    if (!m_pTalkBack)
        m_pTalkBack = std::make_unique<STalkBackChain>();
}

void CTVX_ActiveX_ControlCtrl::AssembleEngine()
{
    m_pOutputMediaFile = std::make_unique<CFileAccess>();
    m_pFrameIndexFile = std::make_unique<CFileAccess>();
    const SApplicationIdentity Identity{APPLICATION_TYPE, L"TVX ActiveX Control", L"TVX", PLATFORM_CODE};
    // The engine's lines (its conversations, a refused server certificate among them) go where the
    // module's go: the host's log file when it named one.
    AssembleMessagingEngine(m_Engine, Identity, 1, nullptr, GetProcessLogger());
    m_pMonitorBehavior = new AutoDeleteThreadObjectImpl<CActiveXMonitorBehavior>();
    m_pMonitorBehavior->SetEventHandler(this);
    m_pPlaybackThread = std::make_unique<CPlaybackThread>();
    m_pPlaybackThread->SetActiveMediaControl(this);
    m_pPlaybackThread->SetSharedPlayer(&m_VideoPlayer);
    m_Engine.m_Manager->SetConnectionsProvider(m_Engine.m_pConnectionsProvider.get());
    const char* szUpdates = std::getenv(SOFTWARE_UPDATE_DIR_VARIABLE);
    if (szUpdates != nullptr && *szUpdates != '\0' && m_Engine.m_Manager)
    {
        std::wstring wsFolder;
        Utf8ToWide(szUpdates, std::strlen(szUpdates), wsFolder);
        m_pSoftwareUpdates = std::make_unique<CSoftwareUpdateFolder>(wsFolder, GetProcessLogger());
        // The manager gets a bare pointer while m_pSoftwareUpdates keeps ownership, which is why
        // Cleanup sets the handler back to null.
        m_Engine.m_Manager->SetSoftwareUpdateHandler(m_pSoftwareUpdates.get());
    }
    // The host may shorten (or lengthen) the wait before a download asks again for its gaps.
    const char* szCheck = std::getenv(DOWNLOAD_CHECK_MS_VARIABLE);
    // Null when the manager's collection is of another type; the setting is then ignored.
    auto* pDownloads = m_Engine.m_Manager
                           ? dynamic_cast<CDownloadAgentsCollection*>(m_Engine.m_Manager->GetDownloadAgents())
                           : nullptr;
    if (szCheck != nullptr && *szCheck != '\0' && pDownloads != nullptr)
    {
        char* pEnd = nullptr;
        const long long llMilliseconds = std::strtoll(szCheck, &pEnd, 10);
        // The whole text must be a number: "500" passes and is handed on as 500000, while "500ms"
        // stops at the "m" and is ignored, as are "0" and "60001". A number too large for strtoll
        // comes back as the largest long long and fails the upper limit.
        if (*pEnd == '\0' && llMilliseconds > 0 && llMilliseconds <= MAXIMUM_DOWNLOAD_CHECK_MS)
        {
            pDownloads->SetCheckIntervalOverride(llMilliseconds * 1000);
        }
    }
    // The roots the host names check the servers of secure conversations (process-wide).
    const char* szRoots = std::getenv(TLS_ROOTS_VARIABLE);
    if (szRoots != nullptr && *szRoots != '\0')
    {
        CTlsCertificateCheck::GetInstance().SetRootsFile(szRoots);
    }
    LoadTlsServerIdentity();
}

void CTVX_ActiveX_ControlCtrl::LoadTlsServerIdentity()
{
    const char* szCertificate = std::getenv(TLS_CERT_FILE_VARIABLE);
    const char* szKey = std::getenv(TLS_KEY_FILE_VARIABLE);
    const bool bCertificate = szCertificate != nullptr && *szCertificate != '\0';
    const bool bKey = szKey != nullptr && *szKey != '\0';
    // Naming neither file is a normal setup and logs nothing.
    if (!bCertificate && !bKey)
        return;
    // Preset for the case of only one file: LoadFiles is then not called, and this text is what
    // the error line shows.
    std::string sError = "the certificate file and the key file go together";
    if (bCertificate && bKey && CTlsServerIdentity::GetInstance().LoadFiles(szCertificate, szKey, sError))
    {
        LogText(GetProcessLogger(), ellInformation,
                (std::string("TLS server identity loaded from ") + szCertificate).c_str());
        return;
    }
    LogText(GetProcessLogger(), ellError, ("TLS server identity refused: " + sError).c_str());
}

void CTVX_ActiveX_ControlCtrl::Cleanup()
{
    if (m_bTornDown)
        return;
    // Set before the work starts, so a call that comes back in during the teardown returns at
    // once.
    m_bTornDown = true;
    if (m_pPlaybackThread)
    {
        // From here on the thread never reaches this object, however long it still runs (an index
        // rebuild stops at its next batch, but a read may hang on a slow disk).
        m_pPlaybackThread->PostQuit();
        m_pPlaybackThread->DetachOwner();
    }
    if (m_Engine.m_Manager)
    {
        // Downloads end here and tell the update folder; nothing reaches it afterwards.
        m_Engine.m_Manager->ReleaseAllResources();
        m_Engine.m_Manager->SetSoftwareUpdateHandler(nullptr);
    }
    if (m_ServerConnection)
    {
        m_ServerConnection->Disconnect();
        m_ServerConnection = nullptr;
    }
    // Talk-back stops and lets go of the engine with the control: the manager's destruction still
    // reaches the traffic listener, which goes below.
    if (m_pTalkBack)
        m_pTalkBack->Shutdown();
    // The manager goes before the recording files, the frame assembler and the audio player, since
    // its polling threads use them.
    m_Engine.m_Manager = nullptr;
    m_pMonitorBehavior = nullptr;
    {
        // The flag falls under the same lock as the files go, so a thread that takes the lock next
        // and tests the flag finds no recording instead of null files.
        std::lock_guard<std::mutex> Guard(m_RecordingLock);
        m_bRecording.store(false);
        m_pOutputMediaFile.reset();
        m_pFrameIndexFile.reset();
    }
    if (m_pPlaybackThread)
    {
        // This blocks the host's user-interface thread for up to 10000 ms.
        if (m_pPlaybackThread->WaitForEnd(PLAYBACK_STOP_TIMEOUT_MS))
            m_pPlaybackThread.reset();
        else
        {
            // Deleting the object under its running thread would be worse than keeping it.
            LogText(GetProcessLogger(), ellError, "The playback thread object is left to its thread");
            // release() gives up ownership without deleting; otherwise the unique_ptr would delete
            // the object with the control.
            static_cast<void>(m_pPlaybackThread.release());
        }
    }
    m_Engine.m_pTrafficListener.reset();
    if (m_pFrameAssembler)
    {
        m_pFrameAssembler->Reset();
        m_pFrameAssembler->SignalEndOfStream();
        m_pFrameAssembler->ReleaseOutputs();
        m_pFrameAssembler.reset();
    }
    if (CStickyPtr<IMediaStreamPlayer> Player = m_VideoPlayer.Take())
    {
        Player->Stop();
        Player->Close();
    }
    m_pAudioStreamPlayer.reset();
    if (m_pTalkBack)
    {
        // The second Shutdown of the same chain in one teardown, so that method has to bear being
        // repeated.
        m_pTalkBack->Shutdown();
        m_pTalkBack.reset();
    }
}

// ---- IUnknown ----

HRESULT CTVX_ActiveX_ControlCtrl::QueryInterface(const SGuid& InterfaceId, void** ppObject)
{
    if (ppObject == nullptr)
        return E_POINTER;
    *ppObject = nullptr;
    // The control has several interface bases, each at its own address, so every branch casts to
    // the exact base before the pointer becomes void*. IUnknown is answered with the IDispatch
    // base each time, because COM compares IUnknown pointers to tell whether two interfaces belong
    // to one object.
    if (InterfaceId == IID_IUnknown || InterfaceId == IID_IDispatch ||
        InterfaceId == DIID__DTVX_ActiveX_Control)
        *ppObject = static_cast<IDispatch*>(this);
    else if (InterfaceId == IID_IPersistPropertyBag)
        *ppObject = static_cast<IPersistPropertyBag*>(this);
    else if (InterfaceId == IID_IOleObject)
        *ppObject = static_cast<IOleObject*>(this);
    else if (InterfaceId == IID_ISpecifyPropertyPages)
        *ppObject = static_cast<ISpecifyPropertyPages*>(this);
    else if (InterfaceId == IID_IConnectionPoint || InterfaceId == DIID__DTVX_ActiveX_ControlEvents)
        *ppObject = static_cast<IConnectionPoint*>(this);
    else if (InterfaceId == IID_ISupportErrorInfo)
        *ppObject = static_cast<ISupportErrorInfo*>(this);
    else
        return E_NOINTERFACE;
    // The reference belongs to the caller, who must Release it; a refused interface returns above
    // with a null pointer and no reference.
    AddRef();
    return S_OK;
}

uint32_t CTVX_ActiveX_ControlCtrl::AddRef()
{
    return ++m_uiReferences;
}

uint32_t CTVX_ActiveX_ControlCtrl::Release()
{
    // The count is kept in a local because no member may be read after "delete this". It starts at
    // 1, so the creator's own Release can be the one that reaches 0.
    const uint32_t uiCount = --m_uiReferences;
    if (uiCount == 0)
        delete this;
    return uiCount;
}

// ---- IDispatch ----

HRESULT CTVX_ActiveX_ControlCtrl::GetIDsOfNames(const wchar_t* wszName, DISPID* pDispId)
{
    if (pDispId == nullptr)
        return E_POINTER;
    // The names come from the type library's dispatch description; for an unknown name *pDispId is
    // left unwritten.
    const STypeMember* pMember = STypeLibrary::FindMember(GetControlTypeLibrary().m_Dispatch, wszName);
    if (pMember == nullptr)
        return DISP_E_UNKNOWNNAME;
    *pDispId = pMember->m_DispId;
    return S_OK;
}

// ---- IOleObject ----

HRESULT CTVX_ActiveX_ControlCtrl::DoVerb(int32_t iVerb, const SWindowPlacement& Placement)
{
    if (iVerb != OLEIVERB_PRIMARY && iVerb != OLEIVERB_SHOW && iVerb != OLEIVERB_INPLACEACTIVATE)
        return E_NOTIMPL;
    // With a window already there the new placement is ignored; SetExtent is the call that
    // resizes.
    if (m_pWindow)
        return S_OK;
    return CreateControlWindow(Placement) ? S_OK : E_FAIL;
}

bool CTVX_ActiveX_ControlCtrl::CreateControlWindow(const SWindowPlacement& Placement)
{
    m_pWindow = std::make_unique<CWindow>(
        this, CWindow::FromHandle(Placement.m_hWndParent),
        SRect{Placement.m_iLeft, Placement.m_iTop, Placement.m_iRight, Placement.m_iBottom});
    // Publishes the new handle and size before AttachToEngine connects, so the other threads have
    // them when pictures arrive.
    UpdatePlayerWindow();
    m_bFitPlayer.store(true);
    // The flag stays set when InPlaceDeactivate drops the window, so a later activation makes a
    // new window without registering a second monitor handler.
    if (!m_bAttached)
    {
        m_bAttached = true;
        AttachToEngine();
    }
    m_pWindow->Invalidate();
    return true;
}

HRESULT CTVX_ActiveX_ControlCtrl::InPlaceDeactivate()
{
    m_pWindow.reset();
    // Must follow the reset, so the other threads stop seeing the handle of the destroyed window.
    // The engine stays connected.
    UpdatePlayerWindow();
    return S_OK;
}

HRESULT CTVX_ActiveX_ControlCtrl::SetExtent(int32_t iWidth, int32_t iHeight)
{
    // Zero is accepted; only negative sizes are refused.
    if (iWidth < 0 || iHeight < 0)
        return E_INVALIDARG;
    m_bFitPlayer.store(true);
    if (m_pPlaybackThread)
        m_pPlaybackThread->SetFitPlayer(true);
    if (m_pWindow)
    {
        const SRect& Rect = m_pWindow->GetRect();
        // The top left corner stays put: a left edge of 10 and a width of 320 give a right edge of
        // 330.
        m_pWindow->Move(SRect{Rect.m_iLeft, Rect.m_iTop, Rect.m_iLeft + iWidth, Rect.m_iTop + iHeight});
        UpdatePlayerWindow();
        m_pWindow->Invalidate();
    }
    return S_OK;
}

HRESULT CTVX_ActiveX_ControlCtrl::Close(uint32_t)
{
    // Ends the conversations but is not the teardown: the manager, the playback thread and the
    // window remain until Cleanup or the last Release.
    if (m_ServerConnection)
    {
        m_ServerConnection->Disconnect();
        m_ServerConnection = nullptr;
    }
    if (m_Engine.m_Manager)
        m_Engine.m_Manager->ReleaseAllResources();
    return S_OK;
}

HRESULT CTVX_ActiveX_ControlCtrl::GetMiscStatus(uint32_t* puiStatus)
{
    if (puiStatus == nullptr)
        return E_POINTER;
    *puiStatus = CONTROL_MISC_STATUS;
    return S_OK;
}

uintptr_t CTVX_ActiveX_ControlCtrl::GetWindowHandle()
{
    return m_pWindow ? m_pWindow->GetHandle() : 0;
}

intptr_t CTVX_ActiveX_ControlCtrl::HandleWindowMessage(CWindow& Window, uint32_t uiMessage, uintptr_t wParam,
                                                       uintptr_t lParam)
{
    // Everything except painting goes to the event handler, whose answer is not used; the window
    // gets 0 either way.
    if (uiMessage == WM_PAINT)
        OnDraw(Window);
    else
        HandleEventMessage(uiMessage, wParam, lParam);
    return 0;
}

void CTVX_ActiveX_ControlCtrl::OnDraw(CWindow& Window)
{
    // The player posts WM_PAINT for each picture it shows; without one the background shows.
    CStickyPtr<IMediaStreamPlayer> Player = m_VideoPlayer.Get();
    if (!Player || !Player->PaintWindow(Window))
        Window.FillRect(Window.GetClientRect(), BACKGROUND_COLOUR);
}

// ---- Engine attachment ----

void CTVX_ActiveX_ControlCtrl::AttachToEngine()
{
    // Needs m_pWindow, which CreateControlWindow, the only caller here, has just made.
    if (m_pPlaybackThread)
        m_pPlaybackThread->SetWindow(m_pWindow->GetHandle());
    if (m_Engine.m_Manager && m_pMonitorBehavior)
    {
        // The behaviour learns its manager before it is registered, so a report that arrives right
        // after AddMonitorHandler finds it set.
        m_pMonitorBehavior->AttachProtocolManager(m_Engine.m_Manager.Get());
        m_iMonitorHandlerIndex = m_Engine.m_Manager->AddMonitorHandler(m_pMonitorBehavior.Get());
        CMonitorIdentification* pIdentification = m_pMonitorBehavior->GetIdentification();
        // The credentials must be in place before ConnectToServer below.
        pIdentification->m_wsUserName = m_UserName;
        pIdentification->m_wsPassword = m_Password;
    }
    if (CStickyPtr<IMediaStreamPlayer> Player = m_VideoPlayer.Get())
    {
        AttachPlayerToWindow();
        Player->Start();
    }
    ConnectToServer();
}

// ---- IAudioDecoderFactory ----

IAudioDecoder* CTVX_ActiveX_ControlCtrl::CreateAudioDecoder(const char* szCodecName)
{
    // The leading "::" is needed: a plain CreateAudioDecoder would find this member first and call
    // itself without end.
    return ::tvx::CreateAudioDecoder(szCodecName);
}

// ---- ISpecifyPropertyPages ----

HRESULT CTVX_ActiveX_ControlCtrl::GetPages(SGuid* pPages, uint32_t uiCapacity, uint32_t* puiCount)
{
    if (puiCount == nullptr)
        return E_POINTER;
    *puiCount = 1;
    // A caller may pass a null array or a capacity of 0 to learn the count first; the count is 1
    // in either case.
    if (pPages != nullptr && uiCapacity >= 1)
        pPages[0] = CLSID_TVX_ActiveX_ControlPropPage;
    return S_OK;
}

// ---- IConnectionPoint ----

HRESULT CTVX_ActiveX_ControlCtrl::Advise(IDispatch* pSink, uint32_t* puiCookie)
{
    // Sinks still advised at the end are cleared by the destructor, not by Cleanup.
    return m_EventSinks.Advise(pSink, puiCookie);
}

HRESULT CTVX_ActiveX_ControlCtrl::Unadvise(uint32_t uiCookie)
{
    return m_EventSinks.Unadvise(uiCookie);
}

} // namespace tvx
