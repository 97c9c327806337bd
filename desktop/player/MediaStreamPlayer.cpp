/*
 * Decodes H.264 or HEVC frames, scales them to RGB and shows them in a window at a steady pace.
 * Feed decodes on the caller's thread and TakeDecodedPicture puts the pictures in m_Queue; the
 * PresentLoop thread moves them one by one to m_pShown and posts WM_PAINT, and PaintWindow copies
 * the shown picture to the window's surface. Feed needs a successful SetCodec first, and pictures
 * wait in the queue until Start. m_DecodeLock covers the codec and m_Lock the queue, shown
 * picture, window and counters; where both are needed, m_DecodeLock is taken first.
 */
#include "desktop/player/MediaStreamPlayer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <strings.h>

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "desktop/ui/Window.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/Utf8.h"

namespace tvx
{

namespace
{

// Spare picture buffers kept for reuse, so that a steady stream allocates nothing per frame.
constexpr size_t MAX_SPARE_PICTURES = 4;

struct SCodecName
{
    const char* m_szName;
    AVCodecID m_eCodec;
};

// SetCodec compares these names without regard to case, so "h264" matches too.
constexpr SCodecName VideoCodecs[] = {{"H264", AV_CODEC_ID_H264}, {"HEVC", AV_CODEC_ID_HEVC}};

// Encodes one RGB picture as PNG with libavcodec's encoder; empty on failure.
std::vector<uint8_t> EncodePng(const std::vector<uint8_t>& Rgb, int32_t iWidth, int32_t iHeight)
{
    std::vector<uint8_t> Result;
    const AVCodec* pCodec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (pCodec == nullptr)
        return Result;
    AVCodecContext* pContext = avcodec_alloc_context3(pCodec);
    AVFrame* pFrame = av_frame_alloc();
    AVPacket* pPacket = av_packet_alloc();
    if (pContext != nullptr && pFrame != nullptr && pPacket != nullptr)
    {
        pContext->width = iWidth;
        pContext->height = iHeight;
        pContext->pix_fmt = AV_PIX_FMT_RGB24;
        // A still picture has no timing, but libavcodec won't open a video encoder without a time
        // base.
        pContext->time_base = AVRational{1, 1};
        pFrame->format = AV_PIX_FMT_RGB24;
        pFrame->width = iWidth;
        pFrame->height = iHeight;
        // av_frame_get_buffer sizes its memory from the format, width and height, so these are set
        // before it is called.
        if (avcodec_open2(pContext, pCodec, nullptr) >= 0 && av_frame_get_buffer(pFrame, 0) >= 0)
        {
            const size_t uRow = static_cast<size_t>(iWidth) * 3;
            // Copied row by row because libavcodec may pad its rows: a picture 100 wide has 300
            // bytes a row in Rgb, while linesize can be larger.
            for (int32_t y = 0; y < iHeight; ++y)
                std::memcpy(pFrame->data[0] + static_cast<ptrdiff_t>(y) * pFrame->linesize[0],
                            Rgb.data() + static_cast<size_t>(y) * uRow, uRow);
            if (avcodec_send_frame(pContext, pFrame) >= 0 && avcodec_receive_packet(pContext, pPacket) >= 0)
                Result.assign(pPacket->data, pPacket->data + pPacket->size);
        }
    }
    av_packet_free(&pPacket);
    av_frame_free(&pFrame);
    avcodec_free_context(&pContext);
    return Result;
}

} // namespace

bool Init()
{
    static std::once_flag Once;
    // Damaged outside data is counted by the player; the decoder's own complaints would only
    // flood the host's standard error.
    std::call_once(Once, [] { av_log_set_level(AV_LOG_FATAL); });
    return true;
}

IMediaStreamPlayer* CreateMediaStreamPlayer()
{
    auto* pPlayer = new AutoDeleteThreadObjectImpl<CMediaStreamPlayer>();
    if (!pPlayer->Initialize())
    {
        // Raises the fresh object's count and drops it again, which deletes the object.
        pPlayer->AddRef();
        pPlayer->Release();
        return nullptr;
    }
    return pPlayer;
}

bool CMediaStreamPlayer::Initialize()
{
    m_pFrame = av_frame_alloc();
    m_pPacket = av_packet_alloc();
    if (m_pFrame == nullptr || m_pPacket == nullptr)
        return false;
    // Started last, so a failed Initialize leaves no thread behind; the destructor checks joinable
    // for that case.
    m_Presenter = std::thread([this] { PresentLoop(); });
    return true;
}

CMediaStreamPlayer::~CMediaStreamPlayer()
{
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        // Set under m_Lock so that the presenter can't miss it between testing m_bEnding and going
        // to sleep.
        m_bEnding = true;
    }
    m_Changed.notify_all();
    // The presenter uses the queue, the lock and the condition variable, so it must have ended
    // before any member is destroyed.
    if (m_Presenter.joinable())
        m_Presenter.join();
    CloseDecoder();
    av_frame_free(&m_pFrame);
    av_packet_free(&m_pPacket);
}

