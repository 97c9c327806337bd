// IActiveMediaControl: what the live video path and the playback thread ask of the control: to
// attach the shared video player to the control's window at its client rectangle.
//
// Contract: AttachPlayerToWindow clears the control's fit-player flag and answers the player's
// AttachToWindow result (false when there is no player or no window).
//
// Threads: the polling thread and the playback thread.
#pragma once

namespace tvx
{

class IActiveMediaControl
{
public:
    virtual bool AttachPlayerToWindow() = 0;

protected:
    virtual ~IActiveMediaControl() = default;
};

} // namespace tvx
