/*
 * Stores files through the manager's StorePublishedFile and checks the result code, the URL handed
 * back and what then lies on disk. The fixture points the manager at a temporary directory and
 * fixes its local time, so folder, file name and URL are known in advance. One test covers
 * successful stores, the other walks through the failure codes 2 to 5 and checks that rejected
 * files leave nothing behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/Utf8.h"
#include "records/MediaRecorderConfiguration.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/manager/ManagerTestSupport.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// Binary mode and iterators keep each byte, zero bytes included, so contents can be compared
// exactly.
std::string ReadAll(const std::filesystem::path& Path)
{
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// Storing a published file into the downloads folder of the device and the day, with the URL the
// answer carries; the local time is the test's.
class PublishFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Manager = MakeTestManager();
        m_Manager->Start();
        // 14 December 2026, 09:05:07 gives the folder 2026/12 December/14 and the file name prefix
        // 09_05_07_.
        m_Manager->SetLocalTime(SDateTime{2026, 12, 14, 9, 5, 7});
        CMediaRecorderConfiguration* pSettings = m_Manager->GetRecordersStorageSettings();
        ASSERT_NE(nullptr, pSettings);
        pSettings->m_wsRootDirectory = (m_Root.Path() / "recordings").wstring();
        // The blank in this name checks that the root works as a plain path; the root's own name
        // does not appear in the URL, which says Downloads instead.
        pSettings->m_wsDownloadsRootDirectory = (m_Root.Path() / "my downloads").wstring();
        pSettings->m_bDownloadsSeparateDeviceFolders = true;
    }
    void TearDown() override { m_Manager->ReleaseAllResources(); }
    // Stores for device 5. Empty data is passed as length 0, which is a valid file, unlike the
    // length -1 used for undelivered data.
    int32_t Store(const std::wstring& wsName, const std::string& sData, std::wstring& wsUrl)
    {
        return m_Manager->StorePublishedFile(5, L"host.test", wsName,
                                             reinterpret_cast<const uint8_t*>(sData.data()),
                                             static_cast<int32_t>(sData.size()), wsUrl);
    }
    std::filesystem::path Folder() const
    {
        return m_Root.Path() / "my downloads/Device 5/2026/12 December/14";
    }

    CTemporaryDirectory m_Root;
    CManagerHolder m_Manager;
};

const std::wstring DAY_URL = L"http://host.test:12654/Downloads/Device+5/2026/12+December/14/";

TEST_F(PublishFileTest, AFileIsStoredUnderItsTimeOfDayAndTheSameNameInASecondReplacesIt)
{
    std::wstring wsUrl;
    // The explicit length 10 keeps the zero byte and what follows; without it the string would end
    // after "%PDF".
    ASSERT_EQ(0, Store(L"report.pdf", std::string("%PDF\0first", 10), wsUrl));
    EXPECT_EQ(DAY_URL + L"09_05_07_report.pdf", wsUrl);
    EXPECT_EQ(std::string("%PDF\0first", 10), ReadAll(Folder() / "09_05_07_report.pdf"));
    // Blanks of the file name stay: only the folder's become "+".
    ASSERT_EQ(0, Store(L"my notes.txt", "notes", wsUrl));
    EXPECT_EQ(DAY_URL + L"09_05_07_my notes.txt", wsUrl);
    ASSERT_EQ(0, Store(L"report.pdf", "second", wsUrl));
    EXPECT_EQ("second", ReadAll(Folder() / "09_05_07_report.pdf"));
    ASSERT_EQ(0, Store(L"empty.bin", "", wsUrl));
    EXPECT_TRUE(std::filesystem::exists(Folder() / "09_05_07_empty.bin"));
    // Four stores leave three files, since the second report.pdf fell in the same second and took
    // the first one's name.
    EXPECT_EQ(3, std::distance(std::filesystem::directory_iterator(Folder()), {}));
}

TEST_F(PublishFileTest, EachFailureHasItsCodeTheUrlAsFarAsBuiltAndStoresNothing)
{
    struct SCase
    {
        const wchar_t* m_wszName;
        bool m_bDelivered;
        int32_t m_iResult;
        std::wstring m_wsUrl;
    };
    // Bad names give 4 and missing data gives 5. In both cases the URL is already complete, with
    // the name as given. A name of ".." is refused even though the time prefix would make it an
    // ordinary file name.
    for (const SCase& Case :
         {SCase{L"", true, 4, DAY_URL + L"09_05_07_"}, SCase{L"..", true, 4, DAY_URL + L"09_05_07_.."},
          SCase{L".", true, 4, DAY_URL + L"09_05_07_."},
          SCase{L"../../escape.txt", true, 4, DAY_URL + L"09_05_07_../../escape.txt"},
          SCase{L"a\\b.txt", true, 4, DAY_URL + L"09_05_07_a\\b.txt"},
          // Bytes announced but not all delivered: nothing cut short is kept.
          SCase{L"short.bin", false, 5, DAY_URL + L"09_05_07_short.bin"}})
    {
        SCOPED_TRACE(WideToUtf8(Case.m_wszName));
        std::wstring wsUrl;
        const std::string sData = "bytes";
        EXPECT_EQ(Case.m_iResult,
                  m_Manager->StorePublishedFile(
                      5, L"host.test", Case.m_wszName,
                      Case.m_bDelivered ? reinterpret_cast<const uint8_t*>(sData.data()) : nullptr,
                      Case.m_bDelivered ? 5 : -1, wsUrl));
        EXPECT_EQ(Case.m_wsUrl, wsUrl);
    }
    // The iterator throws if the folder is missing, so this also shows that the day's folder was
    // made before the files were refused.
    EXPECT_EQ(0, std::distance(std::filesystem::directory_iterator(Folder()), {}));
    EXPECT_FALSE(
        std::filesystem::exists(m_Root.Path() / "my downloads/Device 5/2026/12 December/escape.txt"));
    // Two levels above the day's folder is where "../../escape.txt" would land without the time
    // prefix.
    EXPECT_FALSE(std::filesystem::exists(m_Root.Path() / "my downloads/Device 5/2026/escape.txt"));

    std::wstring wsUrl;
    // Month 13 fails before any dated folder is named, so the URL stops at the downloads root. The
    // valid date is then restored, or the next case would end with 2 as well.
    m_Manager->SetLocalTime(SDateTime{2026, 13, 14, 9, 5, 7});
    EXPECT_EQ(2, Store(L"report.pdf", "x", wsUrl));
    EXPECT_EQ(L"http://host.test:12654/Downloads/", wsUrl);
    m_Manager->SetLocalTime(SDateTime{2026, 12, 14, 9, 5, 7});
    // The day's folder cannot be made where a file stands in its way.
    std::filesystem::remove_all(Folder().parent_path());
    // The temporary stream creates a file named like the month's folder and closes it at the end
    // of the statement, so the day's folder has no parent directory to go into.
    std::ofstream(Folder().parent_path()) << "in the way";
    EXPECT_EQ(3, Store(L"report.pdf", "x", wsUrl));
    EXPECT_EQ(L"http://host.test:12654/Downloads/", wsUrl);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
