// The description of a stored video recording, for the tests that make recordings by hand. Kept
// apart from RecordingTestSupport.h: the recording layer's description types must not meet the
// manager's stand-in summary in one file.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/DateTime.h"
#include "recording/RecordingFiles.h"

namespace tvx::test
{

// The description of a recording of video channel 0 of a device.
inline SMediaFileDescription VideoFileDescription(const std::wstring& wsExtension, int32_t iDeviceID,
                                                  const SDateTime& Start, int32_t iFrameRate)
{
    SMediaFileDescription Description;
    Description.m_wsMediaFileExtension = wsExtension;
    Description.m_iDeviceID = iDeviceID;
    Description.m_emftType = emftVideoFile;
    Description.m_StartingTime = Start;
    Description.m_bHasVideo = true;
    Description.m_VideoChannel.m_iIndex = 0;
    Description.m_VideoChannel.m_iFrameRate = iFrameRate;
    return Description;
}

} // namespace tvx::test
