// Byte-stream interfaces: a source (IStreamReader), a sink (IStreamWriter) and the completion
// report of a transport that sent from or received into a caller's block (IDataTransportHandler).
//
// Contract: sizes are signed 32-bit byte counts; a negative size is refused by every
// implementation. ISticky is a virtual base, so an object offering several of these has one count.
//
// Threads: an implementation says which threads may call it; the safe stream buffer takes one
// writer and one reader thread at a time.
#pragma once

#include <cstdint>

#include "foundation/Sticky.h"

namespace tvx
{

class IStreamReader : public virtual ISticky
{
public:
    // Copies at least iMinimum (unless the stream ends) and at most iMaximum bytes; returns the
    // count copied.
    virtual int Read(void* pDestination, int iMinimum, int iMaximum) = 0;
    // False once the writer has ended and every byte was read.
    virtual bool HasMoreData() = 0;

protected:
    ~IStreamReader() override = default;
};

class IStreamWriter : public virtual ISticky
{
public:
    // Takes up to iSize bytes; returns the count taken (fewer when the sink is full).
    virtual int Write(const void* pData, int iSize) = 0;
    // The producer has nothing more to write.
    virtual void SignalEndOfStream() = 0;

protected:
    ~IStreamWriter() override = default;
};

class IDataTransportHandler
{
public:
    // A transport finished with the block at pBlock: iLength bytes went out (or came in) with
    // iResult (0 done, or a negative engine code, or a system error number). True when the
    // handler took the report.
    virtual bool HandleDataTransport(const void* pBlock, int iLength, int iResult) = 0;

protected:
    virtual ~IDataTransportHandler() = default;
};

} // namespace tvx
