#include "protocol/stream/BiPacketStream.h"

#include <algorithm>
#include <cstring>
#include <netinet/in.h>
#include <span>
#include <sys/socket.h>
#include <utility>
#include <vector>

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/Randomizer.h"
#include "foundation/ReentrantLock.h"
#include "foundation/StateScope.h"
#include "foundation/Stopwatch.h"
#include "protocol/context/IMessagingProtocolManagement.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "transport/PacketsSender.h"
#include "transport/net/DatagramSocket.h"
#include "transport/net/Socket.h"

namespace tvx
{

namespace
{

constexpr uint32_t MAX_COUNTER = 0xFFFFFFFFu;
// Whatever windows the two sides announce, the numbers one window spans stay within half what the
// maps keep (and far within the numbering), so that a number is never taken for another.
static_assert(CBiPacketStream::MAX_MAP_SIZE * 2 <= CStreamPacketMap::MAX_SPAN);
// 1,000 bytes of packet pointers.
constexpr uint32_t INLINE_PACKET_POINTERS = 1000 / sizeof(void*);

// Everything the stream logs names its peer the same way.
void AddPeer(SLogRecord& Record, const std::string& RemoteAddress, int32_t iRemotePort)
{
    Record.AddUtf8StringParameter(L"Remote-Address", RemoteAddress);
    Record.AddIntParameter(L"Remote-Port", iRemotePort);
}

// What the sender reported of the one datagram it was given with.
struct SLastSendReport : public IDataTransportHandler
{
    bool HandleDataTransport(const void*, int iLength, int iResult) override
    {
        m_bHeard = true;
        m_iLength = iLength;
        m_iResult = iResult;
        return true;
    }

