// The general text utilities: case, searching and comparing, paths and words, numbers and their
// text forms, hexadecimal, URL coding, MIME types by file extension, the WAVE file header and a
// word-similarity score. This header also brings in the formatting (TextFormat.h), UTF-8
// (Utf8.h) and Base64 (Base64.h) functions, so users include only this one.
//
// 8-bit texts are byte strings (UTF-8 or ASCII); wide texts hold one code point per wchar_t.
// Case rules touch the ASCII letters only. Functions that take "a buffer" write into caller memory
// whose size the caller guarantees as documented. Number reading never depends on the process
// locale.
//
// Threads: plain functions without state; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/TextFormat.h"
#include "foundation/Utf8.h"

namespace tvx
{

// ---- Case and characters ----

// Upper-cases a zero-terminated text in place; gives its length.
size_t MakeUpperAscii(char* szText);
// Lower-case in place; give the length.
size_t ToLowerCase(std::string& sText);
size_t ToLowerCaseW(std::wstring& wsText);
// sResult becomes the lower-cased copy of the iCount bytes at pBytes.
void AssignLowerCase(const char* pBytes, size_t iCount, std::string& sResult);
// Every character up to code 128 that is not 0-9, A-Z or a-z becomes '_'; others stay.
void ReplaceNonAlphanumericW(std::wstring& wsText);

// ---- Searching and comparing ----

// Offset of the first occurrence of the pattern; 0 for an empty pattern; -1 when it is not
// found or a length is negative.
ptrdiff_t FindBytes(const void* pData, ptrdiff_t iLength, const void* pPattern, ptrdiff_t iPatternLength);
// The first character of the zero-terminated text that is in the set (bNotInSet false) or not
// in it (bNotInSet true); null at the end of the text.
const wchar_t* FindFirstOfSetW(const wchar_t* wszText, const wchar_t* wszSet, bool bNotInSet);
// The first of the iCount characters that is not among the iSetCount characters of the set.
const wchar_t* FindFirstNotOfW(const wchar_t* pText, size_t iCount, const wchar_t* pSet, size_t iSetCount);
// Store at most iLimit positions of the character into pPositions; give how many were stored.
size_t FindCharPositions(const char* pText, size_t iLength, char cCharacter, size_t iLimit,
                         size_t* pPositions);
size_t FindCharPositionsW(const wchar_t* pText, size_t iLength, wchar_t wcCharacter, size_t iLimit,
                          size_t* pPositions);
// Index of the first entry of the null-terminated list that the text begins with; -1 when none.
int FindPrefixInList(const wchar_t* wszText, const wchar_t* const* pList);
// Compares ignoring ASCII case: 0 when equal, else the 1-based position of the first difference,
// positive when a's character (or a's remaining text) is greater, negative when smaller.
int CompareTextNoCaseW(const wchar_t* wszA, const wchar_t* wszB);
// The same with backslash taken as slash.
int ComparePathsNoCase(const wchar_t* wszA, const wchar_t* wszB);

// ---- Paths and words ----

// The separator this system builds paths with.
constexpr wchar_t PATH_SEPARATOR = L'/';

void RemoveTrailingPathSeparator(std::wstring& wsPath);
// Appends PATH_SEPARATOR unless the path is empty or ends with a slash or backslash.
void EnsureTrailingPathSeparator(std::wstring& wsPath);
// The text after the last slash or backslash goes to wsName; the path keeps everything up to and
// including that separator (no separator: all of it goes to the name and the path is emptied).
void SplitLastPathComponent(std::wstring& wsPath, std::wstring& wsName);
// From the final dot on (dot included) when the last of slash, backslash and dot is a dot.
void GetFileExtensionW(const std::wstring& wsPath, std::wstring& wsExtension);
// Not empty, and no slash, backslash or zero character.
bool IsPlainFileName(const std::wstring& wsName);
// True for the empty path (the folder itself). False for an empty component (leading separator or
// two in a row), a component "..", or a zero character; a trailing separator is allowed. Both
// slash and backslash separate.
bool IsSafeRelativePath(const std::wstring& wsPath);
// Removes bytes up to 0x20 from the end, then from the start.
void TrimSpaces(std::string& sText);
// Every maximal run of 0-9, A-Z, a-z is one word.
void SplitWords(const std::wstring& wsText, std::vector<std::wstring>& Words);

// ---- Numbers and text forms ----

// Decimal readings: leading blanks and one sign are allowed; leading text that is no number gives
// 0; values beyond the type's range give the nearest limit.
int WideStringToInt(const wchar_t* wszText);
int64_t StringToInt64(const char* szText);
int64_t StringToInt64W(const wchar_t* wszText);
double StringToDoubleW(const wchar_t* wszText);
// The same readings of a text that ends at its length or at a zero, whichever comes first.
int32_t StringViewToInt(std::string_view Text);
int64_t StringViewToInt64(std::string_view Text);
double StringViewToDouble(std::string_view Text);
// True when the first character is T, t, Y or y.
bool StringToBool(const std::wstring& wsText);
bool IsAllDigits(const char* pText, size_t iCount);
bool IsAllDigitsW(const wchar_t* pText, size_t iCount);
// Reads decimal numbers 0 to 255 separated by wcSeparator into pBuffer; stops at any other
// character, at a value of 256 or more, at the end of the count or of the text, or when the buffer
// is full. Gives how many bytes were stored.
size_t ParseDecimalBytesW(const wchar_t* pText, size_t iCount, wchar_t wcSeparator, uint8_t* pBuffer,
                          size_t iSize);
// Exactly four numbers give the address with the first number in the most significant byte;
// anything else (fewer, or a fifth number) gives 0xFFFFFFFF. Text after the fourth number that is
// not a separator ends the reading.
uint32_t ParseIPv4AddressW(const wchar_t* pText, size_t iCount, wchar_t wcSeparator);
std::string IntToString(int iValue);
std::string Int64ToString(int64_t iValue);
std::wstring IntToStringW(int iValue);
std::wstring Int64ToStringW(int64_t iValue);
std::wstring Int64ToHexStringW(int64_t iValue); // "0x%016llX"
std::wstring DoubleToStringW(double dValue);    // "%g"
const wchar_t* BoolToStringW(bool bValue);      // "True" or "False"
// "%d bytes", "%3.1f KB", "%3.2f MB" or "%.3f GB"; gives the text's length.
size_t FormatByteSize(uint64_t uiCount, std::string& sResult);
bool IsPowerOfTwo(uint64_t uiValue);

// ---- Hexadecimal ----

// Two digits per byte into pBuffer (2 * iCount bytes, no terminator); upper case when iUpperCase
// is 1.
void BytesToHex(const void* pData, size_t iCount, int iUpperCase, char* pBuffer);
void BytesToHexString(const void* pData, size_t iCount, int iUpperCase, std::string& sResult);
// 0 to 255, or -1 when either character is no hex digit.
int HexPairToByte(char cHigh, char cLow);
// One byte per pair of characters (0xFF for a bad pair) into pBuffer of iLength / 2 bytes; gives
// iLength / 2.
size_t HexToBytes(const char* pText, size_t iLength, uint8_t* pBuffer);
// Hex digits of either case up to the count or the terminator; -1 at the first character that is
// no hex digit or when the value does not fit in 63 bits.
int64_t HexToIntW(const wchar_t* pText, size_t iCount);

// ---- URL texts (in place) ----

// "%" with two hex digits becomes that byte and "+" a blank; gives the new length.
size_t UrlDecode(std::string& sText);
// Keeps "-", ".", "/", 0-9, A-Z, "_" and a-z; every other byte becomes "%XX". Gives the new length.
size_t UrlEncode(std::string& sText);

// ---- MIME types ----

// Found: the table's type and true; otherwise "application/" and the lower-cased extension, and
// false. The extension comes without the dot. An unknown extension that is not a plain token
// (letters, digits, "-", "+", ".", "_") gives "application/octet-stream", so that no outside bytes
// reach a header line.
bool GetMimeTypeFromExtension(const char* pExtension, size_t iLength, std::string& sMimeType);
bool IsImageExtension(const char* pExtension, size_t iLength);
bool IsImageFile(const std::wstring& wsPath);

// ---- WAVE header ----

constexpr size_t WAVE_HEADER_SIZE = 44;
// Writes the 44-byte PCM header; false (nothing written) when the sizes do not fit its fields.
bool BuildWaveHeader(uint8_t* pHeader, int iChannels, int iBytesPerSample, int iSampleRate,
                     uint32_t uiDataSize);

// ---- Word similarity ----

// Pairs the words of the two texts by their common start (ignoring ASCII case) and gives
// m * s / max(word counts), m the pairs taken and s the sum of their scores; 0 when either text
// has no word.
double ComputeWordsSimilarity(const std::wstring& wsA, const std::wstring& wsB);

} // namespace tvx
