// Location history files as playback reads them: every line parsed on its own, and the file
// searched by time through the reader the way a playback asks it, instants moving forward and back.
// A line taken is written again from what was read and must read back to the same text, a search
// answers only the asked device's positions, and the lines a search reads stay within the file.
//
// Input: a byte with the device (bits 0-1) and the number of searches (bits 2-7), a 32-bit number
// of seconds after a base day for each search, then the file's bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzCheck.h"
#include "FuzzFolder.h"
#include "FuzzInput.h"
#include "foundation/DateTime.h"
#include "recording/LocationHistoryReader.h"
#include "recording/LocationsHistory.h"

namespace
{

bool IsModest(double d)
{
    return std::isfinite(d) && std::fabs(d) < 1e9;
}

void CheckLine(const std::string& Line)
{
    tvx::SLocationEntry Entry;
    if (!tvx::ParseLocationLine(Line, Entry))
    {
        return;
    }
    const tvx::SLocationInfo& Location = Entry.m_Location;
    TVX_FUZZ_CHECK((Location.m_uiFlags & tvx::HISTORY_LOCATION_FROM_FILE) != 0);
    if (!IsModest(Location.m_dLatitude) || !IsModest(Location.m_dLongitude) ||
        !IsModest(Location.m_dAltitude))
    {
        return;
    }
    // Written again, the text reads back to what it says.
    const std::string Text = tvx::FormatLocationText(Location);
    tvx::SLocationInfo Again;
    TVX_FUZZ_CHECK(tvx::ParseLocationText(Text, Again));
    TVX_FUZZ_CHECK(tvx::FormatLocationText(Again) == Text);
    TVX_FUZZ_CHECK(Again.m_uiDeviceId == Location.m_uiDeviceId);
    TVX_FUZZ_CHECK((Again.m_uiFlags & tvx::HISTORY_LOCATION_HEIGHT) ==
                   (Location.m_uiFlags & tvx::HISTORY_LOCATION_HEIGHT));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    static const std::string Folder = tvx::fuzz::GetFuzzFolder("locations");
    static const std::string Path = Folder + "/ServerLocations.txt";
    static uint64_t uiBase = []
    {
        uint64_t uiTime = 0;
        TVX_FUZZ_CHECK(tvx::LocalDateTimeToFileTime(tvx::SDateTime(2024, 3, 5, 0, 0, 0), uiTime));
        return uiTime;
    }();
    tvx::fuzz::CFuzzInput Input(pData, uSize);
    const uint8_t byHead = Input.Byte();
    const int32_t iDevice = (byHead & 3) + 1;
    const int iSearches = byHead >> 2;
    uint32_t auiSeconds[64];
    for (int i = 0; i < iSearches; ++i)
    {
        auiSeconds[i] = Input.Long();
    }
    size_t uLength = 0;
    const uint8_t* pFile = Input.Bytes(uSize, &uLength);
    const std::string Content(reinterpret_cast<const char*>(pFile), uLength);

    for (size_t uStart = 0; uStart < Content.size();)
    {
        size_t uEnd = Content.find("\r\n", uStart);
        if (uEnd == std::string::npos)
        {
            uEnd = Content.size();
        }
        CheckLine(Content.substr(uStart, uEnd - uStart));
        uStart = uEnd + 2;
    }

    tvx::fuzz::WriteFuzzFile(Path, Content.data(), Content.size());
    tvx::LocationHistoryReader Reader;
    Reader.SetDeviceID(iDevice);
    Reader.SetFolder(std::wstring(Folder.begin(), Folder.end()));
    Reader.Open();
    for (int i = 0; i < iSearches; ++i)
    {
        tvx::SLocationInfo Location;
        const uint64_t uiTime = uiBase + uint64_t(auiSeconds[i]) * 10000000u;
        if (Reader.FindNextLocation(uiTime, Location))
        {
            TVX_FUZZ_CHECK(Location.m_uiDeviceId == uint32_t(iDevice));
        }
        // Each line read costs at least its shortest length, and a search reads a file at most a
        // few times over.
        TVX_FUZZ_CHECK(Reader.GetLastIterationCount() <= 4 * (Content.size() / 20 + 8));
    }
    Reader.Close();
    return 0;
}
