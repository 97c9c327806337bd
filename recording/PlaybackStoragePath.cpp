/*
 * Builds a folder path below a storage root by splitting a relative directory at both separators
 * and rebuilding it from checked components.
 */
#include "recording/PlaybackStoragePath.h"

namespace tvx
{

bool MakePlaybackFolder(const std::wstring& wsRoot, const std::wstring& wsDirectory, std::wstring& wsFolder)
{
    if (wsRoot.empty())
    {
        return false;
    }
    std::wstring wsResult = wsRoot;
    if (wsResult.back() != L'/')
    {
        wsResult += L'/';
    }
    size_t iStart = 0;
    // The last part ends at size(), which puts iStart one past it and ends the loop. With root
    // "/rec", "a//b\" gives "/rec/a/b/".
    while (iStart <= wsDirectory.size())
    {
        size_t iEnd = wsDirectory.find_first_of(L"/\\", iStart);
        if (iEnd == std::wstring::npos)
        {
            iEnd = wsDirectory.size();
        }
        const std::wstring wsPart = wsDirectory.substr(iStart, iEnd - iStart);
        iStart = iEnd + 1;
        if (wsPart.empty())
        {
            continue;
        }
        if (wsPart == L"." || wsPart == L"..")
        {
            return false;
        }
        for (wchar_t wc : wsPart)
        {
            if (wc < 0x20 || wc == 0x7F)
            {
                return false;
            }
        }
        wsResult += wsPart;
        wsResult += L'/';
    }
    wsFolder = wsResult;
    return true;
}

} // namespace tvx
