// CRecordingSettingsFile: the server program's recorder configuration, read from a file that holds
// one "tvx:MediaRecorderConfig" element as the engine's own records write it (UTF-8 XML, the
// namespace "urn:talvex:tvx" declared for the "tvx" prefix), for example
//   <tvx:MediaRecorderConfig xmlns:tvx="urn:talvex:tvx">
//     <tvx:RootDirectory>/srv/recordings</tvx:RootDirectory>
//     <tvx:AudioVideoFileFormat>MP4</tvx:AudioVideoFileFormat>
//     <tvx:BufferSize>65536</tvx:BufferSize>
//     <tvx:Encryption tvx:Enable="true" tvx:Key="..."/>
//   </tvx:MediaRecorderConfig>
// Settings the file leaves out keep their defaults.
//
// Contract: the file may hold the recordings' encryption key and the remote file system's
// password, so Load refuses it as CPrivateFile does (owner-only mode, regular file, at most
// MAX_FILE_SIZE). Load and LoadText change the configuration only when the whole file is good: a
// well-formed document whose root is that element, with no negative size, time or buffer. The
// error names the file and the reason, never a value of it.
//
// Threads: any thread; no state.
#pragma once

#include <cstddef>
#include <string>

namespace tvx
{

class CMediaRecorderConfiguration;

class CRecordingSettingsFile
{
public:
    static constexpr size_t MAX_FILE_SIZE = 64 * 1024;

    static bool Load(const std::string& Path, CMediaRecorderConfiguration& Configuration, std::string& Error);
    // The same for text already read (no mode check); Name stands for the file in the errors.
    static bool LoadText(const std::string& Text, const std::string& Name,
                         CMediaRecorderConfiguration& Configuration, std::string& Error);
};

} // namespace tvx
