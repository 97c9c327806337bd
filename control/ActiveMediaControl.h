// IActiveMediaControl: the control as the playback thread and the live video path see it: the one
// operation that attaches the control's video player to the control's window.
//
// Contract: AttachPlayerToWindow clears the control's fit-player flag and attaches the player of
// the control's video player field at the window's client rectangle; it answers the player's
// result (false when there is no player or no window).
//
// Threads: any thread that uses the shared player.
#pragma once

namespace tvx
{

class IActiveMediaControl
{
public:
    virtual bool AttachPlayerToWindow() = 0;

protected:
    ~IActiveMediaControl() = default;
};

} // namespace tvx
