/*
 * Grades a storage root, first by its space figures and then by writing a small probe file.
 * TestRoot stores nothing; SetState keeps a grade and tells the handlers when it differs from the
 * previous one.
 */
#include "manager/StorageAccessCheck.h"

#include "foundation/FileAccess.h"
#include "foundation/SystemUtilities.h"
#include "manager/devices/CaptureDeviceHandlersVector.h"

namespace tvx
{
namespace
{

constexpr char PROBE_TEXT[] = "Hello Storage.\r\n";
// Length of the probe text without its terminating null.
constexpr int32_t PROBE_SIZE = 16;
constexpr uint64_t LIMITED_VOLUME_BYTES = 1073741823ull;

} // namespace

EStorageFunctionalState CStorageAccessCheck::TestRoot(const std::wstring& wsRoot, const DiskSpaceQuery& Query)
{
    uint64_t uiTotal = 0;
    uint64_t uiFree = 0;
    const bool bSpace =
        Query ? Query(wsRoot, &uiTotal, &uiFree) : GetAvailableDiskSpace(wsRoot.c_str(), &uiTotal, &uiFree);
    if (wsRoot.empty() || !bSpace)
    {
        return esfsMissing;
    }
    // Integer division: a total of 1000 gives a threshold of 3, so 2 free bytes mean full and 3 do
    // not. Returning here also spares a full volume the probe.
    if (uiFree < uiTotal / 256)
    {
        return esfsFull;
    }
    EStorageFunctionalState esfsState = uiTotal > LIMITED_VOLUME_BYTES ? esfsOK : esfsLimited;
    std::wstring wsProbe = wsRoot;
    // back() needs a non-empty string, which the check for an empty root above ensures.
    if (wsProbe.back() != L'/')
    {
        wsProbe += GetPathSeparator();
    }
    wsProbe += L"TestFile.tmp";
    CFileAccess File;
    if (!File.Open(wsProbe.c_str(), efomCreateAlways, false))
    {
        return esfsReadOnly;
    }
    const int32_t iWritten = File.Write(PROBE_TEXT, PROBE_SIZE);
    File.Close();
    // Deletes even after a short write, so that no probe file is left behind.
    const bool bDeleted = DeleteFileTraced(wsProbe.c_str());
    if (iWritten < PROBE_SIZE || !bDeleted)
    {
        esfsState = esfsFaulty;
    }
    return esfsState;
}

bool CStorageAccessCheck::SetState(EStorageFunctionalState esfsState, CCaptureDeviceHandlersVector* pHandlers)
{
    // exchange stores the state and returns the old one in a single step, so when two threads set
    // the same new state, only one of them broadcasts it.
    if (m_esfsState.exchange(esfsState) == esfsState)
    {
        return false;
    }
    if (pHandlers != nullptr)
    {
        pHandlers->BroadcastStorageSetting(esfsState);
    }
    return true;
}

} // namespace tvx
