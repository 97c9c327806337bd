/*
 * Turns a server's DER chain into a yes or no, and on yes hands back the RSA numbers of its first
 * certificate. Check parses the chain, borrows the root store from AcquireRoots, sets time,
 * purpose and name on a libcrypto verification context, and runs one verification with them. The
 * root store and its path are the only state shared between calls, both guarded by the mutex;
 * everything else is local to a check and freed by the small deleter types on every return path.
 */
#include "security/TlsCertificateCheck.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <memory>

#include "security/OpenSslThreadStateRelease.h"

namespace tvx
{

namespace
{

struct SX509Free
{
    void operator()(X509* p) const { X509_free(p); }
};
struct SStackFree
{
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
struct SStoreFree
{
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct SStoreContextFree
{
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct SBignumFree
{
    void operator()(BIGNUM* p) const { BN_free(p); }
};

// The caller owns the result. d2i_X509 moves p past the bytes it consumed, which is how trailing
// bytes are noticed.
X509* ParseCertificate(const std::vector<uint8_t>& Der)
{
    // The upper bound is the largest length a 32-bit long can hold, so the cast below cannot turn
    // negative.
    if (Der.empty() || Der.size() > 0x7FFFFFFF)
    {
        return nullptr;
    }
    const unsigned char* p = Der.data();
    X509* pCertificate = d2i_X509(nullptr, &p, static_cast<long>(Der.size()));
    // The DER is the certificate alone: bytes after it are not taken.
    if (pCertificate != nullptr && p != Der.data() + Der.size())
    {
        X509_free(pCertificate);
        return nullptr;
    }
    return pCertificate;
}

bool IsAddress(const std::string& sHost)
{
    unsigned char abyAddress[16];
    return inet_pton(AF_INET, sHost.c_str(), abyAddress) == 1 ||
           inet_pton(AF_INET6, sHost.c_str(), abyAddress) == 1;
}

// Since pValue starts null, libcrypto allocates the number and this function must free it. The
// bytes come out big-endian at minimal length: an exponent of 65537 gives the three bytes 01 00
// 01.
bool GetBignumParameter(const EVP_PKEY* pKey, const char* szName, std::vector<uint8_t>& Bytes)
{
    BIGNUM* pValue = nullptr;
    if (EVP_PKEY_get_bn_param(pKey, szName, &pValue) != 1 || pValue == nullptr)
    {
        return false;
    }
    std::unique_ptr<BIGNUM, SBignumFree> Value(pValue);
    Bytes.resize(static_cast<size_t>(BN_num_bytes(pValue)));
    BN_bn2bin(pValue, Bytes.data());
    return true;
}

} // namespace

CTlsCertificateCheck::CTlsCertificateCheck() = default;

CTlsCertificateCheck::~CTlsCertificateCheck()
{
    X509_STORE_free(m_pRoots);
}

CTlsCertificateCheck& CTlsCertificateCheck::GetInstance()
{
    static CTlsCertificateCheck Instance;
    return Instance;
}

void CTlsCertificateCheck::SetRootsFile(const std::string& sPath)
{
    std::lock_guard<std::mutex> Lock(m_Mutex);
    const std::string sFile = sPath.empty() ? std::string(TLS_DEFAULT_ROOTS_FILE) : sPath;
    // Setting the same path again keeps the loaded store; only a changed path forces a new read at
    // the next check.
    if (sFile != m_sRootsFile)
    {
        m_sRootsFile = sFile;
        // This drops only the object's own reference: a check still running on the old store keeps
        // it alive through the reference it took.
        X509_STORE_free(m_pRoots);
        m_pRoots = nullptr;
    }
}

std::string CTlsCertificateCheck::GetRootsFile() const
{
    std::lock_guard<std::mutex> Lock(m_Mutex);
    return m_sRootsFile;
}

x509_store_st* CTlsCertificateCheck::AcquireRoots(std::string& sReason)
{
    std::lock_guard<std::mutex> Lock(m_Mutex);
    // A failed load leaves m_pRoots null, so the next check tries the file again.
    if (m_pRoots == nullptr)
    {
        std::unique_ptr<X509_STORE, SStoreFree> Store(X509_STORE_new());
        if (!Store || X509_STORE_load_file(Store.get(), m_sRootsFile.c_str()) != 1)
        {
            sReason = "cannot read the trusted roots file " + m_sRootsFile;
            return nullptr;
        }
        m_pRoots = Store.release();
    }
    // The extra reference must be taken while the mutex is held, otherwise SetRootsFile could free
    // the store between the load and the return. The caller releases it.
    X509_STORE_up_ref(m_pRoots);
    return m_pRoots;
}

bool CTlsCertificateCheck::Check(const std::vector<std::vector<uint8_t>>& Chain, const std::string& sHost,
                                 int64_t iUnixNow, std::vector<uint8_t>& Modulus,
                                 std::vector<uint8_t>& Exponent, std::string& sReason)
{
    // Declared first so that it is destroyed last, after the libcrypto objects below have been
    // freed.
    const SOpenSslThreadStateRelease Release;
    Modulus.clear();
    Exponent.clear();
    if (Chain.empty())
    {
        sReason = "no certificate";
        return false;
    }
    // An empty name must stop here: libcrypto takes an empty host as a request for no name check,
    // and a certificate for any host would then pass.
    if (sHost.empty())
    {
        sReason = "no host name to check the certificate against";
        return false;
    }
    std::unique_ptr<X509, SX509Free> Leaf(ParseCertificate(Chain[0]));
    if (!Leaf)
    {
        sReason = "the server's certificate cannot be parsed";
        return false;
    }
    std::unique_ptr<STACK_OF(X509), SStackFree> Intermediates(sk_X509_new_null());
    if (!Intermediates)
    {
        sReason = "out of memory";
        return false;
    }
    for (size_t i = 1; i < Chain.size(); ++i)
    {
        X509* pCertificate = ParseCertificate(Chain[i]);
        if (pCertificate == nullptr)
        {
            sReason = "certificate " + std::to_string(i) + " of the chain cannot be parsed";
            return false;
        }
        // The stack owns the certificate only once the push succeeds, so a failed push has to free
        // it here.
        if (sk_X509_push(Intermediates.get(), pCertificate) <= 0)
        {
            X509_free(pCertificate);
            sReason = "out of memory";
            return false;
        }
    }
    std::unique_ptr<X509_STORE, SStoreFree> Roots(AcquireRoots(sReason));
    if (!Roots)
    {
        return false;
    }
    std::unique_ptr<X509_STORE_CTX, SStoreContextFree> Context(X509_STORE_CTX_new());
    if (!Context || X509_STORE_CTX_init(Context.get(), Roots.get(), Leaf.get(), Intermediates.get()) != 1)
    {
        sReason = "out of memory";
        return false;
    }
    // The parameters belong to the context and are not freed here. They must be set before
    // X509_verify_cert, which reads them.
    X509_VERIFY_PARAM* pParameters = X509_STORE_CTX_get0_param(Context.get());
    X509_VERIFY_PARAM_set_time(pParameters, static_cast<time_t>(iUnixNow));
    X509_VERIFY_PARAM_set_purpose(pParameters, X509_PURPOSE_SSL_SERVER);
    // The length 0 lets libcrypto measure the host string itself.
    const bool bNamed = IsAddress(sHost) ? X509_VERIFY_PARAM_set1_ip_asc(pParameters, sHost.c_str()) == 1
                                         : X509_VERIFY_PARAM_set1_host(pParameters, sHost.c_str(), 0) == 1;
    if (!bNamed)
    {
        sReason = "the host name " + sHost + " cannot be checked";
        return false;
    }
    if (X509_verify_cert(Context.get()) != 1)
    {
        const int iError = X509_STORE_CTX_get_error(Context.get());
        sReason = std::string(X509_verify_cert_error_string(iError)) + " (" + std::to_string(iError) + ")";
        return false;
    }
    // A key of another type still passes, with both vectors left empty as cleared at the start.
    const EVP_PKEY* pKey = X509_get0_pubkey(Leaf.get());
    if (pKey != nullptr && EVP_PKEY_get_base_id(pKey) == EVP_PKEY_RSA &&
        !(GetBignumParameter(pKey, OSSL_PKEY_PARAM_RSA_N, Modulus) &&
          GetBignumParameter(pKey, OSSL_PKEY_PARAM_RSA_E, Exponent)))
    {
        sReason = "the server's RSA key cannot be read";
        return false;
    }
    return true;
}

} // namespace tvx
