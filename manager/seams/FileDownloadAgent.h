// IFileDownloadAgent: one file being received in blocks, as the manager drives it.
//
// Contract: reference counted. HandleFileBlock writes a block at its offset; IsFinished answers
// whether the whole file has arrived. The manager hands an agent only the blocks of its own
// conversation (node files) or of its own device (device files); the start offset is where the
// agent began within the device's file.
//
// Threads: polling threads.
#pragma once

#include <cstdint>

#include "foundation/Sticky.h"

namespace tvx
{

class CMessagingConnectionContext;

class IFileDownloadAgent : public virtual ISticky
{
public:
    virtual bool HandleFileBlock(uint64_t uiOffset, const uint8_t* pbyData, int32_t iLength) = 0;
    virtual void HandleSenderDone() = 0;
    virtual void SetFileSize(uint64_t uiSize) = 0;
    virtual bool IsFinished() = 0;
    virtual CMessagingConnectionContext* GetConnectionContext() = 0;
    virtual int32_t GetDeviceID() = 0;
    virtual uint64_t GetStartOffset() = 0;

protected:
    ~IFileDownloadAgent() override = default;
};

} // namespace tvx
