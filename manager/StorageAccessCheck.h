// CStorageAccessCheck: the storage functional state of the engine's recording root and the test
// that finds it: Missing when the volume cannot be queried, Full below 1/256 of the volume free,
// else OK (volumes above 1 GiB - 1) or Limited, turned into Read Only when the probe file
// "TestFile.tmp" cannot be created in the root and Faulty when its 16 bytes cannot be written or
// it cannot be deleted.
//
// Contract: TestRoot touches only root/TestFile.tmp (a regular file; the open never follows the
// name into a pipe or device). SetState stores a changed state and passes it to every local
// capture-device handler once; an unchanged state reaches nobody.
//
// Threads: TestRoot is a pure function of the file system; the state is atomic, and SetState may
// be called from any thread (the manager's polling thread and the recorders).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "records/MediaEnumerations.h"

namespace tvx
{

class CCaptureDeviceHandlersVector;

class CStorageAccessCheck
{
public:
    using DiskSpaceQuery =
        std::function<bool(const std::wstring& wsDirectory, uint64_t* puiTotal, uint64_t* puiFree)>;

    // The state of the root; the space figures come from the query (the volume's by default).
    static EStorageFunctionalState TestRoot(const std::wstring& wsRoot,
                                            const DiskSpaceQuery& Query = nullptr);

    EStorageFunctionalState GetState() const { return m_esfsState.load(); }
    // True when the state changed (and the handlers were told).
    bool SetState(EStorageFunctionalState esfsState, CCaptureDeviceHandlersVector* pHandlers);

private:
    std::atomic<EStorageFunctionalState> m_esfsState{esfsUnknown};
};

} // namespace tvx
