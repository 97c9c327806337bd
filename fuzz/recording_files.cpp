// Stored recordings as the storage pages, the transfers and the old files remover read them: the
// ".mfd" description and the ".mif" (or older ".index") frame index of a recording that a peer may
// have published, summarised and identified as the file lists do, and file names run through the
// classifiers. A summary or an extension read back never names anything but a plain extension,
// times and channel indexes stay in their ranges, and a name the classifiers take has the form
// they promise.
//
// Input: a flags byte (bits 0-1: the base name, bit 2: an index file, bit 3: the older ".index"
// name for it), a 16-bit length and a file name (one byte per character), a 16-bit length and the
// description's bytes, then the index file's bytes.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzCheck.h"
#include "FuzzFolder.h"
#include "FuzzInput.h"
#include "recording/FileNameClassifiers.h"
#include "recording/RecordingFiles.h"
#include "records/DeviceEnumerations.h"
#include "records/MediaEnumerations.h"

namespace
{

std::wstring Wide(const std::string& Text)
{
    return std::wstring(Text.begin(), Text.end());
}

bool IsDigit(wchar_t wc)
{
    return wc >= L'0' && wc <= L'9';
}

bool IsPlainExtension(const std::wstring& wsExtension)
{
    if (wsExtension.empty())
    {
        return true;
    }
    if (wsExtension[0] != L'.' || wsExtension.size() < 2 || wsExtension.size() > 17)
    {
        return false;
    }
    for (size_t i = 1; i < wsExtension.size(); ++i)
    {
        const wchar_t wc = wsExtension[i];
        if (!IsDigit(wc) && !(wc >= L'a' && wc <= L'z') && !(wc >= L'A' && wc <= L'Z'))
        {
            return false;
        }
    }
    return true;
}

void CheckName(const std::wstring& wsName)
{
    TVX_FUZZ_CHECK(tvx::IsPlainMediaExtension(wsName) == IsPlainExtension(wsName));
    if (tvx::IsRecordingFamilyFileName(wsName.c_str()))
    {
        TVX_FUZZ_CHECK(wsName.size() > 9 && IsDigit(wsName[0]) && IsDigit(wsName[1]) && wsName[2] == L'_' &&
                       IsDigit(wsName[3]) && IsDigit(wsName[4]) && wsName[5] == L'_' && IsDigit(wsName[6]) &&
                       IsDigit(wsName[7]) && wsName[8] == L'_');
    }
    tvx::IsClassifiedLogFileName(wsName);
    tvx::IsRemovableFileName(wsName.c_str());
    const int64_t iNumber = tvx::ReadLeadingNumber(wsName.c_str());
    TVX_FUZZ_CHECK(iNumber >= INT_MIN && iNumber <= INT_MAX);
    int32_t iHour = -1, iMinute = -1, iSecond = -1, iDevice = 0, iChannel = 0;
    if (tvx::CRecordingFiles::GetMediaInfoFromBaseFileName(wsName, iHour, iMinute, iSecond, iDevice,
                                                           iChannel))
    {
        TVX_FUZZ_CHECK(iHour >= 0 && iHour <= 99 && iMinute >= 0 && iMinute <= 99 && iSecond >= 0 &&
                       iSecond <= 99 && iDevice >= 0 && iChannel >= -1);
    }
    // Log and image names are told apart by name alone, without touching the disk.
    const size_t uDot = wsName.find_last_of(L"/\\.");
    if (uDot != std::wstring::npos && (wsName.compare(uDot, std::wstring::npos, L".txt") == 0 ||
                                       wsName.compare(uDot, std::wstring::npos, L".jpg") == 0))
    {
        int32_t iDeviceID = 0, iFeature = 0;
        if (tvx::CRecordingFiles::IdentifyStoredFile(wsName, iDeviceID, iFeature))
        {
            TVX_FUZZ_CHECK(iFeature == tvx::edfViewLocation || iFeature == tvx::edfViewEvents ||
                           iFeature == tvx::edfViewLog || iFeature == tvx::edfViewFileTransfers ||
                           iFeature == tvx::edfWatchVideo);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    static const std::string Folder = tvx::fuzz::GetFuzzFolder("recording");
    static const char* const BaseNames[] = {"23_30_00_0017_2", "12_00_05_front_door_1", "recording",
                                            "00_00_00_0000_0"};
    tvx::fuzz::CFuzzInput Input(pData, uSize);
    const uint8_t byFlags = Input.Byte();
    size_t uLength = 0;
    const uint8_t* pName = Input.Bytes(Input.Word(), &uLength);
    CheckName(std::wstring(pName, pName + uLength));
    const uint8_t* pDescription = Input.Bytes(Input.Word(), &uLength);
    const size_t uDescription = uLength;
    const uint8_t* pIndex = Input.Bytes(uSize, &uLength);
    const size_t uIndex = uLength;

    const std::string Base = Folder + "/" + BaseNames[byFlags & 3];
    const std::string IndexPaths[] = {Base + ".mif", Base + ".index"};
    std::remove(IndexPaths[0].c_str());
    std::remove(IndexPaths[1].c_str());
    tvx::fuzz::WriteFuzzFile(Base + ".mfd", pDescription, uDescription);
    if ((byFlags & 4) != 0)
    {
        tvx::fuzz::WriteFuzzFile(IndexPaths[(byFlags >> 3) & 1], pIndex, uIndex);
    }

    const std::wstring wsBase = Wide(Base);
    tvx::SRecordingSummary Summary;
    if (tvx::CRecordingFiles::GetMediaFileSummary(wsBase, Summary))
    {
        TVX_FUZZ_CHECK(Summary.m_iType > tvx::emftUndefined &&
                       Summary.m_iType <= tvx::emftModemDiagnosticLog);
        TVX_FUZZ_CHECK(IsPlainExtension(Summary.m_wsExtension));
        TVX_FUZZ_CHECK(Summary.m_iDuration >= 0 && Summary.m_iDuration <= 86399);
        TVX_FUZZ_CHECK(Summary.m_iDuration == 0 || !Summary.m_wsEndingTime.empty());
    }
    std::wstring wsExtension = L"unchanged";
    if (tvx::CRecordingFiles::ReadMediaFileExtension(wsBase, wsExtension))
    {
        TVX_FUZZ_CHECK(IsPlainExtension(wsExtension));
    }
    else
    {
        TVX_FUZZ_CHECK(wsExtension == L"unchanged");
    }
    int32_t iDeviceID = 0, iFeature = 0;
    if (tvx::CRecordingFiles::IdentifyStoredFile(wsBase + L".mp4", iDeviceID, iFeature))
    {
        TVX_FUZZ_CHECK(iFeature == tvx::edfPlayback);
    }
    return 0;
}
