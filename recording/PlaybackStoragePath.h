// The folder of a recording a playback command names: the storage root joined with the command's
// Directory, which must stay below the root.
//
// Contract: Directory is relative: components between '/' or '\\' (empty ones, from leading,
// trailing or doubled separators, are dropped), none of them "." or "..", none holding a control
// character. The result is root + '/' + the components joined by '/' + '/'. False, with the result
// untouched, for an empty root or any other directory. The Name is checked where the files open
// (CRecordingFiles::IsPlainFileName).
//
// Threads: a plain function; any thread.
#pragma once

#include <string>

namespace tvx
{

bool MakePlaybackFolder(const std::wstring& wsRoot, const std::wstring& wsDirectory, std::wstring& wsFolder);

} // namespace tvx
