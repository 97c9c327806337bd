// Support of the control's tests: a per-test configuration folder (so the data-protection key and
// the registration store live in a temporary place), a holder of a control made as its class
// object makes it, message pumping of the test's user-interface thread and thread counting.
#pragma once

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "control/TVX_ActiveX_ControlApp.h"
#include "control/TVX_ActiveX_ControlCtrl.h"
#include "platform/com/PropertyBagFile.h"
#include "platform/ui/Window.h"
#include "tests/platform/com/ComTestSupport.h"

namespace tvx::test
{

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
    static CTVX_ActiveX_ControlCtrl* CreateControl()
    {
        IDispatch* pDispatch = nullptr;
        CTVX_ActiveX_ControlApp::GetInstance().GetControlFactory().CreateInstance(
            nullptr, IID_IDispatch, reinterpret_cast<void**>(&pDispatch));
        return static_cast<CTVX_ActiveX_ControlCtrl*>(pDispatch);
    }

    CTemporaryFolder m_Folder;
};

// A new control, made as the class object makes it, loaded from a property bag that names the
// server's address, as a host's saved page loads it; the caller owns its one reference.
inline CTVX_ActiveX_ControlCtrl* LoadControlForServer(const wchar_t* wszServerAddress)
{
    IDispatch* pDispatch = nullptr;
    CTVX_ActiveX_ControlApp::GetInstance().GetControlFactory().CreateInstance(
        nullptr, IID_IDispatch, reinterpret_cast<void**>(&pDispatch));
    auto* pControl = static_cast<CTVX_ActiveX_ControlCtrl*>(pDispatch);
    auto* pBag = new CPropertyBagFile();
    CVariantHolder Address(MakeVariantText(wszServerAddress));
    pBag->Write(L"ServerAddress", Address.Get());
    pControl->Load(pBag);
    pBag->Release();
    return pControl;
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

// Ended threads are listed a moment longer while they leave: waits (bounded) for the count.
inline int WaitForThreadCount(int iCount)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int iFound = CountThreads();
    while (iFound != iCount && std::chrono::steady_clock::now() < Deadline)
    {
        std::this_thread::yield();
        iFound = CountThreads();
    }
    return iFound;
}

} // namespace tvx::test
