/*
 * Exercises windows, their message queue and the recorded message boxes without needing a real
 * display. A recording handler stands behind each window and notes what reaches it, while PumpAll
 * dispatches what waits in the calling thread's queue, so a posted message has its effect only
 * after a pump. Some messages, such as those for a resize or a destruction, arrive without one.
 * Where SDL's header is found, two more tests push SDL events, turn them into queued messages with
 * PostScreenInput and then pump. Handlers are declared before their windows because a window still
 * calls its handler while it is being destroyed.
 */
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if __has_include(<SDL.h>)
#include <SDL.h>
#define TVX_TEST_SDL2 1
#endif

#include "desktop/ui/MessageBoxes.h"
#include "desktop/ui/Window.h"

namespace tvx
{

namespace TVX_FILE_LOCAL
{

// Both parameters are overwritten by every message, so they belong to the message at the back of
// m_Messages. WM_PAINT is the one message acted upon: it fills the client area with m_Colour,
// which makes a paint visible in the surface bytes.
class CRecordingHandler : public IWindowMessageHandler
{
public:
    intptr_t HandleWindowMessage(CWindow& Window, uint32_t uiMessage, uintptr_t wParam,
                                 uintptr_t lParam) override
    {
        m_Messages.push_back(uiMessage);
        if (uiMessage == WM_PAINT)
            Window.FillRect(Window.GetClientRect(), m_Colour);
        m_wLastParameter = wParam;
        m_lLastParameter = lParam;
        return 0;
    }
    std::vector<uint32_t> m_Messages;
    uintptr_t m_wLastParameter = 0;
    uintptr_t m_lLastParameter = 0;
    COLORREF m_Colour = 0x00FF0000;
};

// Dispatches on the calling thread until Peek finds nothing more. Messages that a handler causes
// during the loop and that join this queue are handled in the same call.
void PumpAll()
{
    std::shared_ptr<CMessageQueue> Queue = CMessageQueue::ForCurrentThread();
    SMessage Message;
    while (Queue->Peek(Message, true))
        CWindow::DispatchMessage(Message);
}

TEST(WindowTest, PaintingFillsTheSurfaceAndChildrenShowInTheirParent)
{
    // The parent is 4 by 3 pixels at 3 bytes each, so its surface holds 36 bytes. The child covers
    // columns 1 and 2 and rows 1 and 2, since the right and bottom edges of a rectangle are
    // exclusive.
    CRecordingHandler ParentHandler;
    ParentHandler.m_Colour = 0x000000FF; // red
    CRecordingHandler ChildHandler;
    CWindow Parent(&ParentHandler, nullptr, SRect{0, 0, 4, 3});
    CWindow Child(&ChildHandler, &Parent, SRect{1, 1, 3, 3});
    ASSERT_EQ(4u * 3u * 3u, Parent.GetSurface().size());
    // The parent is painted to the end first, so blue found in its surface later can only come
    // from the child's own paint.
    Parent.Invalidate();
    PumpAll();
    Child.Invalidate();
    Child.Invalidate(); // one WM_PAINT until it is handled
    PumpAll();
    // The exact list also shows that neither creating the child nor painting its parent sent the
    // child's handler a message.
    EXPECT_EQ(std::vector<uint32_t>{WM_PAINT}, ChildHandler.m_Messages);
    // The child's pixels are blue (0x00FF0000 is B, G, R), in RGB order on the surface.
    const std::vector<uint8_t>& Own = Child.GetSurface();
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 255}), std::vector<uint8_t>(Own.begin(), Own.begin() + 3));
    const std::vector<uint8_t>& Shown = Parent.GetSurface();
    // Rows are 4 pixels wide with no padding: pixel (3, 2) starts at (2 * 4 + 3) * 3 = 33 and ends
    // with the surface at byte 36.
    auto Pixel = [&Shown](int x, int y)
    { return std::vector<uint8_t>(Shown.begin() + (y * 4 + x) * 3, Shown.begin() + (y * 4 + x) * 3 + 3); };
    EXPECT_EQ((std::vector<uint8_t>{255, 0, 0}), Pixel(0, 0));
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 255}), Pixel(1, 1));
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 255}), Pixel(2, 2));
    // Column 3 is the child's exclusive right edge, so the parent's red must remain there.
    EXPECT_EQ((std::vector<uint8_t>{255, 0, 0}), Pixel(3, 2));
    // Holds on machines with and without a display: being on screen is wrong only where there is
    // no display.
    EXPECT_FALSE(Parent.IsOnScreen() && !CWindow::HasDisplay());
}

