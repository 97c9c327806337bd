// CGuestMonitorChannel: one guest viewer (an RTSP, RTMP or HTTP-FLV client) as the web front end
// serves it: the device and channels it watches, its connection context, its RTP senders and
// client ports, its clocks and frame timing, the two 1 MiB send buffers through which its media
// leaves, and its sending statistics.
//
// Contract: made only as AutoDeleteThreadObjectImpl<CGuestMonitorChannel> (count 0); the
// registry gives it its guest identifier. The packet send buffer holds blocks of a 16-byte head
// (two values of the caller, the payload size, one unused word) and the payload; a payload larger
// than 1 MiB minus the head, or negative, is refused without counting a failure. From the fourth
// failed reservation in a row on, each failure empties the packet send buffer and tries once more.
// The output buffer holds bytes for the connection; FlushSendBuffer moves them in pieces no larger
// than what the connection takes at that moment, and a send the connection refuses leaves its
// bytes for the next flush. Media is merged: FlushMergedSendBuffer sends only once MERGE_SIZE bytes
// wait or the oldest of them has waited the merge delay (a delay of 0 sends at once), so that a
// viewer costs a send per merge delay rather than per packet; the registry's sweep calls it for
// each guest that may have bytes due, so that bytes no later packet follows leave too. A flush that
// leaves bytes behind for a connection asks the registry the channel is in for the sweep
// (CGuestMonitorChannelsManager::QueueSweep), so the sweep runs only while some guest holds bytes.
// Everything else that goes to the viewer (replies, headers) is followed by FlushSendBuffer, which
// takes the media waiting ahead of it along in order; the flush hands the bytes to the connection
// past the context's own sends, which queue behind whatever waits here. Rates of 0 or less change
// nothing. The fmtp builder checks every length and offset it reads against the record's size; a
// record that is cut short gives false and an empty text.
//
// Threads: the front end's operations run on the polling thread that serves the viewer's
// connection; FlushSendBuffer may also come from another polling thread (the guest distribution),
// so the flushing and the context pointer are guarded by the channel's lock. The buffers are
// thread-safe stream buffers with one writer and one reader each.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/StickyPtr.h"
#include "foundation/Stopwatch.h"

namespace tvx
{

class CGuestMonitorChannelsManager;
class CMessagingConnectionContext;
class CSafeStreamBuffer;
class ILogger;
class IPacketsSender;

class CGuestMonitorChannel : public virtual ISticky
{
public:
    static constexpr int32_t SEND_BUFFER_SIZE = 0x100000;
    static constexpr int32_t BLOCK_HEAD_SIZE = 16;
    static constexpr int32_t LARGEST_PAYLOAD = SEND_BUFFER_SIZE - BLOCK_HEAD_SIZE;
    // The failed reservation in a row from which on the packet send buffer is emptied.
    static constexpr int32_t FAILURES_BEFORE_RESET = 4;
    // The RTP clock of every video payload format sent to guests.
    static constexpr int32_t VIDEO_CLOCK_RATE = 90000;
    static constexpr int32_t SERVING_FLAGS = 3;
    // Waiting media bytes that leave without waiting for the merge delay.
    static constexpr int64_t MERGE_SIZE = 32768;
    // How long media may wait in the output buffer for more to go with it, in microseconds.
    static constexpr uint64_t DEFAULT_MERGE_DELAY = 200000;

    CGuestMonitorChannel();
    ~CGuestMonitorChannel() override;
    CGuestMonitorChannel(const CGuestMonitorChannel&) = delete;
    CGuestMonitorChannel& operator=(const CGuestMonitorChannel&) = delete;

    // What the guest watches, and who it is.
    void SetDeviceID(int32_t iDeviceID) { m_iDeviceID = iDeviceID; }
    int32_t GetDeviceID() const { return m_iDeviceID; }
    void SetVideoChannelIndex(int32_t iIndex) { m_iVideoChannelIndex = iIndex; }
    int32_t GetVideoChannelIndex() const { return m_iVideoChannelIndex; }
    void SetAudioChannelIndex(int32_t iIndex) { m_iAudioChannelIndex = iIndex; }
    int32_t GetAudioChannelIndex() const { return m_iAudioChannelIndex; }
    void SetGuestID(int32_t iGuestID) { m_iGuestID = iGuestID; }
    int32_t GetGuestID() const { return m_iGuestID; }
    void SetLogger(ILogger* pLogger);
    ILogger* GetLogger(CStickyPtr<ILogger>& Holder) const;
    // The stream name the guest asked for, and whether that name allows multicast.
    void SetName(const std::string& Name);
    std::string GetName();
    void SetMulticastAllowed(bool bAllowed) { m_bMulticastAllowed = bAllowed; }
    bool IsMulticastAllowed() const { return m_bMulticastAllowed; }
    // RTSP: the DESCRIBE that the description answers (its full URL and CSeq).
    void SetDescribeRequest(const std::string& Url, int32_t iCSeq);
    std::string GetRequestUrl();
    int32_t GetDescribeCSeq() const { return m_iDescribeCSeq.load(); }

