// The media stream player of the player library as the control and its playback thread use it:
// it takes complete encoded video frames, decodes them and shows them in a window's off-screen
// surface at the rectangle it was attached to.
//
// Contract: a player is made by CreateMediaStreamPlayer with count 0 (the caller takes the first
// reference). SetCodec names the codec ("H264" or "HEVC"; the names are compared without regard to
// case); Feed decodes one frame at once on the caller's thread and queues the picture, scaled to
// the attached rectangle's size (the decoded size while none is attached). While started and not
// paused the player's own thread shows the queued pictures in order: at once, or one every
// 1/frame-rate seconds once SetFrameRate gave a rate above 0. Showing a picture makes it current
// and posts WM_PAINT to the window; the window's owner draws it with PaintWindow. The next picture
// waits until the current one was painted (or its window is gone), so a window paints every frame
// in order and a busy window slows the showing down rather than missing pictures. At most MAX_QUEUED_FRAMES
// pictures (and MAX_QUEUED_BYTES) wait; GetLevel is the fill of that queue from 0 to 1. When the queue is
// full a player given SetOption(1) (live display) drops its oldest waiting picture, any other drops the new
// one; either is counted.
//
// Outside data: a frame is copied into a padded buffer before decoding, so the decoder never reads
// beyond the caller's bytes; a frame larger than MAX_FRAME_SIZE, a decoding error, or a picture
// the decoder marks as damaged is refused and counted, and nothing is shown again until a key
// frame decodes cleanly. Pictures larger than MAX_PICTURE_PIXELS are refused by the decoder.
//
// Threads: every operation may be called from any thread, also at the same time from several
// (the live path, the playback thread and the user-interface thread share one player): the player
// locks itself. PaintWindow runs on the window's thread.
#pragma once

#include <cstdint>

#include "foundation/Sticky.h"

namespace tvx
{

class CWindow;

// What a player has done since it was made, for hosts that report and for tests.
struct SMediaStreamPlayerCounters
{
    uint64_t m_uiFramesFed = 0;
    uint64_t m_uiPicturesDecoded = 0;
    uint64_t m_uiPicturesShown = 0;
    uint64_t m_uiPicturesPainted = 0;
    uint64_t m_uiPicturesDropped = 0;
    uint64_t m_uiDecoderErrors = 0;
};

class IMediaStreamPlayer : public virtual ISticky
{
public:
    static constexpr int32_t MAX_FRAME_SIZE = 32 * 1024 * 1024;
    static constexpr int64_t MAX_PICTURE_PIXELS = 4096 * 4096;
    static constexpr int32_t MAX_QUEUED_FRAMES = 16;
    static constexpr uint64_t MAX_QUEUED_BYTES = 96 * 1024 * 1024;
    // How often a player waiting for a paint looks whether its window still exists.
    static constexpr uint32_t PAINT_CHECK_INTERVAL_MS = 200;

    // One complete encoded frame; false when it was not decoded into a picture (no codec, closed,
    // too large, a decoding error, or the decoder still waits for more) or the picture was dropped.
    virtual bool Feed(const uint8_t* pFrame, int32_t iSize, uint32_t uiFlags, uint64_t ui64Time) = 0;
    virtual void SetFrameRate(double dFramesPerSecond) = 0;
    // iReserved is 0; false for a codec the player does not decode (the player then has none).
    virtual bool SetCodec(int32_t iReserved, const char* szCodecName) = 0;
    // Where to draw: the window's handle and the client rectangle; false for an empty rectangle.
    virtual bool AttachToWindow(uintptr_t hWnd, int32_t iLeft, int32_t iTop, int32_t iRight,
                                int32_t iBottom) = 0;
    virtual bool Start() = 0;
    // Ends showing; queued pictures are dropped.
    virtual void Stop() = 0;
    virtual double GetLevel() = 0;
    virtual void Pause() = 0;
    // Drops the queued pictures and the decoder's state; the next shown picture is a key frame's.
    virtual void Flush() = 0;
    // Releases the window and the decoder; afterwards Feed fails. Called before the last release.
    virtual void Close() = 0;
    virtual void Resume() = 0;
    // 1: live display (a full queue drops its oldest picture); 0: the default.
    virtual void SetOption(int32_t iValue) = 0;
    // Writes the current picture as a PNG file (UTF-8 file name on this platform); false when no
    // picture has been shown or the file cannot be written.
    virtual bool SaveImage(const wchar_t* wszFileName) = 0;
    // The time stamp the current picture was fed with; 0 before the first.
    virtual uint64_t GetShownFrameTime() = 0;

    // The stand-in's own operations.
    // Draws the current picture into the window's surface when the player is attached to it;
    // true when it drew, with the picture's time stamp in *pui64Time when given. On the window's
    // thread, from its WM_PAINT.
    virtual bool PaintWindow(CWindow& Window, uint64_t* pui64Time = nullptr) = 0;
    virtual SMediaStreamPlayerCounters GetCounters() = 0;

protected:
    ~IMediaStreamPlayer() override = default;
};

// Prepares the library once per process (quietens the decoder's own messages); any number of calls.
bool Init();
// A new player with count 0, or none when it cannot be made.
IMediaStreamPlayer* CreateMediaStreamPlayer();

} // namespace tvx
