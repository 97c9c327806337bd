// IPacketsSender: sends datagrams to one target.
//
// Contract: SetTarget stores the target (a dotted address, or a host name when resolution is
// allowed) and returns whether its address is known. Send sends one datagram made of the given
// bytes followed by the optional trailing parts (a payload kept outside a packet), and tells the
// optional completion handler at once: 0 when it left, a system error number when sending
// failed, -789 when nothing left for a non-empty datagram, -797 when the target is unknown;
// it returns the bytes sent, trailing parts included. Parts that cannot form one datagram
// (a negative length, a missing buffer, a total beyond INT32_MAX) send nothing and report EINVAL.
// SendBatch sends several datagrams in order, each as Send would (its handler told at once), in
// as few system calls as the sender can; it stops at the first that does not leave whole (whose
// handler hears why) and returns how many left before it. Those after it are not sent and their
// handlers hear nothing, so their owner settles them as unsent. GetSocketRoute gives the socket
// and the resolved target of a sender that sends plain datagrams from a socket, so that its owner
// may send one datagram to many such targets in one system call (and count it as a send); false
// for other senders and while the target is unknown. TakesSegmentedSends tells whether runs of
// datagrams to the target may go as one segmented send (UDP GSO); NoteSegmentRefusal, from whoever
// sent on the sender's socket and met the system's refusal of one, ends that for this target only.
//
// Threads: a sender belongs to one owner, which uses it from one thread at a time;
// TakesSegmentedSends and NoteSegmentRefusal from any thread.
#pragma once

#include <cstdint>

#include "foundation/Connection.h"
#include "transport/net/Socket.h"

struct sockaddr_in;

namespace tvx
{

class IDataTransportHandler;

// Buffers sent behind a datagram's first bytes, in order, in the same datagram.
struct SDatagramParts
{
    static constexpr int MAX_PARTS = 4;

    // False (and nothing added) when all places are taken.
    bool Add(const void* pData, int32_t iLength)
    {
        if (m_iCount >= MAX_PARTS)
        {
            return false;
        }
        m_apData[m_iCount] = pData;
        m_aiLengths[m_iCount] = iLength;
        ++m_iCount;
        return true;
    }

    const void* m_apData[MAX_PARTS] = {};
    int32_t m_aiLengths[MAX_PARTS] = {};
    int m_iCount = 0;
};

// One datagram of a batch.
struct SOutgoingDatagram
{
    const void* m_pData = nullptr;
    int m_iLength = 0;
    IDataTransportHandler* m_pHandler = nullptr;
};

class IPacketsSender : public IDisconnectable
{
public:
    static constexpr int RESULT_NOTHING_SENT = -789;
    static constexpr int RESULT_TARGET_UNKNOWN = -797;

    virtual bool SetTarget(const char* szHost, bool bNameResolutionAllowed, bool bBroadcast, int iPort) = 0;
    virtual int Send(const void* pData, int iLength, IDataTransportHandler* pHandler,
                     const SDatagramParts* pTrailing) = 0;
    virtual int SendBatch(const SOutgoingDatagram* pDatagrams, int iCount)
    {
        int iSent = 0;
        while (iSent < iCount && Send(pDatagrams[iSent].m_pData, pDatagrams[iSent].m_iLength,
                                      pDatagrams[iSent].m_pHandler, nullptr) == pDatagrams[iSent].m_iLength)
        {
            ++iSent;
        }
        return iSent;
    }
    virtual bool GetSocketRoute(SocketHandle* /*pSocket*/, sockaddr_in* /*pTarget*/) { return false; }
    virtual bool TakesSegmentedSends() { return false; }
    virtual void NoteSegmentRefusal() {}
    virtual const char* GetTargetAddress() = 0;
    virtual int GetPort() = 0;
    virtual bool IsValid() = 0;
    // The local address text the sender sends from; empty for a sender bound to any address.
    virtual const char* GetLocalAddress() { return ""; }

protected:
    ~IPacketsSender() override = default;
};

} // namespace tvx
