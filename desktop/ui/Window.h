// CWindow: a window of the user-interface thread: a handle that other threads post to, a client
// rectangle, an off-screen RGB frame surface of the client's size and a handler that receives the
// window's messages. A top-level window is also shown on the screen (an SDL2 window) when the host
// has a display; a child window's surface is copied into its top-level window's when it is shown.
//
// Contract: handles are never reused, so a post to a destroyed window fails instead of reaching
// another. Invalidate posts one WM_PAINT until it is handled. DispatchMessage hands a message of
// a live window to its handler (WM_PAINT also presents the surface afterwards) and answers false
// for a message of no live window. Destroy sends WM_DESTROY to the handler and removes the handle;
// the destructor destroys a window not yet destroyed.
//
// Threads: a window belongs to the thread that made it (its queue is that thread's); any thread may
// post to its handle; everything else runs on the owner's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "desktop/ui/MessageQueue.h"

namespace tvx
{

class CWindow;
class CScreenWindow;

struct SRect
{
    int32_t m_iLeft = 0;
    int32_t m_iTop = 0;
    int32_t m_iRight = 0;
    int32_t m_iBottom = 0;

    int32_t GetWidth() const { return m_iRight > m_iLeft ? m_iRight - m_iLeft : 0; }
    int32_t GetHeight() const { return m_iBottom > m_iTop ? m_iBottom - m_iTop : 0; }
};

// 0x00BBGGRR, as the platform's colour values.
using COLORREF = uint32_t;

class IWindowMessageHandler
{
public:
    virtual intptr_t HandleWindowMessage(CWindow& Window, uint32_t uiMessage, uintptr_t wParam,
                                         uintptr_t lParam) = 0;

protected:
    virtual ~IWindowMessageHandler() = default;
};

class CWindow
{
public:
    // Limits of one side of a surface, so that a host's size cannot ask for unbounded memory.
    static constexpr int32_t MAX_SIDE = 8192;

    // Rect is in the parent's client coordinates (in screen terms for a top-level window); sides
    // beyond MAX_SIDE are cut to it.
    CWindow(IWindowMessageHandler* pHandler, CWindow* pParent, const SRect& Rect);
    ~CWindow();
    CWindow(const CWindow&) = delete;
    CWindow& operator=(const CWindow&) = delete;

    uintptr_t GetHandle() const { return m_hWnd; }
    CWindow* GetParent() const { return m_pParent; }
    const SRect& GetRect() const { return m_Rect; }
    SRect GetClientRect() const { return SRect{0, 0, m_Rect.GetWidth(), m_Rect.GetHeight()}; }
    void SetHandler(IWindowMessageHandler* pHandler) { m_pHandler = pHandler; }
    // Moves and resizes; the surface takes the new size (cleared) and WM_SIZE is sent.
    void Move(const SRect& Rect);
    void Invalidate();
    void Destroy();
    bool IsDestroyed() const { return m_hWnd == 0; }
    // The window's text (a caption, or what a static text shows).
    void SetText(const std::wstring& Text) { m_Text = Text; }
    const std::wstring& GetText() const { return m_Text; }
    const std::vector<CWindow*>& GetChildren() const { return m_Children; }

    // The frame surface: 3 bytes (R, G, B) per pixel, rows of GetWidth() pixels, top row first.
    const std::vector<uint8_t>& GetSurface() const { return m_Surface; }
    std::vector<uint8_t>& GetSurface() { return m_Surface; }
    void FillRect(const SRect& Rect, COLORREF Colour);
    // Copies the surface to the screen, through the top-level window, when it is shown there.
    void Present();
    bool IsOnScreen() const;
    // Shows a message box (UTF-8 texts) on the screen with the top-level window as its parent and
    // waits until the user closes it (ScreenWindow.h); false at once when the window is not on a
    // screen that draws.
    bool ShowMessageBox(const std::string& Caption, const std::string& Text, uint32_t uiType) const;

    // Posting to a window's handle from any thread; false when the window is gone or its queue full.
    static bool PostMessage(uintptr_t hWnd, uint32_t uiMessage, uintptr_t wParam, uintptr_t lParam);
    // The window behind a handle, for its owner's thread only.
    static CWindow* FromHandle(uintptr_t hWnd);
    static bool DispatchMessage(const SMessage& Message);
    // Calls the handler at once (the platform's SendMessage on the owner's thread).
    intptr_t SendMessage(uint32_t uiMessage, uintptr_t wParam, uintptr_t lParam);
    // True when the process can show windows on a screen (a display and SDL2 are there).
    static bool HasDisplay();
    // Queues what the user did in on-screen windows as the platform does: a left button pressed or
    // released goes to the innermost child under the point as WM_LBUTTONDOWN/WM_LBUTTONUP (x and
    // y in that window's client coordinates, in the low and high 16 bits of lParam), a close to
    // the top-level window as WM_CLOSE. For the user-interface thread's message loop.
    static void PostScreenInput();

private:
    void ResizeSurface();
    void CopyToParentSurface();
    // The innermost window under a point of this one's client area; the point becomes its own.
    CWindow* FindWindowAt(int32_t& iX, int32_t& iY);

    IWindowMessageHandler* m_pHandler;
    CWindow* m_pParent;
    std::vector<CWindow*> m_Children;
    SRect m_Rect;
    uintptr_t m_hWnd = 0;
    std::shared_ptr<CMessageQueue> m_pQueue;
    std::vector<uint8_t> m_Surface;
    std::wstring m_Text;
    bool m_bPaintPosted = false;
    std::unique_ptr<CScreenWindow> m_pScreen;
};

} // namespace tvx
