// CLogEpisode: one kind of repeated warning (a full queue, a missing sender, packets for a stream
// that is not there, datagrams of strangers) written once per episode with a count, instead of once
// per occurrence. An episode begins at a failure; the failures that follow within the same episode
// are counted, not written. The episode ends when the caller sees the condition gone (End), or when
// it has run for the episode's period: then the next failure is written again with the number held
// back since the last line, so a condition that never ends still shows once a period.
//
// Contract: Failure answers whether this failure is to be written and, through puiHeldBack, how many
// were held back since the previous written line (0 for an episode's first). End answers the number
// held back since the last written line (0 when none, or no episode was running); the caller writes
// it as the episode's closing line when it is above 0. The period is fixed at construction.
//
// Threads: any thread. End's no-episode path is one atomic load, so it may sit on a success path;
// Failure takes a small mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "foundation/LogRecord.h"

namespace tvx
{

class CLogEpisode
{
public:
    static constexpr std::chrono::seconds DEFAULT_PERIOD{60};

    explicit CLogEpisode(std::chrono::steady_clock::duration Period = DEFAULT_PERIOD)
        : m_Period(Period)
    {
    }
    CLogEpisode(const CLogEpisode&) = delete;
    CLogEpisode& operator=(const CLogEpisode&) = delete;

    bool Failure(uint64_t* puiHeldBack);
    // The same at a given time (tests).
    bool FailureAt(std::chrono::steady_clock::time_point Now, uint64_t* puiHeldBack);
    uint64_t End();

private:
    const std::chrono::steady_clock::duration m_Period;
    std::mutex m_Lock;
    std::atomic<bool> m_bRunning{false};
    std::chrono::steady_clock::time_point m_LastWritten; // under m_Lock
    uint64_t m_uiHeldBack = 0;                           // under m_Lock
};

// A failure of an episode's kind: written only when the level is enabled and the episode lets it
// through, with the number of lines held back since the previous one as "Repeated" when above 0.
template <typename FFill>
void LogEpisodeFailure(ILogger* pLogger, int iLevel, const wchar_t* wszText, CLogEpisode& Episode,
                       FFill&& Fill)
{
    uint64_t uiHeldBack = 0;
    if (!IsLogLevelEnabled(pLogger, iLevel) || !Episode.Failure(&uiHeldBack))
    {
        return;
    }
    SLogRecord Record(wszText);
    Fill(Record);
    if (uiHeldBack > 0)
    {
        Record.AddInt64Parameter(L"Repeated", static_cast<int64_t>(uiHeldBack));
    }
    Record.Send(pLogger, iLevel);
}
void LogEpisodeFailure(ILogger* pLogger, int iLevel, const wchar_t* wszText, CLogEpisode& Episode);
// Ends the episode; when lines were held back since the last one written, writes the text once more
// with their number as "Repeated" and "Episode Ended".
void LogEpisodeEnd(ILogger* pLogger, int iLevel, const wchar_t* wszText, CLogEpisode& Episode);

} // namespace tvx
