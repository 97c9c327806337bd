// SNTP against chronyd, started by the test on 127.0.0.1 with a port of its own; -x keeps it away
// from the clock and "local stratum 8" lets it serve without a source of its own.
#include <gtest/gtest.h>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/DateTime.h"
#include "foundation/StickyPtr.h"
#include "tests/interop/DaemonProcess.h"
#include "tests/transport/DatagramTestSupport.h"
#include "transport/EarthTime.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using namespace test;

// Microseconds since 1601 of a 64-bit NTP time (seconds since 1900 and a fraction).
uint64_t NtpToMicrosecondsSince1601(uint64_t uiNtpTime)
{
    constexpr uint64_t SECONDS_1601_TO_1900 = 9435484800ull;
    const uint64_t uiSeconds = uiNtpTime >> 32;
    const uint64_t uiFraction = ((uiNtpTime & 0xFFFFFFFFull) * 1000000ull) >> 32;
    return (uiSeconds + SECONDS_1601_TO_1900) * 1000000ull + uiFraction;
}

TEST(ChronydTimeTest, ServerTimeMatchesTheSystemClock)
{
    const std::string Program = FindProgram("chronyd");
    if (Program.empty())
        GTEST_SKIP() << "chronyd is not installed";
    CTemporaryFolder Folder;
    const int iPort = ChooseFreeLoopbackPort();
    ASSERT_GT(iPort, 0);
    const std::string Configuration = Folder.Write("chrony.conf", "local stratum 8\n"
                                                                  "allow 127.0.0.1\n"
                                                                  "bindaddress 127.0.0.1\n"
                                                                  "port " +
                                                                      std::to_string(iPort) +
                                                                      "\n"
                                                                      "cmdport 0\n"
                                                                      "pidfile " +
                                                                      Folder.GetPath() + "/chronyd.pid\n");
    std::vector<std::string> Arguments = {Program, "-x", "-d", "-f", Configuration};
    if (geteuid() == 0)
        Arguments.insert(Arguments.end(), {"-u", "root"});
    CDaemonProcess Daemon;
    ASSERT_TRUE(Daemon.Start(Arguments, Folder.GetPath() + "/chronyd.log"));

    SPolledProvider Net;
    CStickyPtr<CEarthTime> Time(new AutoDeleteThreadObjectImpl<CEarthTime>());
    Time->SetServerHostName("127.0.0.1");
    Time->SetServerPort(iPort);
    Time->HandleNewNetworkAddress(&Net.m_Provider, L"", 1, 0, "127.0.0.1");
    // The daemon needs a moment before it answers: ask again every 300 ms, for at most 15 s.
    for (int i = 0; i < 50 && !Time->IsSynchronised() && Daemon.IsRunning(); ++i)
    {
        if (!Net.PollUntil([&] { return Time->IsSynchronised(); }, 300))
            Time->SendTimeQueries();
    }
    ASSERT_TRUE(Time->IsSynchronised()) << "no answer from chronyd";
    const int64_t iDifference =
        static_cast<int64_t>(NtpToMicrosecondsSince1601(Time->GetServerTime()) - Time->GetLocalTime());
    EXPECT_LT(std::llabs(iDifference), 1000000ll);
    Time->Disconnect();
    Daemon.Stop();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
