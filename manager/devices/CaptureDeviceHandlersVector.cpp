/*
 * Keeps the handlers of devices served in this process and finds them by device ID, passes manager
 * events on to them and corrects the local clock by their time rules. Lookups first read an atomic
 * count, and take the lock to search only when it is not zero. Operations that walk all handlers
 * work on a copy made by CopyHandlers, whose references keep the handlers alive even if Clear runs
 * meanwhile. Adding and clearing change list and count under the lock and then advance the media
 * routes version.
 */
#include "manager/devices/CaptureDeviceHandlersVector.h"

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "manager/MediaRoutesVersion.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/devices/LocalDevicesHost.h"
#include "manager/monitors/AccessRightsTable.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/DeviceEnumerations.h"
#include "records/NameTable.h"

namespace tvx
{

namespace
{

// The clock is left alone while it is this close to the device's time.
constexpr int64_t TIME_DIFFERENCE_TOLERANCE_SECONDS = 3;

// The ID is read from the handler's configuration on every call and is not stored in the list.
int32_t GetHandlerDeviceID(ICaptureDeviceHandler* pHandler)
{
    return pHandler->GetConfiguration().m_iDeviceID;
}

} // namespace

CCaptureDeviceHandlersVector::~CCaptureDeviceHandlersVector()
{
    Clear();
}

void CCaptureDeviceHandlersVector::AddHandler(ICaptureDeviceHandler* pHandler)
{
    if (pHandler == nullptr)
    {
        return;
    }
    CMutualExclusionLock Lock(m_Lock);
    // Duplicates are not looked for: a handler added twice is told of each event twice, and of two
    // handlers with the same device ID a lookup finds the one added first.
    m_Handlers.emplace_back(pHandler);
    // The count is stored once the handler is in the list. A lookup that still reads zero answers
    // as if it had run before the addition.
    m_uiCount.store(m_Handlers.size(), std::memory_order_release);
    CMediaRoutesVersion::Advance();
}

CCaptureDeviceHandlersVector::CHandlers CCaptureDeviceHandlersVector::CopyHandlers()
{
    CMutualExclusionLock Lock(m_Lock);
    // The copy is complete before the lock is released, because the return value is built before
    // Lock is destroyed.
    return m_Handlers;
}

ICaptureDeviceHandler* CCaptureDeviceHandlersVector::FindDevice(int32_t iDeviceID)
{
    if (m_uiCount.load(std::memory_order_acquire) == 0)
    {
        return nullptr;
    }
    CMutualExclusionLock Lock(m_Lock);
    return FindDeviceLocked(iDeviceID);
}

// The handler's configuration is read under m_Lock here, unlike in the walks, which call handlers
// after the lock is released.
ICaptureDeviceHandler* CCaptureDeviceHandlersVector::FindDeviceLocked(int32_t iDeviceID)
{
    for (const CStickyPtr<ICaptureDeviceHandler>& pHandler : m_Handlers)
    {
        if (GetHandlerDeviceID(pHandler.Get()) == iDeviceID)
        {
            return pHandler.Get();
        }
    }
    return nullptr;
}

ICaptureDeviceHandler* CCaptureDeviceHandlersVector::FindDevice(int32_t iDeviceID,
                                                                CStickyPtr<ICaptureDeviceHandler>& Holder)
{
    if (m_uiCount.load(std::memory_order_acquire) == 0)
    {
        return nullptr;
    }
    CMutualExclusionLock Lock(m_Lock);
    ICaptureDeviceHandler* pFound = FindDeviceLocked(iDeviceID);
    if (pFound != nullptr)
    {
        // Holder gets its reference while the lock is still held, so Clear cannot drop the list's
        // reference between the find and this line.
        Holder = pFound;
    }
    return pFound;
}

bool CCaptureDeviceHandlersVector::HasDevice(int32_t iDeviceID)
{
    // The pointer is only compared with null and never followed, so no reference is needed.
    return FindDevice(iDeviceID) != nullptr;
}

ICaptureDeviceHandler* CCaptureDeviceHandlersVector::GetFirstHandler()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_Handlers.empty() ? nullptr : m_Handlers.front().Get();
}

bool CCaptureDeviceHandlersVector::IsEmpty()
{
    return m_uiCount.load(std::memory_order_acquire) == 0;
}

void CCaptureDeviceHandlersVector::AddDevicesSummary(SDevicesSummaryMessage& Summary,
                                                     CMessagingConnectionContext* pContext,
                                                     CAccessRightsTable& AccessRights,
                                                     ILocalDevicesHost* pHost)
{
    // The temporary copy lives until the loop ends, and the lock is already free while the host,
    // the access table and the handlers are called.
    for (const CStickyPtr<ICaptureDeviceHandler>& pHandler : CopyHandlers())
    {
        const int32_t iDeviceID = GetHandlerDeviceID(pHandler.Get());
        // A viewer with a context but no host sees no device; the access table is not asked in its
        // place.
        const bool bVisible =
            pContext != nullptr
                ? pHost != nullptr && pHost->IsDeviceAccessAllowed(iDeviceID, pContext, edalAware)
                : AccessRights.IsUnlistedAccessAllowed(iDeviceID, edalAware);
        if (bVisible)
        {
            pHandler->GetStatus().AppendToDevicesSummary(pHandler->GetConfiguration(),
                                                         pHandler->GetStatusExtension(), Summary);
        }
    }
}

