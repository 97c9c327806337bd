// The byte-connection interface family: IDisconnectable, ILink and IConnection, each deriving
// from the one before, with ISticky as virtual base. The network transport extends it to
// IInternetConnection; files, TCP connections, packet streams and secure layers implement it.
//
// Contract (slot order is fixed): Send queues a whole block or nothing and reports completion to
// the optional handler; Receive copies what is there now and never waits; the state and queue
// queries never block on the network.
//
// Threads: implementations accept calls from any thread unless they say otherwise.
#pragma once

#include <cstdint>

#include "foundation/Sticky.h"

namespace tvx
{

class IDataTransportHandler;

// Values of IConnection::GetConnectionState.
enum EConnectionState : int
{
    ecsClosed = 1,
    ecsConnecting = 2,
    ecsOpen = 3,
};

// Values of IConnection::Reconnect.
enum EReconnectResult : int
{
    errConnecting = 0,
    errFailed = 1,
    errCannotReopen = 2,
};

// Values of IConnection::GetReadQueueState.
enum EReadQueueState : int
{
    erqsConnecting = 0,
    erqsClosed = 2,
    erqsOpenNothingSignalled = 3,
    erqsOpenDataSignalled = 4,
};

class IDisconnectable : public virtual ISticky
{
public:
    // Ends the connection; may be called more than once.
    virtual void Disconnect() = 0;

protected:
    ~IDisconnectable() override = default;
};

class ILink : public IDisconnectable
{
public:
    // Bytes waiting in the send queue, headers included.
    virtual int GetCurrentWriteQueueLength() = 0;

protected:
    ~ILink() override = default;
};

class IConnection : public ILink
{
public:
    // Queues iLength bytes (0 or more) as one block; returns iLength when queued, 0 when not.
    virtual int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) = 0;
    // Copies up to iCapacity bytes that are there now; 0 when none.
    virtual int Receive(void* pDestination, int iCapacity) = 0;
    // EConnectionState.
    virtual int GetConnectionState() = 0;
    // EReconnectResult.
    virtual int Reconnect() = 0;
    // EReadQueueState.
    virtual int GetReadQueueState() = 0;
    virtual int GetAvailableReadQueueLength() = 0;
    // Largest data length that Send accepts now.
    virtual int GetAvailableWriteQueueLength() = 0;
    // Largest data length the send queue can ever take.
    virtual int GetMaximumWriteQueueLength() = 0;
    // Age of the block being sent in raw counter units (µs); 0 when none.
    virtual uint64_t GetOldestQueuedDataTime() = 0;

protected:
    ~IConnection() override = default;
};

} // namespace tvx
