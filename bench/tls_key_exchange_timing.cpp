// Whether the server role's handling of a ClientKeyExchange takes a time that depends on what the
// decrypted block holds (dudect-style). Each sample is one server-role session driven in memory:
// its ClientHello is delivered untimed, then the timer covers the delivery of one ClientKeyExchange
// record (decryption, the block's checks, the pre-master choice, master secret and key block). The
// blocks come in classes: sound, wrong block type, short padding (seven non-zero bytes), no
// separator, a pre-master of 47 or of 49 bytes, a version other than the hello's. Classes are
// drawn at random for every sample, so that drift and noise fall on all of them alike. Welch's t
// is computed between each failure class and the sound one and between every two failure classes,
// on all samples and on the samples below the 90th percentile (taken from an untimed warm-up).
// Goal: |t| < 4.5 everywhere over the run.
//
// The sessions log as a server's sessions do, to a logger that takes errors only by default (the
// lines are formatted and dropped): a line written for one outcome and not for the other is a
// difference the peer could time. TVX_BENCH_CKE_LOG_LEVEL sets the logger's level (0 to 3; 4 for
// no logger), TVX_BENCH_CKE_SAMPLES the samples (default 1,000,000), TVX_BENCH_CKE_BITS the key
// size (default 1024: the checks run on the decrypted block whatever the key's length, and a
// shorter private operation adds less noise, so a difference of a microsecond stands out; the
// product's 4,096-bit key makes a run of a million samples last hours). The key is generated at
// run time.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/Logger.h"
#include "security/StdSecureSession.h"
#include "security/TlsServerIdentity.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/security/TlsTestSupport.h"

