/*
 * Loads the install's signing key text from its file, or draws and stores a new one when the path
 * does not exist. A key read from disk passes a check of the open file and then one of its form; a
 * new key goes from the random source into an exclusively created file. Both paths then see to the
 * public point file, and the caller's string is assigned only after that, so a failed load leaves
 * it unchanged.
 */
#include "security/MediaSigningKeyFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "security/MediaFileSignature.h"

namespace tvx
{

namespace
{

constexpr char KEY_ALPHABET[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr size_t KEY_ALPHABET_SIZE = 36;
// A well-formed file has at most 32 bytes (31 characters and a line end). The read buffer is one
// byte larger than this limit, so an oversized file stops the reading at 65 bytes and then fails
// the length check.
constexpr size_t MAX_KEY_FILE_SIZE = 64;

bool WriteAll(int iHandle, const std::string& sText)
{
    size_t nDone = 0;
    while (nDone < sText.size())
    {
        const ssize_t iWritten = write(iHandle, sText.data() + nDone, sText.size() - nDone);
        if (iWritten < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return false;
        }
        nDone += size_t(iWritten);
    }
    return true;
}

// The point goes into a temporary file that is synced and then renamed over the final name, so a
// reader finds the old content or the complete new one, not a half-written line.
bool WritePublicPoint(const std::string& sKeyPath, const std::string& sKeyText)
{
    std::string sPoint;
    if (!GetMediaSigningPublicPoint(sKeyText, sPoint))
    {
        return false;
    }
    const std::string sPath = CMediaSigningKeyFile::GetPublicPointPath(sKeyPath);
    const std::string sTemporary = sPath + ".tmp";
    const int iHandle = open(sTemporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (iHandle < 0)
    {
        return false;
    }
    const bool bWritten = WriteAll(iHandle, sPoint + "\n") && fsync(iHandle) == 0;
    close(iHandle);
    if (!bWritten || rename(sTemporary.c_str(), sPath.c_str()) != 0)
    {
        unlink(sTemporary.c_str());
        return false;
    }
    return true;
}

} // namespace

bool CMediaSigningKeyFile::GenerateKeyText(std::string& sKeyText)
{
    std::string sKey;
    while (sKey.size() < MEDIA_SIGNING_KEY_LENGTH)
    {
        uint8_t abRandom[64];
        const ssize_t iGot = getrandom(abRandom, sizeof(abRandom), 0);
        if (iGot < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return false;
        }
        // Accepted bytes map evenly onto the 36 characters: 251 % 36 = 35 gives 'z', while 252 to
        // 255 are dropped. The outer loop draws again when too few bytes were usable.
        for (ssize_t i = 0; i < iGot && sKey.size() < MEDIA_SIGNING_KEY_LENGTH; ++i)
        {
            // 252 = 7 x 36: values above it would favour the first characters.
            if (abRandom[i] < 252)
            {
                sKey.push_back(KEY_ALPHABET[abRandom[i] % KEY_ALPHABET_SIZE]);
            }
        }
    }
    sKeyText = sKey;
    return true;
}

bool CMediaSigningKeyFile::IsWellFormedKeyText(const std::string& sKeyText)
{
    if (sKeyText.size() != MEDIA_SIGNING_KEY_LENGTH)
    {
        return false;
    }
    for (const char c : sKeyText)
    {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
        {
            return false;
        }
    }
    return true;
}

CMediaSigningKeyFile::EResult CMediaSigningKeyFile::LoadOrCreate(const std::string& sKeyPath,
                                                                 std::string& sKeyText)
{
    int iHandle = open(sKeyPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (iHandle >= 0)
    {
        struct stat Status = {};
        // The checks use the open handle, not the path, so they apply to the very file that is
        // read below. Mode 0640 & 077 leaves 040 and is refused.
        if (fstat(iHandle, &Status) != 0 || !S_ISREG(Status.st_mode) || (Status.st_mode & 077) != 0 ||
            Status.st_uid != geteuid())
        {
            close(iHandle);
            return emskUnsafeFile;
        }
        char acText[MAX_KEY_FILE_SIZE + 1];
        size_t nRead = 0;
        for (;;)
        {
            const ssize_t iRead = read(iHandle, acText + nRead, sizeof(acText) - nRead);
            if (iRead < 0 && errno == EINTR)
            {
                continue;
            }
            if (iRead <= 0)
            {
                break;
            }
            nRead += size_t(iRead);
            if (nRead == sizeof(acText))
            {
                break;
            }
        }
        close(iHandle);
        std::string sText(acText, nRead);
        if (!sText.empty() && sText.back() == '\n')
        {
            sText.pop_back();
        }
        if (!IsWellFormedKeyText(sText))
        {
            return emskMalformed;
        }
        // Verifiers need the public point: put it back when it went missing.
        if (access(GetPublicPointPath(sKeyPath).c_str(), F_OK) != 0 && !WritePublicPoint(sKeyPath, sText))
        {
            return emskFailed;
        }
        sKeyText = sText;
        return emskLoaded;
    }
    // Only a path that does not exist leads to a new key. O_NOFOLLOW makes open fail with ELOOP on
    // a symbolic link.
    if (errno != ENOENT)
    {
        return errno == ELOOP ? emskUnsafeFile : emskFailed;
    }
    std::string sKey;
    if (!GenerateKeyText(sKey))
    {
        return emskFailed;
    }
    iHandle = open(sKeyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (iHandle < 0)
    {
        // Made meanwhile by someone else: read that one.
        return errno == EEXIST ? LoadOrCreate(sKeyPath, sKeyText) : emskFailed;
    }
    // fchmod sets the exact mode whatever the umask removed at creation.
    const bool bWritten = fchmod(iHandle, 0600) == 0 && WriteAll(iHandle, sKey + "\n") && fsync(iHandle) == 0;
    close(iHandle);
    if (!bWritten)
    {
        // A partly written key left here would be answered as malformed by later calls.
        unlink(sKeyPath.c_str());
        return emskFailed;
    }
    if (!WritePublicPoint(sKeyPath, sKey))
    {
        return emskFailed;
    }
    sKeyText = sKey;
    return emskCreated;
}

} // namespace tvx
