// Block cipher and RSA costs, each beside the openssl program in the same run:
// - AES-128-CBC, AES-256-CBC and triple DES (three keys, CBC), encrypting and decrypting 16 KiB
//   buffers, against "openssl speed -evp <cipher> -bytes 16384" (with -decrypt for the other way)
//   run with OPENSSL_ia32cap=0, so that OpenSSL too runs its portable code (goal: within 1.3 times
//   OpenSSL's time per buffer);
// - the RSA-4096 private operation as the server role runs it (constant-time exponentiation with d,
//   through BIGNUM as linked), beside "openssl speed rsa4096" signatures per second, which use the
//   Chinese remainder form; reported only.
// The anchors are measured after the benchmarks, each run twice for its better figure; the program
// then prints the comparisons and whether each goal was met. Without openssl only our figures show.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "security/3DESCipher.h"
#include "security/AESCipher.h"
#include "security/DerReader.h"
#include "security/IBlockEncoder.h"
#include "security/MultiPrecisionInt.h"
#include "security/RsaKeys.h"

#include "ComparingReporter.h"
#include "OutsideProcesses.h"

namespace
{

using namespace tvx;

constexpr double CIPHER_GOAL_RATIO = 1.3;
constexpr int BUFFER_BYTES = 16384;

struct SCipher
{
    const char* szLabel;
    const char* szOpensslName;
    std::unique_ptr<IBlockCipher> (*pfnMake)();
};

const SCipher s_aCiphers[] = {
    {"AES-128-CBC", "aes-128-cbc", [] { return std::unique_ptr<IBlockCipher>(new CAESCipher(16)); }},
    {"AES-256-CBC", "aes-256-cbc", [] { return std::unique_ptr<IBlockCipher>(new CAESCipher(32)); }},
    {"DES-EDE3-CBC", "des-ede3-cbc", [] { return std::unique_ptr<IBlockCipher>(new C3DESCipher()); }},
};

void BM_Cipher(benchmark::State& State, const SCipher* pCipher, bool bEncrypt)
{
    const std::unique_ptr<IBlockCipher> Cipher = pCipher->pfnMake();
    std::vector<uint8_t> Key(Cipher->GetKeySize(), 0x3C);
    std::vector<uint8_t> IV(Cipher->GetIVSize(), 0x5A);
    std::unique_ptr<IBlockEncoder> Encoder(bEncrypt ? Cipher->CreateEncoder() : Cipher->CreateDecoder());
    Encoder->SetKey(Key.data(), IV.data());
    std::vector<uint8_t> Buffer(BUFFER_BYTES);
    for (size_t i = 0; i < Buffer.size(); ++i)
        Buffer[i] = static_cast<uint8_t>(i * 131 + 7);
    for (auto _ : State)
    {
        // In place, as the record layer does.
        Encoder->Process(Buffer.data(), Buffer.data(), Buffer.size());
        benchmark::DoNotOptimize(Buffer.data());
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * BUFFER_BYTES);
}

// The key of the RSA benchmark, made by openssl genrsa in a folder of our own.
struct SRsaKey
{
    bool m_bReady = false;
    RsaPublicKey m_Public;
    RsaPrivateKey m_Private;
};

SRsaKey* g_pRsaKey = nullptr;

bool MakeRsaKey()
{
    char szFolder[] = "/tmp/tvx-bench-rsa-XXXXXX";
    if (mkdtemp(szFolder) == nullptr)
        return false;
    const std::string sFolder = szFolder;
    const std::string sCommand =
        "openssl genrsa -out " + sFolder + "/key.pem 4096 2>/dev/null && openssl rsa -in " + sFolder +
        "/key.pem -traditional -outform DER -out " + sFolder + "/key.der 2>/dev/null";
    std::vector<uint8_t> Der;
    if (std::system(sCommand.c_str()) == 0)
    {
        if (FILE* pFile = std::fopen((sFolder + "/key.der").c_str(), "rb"))
        {
            uint8_t abChunk[4096];
            size_t n;
            while ((n = std::fread(abChunk, 1, sizeof(abChunk), pFile)) > 0)
                Der.insert(Der.end(), abChunk, abChunk + n);
            std::fclose(pFile);
        }
    }
    std::error_code Error;
    std::filesystem::remove_all(sFolder, Error);
    g_pRsaKey = new SRsaKey;
    RsaPublicKeyInit(&g_pRsaKey->m_Public);
    RsaPrivateKeyInit(&g_pRsaKey->m_Private);
    DerReader Reader;
    g_pRsaKey->m_bReady = !Der.empty() &&
                          DerInit(&Reader, uint32_t(Der.size()), Der.data()) == DER_CONSTRUCTED &&
                          ParseRsaPrivateKey(&g_pRsaKey->m_Public, &g_pRsaKey->m_Private, 0, &Reader) == 1;
    return g_pRsaKey->m_bReady;
}

void BM_Rsa4096Private(benchmark::State& State)
{
    if (g_pRsaKey == nullptr || !g_pRsaKey->m_bReady)
    {
        State.SkipWithError("no RSA key (openssl genrsa failed)");
        return;
    }
    const size_t k = size_t(g_pRsaKey->m_Public.m_iBytes);
    std::vector<uint8_t> Input(k, 0x42);
    Input[0] = 0x00;
    std::vector<uint8_t> Output(k);
    MultiPrecisionInt Value;
    MpInit(&Value);
    for (auto _ : State)
    {
        MpFromBytes(&Value, Input.data(), Input.size());
        if (!MpModExpSecret(k, Output.data(), &Value, &g_pRsaKey->m_Private.m_D, &g_pRsaKey->m_Public.m_N))
        {
            State.SkipWithError("the private operation failed");
            break;
        }
        benchmark::DoNotOptimize(Output.data());
    }
    MpFree(&Value);
}

// Bytes per second of "openssl speed" on 16 KiB buffers with OpenSSL's portable code, the better of
// two runs; -1 when it could not be measured.
double OpensslCipherRate(const char* szName, bool bEncrypt)
{
    double dBest = -1;
    for (int iRun = 0; iRun < 2; ++iRun)
    {
        const std::string sCommand = std::string("OPENSSL_ia32cap=0 timeout 60 openssl speed -seconds 2 ") +
                                     (bEncrypt ? "" : "-decrypt ") + "-evp " + szName +
                                     " -bytes 16384 2>/dev/null | tail -n 1";
        FILE* pPipe = popen(sCommand.c_str(), "r");
        if (pPipe == nullptr)
            return -1;
        char szLine[256] = {};
        const bool bRead = std::fgets(szLine, sizeof(szLine), pPipe) != nullptr;
        pclose(pPipe);
        char szType[64];
        double dThousands = 0;
        if (bRead && std::sscanf(szLine, "%63s %lfk", szType, &dThousands) == 2 && dThousands * 1000 > dBest)
            dBest = dThousands * 1000;
    }
    return dBest;
}

double OpensslRsaSignRate()
{
    FILE* pPipe = popen("timeout 60 openssl speed -seconds 2 rsa4096 2>/dev/null | tail -n 1", "r");
    if (pPipe == nullptr)
        return -1;
    char szLine[256] = {};
    const bool bRead = std::fgets(szLine, sizeof(szLine), pPipe) != nullptr;
    pclose(pPipe);
    double dSign = 0;
    double dVerify = 0;
    double dRate = 0;
    if (bRead && std::sscanf(szLine, "rsa 4096 bits %lfs %lfs %lf", &dSign, &dVerify, &dRate) == 3)
        return dRate;
    return -1;
}

void PrintComparisons(const bench::CComparingReporter& Reporter)
{
    if (!bench::HasProgram("openssl"))
    {
        std::printf("openssl is not installed: no anchors\n");
        return;
    }
    std::printf("\nAgainst openssl speed (OPENSSL_ia32cap=0), 16 KiB buffers:\n");
    for (const SCipher& Cipher : s_aCiphers)
    {
        for (bool bEncrypt : {true, false})
        {
            const std::string sName =
                std::string("BM_Cipher/") + Cipher.szOpensslName + (bEncrypt ? "/encrypt" : "/decrypt");
            const double dNanoseconds = Reporter.GetNanoseconds(sName);
            if (dNanoseconds <= 0)
                continue;
            const double dOurs = BUFFER_BYTES / dNanoseconds * 1e9;
            const double dTheirs = OpensslCipherRate(Cipher.szOpensslName, bEncrypt);
            if (dTheirs <= 0)
            {
                std::printf("%-13s %s: %.1f MB/s, openssl speed gave no figure\n", Cipher.szLabel,
                            bEncrypt ? "encrypt" : "decrypt", dOurs / 1e6);
                continue;
            }
            const double dRatio = dTheirs / dOurs;
            std::printf("%-13s %s: %8.1f MB/s, openssl %8.1f MB/s: %.2fx of its time (goal %.2fx): %s\n",
                        Cipher.szLabel, bEncrypt ? "encrypt" : "decrypt", dOurs / 1e6, dTheirs / 1e6, dRatio,
                        CIPHER_GOAL_RATIO, dRatio <= CIPHER_GOAL_RATIO ? "met" : "MISSED");
        }
    }
    const double dNanoseconds = Reporter.GetNanoseconds("BM_Rsa4096Private");
    if (dNanoseconds > 0)
    {
        const double dTheirs = OpensslRsaSignRate();
        std::printf(
            "RSA-4096 private operation: %.1f/s; openssl speed rsa4096: %.1f sign/s (reported only)\n",
            1e9 / dNanoseconds, dTheirs);
    }
}

} // namespace

int main(int argc, char** argv)
{
    for (const SCipher& Cipher : s_aCiphers)
    {
        for (bool bEncrypt : {true, false})
        {
            const std::string sName =
                std::string("BM_Cipher/") + Cipher.szOpensslName + (bEncrypt ? "/encrypt" : "/decrypt");
            benchmark::RegisterBenchmark(sName.c_str(), BM_Cipher, &Cipher, bEncrypt);
        }
    }
    if (bench::HasProgram("openssl"))
        MakeRsaKey();
    benchmark::RegisterBenchmark("BM_Rsa4096Private", BM_Rsa4096Private)->Unit(benchmark::kMillisecond);
    return bench::RunAndCompare(argc, argv, &PrintComparisons);
}