void CMediaStreamPlayer::CloseDecoder()
{
    // Callers hold m_DecodeLock, apart from the destructor. avcodec_free_context clears the
    // pointer it is given, but sws_freeContext doesn't, and a stale m_pScaler would go into the
    // next sws_getCachedContext.
    avcodec_free_context(&m_pContext);
    sws_freeContext(m_pScaler);
    m_pScaler = nullptr;
}

bool CMediaStreamPlayer::SetCodec(int32_t, const char* szCodecName)
{
    std::lock_guard<std::mutex> Decode(m_DecodeLock);
    // The old decoder goes first, so after any failure below the player has none and Feed returns
    // false until a later SetCodec succeeds. Pictures already queued are kept and still shown.
    CloseDecoder();
    if (m_bClosed || szCodecName == nullptr)
        return false;
    const SCodecName* pName = std::find_if(std::begin(VideoCodecs), std::end(VideoCodecs),
                                           [szCodecName](const SCodecName& Name)
                                           { return ::strcasecmp(Name.m_szName, szCodecName) == 0; });
    if (pName == std::end(VideoCodecs))
        return false;
    const AVCodec* pCodec = avcodec_find_decoder(pName->m_eCodec);
    if (pCodec == nullptr)
        return false;
    m_pContext = avcodec_alloc_context3(pCodec);
    if (m_pContext == nullptr)
        return false;
    // Frame threading would hold pictures back by several frames; with one thread each packet is
    // decoded within its own Feed call.
    m_pContext->thread_count = 1;
    m_pContext->max_pixels = MAX_PICTURE_PIXELS;
    // Damaged input fails its packet instead of being concealed, so it is counted and skipped.
    m_pContext->err_recognition = AV_EF_EXPLODE;
    if (avcodec_open2(m_pContext, pCodec, nullptr) < 0)
    {
        CloseDecoder();
        return false;
    }
    // A new decoder has no reference pictures, so showing starts at a key picture.
    m_bNeedKeyFrame = true;
    return true;
}

bool CMediaStreamPlayer::Feed(const uint8_t* pFrame, int32_t iSize, uint32_t, uint64_t ui64Time)
{
    std::lock_guard<std::mutex> Decode(m_DecodeLock);
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        // Counts every call, including those refused below. The inner scope gives m_Lock back
        // before CountDecoderError takes it again, as std::mutex can't be locked twice by one
        // thread.
        ++m_Counters.m_uiFramesFed;
    }
    if (m_bClosed || m_pContext == nullptr)
        return false;
    if (pFrame == nullptr || iSize <= 0 || iSize > MAX_FRAME_SIZE)
    {
        CountDecoderError();
        return false;
    }
    // The decoder may read a little past the end of its input: it gets a copy with zeroed padding.
    const size_t uSize = static_cast<size_t>(iSize);
    m_Input.resize(uSize + AV_INPUT_BUFFER_PADDING_SIZE);
    std::memcpy(m_Input.data(), pFrame, uSize);
    std::memset(m_Input.data() + uSize, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    m_pPacket->data = m_Input.data();
    m_pPacket->size = iSize;
    // The time rides with the packet through any reordering of the decoder.
    m_pPacket->pts = static_cast<int64_t>(ui64Time);
    m_pPacket->dts = AV_NOPTS_VALUE;
    // True means that at least one picture was queued. False isn't always an error: the decoder
    // may be holding the picture for reordering, or the queue may be full.
    return DecodePacket(ui64Time);
}

