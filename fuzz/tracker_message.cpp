// Tracker reports on their own ("*HQ,...#" and "imei:...;" lines, from TCP or a datagram) and the
// acknowledgement built from what was parsed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "protocol/conversations/TrackerMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    // Exactly the line's bytes, so any read past them is caught.
    const std::string Line(reinterpret_cast<const char*>(pData), uSize);
    tvx::STrackerMessage Message;
    if (!Message.Parse(Line.data(), Line.size()))
    {
        return 0;
    }
    TVX_FUZZ_CHECK(Message.m_iKind == tvx::etmkHq || Message.m_iKind == tvx::etmkImei);
    std::string sReply;
    Message.BuildReply(sReply);
    TVX_FUZZ_CHECK(sReply.size() <= Line.size() + 128);
    return 0;
}
