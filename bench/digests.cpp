// MD5 and SHA-1 throughput of our portable code against OpenSSL's libcrypto, on the same buffers.
//
// The goal is to stay within 1.3x of OpenSSL's time when OpenSSL also runs its portable code, so
// the program runs itself with OPENSSL_ia32cap=0 (libcrypto reads it when it loads, before main,
// so main re-executes the program once with the variable set). Setting OPENSSL_ia32cap yourself
// overrides this, e.g. OPENSSL_ia32cap= (empty) compares against OpenSSL's fastest code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

#include "foundation/Hmac.h"
#include "foundation/Md5.h"
#include "foundation/Sha1.h"

namespace
{

using namespace tvx;

std::vector<uint8_t> MakeInput(size_t n)
{
    std::vector<uint8_t> Input(n);
    for (size_t i = 0; i < n; ++i)
    {
        Input[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    return Input;
}

void BM_Md5_Tvx(benchmark::State& State)
{
    std::vector<uint8_t> Input = MakeInput(static_cast<size_t>(State.range(0)));
    uint8_t abDigest[MD5_DIGEST_SIZE];
    for (auto _ : State)
    {
        SMd5Context Context;
        Md5Init(&Context);
        Md5Update(&Context, Input.size(), Input.data());
        Md5Final(&Context, sizeof(abDigest), abDigest);
        benchmark::DoNotOptimize(abDigest);
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * State.range(0));
}

void BM_Md5_OpenSSL(benchmark::State& State)
{
    std::vector<uint8_t> Input = MakeInput(static_cast<size_t>(State.range(0)));
    uint8_t abDigest[MD5_DIGEST_LENGTH];
    for (auto _ : State)
    {
        MD5_CTX Context;
        MD5_Init(&Context);
        MD5_Update(&Context, Input.data(), Input.size());
        MD5_Final(abDigest, &Context);
        benchmark::DoNotOptimize(abDigest);
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * State.range(0));
}

void BM_Sha1_Tvx(benchmark::State& State)
{
    std::vector<uint8_t> Input = MakeInput(static_cast<size_t>(State.range(0)));
    uint8_t abDigest[SHA1_DIGEST_SIZE];
    for (auto _ : State)
    {
        SSha1Context Context;
        Sha1Init(&Context);
        Sha1Update(&Context, Input.size(), Input.data());
        Sha1Final(&Context, sizeof(abDigest), abDigest);
        benchmark::DoNotOptimize(abDigest);
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * State.range(0));
}

void BM_Sha1_OpenSSL(benchmark::State& State)
{
    std::vector<uint8_t> Input = MakeInput(static_cast<size_t>(State.range(0)));
    uint8_t abDigest[SHA_DIGEST_LENGTH];
    for (auto _ : State)
    {
        SHA_CTX Context;
        SHA1_Init(&Context);
        SHA1_Update(&Context, Input.data(), Input.size());
        SHA1_Final(abDigest, &Context);
        benchmark::DoNotOptimize(abDigest);
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * State.range(0));
}

// A record MAC as the TLS session computes it: one key, many short messages.
void BM_HmacSha1_Tvx(benchmark::State& State)
{
    std::vector<uint8_t> Input = MakeInput(static_cast<size_t>(State.range(0)));
    uint8_t abKey[20] = {1, 2, 3};
    uint8_t abMac[SHA1_DIGEST_SIZE];
    HmacContext Context;
    Context.SetHash(&g_Sha1HashDescriptor);
    Context.SetKey(sizeof(abKey), abKey);
    for (auto _ : State)
    {
        Context.Update(Input.size(), Input.data());
        Context.Final(sizeof(abMac), abMac);
        benchmark::DoNotOptimize(abMac);
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * State.range(0));
}

void BM_HmacSha1_OpenSSL(benchmark::State& State)
{
    std::vector<uint8_t> Input = MakeInput(static_cast<size_t>(State.range(0)));
    uint8_t abKey[20] = {1, 2, 3};
    uint8_t abMac[SHA_DIGEST_LENGTH];
    unsigned int uiLength = 0;
    HMAC_CTX* pContext = HMAC_CTX_new();
    HMAC_Init_ex(pContext, abKey, sizeof(abKey), EVP_sha1(), nullptr);
    for (auto _ : State)
    {
        // A null key keeps the key and restarts the MAC, as our Final does.
        HMAC_Init_ex(pContext, nullptr, 0, nullptr, nullptr);
        HMAC_Update(pContext, Input.data(), Input.size());
        HMAC_Final(pContext, abMac, &uiLength);
        benchmark::DoNotOptimize(abMac);
    }
    HMAC_CTX_free(pContext);
    State.SetBytesProcessed(int64_t(State.iterations()) * State.range(0));
}

} // namespace

BENCHMARK(BM_Md5_Tvx)->Arg(64)->Arg(1024)->Arg(16384)->Arg(1 << 20);
BENCHMARK(BM_Md5_OpenSSL)->Arg(64)->Arg(1024)->Arg(16384)->Arg(1 << 20);
BENCHMARK(BM_Sha1_Tvx)->Arg(64)->Arg(1024)->Arg(16384)->Arg(1 << 20);
BENCHMARK(BM_Sha1_OpenSSL)->Arg(64)->Arg(1024)->Arg(16384)->Arg(1 << 20);
BENCHMARK(BM_HmacSha1_Tvx)->Arg(64)->Arg(1024);
BENCHMARK(BM_HmacSha1_OpenSSL)->Arg(64)->Arg(1024);

int main(int argc, char** argv)
{
    if (getenv("OPENSSL_ia32cap") == nullptr)
    {
        setenv("OPENSSL_ia32cap", "0", 1);
        execv("/proc/self/exe", argv);
        perror("execv");
        return 1;
    }
    fprintf(stderr, "OPENSSL_ia32cap=%s\n", getenv("OPENSSL_ia32cap"));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
    {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