bool CMediaStreamPlayer::DecodePacket(uint64_t ui64Time)
{
    if (avcodec_send_packet(m_pContext, m_pPacket) < 0)
    {
        CountDecoderError();
        return false;
    }
    bool bQueued = false;
    for (;;)
    {
        // Taking pictures until EAGAIN keeps the decoder ready for the next packet. With
        // reordering, packets timed 0, 120 and 40 come out as pictures timed 0, 40 and 120, each
        // with its own pts.
        const int iResult = avcodec_receive_frame(m_pContext, m_pFrame);
        if (iResult == AVERROR(EAGAIN) || iResult == AVERROR_EOF)
            break;
        if (iResult < 0)
        {
            CountDecoderError();
            // Pictures queued earlier in this loop still count, so the call can return true after
            // an error.
            break;
        }
        const uint64_t ui64PictureTime =
            m_pFrame->pts == AV_NOPTS_VALUE ? ui64Time : static_cast<uint64_t>(m_pFrame->pts);
        bQueued |= TakeDecodedPicture(ui64PictureTime);
        av_frame_unref(m_pFrame);
    }
    return bQueued;
}

void CMediaStreamPlayer::CountDecoderError()
{
    // m_bNeedKeyFrame belongs to m_DecodeLock, which callers hold. They must not hold m_Lock,
    // because it is taken here.
    m_bNeedKeyFrame = true;
    std::lock_guard<std::mutex> Guard(m_Lock);
    ++m_Counters.m_uiDecoderErrors;
}

bool CMediaStreamPlayer::TakeDecodedPicture(uint64_t ui64Time)
{
    if ((m_pFrame->flags & AV_FRAME_FLAG_CORRUPT) != 0 || m_pFrame->decode_error_flags != 0 ||
        m_pFrame->width <= 0 || m_pFrame->height <= 0)
    {
        CountDecoderError();
        return false;
    }
    if (m_bNeedKeyFrame)
    {
        // Pictures that refer to what a damaged or flushed stream lost would show garbage.
        if (m_pFrame->key_frame == 0)
            return false;
        m_bNeedKeyFrame = false;
    }

    std::unique_ptr<SPicture> pPicture;
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        ++m_Counters.m_uiPicturesDecoded;
        pPicture = TakeSpareBuffer();
        // Scaled to the attached rectangle without keeping the aspect ratio: with 640 x 360
        // attached, a 1920 x 1080 frame becomes 640 x 360, or 691200 bytes. With no rectangle yet
        // it keeps its own size. The size is read under m_Lock because AttachToWindow may change
        // it from another thread.
        pPicture->m_iWidth = m_iWidth > 0 ? m_iWidth : m_pFrame->width;
        pPicture->m_iHeight = m_iHeight > 0 ? m_iHeight : m_pFrame->height;
    }
    pPicture->m_ui64Time = ui64Time;
    pPicture->m_Rgb.resize(static_cast<size_t>(pPicture->m_iWidth) *
                           static_cast<size_t>(pPicture->m_iHeight) * 3);
    // Returns the same scaler while sizes and format stay the same, and otherwise frees it and
    // makes a new one, so the result must replace m_pScaler even when it is null. The scaling runs
    // outside m_Lock so that presenting and painting don't wait for it; until it is queued, the
    // picture belongs to this call alone.
    m_pScaler = sws_getCachedContext(
        m_pScaler, m_pFrame->width, m_pFrame->height, static_cast<AVPixelFormat>(m_pFrame->format),
        pPicture->m_iWidth, pPicture->m_iHeight, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    bool bScaled = false;
    if (m_pScaler != nullptr)
    {
        uint8_t* apTarget[4] = {pPicture->m_Rgb.data(), nullptr, nullptr, nullptr};
        const int aiStrides[4] = {pPicture->m_iWidth * 3, 0, 0, 0};
        // sws_scale returns the number of rows written; anything but the full height counts as a
        // failure.
        bScaled = sws_scale(m_pScaler, m_pFrame->data, m_pFrame->linesize, 0, m_pFrame->height, apTarget,
                            aiStrides) == pPicture->m_iHeight;
    }

    std::lock_guard<std::mutex> Guard(m_Lock);
    if (!bScaled)
    {
        // Raised directly because m_Lock is already held, and CountDecoderError would try to lock
        // it again.
        ++m_Counters.m_uiDecoderErrors;
        m_Spare.push_back(std::move(pPicture));
        return false;
    }
    const uint64_t uiBytes = pPicture->m_Rgb.size();
    // The byte limit applies only when something is already waiting, so a single picture larger
    // than MAX_QUEUED_BYTES can still get through an empty queue.
    const bool bFull = static_cast<int32_t>(m_Queue.size()) >= MAX_QUEUED_FRAMES ||
                       (!m_Queue.empty() && GetQueuedBytes() + uiBytes > MAX_QUEUED_BYTES);
    if (bFull && !m_bLive)
    {
        // Outside live mode the waiting pictures keep their place and the new one is lost. The
        // caller can watch GetLevel to feed more slowly before this happens.
        ++m_Counters.m_uiPicturesDropped;
        if (m_Spare.size() < MAX_SPARE_PICTURES)
            m_Spare.push_back(std::move(pPicture));
        return false;
    }
    // Live display keeps the newest pictures: the oldest waiting ones make room.
    while (!m_Queue.empty() && (static_cast<int32_t>(m_Queue.size()) >= MAX_QUEUED_FRAMES ||
                                GetQueuedBytes() + uiBytes > MAX_QUEUED_BYTES))
    {
        ++m_Counters.m_uiPicturesDropped;
        m_Queue.pop_front();
    }
    m_Queue.push_back(std::move(pPicture));
    m_Changed.notify_all();
    return true;
}

