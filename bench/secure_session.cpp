// The secure packet session's arithmetic beside python3 doing the same with int and pow, in the
// same run: the 1,024 modular squarings that derive a key stream, and the decimal RSA decryption of
// a key confirmation under the process key pair (1,024 bits). Python's time is its best of several
// timeit rounds, taken inside the interpreter (start-up not counted).
// Goal: ours at least as fast as Python's (ratio Python / ours at least 1.0). After the runs the
// program prints the comparisons and whether each goal was met.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "security/DecimalRsa.h"
#include "security/SecureSession.h"

#include "ComparingReporter.h"
#include "OutsideProcesses.h"

namespace
{

using namespace tvx;

const char* const KEY_X = "6143";
const char* const KEY_M = "135167";

// The key confirmation the initiating side sends: "1024 x m" under the public key.
const std::string& Confirmation()
{
    static const std::string Text =
        RsaEncryptText(std::string("1024 ") + KEY_X + " " + KEY_M, GetProcessRsaKeyPair().m_PublicKey);
    return Text;
}

// Runs a python3 script that prints nanoseconds per operation; -1 when it could not run.
double PythonNanoseconds(const std::string& Script)
{
    char szPath[] = "/tmp/tvx_bench_secure_XXXXXX";
    const int iFile = mkstemp(szPath);
    if (iFile < 0)
        return -1;
    close(iFile);
    std::ofstream(szPath) << Script;
    FILE* pPipe = popen((std::string("python3 ") + szPath).c_str(), "r");
    double dNanoseconds = -1;
    if (pPipe != nullptr)
    {
        if (fscanf(pPipe, "%lf", &dNanoseconds) != 1)
            dNanoseconds = -1;
        pclose(pPipe);
    }
    unlink(szPath);
    return dNanoseconds;
}

void ReportPython(benchmark::State& State, const std::string& Script)
{
    if (!bench::HasProgram("python3"))
    {
        State.SkipWithError("python3 is not installed");
        return;
    }
    for (auto _ : State)
    {
        const double dNanoseconds = PythonNanoseconds(Script);
        if (dNanoseconds <= 0)
        {
            State.SkipWithError("python3 gave no time");
            return;
        }
        State.SetIterationTime(dNanoseconds * 1e-9);
    }
}

void BM_KeyStream_Tvx(benchmark::State& State)
{
    const BigInt X(KEY_X);
    const BigInt M(KEY_M);
    uint8_t abyKey[SECURE_KEY_STREAM_SIZE];
    for (auto _ : State)
    {
        SecureSession::MakeKeyStream(SECURE_KEY_STREAM_SIZE, X, M, abyKey);
        benchmark::DoNotOptimize(abyKey);
    }
}
BENCHMARK(BM_KeyStream_Tvx);

void BM_KeyStream_Python(benchmark::State& State)
{
    ReportPython(State, std::string("import timeit\n"
                                    "def key(x, m):\n"
                                    "    k = bytearray(1024)\n"
                                    "    s = x\n"
                                    "    for i in range(1024):\n"
                                    "        s = s * s % m\n"
                                    "        k[i] = s % 1000 % 256\n"
                                    "    return k\n"
                                    "t = min(timeit.repeat(lambda: key(") +
                            KEY_X + ", " + KEY_M +
                            "), number=200, repeat=7)) / 200\n"
                            "print(t * 1e9)\n");
}
BENCHMARK(BM_KeyStream_Python)->Iterations(1)->UseManualTime();

void BM_DecryptConfirmation_Tvx(benchmark::State& State)
{
    const DecimalRsaKey& Private = GetProcessRsaKeyPair().m_PrivateKey;
    const std::string& Text = Confirmation();
    for (auto _ : State)
    {
        std::string Plain = RsaDecryptText(Text, Private);
        benchmark::DoNotOptimize(Plain);
    }
}
BENCHMARK(BM_DecryptConfirmation_Tvx)->Unit(benchmark::kMicrosecond);

void BM_DecryptConfirmation_Python(benchmark::State& State)
{
    const DecimalRsaKey& Private = GetProcessRsaKeyPair().m_PrivateKey;
    ReportPython(
        State,
        "import timeit\n"
        "n = " +
            Private.m_Modulus.ToString() +
            "\n"
            "d = " +
            Private.m_Exponent.ToString() +
            "\n"
            "text = '" +
            Confirmation() +
            "'\n"
            "def decode(v):\n"
            "    s = str(v)[::-1]\n"
            "    return bytes((100 * int(s[3 * i]) + 10 * int(s[3 * i + 1]) + int(s[3 * i + 2])) & 255\n"
            "                 for i in range(len(s) // 3))\n"
            "def decrypt():\n"
            "    return b''.join(decode(pow(int(p), d, n)) for p in text.split(' ')[:-1])\n"
            "assert decrypt() == b'1024 6143 135167'\n"
            "t = min(timeit.repeat(decrypt, number=50, repeat=7)) / 50\n"
            "print(t * 1e9)\n");
}
BENCHMARK(BM_DecryptConfirmation_Python)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    tvx::bench::CComparingReporter Reporter;
    benchmark::RunSpecifiedBenchmarks(&Reporter);
    benchmark::Shutdown();
    struct SGoal
    {
        const char* m_szWhat;
        const char* m_szOurs;
        const char* m_szAnchor;
    };
    const SGoal Goals[] = {
        {"key stream (1,024 squarings)", "BM_KeyStream_Tvx", "BM_KeyStream_Python/iterations:1/manual_time"},
        {"key confirmation decryption", "BM_DecryptConfirmation_Tvx",
         "BM_DecryptConfirmation_Python/iterations:1/manual_time"},
    };
    int iMissed = 0;
    for (const SGoal& Goal : Goals)
    {
        const double dOurs = Reporter.GetNanoseconds(Goal.m_szOurs);
        const double dAnchor = Reporter.GetNanoseconds(Goal.m_szAnchor);
        if (dOurs <= 0 || dAnchor <= 0)
        {
            printf("%s: not measured\n", Goal.m_szWhat);
            continue;
        }
        const double dRatio = dAnchor / dOurs;
        const bool bMet = dRatio >= 1.0;
        iMissed += bMet ? 0 : 1;
        printf("%s: ours %.1f us, python3 %.1f us, %.2fx (goal at least 1.0x): %s\n", Goal.m_szWhat,
               dOurs / 1000, dAnchor / 1000, dRatio, bMet ? "met" : "MISSED");
    }
    return 0;
}
