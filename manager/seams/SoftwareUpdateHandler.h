// ISoftwareUpdateHandler: the host's receiver of software updates that a server offers, registered
// with the manager from outside the engine (CMessagingProtocolManagement::SetSoftwareUpdateHandler).
//
// Contract: BeginDownload answers where the offered file (name, size, version) is written, or null
// to decline it; the writer stays valid until HandleTransferEnded of that download. The handler
// outlives the manager's release of its resources.
//
// Threads: polling threads.
#pragma once

#include <cstdint>
#include <string>

#include "manager/seams/FileTransferHandler.h"

namespace tvx
{

class IRandomPositionWriter;

class ISoftwareUpdateHandler : public IFileTransferHandler
{
public:
    virtual IRandomPositionWriter* BeginDownload(const std::wstring& wsFileName, uint64_t ui64Size,
                                                 int32_t iVersion) = 0;

protected:
    ~ISoftwareUpdateHandler() override = default;
};

} // namespace tvx
