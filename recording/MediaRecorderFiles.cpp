/*
 * Passes a request to cut a section out of stored media to CMediaSectionExtractor with the set
 * logger or, failing that, the process logger; a null configuration answers false before the
 * extractor runs.
 */
#include "recording/MediaRecorderFiles.h"

#include "foundation/Logger.h"
#include "recording/MediaSectionExtractor.h"

namespace tvx
{

bool CMediaRecorderFiles::ExtractMediaSection(const SCaptureDeviceCommand& Command,
                                              CMediaRecorderConfiguration* pConfiguration,
                                              SMonitorMessage& Message)
{
    return pConfiguration != nullptr &&
           CMediaSectionExtractor::Extract(Command, *pConfiguration, Message,
                                           m_pLogger != nullptr ? m_pLogger : GetProcessLogger());
}

} // namespace tvx
