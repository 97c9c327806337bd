// Whole-file reading and replacing for the small per-user files of this layer (property bags, the
// registration store).
//
// Contract: ReadPrivateFile reads at most iLimit bytes; a larger file is refused whole ("file larger
// than the limit"), never cut. WritePrivateFile writes a temporary file of mode 0600 beside the
// target, syncs it and renames it over the target, so a reader sees the old or the new file whole;
// on failure the temporary file is removed and the target is left as it was. Failures set *pReason
// (when not null) to a short text.
//
// Threads: any; two writers of one path at once leave one of the two files whole.
#pragma once

#include <cstddef>
#include <string>

namespace tvx
{

enum EPrivateFileRead
{
    epfrRead,
    epfrMissing, // no file at the path
    epfrFailed,
};

EPrivateFileRead ReadPrivateFile(const std::string& Path, size_t iLimit, std::string& Content,
                                 std::string* pReason);
bool WritePrivateFile(const std::string& Path, const std::string& Content, std::string* pReason);

} // namespace tvx
