/*
 * Turns a certificate file and an RSA key file into the two base64 texts held by one shared
 * object, and the key text into a private operation on demand. LoadOrGenerate runs Generate when
 * both files are missing, then LoadFiles, which reduces each file to DER, strips a PKCS#8 wrapper
 * from the key and passes both texts to Set. GetPrivateOperation later decodes and parses the
 * stored key and caches the result until Set or Clear drops it. The mutex covers the texts and the
 * cache, while file work is done before Set takes it.
 */
#include "security/TlsServerIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "foundation/Base64.h"
#include "security/DerReader.h"
#include "security/RsaKeys.h"
#include "security/RsaPrivateOperation.h"

namespace tvx
{

namespace
{

constexpr size_t MAX_IDENTITY_FILE_SIZE = 1 << 20;

// The writes go through a volatile pointer because a compiler may drop plain stores that nothing
// reads afterwards. clear() alone would set the length to zero and leave the characters in the
// buffer.
void WipeString(std::string& s)
{
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i)
    {
        p[i] = 0;
    }
    s.clear();
}

// False when the file cannot be opened or exceeds the limit. In the second case sContent still
// holds what was read, so a caller reading a key must wipe it on failure too.
bool ReadWholeFile(const std::string& sPath, std::string& sContent)
{
    std::ifstream File(sPath, std::ios::binary);
    if (!File)
    {
        return false;
    }
    sContent.assign(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
    return sContent.size() <= MAX_IDENTITY_FILE_SIZE;
}

// Reads one DER length at p (bounded by pEnd); the header's size goes to nHeader.
bool ReadDerHeader(const uint8_t* p, const uint8_t* pEnd, uint8_t& byTag, size_t& nLength, size_t& nHeader)
{
    if (pEnd - p < 2)
    {
        return false;
    }
    byTag = p[0];
    size_t n = p[1];
    nHeader = 2;
    // Long form: the low seven bits count the length bytes that follow. For 30 82 04 A4, 0x82
    // announces two bytes, n becomes 0x04A4 = 1188 and nHeader 4. A count of zero (the indefinite
    // form, which DER does not allow) is refused, and at most four bytes keep n within 32 bits.
    if (n & 0x80)
    {
        const size_t nBytes = n & 0x7F;
        if (nBytes == 0 || nBytes > 4 || static_cast<size_t>(pEnd - p) < 2 + nBytes)
        {
            return false;
        }
        n = 0;
        for (size_t i = 0; i < nBytes; ++i)
        {
            n = (n << 8) | p[2 + i];
        }
        nHeader += nBytes;
    }
    nLength = n;
    // The header is known to fit by now, so the subtraction cannot wrap. Comparing sizes avoids
    // forming a pointer beyond the buffer.
    return static_cast<size_t>(pEnd - p) - nHeader >= n;
}

// A PKCS#8 PrivateKeyInfo gives the PKCS#1 key inside it; PKCS#1 stays as it is.
bool UnwrapPrivateKey(std::vector<uint8_t>& Der)
{
    const uint8_t* p = Der.data();
    const uint8_t* pEnd = p + Der.size();
    uint8_t byTag = 0;
    size_t nLength = 0;
    size_t nHeader = 0;
    if (!ReadDerHeader(p, pEnd, byTag, nLength, nHeader) || byTag != 0x30)
    {
        return false;
    }
    // Steps into the outer SEQUENCE, not over it, and narrows pEnd to its end, so bytes after the
    // structure stay out of the walk.
    p += nHeader;
    pEnd = p + nLength;
    // version
    if (!ReadDerHeader(p, pEnd, byTag, nLength, nHeader) || byTag != 0x02)
    {
        return false;
    }
    p += nHeader + nLength;
    // PKCS#1 goes on with the modulus (an INTEGER), PKCS#8 with the algorithm (a SEQUENCE).
    if (!ReadDerHeader(p, pEnd, byTag, nLength, nHeader))
    {
        return false;
    }
    if (byTag == 0x02)
    {
        return true;
    }
    if (byTag != 0x30)
    {
        return false;
    }
    p += nHeader + nLength;
    if (!ReadDerHeader(p, pEnd, byTag, nLength, nHeader) || byTag != 0x04)
    {
        return false;
    }
    // p points into Der, so the inner key is copied out before the old bytes are zeroed. After the
    // swap, Inner frees the zeroed buffer.
    std::vector<uint8_t> Inner(p + nHeader, p + nHeader + nLength);
    std::fill(Der.begin(), Der.end(), 0);
    Der.swap(Inner);
    return true;
}

// PEM (the first block) or raw DER to DER bytes.
bool FileToDer(const std::string& sContent, std::vector<uint8_t>& Der)
{
    const size_t nBegin = sContent.find("-----BEGIN ");
    if (nBegin == std::string::npos)
    {
        Der.assign(sContent.begin(), sContent.end());
        return !Der.empty();
    }
    const size_t nBodyStart = sContent.find('\n', nBegin);
    const size_t nEnd = sContent.find("-----END ", nBegin);
    if (nBodyStart == std::string::npos || nEnd == std::string::npos || nEnd < nBodyStart)
    {
        return false;
    }
    std::string sBase64;
    for (size_t i = nBodyStart; i < nEnd; ++i)
    {
        const char ch = sContent[i];
        if (ch != '\n' && ch != '\r' && ch != ' ' && ch != '\t')
        {
            sBase64 += ch;
        }
    }
    // Four base64 characters give three bytes, so 1624 characters need 1218; the 3 extra leave
    // room for an incomplete last group. The vector is cut to the decoded size below.
    Der.assign(sBase64.size() * 3 / 4 + 3, 0);
    const size_t n = Base64Decode(sBase64.data(), sBase64.size(), Der.data(), Der.size());
    WipeString(sBase64);
    Der.resize(n);
    return n > 0;
}

std::string DerToBase64(const std::vector<uint8_t>& Der)
{
    std::string s;
    Base64EncodeToString(Der.data(), Der.size(), s);
    return s;
}

// O_EXCL makes the open fail when the path exists, so a key already there is not overwritten. Mode
// 0600 applies from creation, which leaves no interval with wider access.
bool WritePrivateFile(const std::string& sPath, const std::function<bool(FILE*)>& Write)
{
    const int iFile = open(sPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (iFile < 0)
    {
        return false;
    }
    FILE* pFile = fdopen(iFile, "w");
    if (pFile == nullptr)
    {
        close(iFile);
        return false;
    }
    const bool bWritten = Write(pFile);
    // fclose stands first so that the stream is closed even when Write failed. Its result counts
    // because buffered data may fail to be written only at this point.
    return fclose(pFile) == 0 && bWritten;
}

} // namespace

CTlsServerIdentity& CTlsServerIdentity::GetInstance()
{
    static CTlsServerIdentity Instance;
    return Instance;
}

// All three members change under one lock, so Get cannot pair one certificate with another's key.
// Without the reset, GetPrivateOperation would go on handing out the old key's operation.
void CTlsServerIdentity::Set(const std::string& sCertificateBase64, const std::string& sPrivateKeyBase64)
{
    std::lock_guard<std::mutex> Lock(m_Mutex);
    WipeString(m_sPrivateKey);
    m_sCertificate = sCertificateBase64;
    m_sPrivateKey = sPrivateKeyBase64;
    m_pPrivateOperation.reset();
}

bool CTlsServerIdentity::Get(std::string& sCertificateBase64, std::string& sPrivateKeyBase64) const
{
    std::lock_guard<std::mutex> Lock(m_Mutex);
    sCertificateBase64 = m_sCertificate;
    sPrivateKeyBase64 = m_sPrivateKey;
    return !m_sCertificate.empty() && !m_sPrivateKey.empty();
}

void CTlsServerIdentity::Clear()
{
    std::lock_guard<std::mutex> Lock(m_Mutex);
    WipeString(m_sPrivateKey);
    m_sCertificate.clear();
    m_pPrivateOperation.reset();
}

// The mutex stays held through decoding and parsing, so callers racing for the first use wait and
// then share one operation instead of each building their own.
std::shared_ptr<CRsaPrivateOperation> CTlsServerIdentity::GetPrivateOperation(int& iStatus)
{
    std::lock_guard<std::mutex> Lock(m_Mutex);
    if (m_pPrivateOperation)
    {
        iStatus = etksReady;
        return m_pPrivateOperation;
    }
    // The extra byte keeps the buffer non-empty when no key is set. Decoding yields fewer bytes
    // than characters, so the text's size is enough.
    std::vector<uint8_t> Der(m_sPrivateKey.size() + 1);
    const size_t nDer = Base64Decode(m_sPrivateKey.data(), m_sPrivateKey.size(), Der.data(), Der.size());
    RsaPublicKey PublicKey;
    RsaPrivateKey PrivateKey;
    RsaPublicKeyInit(&PublicKey);
    RsaPrivateKeyInit(&PrivateKey);
    DerReader Reader = {};
    if (nDer == 0 || DerInit(&Reader, static_cast<uint32_t>(nDer), Der.data()) != DER_CONSTRUCTED)
    {
        iStatus = etksNoKeyStructure;
    }
    else if (ParseRsaPrivateKey(&PublicKey, &PrivateKey, 0, &Reader) != 1 || RsaKeyBytes(&PublicKey.m_N) == 0)
    {
        iStatus = etksUnreadableKey;
    }
    else
    {
        m_pPrivateOperation = CRsaPrivateOperation::Create(PublicKey, PrivateKey);
        iStatus = m_pPrivateOperation ? etksReady : etksUnreadableKey;
    }
    // Success and both failures all pass through here, so the decoded key and the parsed
    // structures are released in each case.
    explicit_bzero(Der.data(), Der.size());
    RsaPublicKeyFree(&PublicKey);
    RsaPrivateKeyFree(&PrivateKey);
    return m_pPrivateOperation;
}

bool CTlsServerIdentity::LoadFiles(const std::string& sCertificatePath, const std::string& sKeyPath,
                                   std::string& sError)
{
    struct stat KeyStat = {};
    if (stat(sKeyPath.c_str(), &KeyStat) != 0)
    {
        sError = "cannot read the key file " + sKeyPath;
        return false;
    }
    // Mode 0640 leaves 040 under this mask and is refused; 0600 and 0400 leave nothing. The test
    // comes before either file is read.
    if ((KeyStat.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    {
        sError = "the key file " + sKeyPath + " is open to other users (it needs mode 0600)";
        return false;
    }
    std::string sCertificateFile;
    std::string sKeyFile;
    std::vector<uint8_t> CertificateDer;
    std::vector<uint8_t> KeyDer;
    if (!ReadWholeFile(sCertificatePath, sCertificateFile) || !FileToDer(sCertificateFile, CertificateDer))
    {
        sError = "cannot read a certificate from " + sCertificatePath;
        return false;
    }
    const bool bKey =
        ReadWholeFile(sKeyPath, sKeyFile) && FileToDer(sKeyFile, KeyDer) && UnwrapPrivateKey(KeyDer);
    WipeString(sKeyFile);
    if (!bKey)
    {
        std::fill(KeyDer.begin(), KeyDer.end(), 0);
        sError = "cannot read an RSA private key from " + sKeyPath;
        return false;
    }
    std::string sKey = DerToBase64(KeyDer);
    std::fill(KeyDer.begin(), KeyDer.end(), 0);
    // Set runs only after both files have been decoded, so a failed load leaves the identity in
    // use unchanged.
    Set(DerToBase64(CertificateDer), sKey);
    WipeString(sKey);
    return true;
}

bool CTlsServerIdentity::LoadOrGenerate(const std::string& sFolder, const std::string& sHostName,
                                        std::string& sError)
{
    const std::string sCertificatePath = sFolder + "/server-cert.pem";
    const std::string sKeyPath = sFolder + "/server-key.pem";
    struct stat Stat = {};
    const bool bCertificate = stat(sCertificatePath.c_str(), &Stat) == 0;
    const bool bKey = stat(sKeyPath.c_str(), &Stat) == 0;
    // With just one file present nothing is generated, and LoadFiles fails on the missing one, so
    // an existing key never gets a new certificate beside it.
    if (!bCertificate && !bKey && !Generate(sCertificatePath, sKeyPath, sHostName, 4096, sError))
    {
        return false;
    }
    return LoadFiles(sCertificatePath, sKeyPath, sError);
}

bool CTlsServerIdentity::Generate(const std::string& sCertificatePath, const std::string& sKeyPath,
                                  const std::string& sHostName, int iBits, std::string& sError)
{
    EVP_PKEY* pKey = EVP_RSA_gen(static_cast<unsigned int>(iBits));
    X509* pCertificate = X509_new();
    bool bDone = pKey != nullptr && pCertificate != nullptr;
    if (bDone)
    {
        // X.509 versions count from zero: 2 means v3, which the subjectAltName extension below
        // needs.
        X509_set_version(pCertificate, 2);
        uint8_t abySerial[16];
        FILE* pRandom = fopen("/dev/urandom", "rb");
        bDone = pRandom != nullptr && fread(abySerial, 1, sizeof(abySerial), pRandom) == sizeof(abySerial);
        if (pRandom != nullptr)
        {
            fclose(pRandom);
        }
        // The bytes are read as a big-endian number. With the top bit clear, the DER INTEGER needs
        // no leading zero byte and stays within 16 bytes.
        abySerial[0] &= 0x7F;
        BIGNUM* pSerial = BN_bin2bn(abySerial, sizeof(abySerial), nullptr);
        bDone =
            bDone && pSerial != nullptr && BN_to_ASN1_INTEGER(pSerial, X509_get_serialNumber(pCertificate));
        BN_free(pSerial);
        X509_gmtime_adj(X509_getm_notBefore(pCertificate), 0);
        X509_gmtime_adj(X509_getm_notAfter(pCertificate), 10L * 365 * 24 * 3600);
        X509_set_pubkey(pCertificate, pKey);
        X509_NAME* pName = X509_get_subject_name(pCertificate);
        bDone = bDone && X509_NAME_add_entry_by_txt(pName, "CN", MBSTRING_UTF8,
                                                    reinterpret_cast<const unsigned char*>(sHostName.c_str()),
                                                    -1, -1, 0);
        X509_set_issuer_name(pCertificate, pName);
        X509V3_CTX Context;
        X509V3_set_ctx_nodb(&Context);
        X509V3_set_ctx(&Context, pCertificate, pCertificate, nullptr, nullptr, 0);
        const std::string sAltName = "DNS:" + sHostName;
        X509_EXTENSION* pAltName =
            X509V3_EXT_conf_nid(nullptr, &Context, NID_subject_alt_name, sAltName.c_str());
        bDone = bDone && pAltName != nullptr && X509_add_ext(pCertificate, pAltName, -1);
        X509_EXTENSION_free(pAltName);
        // Signing comes last because the signature covers every field and extension set above.
        bDone = bDone && X509_sign(pCertificate, pKey, EVP_sha256()) > 0;
    }
    if (bDone)
    {
        // The key is written as PKCS#8, which UnwrapPrivateKey opens on loading. A failed key
        // write stops the chain, so no certificate is written without its key.
        bDone = WritePrivateFile(
                    sKeyPath, [&](FILE* pFile)
                    { return PEM_write_PrivateKey(pFile, pKey, nullptr, nullptr, 0, nullptr, nullptr); }) &&
                WritePrivateFile(sCertificatePath,
                                 [&](FILE* pFile) { return PEM_write_X509(pFile, pCertificate) == 1; });
    }
    if (!bDone)
    {
        sError = "cannot generate the server's key and certificate at " + sKeyPath;
    }
    X509_free(pCertificate);
    EVP_PKEY_free(pKey);
    return bDone;
}

} // namespace tvx
