// Stored recordings as playback reads them, files a peer may have published: the frame index
// (".mif", or the older ".index" with its untimed records), the media file and the optional
// ".header", under a description naming a plain media file. Playback reads frames, jumps by frame
// and by time and counts a growing index again, in an order of the fuzzer's choosing. A frame it
// hands out lies inside the media file, is no larger than the largest frame believed, and holds
// exactly the media file's bytes there; positions stay within the frames counted.
//
// Input: a flags byte (bit 0: the older ".index" name, bit 1: a ".header" file, bit 2: the index
// given a timed header first), a 16-bit length and the index's bytes, a 16-bit length and the
// media file's bytes, then operations, each an operation byte and its argument:
//   0 read the next frame   1 move to a frame (16 bits)   2 move to a time (16-bit seconds)
//   3 count the index again
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzCheck.h"
#include "FuzzFolder.h"
#include "FuzzInput.h"
#include "recording/PlaybackRecording.h"

namespace
{

constexpr const char* BASE_NAME = "14_03_09_0012_1";

const char DESCRIPTION[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<tvx:MediaFileDescription xmlns:tvx=\"urn:talvex:tvx\" tvx:LocalDevice=\"false\">"
    "<tvx:MediaFileExtension>.raw</tvx:MediaFileExtension><tvx:DeviceID>12</tvx:DeviceID>"
    "<tvx:StartingTime>2024/05/07 14:03:09</tvx:StartingTime>"
    "<tvx:VideoChannel tvx:Index=\"0\"><tvx:Bitrate>512000</tvx:Bitrate><tvx:FrameRate>25</tvx:FrameRate>"
    "</tvx:VideoChannel><tvx:MediaFileType>Video File</tvx:MediaFileType></tvx:MediaFileDescription>\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    static constexpr int MAX_OPERATIONS = 256;
    static const std::string Folder = tvx::fuzz::GetFuzzFolder("playback");
    static const std::string Base = Folder + "/" + BASE_NAME;
    static const bool bDescribed = []
    {
        tvx::fuzz::WriteFuzzFile(Base + ".mfd", DESCRIPTION, sizeof(DESCRIPTION) - 1);
        return true;
    }();
    TVX_FUZZ_CHECK(bDescribed);

    tvx::fuzz::CFuzzInput Input(pData, uSize);
    const uint8_t byFlags = Input.Byte();
    size_t uIndex = 0;
    const uint8_t* pIndex = Input.Bytes(Input.Word(), &uIndex);
    size_t uMedia = 0;
    const uint8_t* pMedia = Input.Bytes(Input.Word(), &uMedia);

    std::remove((Base + ".mif").c_str());
    std::remove((Base + ".index").c_str());
    std::remove((Base + ".header").c_str());
    std::string Index;
    if ((byFlags & 4) != 0)
    {
        // A timed index's header (kind 1), so that short inputs reach the records.
        Index.assign("\x01\x00\x00\x00", 4);
    }
    Index.append(reinterpret_cast<const char*>(pIndex), uIndex);
    tvx::fuzz::WriteFuzzFile(Base + ((byFlags & 1) != 0 ? ".index" : ".mif"), Index.data(), Index.size());
    tvx::fuzz::WriteFuzzFile(Base + ".raw", pMedia, uMedia);
    if ((byFlags & 2) != 0)
    {
        tvx::fuzz::WriteFuzzFile(Base + ".header", pMedia, uMedia / 2);
    }

    tvx::CPlaybackRecording Recording;
    const std::wstring wsFolder(Folder.begin(), Folder.end());
    if (!Recording.Open(wsFolder, L"14_03_09_0012_1", nullptr))
    {
        return 0;
    }
    TVX_FUZZ_CHECK(Recording.GetMediaFileSize() == uMedia);
    TVX_FUZZ_CHECK(Recording.GetHeaderBytes().size() <= tvx::CPlaybackRecording::MAX_HEADER_SIZE);
    for (int iOperation = 0; iOperation < MAX_OPERATIONS && !Input.Empty(); ++iOperation)
    {
        switch (Input.Byte() % 4)
        {
            case 0:
            {
                tvx::SPlaybackFrame Frame;
                const uint32_t uiBefore = Recording.GetPosition();
                const int32_t iResult = Recording.ReadNextFrame(Frame);
                TVX_FUZZ_CHECK(iResult >= tvx::eprrFrame && iResult <= tvx::eprrSkipped);
                if (iResult == tvx::eprrFrame)
                {
                    TVX_FUZZ_CHECK(Frame.m_uiSize <= tvx::CPlaybackRecording::MAX_FRAME_SIZE);
                    TVX_FUZZ_CHECK(Frame.m_uiOffset <= uMedia && Frame.m_uiSize <= uMedia - Frame.m_uiOffset);
                    TVX_FUZZ_CHECK(Frame.m_uiSize == 0 ||
                                   std::memcmp(Frame.m_pData, pMedia + Frame.m_uiOffset, Frame.m_uiSize) ==
                                       0);
                    TVX_FUZZ_CHECK(Recording.GetPosition() == uiBefore + 1);
                }
                break;
            }
            case 1:
            {
                const uint32_t uiFrame = Input.Word();
                const uint32_t uiBefore = Recording.GetPosition();
                if (Recording.SetPosition(uiFrame))
                {
                    TVX_FUZZ_CHECK(Recording.GetPosition() == uiFrame &&
                                   uiFrame <= Recording.GetFrameCount());
                }
                else
                {
                    TVX_FUZZ_CHECK(Recording.GetPosition() == uiBefore);
                }
                break;
            }
            case 2:
            {
                const int32_t iSeconds = static_cast<int16_t>(Input.Word());
                const uint32_t uiBefore = Recording.GetPosition();
                if (!Recording.FindTime(iSeconds))
                {
                    TVX_FUZZ_CHECK(Recording.GetPosition() == uiBefore);
                }
                break;
            }
            default:
                Recording.CheckGrowth();
                break;
        }
        TVX_FUZZ_CHECK(Recording.GetPosition() <= Recording.GetFrameCount());
    }
    Recording.Close();
    return 0;
}