std::unique_ptr<CMediaStreamPlayer::SPicture> CMediaStreamPlayer::TakeSpareBuffer()
{
    if (m_Spare.empty())
        return std::make_unique<SPicture>();
    // Call with m_Lock held. A reused picture still has its old size, time and pixels, so the
    // caller must set them all; its pixel memory is what saves the allocation.
    std::unique_ptr<SPicture> pPicture = std::move(m_Spare.back());
    m_Spare.pop_back();
    return pPicture;
}

uint64_t CMediaStreamPlayer::GetQueuedBytes() const
{
    // Call with m_Lock held. The sum is made anew each time, which stays cheap as
    // MAX_QUEUED_FRAMES bounds the queue.
    uint64_t uiBytes = 0;
    for (const auto& pPicture : m_Queue)
        uiBytes += pPicture->m_Rgb.size();
    return uiBytes;
}

void CMediaStreamPlayer::DropQueued()
{
    // Call with m_Lock held. m_pShown stays, so the window can still repaint its last picture, and
    // pictures discarded here don't count as dropped.
    while (!m_Queue.empty())
    {
        if (m_Spare.size() < MAX_SPARE_PICTURES)
            m_Spare.push_back(std::move(m_Queue.front()));
        m_Queue.pop_front();
    }
    m_Changed.notify_all();
}

void CMediaStreamPlayer::PresentLoop()
{
    using Clock = std::chrono::steady_clock;
    // m_Lock is held all the time except during the waits. Each wake-up goes back to the top and
    // tests everything again, so a spurious or unrelated notification does no harm.
    std::unique_lock<std::mutex> Lock(m_Lock);
    // Already due, so the first picture is shown without delay.
    Clock::time_point Due = Clock::now();
    Clock::time_point PaintPosted = Due;
    while (!m_bEnding)
    {
        if (!m_bStarted || m_bPaused || m_Queue.empty())
        {
            m_Changed.wait(Lock);
            continue;
        }
        const Clock::time_point Now = Clock::now();
        // The next picture isn't shown until PaintWindow has painted the last one, so a slow
        // window slows the stream and isn't flooded with paint messages.
        if (m_bPaintPending)
        {
            // A paint posted to a window destroyed before it painted never comes: such a window
            // must not hold the stream. A live but busy window does, which is the pace it keeps.
            const Clock::time_point Look = PaintPosted + std::chrono::milliseconds(PAINT_CHECK_INTERVAL_MS);
            if (Now < Look)
            {
                m_Changed.wait_until(Lock, Look);
                continue;
            }
            if (CWindow::FromHandle(m_hWnd) != nullptr)
            {
                // The window still exists, so it is given another full interval before the next
                // look.
                PaintPosted = Now;
                continue;
            }
            m_bPaintPending = false;
        }
        const bool bPaced = m_dFrameRate > 0.0;
        if (bPaced && Now < Due)
        {
            // A notification can end this wait early; the loop then tests the time again and
            // sleeps for the rest.
            m_Changed.wait_until(Lock, Due);
            continue;
        }
        // PaintWindow reads m_pShown under the same lock, so nobody is using this buffer when it
        // is recycled. With enough spares, the move below simply frees the old picture.
        if (m_pShown && m_Spare.size() < MAX_SPARE_PICTURES)
            m_Spare.push_back(std::move(m_pShown));
        m_pShown = std::move(m_Queue.front());
        m_Queue.pop_front();
        ++m_Counters.m_uiPicturesShown;
        if (m_hWnd != 0)
        {
            // If the message can't be posted, nothing is pending and the stream moves on. Without
            // a window, pictures advance at the frame rate alone.
            m_bPaintPending = CWindow::PostMessage(m_hWnd, WM_PAINT, 0, 0);
            PaintPosted = Now;
        }
        if (bPaced)
        {
            const auto Period = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(1.0 / m_dFrameRate));
            // A late picture does not make the next ones hurry to catch up.
            Due = std::max(Due + Period, Now);
        }
        else
            Due = Now;
        m_Changed.notify_all();
    }
}

