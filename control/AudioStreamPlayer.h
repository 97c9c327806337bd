// CAudioStreamPlayer: the control's player of its device's live audio: which device and audio
// channel it plays and on which sound output device.
//
// Threads: set up on the control's user-interface thread; the values are atomics because the
// polling thread reads them with each audio packet.
#pragma once

#include <atomic>
#include <cstdint>

namespace tvx
{

class CAudioStreamPlayer
{
public:
    explicit CAudioStreamPlayer(int32_t iSoundDeviceID)
        : m_iSoundDeviceID(iSoundDeviceID)
    {
    }

    void SetSoundDeviceID(int32_t iSoundDeviceID) { m_iSoundDeviceID.store(iSoundDeviceID); }
    void Select(int32_t iDeviceID, int32_t iChannelIndex, bool bPlay)
    {
        m_iDeviceID.store(iDeviceID);
        m_iChannelIndex.store(iChannelIndex);
        m_bPlay.store(bPlay);
    }
    int32_t GetSoundDeviceID() const { return m_iSoundDeviceID.load(); }
    int32_t GetDeviceID() const { return m_iDeviceID.load(); }
    int32_t GetChannelIndex() const { return m_iChannelIndex.load(); }
    bool IsPlaying() const { return m_bPlay.load(); }

private:
    std::atomic<int32_t> m_iSoundDeviceID;
    std::atomic<int32_t> m_iDeviceID{0};
    std::atomic<int32_t> m_iChannelIndex{-1};
    std::atomic<bool> m_bPlay{false};
};

} // namespace tvx