TEST(WindowTest, PostsReachOnlyLiveWindowsAndHandlesAreNotReused)
{
    CRecordingHandler Handler;
    uintptr_t hOld;
    {
        CWindow Window(&Handler, nullptr, SRect{0, 0, 2, 2});
        hOld = Window.GetHandle();
        // The post comes from another thread, yet the message must land in the queue of the thread
        // that made the window, which is the one pumped below. The join ensures that it is queued
        // before the pump.
        std::thread Poster([hOld] { EXPECT_TRUE(CWindow::PostMessage(hOld, WM_USER + 1, 42, 0)); });
        Poster.join();
        PumpAll();
        ASSERT_FALSE(Handler.m_Messages.empty());
        EXPECT_EQ(WM_USER + 1, Handler.m_Messages.back());
        EXPECT_EQ(42u, Handler.m_wLastParameter);
        // A message that waits while its window goes is not delivered elsewhere.
        EXPECT_TRUE(CWindow::PostMessage(hOld, WM_USER + 2, 0, 0));
    }
    // Nothing was pumped since the last post, so WM_DESTROY came straight from the window's
    // destruction and the waiting WM_USER + 2 was not delivered on the way.
    EXPECT_EQ(WM_DESTROY, Handler.m_Messages.back());
    CWindow Next(&Handler, nullptr, SRect{0, 0, 2, 2});
    EXPECT_NE(hOld, Next.GetHandle());
    EXPECT_FALSE(CWindow::PostMessage(hOld, WM_USER, 0, 0));
    // Counted after Next exists, so messages from its creation do not matter. The pump must then
    // add nothing, although Next shares the handler of the window that is gone.
    const size_t iCount = Handler.m_Messages.size();
    PumpAll();
    EXPECT_EQ(iCount, Handler.m_Messages.size());
}

TEST(WindowTest, SurfacesAreBoundedAndResizedWithTheWindow)
{
    CRecordingHandler Handler;
    // Each side is clamped by itself: the width comes down to MAX_SIDE and the height of -5 goes
    // up to 0. With no rows the surface has no bytes, however wide the window is.
    CWindow Window(&Handler, nullptr, SRect{0, 0, CWindow::MAX_SIDE + 100, -5});
    EXPECT_EQ(CWindow::MAX_SIDE, Window.GetRect().GetWidth());
    EXPECT_EQ(0, Window.GetRect().GetHeight());
    EXPECT_TRUE(Window.GetSurface().empty());
    Window.Move(SRect{0, 0, 5, 6});
    EXPECT_EQ(5u * 6u * 3u, Window.GetSurface().size());
    // No pump is needed: Move delivers WM_SIZE to the handler before it returns.
    EXPECT_EQ(WM_SIZE, Handler.m_Messages.back());
    // The new size as the platform packs it: height in the high half, width in the low.
    EXPECT_EQ((6u << 16) | 5u, Handler.m_lLastParameter);
}

