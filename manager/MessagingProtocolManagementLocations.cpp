// The devices' locations: kept in the locations map, given to the monitor handlers, written to the
// location history and forwarded to the monitors; and the locations summary of the web front end.
#include "foundation/StateScope.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/devices/CaptureDeviceHandlersVector.h"
#include "manager/devices/DeviceLocationsMap.h"
#include "manager/monitors/AccessRightsTable.h"
#include "manager/monitors/MonitorHandlersVector.h"
#include "manager/seams/LocationsHistory.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/MediaRecorderConfiguration.h"

namespace tvx
{

namespace
{

// A GPS date-time of at most one day counts from the device's start, not from 1970.
constexpr uint32_t LAST_RELATIVE_GPS_SECOND = 86400;
// The source "GPS" of a clock check.
constexpr int32_t GPS_TIME_SOURCE = 2;

} // namespace

bool CMessagingProtocolManagement::DistributeDeviceLocation(SLocationInfo& Location,
                                                            SBinaryPacketFields* pPacket, bool bCopyPayload)
{
    TVX_STATE_SCOPE("MPM::DDL");
    if (m_pDeviceLocations != nullptr)
    {
        bool bCreated = false;
        m_pDeviceLocations->SetDeviceLocation(Location, bCreated);
        if (bCreated)
        {
            Location.m_uiFlags |= LOCATION_FIRST;
        }
    }
    if (m_pMonitorHandlers != nullptr)
    {
        m_pMonitorHandlers->BroadcastLocationUpdate(Location);
    }
    const bool bGlobalTime = (Location.m_uiFlags & LOCATION_GLOBAL_TIME_PRESENT) &&
                             Location.m_uiExtraValue > LAST_RELATIVE_GPS_SECOND;
    if (bGlobalTime && m_bForwardGlobalTime && m_pCaptureDeviceHandlers != nullptr)
    {
        m_pCaptureDeviceHandlers->CheckTimeDifference(this, m_pLogger, Location.m_uiExtraValue,
                                                      GPS_TIME_SOURCE);
    }
    LogLocation(Location, bGlobalTime);
    return DistributeDevicePacketToRelatedMonitors(static_cast<int32_t>(Location.m_uiDeviceId), pPacket,
                                                   FEATURE_VIEW_LOCATION, bCopyPayload);
}

void CMessagingProtocolManagement::LogLocation(SLocationInfo& Location, bool bGlobalTime)
{
    const CMediaRecorderConfiguration* pSettings = GetRecordersStorageSettings();
    if (pSettings == nullptr || !pSettings->m_bRecordLocations)
    {
        return;
    }
    const int32_t iDeviceID = static_cast<int32_t>(Location.m_uiDeviceId);
    if (!bGlobalTime)
    {
        // A device that keeps global time writes its own dated locations; an unknown device none.
        CCaptureDeviceStatusExtension Extension;
        if (!GetLastDeviceStatusExtension(iDeviceID, Extension) || Extension.HasGlobalTime())
        {
            return;
        }
    }
    CStickyPtr<CCaptureDeviceChannel> Holder;
    ILocationsHistory* pHistory = GetLocationsHistory(iDeviceID, Holder);
    if (pHistory != nullptr)
    {
        // Deferred history writes are never switched on in this engine: write at once.
        pHistory->LogLocation(Location, true);
    }
}

void CMessagingProtocolManagement::WriteLocationsSummary(CMessagingConnectionContext* pContext,
                                                         const XmlElement& Parent)
{
    if (m_pDeviceLocations != nullptr)
    {
        m_pDeviceLocations->WriteLocationsSummary(this, pContext, m_pAccessRights, Parent);
    }
}

} // namespace tvx
