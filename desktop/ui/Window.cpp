/*
 * Keeps a tree of windows that draw into RGB surfaces in memory, and a process-wide map from
 * handles to windows and their threads' queues. A post looks up the handle and appends to the
 * queue of the thread that made the window; dispatch there looks the handle up again and calls the
 * handler. After a paint, the surface is copied up through the ancestors to the top-level window,
 * which shows it on screen if it can. Input runs the other way: from the screen to a top-level
 * window, down to the child under the pointer, and into its queue.
 */
#include "desktop/ui/Window.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "desktop/ui/ScreenWindow.h"

namespace tvx
{

namespace
{

struct SWindowRegistry
{
    // Posts from other threads and the owner's dispatch only look windows up: they share the lock.
    std::shared_mutex m_Lock;
    // The queue is held beside the raw window pointer so that a sender can copy it and post
    // without touching the window.
    std::map<uintptr_t, std::pair<CWindow*, std::shared_ptr<CMessageQueue>>> m_Windows;
    // Handles count up and are not given out again, so a stale handle finds nothing rather than a
    // newer window. 0 stands for a destroyed window.
    uintptr_t m_hNext = 0x10000;
};

SWindowRegistry& GetRegistry()
{
    // Never destroyed: other threads may post while the process exits.
    static SWindowRegistry* pRegistry = new SWindowRegistry();
    return *pRegistry;
}

// Caps each side at MAX_SIDE, which bounds the surface's memory; the top left corner stays and the
// right and bottom edges move in.
SRect LimitRect(const SRect& Rect)
{
    SRect Result = Rect;
    Result.m_iRight = Rect.m_iLeft + std::min(Rect.GetWidth(), CWindow::MAX_SIDE);
    Result.m_iBottom = Rect.m_iTop + std::min(Rect.GetHeight(), CWindow::MAX_SIDE);
    return Result;
}

} // namespace

// Must run on the thread that will dispatch the window's messages, because the queue taken is the
// calling thread's.
CWindow::CWindow(IWindowMessageHandler* pHandler, CWindow* pParent, const SRect& Rect)
    : m_pHandler(pHandler)
    , m_pParent(pParent)
    , m_Rect(LimitRect(Rect))
    , m_pQueue(CMessageQueue::ForCurrentThread())
{
    SWindowRegistry& Registry = GetRegistry();
    {
        std::unique_lock<std::shared_mutex> Lock(Registry.m_Lock);
        m_hWnd = Registry.m_hNext++;
        Registry.m_Windows[m_hWnd] = {this, m_pQueue};
    }
    // Appending makes the newest child the topmost one for FindWindowAt.
    if (m_pParent != nullptr)
        m_pParent->m_Children.push_back(this);
    ResizeSurface();
    if (m_pParent == nullptr)
        m_pScreen = CScreenWindow::Create(m_Rect.GetWidth(), m_Rect.GetHeight());
}

CWindow::~CWindow()
{
    Destroy();
}

// Runs once: a zero handle makes a second call, such as the destructor's after an explicit one,
// return at once. Each child removes itself from m_Children, which is what ends the loop over
// them.
void CWindow::Destroy()
{
    if (m_hWnd == 0)
        return;
    // Children go first, as on the platform.
    while (!m_Children.empty())
        m_Children.back()->Destroy();
    // Sent while the handle is still registered and the surface still exists, so the handler can
    // use both.
    if (m_pHandler != nullptr)
        m_pHandler->HandleWindowMessage(*this, WM_DESTROY, 0, 0);
    {
        SWindowRegistry& Registry = GetRegistry();
        std::unique_lock<std::shared_mutex> Lock(Registry.m_Lock);
        // From here on posts to the handle fail, and messages already queued for it find no window
        // when dispatched.
        Registry.m_Windows.erase(m_hWnd);
    }
    m_hWnd = 0;
    if (m_pParent != nullptr)
    {
        auto& Siblings = m_pParent->m_Children;
        Siblings.erase(std::remove(Siblings.begin(), Siblings.end(), this), Siblings.end());
    }
    m_pScreen.reset();
}

void CWindow::ResizeSurface()
{
    // Three bytes a pixel, all set to black; earlier drawing is not kept after a change of size.
    m_Surface.assign(static_cast<size_t>(m_Rect.GetWidth()) * static_cast<size_t>(m_Rect.GetHeight()) * 3, 0);
}

void CWindow::Move(const SRect& Rect)
{
    m_Rect = LimitRect(Rect);
    ResizeSurface();
    // The on-screen window is replaced to get the new size. If that fails the pointer is null, and
    // later moves leave the window off-screen.
    if (m_pScreen)
        m_pScreen = CScreenWindow::Create(m_Rect.GetWidth(), m_Rect.GetHeight());
    // Calls the handler directly, after the surface has its new size, so it may draw at once.
    // Height goes in the upper 16 bits and width in the lower: 640 by 480 gives 0x01E00280.
    SendMessage(WM_SIZE, 0,
                static_cast<uintptr_t>(static_cast<uint32_t>(m_Rect.GetHeight()) << 16 |
                                       static_cast<uint32_t>(m_Rect.GetWidth())));
}

void CWindow::Invalidate()
{
    // At most one paint message waits for a window, so many calls before the next dispatch cost
    // one repaint.
    if (m_hWnd == 0 || m_bPaintPosted)
        return;
    // When the queue is full the flag stays false, and the next call tries again.
    m_bPaintPosted = m_pQueue->Post(SMessage{m_hWnd, WM_PAINT, 0, 0});
}

void CWindow::FillRect(const SRect& Rect, COLORREF Colour)
{
    const int32_t iWidth = m_Rect.GetWidth();
    // Clamping keeps writes inside the surface: in a window 40 wide, -10 to 50 becomes 0 to 40. A
    // reversed rectangle fills nothing.
    const int32_t iLeft = std::clamp(Rect.m_iLeft, 0, iWidth);
    const int32_t iRight = std::clamp(Rect.m_iRight, 0, iWidth);
    const int32_t iTop = std::clamp(Rect.m_iTop, 0, m_Rect.GetHeight());
    const int32_t iBottom = std::clamp(Rect.m_iBottom, 0, m_Rect.GetHeight());
    // Red is in the lowest byte of the colour, so 0x0000FF is pure red.
    const uint8_t byRed = static_cast<uint8_t>(Colour & 0xFF);
    const uint8_t byGreen = static_cast<uint8_t>(Colour >> 8 & 0xFF);
    const uint8_t byBlue = static_cast<uint8_t>(Colour >> 16 & 0xFF);
    for (int32_t y = iTop; y < iBottom; ++y)
    {
        uint8_t* pPixel =
            m_Surface.data() + (static_cast<size_t>(y) * static_cast<size_t>(iWidth) + iLeft) * 3;
        for (int32_t x = iLeft; x < iRight; ++x, pPixel += 3)
        {
            pPixel[0] = byRed;
            pPixel[1] = byGreen;
            pPixel[2] = byBlue;
        }
    }
}

void CWindow::CopyToParentSurface()
{
    CWindow* pParent = m_pParent;
    const int32_t iParentWidth = pParent->m_Rect.GetWidth();
    const int32_t iParentHeight = pParent->m_Rect.GetHeight();
    const int32_t iWidth = m_Rect.GetWidth();
    for (int32_t y = 0; y < m_Rect.GetHeight(); ++y)
    {
        const int32_t iTargetY = m_Rect.m_iTop + y;
        if (iTargetY < 0 || iTargetY >= iParentHeight)
            continue;
        // The visible columns, counted in the child. With the child 100 wide at left -10 in a
        // parent 60 wide, they run from 10 up to but not including 70, and land on the parent's
        // columns 0 to 59.
        const int32_t iFirst = std::max(0, -m_Rect.m_iLeft);
        const int32_t iLast = std::min(iWidth, iParentWidth - m_Rect.m_iLeft);
        // A child wholly to one side would give a negative count, which becomes huge once cast to
        // size_t.
        if (iFirst >= iLast)
            continue;
        // A negative m_iLeft is made good by adding iFirst, so the final offset lies within the
        // parent's row.
        std::copy_n(m_Surface.data() + (static_cast<size_t>(y) * static_cast<size_t>(iWidth) + iFirst) * 3,
                    static_cast<size_t>(iLast - iFirst) * 3,
                    pParent->m_Surface.data() +
                        (static_cast<size_t>(iTargetY) * static_cast<size_t>(iParentWidth) + m_Rect.m_iLeft +
                         iFirst) *
                            3);
    }
}

void CWindow::Present()
{
    // Works upwards one level at a time, so a grandchild's pixels are in the child's surface
    // before that is copied on. The copy overwrites what the parent had drawn there.
    CWindow* pWindow = this;
    while (pWindow->m_pParent != nullptr)
    {
        pWindow->CopyToParentSurface();
        pWindow = pWindow->m_pParent;
    }
    if (pWindow->m_pScreen)
        pWindow->m_pScreen->Show(pWindow->m_Surface, pWindow->m_Rect.GetWidth(), pWindow->m_Rect.GetHeight());
}

bool CWindow::IsOnScreen() const
{
    // Only a top-level window owns a screen window, so a child answers for its root.
    const CWindow* pWindow = this;
    while (pWindow->m_pParent != nullptr)
        pWindow = pWindow->m_pParent;
    return pWindow->m_pScreen != nullptr;
}

bool CWindow::ShowMessageBox(const std::string& Caption, const std::string& Text, uint32_t uiType) const
{
    const CWindow* pWindow = this;
    while (pWindow->m_pParent != nullptr)
        pWindow = pWindow->m_pParent;
    return pWindow->m_pScreen != nullptr && pWindow->m_pScreen->ShowMessageBox(Caption, Text, uiType);
}

bool CWindow::PostMessage(uintptr_t hWnd, uint32_t uiMessage, uintptr_t wParam, uintptr_t lParam)
{
    std::shared_ptr<CMessageQueue> Queue;
    {
        SWindowRegistry& Registry = GetRegistry();
        std::shared_lock<std::shared_mutex> Lock(Registry.m_Lock);
        auto Found = Registry.m_Windows.find(hWnd);
        if (Found == Registry.m_Windows.end())
            return false;
        // The copied pointer keeps the queue alive after the lock is left, even if the window is
        // destroyed before the post.
        Queue = Found->second.second;
    }
    return Queue->Post(SMessage{hWnd, uiMessage, wParam, lParam});
}

CWindow* CWindow::FromHandle(uintptr_t hWnd)
{
    SWindowRegistry& Registry = GetRegistry();
    std::shared_lock<std::shared_mutex> Lock(Registry.m_Lock);
    auto Found = Registry.m_Windows.find(hWnd);
    // The lock no longer protects the window once this returns, so the pointer is usable only
    // while no other thread can destroy it.
    return Found == Registry.m_Windows.end() ? nullptr : Found->second.first;
}

bool CWindow::DispatchMessage(const SMessage& Message)
{
    CWindow* pWindow = FromHandle(Message.m_hWnd);
    if (pWindow == nullptr)
        return false;
    // Cleared before the handler runs, so that an Invalidate made while painting posts another
    // paint.
    if (Message.m_uiMessage == WM_PAINT)
        pWindow->m_bPaintPosted = false;
    pWindow->SendMessage(Message.m_uiMessage, Message.m_wParam, Message.m_lParam);
    // The handler may have destroyed the window.
    if (Message.m_uiMessage == WM_PAINT && FromHandle(Message.m_hWnd) == pWindow)
        pWindow->Present();
    return true;
}

intptr_t CWindow::SendMessage(uint32_t uiMessage, uintptr_t wParam, uintptr_t lParam)
{
    return m_pHandler != nullptr && m_hWnd != 0
               ? m_pHandler->HandleWindowMessage(*this, uiMessage, wParam, lParam)
               : 0;
}

bool CWindow::HasDisplay()
{
    return CScreenWindow::IsAvailable();
}

// Turns the point into the found window's own coordinates as it descends: (130, 70) over a child
// at (100, 50) becomes (30, 20). Right and bottom edges are outside, so a point on a shared edge
// belongs to one neighbour. With no child hit, the point stays unchanged.
CWindow* CWindow::FindWindowAt(int32_t& iX, int32_t& iY)
{
    // The last child made lies on top, as on the platform.
    for (auto It = m_Children.rbegin(); It != m_Children.rend(); ++It)
    {
        const SRect& Rect = (*It)->m_Rect;
        if (iX >= Rect.m_iLeft && iX < Rect.m_iRight && iY >= Rect.m_iTop && iY < Rect.m_iBottom)
        {
            iX -= Rect.m_iLeft;
            iY -= Rect.m_iTop;
            return (*It)->FindWindowAt(iX, iY);
        }
    }
    return this;
}

void CWindow::PostScreenInput()
{
    std::vector<SScreenInput> Input;
    // Takes the input of all screen windows at once, so each item is matched to its window by id
    // below.
    CScreenWindow::TakeInput(Input);
    for (const SScreenInput& Item : Input)
    {
        CWindow* pTopLevel = nullptr;
        {
            // The lock ends with this block because PostMessage takes it again, and a thread must
            // not lock a shared_mutex it already holds.
            SWindowRegistry& Registry = GetRegistry();
            std::shared_lock<std::shared_mutex> Lock(Registry.m_Lock);
            for (const auto& Entry : Registry.m_Windows)
            {
                CWindow* pWindow = Entry.second.first;
                if (pWindow->m_pScreen && pWindow->m_pScreen->GetId() == Item.m_uiScreenId)
                {
                    pTopLevel = pWindow;
                    break;
                }
            }
        }
        // The window may have gone since the event was queued; its input is then dropped.
        if (pTopLevel == nullptr)
            continue;
        if (Item.m_eKind == SScreenInput::eClose)
        {
            // Only asks for the close; destroying the window is left to whoever handles the
            // message.
            PostMessage(pTopLevel->m_hWnd, WM_CLOSE, 0, 0);
            continue;
        }
        int32_t iX = Item.m_iX;
        int32_t iY = Item.m_iY;
        CWindow* pTarget = pTopLevel->FindWindowAt(iX, iY);
        // Packs y above x: (30, 20) gives 0x0014001E. Narrowing to 16 bits first keeps a negative
        // x from setting the bits that hold y.
        const auto lParam = static_cast<uintptr_t>(static_cast<uint32_t>(static_cast<uint16_t>(iY)) << 16 |
                                                   static_cast<uint16_t>(iX));
        PostMessage(pTarget->m_hWnd,
                    Item.m_eKind == SScreenInput::eLeftButtonDown ? WM_LBUTTONDOWN : WM_LBUTTONUP, 0, lParam);
    }
}

} // namespace tvx
