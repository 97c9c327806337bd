// The stored-file name classifiers: which names in the storage are history logs, diagnostic logs,
// transfer lists, still images or recordings, and so which ones the old files remover may delete.
//
// Contract: comparisons are case-sensitive. A "number" is the decimal number read from the leading
// digits of the text after the recognised part (leading blanks and a sign allowed, no digits give
// 0, values beyond the 32-bit range are clamped). The Parse* functions return whether the name is
// of their kind and, with a non-null pointer, the number. Names are bare file names except for
// IsRemovableFileName, which takes a full path with '/' or '\\' as separators.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tvx
{

// Reads a number as the classifiers do; 0 when the text holds no digits.
int32_t ReadLeadingNumber(const wchar_t* wszText);

// "LocationsLog_", "ServerLocations" (number 0) or "DeviceLocations_" (the device id).
bool ParseLocationsLogFileName(const wchar_t* wszName, int32_t* piNumber);
// "EventsLog_", "ServerEvents" (0) or "DeviceEvents_" (the device id).
bool ParseEventsLogFileName(const wchar_t* wszName, int32_t* piNumber);
// "DebugLog_", "ServerLog", "Exception_" (0) or "DeviceLog_" (the device id).
bool ParseDebugLogFileName(const wchar_t* wszName, int32_t* piNumber);
// "transfers_list_" and the number after it.
bool ParseTransfersListFileName(const wchar_t* wszName, int32_t* piNumber);
// "DIAG...log" longer than 9 characters, 14 digits + ".bin", or "dmlog_...dml" of 11 or more.
bool IsDiagnosticLogFileName(const wchar_t* wszName);
// Still images, motion images and images named by their time; the number is the image number.
bool ParseImageFileName(const wchar_t* wszName, int32_t* piNumber);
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