    // The viewer's conversation.
    void SetConnectionContext(CMessagingConnectionContext* pContext);
    CMessagingConnectionContext* GetConnectionContext(CStickyPtr<CMessagingConnectionContext>& Holder);
    // Forgets the context only when it is the given one (a connection of the viewer ended).
    void DetachConnectionContext(CMessagingConnectionContext* pContext);

    // A new client session on the same channel: rates, client ports, senders and context stay.
    void Reset();
    void ResetTrackTimings();
    CStopwatch& GetVideoTrackTimer() { return m_VideoTrackTimer; }
    CStopwatch& GetAudioTrackTimer() { return m_AudioTrackTimer; }

    // Statistics.
    void CountSentPacket(int32_t iSize);
    int32_t GetLastPacketSize() const { return m_iLastPacketSize; }
    int32_t GetLargestPacketSize() const { return m_iLargestPacketSize; }
    int32_t GetPacketsSent() const { return m_iPacketsSent; }
    uint64_t GetBytesSent() const { return m_ui64BytesSent; }

    // Header bytes to send before the media; the data stays the caller's.
    void SetPendingHeader(const uint8_t* pData, int32_t iSize);
    // The pending header's address and size, or null (size 0) when none is pending.
    const uint8_t* GetPendingHeader(int32_t* piSize) const;
    void ClearPendingHeader();

    // Timing. A frame rate or sample rate of 0 or less changes nothing.
    void SetVideoFrameRate(int32_t iRate);
    int32_t GetVideoFrameRate() const { return m_iVideoFrameRate; }
    int32_t GetVideoFrameInterval() const { return m_iVideoFrameInterval; }
    void SetAudioSampleRate(int32_t iRate);
    int32_t GetAudioSampleRate() const { return m_iAudioSampleRate; }
    int32_t GetAudioFrameDuration() const { return m_iAudioFrameDuration; }
    int32_t GetLongestFrameInterval() const { return m_iLongestFrameInterval; }
    int32_t GetVideoClockRate() const { return VIDEO_CLOCK_RATE; }
    // 90000 for channel types 1 and 3, the audio sample rate for 2 and 4, else 0.
    int32_t GetTrackClockRate(int32_t iChannelType) const;

    // The serving code's state.
    void SetServingMode(int32_t iMode);
    int32_t GetServingMode() const { return m_iServingMode; }
    void SetPackaging(int32_t iKind);
    int32_t GetPackaging() const { return m_iPackagingKind; }
    void SetPlayState(int32_t iState) { m_iPlayState = iState; }
    int32_t GetPlayState() const { return m_iPlayState; }
    void SetPushState(int32_t iState) { m_iPushState = iState; }
    int32_t GetPushState() const { return m_iPushState; }
    void SetRtmpStreamID(int32_t iStreamID) { m_iRtmpStreamID = iStreamID; }
    int32_t GetRtmpStreamID() const { return m_iRtmpStreamID; }
    // Flags 0 to 2; other numbers read 0 and set nothing.
    void SetServingFlag(int32_t iFlag, uint8_t byValue);
    uint8_t GetServingFlag(int32_t iFlag) const;
    bool IsInterleavedRTPReady() const;

    // RTSP transport.
    void SetVideoInterleavedChannel(int32_t iChannel) { m_iVideoInterleavedChannel = iChannel; }
    void SetAudioInterleavedChannel(int32_t iChannel) { m_iAudioInterleavedChannel = iChannel; }
    // The video channel for channel types 1 and 3, the audio one for 2 and 4, else 0.
    int32_t GetInterleavedChannel(int32_t iChannelType) const;
    // SETUP track 1 is the audio track, 2 the video track; other tracks give 0.
    int32_t GetClientPort(int32_t iTrack) const;
    int32_t GetServerPort(int32_t iTrack);

