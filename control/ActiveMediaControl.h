// IActiveMediaControl: what the live video path and the playback thread ask of the control: to
// attach the shared video player to the control's window at its client rectangle, and to take the
// player back for live display once the playback thread let go of it.
//
// Contract: AttachPlayerToWindow clears the control's fit-player flag and answers the player's
// AttachToWindow result (false when there is no player or no window). TakeOverPlayer is called by
// the playback thread after the pause that a return to live mode asked of it; the live path then
// flushes and resumes the player with its next frame.
//
// Threads: the polling thread and the playback thread.
#pragma once

namespace tvx
{

class IActiveMediaControl
{
public:
    virtual bool AttachPlayerToWindow() = 0;
    virtual void TakeOverPlayer() = 0;

protected:
    virtual ~IActiveMediaControl() = default;
};

} // namespace tvx
