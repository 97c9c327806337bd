/*
 * Keeps what is known of one device and turns its timestamps into local time. Updates parse or
 * apply input to the records under the records lock, and readers take whole copies under the same
 * lock. A status update also passes the device's name to the conversations, and a status extension
 * update goes on to set the clock. The clock offset comes either from a pair of NTP references,
 * which makes it synchronised, or from the arrival of a timestamp, which makes it a mere estimate;
 * latency is computed only from the former. Work that needs another lock or writes to the log is
 * mostly done after the first lock is released.
 */
#include "manager/devices/CaptureDeviceChannel.h"

#include "foundation/DateTime.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "foundation/XmlElement.h"
#include "manager/seams/EventsHistory.h"
#include "manager/seams/LocationsHistory.h"
#include "manager/seams/ManagerSubsystemsFactory.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/CaptureDeviceEvent.h"
#include "records/MonitorMessage.h"
#include "transport/EarthTime.h"

namespace tvx
{

namespace
{

// Device times come from outside: sums and differences wrap instead of overflowing.
int64_t WrappingAdd(int64_t iA, int64_t iB)
{
    // Signed overflow would be undefined; the unsigned sum is taken modulo 2^64, so the largest
    // int64_t plus 1 gives the smallest.
    return static_cast<int64_t>(static_cast<uint64_t>(iA) + static_cast<uint64_t>(iB));
}

int64_t WrappingSubtract(int64_t iA, int64_t iB)
{
    return static_cast<int64_t>(static_cast<uint64_t>(iA) - static_cast<uint64_t>(iB));
}

} // namespace

CCaptureDeviceChannel::CCaptureDeviceChannel() = default;

// The channel owns both histories, so pointers handed out by GetEventsHistory and
// GetLocationsHistory end with it. No lock is taken: nobody may still be using the channel by now.
CCaptureDeviceChannel::~CCaptureDeviceChannel()
{
    m_Contexts.ReleaseAll();
    m_EarthTime = nullptr;
    delete m_pEventsHistory;
    m_pEventsHistory = nullptr;
    delete m_pLocationsHistory;
    m_pLocationsHistory = nullptr;
}

void CCaptureDeviceChannel::SetEarthTime(CEarthTime* pEarthTime)
{
    // Declared outside the locked block so that the old source is released only after the lock is
    // free; if that was its last reference, its destruction does not run under m_EarthTimeLock.
    CStickyPtr<CEarthTime> Former;
    {
        CMutualExclusionLock Lock(m_EarthTimeLock);
        Former = std::move(m_EarthTime);
        m_EarthTime = pEarthTime;
    }
}

void CCaptureDeviceChannel::SetOnline(bool bOnline)
{
    TVX_STATE_SCOPE("CDC::SU");
    // Only the step from online to offline is logged, so repeated offline calls add no events. A
    // history that has not been made yet is not made for this. IsOnline still answers true while
    // the event is being logged.
    if (m_bOnline.load() && !bOnline)
    {
        CMutualExclusionLock Lock(m_EventsHistoryLock);
        if (m_pEventsHistory != nullptr)
        {
            SCaptureDeviceEvent Event;
            Event.m_eetType = eetDeviceDisconnected;
            Event.m_iDeviceID = GetDeviceID();
            m_pEventsHistory->LogEvent(Event, true, nullptr);
        }
    }
    m_bOnline.store(bOnline);
}

void CCaptureDeviceChannel::AddAllowedFeature(int32_t iFeature)
{
    CMutualExclusionLock Lock(m_FeaturesLock);
    m_AllowedFeatures.insert(iFeature);
}

bool CCaptureDeviceChannel::IsFeatureAllowed(int32_t iFeature)
{
    CMutualExclusionLock Lock(m_FeaturesLock);
    return m_AllowedFeatures.count(iFeature) != 0;
}

std::vector<int32_t> CCaptureDeviceChannel::CopyAllowedFeatures()
{
    CMutualExclusionLock Lock(m_FeaturesLock);
    // The set makes the copy ascending and free of duplicates.
    return std::vector<int32_t>(m_AllowedFeatures.begin(), m_AllowedFeatures.end());
}

void CCaptureDeviceChannel::SetDownloadInformation(const std::wstring& Information)
{
    CMutualExclusionLock Lock(m_RecordsLock);
    m_DownloadInformation = Information;
}

std::wstring CCaptureDeviceChannel::GetDownloadInformation()
{
    // Returned by value, since a reference would be read after the lock is gone.
    CMutualExclusionLock Lock(m_RecordsLock);
    return m_DownloadInformation;
}

void CCaptureDeviceChannel::SetDeviceUserName(const std::wstring& Name)
{
    CMutualExclusionLock Lock(m_RecordsLock);
    m_DeviceUserName = Name;
}

std::wstring CCaptureDeviceChannel::GetDeviceUserName()
{
    CMutualExclusionLock Lock(m_RecordsLock);
    return m_DeviceUserName;
}

// ---- Records ----

bool CCaptureDeviceChannel::UpdateConfiguration(const XmlElement& Element)
{
    CMutualExclusionLock Lock(m_RecordsLock);
    const bool bRead = m_Configuration.FromXML(Element);
    // The atomic copy lets GetDeviceID answer without the records lock. Identifier and password
    // are taken over whatever FromXML answers, so they always match what the record now holds.
    m_iDeviceID.store(m_Configuration.m_iDeviceID);
    m_ConfigurationPassword = m_Configuration.m_wsPassword;
    return bRead;
}

void CCaptureDeviceChannel::SetConfiguration(const CCaptureDeviceConfiguration& Configuration)
{
    CMutualExclusionLock Lock(m_RecordsLock);
    m_Configuration = Configuration;
    m_iDeviceID.store(m_Configuration.m_iDeviceID);
}

bool CCaptureDeviceChannel::ClearConfigurationPasswords()
{
    CMutualExclusionLock Lock(m_RecordsLock);
    return m_Configuration.ClearPasswords();
}

bool CCaptureDeviceChannel::UpdateStatus(const XmlElement& Element)
{
    std::wstring Name;
    bool bRead;
    {
        CMutualExclusionLock Lock(m_RecordsLock);
        bRead = m_Status.FromXML(Element);
        Name = m_Status.m_wsName;
    }
    // The name was copied out under the lock, so the walk over the conversations does not hold up
    // readers of the records.
    m_Contexts.SetPeerNames(Name);
    return bRead;
}

bool CCaptureDeviceChannel::UpdateRules(const XmlElement& Element)
{
    CMutualExclusionLock Lock(m_RecordsLock);
    return m_Rules.FromXML(Element);
}

bool CCaptureDeviceChannel::UpdateStatusExtension(const XmlElement& Element)
{
    bool bRead;
    {
        CMutualExclusionLock Lock(m_RecordsLock);
        bRead = m_StatusExtension.FromXML(Element);
    }
    // Called after the block has ended because it takes the clock lock, which must not be nested
    // in the records lock. It runs even when the read answered false and then works with the
    // timestamp pair the record holds.
    SynchronizeClock();
    return bRead;
}

void CCaptureDeviceChannel::ApplyEvent(const SCaptureDeviceEvent& Event)
{
    // One hold for all four records: a caller that keeps GetRecordsLock while reading several of
    // them never finds an event applied to some and not to others.
    CMutualExclusionLock Lock(m_RecordsLock);
    m_Status.UpdateFromEvent(Event);
    m_Rules.UpdateFromEvent(Event);
    m_StatusExtension.UpdateFromEvent(Event);
    m_Fences.UpdateFromEvent(Event);
}

void CCaptureDeviceChannel::UpdateBattery(double dPartialPower, int32_t iChargingState)
{
    CMutualExclusionLock Lock(m_RecordsLock);
    m_StatusExtension.SetPartialPower(dPartialPower);
    m_StatusExtension.SetChargingState(static_cast<EChargingState>(iChargingState));
}

bool CCaptureDeviceChannel::UpdateStatusFromPacket(const SChannelRatesPacket& Packet)
{
    CMutualExclusionLock Lock(m_RecordsLock);
    return m_Status.UpdateFromPacket(Packet);
}

void CCaptureDeviceChannel::SetOnlineTime(int64_t iOnline)
{
    CMutualExclusionLock Lock(m_RecordsLock);
    m_StatusExtension.SetOnlineTime(iOnline);
}

void CCaptureDeviceChannel::CopyConfiguration(CCaptureDeviceConfiguration& Configuration)
{
    CMutualExclusionLock Lock(m_RecordsLock);
    // The copy includes the configuration's password unless ClearConfigurationPasswords has
    // emptied it.
    Configuration = m_Configuration;
}

void CCaptureDeviceChannel::CopyStatus(CCaptureDeviceStatus& Status)
{
    CMutualExclusionLock Lock(m_RecordsLock);
    Status = m_Status;
}

void CCaptureDeviceChannel::CopyStatusExtension(CCaptureDeviceStatusExtension& Extension)
{
    CMutualExclusionLock Lock(m_RecordsLock);
    Extension = m_StatusExtension;
}

void CCaptureDeviceChannel::CopyRules(CCaptureDeviceRules& Rules)
{
    CMutualExclusionLock Lock(m_RecordsLock);
    Rules = m_Rules;
}

void CCaptureDeviceChannel::CopyFences(SGeofenceList& Fences)
{
    CMutualExclusionLock Lock(m_RecordsLock);
    Fences = m_Fences;
}

std::wstring CCaptureDeviceChannel::GetStatusName()
{
    CMutualExclusionLock Lock(m_RecordsLock);
    return m_Status.m_wsName;
}

bool CCaptureDeviceChannel::GetFenceName(int32_t iIndex, std::wstring& Name)
{
    CMutualExclusionLock Lock(m_RecordsLock);
    return m_Fences.GetFenceName(iIndex, Name);
}

std::wstring CCaptureDeviceChannel::GetConfigurationPassword()
{
    CMutualExclusionLock Lock(m_RecordsLock);
    return m_ConfigurationPassword;
}

// ---- Conversations ----

void CCaptureDeviceChannel::AddConnectionContext(CMessagingConnectionContext* pContext)
{
    m_Contexts.AddContext(pContext);
}

bool CCaptureDeviceChannel::RemoveConnectionContext(CMessagingConnectionContext* pContext)
{
    return m_Contexts.RemoveContext(pContext);
}

CMessagingConnectionContext*
CCaptureDeviceChannel::ReplaceDefaultContext(CMessagingConnectionContext* pContext,
                                             CStickyPtr<CMessagingConnectionContext>& Previous)
{
    return m_Contexts.ReplaceDefaultContext(pContext, Previous);
}

bool CCaptureDeviceChannel::HasConnectionContext(CMessagingConnectionContext* pContext)
{
    return m_Contexts.HasContext(pContext);
}

bool CCaptureDeviceChannel::HasConnectionContexts()
{
    return m_Contexts.HasContexts();
}

size_t CCaptureDeviceChannel::CountConnectionContexts()
{
    return m_Contexts.GetCount();
}

CMessagingConnectionContext*
CCaptureDeviceChannel::GetDefaultContext(CStickyPtr<CMessagingConnectionContext>& Holder)
{
    return m_Contexts.GetDefaultContext(Holder);
}

CMessagingConnectionContext*
CCaptureDeviceChannel::GetLeastLoadedContext(CStickyPtr<CMessagingConnectionContext>& Holder)
{
    return m_Contexts.GetLeastLoadedContext(Holder);
}

std::vector<CStickyPtr<CMessagingConnectionContext>> CCaptureDeviceChannel::CopyConnectionContexts()
{
    return m_Contexts.CopyContexts();
}

int32_t CCaptureDeviceChannel::FindRecordingContext(int32_t iVideoChannel, int32_t iAudioChannel,
                                                    bool bManualOnly)
{
    return m_Contexts.FindRecording(GetDeviceID(), iVideoChannel, iAudioChannel, bManualOnly);
}

bool CCaptureDeviceChannel::FillRouteStatisticsMessage(SMonitorMessage& Message)
{
    // Identifier and type are written even when no route follows, so the answer, not the message,
    // tells whether there is anything to report.
    Message.m_iDeviceID = GetDeviceID();
    Message.m_emmtType = emmtDeviceRoutingStatistics;
    return m_Contexts.FillRouteStatistics(Message) > 0;
}

void CCaptureDeviceChannel::ReleaseAllContexts()
{
    m_Contexts.ReleaseAll();
}

// ---- Histories ----

IEventsHistory* CCaptureDeviceChannel::GetEventsHistory(IManagerSubsystemsFactory& Factory, bool& bCreated)
{
    CMutualExclusionLock Lock(m_EventsHistoryLock);
    bCreated = false;
    if (m_pEventsHistory == nullptr)
    {
        // Test and creation share one hold, so two threads cannot make two histories, and bCreated
        // is true for just the one caller that may have to set the new history up. When the
        // factory gives null, nothing is remembered and the next call tries again.
        m_pEventsHistory = Factory.CreateEventsHistory();
        bCreated = m_pEventsHistory != nullptr;
    }
    return m_pEventsHistory;
}

ILocationsHistory* CCaptureDeviceChannel::GetLocationsHistory(IManagerSubsystemsFactory& Factory,
                                                              bool& bCreated)
{
    CMutualExclusionLock Lock(m_LocationsHistoryLock);
    bCreated = false;
    if (m_pLocationsHistory == nullptr)
    {
        m_pLocationsHistory = Factory.CreateLocationsHistory();
        bCreated = m_pLocationsHistory != nullptr;
    }
    return m_pLocationsHistory;
}

void CCaptureDeviceChannel::HandleRecordingConfigurationChange()
{
    {
        // The block ends before the events lock is taken, so the two history locks are never held
        // together and need no order between them. Histories not made yet are skipped.
        CMutualExclusionLock Lock(m_LocationsHistoryLock);
        if (m_pLocationsHistory != nullptr)
        {
            m_pLocationsHistory->HandleConfigurationChange();
        }
    }
    CMutualExclusionLock Lock(m_EventsHistoryLock);
    if (m_pEventsHistory != nullptr)
    {
        m_pEventsHistory->HandleConfigurationChange();
    }
}

// ---- Clock ----

bool CCaptureDeviceChannel::ReadEarthTimeReference(uint64_t& uiNtpTime, uint64_t& uiLocalTime)
{
    CStickyPtr<CEarthTime> EarthTime;
    {
        CMutualExclusionLock Lock(m_EarthTimeLock);
        // Takes a reference of its own, so that SetEarthTime can swap the source while this call
        // is still reading the old one outside the lock.
        EarthTime = m_EarthTime;
    }
    if (!EarthTime || !EarthTime->IsSynchronised())
    {
        return false;
    }
    uiNtpTime = EarthTime->GetServerTime();
    uiLocalTime = EarthTime->GetLocalTime();
    return true;
}

// Takes the records, earth time and clock locks one after another, never nested. When the device
// has given no timestamp pair or the earth time is not synchronised, the clock keeps its former
// state and offset.
void CCaptureDeviceChannel::SynchronizeClock()
{
    int64_t iDeviceTime = 0;
    int64_t iDeviceNtpTime = 0;
    {
        CMutualExclusionLock Lock(m_RecordsLock);
        if (!m_StatusExtension.GetTimestampSync(iDeviceTime, iDeviceNtpTime))
        {
            return;
        }
    }
    uint64_t uiNtpTime = 0;
    uint64_t uiLocalTime = 0;
    if (!ReadEarthTimeReference(uiNtpTime, uiLocalTime))
    {
        return;
    }
    // The offset is the local reference time minus the device time, corrected by how far apart the
    // two NTP instants lie. Take device time 1000000, local time 9000000 and a device NTP time 2
    // seconds after the reference: the offset is 2000000 + 8000000 = 10000000. Device time 1000000
    // then converts to 11000000, 2 seconds after the local reference, as it should.
    const int64_t iNtpDifference = WrappingSubtract(iDeviceNtpTime, static_cast<int64_t>(uiNtpTime));
    const int64_t iOffset = WrappingAdd(NtpTimeToMicroseconds(iNtpDifference),
                                        WrappingSubtract(static_cast<int64_t>(uiLocalTime), iDeviceTime));
    CMutualExclusionLock Lock(m_ClockLock);
    m_iClockOffset = iOffset;
    m_iClockState = CLOCK_SYNCHRONISED;
}

int64_t CCaptureDeviceChannel::ConvertDeviceTimestamp(int64_t iDeviceTime)
{
    CMutualExclusionLock Lock(m_ClockLock);
    // An estimated offset is good enough here, unlike in CalculateLatency.
    return m_iClockState != CLOCK_UNSET ? WrappingAdd(iDeviceTime, m_iClockOffset) : iDeviceTime;
}

// Sets an unset clock, or replaces an offset that has drifted too far, then logs the jump. A
// synchronised clock that jumps becomes merely estimated, so CalculateLatency answers false until
// SynchronizeClock succeeds again. A difference of exactly CLOCK_TOLERANCE, 60 seconds, is still
// accepted.
void CCaptureDeviceChannel::CheckDeviceTimestamp(int64_t iDeviceTime, int64_t iLocalTime)
{
    const wchar_t* wszJump = nullptr;
    uint64_t uiDifference = 0;
    {
        CMutualExclusionLock Lock(m_ClockLock);
        if (m_iClockState != CLOCK_UNSET)
        {
            // Unsigned, as the comparisons are meant: a wrapped time is simply far away.
            const uint64_t uiConverted =
                static_cast<uint64_t>(iDeviceTime) + static_cast<uint64_t>(m_iClockOffset);
            const uint64_t uiLocal = static_cast<uint64_t>(iLocalTime);
            // The tolerance is added on one side instead of subtracted on the other: with a local
            // time of 10 seconds, local minus 60 seconds would wrap to a huge value.
            if (uiConverted + CLOCK_TOLERANCE < uiLocal)
            {
                wszJump = L"Device timestamp much earlier than my timestamp";
                uiDifference = uiLocal - uiConverted;
                m_iClockState = CLOCK_UNSET;
            }
            else if (uiLocal + CLOCK_TOLERANCE < uiConverted)
            {
                wszJump = L"Device timestamp much later than my timestamp";
                uiDifference = uiConverted - uiLocal;
                m_iClockState = CLOCK_UNSET;
            }
        }
        // Reached both by a clock never set and by one just unset above, in the same hold, so no
        // other thread sees the gap between. Device time 5000000 arriving at local time 100000000
        // gives offset 94500000, and converts to 99500000, half a second before arrival.
        if (m_iClockState == CLOCK_UNSET)
        {
            m_iClockOffset = WrappingSubtract(WrappingSubtract(iLocalTime, iDeviceTime), ARRIVAL_AGE);
            m_iClockState = CLOCK_ESTIMATED;
        }
    }
    // Null for a first estimate, which is therefore not logged; the logger is called without the
    // clock lock.
    if (wszJump != nullptr)
    {
        LogClockJump(wszJump, uiDifference);
    }
}

void CCaptureDeviceChannel::CheckDeviceTimestampNow(int64_t iDeviceTime)
{
    CheckDeviceTimestamp(iDeviceTime, static_cast<int64_t>(GetSystemTimeMicroseconds()));
}

void CCaptureDeviceChannel::LogClockJump(const wchar_t* wszText, uint64_t uiDifference)
{
    LogRecordIfEnabled(m_pLogger, ellWarning, wszText,
                       [&](SLogRecord& Record)
                       {
                           // Whole seconds only: 61500000 becomes 61. Dividing before the cast
                           // brings any unsigned difference into the signed range.
                           char szDuration[64];
                           FormatDuration(static_cast<int64_t>(uiDifference / 1000000), szDuration,
                                          sizeof(szDuration));
                           Record.AddUtf8TextParameter(L"Difference", szDuration);
                       });
}

bool CCaptureDeviceChannel::CalculateLatency(int64_t iDeviceTime, int64_t iCurrentTime, int64_t& iLatency)
{
    int64_t iOffset;
    bool bReport = false;
    int64_t iValue;
    {
        CMutualExclusionLock Lock(m_ClockLock);
        // An estimated offset already contains the assumed ARRIVAL_AGE, so a latency taken from it
        // would largely echo that assumption.
        if (m_iClockState != CLOCK_SYNCHRONISED)
        {
            return false;
        }
        iOffset = m_iClockOffset;
        // With offset 10000000, device time 1000000 and current time 11200000 the latency is
        // 200000 and the answer true. A zero or negative latency is still stored in iLatency but
        // answers false, so false alone does not tell whether the value was written.
        iValue = WrappingSubtract(iCurrentTime, WrappingAdd(iDeviceTime, iOffset));
        // The flags are tested and cleared under the clock lock, so that among concurrent callers
        // just one reports each sign. Zero uses up neither flag.
        if (m_bReportPositiveLatency && iValue > 0)
        {
            m_bReportPositiveLatency = false;
            bReport = true;
        }
        else if (m_bReportNegativeLatency && iValue < 0)
        {
            m_bReportNegativeLatency = false;
            bReport = true;
        }
    }
    iLatency = iValue;
    if (bReport)
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Latency report",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Device-ID", GetDeviceID());
                               Record.AddInt64Parameter(L"Dev-TS", iDeviceTime);
                               Record.AddInt64Parameter(L"Rel-TS", iOffset);
                               Record.AddInt64Parameter(L"Conv-TS", WrappingAdd(iDeviceTime, iOffset));
                               Record.AddInt64Parameter(L"Cur-TS", iCurrentTime);
                               Record.AddInt64Parameter(L"Latency", iValue);
                           });
    }
    return iValue > 0;
}

int32_t CCaptureDeviceChannel::GetClockState()
{
    CMutualExclusionLock Lock(m_ClockLock);
    return m_iClockState;
}

// State and offset are read under separate holds; between GetClockState and this call the clock
// may have been set anew.
int64_t CCaptureDeviceChannel::GetClockOffset()
{
    CMutualExclusionLock Lock(m_ClockLock);
    return m_iClockOffset;
}

} // namespace tvx
