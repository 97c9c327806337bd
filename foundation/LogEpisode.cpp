/*
 * Thins a repeated warning to one line per period and counts the rest. The log helpers ask the
 * episode whether to write, then attach the count it hands over. Each count is reported once,
 * because handing it over resets it.
 */
#include "foundation/LogEpisode.h"

namespace tvx
{

bool CLogEpisode::Failure(uint64_t* puiHeldBack)
{
    return FailureAt(std::chrono::steady_clock::now(), puiHeldBack);
}

bool CLogEpisode::FailureAt(std::chrono::steady_clock::time_point Now, uint64_t* puiHeldBack)
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    // With a 60-second period, failures at 0, 10, 20 and 61 seconds write at 0 and 61, the latter
    // reporting 2 held back.
    if (m_bRunning.load(std::memory_order_relaxed) && Now - m_LastWritten < m_Period)
    {
        ++m_uiHeldBack;
        return false;
    }
    if (puiHeldBack != nullptr)
    {
        *puiHeldBack = m_uiHeldBack;
    }
    m_uiHeldBack = 0;
    m_LastWritten = Now;
    m_bRunning.store(true, std::memory_order_relaxed);
    return true;
}

uint64_t CLogEpisode::End()
{
    if (!m_bRunning.load(std::memory_order_relaxed))
    {
        return 0;
    }
    std::lock_guard<std::mutex> Guard(m_Lock);
    m_bRunning.store(false, std::memory_order_relaxed);
    uint64_t uiHeldBack = m_uiHeldBack;
    m_uiHeldBack = 0;
    return uiHeldBack;
}

void LogEpisodeFailure(ILogger* pLogger, int iLevel, const wchar_t* wszText, CLogEpisode& Episode)
{
    LogEpisodeFailure(pLogger, iLevel, wszText, Episode, [](SLogRecord&) {});
}

void LogEpisodeEnd(ILogger* pLogger, int iLevel, const wchar_t* wszText, CLogEpisode& Episode)
{
    // Ended before the level test, so the episode closes even when the level is disabled.
    const uint64_t uiHeldBack = Episode.End();
    if (uiHeldBack == 0 || !IsLogLevelEnabled(pLogger, iLevel))
    {
        return;
    }
    SLogRecord Record(wszText);
    Record.AddInt64Parameter(L"Repeated", static_cast<int64_t>(uiHeldBack));
    Record.AddBoolParameter(L"Episode Ended", true);
    Record.Send(pLogger, iLevel);
}

} // namespace tvx