bool CMediaStreamPlayer::PaintWindow(CWindow& Window, uint64_t* pui64Time)
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    // A window other than the attached one gets nothing from this player, and after Close m_hWnd
    // is 0, so every window is refused.
    if (m_hWnd == 0 || Window.GetHandle() != m_hWnd || !m_pShown)
        return false;
    const SPicture& Picture = *m_pShown;
    const int32_t iSurfaceWidth = Window.GetRect().GetWidth();
    const int32_t iSurfaceHeight = Window.GetRect().GetHeight();
    std::vector<uint8_t>& Surface = Window.GetSurface();
    // Columns are clipped to the surface. With m_iLeft = -10, a picture 100 wide and a surface 50
    // wide, iFirst is 10 and iLast is min(100, 60) = 60, so picture columns 10 to 59 land on
    // surface columns 0 to 49. A picture wholly outside gives iFirst >= iLast and copies nothing.
    const int32_t iFirst = std::max(0, -m_iLeft);
    const int32_t iLast = std::min(Picture.m_iWidth, iSurfaceWidth - m_iLeft);
    for (int32_t y = 0; y < Picture.m_iHeight && iFirst < iLast; ++y)
    {
        const int32_t iTargetY = m_iTop + y;
        if (iTargetY < 0 || iTargetY >= iSurfaceHeight)
            continue;
        std::memcpy(Surface.data() + (static_cast<size_t>(iTargetY) * static_cast<size_t>(iSurfaceWidth) +
                                      static_cast<size_t>(m_iLeft + iFirst)) *
                                         3,
                    Picture.m_Rgb.data() + (static_cast<size_t>(y) * static_cast<size_t>(Picture.m_iWidth) +
                                            static_cast<size_t>(iFirst)) *
                                               3,
                    static_cast<size_t>(iLast - iFirst) * 3);
    }
    if (pui64Time != nullptr)
        *pui64Time = Picture.m_ui64Time;
    // Lets PresentLoop go on to the next picture. Repaints of the same picture come here with
    // nothing pending and aren't counted again.
    if (m_bPaintPending)
    {
        m_bPaintPending = false;
        ++m_Counters.m_uiPicturesPainted;
        m_Changed.notify_all();
    }
    return true;
}

bool CMediaStreamPlayer::AttachToWindow(uintptr_t hWnd, int32_t iLeft, int32_t iTop, int32_t iRight,
                                        int32_t iBottom)
{
    const SRect Rect{iLeft, iTop, iRight, iBottom};
    // The limit on each side also bounds the size of the scaled pictures, since TakeDecodedPicture
    // uses these values.
    const int32_t iWidth = std::min(Rect.GetWidth(), CWindow::MAX_SIDE);
    const int32_t iHeight = std::min(Rect.GetHeight(), CWindow::MAX_SIDE);
    if (hWnd == 0 || iWidth <= 0 || iHeight <= 0)
        return false;
    std::lock_guard<std::mutex> Guard(m_Lock);
    if (m_bClosed)
        return false;
    // The paint posted to the previous window no longer matters, and waiting for it would hold up
    // the new one.
    if (hWnd != m_hWnd)
        m_bPaintPending = false;
    m_hWnd = hWnd;
    m_iLeft = iLeft;
    m_iTop = iTop;
    // Only pictures decoded from now on get the new size; those already queued keep theirs and are
    // drawn at the new position.
    m_iWidth = iWidth;
    m_iHeight = iHeight;
    m_Changed.notify_all();
    return true;
}

