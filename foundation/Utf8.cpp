/*
 * Converts between wide text and UTF-8 and checks UTF-8 bytes. The wide-to-UTF-8 functions all
 * step through TakeWideCodePoint and advance by the units it reports, so the measured length and
 * the written bytes agree on joined pairs and replacements. Decoding ends in Utf8ToWideChecked,
 * which repairs bad input and goes on, while IsStrictUtf8 has a loop of its own and refuses at the
 * first fault. Lengths are explicit throughout, so a zero character in the input does not end it.
 */
#include "foundation/Utf8.h"

#include <cstdint>
#include <cstring>

namespace tvx
{

namespace
{

constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

bool IsHighSurrogate(uint32_t uiUnit)
{
    return uiUnit >= 0xD800 && uiUnit <= 0xDBFF;
}
bool IsLowSurrogate(uint32_t uiUnit)
{
    return uiUnit >= 0xDC00 && uiUnit <= 0xDFFF;
}

} // namespace

// Reads pText[0] without a check, so iRemaining must be at least 1. It sets iUnits to 1 or 2, so
// the callers' loops always move on.
char32_t TakeWideCodePoint(const wchar_t* pText, size_t iRemaining, size_t& iUnits)
{
    const uint32_t uiUnit = static_cast<uint32_t>(pText[0]);
    iUnits = 1;
    if (IsHighSurrogate(uiUnit))
    {
        if (iRemaining >= 2 && IsLowSurrogate(static_cast<uint32_t>(pText[1])))
        {
            iUnits = 2;
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            return 0x10000 + ((uiUnit - 0xD800) << 10) + (static_cast<uint32_t>(pText[1]) - 0xDC00);
        }
        // Only the high half is consumed, so the unit after it is read on its own: D800 0041 gives
        // U+FFFD and then "A".
        return REPLACEMENT_CHARACTER;
    }
    if (IsLowSurrogate(uiUnit) || uiUnit > 0x10FFFF)
    {
        return REPLACEMENT_CHARACTER;
    }
    return uiUnit;
}

namespace
{

// The surrogate that a three-byte sequence at p encodes, or 0 when there is none.
char32_t DecodeEncodedSurrogate(const uint8_t* p, size_t iRemaining)
{
    // U+D000 to U+DFFF all have the lead byte 0xED, so no other lead can encode a surrogate.
    if (iRemaining < 3 || p[0] != 0xED || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80)
    {
        return 0;
    }
    // ED A0 80 gives 0xD000 | 0x800 | 0 = 0xD800, the lowest surrogate.
    const char32_t uiCodePoint = 0xD000 | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return uiCodePoint >= 0xD800 ? uiCodePoint : 0;
}

} // namespace

size_t GetUtf8LengthW(const wchar_t* pText, size_t iCount)
{
    size_t iBytes = 0;
    size_t i = 0;
    while (i < iCount)
    {
        size_t iUnits = 0;
        iBytes += GetUtf8SequenceLength(TakeWideCodePoint(pText + i, iCount - i, iUnits));
        i += iUnits;
    }
    return iBytes;
}

size_t WideToUtf8Buffer(const wchar_t* pText, size_t iCount, char* pBuffer, size_t iSize)
{
    if (iSize == 0)
    {
        return 0;
    }
    size_t iWritten = 0;
    size_t i = 0;
    while (i < iCount)
    {
        size_t iUnits = 0;
        const char32_t uiCodePoint = TakeWideCodePoint(pText + i, iCount - i, iUnits);
        // The extra 1 keeps room for the terminator. With iSize 5 and two three-byte characters,
        // the first needs 4 and is written, the second would need 7 and ends the loop. A shorter
        // character further on is not tried, so the result is a prefix of the full text.
        if (iWritten + GetUtf8SequenceLength(uiCodePoint) + 1 > iSize)
        {
            break;
        }
        iWritten += EncodeUtf8Sequence(uiCodePoint, pBuffer + iWritten);
        i += iUnits;
    }
    pBuffer[iWritten] = '\0';
    return iWritten;
}

size_t WideToUtf8(const wchar_t* pText, size_t iCount, std::string& sResult)
{
    sResult.clear();
    // The input is walked twice, first to measure and then to write, so the appends need no
    // reallocation.
    sResult.reserve(GetUtf8LengthW(pText, iCount));
    size_t i = 0;
    while (i < iCount)
    {
        size_t iUnits = 0;
        AppendUtf8(sResult, TakeWideCodePoint(pText + i, iCount - i, iUnits));
        i += iUnits;
    }
    return sResult.size();
}

std::string WideToUtf8(const std::wstring& wsText)
{
    std::string sResult;
    WideToUtf8(wsText.data(), wsText.size(), sResult);
    return sResult;
}

size_t AppendUtf8(std::string& sResult, char32_t uiCodePoint)
{
    // EncodeUtf8Sequence does not check its argument and would write a surrogate as three bytes,
    // so the replacement must come first.
    uiCodePoint = ToEncodableCodePoint(uiCodePoint);
    char Sequence[4];
    const size_t iLength = EncodeUtf8Sequence(uiCodePoint, Sequence);
    sResult.append(Sequence, iLength);
    return iLength;
}

size_t Utf8ToWideChecked(const char* pText, size_t iLength, std::wstring& wsResult, ptrdiff_t* piBadPosition)
{
    wsResult.clear();
    // Never more units than bytes.
    wsResult.reserve(iLength);
    ptrdiff_t iBad = -1;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(pText);
    size_t i = 0;
    while (i < iLength)
    {
        const uint8_t uiLead = p[i];
        if (uiLead < 0x80)
        {
            // ASCII in one stretch.
            size_t iEnd = i + 1;
            while (iEnd < iLength && p[iEnd] < 0x80)
                ++iEnd;
            const size_t iStart = wsResult.size();
            wsResult.resize(iStart + (iEnd - i));
            for (size_t k = i; k < iEnd; ++k)
                wsResult[iStart + (k - i)] = static_cast<wchar_t>(p[k]);
            i = iEnd;
            continue;
        }
        size_t iSequence = 0;
        char32_t uiCodePoint = 0;
        if (uiLead >= 0xC2 && uiLead <= 0xDF)
        {
            iSequence = 2;
            uiCodePoint = uiLead & 0x1F;
        }
        else if (uiLead >= 0xE0 && uiLead <= 0xEF)
        {
            iSequence = 3;
            uiCodePoint = uiLead & 0x0F;
        }
        else if (uiLead >= 0xF0 && uiLead <= 0xF4)
        {
            iSequence = 4;
            uiCodePoint = uiLead & 0x07;
        }
        else
        {
            // A continuation byte out of place, or a lead byte that only overlong or too large
            // sequences use.
            if (iBad < 0)
            {
                iBad = static_cast<ptrdiff_t>(i);
            }
            wsResult.push_back(static_cast<wchar_t>(REPLACEMENT_CHARACTER));
            ++i;
            continue;
        }
        // Zero can stand for "none" because continuation bytes are counted from 1.
        size_t iBadContinuation = 0;
        bool bCutOff = false;
        for (size_t j = 1; j < iSequence; ++j)
        {
            if (i + j >= iLength)
            {
                bCutOff = true;
                break;
            }
            if ((p[i + j] & 0xC0) != 0x80)
            {
                iBadContinuation = j;
                break;
            }
            uiCodePoint = (uiCodePoint << 6) | (p[i + j] & 0x3F);
        }
        // An unfinished last sequence gives no character and does not count as bad: "a" followed
        // by C3 gives "a", with iBad left as it was.
        if (bCutOff)
        {
            break;
        }
        if (iBadContinuation != 0)
        {
            // One Latin-1 byte in a text must not cost the rest of it: the broken sequence becomes
            // one U+FFFD and the byte that broke it starts the next one.
            if (iBad < 0)
            {
                // The position is that of the byte that broke the sequence, not of its lead: C3 41
                // reports offset 1 and gives U+FFFD and "A". The other two faults report the first
                // byte of the sequence.
                iBad = static_cast<ptrdiff_t>(i + iBadContinuation);
            }
            wsResult.push_back(static_cast<wchar_t>(REPLACEMENT_CHARACTER));
            i += iBadContinuation;
            continue;
        }
        // Two-byte sequences need no test, as the lowest accepted lead, C2, already starts at
        // 0x80.
        const bool bOverlong =
            (iSequence == 3 && uiCodePoint < 0x800) || (iSequence == 4 && uiCodePoint < 0x10000);
        // Old peers write a character outside the BMP as its two UTF-16 halves, each encoded in
        // three bytes; such a pair is one character.
        if (!bOverlong && IsHighSurrogate(uiCodePoint))
        {
            // The three bytes at i were checked above, so the subtraction cannot wrap. With fewer
            // than three bytes left the answer is 0, which is no low surrogate.
            const char32_t uiLow = DecodeEncodedSurrogate(p + i + 3, iLength - i - 3);
            if (IsLowSurrogate(uiLow))
            {
                // ED A0 BD ED B8 80 decodes to D83D and DE00 and becomes the single unit 0x1F600,
                // so wchar_t must hold more than 16 bits.
                wsResult.push_back(
                    static_cast<wchar_t>(0x10000 + ((uiCodePoint - 0xD800) << 10) + (uiLow - 0xDC00)));
                i += 6;
                continue;
            }
        }
        // The lead byte alone does not bound the value: F4 90 80 80 gives 0x110000. The whole
        // sequence is replaced by one U+FFFD.
        if (bOverlong || (uiCodePoint >= 0xD800 && uiCodePoint <= 0xDFFF) || uiCodePoint > 0x10FFFF)
        {
            if (iBad < 0)
            {
                iBad = static_cast<ptrdiff_t>(i);
            }
            uiCodePoint = REPLACEMENT_CHARACTER;
        }
        wsResult.push_back(static_cast<wchar_t>(uiCodePoint));
        i += iSequence;
    }
    if (piBadPosition != nullptr)
    {
        *piBadPosition = iBad;
    }
    return wsResult.size();
}

// An empty text is valid and ASCII. Each refusal comes after bAscii was cleared, so a false result
// always leaves it false.
bool IsStrictUtf8(std::string_view Text, bool& bAscii)
{
    bAscii = true;
    const auto* p = reinterpret_cast<const unsigned char*>(Text.data());
    const auto* pEnd = p + Text.size();
    while (p != pEnd)
    {
        const uint32_t uiLead = *p;
        if (uiLead < 0x80)
        {
            // Text is mostly ASCII: eight bytes at a time while no byte has its top bit.
            ++p;
            while (pEnd - p >= 8)
            {
                uint64_t uiWord;
                // memcpy allows the read at any alignment, and the mask tests all eight top bits
                // whatever the byte order.
                std::memcpy(&uiWord, p, sizeof(uiWord));
                if ((uiWord & 0x8080808080808080ull) != 0)
                    break;
                p += 8;
            }
            continue;
        }
        bAscii = false;
        size_t iLength;
        uint32_t uiCode;
        // The smallest value that needs this length; E0 80 80 decodes to 0, which is below 0x800,
        // and is refused as overlong.
        uint32_t uiMinimum;
        if (uiLead >= 0xC2 && uiLead <= 0xDF)
            iLength = 2, uiCode = uiLead & 0x1F, uiMinimum = 0x80;
        else if (uiLead >= 0xE0 && uiLead <= 0xEF)
            iLength = 3, uiCode = uiLead & 0x0F, uiMinimum = 0x800;
        else if (uiLead >= 0xF0 && uiLead <= 0xF4)
            iLength = 4, uiCode = uiLead & 0x07, uiMinimum = 0x10000;
        else
            return false;
        // A sequence cut off by the end is refused here, where Utf8ToWideChecked drops it quietly.
        if (size_t(pEnd - p) < iLength)
            return false;
        for (size_t i = 1; i < iLength; ++i)
        {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            uiCode = (uiCode << 6) | (p[i] & 0x3F);
        }
        if (uiCode < uiMinimum || uiCode > 0x10FFFF || (uiCode >= 0xD800 && uiCode <= 0xDFFF))
            return false;
        p += iLength;
    }
    return true;
}

size_t Utf8ToWide(const char* pText, size_t iLength, std::wstring& wsResult)
{
    return Utf8ToWideChecked(pText, iLength, wsResult, nullptr);
}

std::wstring Utf8ToWide(const std::string& sText)
{
    std::wstring wsResult;
    Utf8ToWideChecked(sText.data(), sText.size(), wsResult, nullptr);
    return wsResult;
}

} // namespace tvx
