/*
 * Shows RGB frames in an SDL2 window and turns SDL's events into a short list of clicks and close
 * requests. Creation starts SDL's video part when needed; each frame is then copied to the
 * window's surface, and input is drained from SDL's single event queue for all windows together,
 * told apart by window id. Built without SDL2, creation gives null and the other operations do
 * nothing or report failure.
 */
#include "desktop/ui/ScreenWindow.h"

#include <cstdlib>
#include <cstring>

#if defined(TVX_HAVE_SDL2)
#include <SDL.h>
#endif

namespace tvx
{

bool CScreenWindow::IsAvailable()
{
#if defined(TVX_HAVE_SDL2)
    const char* szX11 = std::getenv("DISPLAY");
    const char* szWayland = std::getenv("WAYLAND_DISPLAY");
    // Only looks for a non-empty X11 or Wayland display name; SDL is not started, so creation can
    // still fail after this answers true.
    return (szX11 != nullptr && szX11[0] != '\0') || (szWayland != nullptr && szWayland[0] != '\0');
#else
    return false;
#endif
}

std::unique_ptr<CScreenWindow> CScreenWindow::Create(int32_t iWidth, int32_t iHeight)
{
#if defined(TVX_HAVE_SDL2)
    if (!IsAvailable() || iWidth <= 0 || iHeight <= 0)
        return nullptr;
    // The first window starts the video subsystem and later ones find it running. The destructor
    // destroys only its own window and leaves the subsystem up for the others.
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0 && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
        return nullptr;
    SDL_Window* pWindow = SDL_CreateWindow("TVX", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, iWidth,
                                           iHeight, SDL_WINDOW_SHOWN);
    if (pWindow == nullptr)
        return nullptr;
    std::unique_ptr<CScreenWindow> pScreen(new CScreenWindow());
    pScreen->m_pWindow = pWindow;
    return pScreen;
#else
    (void)iWidth;
    (void)iHeight;
    return nullptr;
#endif
}

CScreenWindow::~CScreenWindow()
{
#if defined(TVX_HAVE_SDL2)
    if (m_pWindow != nullptr)
        SDL_DestroyWindow(static_cast<SDL_Window*>(m_pWindow));
#endif
}

void CScreenWindow::Show(const std::vector<uint8_t>& Rgb, int32_t iWidth, int32_t iHeight)
{
#if defined(TVX_HAVE_SDL2)
    auto* pWindow = static_cast<SDL_Window*>(m_pWindow);
    // Fetched for each frame because SDL invalidates the surface when the window's size changes.
    SDL_Surface* pTarget = SDL_GetWindowSurface(pWindow);
    // A 640 by 480 frame needs 921600 bytes; a shorter buffer would be read past its end. The
    // factors are widened first so that the product cannot overflow 32 bits.
    if (pTarget == nullptr || Rgb.size() < static_cast<size_t>(iWidth) * static_cast<size_t>(iHeight) * 3)
        return;
    // Wraps the caller's bytes without copying them, so they must outlive pSource. Rows are iWidth
    // * 3 bytes apart, with no padding.
    SDL_Surface* pSource = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint8_t*>(Rgb.data()), iWidth,
                                                              iHeight, 24, iWidth * 3, SDL_PIXELFORMAT_RGB24);
    if (pSource != nullptr)
    {
        // The blit converts to the window's pixel format and clips at its edges; it does not
        // scale.
        SDL_BlitSurface(pSource, nullptr, pTarget, nullptr);
        SDL_FreeSurface(pSource);
        SDL_UpdateWindowSurface(pWindow);
    }
    // Lets SDL gather system events while frames are shown; they stay queued for TakeInput.
    SDL_PumpEvents();
#else
    (void)Rgb;
    (void)iWidth;
    (void)iHeight;
#endif
}

bool CScreenWindow::ShowMessageBox(const std::string& Caption, const std::string& Text, uint32_t uiType) const
{
#if defined(TVX_HAVE_SDL2)
    // These drivers have no screen; SDL would still try a box of the display system's own.
    const char* szDriver = SDL_GetCurrentVideoDriver();
    if (szDriver == nullptr || std::strcmp(szDriver, "dummy") == 0 || std::strcmp(szDriver, "offscreen") == 0)
        return false;
    // The icon bits of the platform's box types.
    constexpr uint32_t ICON_MASK = 0xF0;
    constexpr uint32_t ICON_ERROR = 0x10;
    constexpr uint32_t ICON_WARNING = 0x30;
    // A type of 0x34 leaves 0x30 and gets the warning icon; values other than 0x10 and 0x30 get
    // the information icon.
    const uint32_t uiIcon = uiType & ICON_MASK;
    const uint32_t uiFlags = uiIcon == ICON_ERROR     ? SDL_MESSAGEBOX_ERROR
                             : uiIcon == ICON_WARNING ? SDL_MESSAGEBOX_WARNING
                                                      : SDL_MESSAGEBOX_INFORMATION;
    return SDL_ShowSimpleMessageBox(uiFlags, Caption.c_str(), Text.c_str(),
                                    static_cast<SDL_Window*>(m_pWindow)) == 0;
#else
    (void)Caption;
    (void)Text;
    (void)uiType;
    return false;
#endif
}

uint32_t CScreenWindow::GetId() const
{
#if defined(TVX_HAVE_SDL2)
    return SDL_GetWindowID(static_cast<SDL_Window*>(m_pWindow));
#else
    return 0;
#endif
}

void CScreenWindow::TakeInput(std::vector<SScreenInput>& Input)
{
#if defined(TVX_HAVE_SDL2)
    // Without the video subsystem there are no window events to take, so Input is left as it was.
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0)
        return;
    SDL_Event Event;
    // Empties the queue in one call. Events that match neither branch are discarded here, so no
    // other code can poll for them later.
    while (SDL_PollEvent(&Event) != 0)
    {
        if ((Event.type == SDL_MOUSEBUTTONDOWN || Event.type == SDL_MOUSEBUTTONUP) &&
            Event.button.button == SDL_BUTTON_LEFT)
        {
            Input.push_back(SScreenInput{Event.button.windowID,
                                         Event.type == SDL_MOUSEBUTTONDOWN ? SScreenInput::eLeftButtonDown
                                                                           : SScreenInput::eLeftButtonUp,
                                         Event.button.x, Event.button.y});
        }
        else if (Event.type == SDL_WINDOWEVENT && Event.window.event == SDL_WINDOWEVENT_CLOSE)
            Input.push_back(SScreenInput{Event.window.windowID, SScreenInput::eClose, 0, 0});
    }
#else
    (void)Input;
#endif
}

} // namespace tvx
