// CMessageBoxes: the platform's message box, which here never blocks: every box is recorded (text,
// caption, type) and answered at once with IDOK, so that a headless host or test goes on; a host
// reads the records and shows them its own way.
//
// Contract: at most MAX_RECORDS boxes are kept; older ones go first.
//
// Threads: any.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvx
{

constexpr int IDOK = 1;

struct SMessageBoxRecord
{
    uintptr_t m_hWnd = 0;
    std::wstring m_Text;
    std::wstring m_Caption;
    uint32_t m_uiType = 0;
};

class CMessageBoxes
{
public:
    static constexpr size_t MAX_RECORDS = 256;

    static int Show(uintptr_t hWnd, const std::wstring& Text, const std::wstring& Caption, uint32_t uiType);
    static std::vector<SMessageBoxRecord> GetRecords();
    // The records, oldest first, which are then forgotten (a host that shows each box once).
    static std::vector<SMessageBoxRecord> TakeRecords();
    static void Clear();
};

} // namespace tvx
