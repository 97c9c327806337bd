#include "control/AudioStreamPlayer.h"

#include <cstdint>
#include <cwctype>
#include <string>

#include "control/AudioDecoderFactory.h"
#include "control/AudioDecoderFeed.h"
#include "control/AudioPlayer.h"
#include "foundation/CodecTable.h"
#include "foundation/FrameAssembler.h"
#include "foundation/ReentrantLock.h"
#include "foundation/SafeStreamBuffer.h"
#include "foundation/StateScope.h"
#include "foundation/Utf8.h"

namespace tvx
{

CAudioStreamPlayer::CAudioStreamPlayer(int32_t iSoundDeviceID, IAudioDecoderFactory* pFactory,
                                       IAudioClock* pClock)
    : m_pLock(std::make_shared<CMutualExclusion>())
    , m_iSoundDeviceID(iSoundDeviceID)
    , m_pFrameAssembler(std::make_unique<CFrameAssembler>())
    , m_pFactory(pFactory)
    , m_pClock(pClock)
{
    NewStreamBuffer();
}

CAudioStreamPlayer::~CAudioStreamPlayer()
{
    CReentrantLock Lock(*m_pLock);
    Stop();
    m_pFrameAssembler->ReleaseOutputs();
    m_pFrameAssembler.reset();
    m_pStreamBuffer = nullptr;
}

void CAudioStreamPlayer::NewStreamBuffer()
{
    auto* pBuffer = new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
    m_pStreamBuffer = pBuffer;
    // Without memory the buffer takes nothing: packets then answer "buffer full" or "refused".
    pBuffer->Resize(STREAM_BUFFER_SIZE);
    m_pFrameAssembler->SetWriter(pBuffer);
}

void CAudioStreamPlayer::Select(int32_t iDeviceID, int32_t iAudioChannelIndex, bool bEnabled)
{
    CReentrantLock Lock(*m_pLock);
    m_iDeviceID = iDeviceID;
    m_iAudioChannelIndex = iAudioChannelIndex;
    m_bEnabled = bEnabled;
    m_bSelected = iDeviceID > 0 && iAudioChannelIndex >= 0;
}

void CAudioStreamPlayer::SetCodec(int32_t iCodec)
{
    CReentrantLock Lock(*m_pLock);
    if (iCodec == m_iCodec)
        return;
    Stop();
    m_iCodec = iCodec;
}

void CAudioStreamPlayer::SetStreamFormat(int32_t iSampleRate, int32_t iNumChannels, int32_t iBitRate)
{
    CReentrantLock Lock(*m_pLock);
    if (iSampleRate == m_iStreamSampleRate && iNumChannels == m_iStreamNumChannels &&
        iBitRate == m_iStreamBitRate)
        return;
    Stop();
    m_iStreamSampleRate = iSampleRate;
    m_iStreamNumChannels = iNumChannels;
    m_iStreamBitRate = iBitRate;
}

void CAudioStreamPlayer::ResumeForDevice(int32_t iDeviceID)
{
    CReentrantLock Lock(*m_pLock);
    if (m_bSelected && !m_bEnabled && iDeviceID == m_iDeviceID)
        m_bEnabled = true;
}

void CAudioStreamPlayer::StopForDevice(int32_t iDeviceID)
{
    CReentrantLock Lock(*m_pLock);
    if (m_bSelected && m_bEnabled && iDeviceID == m_iDeviceID)
    {
        m_bEnabled = false;
        Stop();
    }
}

void CAudioStreamPlayer::SetSoundDeviceID(int32_t iSoundDeviceID)
{
    TVX_STATE_SCOPE("ASP::SSDID");
    TVX_STATE_VARIABLE(iSoundDeviceID, esvtInt32);
    CReentrantLock Lock(*m_pLock);
    if (iSoundDeviceID == m_iSoundDeviceID)
        return;
    m_iSoundDeviceID = iSoundDeviceID;
    if (!m_pPlayer || !m_pDecoder)
        return;
    CStickyPtr<CPlayerObject> pNew = CreatePlayer();
    if (!pNew->Open(static_cast<uint32_t>(iSoundDeviceID), m_iNumChannels, m_iBytesPerSample, m_iSampleRate))
        return; // the old player goes on; the new one's thread has ended with its failed Open
    CStickyPtr<CPlayerObject> pOld = m_pPlayer;
    m_pPlayer = pNew;
    m_pDecoder->SetOutput(pNew.Get());
    // Nothing else would end the old device and its thread: the decoder's end of stream now goes
    // to the new player.
    pOld->Close();
}

int CAudioStreamPlayer::HandleMediaPacket(const SMediaPacketDescriptor& Packet)
{
    TVX_STATE_SCOPE("ASP::HMP");
    CReentrantLock Lock(*m_pLock);
    if (!m_bSelected)
        return eaprNotSelected;
    if (static_cast<int32_t>(Packet.m_uiDeviceId) != m_iDeviceID ||
        Packet.m_iChannelIndex != m_iAudioChannelIndex)
        return eaprOtherChannel;
    if (!m_bEnabled)
        return eaprNotEnabled;
    if (Packet.m_pPayload == nullptr || Packet.m_uiPayloadLength == 0)
        return eaprNoPayload;

    if (m_pDecoder && Packet.m_uiSequenceNumber != 0)
    {
        if (Packet.m_uiSequenceNumber <= m_uiLastSequenceNumber)
            return eaprRefused;
        const bool bTaken = m_pFrameAssembler->AddPacket(Packet);
        m_uiLastSequenceNumber = Packet.m_uiSequenceNumber;
        return bTaken ? eaprTaken : eaprRefused;
    }

    // The first packet of a stream (or sequence 0, which restarts it) is passed whole.
    if (Packet.m_uiPayloadLength > static_cast<uint32_t>(INT32_MAX))
        return eaprDecoderFailed;
    const auto iLength = static_cast<int32_t>(Packet.m_uiPayloadLength);
    const int32_t iUsed = Start(Packet.m_pPayload, iLength);
    // The decoder may have stopped the stream from within (its sound device did not open).
    if (iUsed < 0 || iUsed > iLength || !m_pDecoder)
        return eaprDecoderFailed;
    if (!m_pStreamBuffer->StartCopyThread(m_pFeed.Get()))
    {
        // A decoder without its copy thread would never play: the next packet starts afresh.
        Stop();
        return eaprNoCopyThread;
    }
    m_uiLastSequenceNumber = Packet.m_uiSequenceNumber;
    if (iUsed == iLength)
        return eaprTaken;
    const int32_t iRest = iLength - iUsed;
    return m_pStreamBuffer->Write(Packet.m_pPayload + iUsed, iRest) == iRest ? eaprTaken : eaprBufferFull;
}

int32_t CAudioStreamPlayer::Start(const uint8_t* pData, int32_t iSize)
{
    TVX_STATE_SCOPE("ASP::Start");
    CReentrantLock Lock(*m_pLock);
    Stop();
    if (m_iCodec == 0 || m_pFactory == nullptr)
        return -1;
    const wchar_t* wszName = GetCodecName(m_iCodec);
    if (wszName == nullptr)
        return -1;
    std::wstring Lower(wszName);
    for (wchar_t& ch : Lower)
        ch = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(ch)));
    const std::string Name = WideToUtf8(Lower);
    IAudioDecoder* pDecoder = m_pFactory->CreateAudioDecoder(Name.c_str());
    if (pDecoder == nullptr)
        return -1;
    // Held here as well: the decoder may stop the stream (and drop the chain's references) from
    // within this very write.
    CStickyPtr<IAudioDecoder> pKeep(pDecoder);
    // A format the status gives but the codec cannot have would play as noise or at the wrong
    // speed: no stream then.
    if (m_iStreamSampleRate > 0 &&
        !pDecoder->SetStreamFormat(m_iStreamSampleRate, m_iStreamNumChannels, m_iStreamBitRate))
        return -1;
    m_pDecoder = pDecoder;
    m_pFeed = new AutoDeleteThreadObjectImpl<CAudioDecoderFeed>(pDecoder, m_pLock, this);
    CStickyPtr<AutoDeleteThreadObjectImpl<CAudioDecoderFeed>> pFeed = m_pFeed;
    const int iUsed = pFeed->Write(pData, iSize);
    if (iUsed < 0 && m_pDecoder.Get() == pDecoder)
    {
        m_pFeed->Detach();
        m_pFeed = nullptr;
        m_pDecoder = nullptr;
    }
    return iUsed;
}

