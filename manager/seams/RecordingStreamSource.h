// IRecordingStreamSource: what a recording file writer asks of the protocol manager: the codec
// header of a recorded stream and whether a local capture-device handler serves the stream's
// device. The manager implements it; recording reaches the manager only through it.
//
// Contract: GetStreamHeader copies the stream's codec header for the destination (0 streaming,
// 1 recording) into Block and answers its size, below 1 when missing; *pbHeaderPresent makes the
// missing and found messages appear once per change. The object is counted (ISticky).
//
// Threads: any thread.
#pragma once

#include <cstdint>

#include "foundation/Sticky.h"

namespace tvx
{

class CMemBlockPtr;
struct SMediaStreamKey;

class IRecordingStreamSource : public virtual ISticky
{
public:
    virtual int32_t GetStreamHeader(const SMediaStreamKey& Key, int32_t iDestination, CMemBlockPtr& Block,
                                    bool* pbHeaderPresent) = 0;
    virtual bool IsLocalDeviceStream(const SMediaStreamKey& Key) = 0;

protected:
    ~IRecordingStreamSource() override = default;
};

} // namespace tvx
