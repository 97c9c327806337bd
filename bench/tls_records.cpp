// The secure session's record layer: sealing and opening 16 KiB TLS 1.0 records (AES-128-CBC with
// HMAC-SHA1), beside the sum of "openssl speed -evp aes-128-cbc" (with -decrypt for opening) and
// "openssl speed -hmac sha1" on 16 KiB buffers, both run with OPENSSL_ia32cap=0 so that OpenSSL too
// runs its portable code. Goal: within 1.3 times that sum per record. Sealing goes through Send of
// an established session; opening through Receive of one, over an in-memory transport, with the
// constant-time padding and MAC check. The anchors run after the benchmarks, each twice for its
// better figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/AutoDeleteSimpleObjectImpl.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/BufferedConnectionReader.h"
#include "foundation/StickyPtr.h"
#include "security/StdSecureSession.h"

#include "ComparingReporter.h"
#include "OutsideProcesses.h"

namespace
{

using namespace tvx;

constexpr double GOAL_RATIO = 1.3;
constexpr int RECORD_BYTES = 16384;
// Records sealed ahead for the opening benchmark; the receiver starts again after each round.
constexpr int RECORDS_PER_ROUND = 64;

// A transport that keeps the last block sent and hands out what it is given.
class CMemoryTransport : public IConnection
{
public:
    void Disconnect() override {}
    int GetCurrentWriteQueueLength() override { return 0; }
    int Send(const void* pData, int iLength, IDataTransportHandler*) override
    {
        // Each call overwrites the previous block, so a caller that wants to keep a sealed record
        // has to copy it before the next Send, as BM_OpenRecord does.
        m_Last.assign(static_cast<const char*>(pData), static_cast<size_t>(iLength));
        return iLength;
    }
    int Receive(void* pDestination, int iCapacity) override
    {
        // Reads may be short: with 100 bytes inbound, position 60 and capacity 64, n is 40, and
        // the next call returns 0. The position must not lie past the end of m_Inbound, or n turns
        // negative and the cast below makes it a huge copy length.
        const int n = std::min(iCapacity, static_cast<int>(m_Inbound.size()) - m_iPosition);
        memcpy(pDestination, m_Inbound.data() + m_iPosition, static_cast<size_t>(n));
        m_iPosition += n;
        return n;
    }
    int GetConnectionState() override { return ecsOpen; }
    int Reconnect() override { return errCannotReopen; }
    int GetReadQueueState() override
    {
        // A drained buffer still counts as open, so the reader sees a quiet connection between
        // records and not a closed one.
        return m_iPosition < static_cast<int>(m_Inbound.size()) ? erqsOpenDataSignalled
                                                                : erqsOpenNothingSignalled;
    }
    int GetAvailableReadQueueLength() override { return static_cast<int>(m_Inbound.size()) - m_iPosition; }
    int GetAvailableWriteQueueLength() override { return 1 << 20; }
    int GetMaximumWriteQueueLength() override { return 1 << 20; }
    uint64_t GetOldestQueuedDataTime() override { return 0; }

