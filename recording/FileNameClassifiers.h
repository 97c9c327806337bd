// The stored-file name classifiers of the recordings: which names in the storage are recordings
// and their companions, and so which ones the old files remover may delete (the log, image and
// diagnostic classifiers are the manager's, manager/StoredFileNames.h).
//
// Contract: comparisons are case-sensitive. A "number" is the decimal number read from the leading
// digits of the text after the recognised part (leading blanks and a sign allowed, no digits give
// 0, values beyond the 32-bit range are clamped). Names are bare file names except for
// IsRemovableFileName, which takes a full path with '/' or '\\' as separators.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "manager/StoredFileNames.h"

namespace tvx
{

// Reads a number as the classifiers do; 0 when the text holds no digits.
int32_t ReadLeadingNumber(const wchar_t* wszText);

// A locations, events, debug or diagnostic log or a transfers list, by its bare name.
bool IsClassifiedLogFileName(const std::wstring& wsName);
// A file with an extension whose name before it is digits and '_' only (numeric recordings and
// their companions), or any of the log kinds above.
bool IsRemovableFileName(const wchar_t* wszPath);
// A name of a recording's family: "hh_mm_ss_" (digits) followed by at least one more character
// before the extension, and an extension of the family (letters and digits, 1 to 16 of them, as
// the media, index, description, header and signature files have), optionally followed by
// ".partial". Names with device and channel names in them are of this form too.
bool IsRecordingFamilyFileName(const wchar_t* wszName);
// A media file extension as a description may name it: empty, or a dot and 1 to 16 ASCII letters
// and digits. Anything else could lead a joined path elsewhere.
bool IsPlainMediaExtension(const std::wstring& wsExtension);

} // namespace tvx