bool CMediaStreamPlayer::Start()
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    if (m_bClosed)
        return false;
    m_bStarted = true;
    // Starting also ends a pause, so no Resume is needed after it.
    m_bPaused = false;
    m_Changed.notify_all();
    return true;
}

void CMediaStreamPlayer::Stop()
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    // Only presenting stops. Feed still decodes and queues pictures, which then wait for the next
    // Start.
    m_bStarted = false;
    DropQueued();
}

void CMediaStreamPlayer::Pause()
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    // The queue keeps filling during a pause, up to its limits; the picture on show stays.
    m_bPaused = true;
    m_Changed.notify_all();
}

void CMediaStreamPlayer::Resume()
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    m_bPaused = false;
    m_Changed.notify_all();
}

void CMediaStreamPlayer::Flush()
{
    std::lock_guard<std::mutex> Decode(m_DecodeLock);
    // Discards the decoder's reference pictures and those it held for reordering, which is why the
    // next picture shown must be a key picture.
    if (m_pContext != nullptr)
        avcodec_flush_buffers(m_pContext);
    m_bNeedKeyFrame = true;
    std::lock_guard<std::mutex> Guard(m_Lock);
    DropQueued();
}

void CMediaStreamPlayer::Close()
{
    // Waits for a Feed in progress, so the decoder isn't freed while in use.
    std::lock_guard<std::mutex> Decode(m_DecodeLock);
    CloseDecoder();
    // Written under both locks, so a reader under either sees it.
    std::lock_guard<std::mutex> Guard(m_Lock);
    // Nothing here clears this again: SetCodec, Feed, AttachToWindow and Start refuse from now on.
    // The shown picture stays, so SaveImage and GetShownFrameTime still work.
    m_bClosed = true;
    m_bStarted = false;
    m_hWnd = 0;
    m_bPaintPending = false;
    DropQueued();
}

void CMediaStreamPlayer::SetFrameRate(double dFramesPerSecond)
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    // Rates beyond what any camera gives would only make the pacing meaningless.
    m_dFrameRate = dFramesPerSecond > 0.0 && dFramesPerSecond <= 1000.0 ? dFramesPerSecond : 0.0;
    m_Changed.notify_all();
}

void CMediaStreamPlayer::SetOption(int32_t iValue)
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    // Any value but 1 turns live mode off. The mode matters only when a picture meets a full
    // queue.
    m_bLive = iValue == 1;
}

double CMediaStreamPlayer::GetLevel()
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    const double dByCount = static_cast<double>(m_Queue.size()) / MAX_QUEUED_FRAMES;
    const double dByBytes = static_cast<double>(GetQueuedBytes()) / static_cast<double>(MAX_QUEUED_BYTES);
    // The fuller of the two limits decides. The cap is needed because a single oversized picture
    // can exceed the byte limit.
    return std::min(1.0, std::max(dByCount, dByBytes));
}

uint64_t CMediaStreamPlayer::GetShownFrameTime()
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    // A result of 0 can mean that nothing has been shown or that the picture's own time is 0.
    return m_pShown ? m_pShown->m_ui64Time : 0;
}

SMediaStreamPlayerCounters CMediaStreamPlayer::GetCounters()
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    return m_Counters;
}

bool CMediaStreamPlayer::SaveImage(const wchar_t* wszFileName)
{
    if (wszFileName == nullptr || *wszFileName == L'\0')
        return false;
    std::vector<uint8_t> Rgb;
    int32_t iWidth;
    int32_t iHeight;
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        if (!m_pShown)
            return false;
        // The pixels are copied so that encoding and file writing run without m_Lock and don't
        // stall the display. The image has the size scaled for the window, not that of the stream.
        Rgb = m_pShown->m_Rgb;
        iWidth = m_pShown->m_iWidth;
        iHeight = m_pShown->m_iHeight;
    }
    const std::vector<uint8_t> Png = EncodePng(Rgb, iWidth, iHeight);
    if (Png.empty())
        return false;
    FILE* pFile = std::fopen(WideToUtf8(std::wstring(wszFileName)).c_str(), "wb");
    if (pFile == nullptr)
        return false;
    const bool bWritten = std::fwrite(Png.data(), 1, Png.size(), pFile) == Png.size();
    // fclose comes first so that the file is closed even after a short write. Its result counts
    // too, because buffered data may fail to reach the disk only then.
    return std::fclose(pFile) == 0 && bWritten;
}

} // namespace tvx
