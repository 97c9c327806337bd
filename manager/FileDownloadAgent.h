// IFileDownloadAgent: one file being received in blocks, as the manager drives it.
//
// Contract: reference counted. HandleFileBlock writes a block at its offset; IsFinished answers
// whether the whole file has arrived.
//
// Threads: polling threads.
#pragma once

#include <cstdint>

#include "foundation/Sticky.h"

namespace tvx
{

class IFileDownloadAgent : public virtual ISticky
{
public:
    virtual bool HandleFileBlock(uint64_t uiOffset, const uint8_t* pbyData, int32_t iLength) = 0;
    virtual void HandleSenderDone() = 0;
    virtual void SetFileSize(uint64_t uiSize) = 0;
    virtual bool IsFinished() = 0;

protected:
    ~IFileDownloadAgent() override = default;
};

} // namespace tvx
