// IFileTransferHandler: what a download agent tells its owner about the file it receives.
//
// Contract: HandleTransferProgress follows every block written (the file name, the bytes received
// so far, the bytes wanted and those received in the last traffic period); HandleTransferEnded
// comes once per download, last, with the result code (0 none, 1 complete, 3 the sender failed
// before any byte arrived, 5 after some did, 7 the request was rejected).
//
// Threads: polling threads, never under the agent's lock for the end.
#pragma once

#include <cstdint>
#include <string>

namespace tvx
{

class IFileTransferHandler
{
public:
    virtual void HandleTransferEnded(int32_t iResult) = 0;
    virtual void HandleTransferProgress(const std::wstring& wsFileName, uint64_t ui64Received,
                                        uint64_t ui64Size, uint64_t ui64LastPeriod) = 0;

protected:
    virtual ~IFileTransferHandler() = default;
};

} // namespace tvx
