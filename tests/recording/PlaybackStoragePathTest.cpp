// The folder of a playback command: directories that stay below the storage root, and those that
// would leave it or hide something.
#include <string>

#include <gtest/gtest.h>

#include "recording/PlaybackStoragePath.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

TEST(PlaybackStoragePathTest, DirectoriesBelowTheRootOnly)
{
    struct SCase
    {
        const wchar_t* m_wszRoot;
        const wchar_t* m_wszDirectory;
        const wchar_t* m_wszFolder; // nullptr: refused
    };
    const SCase Cases[] = {
        {L"/store", L"Device 12/2024/05 May/07", L"/store/Device 12/2024/05 May/07/"},
        {L"/store/", L"2024\\05 May\\07\\", L"/store/2024/05 May/07/"},
        {L"/store", L"/2024//05 May/", L"/store/2024/05 May/"},
        {L"/store", L"", L"/store/"},
        {L"/store", L"..", nullptr},
        {L"/store", L"2024/../../etc", nullptr},
        {L"/store", L"2024\\..\\..", nullptr},
        {L"/store", L"./2024", nullptr},
        {L"/store", L"2024/\n05", nullptr},
        {L"", L"2024", nullptr},
    };
    for (const SCase& Case : Cases)
    {
        std::wstring wsFolder = L"unchanged";
        const bool bMade = MakePlaybackFolder(Case.m_wszRoot, Case.m_wszDirectory, wsFolder);
        EXPECT_EQ(bMade, Case.m_wszFolder != nullptr) << Case.m_wszDirectory;
        EXPECT_EQ(wsFolder, Case.m_wszFolder != nullptr ? Case.m_wszFolder : L"unchanged");
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
