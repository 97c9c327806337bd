// CRecordingTimeProbes: the time probes of the earth-time object for tests and fuzz targets;
// they count the reports and keep the last values.
#pragma once

#include <cstdint>

#include "transport/TimeProbes.h"

namespace tvx::test
{

class CRecordingTimeProbes : public ITimestampSyncProbe, public IGlobalTimeProbe
{
public:
    void ReportTimestampSync(uint64_t uiServer, uint64_t uiLocal) override
    {
        ++m_iSyncReports;
        m_uiServer = uiServer;
        m_uiLocal = uiLocal;
    }
    void HandleGlobalTime(int64_t iUnixSeconds) override
    {
        ++m_iGlobalReports;
        m_iUnixSeconds = iUnixSeconds;
    }
    int m_iSyncReports = 0;
    int m_iGlobalReports = 0;
    uint64_t m_uiServer = 0;
    uint64_t m_uiLocal = 0;
    int64_t m_iUnixSeconds = 0;
};

} // namespace tvx::test