void CAudioStreamPlayer::HandleAudioAttributes(int32_t iSampleRate, int32_t iNumChannels,
                                               int32_t iNumBytesPerSample)
{
    TVX_STATE_SCOPE("ASP::HAA");
    CReentrantLock Lock(*m_pLock);
    m_iSampleRate = iSampleRate;
    m_iNumChannels = iNumChannels;
    m_iBytesPerSample = iNumBytesPerSample;
    if (m_pPlayer)
        return; // a change of format within a stream is not applied to the open device
    m_pPlayer = CreatePlayer();
    if (!m_pPlayer->Open(static_cast<uint32_t>(m_iSoundDeviceID), iNumChannels, iNumBytesPerSample,
                         iSampleRate))
    {
        Stop();
        return;
    }
    if (m_pDecoder)
        m_pDecoder->SetOutput(m_pPlayer.Get());
}

void CAudioStreamPlayer::Stop()
{
    CReentrantLock Lock(*m_pLock);
    // The copy thread sees the end, ends the decoder's stream and lets go of its buffer and feed.
    m_pStreamBuffer->Close();
    if (m_pFeed)
        m_pFeed->Detach();
    m_pFrameAssembler->Reset();
    if (m_pPlayer)
        m_pPlayer->Close(); // at once, whether or not a copy thread will pass the end on
    m_pFeed = nullptr;
    m_pDecoder = nullptr;
    m_pPlayer = nullptr;
    m_uiLastSequenceNumber = NO_SEQUENCE;
    NewStreamBuffer();
}