    // RTP over UDP.
    void SetVideoPacketsSender(IPacketsSender* pSender);
    void SetAudioPacketsSender(IPacketsSender* pSender);
    void SetControlPacketsSender(IPacketsSender* pSender);
    // The video sender for channel types 1 and 3, the audio one for 2 and 4, else null.
    IPacketsSender* GetPacketsSender(int32_t iChannelType, CStickyPtr<IPacketsSender>& Holder);
    IPacketsSender* GetControlPacketsSender(CStickyPtr<IPacketsSender>& Holder);
    // Stores the client port and points the sender, when there is one, at the address (an empty or
    // missing address is the sender's own local address); false when the sender refused it.
    bool SetVideoDestination(const char* szAddress, int32_t iPort, bool bBroadcast);
    bool SetAudioDestination(const char* szAddress, int32_t iPort, bool bBroadcast);
    // Video and audio to the port, control to the port + 1; no client port is stored.
    bool SetDestination(const char* szAddress, int32_t iPort, bool bBroadcast);

    // The SDP "a=fmtp" parameters of an H.264 (7) or HEVC (10) decoder configuration record.
    static bool GetSDPVideoCodecConfigurationFormat(int32_t iCodec, const uint8_t* pRecord,
                                                    int32_t iRecordSize, std::string& sFormat);

    // The packet send buffer.
    uint8_t* PrepareToWritePacketPayload(const void* pSource, uint32_t uiFirst, uint32_t uiSecond,
                                         int32_t iSize);
    bool CommitSendBlock(const uint8_t* pPayload, int32_t iSize);
    uint8_t* PeekSendBlock(const void** ppSource, uint32_t* puiFirst, uint32_t* puiSecond, int32_t* piSize);
    bool ConsumeSendBlock(const uint8_t* pPayload, int32_t iSize);
    int32_t GetQueuedBlocks() const { return m_iQueuedBlocks; }
    int32_t GetAllocationFailures() const { return m_iAllocationFailures; }

    // The output buffer: the front end writes into it, FlushSendBuffer moves it to the connection.
    CSafeStreamBuffer* GetOutputBuffer() const { return m_pOutputBuffer; }
    // Sends everything that waits now.
    void FlushSendBuffer();
    // Sends what waits when it is due at ui64Now (monotonic microseconds): MERGE_SIZE bytes wait,
    // or the oldest waited the merge delay; otherwise notes the time when bytes began to wait.
    // Whether bytes are left for the connection.
    bool FlushMergedSendBuffer(uint64_t ui64Now);
    // Whether FlushMergedSendBuffer at ui64Now may have anything to do for the sweep: bytes wait
    // with no time noted, or since the merge delay or longer (the size is the writers' to check as
    // they write), or a wait is noted for bytes that have gone. Read without the channel's lock: a
    // change meanwhile is seen by the next sweep.
    bool MayHaveDueOutput(uint64_t ui64Now) const;
    // Whether bytes wait for a later merged flush (read without the channel's lock).
    bool IsWaiting() const { return m_bWaiting.load(); }
    // The registry that the channel asks for the sweep while it holds bytes; set and cleared by
    // the registry (null: none).
    void SetRegistry(CGuestMonitorChannelsManager* pRegistry);
    void SetMergeDelay(uint64_t ui64Microseconds);
    // Held by every writer of the output buffer (the media distribution, and replies queued behind
    // the media), so that their blocks never interleave: the buffer's writers' lock, which the
    // viewer's context takes for the sends of its conversation too.
    CMutualExclusion& GetOutputLock();
    // Commits a whole block written into the output buffer (a framed packet) and notes where it
    // lies, so that a reset knows the block that is partly sent; the caller holds the output lock.
    bool CommitOutputBlock(const uint8_t* pBlock, int32_t iSize);
    // Consecutive failures to find room in the output buffer; the count after this one.
    int32_t CountOutputFailure() { return ++m_iOutputFailures; }
    // Empties the output buffer under the flushing lock, the caller holding the output lock: the
    // rest of a block the connection already took part of stays, and so do bytes queued without
    // CommitOutputBlock (replies) ahead of the next noted block; every noted block after them is
    // lost. The bytes the connection goes on to receive thus stay whole blocks.
    void ResetOutputBuffer();
    void ClearOutputFailures() { m_iOutputFailures = 0; }
    int32_t GetOutputFailures() const { return m_iOutputFailures; }

    // RTSP: the next RTP sequence number of the video (channel types 1 and 3) or audio (2 and 4)
    // track, whether the description went out, and whether video reached its first key frame.
    uint16_t GetNextSequenceNumber(int32_t iChannelType) const;
    void SetNextSequenceNumber(int32_t iChannelType, uint16_t uiNext);
    void SetDescribed(bool bDescribed) { m_bDescribed.store(bDescribed); }
    bool IsDescribed() const { return m_bDescribed.load(); }
    void SetVideoStarted(bool bStarted) { m_bVideoStarted.store(bStarted); }
    bool IsVideoStarted() const { return m_bVideoStarted.load(); }

