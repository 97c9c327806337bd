/*
 * Seals a short secret into text and opens it again with one key file per user. Both directions
 * fetch the key through LoadKey on each call and the object keeps only the folder name, so a
 * replaced key file takes effect at once. Protect may create that file, Unprotect never does. The
 * bytes inside the text run nonce, cipher text, tag; both sides must agree on that layout, on the
 * prefix and on the associated data, or texts already stored stop opening.
 */
#include "desktop/com/UserDataProtection.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "desktop/com/UserConfigDirectory.h"
#include "foundation/Base64.h"
#include "foundation/Utf8.h"

namespace tvx
{

namespace
{

const wchar_t wszPrefix[] = L"TVXP1:";
// Bound into the tag but not stored in the text. Both directions pass the same 18 bytes, leaving
// out the terminating zero; changing them makes every stored text fail to open.
const unsigned char abyAssociated[] = "TVX protected data";

void SetReason(std::string* pReason, const char* szReason)
{
    if (pReason != nullptr)
        *pReason = szReason;
}

// Loops because read may deliver fewer bytes than asked or be interrupted by a signal. End of file
// before iSize bytes is a failure.
bool ReadExactly(int iFile, unsigned char* pBuffer, size_t iSize)
{
    size_t iDone = 0;
    while (iDone < iSize)
    {
        const ssize_t iRead = ::read(iFile, pBuffer + iDone, iSize - iDone);
        if (iRead < 0 && errno == EINTR)
            continue;
        if (iRead <= 0)
            return false;
        iDone += static_cast<size_t>(iRead);
    }
    // One more byte would mean the file is not a key of ours.
    unsigned char byExtra;
    return ::read(iFile, &byExtra, 1) == 0;
}

// Frees the context on every return path. EVP_CIPHER_CTX_free accepts null, so a failed allocation
// needs no extra case here; the callers test the pointer before use.
struct SCipherContext
{
    EVP_CIPHER_CTX* m_pContext = EVP_CIPHER_CTX_new();
    ~SCipherContext() { EVP_CIPHER_CTX_free(m_pContext); }
};

} // namespace

CUserDataProtection::CUserDataProtection(std::string Directory)
    : m_Directory(Directory.empty() ? GetUserConfigDirectory() : std::move(Directory))
{
}

// On true, abyKey holds the key and the caller must wipe it. A key made here is read back from the
// file and passes the same checks as an old one.
bool CUserDataProtection::LoadKey(bool bCreate, unsigned char (&abyKey)[KEY_SIZE], std::string* pReason)
{
    if (m_Directory.empty())
    {
        SetReason(pReason, "no configuration folder");
        return false;
    }
    const std::string Path = GetKeyPath();
    // O_NOFOLLOW refuses a symbolic link as the key file. Only ENOENT leads to creation; any other
    // error, such as denied access, ends in "no key file" and leaves what is there untouched.
    int iFile = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (iFile < 0 && errno == ENOENT && bCreate)
    {
        if (!EnsureDirectory(m_Directory))
        {
            SetReason(pReason, "cannot create the configuration folder");
            return false;
        }
        unsigned char abyNew[KEY_SIZE];
        if (RAND_bytes(abyNew, KEY_SIZE) != 1)
        {
            SetReason(pReason, "no random key");
            return false;
        }
        // Written under a temporary name and linked into place, so nobody reads half a key and the
        // first of two writers wins.
        const std::string Temporary = Path + "." + std::to_string(::getpid()) + ".tmp";
        const int iNew = ::open(Temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        bool bWritten = iNew >= 0 && ::write(iNew, abyNew, KEY_SIZE) == static_cast<ssize_t>(KEY_SIZE) &&
                        ::fsync(iNew) == 0;
        if (iNew >= 0)
            ::close(iNew);
        // Unlike rename, link never replaces an existing file. EEXIST therefore means another
        // writer came first, and the open below picks up that key instead of abyNew, which is
        // dropped.
        bWritten = bWritten && (::link(Temporary.c_str(), Path.c_str()) == 0 || errno == EEXIST);
        ::unlink(Temporary.c_str());
        OPENSSL_cleanse(abyNew, KEY_SIZE);
        if (!bWritten)
        {
            SetReason(pReason, "cannot write the key file");
            return false;
        }
        iFile = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (iFile < 0)
    {
        SetReason(pReason, "no key file");
        return false;
    }
    // Checked on the open descriptor, so the answers concern the very file that is read. Mode 0600
    // passes; 0640 leaves 040 after the mask and is refused.
    struct stat Status;
    const bool bPrivate = ::fstat(iFile, &Status) == 0 && S_ISREG(Status.st_mode) &&
                          (Status.st_mode & 077) == 0 && Status.st_uid == ::geteuid();
    const bool bRead = bPrivate && ReadExactly(iFile, abyKey, KEY_SIZE);
    ::close(iFile);
    if (!bPrivate)
    {
        SetReason(pReason, "the key file is not private to this user");
        return false;
    }
    if (!bRead)
    {
        // A short or overlong file has already put bytes into the buffer.
        OPENSSL_cleanse(abyKey, KEY_SIZE);
        SetReason(pReason, "the key file does not hold a key");
        return false;
    }
    return true;
}

bool CUserDataProtection::Protect(const std::wstring& Secret, std::wstring& Protected, std::string* pReason)
{
    Protected.clear();
    unsigned char abyKey[KEY_SIZE];
    if (!LoadKey(true, abyKey, pReason))
        return false;
    const std::string Plain = WideToUtf8(Secret);
    // The limit counts UTF-8 bytes, not characters of Secret.
    if (Plain.size() > MAX_PROTECTED_LENGTH)
    {
        OPENSSL_cleanse(abyKey, KEY_SIZE);
        SetReason(pReason, "secret too long");
        return false;
    }
    // GCM output is as long as its input: a 10-byte secret takes 12 + 10 + 16 = 38 bytes.
    std::vector<unsigned char> Sealed(NONCE_SIZE + Plain.size() + TAG_SIZE);
    SCipherContext Context;
    int iLength = 0;
    int iFinal = 0;
    // The order is fixed: cipher, nonce length, then key and nonce; associated data (null output)
    // before the secret; the tag only after the final call. The nonce must be fresh for each text,
    // because GCM loses its protection when a nonce repeats under one key.
    const bool bDone =
        Context.m_pContext != nullptr && RAND_bytes(Sealed.data(), NONCE_SIZE) == 1 &&
        EVP_EncryptInit_ex(Context.m_pContext, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(Context.m_pContext, EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) == 1 &&
        EVP_EncryptInit_ex(Context.m_pContext, nullptr, nullptr, abyKey, Sealed.data()) == 1 &&
        EVP_EncryptUpdate(Context.m_pContext, nullptr, &iLength, abyAssociated, sizeof(abyAssociated) - 1) ==
            1 &&
        EVP_EncryptUpdate(Context.m_pContext, Sealed.data() + NONCE_SIZE, &iLength,
                          reinterpret_cast<const unsigned char*>(Plain.data()),
                          static_cast<int>(Plain.size())) == 1 &&
        EVP_EncryptFinal_ex(Context.m_pContext, Sealed.data() + NONCE_SIZE + iLength, &iFinal) == 1 &&
        EVP_CIPHER_CTX_ctrl(Context.m_pContext, EVP_CTRL_GCM_GET_TAG, TAG_SIZE,
                            Sealed.data() + NONCE_SIZE + Plain.size()) == 1;
    // Wiped before the result is tested, so success and failure are both covered.
    OPENSSL_cleanse(abyKey, KEY_SIZE);
    if (!bDone)
    {
        SetReason(pReason, "encryption failed");
        return false;
    }
    std::string Text;
    Base64EncodeToString(Sealed.data(), Sealed.size(), Text);
    Protected = wszPrefix + Utf8ToWide(Text);
    return true;
}

bool CUserDataProtection::Unprotect(const std::wstring& Protected, std::wstring& Secret, std::string* pReason)
{
    Secret.clear();
    // The array has 7 elements with its terminating zero, which gives 6.
    const size_t iPrefix = sizeof(wszPrefix) / sizeof(wchar_t) - 1;
    // The upper bound is checked before anything is decoded. The longest secret seals to 65564
    // bytes, about 87420 Base64 characters, well below the 131072 allowed.
    if (Protected.size() <= iPrefix || Protected.compare(0, iPrefix, wszPrefix) != 0 ||
        Protected.size() > iPrefix + MAX_PROTECTED_LENGTH * 2)
    {
        SetReason(pReason, "not a protected text");
        return false;
    }
    const std::wstring Body = Protected.substr(iPrefix);
    std::vector<unsigned char> Sealed(Body.size());
    const size_t iSize = Base64DecodeW(Body.data(), Body.size(), Sealed.data(), Sealed.size());
    // 28 bytes is the form of an empty secret; anything shorter would make the subtraction for
    // iCipher wrap around.
    if (iSize < NONCE_SIZE + TAG_SIZE || iSize > Sealed.size())
    {
        SetReason(pReason, "not a protected text");
        return false;
    }
    unsigned char abyKey[KEY_SIZE];
    // A new key could not open an existing text, so a missing key file is an error here.
    if (!LoadKey(false, abyKey, pReason))
        return false;
    const size_t iCipher = iSize - NONCE_SIZE - TAG_SIZE;
    std::string Plain(iCipher, '\0');
    SCipherContext Context;
    int iLength = 0;
    int iFinal = 0;
    unsigned char abyTag[TAG_SIZE];
    std::memcpy(abyTag, Sealed.data() + NONCE_SIZE + iCipher, TAG_SIZE);
    // Plain holds unverified bytes until the final call has compared the tag, which must be set
    // before it. Nothing may use Plain unless the whole chain succeeded.
    const bool bDone =
        Context.m_pContext != nullptr &&
        EVP_DecryptInit_ex(Context.m_pContext, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(Context.m_pContext, EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) == 1 &&
        EVP_DecryptInit_ex(Context.m_pContext, nullptr, nullptr, abyKey, Sealed.data()) == 1 &&
        EVP_DecryptUpdate(Context.m_pContext, nullptr, &iLength, abyAssociated, sizeof(abyAssociated) - 1) ==
            1 &&
        EVP_DecryptUpdate(Context.m_pContext, reinterpret_cast<unsigned char*>(Plain.data()), &iLength,
                          Sealed.data() + NONCE_SIZE, static_cast<int>(iCipher)) == 1 &&
        EVP_CIPHER_CTX_ctrl(Context.m_pContext, EVP_CTRL_GCM_SET_TAG, TAG_SIZE, abyTag) == 1 &&
        EVP_DecryptFinal_ex(Context.m_pContext, reinterpret_cast<unsigned char*>(Plain.data()) + iLength,
                            &iFinal) == 1;
    OPENSSL_cleanse(abyKey, KEY_SIZE);
    if (!bDone)
    {
        // Decrypted bytes may already be there although the tag did not match.
        OPENSSL_cleanse(Plain.data(), Plain.size());
        SetReason(pReason, "the protected text does not open with this user's key");
        return false;
    }
    ptrdiff_t iBad = -1;
    Utf8ToWideChecked(Plain.data(), Plain.size(), Secret, &iBad);
    OPENSSL_cleanse(Plain.data(), Plain.size());
    // iBad keeps its -1 for well-formed UTF-8. Otherwise Secret may be partly filled and is
    // emptied to keep the contract.
    if (iBad >= 0)
    {
        Secret.clear();
        SetReason(pReason, "not a protected text");
        return false;
    }
    return true;
}

} // namespace tvx