void CCaptureDeviceHandlersVector::QueueDevicesToSend(CMessagingProtocolManagement& Manager,
                                                      CMessagingConnectionContext* pContext)
{
    if (pContext == nullptr || IsEmpty())
    {
        return;
    }
    // The manager decides for each device: only when it answers true for this conversation is the
    // device ID queued on it.
    for (const CStickyPtr<ICaptureDeviceHandler>& pHandler : CopyHandlers())
    {
        if (Manager.BuildDeviceMessagesForMonitor(*pHandler, nullptr, pContext))
        {
            pContext->QueueDeviceToSend(static_cast<uint32_t>(GetHandlerDeviceID(pHandler.Get())));
        }
    }
}

void CCaptureDeviceHandlersVector::HandleLocalRecordingStatusChange(int32_t iValue)
{
    for (const CStickyPtr<ICaptureDeviceHandler>& pHandler : CopyHandlers())
    {
        pHandler->HandleLocalRecordingStatusChange(iValue);
    }
}

void CCaptureDeviceHandlersVector::HandlePacketSendFailure()
{
    for (const CStickyPtr<ICaptureDeviceHandler>& pHandler : CopyHandlers())
    {
        pHandler->HandlePacketSendFailure();
    }
}

void CCaptureDeviceHandlersVector::BroadcastStorageSetting(int32_t iValue)
{
    for (const CStickyPtr<ICaptureDeviceHandler>& pHandler : CopyHandlers())
    {
        pHandler->HandleStorageSetting(iValue);
    }
}

void CCaptureDeviceHandlersVector::CheckTimeDifference(ILocalDevicesHost* pHost, ILogger* pLogger,
                                                       int64_t iTime, int32_t iSource)
{
    TVX_STATE_SCOPE("CDHV::CTD");
    // Other time sources never move the clock, and without a host there is nothing to set it
    // through.
    if (pHost == nullptr || (iSource != etsNTP && iSource != etsGPS))
    {
        return;
    }
    const CHandlers Handlers = CopyHandlers();
    if (Handlers.empty())
    {
        return;
    }
    // The clock is read once, so the sanity test, the difference and the logged old time all refer
    // to the same moment.
    const SDateTime LocalNow = ReadLocalClock();
    const bool bSane = IsValidDateTime(LocalNow);
    const int64_t iLocalSeconds = LocalNow.ToEpochSeconds();

    for (const CStickyPtr<ICaptureDeviceHandler>& pHandler : Handlers)
    {
        const STimeSettings& Time = pHandler->GetRules().GetTimeSettings();
        const bool bSourceEnabled = iSource == etsNTP ? Time.m_bSyncByNtp : Time.m_bSyncByLocation;
        // A device without a zone name, or with this source switched off, is passed over and the
        // next one is tried.
        if (Time.m_wsName.empty() || !bSourceEnabled)
        {
            continue;
        }
        // The first qualifying device decides. Its zone offset comes from outside: a sum that does
        // not fit is no time at all.
        const int64_t iOffsetSeconds = (static_cast<int64_t>(Time.m_iMinutes) + (Time.m_bDST ? 60 : 0)) * 60;
        // With a zone of 60 minutes and DST on, the offset is (60 + 60) * 60 = 7200 s, so a time
        // of 1700000000 becomes 1700007200 device-local. A local clock at 1700007198 differs by 2
        // s and is left alone; at 1700007197 the difference is 3 s and the clock is set.
        int64_t iDeviceLocal;
        int64_t iDifference;
        // INT64_MIN is refused as well, because it has no positive counterpart and the negation
        // below would overflow.
        if (__builtin_add_overflow(iTime, iOffsetSeconds, &iDeviceLocal) ||
            __builtin_sub_overflow(iLocalSeconds, iDeviceLocal, &iDifference) || iDifference == INT64_MIN)
        {
            return;
        }
        if (iDifference < 0)
        {
            iDifference = -iDifference;
        }
        // The tolerance counts only for a sane clock; an insane one is set however small the
        // difference is.
        if (bSane && iDifference < TIME_DIFFERENCE_TOLERANCE_SECONDS)
        {
            return;
        }
        SDateTime NewTime;
        NewTime.FromEpochSeconds(iDeviceLocal);
        // A time that this system would itself call insane is never set.
        if (!IsValidDateTime(NewTime))
        {
            return;
        }
        pHost->SetTime(NewTime);
        if (IsLogLevelEnabled(pLogger, ellWarning))
        {
            // A clock that was insane gets a record without old time and difference. The source is
            // the only detail that may be logged as empty text, when the table has no name for it,
            // besides a duration that cannot be formatted.
            SLogRecord Record(bSane ? L"Found time difference" : L"Setting insane time");
            const wchar_t* wszSource = FindEnumName(TimeSourceTable, iSource);
            Record.AddTextParameter(L"Source", wszSource != nullptr ? wszSource : L"");
            Record.AddStringParameter(L"New-Time", DateTimeToStringW(NewTime));
            if (bSane)
            {
                Record.AddStringParameter(L"Old-Time", DateTimeToStringW(LocalNow));
                char szDifference[100];
                if (FormatDuration(iDifference, szDifference, sizeof(szDifference)) < 0)
                {
                    szDifference[0] = '\0';
                }
                Record.AddUtf8TextParameter(L"Difference", szDifference);
            }
            Record.Send(pLogger, ellWarning);
        }
        // Reached after the clock was set: later handlers are not asked, so two devices with
        // different zones cannot set it in turn.
        return;
    }
}

void CCaptureDeviceHandlersVector::Clear()
{
    // Declared before the inner block, so it is destroyed after the lock is released. The swap
    // empties the list and takes over its references in one step, without running a handler's code
    // under the lock.
    CHandlers Released;
    {
        CMutualExclusionLock Lock(m_Lock);
        Released.swap(m_Handlers);
        m_uiCount.store(0, std::memory_order_release);
    }
    CMediaRoutesVersion::Advance();
    // The handlers are let go outside the lock, since one may call back into the vector as it ends.
}

} // namespace tvx