    // RTMP and HTTP-FLV: what went out ahead of the media, what was left out (logged once), and the
    // time of the first packet, from which the guest's timeline counts. Used under the output lock.
    struct SFlvProgress
    {
        bool m_bPlayStartSent = false;
        bool m_bMetaDataSent = false;
        bool m_bVideoHeaderSent = false;
        bool m_bAudioHeaderSent = false;
        bool m_bVideoLeftOutLogged = false;
        bool m_bAudioLeftOutLogged = false;
        bool m_bStartSet = false;
        uint64_t m_ui64Start = 0;
    };
    SFlvProgress& GetFlvProgress() { return m_FlvProgress; }

private:
    static bool SetSenderTarget(IPacketsSender* pSender, const char* szAddress, int32_t iPort,
                                bool bBroadcast);
    static CSafeStreamBuffer* CreateSendBuffer();
    // Under m_Lock: moves the output buffer's bytes to the connection as far as it takes them,
    // and ends the wait of merged bytes when none are left.
    void SendWaitingBytes();
    // Under m_Lock: whether bytes are left for the connection; if so, asks for the sweep.
    bool KeepSweeping();
    void SendToConnection();
    static void ReleaseSender(IPacketsSender*& pSender);
    static void ReplaceSender(IPacketsSender*& pMember, IPacketsSender* pSender);

    int32_t m_iDeviceID = 0;
    int32_t m_iVideoChannelIndex = -1;
    int32_t m_iAudioChannelIndex = -1;
    int32_t m_iGuestID = 0;
    int32_t m_iLastPacketSize = 0;
    int32_t m_iLargestPacketSize = 0;
    int32_t m_iPacketsSent = 0;
    int32_t m_iVideoFrameRate = 0;
    int32_t m_iVideoFrameInterval = 0;
    int32_t m_iAudioSampleRate = 0;
    int32_t m_iAudioFrameDuration = 0;
    int32_t m_iLongestFrameInterval = 0;
    int32_t m_iVideoInterleavedChannel = 0;
    int32_t m_iAudioInterleavedChannel = 0;
    int32_t m_iQueuedBlocks = 0;
    int32_t m_iAllocationFailures = 0;
    int32_t m_iVideoClientPort = 0;
    int32_t m_iAudioClientPort = 0;
    int32_t m_iRtmpStreamID = 0;
    const uint8_t* m_pPendingHeader = nullptr;
    int32_t m_iPendingHeaderSize = 0;
    bool m_bHeaderPending = false;
    uint64_t m_ui64BytesSent = 0;
    uint8_t m_abyServingFlags[SERVING_FLAGS] = {1, 1, 1};
    const void* m_pCurrentSource = nullptr;
    CStickyPtr<CMessagingConnectionContext> m_Context;
    CSafeStreamBuffer* m_pPacketBuffer = nullptr; // referenced
    CSafeStreamBuffer* m_pOutputBuffer = nullptr; // referenced
    CStopwatch m_VideoTrackTimer;
    CStopwatch m_AudioTrackTimer;
    CMutualExclusion m_Lock;
    IPacketsSender* m_pVideoSender = nullptr;   // referenced
    IPacketsSender* m_pAudioSender = nullptr;   // referenced
    IPacketsSender* m_pControlSender = nullptr; // referenced
    CStickyPtr<ILogger> m_Logger;
    int32_t m_iPlayState = 0;
    int32_t m_iServingMode = 0;
    int32_t m_iPackagingKind = 0;
    int32_t m_iPushState = 0;
    // The writers' lock of a channel whose output buffer could not be made.
    CMutualExclusion m_NoOutputLock;
    std::string m_Name;
    std::string m_RequestUrl;
    std::atomic<int32_t> m_iDescribeCSeq{0};
    bool m_bMulticastAllowed = true;
    int32_t m_iOutputFailures = 0;
    // Written under m_Lock: the merge delay, and since when the bytes in the output buffer wait.
    std::atomic<uint64_t> m_ui64MergeDelay{DEFAULT_MERGE_DELAY};
    std::atomic<uint64_t> m_ui64WaitingSince{0};
    std::atomic<bool> m_bWaiting{false};
    CGuestMonitorChannelsManager* m_pRegistry = nullptr; // under m_Lock
    // The blocks noted by CommitOutputBlock not yet wholly read, as [start, end) in the output
    // buffer's count of written bytes; under the output lock.
    std::deque<std::pair<uint64_t, uint64_t>> m_OutputBlocks;
    std::atomic<uint16_t> m_uiVideoSequence{0};
    std::atomic<uint16_t> m_uiAudioSequence{0};
    std::atomic<bool> m_bDescribed{false};
    std::atomic<bool> m_bVideoStarted{false};
    SFlvProgress m_FlvProgress;
};

} // namespace tvx