    std::string m_Last;
    std::string m_Inbound;
    int m_iPosition = 0;
};

// Fixed key material, the same on every construction, so that two sessions built from it can read
// each other's records without a handshake.
struct SKeys
{
    uint8_t m_abyClient[TLS_RANDOM_SIZE];
    uint8_t m_abyServer[TLS_RANDOM_SIZE];
    uint8_t m_abyMaster[TLS_MASTER_SECRET_SIZE];
    SKeys()
    {
        for (int i = 0; i < TLS_RANDOM_SIZE; ++i)
        {
            m_abyClient[i] = static_cast<uint8_t>(i);
            m_abyServer[i] = static_cast<uint8_t>(200 - i);
        }
        // The cast keeps the value modulo 256: i = 22 gives 245, i = 23 gives 256 and is stored as
        // 0.
        for (int i = 0; i < TLS_MASTER_SECRET_SIZE; ++i)
            m_abyMaster[i] = static_cast<uint8_t>(i * 11 + 3);
    }
};

// Builds one end of a session that skips the handshake: keys are installed directly, then the
// state is set to established. Both ends must get the same Keys and opposite bServer values. The
// session and its reader share pTransport, which the callers hold in their own pointer declared
// before the session.
CStickyPtr<CStdSecureSession> MakeSession(CMemoryTransport* pTransport, bool bServer, const SKeys& Keys)
{
    CStickyPtr<CStdSecureSession> Session(new AutoDeleteThreadObjectImpl<CStdSecureSession>());
    Session->SetServerRole(bServer);
    Session->SetConnection(pTransport, new CBufferedConnectionReader(pTransport, DEFAULT_READER_BUFFER_SIZE));
    Session->InstallKeys(1, 0x002F, Keys.m_abyClient, Keys.m_abyServer, Keys.m_abyMaster);
    Session->AssumeEstablished();
    return Session;
}

std::vector<uint8_t> Plaintext()
{
    std::vector<uint8_t> Data(RECORD_BYTES);
    // 131 is odd, so each run of 256 bytes holds every byte value once, and the pattern repeats 64
    // times in a record.
    for (size_t i = 0; i < Data.size(); ++i)
        Data[i] = static_cast<uint8_t>(i * 131 + 7);
    return Data;
}

void BM_SealRecord(benchmark::State& State)
{
    const SKeys Keys;
    CStickyPtr<CMemoryTransport> Transport(new AutoDeleteSimpleObjectImpl<CMemoryTransport>());
    CStickyPtr<CStdSecureSession> Session = MakeSession(Transport.Get(), false, Keys);
    const std::vector<uint8_t> Data = Plaintext();
    for (auto _ : State)
    {
        // Send reports plaintext bytes taken, not the longer sealed size, so success is exactly
        // RECORD_BYTES.
        if (Session->Send(Data.data(), RECORD_BYTES, nullptr) != RECORD_BYTES)
        {
            State.SkipWithError("the record was not sent");
            break;
        }
        benchmark::DoNotOptimize(Transport->m_Last.data());
    }
    // Throughput counts plaintext only; header, MAC and padding are left out, as in the sum it is
    // compared with.
    State.SetBytesProcessed(int64_t(State.iterations()) * RECORD_BYTES);
}

void BM_OpenRecord(benchmark::State& State)
{
    const SKeys Keys;
    CStickyPtr<CMemoryTransport> Out(new AutoDeleteSimpleObjectImpl<CMemoryTransport>());
    CStickyPtr<CStdSecureSession> Sender = MakeSession(Out.Get(), false, Keys);
    const std::vector<uint8_t> Data = Plaintext();
    std::vector<std::string> Records;
    // Sealed before the timed loop, by one sender and in order. In TLS 1.0 the MAC covers a
    // sequence number and each record's CBC chain continues from the one before, so record 5 opens
    // only after records 0 to 4.
    for (int i = 0; i < RECORDS_PER_ROUND; ++i)
    {
        Sender->Send(Data.data(), RECORD_BYTES, nullptr);
        Records.push_back(Out->m_Last);
    }
    CStickyPtr<CMemoryTransport> In(new AutoDeleteSimpleObjectImpl<CMemoryTransport>());
    // The server role matches records sealed by the client end, since each direction has its own
    // keys.
    CStickyPtr<CStdSecureSession> Receiver = MakeSession(In.Get(), true, Keys);
    std::vector<uint8_t> Plain(RECORD_BYTES);
    int iNext = 0;
    for (auto _ : State)
    {
        // After 64 records the receiver expects a 65th, not the first again. A new session from
        // the same keys starts at the first sequence number, and its setup stays out of the
        // timing.
        if (iNext == RECORDS_PER_ROUND)
        {
            State.PauseTiming();
            Receiver = MakeSession(In.Get(), true, Keys);
            iNext = 0;
            State.ResumeTiming();
        }
        In->m_Inbound = Records[static_cast<size_t>(iNext++)];
        // Rewinding goes with replacing m_Inbound: the old position stands at the end of the
        // previous record.
        In->m_iPosition = 0;
        if (Receiver->Receive(Plain.data(), RECORD_BYTES) != RECORD_BYTES)
        {
            State.SkipWithError("the record did not open");
            break;
        }
        benchmark::DoNotOptimize(Plain.data());
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * RECORD_BYTES);
}

// Bytes per second of one "openssl speed" run on 16 KiB buffers, the better of two; -1 without.
double OpensslRate(const std::string& sArguments)
{
    double dBest = -1;
    for (int iRun = 0; iRun < 2; ++iRun)
    {
        const std::string sCommand = "OPENSSL_ia32cap=0 timeout 60 openssl speed -seconds 2 " + sArguments +
                                     " -bytes 16384 2>/dev/null | tail -n 1";
        FILE* pPipe = popen(sCommand.c_str(), "r");
        if (pPipe == nullptr)
            return -1;
        char szLine[256] = {};
        const bool bRead = std::fgets(szLine, sizeof(szLine), pPipe) != nullptr;
        pclose(pPipe);
        char szType[64];
        double dThousands = 0;
        // Two fields must parse, a name without spaces and a figure in thousands: "aes-128-cbc
        // 800000.00k" gives 8e8 bytes per second. A failed run leaves dBest as it was.
        if (bRead && std::sscanf(szLine, "%63s %lfk", szType, &dThousands) == 2 && dThousands * 1000 > dBest)
            dBest = dThousands * 1000;
    }
    return dBest;
}

void PrintComparisons(const bench::CComparingReporter& Reporter)
{
    if (!bench::HasProgram("openssl"))
    {
        std::printf("openssl is not installed: no anchors\n");
        return;
    }
    // Measured once and used for both directions, as the MAC costs the same for sealing and
    // opening.
    const double dHmac = OpensslRate("-hmac sha1");
    std::printf("\nAgainst openssl speed (OPENSSL_ia32cap=0), AES-128-CBC plus HMAC-SHA1 on 16 KiB:\n");
    for (bool bSeal : {true, false})
    {
        const double dNanoseconds = Reporter.GetNanoseconds(bSeal ? "BM_SealRecord" : "BM_OpenRecord");
        const double dCipher = OpensslRate(bSeal ? "-evp aes-128-cbc" : "-decrypt -evp aes-128-cbc");
        // Also keeps the divisions below from a zero or negative rate, for instance when a
        // benchmark was filtered out.
        if (dNanoseconds <= 0 || dCipher <= 0 || dHmac <= 0)
        {
            std::printf("%s: no comparison (a figure is missing)\n", bSeal ? "seal" : "open");
            continue;
        }
        // Times add where rates do not: at 8e8 and 1e9 bytes per second a record takes 20.5 + 16.4
        // = 36.9 us, so the goal allows about 47.9 us.
        const double dAnchor = (RECORD_BYTES / dCipher + RECORD_BYTES / dHmac) * 1e9;
        const double dRatio = dNanoseconds / dAnchor;
        std::printf("%s a record: %8.1f us, openssl %8.1f us: %.2fx (goal %.2fx): %s\n",
                    bSeal ? "seal" : "open", dNanoseconds / 1e3, dAnchor / 1e3, dRatio, GOAL_RATIO,
                    dRatio <= GOAL_RATIO ? "met" : "MISSED");
    }
}

} // namespace

int main(int argc, char** argv)
{
    // PrintComparisons looks results up by these exact names, so a rename has to be made in both
    // places.
    benchmark::RegisterBenchmark("BM_SealRecord", BM_SealRecord)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_OpenRecord", BM_OpenRecord)->Unit(benchmark::kMicrosecond);
    return bench::RunAndCompare(argc, argv, &PrintComparisons);
}