TEST(WindowTest, MessageBoxesAreRecordedAndNeverBlock)
{
    // The records are shared by the whole process, so the test clears them before it counts and
    // again when it ends.
    CMessageBoxes::Clear();
    EXPECT_EQ(IDOK, CMessageBoxes::Show(7, L"text", L"caption", 0x30));
    std::vector<SMessageBoxRecord> Records = CMessageBoxes::GetRecords();
    ASSERT_EQ(1u, Records.size());
    EXPECT_EQ(L"text", Records[0].m_Text);
    EXPECT_EQ(L"caption", Records[0].m_Caption);
    EXPECT_EQ(0x30u, Records[0].m_uiType);
    // Together with the box shown above, this makes MAX_RECORDS + 6 boxes. The list stays at its
    // maximum and the newest box, numbered MAX_RECORDS + 4, is at the back.
    for (size_t i = 0; i < CMessageBoxes::MAX_RECORDS + 5; ++i)
        CMessageBoxes::Show(0, std::to_wstring(i), L"", 0);
    Records = CMessageBoxes::GetRecords();
    EXPECT_EQ(CMessageBoxes::MAX_RECORDS, Records.size());
    EXPECT_EQ(std::to_wstring(CMessageBoxes::MAX_RECORDS + 4), Records.back().m_Text);
    CMessageBoxes::Clear();
}

#if defined(TVX_TEST_SDL2)

// An environment variable set for one test and put back after it.
class CScopedVariable
{
public:
    // The old value is copied into a string because the pointer from getenv may no longer be valid
    // once setenv has changed the variable.
    CScopedVariable(const char* szName, const char* szValue)
        : m_sName(szName)
    {
        if (const char* szOld = std::getenv(szName))
            m_Old = szOld;
        setenv(szName, szValue, 1);
    }
    ~CScopedVariable()
    {
        // A variable that did not exist before is removed again, which is not the same as setting
        // it to an empty value.
        if (m_Old)
            setenv(m_sName.c_str(), m_Old->c_str(), 1);
        else
            unsetenv(m_sName.c_str());
    }

private:
    std::string m_sName;
    std::optional<std::string> m_Old;
};

// What the user does on the screen (SDL's dummy video driver stands in for a display) reaches the
// window under the pointer in its own coordinates, as the platform queues it.
TEST(WindowTest, ScreenInputReachesTheWindowUnderThePointerAndCloseReachesTheTopLevel)
{
    // Set before any window is made, and declared first so that the windows are destroyed before
    // the old values return.
    CScopedVariable Display("DISPLAY", ":tvx-test");
    CScopedVariable Driver("SDL_VIDEODRIVER", "dummy");
    CRecordingHandler Top;
    CRecordingHandler Child;
    CRecordingHandler Inner;
    CWindow TopWindow(&Top, nullptr, SRect{0, 0, 320, 240});
    if (!TopWindow.IsOnScreen())
        GTEST_SKIP() << "no screen window: built without SDL2 or SDL has no dummy video driver";
    CWindow ChildWindow(&Child, &TopWindow, SRect{100, 50, 300, 200});
    CWindow InnerWindow(&Inner, &ChildWindow, SRect{10, 10, 50, 50});
    // The top-level window's screen is the newest SDL window.
    uint32_t uiScreenId = 0;
    // Window ids in SDL count upwards and 0 is never valid, so the highest id that still names a
    // window is kept.
    for (uint32_t uiId = 1; uiId < 4096; ++uiId)
        if (SDL_GetWindowFromID(uiId) != nullptr)
            uiScreenId = uiId;
    ASSERT_NE(uiScreenId, 0u);

    struct SCase
    {
        uint32_t uiType;
        uint8_t byButton;
        int32_t iX, iY;
        CRecordingHandler* pExpected;
        uint32_t uiMessage;
        int32_t iClientX, iClientY;
    };
    // On the screen the child begins at (100, 50) and the inner window at (110, 60), ending before
    // (150, 100). So x = 150 just misses the inner window and goes to the child as (50, 10), while
    // (115, 65) is (5, 5) in the inner one. (299, 199) is the child's last pixel. The right button
    // is expected nowhere.
    const SCase Cases[] = {
        {SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 5, 5, &Top, WM_LBUTTONDOWN, 5, 5},
        {SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 150, 60, &Child, WM_LBUTTONUP, 50, 10},
        {SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 115, 65, &Inner, WM_LBUTTONDOWN, 5, 5},
        {SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 299, 199, &Child, WM_LBUTTONUP, 199, 149},
        {SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 150, 60, nullptr, 0, 0, 0},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(testing::Message() << "at " << Case.iX << "," << Case.iY);
        for (CRecordingHandler* pHandler : {&Top, &Child, &Inner})
            pHandler->m_Messages.clear();
        SDL_Event Event{};
        Event.type = Case.uiType;
        Event.button.windowID = uiScreenId;
        Event.button.button = Case.byButton;
        Event.button.x = Case.iX;
        Event.button.y = Case.iY;
        ASSERT_EQ(SDL_PushEvent(&Event), 1);
        // Two steps: SDL's events become messages in the window queue, then the pump hands them to
        // the handlers.
        CWindow::PostScreenInput();
        PumpAll();
        for (CRecordingHandler* pHandler : {&Top, &Child, &Inner})
        {
            if (pHandler != Case.pExpected)
            {
                // Windows not under the pointer may receive other messages, so only left-button
                // messages are counted here. In the right-button row pExpected is null and all
                // three handlers take this branch.
                EXPECT_EQ(
                    std::count(pHandler->m_Messages.begin(), pHandler->m_Messages.end(), Case.uiMessage) +
                        std::count(pHandler->m_Messages.begin(), pHandler->m_Messages.end(),
                                   Case.uiMessage == WM_LBUTTONDOWN ? WM_LBUTTONUP : WM_LBUTTONDOWN),
                    0);
                continue;
            }
            ASSERT_EQ(pHandler->m_Messages, std::vector<uint32_t>{Case.uiMessage});
            // y goes in the high half and x in the low: (50, 10) gives 10 * 65536 + 50 = 655410.
            EXPECT_EQ(pHandler->m_lLastParameter,
                      static_cast<uintptr_t>(Case.iClientY) << 16 | static_cast<uintptr_t>(Case.iClientX));
        }
    }

    SDL_Event Close{};
    Close.type = SDL_WINDOWEVENT;
    Close.window.event = SDL_WINDOWEVENT_CLOSE;
    Close.window.windowID = uiScreenId;
    ASSERT_EQ(SDL_PushEvent(&Close), 1);
    CWindow::PostScreenInput();
    PumpAll();
    EXPECT_EQ(std::count(Top.m_Messages.begin(), Top.m_Messages.end(), WM_CLOSE), 1);
    // The lists were last cleared before the right-button case, so the child received nothing at
    // all from that click or from the close.
    EXPECT_TRUE(Child.m_Messages.empty());
}

