// What an SNTP answer's bytes feed once its length and mode were accepted: the middle of the
// server's receive and transmit timestamps, and the transmit seconds as a date for the log line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "foundation/ByteOrder.h"
#include "foundation/DateTime.h"
#include "transport/EarthTime.h"

namespace
{

// Where the two timestamps sit in an answer.
constexpr size_t RECEIVE_OFFSET = 32;
constexpr size_t TRANSMIT_OFFSET = 40;
constexpr size_t ANSWER_BYTES = 48;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize < ANSWER_BYTES)
    {
        return 0;
    }
    const uint64_t uiReceive = tvx::ReadUInt64BE(pData + RECEIVE_OFFSET);
    const uint64_t uiTransmit = tvx::ReadUInt64BE(pData + TRANSMIT_OFFSET);
    const uint64_t uiMiddle = tvx::CEarthTime::ComputeServerTime(uiReceive, uiTransmit);
    // The middle lies between the two on the circle of 64-bit time stamps.
    const uint64_t uiSpan = uiTransmit - uiReceive;
    if (static_cast<int64_t>(uiSpan) >= 0)
    {
        TVX_FUZZ_CHECK(uiMiddle - uiReceive <= uiSpan);
    }
    else
    {
        TVX_FUZZ_CHECK(uiReceive - uiMiddle <= uiReceive - uiTransmit);
    }
    const int64_t iSeconds = tvx::CEarthTime::NtpToUnixSeconds(uiTransmit);
    TVX_FUZZ_CHECK(iSeconds >= 0 && iSeconds <= 0xFFFFFFFFLL);
    tvx::SDateTime Time;
    Time.FromEpochSeconds(iSeconds);
    const std::wstring wsText = tvx::DateTimeToStringW(Time);
    TVX_FUZZ_CHECK(!wsText.empty());
    return 0;
}
