// The player library's media stream player over libavcodec and libswscale (see
// MediaStreamPlayerInterfaces.h for the contract). Decoding and scaling run on the feeding thread;
// the player's own thread only chooses when the next queued picture becomes current.
//
// Threads: two locks. m_DecodeLock serialises the decoder (Feed, SetCodec, Flush, Close); m_Lock
// guards everything else and is never held while decoding, so the user-interface thread waits at
// most for a queue operation. Order: m_DecodeLock before m_Lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/player/MediaStreamPlayerInterfaces.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace tvx
{

class CMediaStreamPlayer : public IMediaStreamPlayer
{
public:
    // Starts the player's thread; false when it or the decoder's buffers cannot be made.
    bool Initialize();

    bool Feed(const uint8_t* pFrame, int32_t iSize, uint32_t uiFlags, uint64_t ui64Time) override;
    void SetFrameRate(double dFramesPerSecond) override;
    bool SetCodec(int32_t iReserved, const char* szCodecName) override;
    bool AttachToWindow(uintptr_t hWnd, int32_t iLeft, int32_t iTop, int32_t iRight,
                        int32_t iBottom) override;
    bool Start() override;
    void Stop() override;
    double GetLevel() override;
    void Pause() override;
    void Flush() override;
    void Close() override;
    void Resume() override;
    void SetOption(int32_t iValue) override;
    bool SaveImage(const wchar_t* wszFileName) override;
    uint64_t GetShownFrameTime() override;
    bool PaintWindow(CWindow& Window, uint64_t* pui64Time = nullptr) override;
    SMediaStreamPlayerCounters GetCounters() override;

protected:
    CMediaStreamPlayer() = default;
    ~CMediaStreamPlayer() override;

private:
    struct SPicture
    {
        std::vector<uint8_t> m_Rgb; // 3 bytes a pixel, rows of m_iWidth pixels
        int32_t m_iWidth = 0;
        int32_t m_iHeight = 0;
        uint64_t m_ui64Time = 0;
    };

    // Under m_DecodeLock.
    void CloseDecoder();
    bool DecodePacket(uint64_t ui64Time);
    bool TakeDecodedPicture(uint64_t ui64Time);
    void CountDecoderError();
    // Under m_Lock.
    std::unique_ptr<SPicture> TakeSpareBuffer();
    uint64_t GetQueuedBytes() const;
    void DropQueued();

    void PresentLoop();

    std::mutex m_DecodeLock;
    AVCodecContext* m_pContext = nullptr;
    AVFrame* m_pFrame = nullptr;
    AVPacket* m_pPacket = nullptr;
    SwsContext* m_pScaler = nullptr;
    std::vector<uint8_t> m_Input; // the fed frame with the decoder's zeroed padding
    bool m_bNeedKeyFrame = true;
    bool m_bClosed = false;

    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::deque<std::unique_ptr<SPicture>> m_Queue;
    std::vector<std::unique_ptr<SPicture>> m_Spare;
    std::unique_ptr<SPicture> m_pShown;
    uintptr_t m_hWnd = 0;
    int32_t m_iLeft = 0;
    int32_t m_iTop = 0;
    int32_t m_iWidth = 0;
    int32_t m_iHeight = 0;
    double m_dFrameRate = 0.0;
    bool m_bLive = false;
    bool m_bStarted = false;
    bool m_bPaused = false;
    bool m_bPaintPending = false;
    bool m_bEnding = false;
    SMediaStreamPlayerCounters m_Counters;
    std::thread m_Presenter;
};

} // namespace tvx
