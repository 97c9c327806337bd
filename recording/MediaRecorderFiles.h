// CMediaRecorderFiles: the stored-recording services of the recording layer as the manager asks for
// them: media sections are cut by CMediaSectionExtractor; summaries, renaming, deleting and
// identifying stored files are those of the manager's own implementation.
//
// Contract: see IMediaRecorderFiles. ExtractMediaSection answers false without a configuration.
//
// Threads: any thread; the logger is set before use.
#pragma once

#include "manager/seams/StandInMediaRecorderFiles.h"

namespace tvx
{

class ILogger;

class CMediaRecorderFiles : public CStandInMediaRecorderFiles
{
public:
    void SetLogger(ILogger* pLogger) { m_pLogger = pLogger; }

    bool ExtractMediaSection(const SCaptureDeviceCommand& Command,
                             CMediaRecorderConfiguration* pConfiguration, SMonitorMessage& Message) override;

private:
    ILogger* m_pLogger = nullptr;
};

} // namespace tvx
