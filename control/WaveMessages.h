// The thread messages by which a sound device tells the thread of its owner what happened (the
// numbers the platform gives them), and the posting of a device notice as one of them.
//
// Threads: PostAudioNotice runs on the device's thread; the owner's thread gets the message.
#pragma once

#include <cstdint>
#include <memory>

#include "desktop/audio/AudioDeviceInterfaces.h"
#include "desktop/ui/MessageQueue.h"

namespace tvx
{

constexpr uint32_t MM_WOM_CLOSE = 0x3BC;
constexpr uint32_t MM_WOM_DONE = 0x3BD;
constexpr uint32_t MM_WIM_CLOSE = 0x3BF;
constexpr uint32_t MM_WIM_DATA = 0x3C0;

// First parameter the stream, second the buffer (none for a close).
inline bool PostAudioNotice(CMessageQueue& Queue, bool bOutput, CAudioStream* pStream, EAudioNotice eNotice,
                            SAudioBuffer* pBuffer)
{
    const uint32_t uiMessage =
        eNotice == eanClose ? (bOutput ? MM_WOM_CLOSE : MM_WIM_CLOSE) : (bOutput ? MM_WOM_DONE : MM_WIM_DATA);
    return Queue.Post(
        SMessage{0, uiMessage, reinterpret_cast<uintptr_t>(pStream), reinterpret_cast<uintptr_t>(pBuffer)});
}

} // namespace tvx
