// CScreenWindow: the on-screen form of a top-level window: an SDL2 window that shows an RGB frame.
// Made only when the host has a display and SDL2 was found at build time; otherwise Create answers
// null and windows stay off-screen.
//
// Threads: the user-interface thread that made it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tvx
{

class CScreenWindow
{
public:
    static bool IsAvailable();
    static std::unique_ptr<CScreenWindow> Create(int32_t iWidth, int32_t iHeight);
    ~CScreenWindow();
    CScreenWindow(const CScreenWindow&) = delete;
    CScreenWindow& operator=(const CScreenWindow&) = delete;

    void Show(const std::vector<uint8_t>& Rgb, int32_t iWidth, int32_t iHeight);

private:
    CScreenWindow() = default;

    void* m_pWindow = nullptr;
};

} // namespace tvx
