// CScreenWindow: the on-screen form of a top-level window: an SDL2 window that shows an RGB frame
// and collects what the user does in it (the left button, the close button). Made only when the
// host has a display and SDL2 was found at build time; otherwise Create answers null and windows
// stay off-screen.
//
// Threads: the user-interface thread that made it (SDL's events are that thread's too).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tvx
{

// One thing the user did in an on-screen window: the left button pressed or released at a point
// of its client area, or its close asked for.
struct SScreenInput
{
    enum EKind
    {
        eLeftButtonDown,
        eLeftButtonUp,
        eClose,
    };
    uint32_t m_uiScreenId = 0;
    EKind m_eKind = eClose;
    int32_t m_iX = 0;
    int32_t m_iY = 0;
};

class CScreenWindow
{
public:
    static bool IsAvailable();
    static std::unique_ptr<CScreenWindow> Create(int32_t iWidth, int32_t iHeight);
    ~CScreenWindow();
    CScreenWindow(const CScreenWindow&) = delete;
    CScreenWindow& operator=(const CScreenWindow&) = delete;

    void Show(const std::vector<uint8_t>& Rgb, int32_t iWidth, int32_t iHeight);
    // Shows a message box (UTF-8 texts) with this window as its parent and waits until the user
    // closes it; MB_ICONERROR, MB_ICONWARNING and MB_ICONINFORMATION in uiType pick its icon. False,
    // at once and with nothing shown, when SDL's video driver draws nowhere (dummy, offscreen) or
    // SDL cannot show the box.
    bool ShowMessageBox(const std::string& Caption, const std::string& Text, uint32_t uiType) const;
    // The id that SScreenInput names this window by.
    uint32_t GetId() const;
    // Moves what the user did since the last call into Input (other events are dropped).
    static void TakeInput(std::vector<SScreenInput>& Input);

private:
    CScreenWindow() = default;

    void* m_pWindow = nullptr;
};

} // namespace tvx
