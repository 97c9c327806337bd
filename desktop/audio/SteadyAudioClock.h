// The clock of the file and null devices in real use: the monotonic clock, waits on the stream's
// condition variable so that Reset and Close wake it.
//
// Threads: any.
#pragma once

#include "desktop/audio/AudioDeviceInterfaces.h"

namespace tvx
{

class CSteadyAudioClock final : public IAudioClock
{
public:
    uint64_t NowMicroseconds() override;
    void WaitUntil(uint64_t uiDue, std::unique_lock<std::mutex>& Lock,
                   std::condition_variable& Wake) override;
    static CSteadyAudioClock& Instance();
};

} // namespace tvx
