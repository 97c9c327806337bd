// The four small interfaces through which the engine reads and writes bytes, whether they sit in a
// file (CFileAccess) or in a growable memory block (CMemBlockPtr).
//
// Contract: counts are signed 32-bit (a negative count moves nothing); positions are 64-bit byte
// offsets from the start. An object that implements both IFileReader and IFileWriter has one
// position shared by the two SetPosition slots. The interfaces carry no reference count: owners
// keep the objects as members or locals, or create and delete them through their own types.
//
// Threads: none of the implementations has a lock; one thread at a time, or guarded by the owner.
#pragma once

#include <cstdint>

namespace tvx
{

class IFileReader
{
public:
    // Copies up to iCount bytes into pDestination; returns the number copied.
    virtual int32_t Read(void* pDestination, int32_t iCount) = 0;
    // Moves to iPosition bytes from the start; true on success.
    virtual bool SetPosition(int64_t iPosition) = 0;
    virtual int64_t GetPosition() = 0;

protected:
    virtual ~IFileReader() = default;
};

class IFileWriter
{
public:
    // Writes up to iCount bytes of pData; returns the number written.
    virtual int32_t Write(const void* pData, int32_t iCount) = 0;
    // Moves to iPosition bytes from the start; true on success.
    virtual bool SetPosition(int64_t iPosition) = 0;
    virtual bool Flush() = 0;

protected:
    virtual ~IFileWriter() = default;
};

// Reading and writing on one object. Its one SetPosition overrides the slot of both sides, so the
// two act on the same position and a call through an IFileRW is not ambiguous.
class IFileRW : public IFileReader, public IFileWriter
{
public:
    bool SetPosition(int64_t iPosition) override = 0;

protected:
    ~IFileRW() override = default;
};

class IRandomPositionWriter
{
public:
    // Writes uiCount bytes of pData at iPosition; true when all of them were written.
    virtual bool WriteAt(int64_t iPosition, uint32_t uiCount, const void* pData) = 0;

protected:
    virtual ~IRandomPositionWriter() = default;
};

} // namespace tvx