    bool m_bHeard = false;
    int m_iLength = 0;
    int m_iResult = 0;
};

} // namespace

CBiPacketStream::CBiPacketStream()
    : m_bServerRole(true)
    , m_bLocalResourcesWarningArmed(true)
    , m_bGlobalResourcesWarningArmed(true)
    , m_bTooManyAcksWarningArmed(true)
    , m_bSendMapDumpArmed(true)
    , m_bySession(static_cast<uint8_t>(CRandomizer::GetActiveRandomizer()->Random() & 0xFF))
    , m_iRemotePort(0)
    , m_aiPendingTasks{}
    , m_uiTaskEpoch(0)
    , m_auiAckList{}
    , m_auiAckHistory{}
    , m_uiAckHistoryCount(0)
    , m_uiAckHistoryNext(0)
    , m_uiNextSendNumber(0)
    , m_uiExpectedNumber(0)
    , m_uiReadOffset(0)
    , m_uiHighestAcknowledged(0)
    , m_uiOwnWindow(0)
    , m_uiStartWindow(0)
    , m_uiWrapLimit(MAX_COUNTER)
    , m_uiPeerWindow(0)
    , m_uiPeerFrameSize(STANDARD_FRAME_SIZE)
    , m_uiPathFrameSize(STANDARD_FRAME_SIZE)
    , m_uiInFlightBytes(MAX_IN_FLIGHT_BYTES)
    , m_uiInFlightThreshold(0)
    , m_uiPeerFeatures(0)
    , m_uiFeaturesSent(0)
    , m_uiAckCount(0)
    , m_uiAckPeak(0)
    , m_uiQueuedBytes(0)
    , m_uiSendsSinceHeard(0)
    , m_uiAppendedWrites(0)
    , m_uiLastRoundTrip(MicrosecondsToRawTime(INITIAL_ROUND_TRIP))
    , m_uiSmallestRoundTrip(MicrosecondsToRawTime(INITIAL_ROUND_TRIP))
    , m_uiLargestRoundTrip(MicrosecondsToRawTime(INITIAL_ROUND_TRIP))
    , m_uiMaxResendDelay(MicrosecondsToRawTime(MAX_RESEND_DELAY))
    , m_uiLastResendDelay(0)
    , m_uiSmoothedRoundTrip(0)
    , m_uiRoundTripVariance(0)
    , m_uiResendTimeout(MicrosecondsToRawTime(2 * INITIAL_ROUND_TRIP))
    , m_uiLatestAcknowledgedSend(0)
    , m_uiLatestAcknowledgedOrder(0)
    , m_uiSendOrder(0)
    , m_uiBackOff(0)
    , m_uiLastAcknowledgement(0)
    , m_uiDeliveryInterval(0)
    , m_uiDeliveredShare(PACING_SCALE)
    , m_uiRateSampleSendOrder(0)
    , m_uiRateSampleResent(0)
    , m_uiPacingNext(0)
    , m_auiRateSamples{}
    , m_uiRateSampleNext(0)
    , m_uiRateSampleStart(0)
    , m_uiRateSampleSent(0)
    , m_uiRateSampleAcknowledgedOrder(0)
    , m_uiRateSampleAcknowledged(0)
    , m_bRateSampleBusy(false)
    , m_uiPreviousSampleStart(0)
    , m_uiPreviousSampleSent(0)
    , m_uiPreviousSampleAcknowledgedOrder(0)
    , m_uiPreviousSampleAcknowledged(0)
    , m_bPreviousSampleBusy(false)
    , m_uiRoundSmallestTrip(0)
    , m_uiRoundMostInFlight(0)
    , m_bCeilingHeld(false)
    , m_uiFirstUnsent(0)
    , m_iStatus(ecsClosed)
    , m_pSendMap(std::make_unique<CStreamPacketMap>())
    , m_pReceiveMap(std::make_unique<CStreamPacketMap>())
    , m_pSender(nullptr)
    , m_pManager(nullptr)
    , m_pLogger(nullptr)
    , m_ResendTask(this, &CBiPacketStream::TaskResend, &CBiPacketStream::TaskResendAborted)
    , m_DelayedSendTask(this, &CBiPacketStream::TaskDelayedSend, &CBiPacketStream::TaskDelayedSendAborted)
    , m_ClientStartTask(this, &CBiPacketStream::TaskClientStart, &CBiPacketStream::TaskReferenceAborted)
    , m_AcknowledgeTask(this, &CBiPacketStream::TaskAcknowledge, &CBiPacketStream::TaskAcknowledgeAborted)
    , m_MultiAcknowledgeTask(this, &CBiPacketStream::TaskMultiAcknowledge,
                             &CBiPacketStream::TaskMultiAcknowledgeAborted)
    , m_AliveTask(this, &CBiPacketStream::TaskAlive, &CBiPacketStream::TaskAliveAborted)
    , m_pScheduler(nullptr)
    , m_bHasRoundTripSample(false)
{
    m_MinRoundTrip.SetSpans(MicrosecondsToRawTime(CStreamMinRoundTrip::EXPIRY_MICROSECONDS),
                            MicrosecondsToRawTime(CStreamMinRoundTrip::PROBE_MICROSECONDS),
                            MicrosecondsToRawTime(CStreamMinRoundTrip::FIRST_EXPIRY_MICROSECONDS));
}

CBiPacketStream::~CBiPacketStream()
{
    TVX_STATE_SCOPE("BiPS::~");
    Clear(ecsClosed);
    m_pSendMap.reset();
    m_pReceiveMap.reset();
    if (m_pSender != nullptr)
    {
        m_pSender->Release();
    }
    if (m_pScheduler != nullptr)
    {
        m_pScheduler->Release();
    }
    if (m_pManager != nullptr)
    {
        m_pManager->Release();
    }
    if (m_pLogger != nullptr)
    {
        m_pLogger->Release();
    }
}

uint64_t CBiPacketStream::ReadRawTime()
{
    return GetRawTime();
}

void CBiPacketStream::StartTimer(STimer& Timer)
{
    StartTimerAt(Timer, ReadRawTime());
}

void CBiPacketStream::StopTimer(STimer& Timer)
{
    if (Timer.m_bRunning)
    {
        Timer.m_uiStopped = GetTimerElapsed(Timer);
        Timer.m_bRunning = false;
    }
}

uint64_t CBiPacketStream::GetTimerElapsed(const STimer& Timer)
{
    if (!Timer.m_bRunning)
    {
        return Timer.m_uiStopped;
    }
    const uint64_t uiNow = ReadRawTime();
    return uiNow > Timer.m_uiStart ? uiNow - Timer.m_uiStart : 0;
}

// ---- Set-up ----

void CBiPacketStream::SetProtocolManager(IMessagingProtocolManagement* pManager)
{
    IScheduler* pScheduler = pManager != nullptr ? pManager->GetPreferredScheduler() : nullptr;
    if (pManager != nullptr)
    {
        pManager->AddRef();
    }
    if (pScheduler != nullptr)
    {
        pScheduler->AddRef();
    }
    IMessagingProtocolManagement* pOldManager;
    IScheduler* pOldScheduler;
    {
        CMutualExclusionLock Lock(m_SendLock);
        pOldManager = m_pManager;
        pOldScheduler = m_pScheduler;
        m_pManager = pManager;
        m_pScheduler = pScheduler;
    }
    if (pOldScheduler != nullptr)
    {
        pOldScheduler->Release();
    }
    if (pOldManager != nullptr)
    {
        pOldManager->Release();
    }
}

void CBiPacketStream::SetPacketsSender(IPacketsSender* pSender)
{
    if (pSender != nullptr)
    {
        pSender->AddRef();
    }
    IPacketsSender* pOld;
    {
        CMutualExclusionLock Lock(m_SendLock);
        pOld = m_pSender;
        m_pSender = pSender;
    }
    if (pOld != nullptr)
    {
        pOld->Release();
    }
}

void CBiPacketStream::SetRemoteAddress(const char* szAddress, int32_t iPort)
{
    CMutualExclusionLock Lock(m_SendLock);
    m_RemoteAddress = szAddress != nullptr ? szAddress : "";
    m_iRemotePort = iPort;
}

void CBiPacketStream::SetLogger(ILogger* pLogger)
{
    if (pLogger != nullptr)
    {
        pLogger->AddRef();
    }
    ILogger* pOld;
    {
        CMutualExclusionLock Lock(m_SendLock);
        pOld = m_pLogger;
        m_pLogger = pLogger;
        m_pSendMap->SetLogger(pLogger);
        m_pReceiveMap->SetLogger(pLogger);
    }
    if (pOld != nullptr)
    {
        pOld->Release();
    }
}

void CBiPacketStream::AllocatePacketMaps(uint32_t uiMapSize, uint32_t uiWindowLimit)
{
    TVX_STATE_SCOPE("BiPS::APM");
    TVX_STATE_VARIABLE(uiMapSize, esvtInt32);
    TVX_STATE_VARIABLE(uiWindowLimit, esvtInt32);
    // The window travels in a 16-bit field, and a window of 1 would leave no packet in flight.
    uiMapSize = std::clamp<uint32_t>(uiMapSize, MIN_MAP_SIZE, MAX_MAP_SIZE);
    uiWindowLimit = std::clamp<uint32_t>(uiWindowLimit, uiMapSize, MAX_MAP_SIZE);
    CMutualExclusionLock SendLock(m_SendLock);
    CMutualExclusionLock ReceiveLock(m_ReceiveLock);
    m_uiOwnWindow = uiWindowLimit;
    m_uiPeerWindow = uiWindowLimit;
    m_uiStartWindow = uiMapSize;
    m_uiWrapLimit = MAX_COUNTER - uiWindowLimit;
    m_uiInFlightThreshold = StartInFlightThreshold(uiMapSize);
    m_ResendQueue.Clear();
    m_uiFirstUnsent = m_uiNextSendNumber;
    // The maps start with room for the starting window and grow with the window.
    m_pSendMap = std::make_unique<CStreamPacketMap>(uiMapSize, m_pLogger);
    m_pReceiveMap = std::make_unique<CStreamPacketMap>(uiMapSize, m_pLogger);
}

uint32_t CBiPacketStream::SmallerWindow() const
{
    return std::min(m_uiPeerWindow, m_uiOwnWindow);
}

uint32_t CBiPacketStream::WriteWindow() const
{
    // Large frames keep no more packets than MAX_IN_FLIGHT_BYTES lets fly (the pool entries they
    // hold are as large), but a write as large as any smaller frames took still fits.
    const uint64_t uiLargeFrames = MAX_IN_FLIGHT_BYTES / FrameSize() / 3 * 4;
    return static_cast<uint32_t>(
        std::min<uint64_t>({SmallerWindow(), std::max(m_uiStartWindow, m_uiInFlightThreshold / 3 * 4),
                            std::max<uint64_t>(uiLargeFrames, MIN_MAP_SIZE)}));
}

uint32_t CBiPacketStream::FramesInFlightLimit() const
{
    return static_cast<uint32_t>(std::max<uint64_t>(m_uiInFlightBytes / FrameSize(), MIN_MAP_SIZE));
}

uint64_t CBiPacketStream::FindInFlightBytes() const
{
    SocketHandle Socket = INVALID_SOCKET_HANDLE;
    sockaddr_in Target{};
    int iBuffer = 0;
    if (m_pSender == nullptr || !m_pSender->GetSocketRoute(&Socket, &Target) ||
        !GetSocketIntOption(Socket, SOL_SOCKET, SO_RCVBUF, &iBuffer) || iBuffer <= 0)
    {
        return MAX_IN_FLIGHT_BYTES;
    }
    // The system reports twice what was asked for, its own overhead counted in.
    return std::min<uint64_t>(static_cast<uint64_t>(iBuffer) / 2, MAX_IN_FLIGHT_BYTES);
}

uint32_t CBiPacketStream::FrameSize() const
{
    return std::clamp<uint32_t>(std::min(m_uiPeerFrameSize, m_uiPathFrameSize), 1, MAX_FRAME_SIZE);
}

uint32_t CBiPacketStream::FindPathFrameSize() const
{
    SocketHandle Socket = INVALID_SOCKET_HANDLE;
    sockaddr_in Target{};
    if (m_pSender == nullptr || !m_pSender->GetSocketRoute(&Socket, &Target))
    {
        return STANDARD_FRAME_SIZE;
    }
    // The route from the address our datagrams leave from.
    sockaddr_in Local{};
    const int iMtu = GetRouteMtuIPv4(GetSocketNameIPv4(Socket, &Local) ? Local.sin_addr.s_addr : 0, Target);
    if (iMtu <= STANDARD_PATH_MTU)
    {
        return STANDARD_FRAME_SIZE;
    }
    return std::clamp<uint32_t>(
        static_cast<uint32_t>(iMtu - DATAGRAM_HEADER_ALLOWANCE - STREAM_DATA_HEADER_BYTES),
        STANDARD_FRAME_SIZE, MAX_FRAME_SIZE);
}

// ---- Life cycle ----

void CBiPacketStream::RemoveAllTasks()
{
    if (m_pScheduler == nullptr)
    {
        return;
    }
    m_pScheduler->RemoveTaskNoWait(&m_ResendTask, nullptr);
    m_pScheduler->RemoveTaskNoWait(&m_DelayedSendTask, nullptr);
    m_pScheduler->RemoveTaskNoWait(&m_ClientStartTask, nullptr);
    m_pScheduler->RemoveTaskNoWait(&m_AcknowledgeTask, nullptr);
    m_pScheduler->RemoveTaskNoWait(&m_MultiAcknowledgeTask, nullptr);
    m_pScheduler->RemoveTaskNoWait(&m_AliveTask, nullptr);
}

void CBiPacketStream::Clear(int iStatus)
{
    TVX_STATE_SCOPE("BiPS::Clr");
    TVX_STATE_VARIABLE(iStatus, esvtInt32);
    // Aborted tasks drop the references they held; the caller's own reference keeps us alive. A
    // task run blocked on our locks keeps its reference and finds its tag stale.
    // The start and end packets clear the stream holding the send lock already.
    CReentrantLock SendLock(m_SendLock);
    CMutualExclusionLock ReceiveLock(m_ReceiveLock);
    m_uiTaskEpoch = (m_uiTaskEpoch + 1) & (UINTPTR_MAX >> TASK_TAG_SHIFT);
    RemoveAllTasks();
    m_ResendQueue.Clear();
    m_pSendMap->Clear();
    m_pReceiveMap->Clear();
    m_bLocalResourcesWarningArmed = true;
    m_bGlobalResourcesWarningArmed = true;
    m_bTooManyAcksWarningArmed = true;
    m_bSendMapDumpArmed = true;
    m_uiNextSendNumber = 0;
    m_uiFirstUnsent = 0;
    m_uiLatestAcknowledgedSend = 0;
    m_uiLatestAcknowledgedOrder = 0;
    m_uiLastAcknowledgement = 0;
    m_uiDeliveryInterval = 0;
    m_uiDeliveredShare = PACING_SCALE;
    m_uiRateSampleSendOrder = 0;
    m_uiRateSampleResent = 0;
    m_uiPacingNext = 0;
    std::fill(std::begin(m_auiRateSamples), std::end(m_auiRateSamples), 0);
    m_uiRateSampleNext = 0;
    m_uiRateSampleStart = 0;
    m_uiRateSampleSent = 0;
    m_uiRateSampleAcknowledgedOrder = 0;
    m_uiRateSampleAcknowledged = 0;
    m_bRateSampleBusy = false;
    m_uiPreviousSampleStart = 0;
    m_uiPreviousSampleSent = 0;
    m_uiPreviousSampleAcknowledgedOrder = 0;
    m_uiPreviousSampleAcknowledged = 0;
    m_bPreviousSampleBusy = false;
    m_uiRoundSmallestTrip = 0;
    m_uiRoundMostInFlight = 0;
    m_bCeilingHeld = false;
    m_InFlightCeiling.Reset();
    m_uiInFlightThreshold = StartInFlightThreshold(m_uiStartWindow);
    m_uiExpectedNumber = 0;
    m_uiReadOffset = 0;
    m_uiHighestAcknowledged = 0;
    m_iStatus = iStatus;
    m_Statistics = SStatistics();
    m_uiQueuedBytes = 0;
    m_uiSendsSinceHeard = 0;
    m_uiAppendedWrites = 0;
    m_uiAckCount = 0;
    m_uiAckHistoryCount = 0;
    m_uiAckHistoryNext = 0;
    std::fill(std::begin(m_aiPendingTasks), std::end(m_aiPendingTasks), 0);
    StopTimer(m_OldestUnacknowledged);
    m_SentTraffic.Reset();
}

void CBiPacketStream::Disconnect()
{
    TVX_STATE_SCOPE("BiPS::Disc");
    IPacketsSender* pSender = nullptr;
    IMessagingProtocolManagement* pManager = nullptr;
    IScheduler* pScheduler = nullptr;
    {
        CMutualExclusionLock Lock(m_SendLock);
        if (m_iStatus == ecsClosed)
        {
            return;
        }
        LogText(m_pLogger, ellWarning, "Disconnecting packet stream.");
        Clear(ecsClosed);
        SendControlPacketNow(BuildControlPacket(ebptStreamEnd, m_bySession));
        pSender = std::exchange(m_pSender, nullptr);
        pManager = std::exchange(m_pManager, nullptr);
        pScheduler = std::exchange(m_pScheduler, nullptr);
    }
    if (pSender != nullptr)
    {
        pSender->Release();
    }
    if (pScheduler != nullptr)
    {
        pScheduler->Release();
    }
    if (pManager != nullptr)
    {
        pManager->Release();
    }
}

int CBiPacketStream::Reconnect()
{
    TVX_STATE_SCOPE("BiPS::Recon");
    CMutualExclusionLock Lock(m_SendLock);
    ++m_bySession;
    m_bServerRole = false;
    Clear(ecsConnecting);
    return ScheduleClientStart() ? errConnecting : errFailed;
}

bool CBiPacketStream::Connect(const char*, bool, int, IConnectionProtocolManagement*)
{
    TVX_STATE_SCOPE("BiPS::Con");
    CMutualExclusionLock Lock(m_SendLock);
    if (m_pSender == nullptr || !m_pSender->IsValid())
    {
        return false;
    }
    ++m_bySession;
    m_bServerRole = false;
    Clear(ecsConnecting);
    return ScheduleClientStart();
}

// ---- Queries ----

int CBiPacketStream::GetCurrentWriteQueueLength()
{
    CMutualExclusionLock Lock(m_SendLock);
    return static_cast<int>(std::min<uint32_t>(m_uiQueuedBytes, INT32_MAX));
}

int CBiPacketStream::GetConnectionState()
{
    return m_iStatus;
}

int CBiPacketStream::GetReadQueueState()
{
    TVX_STATE_SCOPE("BiPS::GRQS");
    CMutualExclusionLock Lock(m_ReceiveLock);
    if (m_pReceiveMap->IsEmpty())
    {
        return erqsOpenNothingSignalled;
    }
    if (m_pReceiveMap->GetFirstNumber() == m_uiExpectedNumber)
    {
        return erqsOpenDataSignalled;
    }
    if (m_iStatus != ecsConnecting && m_iStatus != ecsOpen)
    {
        return erqsClosed;
    }
    return erqsOpenNothingSignalled;
}

int CBiPacketStream::GetAvailableReadQueueLength()
{
    TVX_STATE_SCOPE("BiPS::GARQL");
    CMutualExclusionLock Lock(m_ReceiveLock);
    uint64_t uiAvailable = 0;
    uint32_t uiNumber = m_uiExpectedNumber;
    uint32_t uiOffset = m_uiReadOffset;
    for (const SBinaryPacketFields* pPacket = m_pReceiveMap->Find(uiNumber); pPacket != nullptr;
         pPacket = m_pReceiveMap->Find(uiNumber))
    {
        const uint32_t uiPayload = static_cast<uint32_t>(std::max(pPacket->m_iPayloadLength, 0));
        if (uiPayload > uiOffset)
        {
            uiAvailable += uiPayload - uiOffset;
        }
        else if (IsLogLevelEnabled(m_pLogger, ellError))
        {
            SLogRecord Record(L"BiPS: invalid packet remaining length");
            Record.AddInt64Parameter(L"Read-Offset", uiOffset);
            Record.AddIntParameter(L"Payload-Length", pPacket->m_iPayloadLength);
            Record.Send(m_pLogger, ellError);
        }
        uiOffset = 0;
        if (uiNumber == MAX_COUNTER)
        {
            break;
        }
        ++uiNumber;
    }
    return static_cast<int>(std::min<uint64_t>(uiAvailable, INT32_MAX));
}

int CBiPacketStream::GetAvailableWriteQueueLength()
{
    TVX_STATE_SCOPE("BiPS::GAWQL");
    CMutualExclusionLock Lock(m_SendLock);
    if (m_iStatus != ecsOpen)
    {
        return 0;
    }
    const int64_t iGlobal = m_pManager != nullptr ? m_pManager->GetAvailableBinaryPackets() : 0;
    const int64_t iLocal = static_cast<int64_t>(WriteWindow()) - m_pSendMap->GetCount();
    const int64_t iRoom = std::min(iGlobal, iLocal);
    if (iRoom > 0)
    {
        return static_cast<int>(std::min<int64_t>(iRoom * FrameSize(), INT32_MAX));
    }
    if (IsLogLevelEnabled(m_pLogger, ellWarning))
    {
        SLogRecord Record(L"Empty binary stream write queue available");
        Record.AddInt64Parameter(L"Global", iGlobal);
        Record.AddInt64Parameter(L"Local", iLocal);
        Record.Send(m_pLogger, ellWarning);
    }
    return 0;
}

int CBiPacketStream::GetMaximumWriteQueueLength()
{
    TVX_STATE_SCOPE("BiPS::GMWQL");
    CMutualExclusionLock Lock(m_SendLock);
    return static_cast<int>(
        std::min<uint64_t>(static_cast<uint64_t>(WriteWindow()) * FrameSize(), INT32_MAX));
}

uint64_t CBiPacketStream::GetOldestQueuedDataTime()
{
    TVX_STATE_SCOPE("BiPS::GOQDT");
    CMutualExclusionLock Lock(m_SendLock);
    if (m_pSendMap->IsEmpty())
    {
        return 0;
    }
    const uint64_t uiQueued = m_pSendMap->GetFirst()->m_ui64FileOffset;
    const uint64_t uiNow = ReadRawTime();
    return uiNow > uiQueued ? uiNow - uiQueued : 0;
}

const char* CBiPacketStream::GetLocalAddress()
{
    return m_LocalAddress.c_str();
}

int CBiPacketStream::GetLocalPort()
{
    return 0;
}

void CBiPacketStream::SetLocalAddress(const char* szAddress)
{
    m_LocalAddress = szAddress != nullptr ? szAddress : "";
}

void CBiPacketStream::SetInterfaceName(const wchar_t* wszName)
{
    m_InterfaceName = wszName != nullptr ? wszName : L"";
}

bool CBiPacketStream::HasReceiveTimeoutElapsed(int64_t iMicroseconds)
{
    if (iMicroseconds <= 0)
    {
        return true;
    }
    CMutualExclusionLock Lock(m_SendLock);
    return GetTimerElapsed(m_LastReception) > MicrosecondsToRawTime(static_cast<uint64_t>(iMicroseconds));
}

bool CBiPacketStream::IsCurrentSession(uint8_t bySession)
{
    return bySession == m_bySession;
}

bool CBiPacketStream::IsSendMapEmpty()
{
    CMutualExclusionLock Lock(m_SendLock);
    return m_pSendMap->IsEmpty();
}

uint64_t CBiPacketStream::GetLastRoundTripTime()
{
    CMutualExclusionLock Lock(m_SendLock);
    uint64_t uiTime = m_uiLastRoundTrip;
    if (m_OldestUnacknowledged.m_bRunning)
    {
        uiTime = std::max(uiTime, GetTimerElapsed(m_OldestUnacknowledged));
    }
    return uiTime;
}

bool CBiPacketStream::IsNearCounterWrap()
{
    CMutualExclusionLock SendLock(m_SendLock);
    CMutualExclusionLock ReceiveLock(m_ReceiveLock);
    if (m_bServerRole)
    {
        return false;
    }
    return m_uiNextSendNumber > m_uiWrapLimit || m_uiExpectedNumber > m_uiWrapLimit;
}

// ---- Sending ----

CStickyPtr<IPacketsSender> CBiPacketStream::HoldSender()
{
    CMutualExclusionLock Lock(m_SendLock);
    return CStickyPtr<IPacketsSender>(m_pSender);
}

bool CBiPacketStream::SendPacket(SBinaryPacketFields* pPacket)
{
    TVX_STATE_SCOPE("BiPS::SP");
    const int32_t iLength = pPacket->m_iPacketLength;
    const CStickyPtr<IPacketsSender> pSender = HoldSender();
    if (!pSender)
    {
        pPacket->HandleDataTransport(pPacket->m_pPacketStart, 0, IPacketsSender::RESULT_TARGET_UNKNOWN);
        return false;
    }
    // The sender reports to the packet before it returns, so the packet may be back in the pool
    // by now: only the length read above is used afterwards.
    const int iSent = pSender->Send(pPacket->m_pPacketStart, iLength, pPacket, 0);
    if (iSent != iLength)
    {
        return false;
    }
    m_SentTraffic.AddPacket(iLength + DATAGRAM_HEADER_ALLOWANCE);
    return true;
}

uint32_t CBiPacketStream::SendPackets(SBinaryPacketFields* const* ppPackets, uint32_t uiCount,
                                      IDataTransportHandler* pLastHandler)
{
    TVX_STATE_SCOPE("BiPS::SPs");
    const CStickyPtr<IPacketsSender> pSender = HoldSender();
    if (!pSender)
    {
        // The first packet fails; only when it is the last has anyone waited to hear it.
        if (uiCount == 1 && pLastHandler != nullptr)
        {
            pLastHandler->HandleDataTransport(ppPackets[0]->m_pPacketStart, 0,
                                              IPacketsSender::RESULT_TARGET_UNKNOWN);
        }
        return 0;
    }
    uint32_t uiDone = 0;
    while (uiDone < uiCount)
    {
        SOutgoingDatagram aDatagrams[SEND_BURST];
        const uint32_t uiChunk = std::min(uiCount - uiDone, SEND_BURST);
        for (uint32_t i = 0; i < uiChunk; ++i)
        {
            SBinaryPacketFields* pPacket = ppPackets[uiDone + i];
            aDatagrams[i] = SOutgoingDatagram{pPacket->m_pPacketStart, pPacket->m_iPacketLength, nullptr};
        }
        if (uiDone + uiChunk == uiCount)
        {
            aDatagrams[uiChunk - 1].m_pHandler = pLastHandler;
        }
        const int iSent = std::max(pSender->SendBatch(aDatagrams, static_cast<int>(uiChunk)), 0);
        for (int i = 0; i < iSent; ++i)
        {
            m_SentTraffic.AddPacket(aDatagrams[i].m_iLength + DATAGRAM_HEADER_ALLOWANCE);
        }
        uiDone += static_cast<uint32_t>(iSent);
        if (static_cast<uint32_t>(iSent) != uiChunk)
        {
            break;
        }
    }
    return uiDone;
}

void CBiPacketStream::FinishPacketSends(SBinaryPacketFields* const* ppPackets, const bool* pbSentBefore,
                                        uint32_t uiCount, uint32_t uiSent, uint64_t uiNow)
{
    for (uint32_t i = 0; i < uiSent; ++i)
    {
        SBinaryPacketFields* pPacket = ppPackets[i];
        pPacket->m_iPendingSends = 0;
        if (pPacket->m_ppsPoolStatus == eppsSendReserved)
        {
            pPacket->m_ppsPoolStatus = eppsReserved;
        }
        else if (pPacket->m_ppsPoolStatus == eppsSendOnce)
        {
            // Acknowledged (or the map cleared) while it was on its way.
            pPacket->ReturnToPool();
        }
    }
    // Newest first, so that never-sent ones wait unsent again in number order.
    for (uint32_t i = uiCount; i > uiSent; --i)
    {
        UndoPacketSend(ppPackets[i - 1], pbSentBefore != nullptr && pbSentBefore[i - 1], uiNow);
    }
}

bool CBiPacketStream::ScheduleSendPacket(SBinaryPacketFields* pPacket, uint32_t uiSlot,
                                         const char* szTaskName)
{
    TVX_STATE_SCOPE("BiPS::SSP");
    pPacket->m_iPendingSends = 1;
    pPacket->m_ppsPoolStatus = eppsSendOnce;
    ++m_aiPendingTasks[uiSlot];
    AddRef();
    if (m_pScheduler == nullptr ||
        !m_pScheduler->Schedule(0, szTaskName, &m_DelayedSendTask, nullptr, nullptr,
                                reinterpret_cast<uintptr_t>(pPacket), TaskTag(uiSlot)))
    {
        pPacket->HandleDataTransport(pPacket->m_pPacketStart, 0, RESULT_TASK_NOT_SCHEDULED);
        --m_aiPendingTasks[uiSlot];
        Release();
        return false;
    }
    return true;
}

SBinaryPacketFields* CBiPacketStream::BuildControlPacket(uint32_t uiType, uint8_t bySession,
                                                         uint32_t uiNumber)
{
    SBinaryPacketFields* pPacket = m_pManager != nullptr ? m_pManager->AllocateBinaryPacket(uiType) : nullptr;
    if (pPacket == nullptr)
    {
        return nullptr;
    }
    pPacket->m_byStreamSession = bySession;
    pPacket->m_uiSequenceNumber = uiNumber;
    pPacket->m_auiValues[0] = m_uiOwnWindow;
    // The largest Data payload we take; a peer keeping to the standard frame sends that anyway.
    pPacket->m_auiValues[1] = MAX_FRAME_SIZE;
    pPacket->m_uiFlags = STREAM_FEATURE_MULTI_ACK | STREAM_FEATURE_ALIVE;
    if (!pPacket->CreatePacketFromInfo())
    {
        pPacket->ReturnToPool();
        return nullptr;
    }
    return pPacket;
}

void CBiPacketStream::SendControlPacketNow(SBinaryPacketFields* pPacket)
{
    if (pPacket == nullptr)
    {
        return;
    }
    pPacket->m_iPendingSends = 1;
    pPacket->m_ppsPoolStatus = eppsSendOnce;
    SendPacket(pPacket);
}

bool CBiPacketStream::ScheduleControlPacket(uint32_t uiType, uint8_t bySession, uint32_t uiSlot,
                                            const char* szTaskName)
{
    SBinaryPacketFields* pPacket = BuildControlPacket(uiType, bySession);
    return pPacket != nullptr && ScheduleSendPacket(pPacket, uiSlot, szTaskName);
}

uintptr_t CBiPacketStream::TaskTag(uintptr_t uiSlot) const
{
    return uiSlot | (m_uiTaskEpoch << TASK_TAG_SHIFT);
}

bool CBiPacketStream::IsCurrentTask(uintptr_t uiTag) const
{
    return (uiTag >> TASK_TAG_SHIFT) == m_uiTaskEpoch;
}

void CBiPacketStream::LowerPendingTask(uintptr_t uiTag)
{
    // The acknowledgement and alive tasks call it holding the send lock, the others without it.
    CReentrantLock Lock(m_SendLock);
    const uintptr_t uiSlot = uiTag & ((uintptr_t{1} << TASK_TAG_SHIFT) - 1);
    if (IsCurrentTask(uiTag) && uiSlot < TASK_SLOTS && m_aiPendingTasks[uiSlot] > 0)
    {
        --m_aiPendingTasks[uiSlot];
    }
}

void CBiPacketStream::SendFeaturesPacket()
{
    TVX_STATE_SCOPE("BiPS::SSFP");
    if (m_aiPendingTasks[etsFeatures] == 0)
    {
        m_uiFeaturesSent = ReadRawTime();
        ScheduleControlPacket(ebptStreamFeatures, m_bySession, etsFeatures, "send features packet");
    }
}

bool CBiPacketStream::ScheduleClientStart()
{
    if (m_pScheduler == nullptr)
    {
        return false;
    }
    StartTimer(m_ClientStartTimer);
    m_pScheduler->RemoveTaskNoWait(&m_ClientStartTask, nullptr);
    AddRef();
    if (!m_pScheduler->Schedule(0, "send client start packet", &m_ClientStartTask, nullptr, nullptr, 0,
                                TaskTag(TASK_SLOTS)))
    {
        Release();
        return false;
    }
    return true;
}

bool CBiPacketStream::ScheduleAlivePacket()
{
    CMutualExclusionLock Lock(m_SendLock);
    if ((m_uiPeerFeatures & STREAM_FEATURE_ALIVE) == 0)
    {
        return false;
    }
    if (m_aiPendingTasks[etsAlive] == 0 && m_pScheduler != nullptr)
    {
        ++m_aiPendingTasks[etsAlive];
        AddRef();
        if (!m_pScheduler->Schedule(0, "send alive packet", &m_AliveTask, nullptr, nullptr, 0,
                                    TaskTag(etsAlive)))
        {
            --m_aiPendingTasks[etsAlive];
            Release();
        }
    }
    return true;
}

uint64_t CBiPacketStream::ComputeResendDelay()
{
    // The time-out doubles with every expiry since the last round-trip sample, up to the cap.
    uint64_t uiDelay = std::max<uint64_t>(m_uiResendTimeout, 1);
    for (uint32_t i = 0; i < m_uiBackOff && uiDelay < m_uiMaxResendDelay; ++i)
    {
        uiDelay *= 2;
    }
    return std::min(uiDelay, m_uiMaxResendDelay);
}

void CBiPacketStream::QueueForResend(SBinaryPacketFields* pPacket, uint64_t uiDue)
{
    m_ResendQueue.Add(*m_pSendMap, pPacket, uiDue);
}

void CBiPacketStream::DropFromResendQueue(SBinaryPacketFields* pPacket)
{
    CStreamResendQueue::Remove(pPacket);
}

bool CBiPacketStream::MayTransmitNew(uint32_t uiNumber) const
{
    if (m_pSendMap->IsEmpty())
    {
        return false;
    }
    // The peer's receiver drops what lies at or beyond its expected number plus its window, and
    // it expects nothing above our lowest unacknowledged packet.
    const uint32_t uiLowest = m_pSendMap->GetFirstNumber();
    return uiNumber - uiLowest < m_uiPeerWindow && PacketsInFlight() < InFlightLimit();
}

uint32_t CBiPacketStream::PacketsInFlight() const
{
    return m_pSendMap->GetCount() - std::min(m_pSendMap->GetCount(), m_Statistics.m_uiQueuedNotSent);
}

uint32_t CBiPacketStream::InFlightLimit() const
{
    const uint32_t uiCeiling = m_InFlightCeiling.Get();
    return std::min({m_uiInFlightThreshold, FramesInFlightLimit(), uiCeiling != 0 ? uiCeiling : UINT32_MAX,
                     m_MinRoundTrip.IsProbing() ? CStreamMinRoundTrip::PROBE_IN_FLIGHT : UINT32_MAX});
}

bool CBiPacketStream::StartPacketSend(SBinaryPacketFields* pPacket, uint64_t uiNow)
{
    const bool bSentBefore = pPacket->m_iSendCount > 0;
    if (pPacket->m_ui64FileSize == 0 && !bSentBefore && m_Statistics.m_uiQueuedNotSent > 0)
    {
        --m_Statistics.m_uiQueuedNotSent;
    }
    if (pPacket->m_uiSequenceNumber == m_uiFirstUnsent)
    {
        ++m_uiFirstUnsent;
    }
    // Every change of a kept packet's status is made under the send lock (FinishPacketSends).
    pPacket->m_iPendingSends = 1;
    pPacket->m_ui64Timestamp = uiNow;
    pPacket->m_aui64Values[0] = ++m_uiSendOrder;
    pPacket->m_aui64Values[1] = 0;
    pPacket->m_ppsPoolStatus = eppsSendReserved;
    ++pPacket->m_iSendCount;
    QueueForResend(pPacket, uiNow + ComputeResendDelay());
    if (bSentBefore)
    {
        ++m_Statistics.m_uiResent;
    }
    return bSentBefore;
}

void CBiPacketStream::UndoPacketSend(SBinaryPacketFields* pPacket, bool bSentBefore, uint64_t uiNow)
{
    pPacket->m_iPendingSends = 0;
    if (pPacket->m_ppsPoolStatus != eppsSendReserved)
    {
        // It left the send map while its send was tried (acknowledged, or the map cleared).
        if (pPacket->m_ppsPoolStatus == eppsSendOnce)
        {
            pPacket->ReturnToPool();
        }
        return;
    }
    const uint32_t uiNumber = pPacket->m_uiSequenceNumber;
    pPacket->m_pCompletionHandler = nullptr;
    pPacket->m_iSendCount = std::max(pPacket->m_iSendCount - 1, 0);
    pPacket->m_ppsPoolStatus = eppsReserved;
    if (bSentBefore && m_Statistics.m_uiResent > 0)
    {
        --m_Statistics.m_uiResent;
    }
    if (!bSentBefore && uiNumber + 1 == m_uiFirstUnsent)
    {
        // Still the newest that left: it waits unsent again, where small writes may join it.
        DropFromResendQueue(pPacket);
        --m_uiFirstUnsent;
        ++m_Statistics.m_uiQueuedNotSent;
        return;
    }
    // Tried again once the time-out has passed, like a lost packet.
    QueueForResend(pPacket, uiNow + ComputeResendDelay());
}

uint64_t CBiPacketStream::NextDeliveredShare(uint64_t uiShare, uint64_t uiSends, uint64_t uiResends)
{
    if (uiSends == 0)
    {
        return uiShare;
    }
    // Loss raises the pace only as it persists (smoothed); once a sample shows less of it, the
    // pace drops at once: what a loss burst left must not keep the sender above the path's rate.
    const uint64_t uiLatest = (uiSends - std::min(uiResends, uiSends)) * PACING_SCALE / uiSends;
    return std::max((7 * uiShare + uiLatest) / 8, uiLatest);
}

uint64_t CBiPacketStream::DeliveryInterval(uint64_t uiAckElapsed, uint64_t uiFirstSent, uint64_t uiLastSent,
                                           uint32_t uiAcknowledged)
{
    // Acknowledgements that queued on the way back (or behind a busy receiver) arrive closer
    // together than the path delivered their packets; no path delivers faster than the packets
    // were sent, so the longer of the two spans counts, as BBR takes it.
    const uint64_t uiSendElapsed = uiFirstSent != 0 ? uiLastSent - std::min(uiLastSent, uiFirstSent) : 0;
    return std::max<uint64_t>(
        std::max(uiAckElapsed, uiSendElapsed) * PACING_SCALE / std::max(uiAcknowledged, 1u), 1);
}

void CBiPacketStream::TakeDeliverySample(uint64_t uiNow, uint32_t uiAcknowledged)
{
    // A sender that never had packets waiting measures its own pace, not the path's: such a
    // sample only counts when it is faster than what is known.
    // Once a rate is known, packets held by the window rather than the pace say nothing of the
    // path: a repair that holds the window's start would otherwise lower the rate, and the lower
    // pace would stay after the repair.
    m_bRateSampleBusy |= m_uiFirstUnsent != m_uiNextSendNumber &&
                         (m_uiDeliveryInterval == 0 || MayTransmitNew(m_uiFirstUnsent));
    // What flew before this acknowledgement filled the ceiling, and more waited to be sent.
    const uint32_t uiFlew = PacketsInFlight() + uiAcknowledged;
    m_bCeilingHeld |= m_InFlightCeiling.Get() != 0 && m_uiFirstUnsent != m_uiNextSendNumber &&
                      uiFlew >= m_InFlightCeiling.Get();
    m_uiRoundMostInFlight = std::max(m_uiRoundMostInFlight, uiFlew);
    if (m_uiRateSampleStart == 0)
    {
        m_uiRateSampleStart = uiNow;
        m_uiRateSampleSent = m_uiLatestAcknowledgedSend;
        m_uiRateSampleAcknowledgedOrder = m_uiLatestAcknowledgedOrder;
        m_uiRateSampleSendOrder = m_uiSendOrder;
        m_uiRateSampleResent = m_Statistics.m_uiResent;
        return;
    }
    const uint64_t uiElapsed = uiNow - std::min(uiNow, m_uiRateSampleStart);
    if (!m_bHasRoundTripSample || uiElapsed < m_uiSmallestRoundTrip || m_uiRateSampleAcknowledged == 0)
    {
        return;
    }
    uint64_t uiInterval = DeliveryInterval(uiElapsed, m_uiRateSampleSent, m_uiLatestAcknowledgedSend,
                                           m_uiRateSampleAcknowledged);
    bool bBusy = m_bRateSampleBusy;
    if (uiElapsed < RATE_SAMPLE_SPAN && m_uiPreviousSampleStart != 0 && m_uiPreviousSampleAcknowledged != 0)
    {
        // A short round's sample reaches back over the round before: the few milliseconds by which
        // a busy host delays reading (or the path bunches) acknowledgements are a share of the
        // span, and on a short round trip that share made single samples a tenth faster than the
        // path, which the highest kept then paced at for a whole cycle.
        uiInterval =
            DeliveryInterval(uiNow - std::min(uiNow, m_uiPreviousSampleStart), m_uiPreviousSampleSent,
                             m_uiLatestAcknowledgedSend, m_uiPreviousSampleAcknowledged);
        bBusy &= m_bPreviousSampleBusy;
    }
    if (bBusy || (m_uiDeliveryInterval != 0 && uiInterval < m_uiDeliveryInterval))
    {
        m_auiRateSamples[m_uiRateSampleNext] = uiInterval;
        m_uiRateSampleNext = (m_uiRateSampleNext + 1) % RATE_SAMPLES;
        uint64_t uiFastest = 0;
        for (uint64_t uiSample : m_auiRateSamples)
        {
            if (uiSample != 0 && (uiFastest == 0 || uiSample < uiFastest))
            {
                uiFastest = uiSample;
            }
        }
        m_uiDeliveryInterval = std::max<uint64_t>(uiFastest, 1);
        GrowInFlightThreshold();
    }
    const uint64_t uiSends = m_uiSendOrder - std::min(m_uiSendOrder, m_uiRateSampleSendOrder);
    const uint64_t uiResends =
        m_Statistics.m_uiResent - std::min(m_Statistics.m_uiResent, m_uiRateSampleResent);
    m_uiDeliveredShare = NextDeliveredShare(m_uiDeliveredShare, uiSends, uiResends);
    CStreamInFlightCeiling::SRound Round;
    Round.m_uiSends = uiSends;
    Round.m_uiResends = uiResends;
    Round.m_uiRoundTrip = m_uiRoundSmallestTrip;
    Round.m_uiSmallestRoundTrip = m_uiSmallestRoundTrip;
    Round.m_uiInFlight = m_uiRoundMostInFlight;
    Round.m_bHeld = m_bCeilingHeld;
    if (m_uiDeliveryInterval != 0)
    {
        Round.m_uiFloor = static_cast<uint32_t>(std::min<uint64_t>(
            m_uiSmallestRoundTrip * CStreamInFlightCeiling::FLOOR_SHARE / m_uiDeliveryInterval, UINT32_MAX));
    }
    if (m_InFlightCeiling.EndRound(Round))
    {
        FollowCeilingCut();
    }
    m_uiRoundSmallestTrip = 0;
    m_uiRoundMostInFlight = 0;
    m_bCeilingHeld = false;
    m_uiRateSampleSendOrder = m_uiSendOrder;
    m_uiRateSampleResent = m_Statistics.m_uiResent;
    m_uiPreviousSampleStart = m_uiRateSampleStart;
    m_uiPreviousSampleSent = m_uiRateSampleSent;
    m_uiPreviousSampleAcknowledgedOrder = m_uiRateSampleAcknowledgedOrder;
    m_uiPreviousSampleAcknowledged = m_uiRateSampleAcknowledged;
    m_bPreviousSampleBusy = m_bRateSampleBusy;
    m_uiRateSampleStart = uiNow;
    m_uiRateSampleSent = m_uiLatestAcknowledgedSend;
    m_uiRateSampleAcknowledgedOrder = m_uiLatestAcknowledgedOrder;
    m_uiRateSampleAcknowledged = 0;
    m_bRateSampleBusy = false;
}

void CBiPacketStream::FollowCeilingCut()
{
    // The rate follows the cut: the samples kept are of the share of the path now given up, and
    // only new samples from what the ceiling lets fly raise it again.
    for (uint64_t& uiSample : m_auiRateSamples)
    {
        uiSample = uiSample * 10 / CStreamInFlightCeiling::CUT_TENTHS;
    }
    if (m_uiDeliveryInterval != 0)
    {
        m_uiDeliveryInterval =
            std::max<uint64_t>(m_uiDeliveryInterval * 10 / CStreamInFlightCeiling::CUT_TENTHS, 1);
        GrowInFlightThreshold();
    }
}

uint32_t CBiPacketStream::StartInFlightThreshold(uint32_t uiWindow) const
{
    return std::max<uint32_t>(std::min(uiWindow, m_uiStartWindow) * 3 / 4, 1);
}

void CBiPacketStream::GrowInFlightThreshold()
{
    if (m_uiDeliveryInterval == 0 || !m_bHasRoundTripSample)
    {
        return;
    }
    // The path's bandwidth-delay product in packets; the products stay far inside 64 bits (the
    // round trip is below a few seconds of µs, the scale 2^8).
    const uint64_t uiProduct = m_uiSmallestRoundTrip * PACING_SCALE / m_uiDeliveryInterval + 1;
    // Once the path is measured, the starting flight is no floor: a stream that shares the path
    // keeps no more of its own queued there than its share of the rate gives, and leaves the rest
    // of the queue to the flows beside it.
    const uint64_t uiInFlight = std::max<uint64_t>(uiProduct * IN_FLIGHT_BDP_GAIN, MIN_IN_FLIGHT_THRESHOLD);
    m_uiInFlightThreshold =
        static_cast<uint32_t>(std::min<uint64_t>(uiInFlight, uint64_t{SmallerWindow()} * 3 / 4));
}

uint64_t CBiPacketStream::PacingInterval(uint64_t uiNow) const
{
    if (m_uiDeliveryInterval == 0)
    {
        return 0;
    }
    // The rate is what arrives; what the path lost lately is sent on top, up to 5/4 of the rate,
    // unless a queue stands on the path (loss from its overflow sent on top would only keep it
    // full) or a loss burst is being repaired: its resends take the place of new data within the
    // rate, and no probe stacks on them, so that the rounds of repair after a burst do not keep
    // the sender above the path's rate.
    const bool bRepairingBurst = m_InFlightCeiling.IsRepairingBurst();
    const uint64_t uiShare =
        m_InFlightCeiling.IsQueueBuilt() || bRepairingBurst ? PACING_SCALE : m_uiDeliveredShare;
    const uint64_t uiCruise =
        std::max<uint64_t>(m_uiDeliveryInterval * std::max(uiShare, PACING_SCALE * 4 / 5) / PACING_SCALE, 1);
    // One phase per smallest round trip: the first of the cycle probes above the rate, the second
    // drains what the probe queued on the path, the rest send at the rate.
    const uint64_t uiPhase = uiNow / std::max<uint64_t>(m_uiSmallestRoundTrip, 1) % PACING_CYCLE;
    if (uiPhase == 0 && !bRepairingBurst)
    {
        return std::max<uint64_t>(uiCruise * 4 / 5, 1);
    }
    if (uiPhase == 1)
    {
        return uiCruise * 4 / 3;
    }
    return uiCruise;
}

uint64_t CBiPacketStream::PacingBase(uint64_t uiNow, uint64_t uiInterval) const
{
    // The room unused for longer than a burst is not kept.
    const uint64_t uiBurst = uiInterval * PACING_BURST / PACING_SCALE;
    return std::max(m_uiPacingNext, uiNow - std::min(uiNow, uiBurst));
}

uint32_t CBiPacketStream::PacingRoom(uint64_t uiNow) const
{
    const uint64_t uiInterval = PacingInterval(uiNow);
    if (uiInterval == 0)
    {
        return UINT32_MAX;
    }
    const uint64_t uiBase = PacingBase(uiNow, uiInterval);
    return uiBase >= uiNow ? 0 : static_cast<uint32_t>((uiNow - uiBase) * PACING_SCALE / uiInterval);
}

void CBiPacketStream::ChargePacing(uint64_t uiNow, uint32_t uiPackets)
{
    const uint64_t uiInterval = PacingInterval(uiNow);
    if (uiInterval != 0 && uiPackets > 0)
    {
        m_uiPacingNext = PacingBase(uiNow, uiInterval) + uiPackets * uiInterval / PACING_SCALE;
    }
}

uint64_t CBiPacketStream::PacingWait(uint64_t uiNow, uint32_t uiWanted) const
{
    const uint64_t uiInterval = PacingInterval(uiNow);
    if (uiInterval == 0)
    {
        return 0;
    }
    const uint32_t uiChunk = std::clamp<uint32_t>(uiWanted, 1, PACING_CHUNK);
    const uint64_t uiReady = PacingBase(uiNow, uiInterval) + uiChunk * uiInterval / PACING_SCALE;
    return uiReady > uiNow ? uiReady - uiNow : 0;
}

bool CBiPacketStream::ScheduleResendTask(int64_t iDelay, const char* szName)
{
    if (m_pScheduler == nullptr)
    {
        return false;
    }
    AddRef();
    if (!m_pScheduler->Schedule(iDelay, szName, &m_ResendTask, nullptr, nullptr, 0, TaskTag(TASK_SLOTS)))
    {
        Release();
        return false;
    }
    return true;
}

// With the send lock held: as much of the write as the last packet has room for goes behind its
// payload, in the packet's own buffer (grown when needed), while that packet has never left; only
// its header is written again. The bytes joined (0: none), and in *puiBefore the payload the
// packet had before, for UndoJoin.
uint32_t CBiPacketStream::JoinLastPacket(const uint8_t* pBytes, uint32_t uiLength, uint32_t uiFrame,
                                         uint32_t* puiBefore)
{
    SBinaryPacketFields* pLast = m_pSendMap->GetLast();
    if (pLast == nullptr || pLast->m_iSendCount != 0 || pLast->m_ppsPoolStatus != eppsReserved)
    {
        return 0;
    }
    const uint32_t uiOld = static_cast<uint32_t>(std::max(pLast->m_iPayloadLength, 0));
    if (uiOld >= uiFrame)
    {
        return 0;
    }
    const uint32_t uiJoin = std::min(uiLength, uiFrame - uiOld);
    const int32_t iHeader = pLast->m_iPacketLength - static_cast<int32_t>(uiOld);
    uint8_t* pBuffer = pLast->ReserveBuffer(pLast->m_iPacketLength + static_cast<int32_t>(uiJoin));
    if (pBuffer == nullptr)
    {
        return 0;
    }
    // The buffer may have moved (grown), the bytes with it.
    std::memcpy(pBuffer + pLast->m_iPacketLength, pBytes, uiJoin);
    pLast->m_pPacketStart = pBuffer;
    pLast->m_pPayloadPtr = pBuffer + iHeader;
    pLast->m_iPayloadLength = static_cast<int32_t>(uiOld + uiJoin);
    pLast->ComputePacketLength();
    if (!pLast->UpdatePacketHeader(false))
    {
        UndoJoin(uiOld);
        return 0;
    }
    *puiBefore = uiOld;
    return uiJoin;
}

void CBiPacketStream::UndoJoin(uint32_t uiBefore)
{
    SBinaryPacketFields* pLast = m_pSendMap->GetLast();
    pLast->m_iPayloadLength = static_cast<int32_t>(uiBefore);
    pLast->ComputePacketLength();
    pLast->UpdatePacketHeader(false);
}

int CBiPacketStream::Send(const void* pData, int iLength, IDataTransportHandler* pHandler)
{
    TVX_STATE_SCOPE("BiPS::Send");
    TVX_STATE_VARIABLE(iLength, esvtInt32);
    if (pData == nullptr || iLength <= 0)
    {
        return 0;
    }
    const uint8_t* pBytes = static_cast<const uint8_t*>(pData);
    CMutualExclusionLock Lock(m_SendLock);
    if (m_iStatus != ecsOpen || m_pManager == nullptr)
    {
        return 0;
    }
    const uint32_t uiFrame = FrameSize();
    uint32_t uiLength = static_cast<uint32_t>(iLength);

    // The write's head fills the last packet while that has never left, so that a write leaves
    // no small packet behind for the next one; what does not fit takes packets of its own.
    uint32_t uiJoinedBefore = 0;
    const uint32_t uiJoined = JoinLastPacket(pBytes, uiLength, uiFrame, &uiJoinedBefore);
    if (uiJoined > 0)
    {
        ++m_uiAppendedWrites;
        m_uiQueuedBytes += uiJoined;
        if (uiJoined == uiLength)
        {
            Lock.Unlock();
            if (pHandler != nullptr)
            {
                pHandler->HandleDataTransport(pData, iLength, 0);
            }
            return iLength;
        }
        pBytes += uiJoined;
        uiLength -= uiJoined;
    }
    // A write refused below leaves the last packet as it was.
    auto Refuse = [&]
    {
        if (uiJoined > 0)
        {
            UndoJoin(uiJoinedBefore);
            --m_uiAppendedWrites;
            m_uiQueuedBytes -= uiJoined;
        }
        return 0;
    };

    const uint32_t uiNeeded = (uiLength + uiFrame - 1) / uiFrame;
    // Packet numbers never wrap: the client restarts the session well before, and a write that
    // would need a number past the top is refused rather than numbered out of order.
    if (static_cast<uint64_t>(m_uiNextSendNumber) + uiNeeded > MAX_COUNTER)
    {
        return Refuse();
    }
    const uint32_t uiCountBefore = m_pSendMap->GetCount();
    const uint32_t uiWindow = WriteWindow();
    uint32_t uiRoom = uiWindow > uiCountBefore ? uiWindow - uiCountBefore : 0;
    // Acknowledged holes let the numbers kept spread wider than the window; never beyond what the
    // map can hold (only a peer announcing a far larger window than ours gets near it).
    if (uiCountBefore > 0 &&
        static_cast<uint64_t>(m_uiNextSendNumber) + uiNeeded - m_pSendMap->GetFirstNumber() >
            CStreamPacketMap::MAX_SPAN)
    {
        uiRoom = 0;
    }
    if (uiRoom < uiNeeded)
    {
        if (m_bLocalResourcesWarningArmed)
        {
            m_bLocalResourcesWarningArmed = false;
            if (IsLogLevelEnabled(m_pLogger, ellWarning))
            {
                SLogRecord Record(L"Not enough local resources to send packets in a stream");
                Record.AddInt64Parameter(L"Available-Packets", uiRoom);
                Record.AddInt64Parameter(L"Packets-To-Send", uiNeeded);
                Record.Send(m_pLogger, ellWarning);
            }
        }
        return Refuse();
    }
    m_bLocalResourcesWarningArmed = true;

    // All packets of the write or none, lent by the manager in one call.
    // The pointers of a usual write stay on the stack; a very large write spills to the heap.
    SBinaryPacketFields* apInline[INLINE_PACKET_POINTERS];
    std::vector<SBinaryPacketFields*> Spill;
    SBinaryPacketFields** ppPackets = apInline;
    if (uiNeeded > INLINE_PACKET_POINTERS)
    {
        Spill.resize(uiNeeded);
        ppPackets = Spill.data();
    }
    const std::span<SBinaryPacketFields*> Packets(ppPackets, uiNeeded);
    if (!m_pManager->AllocateMultipleBinaryPackets(static_cast<int>(uiNeeded), ppPackets, ebptStreamData))
    {
        if (m_bGlobalResourcesWarningArmed)
        {
            m_bGlobalResourcesWarningArmed = false;
            if (IsLogLevelEnabled(m_pLogger, ellWarning))
            {
                SLogRecord Record(L"Not enough global resources to send packets in a stream");
                Record.AddIntParameter(L"Available-Packets", m_pManager->GetAvailableBinaryPackets());
                Record.AddInt64Parameter(L"Packets-To-Send", uiNeeded);
                Record.Send(m_pLogger, ellWarning);
            }
        }
        return Refuse();
    }
    m_bGlobalResourcesWarningArmed = true;

    const uint64_t uiNow = ReadRawTime();
    const uint32_t uiFirstNumber = m_uiNextSendNumber;
    uint32_t uiOffset = 0;
    for (uint32_t i = 0; i < uiNeeded; ++i)
    {
        SBinaryPacketFields* pPacket = Packets[i];
        const uint32_t uiChunk = std::min(uiFrame, uiLength - uiOffset);
        pPacket->m_byStreamSession = m_bySession;
        pPacket->m_uiSequenceNumber = uiFirstNumber + i;
        pPacket->m_bPayloadInline = true;
        pPacket->m_pPayloadPtr = pBytes + uiOffset;
        pPacket->m_iPayloadLength = static_cast<int32_t>(uiChunk);
        pPacket->m_iPendingSends = 1;
        pPacket->m_bNotifyAfterTransport = true;
        pPacket->m_iSendCount = 0;
        pPacket->m_ui64FileOffset = uiNow;
        pPacket->m_ui64Timestamp = 0;
        // The first packet's header, built in full, serves the others: only the number and the
        // payload length differ.
        if (!(i == 0 ? pPacket->CreatePacketFromInfo() : pPacket->CreateStreamDataFrom(*Packets[0])))
        {
            // Only a packet memory failure gets here; the write is refused whole.
            for (SBinaryPacketFields* pTaken : Packets)
            {
                pTaken->ReturnToPool();
            }
            return Refuse();
        }
        pPacket->m_pPayloadPtr =
            pPacket->m_pPacketStart + (pPacket->m_iPacketLength - pPacket->m_iPayloadLength);
        uiOffset += uiChunk;
    }
    for (SBinaryPacketFields* pPacket : Packets)
    {
        pPacket->m_ppsPoolStatus = eppsReserved;
        pPacket->m_ui64FileSize = 0;
        m_pSendMap->Insert(pPacket->m_uiSequenceNumber, pPacket);
    }
    m_uiNextSendNumber = uiFirstNumber + uiNeeded;
    m_uiQueuedBytes += uiLength;
    m_Statistics.m_uiQueuedNotSent += uiNeeded;

    if (uiCountBefore == 0)
    {
        StartTimer(m_OldestUnacknowledged);
        ScheduleResendTask(static_cast<int64_t>(RawTimeToMicroseconds(ComputeResendDelay())),
                           "resend stream packets");
    }

    // What the windows allow leaves now, and only behind everything written before.
    uint32_t uiSendNow = 0;
    if (m_uiFirstUnsent == uiFirstNumber)
    {
        const uint64_t uiSendTime = ReadRawTime();
        const uint32_t uiPaced = PacingRoom(uiSendTime);
        while (uiSendNow < uiNeeded && uiSendNow < uiPaced && MayTransmitNew(uiFirstNumber + uiSendNow))
        {
            Packets[uiSendNow]->m_pCompletionHandler = nullptr;
            StartPacketSend(Packets[uiSendNow], uiSendTime);
            ++uiSendNow;
        }
        ChargePacing(uiSendTime, uiSendNow);
        if (uiSendNow < uiNeeded && uiSendNow == uiPaced && MayTransmitNew(uiFirstNumber + uiSendNow) &&
            m_pScheduler != nullptr && m_pScheduler->RemoveTaskNoWait(&m_ResendTask, nullptr) > 0)
        {
            // Held back by the pace alone: the resend run sends the rest when its time comes.
            ScheduleResendTask(
                static_cast<int64_t>(RawTimeToMicroseconds(PacingWait(uiSendTime, uiNeeded - uiSendNow))),
                "send pending packets");
        }
    }
    const bool bAllNow = uiSendNow == uiNeeded;
    Lock.Unlock();
    // When the whole write leaves now, the writer hears how its last packet's send went.
    SLastSendReport LastSend;
    const uint32_t uiSent = SendPackets(Packets.data(), uiSendNow, bAllNow ? &LastSend : nullptr);
    if (uiSendNow > 0)
    {
        Lock.Lock();
        FinishPacketSends(Packets.data(), nullptr, uiSendNow, uiSent, uiSent < uiSendNow ? ReadRawTime() : 0);
        Lock.Unlock();
    }
    if (pHandler != nullptr)
    {
        if (LastSend.m_bHeard)
        {
            pHandler->HandleDataTransport(pData, LastSend.m_iLength, LastSend.m_iResult);
        }
        else
        {
            pHandler->HandleDataTransport(pData, iLength, 0);
        }
    }
    return iLength;
}

// ---- Resending ----

bool CBiPacketStream::FindPacketToResend(uint64_t uiNow, SBinaryPacketFields** ppPacket, int64_t* piRemaining)
{
    TVX_STATE_SCOPE("BiPS::FNPTR");
    *ppPacket = nullptr;
    *piRemaining = 0;
    // Resends first: the lowest unacknowledged packet holds the window.
    uint64_t uiDue = 0;
    for (SBinaryPacketFields* pPacket = m_ResendQueue.Front(*m_pSendMap, &uiDue);
         pPacket != nullptr && uiDue <= uiNow; pPacket = m_ResendQueue.Front(*m_pSendMap, &uiDue))
    {
        if (pPacket->m_ppsPoolStatus != eppsReserved)
        {
            // Still on its way out: due again a time-out after this send.
            QueueForResend(pPacket, uiNow + ComputeResendDelay());
            continue;
        }
        if (pPacket->m_iSendCount > 0 && pPacket->m_aui64Values[1] == 0 &&
            m_uiLastAcknowledgement + m_uiResendTimeout > uiNow)
        {
            // Acknowledgements still flow: no time-out yet. (Any acknowledgement ends the
            // back-off, so the plain time-out is the one that counts here.)
            QueueForResend(pPacket, m_uiLastAcknowledgement + m_uiResendTimeout);
            continue;
        }
        *ppPacket = pPacket;
        return true;
    }
    // Then the packets that wait unsent, as far as the windows allow.
    *ppPacket = FindUnsentToSend();
    if (*ppPacket != nullptr)
    {
        return true;
    }
    *ppPacket = m_ResendQueue.Front(*m_pSendMap, &uiDue);
    *piRemaining = *ppPacket != nullptr ? static_cast<int64_t>(uiDue - std::min(uiDue, uiNow)) : 0;
    return *ppPacket != nullptr;
}

SBinaryPacketFields* CBiPacketStream::FindUnsentToSend()
{
    while (m_uiFirstUnsent != m_uiNextSendNumber)
    {
        SBinaryPacketFields* pPacket = m_pSendMap->Find(m_uiFirstUnsent);
        if (pPacket == nullptr || pPacket->m_iSendCount > 0 || CStreamResendQueue::IsListed(pPacket))
        {
            ++m_uiFirstUnsent;
            continue;
        }
        return MayTransmitNew(m_uiFirstUnsent) ? pPacket : nullptr;
    }
    return nullptr;
}

void CBiPacketStream::TaskResend(IScheduler*, uintptr_t, uintptr_t uiTag, bool*)
{
    TVX_STATE_SCOPE("BiPS::TTR");
    const char* szStage = "initial";
    TVX_STATE_VARIABLE(szStage, esvtText);
    CMutualExclusionLock Lock(m_SendLock);
    if (!IsCurrentTask(uiTag) || m_pSendMap->IsEmpty())
    {
        Lock.Unlock();
        Release();
        return;
    }
    szStage = "first find";
    int64_t iDelay = static_cast<int64_t>(m_uiResendTimeout);
    SBinaryPacketFields* pPacket = nullptr;
    int64_t iRemaining = 0;
    const uint64_t uiStartTime = ReadRawTime();
    bool bFound = FindPacketToResend(uiStartTime, &pPacket, &iRemaining);
    if (!bFound && m_bSendMapDumpArmed && m_pSendMap->GetCount() >= m_uiOwnWindow)
    {
        m_bSendMapDumpArmed = false;
        m_pSendMap->Dump(ellWarning);
    }
    // Everything due now (up to a burst) leaves in one batch; the lock is left only around it.
    SBinaryPacketFields* apBurst[SEND_BURST];
    bool abSentBefore[SEND_BURST];
    uint32_t uiBurst = 0;
    bool bBackedOff = false;
    const uint32_t uiPaced = PacingRoom(uiStartTime);
    while (bFound && iRemaining == 0 && uiBurst < SEND_BURST && uiBurst < uiPaced)
    {
        if (!bBackedOff && pPacket->m_iSendCount > 0 && pPacket->m_aui64Values[1] == 0)
        {
            // A time-out: once per run, however many packets it finds due.
            bBackedOff = true;
            m_uiBackOff = std::min<uint32_t>(m_uiBackOff + 1, MAX_BACK_OFF);
        }
        pPacket->m_pCompletionHandler = nullptr;
        abSentBefore[uiBurst] = StartPacketSend(pPacket, uiStartTime);
        apBurst[uiBurst++] = pPacket;
        ++m_uiSendsSinceHeard;
        // Once the resends due are sent, only never-sent packets follow in this run: what it
        // lists falls due a time-out from now.
        pPacket = abSentBefore[uiBurst - 1] ? nullptr : FindUnsentToSend();
        if (pPacket == nullptr)
        {
            bFound = FindPacketToResend(uiStartTime, &pPacket, &iRemaining);
        }
    }
    ChargePacing(uiStartTime, uiBurst);
    if (bFound && iRemaining == 0 && uiBurst < SEND_BURST && uiBurst == uiPaced)
    {
        // Due, but the pace holds it: the run comes back when a chunk may leave.
        iRemaining = static_cast<int64_t>(PacingWait(uiStartTime, PACING_CHUNK));
    }
    if (uiBurst > 0)
    {
        // A packet acknowledged while it is on its way stays out of the pool until it is settled.
        szStage = "sending";
        Lock.Unlock();
        const uint32_t uiSent = SendPackets(apBurst, uiBurst);
        szStage = "lock after send";
        Lock.Lock();
        const uint64_t uiNow = ReadRawTime();
        FinishPacketSends(apBurst, abSentBefore, uiBurst, uiSent, uiNow);
        m_uiSendsSinceHeard -= std::min(m_uiSendsSinceHeard, uiBurst - uiSent);
        if (!IsCurrentTask(uiTag) || m_pSendMap->IsEmpty())
        {
            Lock.Unlock();
            Release();
            return;
        }
        szStage = "second find";
        if (uiSent < uiBurst)
        {
            bFound = false;
        }
        else
        {
            bFound = FindPacketToResend(uiNow, &pPacket, &iRemaining);
        }
        if (bFound && iRemaining == 0)
        {
            // More is due: the next run comes in the next pass, after the other tasks, or when
            // the pace allows.
            iDelay = static_cast<int64_t>(PacingWait(uiNow, PACING_CHUNK));
            bFound = false;
        }
    }
    if (bFound)
    {
        iDelay = iRemaining;
    }
    szStage = "schedule";
    iDelay = std::clamp<int64_t>(iDelay, 0, static_cast<int64_t>(m_uiMaxResendDelay));
    m_uiLastResendDelay = static_cast<uint64_t>(iDelay);
    // The reference this run held passes to the next run.
    if (m_pScheduler == nullptr ||
        !m_pScheduler->Schedule(static_cast<int64_t>(RawTimeToMicroseconds(static_cast<uint64_t>(iDelay))),
                                "resend stream packets", &m_ResendTask, nullptr, nullptr, 0, uiTag))
    {
        Lock.Unlock();
        Release();
    }
}

void CBiPacketStream::TaskResendAborted(IScheduler*, uintptr_t, uintptr_t)
{
    Release();
}

// ---- Control-packet tasks ----

void CBiPacketStream::TaskDelayedSend(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2,
                                      bool*)
{
    TVX_STATE_SCOPE("BiPS::TTDS");
    bool bCurrent;
    {
        CMutualExclusionLock Lock(m_SendLock);
        bCurrent = IsCurrentTask(uiParameter2);
    }
    if (!bCurrent)
    {
        // Queued before a Clear: it goes as if the Clear had aborted it.
        TaskDelayedSendAborted(pScheduler, uiParameter1, uiParameter2);
        return;
    }
    SendPacket(reinterpret_cast<SBinaryPacketFields*>(uiParameter1));
    LowerPendingTask(uiParameter2);
    Release();
}

void CBiPacketStream::TaskDelayedSendAborted(IScheduler*, uintptr_t uiParameter1, uintptr_t uiParameter2)
{
    SBinaryPacketFields* pPacket = reinterpret_cast<SBinaryPacketFields*>(uiParameter1);
    {
        CMutualExclusionLock PacketLock(pPacket->GetLock());
        pPacket->m_iPendingSends = 0;
        pPacket->ReturnToPool();
    }
    LowerPendingTask(uiParameter2);
    Release();
}

void CBiPacketStream::TaskClientStart(IScheduler*, uintptr_t, uintptr_t uiTag, bool*)
{
    TVX_STATE_SCOPE("BiPS::TTSCSP");
    CMutualExclusionLock Lock(m_SendLock);
    // A Clear or the server's answer came while this run waited for the lock.
    if (!IsCurrentTask(uiTag) || m_iStatus != ecsConnecting)
    {
        Lock.Unlock();
        Release();
        return;
    }
    SendControlPacketNow(BuildControlPacket(ebptStreamClientStart, m_bySession));
    // The reference this run held passes to the next run.
    if (m_pScheduler == nullptr || !m_pScheduler->Schedule(CLIENT_START_INTERVAL, "send client start packet",
                                                           &m_ClientStartTask, nullptr, nullptr, 0, uiTag))
    {
        Lock.Unlock();
        Release();
    }
}

void CBiPacketStream::TaskReferenceAborted(IScheduler*, uintptr_t, uintptr_t)
{
    Release();
}

void CBiPacketStream::TaskAcknowledge(IScheduler*, uintptr_t uiParameter1, uintptr_t uiTag, bool*)
{
    TVX_STATE_SCOPE("BiPS::TTAck");
    SBinaryPacketFields* pPacket = nullptr;
    {
        CMutualExclusionLock Lock(m_SendLock);
        LowerPendingTask(uiTag);
        if (IsCurrentTask(uiTag) && m_pSender != nullptr)
        {
            pPacket = BuildControlPacket(ebptStreamAck, m_bySession, static_cast<uint32_t>(uiParameter1));
        }
    }
    SendControlPacketNow(pPacket);
    Release();
}

void CBiPacketStream::TaskAcknowledgeAborted(IScheduler*, uintptr_t, uintptr_t uiTag)
{
    LowerPendingTask(uiTag);
    Release();
}

void CBiPacketStream::TaskMultiAcknowledge(IScheduler*, uintptr_t, uintptr_t uiTag, bool*)
{
    TVX_STATE_SCOPE("BiPS::TTAckM");
    SBinaryPacketFields* pPacket = nullptr;
    {
        CMutualExclusionLock SendLock(m_SendLock);
        CMutualExclusionLock ReceiveLock(m_ReceiveLock);
        LowerPendingTask(uiTag);
        if (IsCurrentTask(uiTag) && m_pSender != nullptr && m_pManager != nullptr && m_uiAckCount > 0)
        {
            pPacket = m_pManager->AllocateBinaryPacket(ebptStreamMultiAck);
            if (pPacket != nullptr)
            {
                // The new numbers first (the peer times its round trip by the first), then the
                // latest ones again, newest first.
                uint32_t auiNumbers[MAX_ACK_NUMBERS];
                std::copy(m_auiAckList, m_auiAckList + m_uiAckCount, auiNumbers);
                uint32_t uiCount = m_uiAckCount;
                for (uint32_t i = 0; i < m_uiAckHistoryCount && uiCount < MAX_ACK_NUMBERS; ++i)
                {
                    auiNumbers[uiCount++] =
                        m_auiAckHistory[(m_uiAckHistoryNext + ACK_HISTORY - 1 - i) % ACK_HISTORY];
                }
                pPacket->m_byStreamSession = m_bySession;
                pPacket->m_iNumberListCount = static_cast<int32_t>(uiCount);
                pPacket->m_pNumberList32 = auiNumbers;
                const bool bBuilt = pPacket->CreatePacketFromInfo();
                pPacket->m_pNumberList32 = nullptr;
                if (bBuilt)
                {
                    for (uint32_t i = 0; i < m_uiAckCount; ++i)
                    {
                        m_auiAckHistory[m_uiAckHistoryNext] = m_auiAckList[i];
                        m_uiAckHistoryNext = (m_uiAckHistoryNext + 1) % ACK_HISTORY;
                    }
                    m_uiAckHistoryCount = std::min(m_uiAckHistoryCount + m_uiAckCount, ACK_HISTORY);
                    m_uiAckCount = 0;
                }
                else
                {
                    pPacket->ReturnToPool();
                    pPacket = nullptr;
                }
            }
        }
    }
    SendControlPacketNow(pPacket);
    Release();
}

void CBiPacketStream::TaskMultiAcknowledgeAborted(IScheduler*, uintptr_t, uintptr_t uiTag)
{
    LowerPendingTask(uiTag);
    Release();
}

void CBiPacketStream::TaskAlive(IScheduler*, uintptr_t, uintptr_t uiTag, bool*)
{
    TVX_STATE_SCOPE("BiPS::TTSAP");
    {
        CMutualExclusionLock Lock(m_SendLock);
        if (IsCurrentTask(uiTag) && m_pSender != nullptr)
        {
            SendControlPacketNow(BuildControlPacket(ebptStreamAlive, m_bySession));
        }
        LowerPendingTask(uiTag);
    }
    Release();
}

void CBiPacketStream::TaskAliveAborted(IScheduler*, uintptr_t, uintptr_t uiTag)
{
    LowerPendingTask(uiTag);
    Release();
}

// ---- Receiving ----

void CBiPacketStream::LogInvalidSession(const wchar_t* wszText, const SBinaryPacketFields* pPacket,
                                        bool bWithStatus)
{
    if (!IsLogLevelEnabled(m_pLogger, ellWarning))
    {
        return;
    }
    SLogRecord Record(wszText);
    AddPeer(Record, m_RemoteAddress, m_iRemotePort);
    Record.AddIntParameter(L"Packet-Session", pPacket->m_byStreamSession);
    Record.AddIntParameter(L"Current-Session", m_bySession);
    if (bWithStatus)
    {
        Record.AddIntParameter(L"Connection-Status", m_iStatus);
    }
    Record.Send(m_pLogger, ellWarning);
}

bool CBiPacketStream::HandleDataPacket(SBinaryPacketFields* pPacket, bool* pbKeepPacket, bool* pbDataReceived,
                                       bool* pbReadable)
{
    TVX_STATE_SCOPE("BiPS::HDP");
    *pbKeepPacket = false;
    *pbDataReceived = false;
    *pbReadable = false;
    CMutualExclusionLock SendLock(m_SendLock);
    const bool bSameSession = pPacket->m_byStreamSession == m_bySession;
    if (!bSameSession)
    {
        LogInvalidSession(L"Invalid session for data packet", pPacket, true);
    }
    if (!bSameSession || m_iStatus != ecsOpen)
    {
        if (m_bServerRole && m_pManager != nullptr && m_pScheduler != nullptr &&
            m_aiPendingTasks[etsReset] == 0)
        {
            ScheduleControlPacket(ebptStreamReset, pPacket->m_byStreamSession, etsReset,
                                  "send reset stream packet");
        }
        return false;
    }
    // The last reception is stamped once per pass of packets that one acknowledgement answers:
    // while one is queued (it goes out in the next scheduler pass), the stamp is that close, and
    // a burst reads the clock once instead of once per packet.
    if (m_aiPendingTasks[etsMultiAck] == 0 && m_aiPendingTasks[etsSingleAck] == 0)
    {
        StartTimer(m_LastReception);
    }
    CMutualExclusionLock ReceiveLock(m_ReceiveLock);
    m_uiSendsSinceHeard = 0;
    const uint32_t uiNumber = pPacket->m_uiSequenceNumber;
    // Computed wide: a number near the top of the range must not wrap the window's end.
    if (static_cast<uint64_t>(uiNumber) >= static_cast<uint64_t>(m_uiExpectedNumber) + m_uiOwnWindow)
    {
        ++m_Statistics.m_uiDroppedBeyondWindow;
        return false;
    }
    // More than we announced we take: a peer holding window after window of such packets would
    // hold more memory than agreed.
    if (pPacket->m_iPayloadLength > static_cast<int32_t>(MAX_FRAME_SIZE))
    {
        ++m_Statistics.m_uiDroppedOversized;
        return false;
    }
    if (uiNumber < m_uiExpectedNumber || m_pReceiveMap->Find(uiNumber) != nullptr)
    {
        ++m_Statistics.m_uiDuplicates;
    }
    else if (pPacket->EnsureOwnBuffer() && m_pReceiveMap->Insert(uiNumber, pPacket))
    {
        pPacket->m_ppsPoolStatus = eppsReserved;
        *pbKeepPacket = true;
        *pbDataReceived = true;
        ++m_Statistics.m_uiDataStored;
        if (uiNumber == m_uiExpectedNumber)
        {
            *pbReadable = true;
        }
    }
    else
    {
        // Not kept, so not acknowledged: the peer sends it again.
        return true;
    }
    QueueAcknowledgement(uiNumber);
    return true;
}

void CBiPacketStream::QueueAcknowledgement(uint32_t uiNumber)
{
    if (m_pScheduler == nullptr)
    {
        return;
    }
    if ((m_uiPeerFeatures & STREAM_FEATURE_MULTI_ACK) != 0)
    {
        bool bSchedule = false;
        if (m_uiAckCount < MAX_ACK_NUMBERS)
        {
            m_auiAckList[m_uiAckCount++] = uiNumber;
            m_uiAckPeak = std::max(m_uiAckPeak, m_uiAckCount);
            m_bTooManyAcksWarningArmed = true;
            bSchedule = true;
        }
        else
        {
            if (m_bTooManyAcksWarningArmed)
            {
                m_bTooManyAcksWarningArmed = false;
                LogText(m_pLogger, ellWarning, "Too many stream acknowledge packet numbers");
            }
            bSchedule = true;
        }
        if (bSchedule && m_aiPendingTasks[etsMultiAck] == 0)
        {
            ++m_aiPendingTasks[etsMultiAck];
            AddRef();
            if (!m_pScheduler->Schedule(0, "multiple acknowledge stream packet", &m_MultiAcknowledgeTask,
                                        nullptr, nullptr, 0, TaskTag(etsMultiAck)))
            {
                --m_aiPendingTasks[etsMultiAck];
                Release();
            }
        }
        return;
    }
    if (m_pScheduler->FindTaskWithParameters(&m_AcknowledgeTask, nullptr, uiNumber, TaskTag(etsSingleAck)))
    {
        return;
    }
    if (m_aiPendingTasks[etsSingleAck] > ACKS_WARNING_THRESHOLD && IsLogLevelEnabled(m_pLogger, ellWarning))
    {
        SLogRecord Record(L"Accumulating stream acknowledge packets");
        Record.AddIntParameter(L"Acks-To-Send", m_aiPendingTasks[etsSingleAck]);
        Record.Send(m_pLogger, ellWarning);
    }
    ++m_aiPendingTasks[etsSingleAck];
    AddRef();
    if (!m_pScheduler->Schedule(0, "acknowledge stream packet", &m_AcknowledgeTask, nullptr, nullptr,
                                uiNumber, TaskTag(etsSingleAck)))
    {
        --m_aiPendingTasks[etsSingleAck];
        Release();
    }
}

int CBiPacketStream::Receive(void* pDestination, int iCapacity)
{
    TVX_STATE_SCOPE("BiPS::Rec");
    if (pDestination == nullptr || iCapacity <= 0)
    {
        return 0;
    }
    uint8_t* pOut = static_cast<uint8_t*>(pDestination);
    uint32_t uiCopied = 0;
    const uint32_t uiCapacity = static_cast<uint32_t>(iCapacity);
    CMutualExclusionLock Lock(m_ReceiveLock);
    SBinaryPacketFields* pPacket;
    while (uiCopied < uiCapacity && (pPacket = m_pReceiveMap->Find(m_uiExpectedNumber)) != nullptr)
    {
        const uint32_t uiPayload = static_cast<uint32_t>(std::max(pPacket->m_iPayloadLength, 0));
        if (m_uiReadOffset < uiPayload)
        {
            const uint32_t uiCount = std::min(uiPayload - m_uiReadOffset, uiCapacity - uiCopied);
            std::memcpy(pOut + uiCopied, pPacket->m_pPayloadPtr + m_uiReadOffset, uiCount);
            uiCopied += uiCount;
            m_uiReadOffset += uiCount;
        }
        if (m_uiReadOffset >= uiPayload)
        {
            m_uiReadOffset = 0;
            m_pReceiveMap->Erase(m_uiExpectedNumber++);
        }
    }
    return static_cast<int>(uiCopied);
}

void CBiPacketStream::TakeRoundTripSample(uint64_t uiNow, uint64_t uiSample)
{
    if (uiSample == 0)
    {
        return;
    }
    // Smoothed as TCP does (RFC 6298), so that one fast or slow sample does not set the timer.
    if (!m_bHasRoundTripSample)
    {
        m_uiSmoothedRoundTrip = uiSample;
        m_uiRoundTripVariance = uiSample / 2;
    }
    else
    {
        const uint64_t uiDeviation = m_uiSmoothedRoundTrip > uiSample ? m_uiSmoothedRoundTrip - uiSample
                                                                      : uiSample - m_uiSmoothedRoundTrip;
        m_uiRoundTripVariance = (3 * m_uiRoundTripVariance + uiDeviation) / 4;
        m_uiSmoothedRoundTrip = (7 * m_uiSmoothedRoundTrip + uiSample) / 8;
    }
    m_uiResendTimeout = std::clamp<uint64_t>(
        m_uiSmoothedRoundTrip +
            std::max<uint64_t>(MicrosecondsToRawTime(RESEND_GRANULARITY), 4 * m_uiRoundTripVariance),
        MicrosecondsToRawTime(MIN_RESEND_DELAY), m_uiMaxResendDelay);
    m_MinRoundTrip.Sample(uiNow, uiSample);
    m_uiSmallestRoundTrip = m_MinRoundTrip.Get();
    m_uiLargestRoundTrip = m_bHasRoundTripSample ? std::max(m_uiLargestRoundTrip, uiSample) : uiSample;
    m_bHasRoundTripSample = true;
    m_uiLastRoundTrip = uiSample;
    m_uiRoundSmallestTrip = m_uiRoundSmallestTrip == 0 ? uiSample : std::min(m_uiRoundSmallestTrip, uiSample);
    ++m_Statistics.m_uiRoundTripSamples;
}

bool CBiPacketStream::AcknowledgePacket(uint32_t uiNumber, bool bTakeSample, uint64_t uiNow, bool* pbSampled)
{
    SBinaryPacketFields* pPacket = m_pSendMap->Find(uiNumber);
    if (pPacket == nullptr)
    {
        ++m_Statistics.m_uiUnknownAcks;
        return false;
    }
    if (bTakeSample && pPacket->m_iSendCount == 1 && pPacket->m_ui64Timestamp != 0 &&
        uiNow > pPacket->m_ui64Timestamp)
    {
        TakeRoundTripSample(uiNow, uiNow - pPacket->m_ui64Timestamp);
        *pbSampled = true;
    }
    const uint32_t uiPayload = static_cast<uint32_t>(std::max(pPacket->m_iPayloadLength, 0));
    m_uiQueuedBytes -= std::min(m_uiQueuedBytes, uiPayload);
    if (pPacket->m_iSendCount == 0 && pPacket->m_ui64FileSize == 0 && m_Statistics.m_uiQueuedNotSent > 0)
    {
        // Only a peer that invents numbers acknowledges what never left; keep the count true.
        --m_Statistics.m_uiQueuedNotSent;
    }
    // A resend acknowledged sooner than the path's smallest round trip after it left did not
    // arrive: a copy sent before it did, and the acknowledgements that listed that copy were lost.
    // Its send order and time are the resend's, so it says nothing of when the path delivered:
    // counted, it would stretch a rate sample to the resend's time or add a packet the sample's
    // span never carried; taken as the latest acknowledged send, everything sent before the resend
    // would look overtaken. It counts for neither.
    const bool bDeliveredBySend =
        pPacket->m_iSendCount > 0 &&
        !(pPacket->m_iSendCount > 1 && m_bHasRoundTripSample &&
          uiNow - std::min(uiNow, pPacket->m_ui64Timestamp) < m_uiSmallestRoundTrip);
    // The rate sample under way counts what was sent after the latest send acknowledged when it
    // began, the span its sends cover: a packet sent before that arrived in an earlier sample's
    // time, and its acknowledgement only came late (the path lost the ones that listed it, as a
    // loss burst does to many), so counting it here would measure a rate faster than the path's.
    if (m_uiRateSampleStart != 0 && bDeliveredBySend &&
        pPacket->m_aui64Values[0] > m_uiRateSampleAcknowledgedOrder)
    {
        ++m_uiRateSampleAcknowledged;
    }
    if (m_uiPreviousSampleStart != 0 && bDeliveredBySend &&
        pPacket->m_aui64Values[0] > m_uiPreviousSampleAcknowledgedOrder)
    {
        ++m_uiPreviousSampleAcknowledged;
    }
    if (bDeliveredBySend && pPacket->m_aui64Values[0] > m_uiLatestAcknowledgedOrder)
    {
        m_uiLatestAcknowledgedOrder = pPacket->m_aui64Values[0];
        m_uiLatestAcknowledgedSend = pPacket->m_ui64Timestamp;
    }
    DropFromResendQueue(pPacket);
    m_pSendMap->Erase(uiNumber);
    // The peer answers, so a time-out seen before was loss, not a peer gone quiet.
    m_uiBackOff = 0;
    m_uiLastAcknowledgement = uiNow;
    if (uiNumber > m_uiHighestAcknowledged)
    {
        m_uiHighestAcknowledged = uiNumber;
    }
    ++m_Statistics.m_uiAcknowledged;
    m_bSendMapDumpArmed = true;
    return true;
}

bool CBiPacketStream::DetectOvertakenPackets(uint64_t uiNow)
{
    if (m_uiLatestAcknowledgedOrder == 0)
    {
        return false;
    }
    // Reordering by up to a quarter of the smallest round trip, or by fewer than REORDER_PACKETS
    // packets, is not taken for loss.
    const uint64_t uiAllowance = m_bHasRoundTripSample ? m_uiSmallestRoundTrip / 4 : 0;
    bool bAny = false;
    m_pSendMap->ForEach(
        [&](uint32_t uiNumber, SBinaryPacketFields* pPacket)
        {
            if (uiNumber >= m_uiHighestAcknowledged)
            {
                return false;
            }
            const uint64_t uiOrder = pPacket->m_aui64Values[0];
            if (pPacket->m_ui64FileSize <= uiNow || pPacket->m_iSendCount == 0 ||
                pPacket->m_ppsPoolStatus != eppsReserved || uiOrder >= m_uiLatestAcknowledgedOrder)
            {
                return true;
            }
            if (pPacket->m_ui64Timestamp + uiAllowance < m_uiLatestAcknowledgedSend ||
                uiOrder + REORDER_PACKETS <= m_uiLatestAcknowledgedOrder)
            {
                QueueForResend(pPacket, uiNow);
                // Its resend is no time-out: the path delivers, so the timer does not back off.
                pPacket->m_aui64Values[1] = 1;
                bAny = true;
            }
            return true;
        });
    return bAny;
}

void CBiPacketStream::AfterAcknowledgements(uint64_t uiNow, bool* pbSendMapEmpty, bool* pbAcknowledged,
                                            bool* pbWritable)
{
    // A probe of the smallest round trip starts and ends as acknowledgements come.
    m_MinRoundTrip.Step(uiNow, PacketsInFlight());
    const uint32_t uiCount = m_pSendMap->GetCount();
    *pbSendMapEmpty = uiCount == 0;
    *pbAcknowledged = true;
    *pbWritable = WriteWindow() / 2 >= uiCount;
    if (m_pScheduler != nullptr)
    {
        if (uiCount == 0)
        {
            m_pScheduler->RemoveTaskNoWait(&m_ResendTask, nullptr);
        }
        else
        {
            const bool bLost = DetectOvertakenPackets(uiNow);
            const bool bRoom = m_uiFirstUnsent != m_uiNextSendNumber && MayTransmitNew(m_uiFirstUnsent);
            if ((bLost || bRoom) && m_pScheduler->RemoveTaskNoWait(&m_ResendTask, nullptr) > 0)
            {
                ScheduleResendTask(0, "send pending packets");
            }
        }
    }
    if (uiCount == 0)
    {
        StopTimer(m_OldestUnacknowledged);
    }
    else
    {
        StartTimerAt(m_OldestUnacknowledged, uiNow);
    }
}

void CBiPacketStream::StartTimerAt(STimer& Timer, uint64_t uiNow)
{
    Timer.m_uiStart = uiNow;
    Timer.m_bRunning = true;
}

bool CBiPacketStream::HandleAcknowledgements(SBinaryPacketFields* pPacket, bool bMulti, bool* pbSendMapEmpty,
                                             bool* pbAcknowledged, bool* pbWritable)
{
    *pbSendMapEmpty = false;
    *pbAcknowledged = false;
    *pbWritable = false;
    CMutualExclusionLock Lock(m_SendLock);
    if (pPacket->m_byStreamSession != m_bySession)
    {
        LogInvalidSession(bMulti ? L"Invalid session for multi-packet acknowledge"
                                 : L"Invalid session for packet acknowledge",
                          pPacket, false);
        return false;
    }
    if (bMulti && (pPacket->m_iNumberListCount < 0 ||
                   static_cast<uint32_t>(pPacket->m_iNumberListCount) > MAX_ACK_NUMBERS))
    {
        if (IsLogLevelEnabled(m_pLogger, ellWarning))
        {
            SLogRecord Record(L"Invalid multi-packet acknowledge");
            AddPeer(Record, m_RemoteAddress, m_iRemotePort);
            Record.AddIntParameter(L"Count", pPacket->m_iNumberListCount);
            Record.Send(m_pLogger, ellWarning);
        }
        return false;
    }
    // One reading of the clock serves the whole acknowledgement.
    const uint64_t uiNow = ReadRawTime();
    StartTimerAt(m_LastReception, uiNow);
    m_uiSendsSinceHeard = 0;
    bool bSampled = false;
    bool bAnyKnown = false;
    uint32_t uiKnown = 0;
    if (!bMulti)
    {
        // We take Multi-Acks and said so: a peer still acknowledging packet by packet a time-out
        // after that did not hear it (the Features packet is not acknowledged), and without it
        // every Ack the path loses costs a resend.
        if (uiNow - std::min(uiNow, m_uiFeaturesSent) > m_uiResendTimeout)
        {
            SendFeaturesPacket();
        }
        ++m_Statistics.m_uiSingleAcksReceived;
        bAnyKnown = AcknowledgePacket(pPacket->m_uiSequenceNumber, true, uiNow, &bSampled);
        uiKnown = bAnyKnown ? 1 : 0;
    }
    else
    {
        const int32_t iCount = pPacket->m_iNumberListCount;
        for (int32_t i = 0; i < iCount; ++i)
        {
            if (iCount < 2)
            {
                ++m_Statistics.m_uiSingleAcksReceived;
            }
            else
            {
                ++m_Statistics.m_uiMultiAcksReceived;
            }
            if (AcknowledgePacket(pPacket->GetNumberList32Item(i), !bSampled, uiNow, &bSampled))
            {
                bAnyKnown = true;
                ++uiKnown;
            }
        }
    }
    TakeDeliverySample(uiNow, uiKnown);
    if (!bAnyKnown)
    {
        return true;
    }
    AfterAcknowledgements(uiNow, pbSendMapEmpty, pbAcknowledged, pbWritable);
    return true;
}

bool CBiPacketStream::HandleAckPacket(SBinaryPacketFields* pPacket, bool* pbSendMapEmpty,
                                      bool* pbAcknowledged, bool* pbWritable)
{
    TVX_STATE_SCOPE("BiPS::HAP");
    return HandleAcknowledgements(pPacket, false, pbSendMapEmpty, pbAcknowledged, pbWritable);
}

bool CBiPacketStream::HandleMultiAckPacket(SBinaryPacketFields* pPacket, bool* pbSendMapEmpty,
                                           bool* pbAcknowledged, bool* pbWritable)
{
    TVX_STATE_SCOPE("BiPS::HMAP");
    return HandleAcknowledgements(pPacket, true, pbSendMapEmpty, pbAcknowledged, pbWritable);
}

// ---- Sessions ----

void CBiPacketStream::LogStartPacket(const char* szText, int iLevel, const SBinaryPacketFields* pPacket)
{
    if (!IsLogLevelEnabled(m_pLogger, iLevel))
    {
        return;
    }
    SLogRecord Record(std::wstring(szText, szText + std::strlen(szText)));
    AddPeer(Record, m_RemoteAddress, m_iRemotePort);
    Record.AddIntParameter(L"Session", pPacket->m_byStreamSession);
    Record.AddInt64Parameter(L"Frames", pPacket->m_auiValues[0]);
    Record.AddInt64Parameter(L"Frame-Size", pPacket->m_auiValues[1]);
    Record.Send(m_pLogger, iLevel);
}

void CBiPacketStream::TakePeerParameters(const SBinaryPacketFields* pPacket)
{
    // The fields are 16-bit on the wire; anything else is not from a packet and is clamped.
    const uint32_t uiFrames = std::min<uint32_t>(pPacket->m_auiValues[0], MAX_MAP_SIZE);
    const uint32_t uiFrameSize = std::min<uint32_t>(pPacket->m_auiValues[1], 0xFFFF);
    m_uiPeerFrameSize = uiFrameSize == 0 ? STANDARD_FRAME_SIZE : uiFrameSize;
    // Once per session: the route to the peer is known by the time its Start packet came.
    m_uiInFlightBytes = FindInFlightBytes();
    m_uiPathFrameSize = std::min(
        FindPathFrameSize(),
        std::max(static_cast<uint32_t>(m_uiInFlightBytes / MIN_FRAMES_IN_FLIGHT), STANDARD_FRAME_SIZE));
    m_uiPeerWindow = uiFrames == 0 ? m_uiOwnWindow : uiFrames;
}

bool CBiPacketStream::IsDuplicateClientStart(const SBinaryPacketFields* pPacket)
{
    if (pPacket->m_byStreamSession != m_bySession || m_iStatus != ecsOpen)
    {
        return false;
    }
    // Both stopwatches start when the session is accepted; the last-reception one restarts with
    // every Data and acknowledgement. A client that restarted sends nothing but Client Starts, so
    // its repeat finds the stream quiet for longer than the guard.
    const uint64_t uiSinceData = GetTimerElapsed(m_LastReception);
    return uiSinceData < GetTimerElapsed(m_ClientStartTimer) &&
           uiSinceData < MicrosecondsToRawTime(static_cast<uint64_t>(DUPLICATE_START_GUARD));
}

bool CBiPacketStream::HandleClientStartPacket(SBinaryPacketFields* pPacket)
{
    TVX_STATE_SCOPE("BiPS::HCSP");
    CMutualExclusionLock Lock(m_SendLock);
    if (m_pManager == nullptr)
    {
        return false;
    }
    LogStartPacket("Client start packet stream", m_bServerRole ? ellInformation : ellWarning, pPacket);
    if (m_bServerRole)
    {
        if (IsDuplicateClientStart(pPacket))
        {
            return false;
        }
        if (m_aiPendingTasks[etsServerStart] == 0)
        {
            m_bySession = pPacket->m_byStreamSession;
            Clear(ecsOpen);
            StartTimer(m_LastReception);
            StartTimer(m_ClientStartTimer);
            TakePeerParameters(pPacket);
            m_uiInFlightThreshold = StartInFlightThreshold(SmallerWindow());
            SBinaryPacketFields* pAnswer = BuildControlPacket(ebptStreamServerStart, m_bySession);
            if (pAnswer != nullptr)
            {
                ScheduleSendPacket(pAnswer, etsServerStart, "send server start packet");
            }
            SendFeaturesPacket();
        }
        return true;
    }
    if (m_pScheduler != nullptr && m_aiPendingTasks[etsConnectionEnd] == 0)
    {
        ScheduleControlPacket(ebptStreamEnd, pPacket->m_byStreamSession, etsConnectionEnd,
                              "send client connection end packet");
    }
    return false;
}

bool CBiPacketStream::HandleServerStartPacket(SBinaryPacketFields* pPacket)
{
    TVX_STATE_SCOPE("BiPS::HSSP");
    CMutualExclusionLock Lock(m_SendLock);
    LogStartPacket("Server start packet stream", m_bServerRole ? ellWarning : ellInformation, pPacket);
    if (!m_bServerRole)
    {
        if (pPacket->m_byStreamSession == m_bySession)
        {
            if (m_pScheduler != nullptr)
            {
                m_pScheduler->RemoveTaskNoWait(&m_ClientStartTask, nullptr);
            }
            StartTimer(m_LastReception);
            TakePeerParameters(pPacket);
            SendFeaturesPacket();
            m_iStatus = ecsOpen;
            return true;
        }
        if (IsLogLevelEnabled(m_pLogger, ellWarning))
        {
            SLogRecord Record(L"Invalid session for server start packet");
            Record.AddIntParameter(L"Packet-Session", pPacket->m_byStreamSession);
            Record.AddIntParameter(L"Current-Session", m_bySession);
            Record.AddIntParameter(L"Connection-Status", m_iStatus);
            Record.Send(m_pLogger, ellWarning);
        }
        return false;
    }
    if (m_pScheduler != nullptr && m_aiPendingTasks[etsConnectionEnd] == 0)
    {
        ScheduleControlPacket(ebptStreamEnd, pPacket->m_byStreamSession, etsConnectionEnd,
                              "send server connection end packet");
    }
    return false;
}

bool CBiPacketStream::HandleFeaturesPacket(SBinaryPacketFields* pPacket)
{
    CMutualExclusionLock Lock(m_SendLock);
    if (pPacket->m_byStreamSession != m_bySession)
    {
        return false;
    }
    m_uiPeerFeatures = pPacket->m_uiFlags;
    if (IsLogLevelEnabled(m_pLogger, ellInformation))
    {
        SLogRecord Record(L"Packet stream features");
        Record.AddInt64Parameter(L"Features", m_uiPeerFeatures);
        Record.Send(m_pLogger, ellInformation);
    }
    return true;
}

bool CBiPacketStream::HandleEndPacket(uint8_t bySession)
{
    CMutualExclusionLock Lock(m_SendLock);
    if (bySession != m_bySession)
    {
        return false;
    }
    Clear(ecsClosed);
    return true;
}

bool CBiPacketStream::HandleAlivePacket(SBinaryPacketFields* pPacket, bool* pbPacketNotUsed)
{
    TVX_STATE_SCOPE("BiPS::MAP");
    *pbPacketNotUsed = true;
    CMutualExclusionLock Lock(m_SendLock);
    if (pPacket->m_byStreamSession == m_bySession)
    {
        return true;
    }
    if (m_bServerRole && m_pScheduler != nullptr && m_aiPendingTasks[etsReset] == 0)
    {
        // The packet itself becomes the answer; the caller must then leave it to us.
        pPacket->m_bptPacketType = ebptStreamReset;
        pPacket->m_ppsPoolStatus = eppsLocked;
        if (pPacket->CreatePacketFromInfo())
        {
            *pbPacketNotUsed = false;
            ScheduleSendPacket(pPacket, etsReset, "send reset stream packet after wrong alive session");
        }
        else
        {
            pPacket->m_bptPacketType = ebptStreamAlive;
        }
    }
    return false;
}

// ---- Diagnostics ----

bool CBiPacketStream::IsServerRole()
{
    return m_bServerRole;
}
uint8_t CBiPacketStream::GetSession()
{
    return m_bySession;
}
uint32_t CBiPacketStream::GetPeerFeatures()
{
    CMutualExclusionLock Lock(m_SendLock);
    return m_uiPeerFeatures;
}
uint32_t CBiPacketStream::GetOwnWindow()
{
    return m_uiOwnWindow;
}
uint32_t CBiPacketStream::GetPeerWindow()
{
    CMutualExclusionLock Lock(m_SendLock);
    return m_uiPeerWindow;
}
uint32_t CBiPacketStream::GetFrameSize()
{
    CMutualExclusionLock Lock(m_SendLock);
    return FrameSize();
}

uint32_t CBiPacketStream::GetPeerFrameSize()
{
    CMutualExclusionLock Lock(m_SendLock);
    return m_uiPeerFrameSize;
}
uint32_t CBiPacketStream::GetInFlightThreshold()
{
    CMutualExclusionLock Lock(m_SendLock);
    return m_uiInFlightThreshold;
}
uint32_t CBiPacketStream::GetNextSendNumber()
{
    CMutualExclusionLock Lock(m_SendLock);
    return m_uiNextSendNumber;
}
uint32_t CBiPacketStream::GetExpectedNumber()
{
    CMutualExclusionLock Lock(m_ReceiveLock);
    return m_uiExpectedNumber;
}
uint32_t CBiPacketStream::GetSendMapCount()
{
    CMutualExclusionLock Lock(m_SendLock);
    return m_pSendMap->GetCount();
}
uint32_t CBiPacketStream::GetReceiveMapCount()
{
    CMutualExclusionLock Lock(m_ReceiveLock);
    return m_pReceiveMap->GetCount();
}
uint32_t CBiPacketStream::GetAppendedWrites()
{
    CMutualExclusionLock Lock(m_SendLock);
    return m_uiAppendedWrites;
}
uint32_t CBiPacketStream::GetSendsSinceHeard()
{
    CMutualExclusionLock Lock(m_SendLock);
    return m_uiSendsSinceHeard;
}
uint32_t CBiPacketStream::GetAckListPeak()
{
    CMutualExclusionLock Lock(m_ReceiveLock);
    return m_uiAckPeak;
}
uint64_t CBiPacketStream::GetSmallestRoundTrip()
{
    CMutualExclusionLock Lock(m_SendLock);
    return m_uiSmallestRoundTrip;
}
uint64_t CBiPacketStream::GetDeliveryInterval()
{
    CMutualExclusionLock Lock(m_SendLock);
    return m_uiDeliveryInterval;
}
uint64_t CBiPacketStream::GetLargestRoundTrip()
{
    CMutualExclusionLock Lock(m_SendLock);
    return m_uiLargestRoundTrip;
}
uint64_t CBiPacketStream::GetLastResendDelay()
{
    CMutualExclusionLock Lock(m_SendLock);
    return m_uiLastResendDelay;
}
uint64_t CBiPacketStream::GetSmoothedRoundTrip()
{
    CMutualExclusionLock Lock(m_SendLock);
    return m_uiSmoothedRoundTrip;
}
uint64_t CBiPacketStream::GetResendTimeout()
{
    CMutualExclusionLock Lock(m_SendLock);
    return m_uiResendTimeout;
}
CBiPacketStream::SStatistics CBiPacketStream::GetStatistics()
{
    CMutualExclusionLock SendLock(m_SendLock);
    CMutualExclusionLock ReceiveLock(m_ReceiveLock);
    return m_Statistics;
}
TrafficCounter CBiPacketStream::GetTrafficCounter()
{
    CMutualExclusionLock Lock(m_SendLock);
    return m_SentTraffic;
}

void CBiPacketStream::ResetTrafficCounter()
{
    CMutualExclusionLock Lock(m_SendLock);
    m_SentTraffic.Reset();
}

void CBiPacketStream::CloseTrafficPeriod()
{
    CMutualExclusionLock Lock(m_SendLock);
    m_SentTraffic.ClosePeriod();
}

} // namespace tvx
