// CSharedVideoPlayer: the control's video player field, which the live path (polling thread), the
// playback thread and the user-interface thread all read and the first two may fill.
//
// Contract: Get hands out a reference of the caller's own, so a player stays alive for the call
// even when another thread takes it out of the field meanwhile. SetIfNone installs a player only
// when the field is empty and answers the player the field holds afterwards, so two threads that
// create one at the same time end up sharing the first. Take empties the field and hands over its
// reference.
//
// Threads: any thread; the field's own lock is held only to copy the pointer.
#pragma once

#include <mutex>

#include "desktop/player/MediaStreamPlayerInterfaces.h"
#include "foundation/StickyPtr.h"

namespace tvx
{

class CSharedVideoPlayer
{
public:
    CStickyPtr<IMediaStreamPlayer> Get() const
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        return m_Player;
    }
    CStickyPtr<IMediaStreamPlayer> SetIfNone(IMediaStreamPlayer* pPlayer)
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        if (!m_Player)
            m_Player = pPlayer;
        return m_Player;
    }
    CStickyPtr<IMediaStreamPlayer> Take()
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        return std::move(m_Player);
    }

private:
    mutable std::mutex m_Lock;
    CStickyPtr<IMediaStreamPlayer> m_Player;
};

} // namespace tvx
