/*
 * Read opens the file, checks type, mode and size on the open descriptor, and only then collects
 * the content. Its failures after the open meet at one exit, which closes the descriptor and
 * empties the text through Forget.
 */
#include "PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tvx
{

bool CPrivateFile::Read(const std::string& Path, size_t uLimit, const char* szHolds, std::string& Text,
                        std::string& Error)
{
    Text.clear();
    const int iFile = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (iFile < 0)
    {
        Error = Path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    struct stat Status
    {
    };
    bool bRead = false;
    // Asking the descriptor instead of the path ties the checks to the very file that is read,
    // even if the path is replaced meanwhile.
    if (fstat(iFile, &Status) != 0)
        Error = Path + ": cannot read its mode: " + std::strerror(errno);
    else if (!S_ISREG(Status.st_mode))
        Error = Path + ": is no regular file";
    else if ((Status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    {
        // Four octal digits at most, since the mode is masked with 07777, so 0640 prints as
        // "0640".
        char szMode[8];
        std::snprintf(szMode, sizeof(szMode), "%04o", static_cast<unsigned>(Status.st_mode & 07777));
        Error = Path + ": refused: group or others have access to it (mode " + szMode + "); it holds " +
                szHolds + ", make it readable by its owner only (chmod 600)";
    }
    else if (static_cast<uint64_t>(Status.st_size) > uLimit)
        Error = Path + ": larger than " + std::to_string(uLimit) + " bytes";
    else
    {
        char Buffer[65536];
        ssize_t iCount;
        // The size is tested again because the file may grow after fstat. The text can pass the
        // limit by one buffer at most before the loop stops.
        while ((iCount = read(iFile, Buffer, sizeof(Buffer))) > 0 && Text.size() <= uLimit)
            Text.append(Buffer, static_cast<size_t>(iCount));
        std::fill(std::begin(Buffer), std::end(Buffer), '\0');
        if (iCount < 0)
            Error = Path + ": cannot read: " + std::strerror(errno);
        else if (Text.size() > uLimit)
            Error = Path + ": larger than " + std::to_string(uLimit) + " bytes";
        else
            bRead = true;
    }
    close(iFile);
    if (!bRead)
        Forget(Text);
    return bRead;
}

void CPrivateFile::Forget(std::string& Text)
{
    // Zeros go in before clear, after which the range would be empty.
    std::fill(Text.begin(), Text.end(), '\0');
    Text.clear();
}

} // namespace tvx
