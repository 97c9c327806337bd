/*
 * Converts bytes to Base64 text and back, for narrow and wide characters. The public functions
 * hand over to the templates Encode and Decode, which take 3 bytes against 4 characters at a time
 * and count what they wrote, without the closing zero. Nothing is kept between calls, so a text
 * decoded in pieces must be cut at multiples of 4 characters.
 */
#include "foundation/Base64.h"

namespace tvx
{

namespace
{

constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0 to 63, or -1 for a character outside the alphabet ("=" included).
int Base64Value(uint32_t uiCharacter)
{
    if (uiCharacter >= 'A' && uiCharacter <= 'Z')
    {
        return static_cast<int>(uiCharacter - 'A');
    }
    if (uiCharacter >= 'a' && uiCharacter <= 'z')
    {
        return static_cast<int>(uiCharacter - 'a' + 26);
    }
    if (uiCharacter >= '0' && uiCharacter <= '9')
    {
        return static_cast<int>(uiCharacter - '0' + 52);
    }
    if (uiCharacter == '+')
    {
        return 62;
    }
    if (uiCharacter == '/')
    {
        return 63;
    }
    return -1;
}

template <typename TChar>
size_t Encode(const void* pData, size_t iCount, TChar* pBuffer, size_t iSize)
{
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    size_t iWritten = 0;
    auto Put = [&](char c)
    {
        if (iWritten < iSize)
        {
            pBuffer[iWritten++] = static_cast<TChar>(c);
            return true;
        }
        return false;
    };
    for (size_t i = 0; i < iCount; i += 3)
    {
        const size_t iLeft = iCount - i;
        // The bytes fill 24 bits, first byte highest, with zeros for bytes past the end. "Man"
        // gives 0x4D616E, so the values 19, 22, 5, 46 and the text "TWFu"; "M" alone gives 19, 16
        // and two fills, "TQ==".
        const uint32_t uiGroup = (static_cast<uint32_t>(p[i]) << 16) |
                                 (iLeft > 1 ? static_cast<uint32_t>(p[i + 1]) << 8 : 0) |
                                 (iLeft > 2 ? static_cast<uint32_t>(p[i + 2]) : 0);
        // The chain stops at the first character without room, so a short buffer can end inside a
        // group; it is then full and takes no terminator.
        if (!Put(BASE64_ALPHABET[(uiGroup >> 18) & 0x3F]) || !Put(BASE64_ALPHABET[(uiGroup >> 12) & 0x3F]) ||
            !Put(iLeft > 1 ? BASE64_ALPHABET[(uiGroup >> 6) & 0x3F] : '=') ||
            !Put(iLeft > 2 ? BASE64_ALPHABET[uiGroup & 0x3F] : '='))
        {
            return iWritten;
        }
    }
    if (iWritten < iSize)
    {
        pBuffer[iWritten] = 0;
    }
    return iWritten;
}

template <typename TChar>
size_t Decode(const TChar* pText, size_t iLength, uint8_t* pBuffer, size_t iSize)
{
    size_t iWritten = 0;
    for (size_t i = 0; i + 4 <= iLength && iWritten < iSize; i += 4)
    {
        // The cast turns a negative char into a huge value, which Base64Value rejects.
        const int iValue0 = Base64Value(static_cast<uint32_t>(pText[i]));
        if (iValue0 < 0)
        {
            break;
        }
        const int iValue1 = Base64Value(static_cast<uint32_t>(pText[i + 1]));
        if (iValue1 < 0)
        {
            continue;
        }
        pBuffer[iWritten++] = static_cast<uint8_t>((iValue0 << 2) | (iValue1 >> 4));
        const int iValue2 = Base64Value(static_cast<uint32_t>(pText[i + 2]));
        // "TQ==" leaves here with one byte, (19 << 2) | (16 >> 4) = 77. A full buffer leaves here
        // too, and the loop condition then ends decoding.
        if (iValue2 < 0 || iWritten >= iSize)
        {
            continue;
        }
        pBuffer[iWritten++] = static_cast<uint8_t>(((iValue1 & 0x0F) << 4) | (iValue2 >> 2));
        const int iValue3 = Base64Value(static_cast<uint32_t>(pText[i + 3]));
        if (iValue3 < 0 || iWritten >= iSize)
        {
            continue;
        }
        pBuffer[iWritten++] = static_cast<uint8_t>(((iValue2 & 0x03) << 6) | iValue3);
    }
    if (iWritten < iSize)
    {
        pBuffer[iWritten] = 0;
    }
    return iWritten;
}

} // namespace

size_t Base64Encode(const void* pData, size_t iCount, char* pBuffer, size_t iSize)
{
    return Encode(pData, iCount, pBuffer, iSize);
}

size_t Base64EncodeW(const void* pData, size_t iCount, wchar_t* pBuffer, size_t iSize)
{
    return Encode(pData, iCount, pBuffer, iSize);
}

void Base64EncodeToString(const void* pData, size_t iCount, std::string& sResult)
{
    // The size is exact: 4 bytes make two groups, 8 characters. The old content goes before pData
    // is read, so pData must not point into sResult.
    sResult.assign(4 * ((iCount + 2) / 3), '\0');
    const size_t iWritten = Encode(pData, iCount, sResult.data(), sResult.size());
    sResult.resize(iWritten);
}

size_t Base64Decode(const char* pText, size_t iLength, uint8_t* pBuffer, size_t iSize)
{
    return Decode(pText, iLength, pBuffer, iSize);
}

size_t Base64DecodeW(const wchar_t* pText, size_t iLength, uint8_t* pBuffer, size_t iSize)
{
    return Decode(pText, iLength, pBuffer, iSize);
}

} // namespace tvx
