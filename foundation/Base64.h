// Base64 with the standard alphabet, "=" filling the last group and no line breaks.
//
// Encoding writes at most iSize characters and adds a terminator when room is left; it gives the
// characters written, so a caller sees a short buffer when that is less than 4 * ((n + 2) / 3).
// Decoding reads whole groups of 4 characters (a trailing group of fewer is ignored): a group
// whose first character is no Base64 character ends decoding; a group whose second character is
// none gives nothing and decoding goes on; "=" or any other character in place of the third or
// fourth ends that group's output early. Decoding stops when the buffer is full, gives the bytes
// written and adds a terminating zero byte when room is left.
//
// Threads: no shared state; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tvx
{

size_t Base64Encode(const void* pData, size_t iCount, char* pBuffer, size_t iSize);
size_t Base64EncodeW(const void* pData, size_t iCount, wchar_t* pBuffer, size_t iSize);
void Base64EncodeToString(const void* pData, size_t iCount, std::string& sResult);

size_t Base64Decode(const char* pText, size_t iLength, uint8_t* pBuffer, size_t iSize);
size_t Base64DecodeW(const wchar_t* pText, size_t iLength, uint8_t* pBuffer, size_t iSize);

} // namespace tvx