namespace
{

using namespace tvx;

constexpr double GOAL_T = 4.5;
constexpr int BLOCKS_PER_CLASS = 64;
constexpr int WARM_UP = 10000;

enum EBlockClass
{
    ebcSound,
    ebcBlockType,
    ebcShortPadding,
    ebcNoSeparator,
    ebcSecret47,
    ebcSecret49,
    ebcVersion,
    ebcCount,
};

const char* const CLASS_NAMES[ebcCount] = {"sound",         "block type",    "short padding", "no separator",
                                           "pre-master 47", "pre-master 49", "version"};

std::string Be16(size_t n)
{
    return {static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
}

std::string HandshakeRecord(uint8_t byType, const std::string& Body)
{
    const std::string Message = std::string(1, static_cast<char>(byType)) + '\0' + Be16(Body.size()) + Body;
    return std::string("\x16\x03\x01", 3) + Be16(Message.size()) + Message;
}

// A TLS 1.0 hello offering AES-128 alone, without a session identifier or extensions.
std::string ClientHello()
{
    return HandshakeRecord(1, std::string("\x03\x01", 2) + std::string(32, 'r') + '\0' + Be16(2) +
                                  std::string("\x00\x2f\x01\x00", 4));
}

// The k-byte block of a class, before encryption.
std::vector<uint8_t> MakeBlock(int iClass, size_t k, std::mt19937_64& Random)
{
    std::vector<uint8_t> Block(k);
    for (uint8_t& by : Block)
        by = static_cast<uint8_t>(1 + Random() % 255);
    size_t nSecret = TLS_MASTER_SECRET_SIZE;
    if (iClass == ebcSecret47)
        nSecret = 47;
    else if (iClass == ebcSecret49)
        nSecret = 49;
    Block[0] = 0;
    Block[1] = iClass == ebcBlockType ? 1 : 2;
    if (iClass == ebcShortPadding)
        Block[9] = 0;
    else if (iClass != ebcNoSeparator)
        Block[k - nSecret - 1] = 0;
    if (iClass != ebcNoSeparator && iClass != ebcShortPadding)
    {
        Block[k - nSecret] = 3;
        Block[k - nSecret + 1] = iClass == ebcVersion ? 0 : 1;
    }
    return Block;
}

// Takes the lines of its level and up, formatted, and keeps only their count of bytes.
class CDroppingLogger : public ILogger
{
public:
    explicit CDroppingLogger(int iLevel)
        : m_iLevel(iLevel)
    {
    }
    int GetLevel() override { return m_iLevel; }
    void Log(int, const char* szMessage) override { m_nBytes += std::strlen(szMessage); }
    void LogFormat(int iLevel, const char* szFormat, va_list Arguments) override
    {
        LogFormattedV(this, iLevel, szFormat, Arguments);
    }

private:
    int m_iLevel;
    size_t m_nBytes = 0;
};

struct SPublicKey
{
    BIGNUM* m_pN = nullptr;
    BIGNUM* m_pE = nullptr;
    ~SPublicKey()
    {
        BN_free(m_pN);
        BN_free(m_pE);
    }
};

bool ReadPublicKey(const std::string& sCertificatePath, SPublicKey& Key)
{
    FILE* pFile = std::fopen(sCertificatePath.c_str(), "r");
    if (pFile == nullptr)
        return false;
    X509* pCertificate = PEM_read_X509(pFile, nullptr, nullptr, nullptr);
    std::fclose(pFile);
    if (pCertificate == nullptr)
        return false;
    EVP_PKEY* pKey = X509_get0_pubkey(pCertificate);
    const bool bRead = pKey != nullptr &&
                       EVP_PKEY_get_bn_param(pKey, OSSL_PKEY_PARAM_RSA_N, &Key.m_pN) == 1 &&
                       EVP_PKEY_get_bn_param(pKey, OSSL_PKEY_PARAM_RSA_E, &Key.m_pE) == 1;
    X509_free(pCertificate);
    return bRead;
}

// The ClientKeyExchange record carrying the block raised to e mod n.
std::string EncryptedKeyExchange(const std::vector<uint8_t>& Block, const SPublicKey& Key, BN_CTX* pContext)
{
    BIGNUM* pM = BN_bin2bn(Block.data(), static_cast<int>(Block.size()), nullptr);
    BIGNUM* pC = BN_new();
    std::string Cipher(Block.size(), '\0');
    BN_mod_exp(pC, pM, Key.m_pE, Key.m_pN, pContext);
    BN_bn2binpad(pC, reinterpret_cast<unsigned char*>(Cipher.data()), static_cast<int>(Cipher.size()));
    BN_free(pM);
    BN_free(pC);
    return HandshakeRecord(16, Be16(Cipher.size()) + Cipher);
}

// One server-role session up to its ClientKeyExchange; the nanoseconds that record took, or -1 when
// the session did not come that far or did not go on after it. The logger sees the whole exchange.
int64_t TimeOneKeyExchange(CTlsServerIdentity& Identity, const std::string& Hello,
                           const std::string& KeyExchange, ILogger* pLogger)
{
    CStickyPtr<test::CPipeEnd> Pipe(new test::CPipeEndObject());
    CStickyPtr<CStdSecureSession> Session = test::MakeSession(Pipe.Get(), true, pLogger);
    Session->SetServerIdentity(&Identity);
    char ach[64];
    Pipe->m_Inbound = Hello;
    Session->Receive(ach, sizeof(ach));
    if (Pipe->m_Sent.empty() || !Session->IsAlive())
        return -1;
    Pipe->m_Inbound = KeyExchange;
    const auto Start = std::chrono::steady_clock::now();
    Session->Receive(ach, sizeof(ach));
    const auto End = std::chrono::steady_clock::now();
    if (!Session->IsAlive() || Session->GetHandshakeState() != ethsInProgress)
        return -1;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(End - Start).count();
}

// Running mean and variance (Welford).
struct SMoments
{
    double m_dCount = 0;
    double m_dMean = 0;
    double m_dM2 = 0;
    void Add(double d)
    {
        m_dCount += 1;
        const double dDelta = d - m_dMean;
        m_dMean += dDelta / m_dCount;
        m_dM2 += dDelta * (d - m_dMean);
    }
    double Variance() const { return m_dCount > 1 ? m_dM2 / (m_dCount - 1) : 0; }
};

double WelchT(const SMoments& A, const SMoments& B)
{
    const double dSpread = std::sqrt(A.Variance() / A.m_dCount + B.Variance() / B.m_dCount);
    return dSpread > 0 ? (A.m_dMean - B.m_dMean) / dSpread : 0;
}

size_t EnvironmentNumber(const char* szName, size_t nDefault)
{
    const char* szValue = std::getenv(szName);
    return szValue != nullptr && std::atol(szValue) > 0 ? static_cast<size_t>(std::atol(szValue)) : nDefault;
}

} // namespace

int main()
{
    const size_t nSamples = EnvironmentNumber("TVX_BENCH_CKE_SAMPLES", 1000000);
    const int iBits = static_cast<int>(EnvironmentNumber("TVX_BENCH_CKE_BITS", 1024));
    const char* szLevel = std::getenv("TVX_BENCH_CKE_LOG_LEVEL");
    const int iLogLevel = szLevel != nullptr && *szLevel != '\0' ? std::atoi(szLevel) : ellError;
    CStickyPtr<ILogger> Logger;
    if (iLogLevel >= ellDebug && iLogLevel <= ellError)
        Logger = new AutoDeleteThreadObjectImpl<CDroppingLogger>(iLogLevel);
    const std::string sFolder = (std::filesystem::temp_directory_path() / "tvx-bench-cke-XXXXXX").string();
    std::vector<char> Folder(sFolder.begin(), sFolder.end());
    Folder.push_back('\0');
    if (mkdtemp(Folder.data()) == nullptr)
        return 1;
    const std::string sCertificate = std::string(Folder.data()) + "/cert.pem";
    const std::string sKey = std::string(Folder.data()) + "/key.pem";
    std::string sError;
    CTlsServerIdentity Identity;
    SPublicKey PublicKey;
    const bool bReady = CTlsServerIdentity::Generate(sCertificate, sKey, "localhost", iBits, sError) &&
                        Identity.LoadFiles(sCertificate, sKey, sError) &&
                        ReadPublicKey(sCertificate, PublicKey);
    std::filesystem::remove_all(Folder.data());
    if (!bReady)
    {
        std::printf("no key: %s\n", sError.c_str());
        return 1;
    }

    std::mt19937_64 Random(std::random_device{}());
    const size_t k = static_cast<size_t>(BN_num_bytes(PublicKey.m_pN));
    BN_CTX* pContext = BN_CTX_new();
    std::vector<std::vector<std::string>> Records(ebcCount);
    for (int iClass = 0; iClass < ebcCount; ++iClass)
        for (int i = 0; i < BLOCKS_PER_CLASS; ++i)
            Records[iClass].push_back(
                EncryptedKeyExchange(MakeBlock(iClass, k, Random), PublicKey, pContext));
    BN_CTX_free(pContext);
    const std::string Hello = ClientHello();

    // Each class is what it claims: the sound one accepted, every other one refused (on the log only).
    for (int iClass = 0; iClass < ebcCount; ++iClass)
    {
        CStickyPtr<CRecordingLogger> Log(new CRecordingLoggerObject(0));
        const int64_t iTime = TimeOneKeyExchange(Identity, Hello, Records[iClass][0], Log.Get());
        bool bAccepted = false;
        for (const auto& Message : Log->Messages())
            bAccepted |= Message.m_sText.find("Client Key Exchange Accepted") != std::string::npos;
        if (iTime < 0 || bAccepted != (iClass == ebcSound))
        {
            std::printf("class %s is not handled as it should be\n", CLASS_NAMES[iClass]);
            return 1;
        }
    }

    // Warm-up, untimed in the figures: the cut for the cropped statistics.
    std::vector<int64_t> WarmUp;
    for (int i = 0; i < WARM_UP; ++i)
    {
        const int iClass = static_cast<int>(Random() % ebcCount);
        WarmUp.push_back(
            TimeOneKeyExchange(Identity, Hello, Records[iClass][Random() % BLOCKS_PER_CLASS], Logger.Get()));
    }
    std::sort(WarmUp.begin(), WarmUp.end());
    const double dCut = static_cast<double>(WarmUp[WarmUp.size() * 9 / 10]);

    SMoments All[ebcCount];
    SMoments Cropped[ebcCount];
    const auto Start = std::chrono::steady_clock::now();
    for (size_t n = 0; n < nSamples; ++n)
    {
        const int iClass = static_cast<int>(Random() % ebcCount);
        const int64_t iTime =
            TimeOneKeyExchange(Identity, Hello, Records[iClass][Random() % BLOCKS_PER_CLASS], Logger.Get());
        if (iTime < 0)
        {
            std::printf("a session stopped at its key exchange (class %s)\n", CLASS_NAMES[iClass]);
            return 1;
        }
        All[iClass].Add(static_cast<double>(iTime));
        if (static_cast<double>(iTime) < dCut)
            Cropped[iClass].Add(static_cast<double>(iTime));
    }
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();

    std::printf("ClientKeyExchange handling time per class, RSA %d, log level %d, %zu samples in %.0f s (cut "
                "%.0f ns):\n",
                iBits, iLogLevel, nSamples, dSeconds, dCut);
    std::printf("%-14s %9s %12s %9s\n", "class", "samples", "mean ns", "t vs sound");
    double dWorst = 0;
    for (int iClass = 0; iClass < ebcCount; ++iClass)
    {
        const double dT = WelchT(All[iClass], All[ebcSound]);
        const double dTCropped = WelchT(Cropped[iClass], Cropped[ebcSound]);
        std::printf("%-14s %9.0f %12.0f %+9.2f (cropped %+.2f)\n", CLASS_NAMES[iClass], All[iClass].m_dCount,
                    All[iClass].m_dMean, dT, dTCropped);
    }
    std::printf("t between every two classes (all samples / cropped):\n");
    for (int a = 0; a < ebcCount; ++a)
        for (int b = a + 1; b < ebcCount; ++b)
        {
            const double dT = WelchT(All[a], All[b]);
            const double dTCropped = WelchT(Cropped[a], Cropped[b]);
            dWorst = std::max({dWorst, std::fabs(dT), std::fabs(dTCropped)});
            std::printf("  %-14s %-14s %+7.2f %+7.2f\n", CLASS_NAMES[a], CLASS_NAMES[b], dT, dTCropped);
        }
    std::printf("largest |t| %.2f (goal below %.1f): %s\n", dWorst, GOAL_T,
                dWorst < GOAL_T ? "met" : "MISSED");
    return 0;
}
