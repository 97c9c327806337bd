#include "foundation/Stopwatch.h"

#include "platform/os/Clock.h"

namespace tvx
{

// The monotonic counter always exists here and counts microseconds, so the raw time base is in use
// from the start with one tick per microsecond: raw times never change unit during a run.
uint64_t GetRawTime()
{
    return GetMonotonicMicroseconds();
}
uint64_t RawTimeToMicroseconds(uint64_t uiRawTime)
{
    return uiRawTime;
}
uint64_t MicrosecondsToRawTime(uint64_t uiMicroseconds)
{
    return uiMicroseconds;
}
uint32_t GetRawTicksPerMicrosecond()
{
    return 1;
}

CStopwatch::CStopwatch()
    : m_bRunning(false)
    , m_uiLastRawTime(0)
    , m_uiAccumulatedRawTime(0)
{
}

void CStopwatch::Start()
{
    m_uiLastRawTime = GetRawTime();
    m_uiAccumulatedRawTime = 0;
    m_bRunning = true;
}

void CStopwatch::Update()
{
    const uint64_t uiNow = GetRawTime();
    if (uiNow > m_uiLastRawTime)
    {
        m_uiAccumulatedRawTime += uiNow - m_uiLastRawTime;
    }
    m_uiLastRawTime = uiNow;
}

void CStopwatch::Stop()
{
    if (!m_bRunning)
    {
        return;
    }
    Update();
    m_bRunning = false;
}

uint64_t CStopwatch::GetElapsedRawTime()
{
    if (m_bRunning)
    {
        Update();
    }
    return m_uiAccumulatedRawTime;
}

uint64_t CStopwatch::GetElapsedMicroseconds()
{
    return RawTimeToMicroseconds(GetElapsedRawTime());
}

uint64_t CStopwatch::GetRawTimeAfter(uint64_t uiMicroseconds)
{
    return GetElapsedRawTime() + MicrosecondsToRawTime(uiMicroseconds);
}

bool CStopwatch::HasElapsed(int64_t iMicroseconds)
{
    if (iMicroseconds <= 0)
    {
        return true;
    }
    return GetElapsedRawTime() > MicrosecondsToRawTime(static_cast<uint64_t>(iMicroseconds));
}

} // namespace tvx