// A message box over a window on SDL's dummy screen, or over one on no screen, is refused at once:
// nothing is drawn, so nothing may wait for the user.
TEST(WindowTest, MessageBoxesAreNotShownWhereNothingDraws)
{
    CScopedVariable Driver("SDL_VIDEODRIVER", "dummy");
    CRecordingHandler Handler;
    {
        // The inner scope ends the off-screen window and puts both variables back before the next
        // window is created under a different DISPLAY.
        CScopedVariable NoDisplay("DISPLAY", "");
        CScopedVariable NoWayland("WAYLAND_DISPLAY", "");
        CWindow OffScreen(&Handler, nullptr, SRect{0, 0, 32, 32});
        ASSERT_FALSE(OffScreen.IsOnScreen());
        EXPECT_FALSE(OffScreen.ShowMessageBox("Caption", "Text", 0));
    }
    CScopedVariable Display("DISPLAY", ":tvx-test");
    CWindow TopWindow(&Handler, nullptr, SRect{0, 0, 64, 48});
    if (!TopWindow.IsOnScreen())
        GTEST_SKIP() << "no screen window: built without SDL2 or SDL has no dummy video driver";
    CWindow ChildWindow(&Handler, &TopWindow, SRect{0, 0, 32, 32});
    // Asked through a child first and then through the top-level window itself: both must return
    // false at once instead of waiting for a click.
    EXPECT_FALSE(ChildWindow.ShowMessageBox("About", "One\nTwo", 0x40));
    EXPECT_FALSE(TopWindow.ShowMessageBox("Bad File Name", "x", 0x10));
}

#endif

} // namespace TVX_FILE_LOCAL
} // namespace tvx
