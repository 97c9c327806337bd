// Support of the control's tests: a per-test configuration folder (so the data-protection key and
// the registration store live in a temporary place), controls made as the class object makes them
// (bare, or loaded from a property bag as a host's saved page loads them), dispatch calls as a host
// makes them, what a control's window shows (pictures painted, mean colour), message pumping of the
// test's user-interface thread and thread counting.
#pragma once

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/TVX_ActiveX_ControlApp.h"
#include "control/TVX_ActiveX_ControlCtrl.h"
#include "desktop/com/PropertyBagFile.h"
#include "desktop/ui/Window.h"
#include "tests/desktop/VideoTestSupport.h"
#include "tests/desktop/com/ComTestSupport.h"

namespace tvx::test
{

// A new control with one reference, as the class object hands it out.
inline CTVX_ActiveX_ControlCtrl* CreateControl()
{
    IDispatch* pDispatch = nullptr;
    CTVX_ActiveX_ControlApp::GetInstance().GetControlFactory().CreateInstance(
        nullptr, IID_IDispatch, reinterpret_cast<void**>(&pDispatch));
    return static_cast<CTVX_ActiveX_ControlCtrl*>(pDispatch);
}

// Each test runs in a process of its own (ctest), so the environment is the test's to set.
class CControlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv("XDG_CONFIG_HOME", m_Folder.GetPath().c_str(), 1);
        setenv("TVX_REGISTRY_FILE", (m_Folder / "registry").c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("TVX_REGISTRY_FILE");
    }

    // A new control with one reference, as the class object hands it out.
    static CTVX_ActiveX_ControlCtrl* CreateControl() { return test::CreateControl(); }

    CTemporaryFolder m_Folder;
};

// A new control loaded from a property bag that holds the properties (the bag keeps copies; the
// values given are cleared here), as a host's saved page loads it; the caller owns its one reference.
inline CTVX_ActiveX_ControlCtrl* LoadControl(std::vector<std::pair<const wchar_t*, SVariant>> Properties)
{
    CTVX_ActiveX_ControlCtrl* pControl = CreateControl();
    auto* pBag = new CPropertyBagFile();
    for (auto& [wszName, Value] : Properties)
    {
        CVariantHolder Holder(Value);
        pBag->Write(wszName, Holder.Get());
    }
    pControl->Load(pBag);
    pBag->Release();
    return pControl;
}

// A new control loaded from a property bag that names the server's address.
inline CTVX_ActiveX_ControlCtrl* LoadControlForServer(const wchar_t* wszServerAddress)
{
    return LoadControl({{L"ServerAddress", MakeVariantText(wszServerAddress)}});
}

// One dispatch call as a host makes it: the arguments are cleared after it, the caller clears the
// result.
inline HRESULT CallDispatch(IDispatch* pControl, DISPID DispId, uint16_t usFlags,
                            std::vector<SVariant> Arguments, SVariant& Result)
{
    const HRESULT hResult = pControl->Invoke(
        DispId, usFlags, SDispParams{Arguments.data(), static_cast<uint32_t>(Arguments.size())}, &Result);
    for (SVariant& Argument : Arguments)
        VariantClear(Argument);
    return hResult;
}

// A call's result as the container prints it: "I4:5", "I8:5", "BSTR:x", "NULL" for the null
// text, or "EMPTY".
inline std::string DispatchResultText(const SVariant& Result)
{
    if (Result.m_eType == VT_I4)
        return "I4:" + std::to_string(Result.m_lVal);
    if (Result.m_eType == VT_I8)
        return "I8:" + std::to_string(Result.m_llVal);
    if (Result.m_eType == VT_BSTR && Result.m_bstrVal == nullptr)
        return "NULL";
    std::wstring Value;
    if (VariantToText(Result, Value))
        return "BSTR:" + std::string(Value.begin(), Value.end());
    return "EMPTY";
}

// The counters of the control's video player (all 0 without one).
inline SMediaStreamPlayerCounters PlayerCounters(CTVX_ActiveX_ControlCtrl* pControl)
{
    CStickyPtr<IMediaStreamPlayer> Player = pControl->GetVideoPlayer().Get();
    return Player ? Player->GetCounters() : SMediaStreamPlayerCounters{};
}

// The mean colour the control's window (iWidth pixels wide, iHeight high) shows inside a margin of
// 10 pixels, where a scaled picture's edges do not blur it.
inline SRgb WindowColour(CTVX_ActiveX_ControlCtrl* pControl, int iWidth, int iHeight)
{
    return MeanColour(pControl->GetWindow()->GetSurface(), iWidth, 10, 10, iWidth - 10, iHeight - 10);
}

// Handles this thread's window messages until Done() holds (false when the limit passed first);
// after each message that left a new picture painted in the control's window (iWidth pixels wide,
// iHeight high), hands OnPicture the colour the window shows.
template <class FDone, class FOnPicture>
bool PumpMessagesNotingPictures(CTVX_ActiveX_ControlCtrl* pControl, int iWidth, int iHeight, FDone&& Done,
                                FOnPicture&& OnPicture)
{
    uint64_t uiPainted = PlayerCounters(pControl).m_uiPicturesPainted;
    return PumpMessagesUntil(Done,
                             [&]
                             {
                                 const uint64_t uiNow = PlayerCounters(pControl).m_uiPicturesPainted;
                                 if (uiNow == uiPainted)
                                     return;
                                 uiPainted = uiNow;
                                 OnPicture(WindowColour(pControl, iWidth, iHeight));
                             });
}

// "r,g,b".
inline std::string ColourText(const SRgb& Colour)
{
    return std::to_string(Colour[0]) + "," + std::to_string(Colour[1]) + "," + std::to_string(Colour[2]);
}

inline void PumpMessages()
{
    std::shared_ptr<CMessageQueue> Queue = CMessageQueue::ForCurrentThread();
    SMessage Message;
    while (Queue->Peek(Message, true))
        CWindow::DispatchMessage(Message);
}

inline int CountThreads()
{
    int iCount = 0;
    DIR* pDirectory = opendir("/proc/self/task");
    if (pDirectory == nullptr)
        return -1;
    while (dirent* pEntry = readdir(pDirectory))
        iCount += pEntry->d_name[0] != '.' ? 1 : 0;
    closedir(pDirectory);
    return iCount;
}

// Ended threads are listed a moment longer while they leave: waits (bounded) until no more than
// iCount threads are listed, and returns the count. A count taken at a test's start may still hold
// a thread of an earlier test that was leaving, so a test checks that it is back to at most that.
inline int WaitForThreadCount(int iCount)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int iFound = CountThreads();
    while (iFound > iCount && std::chrono::steady_clock::now() < Deadline)
    {
        std::this_thread::yield();
        iFound = CountThreads();
    }
    return iFound;
}

} // namespace tvx::test
