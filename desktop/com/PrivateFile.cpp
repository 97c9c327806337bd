/*
 * Reads a small file whole into a string, and replaces a file by writing a neighbour and renaming
 * it. A missing file is told apart from other failures, so that a caller can take it as an empty
 * start. Nothing is kept between calls.
 */
#include "desktop/com/PrivateFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tvx
{

namespace
{

void SetReason(std::string* pReason, std::string Text)
{
    if (pReason != nullptr)
        *pReason = std::move(Text);
}

} // namespace

EPrivateFileRead ReadPrivateFile(const std::string& Path, size_t iLimit, std::string& Content,
                                 std::string* pReason)
{
    Content.clear();
    FILE* pFile = std::fopen(Path.c_str(), "rb");
    if (pFile == nullptr)
    {
        // *pReason stays untouched here; a caller that counts a missing file as a fault sets its
        // own text.
        if (errno == ENOENT)
            return epfrMissing;
        SetReason(pReason, "cannot open " + Path + ": " + std::strerror(errno));
        return epfrFailed;
    }
    char Buffer[4096];
    size_t iRead;
    bool bTooLarge = false;
    while ((iRead = std::fread(Buffer, 1, sizeof(Buffer), pFile)) > 0)
    {
        // Checked before the append, so Content does not grow past the limit: with a limit of
        // 5000, a second full block would make 8192 and is refused.
        if (Content.size() + iRead > iLimit)
        {
            bTooLarge = true;
            break;
        }
        Content.append(Buffer, iRead);
    }
    // fread answers 0 at the end and on an error alike; ferror tells them apart and must be asked
    // before fclose.
    const bool bError = std::ferror(pFile) != 0;
    std::fclose(pFile);
    if (bTooLarge || bError)
    {
        Content.clear();
        SetReason(pReason, bTooLarge ? "file larger than the limit" : "read error");
        return epfrFailed;
    }
    return epfrRead;
}

bool WritePrivateFile(const std::string& Path, const std::string& Content, std::string* pReason)
{
    const std::string Temporary = Path + ".tmp";
    const int iFile = ::open(Temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (iFile < 0)
    {
        SetReason(pReason, "cannot create " + Temporary + ": " + std::strerror(errno));
        return false;
    }
    size_t iDone = 0;
    while (iDone < Content.size())
    {
        const ssize_t iWritten = ::write(iFile, Content.data() + iDone, Content.size() - iDone);
        if (iWritten <= 0)
        {
            // A signal came before any byte was written, so the same rest is tried again.
            if (iWritten < 0 && errno == EINTR)
                continue;
            break;
        }
        iDone += static_cast<size_t>(iWritten);
    }
    // Synced before the rename, so that the target's name does not pass to data that may not have
    // reached the disk.
    const bool bWritten = iDone == Content.size() && ::fsync(iFile) == 0;
    ::close(iFile);
    if (!bWritten || ::rename(Temporary.c_str(), Path.c_str()) != 0)
    {
        SetReason(pReason, "cannot write " + Path + ": " + std::strerror(errno));
        ::unlink(Temporary.c_str());
        return false;
    }
    return true;
}

} // namespace tvx
