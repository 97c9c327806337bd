// CCaptureDeviceHandlersVector: the manager's list of the capture devices served inside this
// process (ICaptureDeviceHandler). Device lookups ask it before the device channels; it passes a
// few manager events to every local device, adds the local devices to devices summaries, and sets
// the local clock from an NTP or GPS time by the first local device's time-zone rules.
//
// Contract: holds one reference to each handler, in the order they were added; lookups answer the
// first match and return the handler without a reference for the caller (FindDevice) or with one
// in Holder. The engine itself adds no handler: a host that serves devices adds them through
// AddHandler (on the manager's vector or on a vector of its own). CheckTimeDifference does nothing without
// handlers or for a source other than NTP (1) or GPS (2); otherwise the first handler whose rules
// name a time zone and enable that source decides: the clock is left alone when it is sane (years
// 2013 to 2112) and less than 3 s from the device-local time, and set through the host otherwise,
// with "Found time difference" or "Setting insane time" logged at warning level; a device time
// outside those years, or one that does not fit 64-bit seconds, is never set.
//
// Threads: any thread. One lock guards the list; the walks call the handlers on a referenced copy
// taken under it, so a handler may call back into the vector. Lookups of an empty vector (the
// engine's own case: every device lookup asks here first) answer from a count without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/DateTime.h"
#include "foundation/MutualExclusion.h"
#include "foundation/StickyPtr.h"
#include "manager/devices/CaptureDeviceHandler.h"

namespace tvx
{

class CAccessRightsTable;
class CMessagingConnectionContext;
class CMessagingProtocolManagement;
class ILocalDevicesHost;
class ILogger;
struct SDevicesSummaryMessage;

class CCaptureDeviceHandlersVector
{
public:
    CCaptureDeviceHandlersVector() = default;
    virtual ~CCaptureDeviceHandlersVector();
    CCaptureDeviceHandlersVector(const CCaptureDeviceHandlersVector&) = delete;
    CCaptureDeviceHandlersVector& operator=(const CCaptureDeviceHandlersVector&) = delete;

    ICaptureDeviceHandler* FindDevice(int32_t iDeviceID);
    // The same, with a reference in Holder; Holder is left alone when none matches.
    ICaptureDeviceHandler* FindDevice(int32_t iDeviceID, CStickyPtr<ICaptureDeviceHandler>& Holder);
    bool HasDevice(int32_t iDeviceID);
    ICaptureDeviceHandler* GetFirstHandler();
    bool IsEmpty();

    // Appends every local device that the viewer may see at level 3 "Aware" or more: with a
    // context, as the host judges that context; without one, as the table judges an unlisted user.
    void AddDevicesSummary(SDevicesSummaryMessage& Summary, CMessagingConnectionContext* pContext,
                           CAccessRightsTable& AccessRights, ILocalDevicesHost* pHost);
    // Queues on the conversation every local device the manager lets it be told about.
    void QueueDevicesToSend(CMessagingProtocolManagement& Manager, CMessagingConnectionContext* pContext);
    void HandleLocalRecordingStatusChange(int32_t iValue);
    void HandlePacketSendFailure();
    void BroadcastStorageSetting(int32_t iValue);
    // iTime: seconds since 1970-01-01 UTC; iSource: an ETimeSource.
    void CheckTimeDifference(ILocalDevicesHost* pHost, ILogger* pLogger, int64_t iTime, int32_t iSource);
    void Clear();
    void AddHandler(ICaptureDeviceHandler* pHandler);

protected:
    // The local clock the time check compares with.
    virtual SDateTime ReadLocalClock() { return GetLocalDateTime(); }

private:
    using CHandlers = std::vector<CStickyPtr<ICaptureDeviceHandler>>;
    CHandlers CopyHandlers();
    // Callers hold m_Lock.
    ICaptureDeviceHandler* FindDeviceLocked(int32_t iDeviceID);

    CMutualExclusion m_Lock;
    CHandlers m_Handlers;
    // The size of m_Handlers, written under m_Lock.
    std::atomic<size_t> m_uiCount{0};
};

} // namespace tvx
