/*
 * Plain bytes enter through Send and leave through Receive, while the inner connection carries
 * packets. Outgoing data goes to the session, which calls SendSessionData back with the packets it
 * builds. Incoming packets are taken whole, either where they lie in the reader's buffer or
 * assembled in m_pbyPacket, and the session passes their decoded data to DeliverData. Those bytes
 * land in the caller's memory or stay held in the session's buffer, marked by m_iPlainLength above
 * 0; while they are held, no further packet may be decoded. SetConnection has to come before any
 * traffic.
 */
#include "security/SecureInternetConnection.h"

#include <algorithm>
#include <cstring>

#include "foundation/BufferedConnectionReader.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "foundation/StreamInterfaces.h"
#include "security/SecureSession.h"

namespace tvx
{

namespace
{

// Bytes read before a packet's total length is known (it lies in bytes 3 to 6).
constexpr int32_t PACKET_PREFIX = 8;

} // namespace

CSecureInternetConnection::CSecureInternetConnection()
    : m_pbyPacket(new uint8_t[SECURE_MAX_PACKET_SIZE])
    , m_pSession(std::make_unique<SecureSession>())
{
    m_pSession->SetHandler(this);
}

CSecureInternetConnection::~CSecureInternetConnection()
{
    // The session calls back into this object, so the link is cut before the members are
    // destroyed.
    m_pSession->SetHandler(nullptr);
}

void CSecureInternetConnection::SetConnection(IConnection* pInner, CBufferedConnectionReader* pReader)
{
    // m_Inner holds the reference that keeps the object alive; m_pInner is the same object for the
    // calls. The cast leaves m_pInnerInternet null when the inner connection is not an internet
    // connection, and the address methods then fall back to neutral answers.
    m_Inner = pInner;
    m_pInner = pInner;
    m_pInnerInternet = dynamic_cast<IInternetConnection*>(pInner);
    m_pReader = pReader;
}

void CSecureInternetConnection::SetLogger(ILogger* pLogger)
{
    m_pLogger = pLogger;
    m_pSession->SetLogger(pLogger);
}

void CSecureInternetConnection::ResetSession()
{
    // Under the lock, so that a Send on another thread is not cut off halfway through building a
    // packet.
    CMutualExclusionLock Lock(m_Lock);
    m_pSession->Reset();
    // With the length at 0, m_pbyPlain is not read again, so the pointer itself may stay.
    // FetchPacket sets the wanted count anew whenever nothing is fetched.
    m_iPlainLength = 0;
    m_iPlainPosition = 0;
    m_iPacketFetched = 0;
    m_iPacketWanted = 0;
    m_iLastSendResult = 0;
    m_bFailed = false;
}

// ---------------------------------------------------------------------------------------------
// Session callbacks

int CSecureInternetConnection::SendSessionData(const uint8_t* pData, int32_t iLength, bool)
{
    // Runs inside the session's calls, with the lock already held, for data and for handshake
    // answers alike. A packet taken only in part counts as failed: 100 of 117 bytes gives -1,
    // since the peer could not find the next packet's start. Send reads the stored result
    // afterwards.
    const int iResult = m_pInner != nullptr ? m_pInner->Send(pData, iLength, nullptr) : -1;
    m_iLastSendResult = iResult == iLength ? iResult : -1;
    return m_iLastSendResult;
}

void CSecureInternetConnection::DeliverData(const uint8_t* pData, int32_t iLength)
{
    // The session hands back the target pointer itself when it decoded straight into the caller's
    // memory. Only the count is noted then; nothing becomes held, so ReceiveDirect can go on with
    // the next packet.
    if (pData != nullptr && pData == m_pbyTarget)
    {
        m_iTargetDelivered = std::clamp(iLength, 0, SECURE_MAX_PACKET_SIZE);
        return;
    }
    // The session keeps the bytes until it is handed the next packet, which happens only once
    // they have been read out.
    m_pbyPlain = pData;
    // A packet that failed its checksum arrives with length 0, which holds nothing and lets the
    // reading loops go on.
    m_iPlainLength = std::clamp(iLength, 0, SECURE_MAX_PACKET_SIZE);
    m_iPlainPosition = 0;
}

void CSecureInternetConnection::LogInformation(const char* szText)
{
    LogText(m_pLogger, ellInformation, szText);
}

void CSecureInternetConnection::ReportError(const char* szText)
{
    // Stays set until ResetSession; the reading loops test it and stop after the packet that
    // raised it.
    m_bFailed = true;
    LogText(m_pLogger, ellError, szText);
}

// ---------------------------------------------------------------------------------------------
// Reading

bool CSecureInternetConnection::FetchPacket()
{
    TVX_STATE_SCOPE("SIC::FP");
    // Assembly may spread over many calls: m_iPacketFetched and m_iPacketWanted keep its progress,
    // so that a false answer loses nothing. A packet of 117 bytes is first wanted as 8 bytes, then
    // as 117, of which the second read asks for the missing 109. After a true answer the caller
    // must set m_iPacketFetched back to 0 once the packet is decoded.
    while (!m_bFailed && m_pReader != nullptr)
    {
        if (m_iPacketFetched == 0)
        {
            m_iPacketWanted = PACKET_PREFIX;
        }
        while (m_iPacketFetched < m_iPacketWanted)
        {
            // Asked before each read, so that Read is called only when data is signalled.
            if (m_pReader->GetReadQueueState() != erqsOpenDataSignalled)
            {
                return false;
            }
            const int32_t iRead = m_pReader->Read(m_pbyPacket.get() + m_iPacketFetched,
                                                  m_iPacketWanted - m_iPacketFetched, false);
            if (iRead <= 0)
            {
                return false;
            }
            m_iPacketFetched += iRead;
            // A short read ends this attempt; the next call continues behind the bytes already
            // stored.
            if (m_iPacketFetched < m_iPacketWanted)
            {
                return false;
            }
            // True only at the moment the prefix is complete, because later reads add at least one
            // byte. A total of exactly 8 leaves the wanted count as it is and ends the inner loop.
            if (m_iPacketFetched == PACKET_PREFIX)
            {
                const uint8_t* p = m_pbyPacket.get();
                const uint32_t uiTotal = (static_cast<uint32_t>(p[3]) << 24) |
                                         (static_cast<uint32_t>(p[4]) << 16) |
                                         (static_cast<uint32_t>(p[5]) << 8) | p[6];
                // Tested before the body is read, because m_pbyPacket has room for
                // SECURE_MAX_PACKET_SIZE bytes and no more. The bound also makes the cast to
                // int32_t below lossless.
                if (uiTotal > static_cast<uint32_t>(SECURE_MAX_PACKET_SIZE))
                {
                    ReportError("Fetch buffer overflow");
                    return false;
                }
                if (uiTotal < static_cast<uint32_t>(PACKET_PREFIX))
                {
                    // Part of the next packet is already read: the framing cannot be kept.
                    ReportError("Secure packet length below its header");
                    return false;
                }
                m_iPacketWanted = static_cast<int32_t>(uiTotal);
            }
        }
        if (m_iPacketFetched >= SECURE_PACKET_OVERHEAD)
        {
            return true;
        }
        // A packet of 8 to 16 bytes has no room for its fixed fields: dropped undecoded.
        LogText(m_pLogger, ellInformation, "Short secure packet - droping packet");
        m_iPacketFetched = 0;
    }
    return false;
}

// Needs a non-null m_pReader, which the callers test first. A partly assembled packet has already
// left the reader's buffer with its first bytes, so what lies there does not start at a packet and
// 0 is answered. Lengths out of range give 0 as well, which leaves reporting or dropping them to
// FetchPacket.
uint32_t CSecureInternetConnection::BufferedPacketLength()
{
    if (m_iPacketFetched != 0 || m_pReader->GetBufferedCount() < PACKET_PREFIX)
    {
        return 0;
    }
    const uint8_t* p = m_pReader->GetBufferedData();
    const uint32_t uiTotal = (static_cast<uint32_t>(p[3]) << 24) | (static_cast<uint32_t>(p[4]) << 16) |
                             (static_cast<uint32_t>(p[5]) << 8) | p[6];
    return uiTotal >= static_cast<uint32_t>(SECURE_PACKET_OVERHEAD) &&
                   uiTotal <= static_cast<uint32_t>(SECURE_MAX_PACKET_SIZE) &&
                   uiTotal <= static_cast<uint32_t>(m_pReader->GetBufferedCount())
               ? uiTotal
               : 0;
}

int32_t CSecureInternetConnection::BufferedDataBytes()
{
    if (m_iPacketFetched != 0 || m_pReader == nullptr)
    {
        return 0;
    }
    {
        // The stage and the key size change during sends and decoding, hence the lock. Before the
        // data stage the session drops data packets, so their payloads must not be counted.
        CMutualExclusionLock Lock(m_Lock);
        if (m_pSession->GetStage() != SecureEncryptedData || m_pSession->GetKeySize() == 0)
        {
            return 0;
        }
    }
    const uint8_t* p = m_pReader->GetBufferedData();
    int32_t iLeft = m_pReader->GetBufferedCount();
    int32_t iPayload = 0;
    // At least the fixed bytes are there, so the length and type fields can be read. Whole data
    // packets of 117 and 57 bytes add 100 and 40, giving 140; a packet cut off behind them ends
    // the walk.
    while (iLeft >= SECURE_PACKET_OVERHEAD)
    {
        const uint32_t uiTotal = (static_cast<uint32_t>(p[3]) << 24) | (static_cast<uint32_t>(p[4]) << 16) |
                                 (static_cast<uint32_t>(p[5]) << 8) | p[6];
        if (uiTotal < static_cast<uint32_t>(SECURE_PACKET_OVERHEAD) || uiTotal > static_cast<uint32_t>(iLeft))
        {
            break;
        }
        const uint16_t usType = static_cast<uint16_t>((p[14] << 8) | p[15]);
        // Packets of other types are stepped over, since the session drops them in this stage.
        if (usType == SecureEncryptedData)
        {
            // The reader's buffer is far below 2^31 bytes, so the sum cannot overflow.
            iPayload += static_cast<int32_t>(uiTotal) - SECURE_PACKET_OVERHEAD;
        }
        p += uiTotal;
        iLeft -= static_cast<int32_t>(uiTotal);
    }
    return iPayload;
}

// Fills pOut packet by packet. With room for 200 bytes and payloads of 100, 80 and 50, the first
// two are written and 180 is answered; the third exceeds the 20 bytes left, so the session keeps
// it in its own buffer and it becomes held.
int32_t CSecureInternetConnection::ReceiveDirect(uint8_t* pOut, int32_t iCapacity)
{
    TVX_STATE_SCOPE("SIC::RD");
    int32_t iDone = 0;
    // Hands one packet to the session with the caller's memory as its target; under the lock.
    auto Decode = [&](const uint8_t* pPacket, int32_t iLength)
    {
        m_pbyTarget = pOut + iDone;
        m_iTargetDelivered = 0;
        m_pSession->SetDeliveryTarget(m_pbyTarget, iCapacity - iDone);
        m_pSession->ReceiveSecurePacket(pPacket, iLength);
        // Taken back at once, so that a later decode from ProcessIncoming cannot write into memory
        // the caller may have released.
        m_pSession->SetDeliveryTarget(nullptr, 0);
        m_pbyTarget = nullptr;
        iDone += m_iTargetDelivered;
    };
    // Held bytes stop the loop because decoding another packet would overwrite them in the
    // session's buffer.
    auto CanGoOn = [&]() { return iDone < iCapacity && m_iPlainLength == 0 && !m_bFailed; };
    while (CanGoOn() && m_pReader != nullptr)
    {
        uint32_t uiBuffered = BufferedPacketLength();
        if (uiBuffered != 0)
        {
            // The packets whole in the reader's buffer are decoded from where they lie, under one
            // taking of the lock (nothing here waits for the network).
            CMutualExclusionLock Lock(m_Lock);
            do
            {
                Decode(m_pReader->GetBufferedData(), static_cast<int32_t>(uiBuffered));
                // Skipped only after decoding, as the session reads the bytes in place.
                m_pReader->Skip(static_cast<int32_t>(uiBuffered), false);
            } while (CanGoOn() && (uiBuffered = BufferedPacketLength()) != 0);
            continue;
        }
        if (!FetchPacket())
        {
            break;
        }
        {
            CMutualExclusionLock Lock(m_Lock);
            Decode(m_pbyPacket.get(), m_iPacketFetched);
        }
        m_iPacketFetched = 0;
    }
    return iDone;
}

void CSecureInternetConnection::ProcessIncoming()
{
    // Decodes without a target, so the payload lands in the session's buffer. Handshake packets
    // yield no plain bytes and the loop simply goes on. FetchPacket runs outside the lock, which
    // is taken for the decoding alone.
    while (m_iPlainLength == 0 && !m_bFailed && m_pReader != nullptr)
    {
        // A packet whole in the reader's buffer is decoded where it lies.
        const uint32_t uiBuffered = BufferedPacketLength();
        if (uiBuffered != 0)
        {
            {
                CMutualExclusionLock Lock(m_Lock);
                m_pSession->ReceiveSecurePacket(m_pReader->GetBufferedData(),
                                                static_cast<int32_t>(uiBuffered));
            }
            m_pReader->Skip(static_cast<int32_t>(uiBuffered), false);
            continue;
        }
        if (!FetchPacket())
        {
            break;
        }
        CMutualExclusionLock Lock(m_Lock);
        m_pSession->ReceiveSecurePacket(m_pbyPacket.get(), m_iPacketFetched);
        m_iPacketFetched = 0;
    }
}

// ---------------------------------------------------------------------------------------------
// IConnection

void CSecureInternetConnection::Disconnect()
{
    // The session returns to its first stage, so that the next use of the connection begins with a
    // new handshake.
    ResetSession();
    if (m_pInner != nullptr)
    {
        m_pInner->Disconnect();
    }
}

int CSecureInternetConnection::GetCurrentWriteQueueLength()
{
    return m_pInner != nullptr ? m_pInner->GetCurrentWriteQueueLength() : 0;
}

int CSecureInternetConnection::Send(const void* pData, int iLength, IDataTransportHandler* pHandler)
{
    TVX_STATE_SCOPE("SIC::Send");
    if (m_bFailed)
    {
        return -1;
    }
    {
        CMutualExclusionLock Lock(m_Lock);
        // Data merely stored for the handshake may cause no SendSessionData call; the 0 set here
        // then counts as success.
        m_iLastSendResult = 0;
        m_pSession->SendSecurePacket(pData, iLength);
    }
    if (pHandler != nullptr)
    {
        // Called once the session has returned, whatever the result; a connection that had failed
        // before the call does not get here.
        pHandler->HandleDataTransport(pData, iLength, 0);
    }
    return m_iLastSendResult < 0 || m_bFailed ? -1 : iLength;
}

int CSecureInternetConnection::Receive(void* pDestination, int iCapacity)
{
    if (iCapacity > 0 && pDestination != nullptr)
    {
        uint8_t* pOut = static_cast<uint8_t*>(pDestination);
        int32_t iDone = 0;
        // Held bytes are older than anything still in the reader, so they go out first.
        if (m_iPlainLength > 0)
        {
            // A packet held whole goes out with what follows it; the rest of one read in pieces
            // goes out alone.
            if (m_iPlainPosition != 0 || m_iPlainLength > iCapacity)
            {
                return ReadHeld(pOut, iCapacity);
            }
            // The whole hold fits here, so this empties it and frees the session's buffer for
            // ReceiveDirect.
            iDone = ReadHeld(pOut, iCapacity);
        }
        iDone += ReceiveDirect(pOut + iDone, iCapacity - iDone);
        // Bytes already written are answered even if a bigger packet has just become held; that
        // one waits for the next call.
        if (iDone > 0 || m_iPlainLength == 0)
        {
            return iDone;
        }
        // The next packet is bigger than the room: it is read out in pieces.
        return ReadHeld(pOut, iCapacity);
    }
    // Nowhere to put bytes: packets are still taken in (the handshake goes on), none is read out.
    ProcessIncoming();
    return 0;
}

int32_t CSecureInternetConnection::ReadHeld(uint8_t* pOut, int32_t iCapacity)
{
    // With 300 bytes held and room for 128, three calls give 128, 128 and 44; the last one sets
    // both counters to 0, which marks the hold as empty.
    const int32_t iCopy = std::min(m_iPlainLength - m_iPlainPosition, iCapacity);
    memcpy(pOut, m_pbyPlain + m_iPlainPosition, static_cast<size_t>(iCopy));
    m_iPlainPosition += iCopy;
    if (m_iPlainPosition >= m_iPlainLength)
    {
        m_iPlainLength = 0;
        m_iPlainPosition = 0;
    }
    return iCopy;
}

int CSecureInternetConnection::GetConnectionState()
{
    return m_pInner != nullptr ? m_pInner->GetConnectionState() : ecsClosed;
}

int CSecureInternetConnection::Reconnect()
{
    ResetSession();
    return m_pInner != nullptr ? m_pInner->Reconnect() : errFailed;
}

int CSecureInternetConnection::GetReadQueueState()
{
    if (m_bFailed)
    {
        return erqsClosed;
    }
    // Decoding comes first, because raw bytes waiting in the reader may be handshake traffic or
    // part of a packet. Only decoded bytes are signalled as data.
    ProcessIncoming();
    if (m_iPlainLength > 0)
    {
        return erqsOpenDataSignalled;
    }
    // Tested again, since ProcessIncoming may just have failed the connection.
    if (m_bFailed || m_pReader == nullptr)
    {
        return erqsClosed;
    }
    const int iState = m_pReader->GetReadQueueState();
    // Raw bytes that gave no plain bytes are not reported as readable, or the caller would try to
    // read in vain.
    return iState == erqsOpenDataSignalled ? erqsOpenNothingSignalled : iState;
}

int CSecureInternetConnection::GetAvailableReadQueueLength()
{
    if (m_bFailed)
    {
        return 0;
    }
    if (m_iPlainLength == 0)
    {
        if (m_pReader == nullptr || m_pReader->GetAvailableReadQueueSize() <= 0)
        {
            return 0;
        }
        ProcessIncoming();
        if (m_iPlainLength == 0)
        {
            return 0;
        }
    }
    // A packet held whole is read out together with the whole data packets behind it.
    const int32_t iHeld = m_iPlainLength - m_iPlainPosition;
    // Mirrors Receive, which gives the rest of a partly read packet alone.
    return m_iPlainPosition == 0 ? iHeld + BufferedDataBytes() : iHeld;
}

int CSecureInternetConnection::GetAvailableWriteQueueLength()
{
    // While the session reports stored data the answer is 0, which holds writers back until the
    // handshake has released it.
    if (m_bFailed || m_pInner == nullptr || m_pSession->HasStoredData())
    {
        return 0;
    }
    // Every block travels with the packet's fixed bytes.
    return std::max(0, m_pInner->GetAvailableWriteQueueLength() - SECURE_PACKET_OVERHEAD);
}

int CSecureInternetConnection::GetMaximumWriteQueueLength()
{
    return m_pInner != nullptr ? m_pInner->GetMaximumWriteQueueLength() : 0;
}

uint64_t CSecureInternetConnection::GetOldestQueuedDataTime()
{
    return m_pInner != nullptr ? m_pInner->GetOldestQueuedDataTime() : 0;
}

// ---------------------------------------------------------------------------------------------
// IInternetConnection

const char* CSecureInternetConnection::GetLocalAddress()
{
    // Without an inner internet connection the getters answer an empty text or 0 and the setters
    // do nothing.
    return m_pInnerInternet != nullptr ? m_pInnerInternet->GetLocalAddress() : "";
}

int CSecureInternetConnection::GetLocalPort()
{
    return m_pInnerInternet != nullptr ? m_pInnerInternet->GetLocalPort() : 0;
}

void CSecureInternetConnection::SetLocalAddress(const char* szAddress)
{
    if (m_pInnerInternet != nullptr)
    {
        m_pInnerInternet->SetLocalAddress(szAddress);
    }
}

void CSecureInternetConnection::SetInterfaceName(const wchar_t* wszName)
{
    if (m_pInnerInternet != nullptr)
    {
        m_pInnerInternet->SetInterfaceName(wszName);
    }
}

bool CSecureInternetConnection::Connect(const char* szHost, bool bNameResolutionAllowed, int iPort,
                                        IConnectionProtocolManagement* pProtocolManager)
{
    // Reset before connecting, so that no bytes or key state of the former conversation meet the
    // new one.
    ResetSession();
    return m_pInnerInternet != nullptr &&
           m_pInnerInternet->Connect(szHost, bNameResolutionAllowed, iPort, pProtocolManager);
}

bool CSecureInternetConnection::HasReceiveTimeoutElapsed(int64_t iMicroseconds)
{
    // Without an inner internet connection the timeout counts as elapsed.
    return m_pInnerInternet == nullptr || m_pInnerInternet->HasReceiveTimeoutElapsed(iMicroseconds);
}

void CSecureInternetConnection::HoldInput(bool bHold)
{
    if (m_pInnerInternet != nullptr)
    {
        m_pInnerInternet->HoldInput(bHold);
    }
}

} // namespace tvx
