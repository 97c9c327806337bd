/*
 * Derives the per-user folder from the environment and creates missing folders from the outermost
 * inward.
 */
#include "desktop/com/UserConfigDirectory.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace tvx
{

std::string GetUserConfigDirectory()
{
    const char* szConfig = std::getenv("XDG_CONFIG_HOME");
    // A relative value counts as unset, so the result never depends on the working directory.
    if (szConfig != nullptr && szConfig[0] == '/')
        return std::string(szConfig) + "/tvx";
    const char* szHome = std::getenv("HOME");
    if (szHome != nullptr && szHome[0] == '/')
        return std::string(szHome) + "/.config/tvx";
    return "";
}

bool EnsureDirectory(const std::string& Path)
{
    if (Path.empty())
        return false;
    struct stat Status;
    if (::stat(Path.c_str(), &Status) == 0)
        return S_ISDIR(Status.st_mode);
    const size_t iSlash = Path.find_last_of('/');
    // mkdir makes one level only, so "/a/b/c" first ensures "/a/b".
    if (iSlash != std::string::npos && iSlash > 0 && !EnsureDirectory(Path.substr(0, iSlash)))
        return false;
    return ::mkdir(Path.c_str(), 0700) == 0 || errno == EEXIST;
}

} // namespace tvx
