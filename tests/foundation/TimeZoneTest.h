// A test fixture whose tests set the process's time zone (TZ) as they need and get the zone the
// process had back afterwards, so that no test leaves its zone to the next.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace tvx::test
{

class CTimeZoneTest : public ::testing::Test
{
protected:
    // A POSIX zone text ("CET-1CEST,M3.5.0,M10.5.0/3") needs no zone database.
    static void SetZone(const char* szZone)
    {
        setenv("TZ", szZone, 1);
        tzset();
    }
    void SetUp() override
    {
        const char* szOld = getenv("TZ");
        m_bHadZone = szOld != nullptr;
        m_sOldZone = szOld != nullptr ? szOld : "";
    }
    void TearDown() override
    {
        if (m_bHadZone)
        {
            setenv("TZ", m_sOldZone.c_str(), 1);
        }
        else
        {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool m_bHadZone = false;
    std::string m_sOldZone;
};

} // namespace tvx::test
