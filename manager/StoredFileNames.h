// The names of the files in a recording storage: which names are logs, images and diagnostic
// files (and the device or image number they carry), and the rules that keep relative directories
// and file names from outside inside the storage folder.
//
// Contract: all comparisons are case-sensitive. A "number" is the decimal number read from the
// leading digits of the text that follows the recognised part (leading blanks and a sign allowed,
// no digits give 0). IsAcceptedRelativeDirectory accepts the empty text (the storage root) and
// texts whose parts, split at '\' and '/', are neither empty (one after a final separator aside)
// nor ".."; IsAcceptedFileName accepts a plain file name that is neither "." nor "..".
//
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tvx
{

bool ParseLocationsLogFileName(const std::wstring& wsName, int32_t& iNumber);
bool ParseEventsLogFileName(const std::wstring& wsName, int32_t& iNumber);
bool ParseDebugLogFileName(const std::wstring& wsName, int32_t& iNumber);
bool ParseTransfersListFileName(const std::wstring& wsName, int32_t& iNumber);
bool ParseImageFileName(const std::wstring& wsName, int32_t& iNumber);
bool IsDiagnosticLogFileName(const std::wstring& wsName);

bool IsAcceptedRelativeDirectory(const std::wstring& wsDirectory);
bool IsAcceptedFileName(const std::wstring& wsName);
// An accepted relative directory that still names the storage root ("", ".", "./" ...).
bool NamesStorageRoot(const std::wstring& wsDirectory);

} // namespace tvx