CStickyPtr<CAudioStreamPlayer::CPlayerObject> CAudioStreamPlayer::CreatePlayer()
{
    return CStickyPtr<CPlayerObject>(new CPlayerObject(m_pClock));
}

int32_t CAudioStreamPlayer::GetSoundDeviceID()
{
    CReentrantLock Lock(*m_pLock);
    return m_iSoundDeviceID;
}

int32_t CAudioStreamPlayer::GetDeviceID()
{
    CReentrantLock Lock(*m_pLock);
    return m_iDeviceID;
}

int32_t CAudioStreamPlayer::GetChannelIndex()
{
    CReentrantLock Lock(*m_pLock);
    return m_iAudioChannelIndex;
}

int32_t CAudioStreamPlayer::GetCodec()
{
    CReentrantLock Lock(*m_pLock);
    return m_iCodec;
}

bool CAudioStreamPlayer::IsEnabled()
{
    CReentrantLock Lock(*m_pLock);
    return m_bEnabled;
}

bool CAudioStreamPlayer::IsSelected()
{
    CReentrantLock Lock(*m_pLock);
    return m_bSelected;
}

bool CAudioStreamPlayer::HasDecoder()
{
    CReentrantLock Lock(*m_pLock);
    return static_cast<bool>(m_pDecoder);
}

uint32_t CAudioStreamPlayer::GetLastSequenceNumber()
{
    CReentrantLock Lock(*m_pLock);
    return m_uiLastSequenceNumber;
}

CStickyPtr<CAudioStreamPlayer::CPlayerObject> CAudioStreamPlayer::GetPlayer()
{
    CReentrantLock Lock(*m_pLock);
    return m_pPlayer;
}

} // namespace tvx
