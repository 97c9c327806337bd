#include "foundation/XmlValueTree.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "foundation/FileAccess.h"
#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "foundation/Utf8.h"

namespace tvx
{

namespace
{

inline bool IsBlank(uint32_t uiCharacter)
{
    return uiCharacter == ' ' || uiCharacter == '\t' || uiCharacter == '\r' || uiCharacter == '\n';
}

// Characters that end a tag name: '/', '>' and the blanks.
inline bool IsTagNameEnd(uint32_t uiCharacter)
{
    return uiCharacter <= '>' && (uiCharacter == '/' || uiCharacter == '>' || IsBlank(uiCharacter));
}

inline uint32_t CodeOf(wchar_t wcCharacter)
{
    return static_cast<uint32_t>(wcCharacter);
}

inline uint32_t CodeOf(char cCharacter)
{
    return static_cast<unsigned char>(cCharacter);
}

// Decodes one UTF-8 sequence that starts with a byte of 0x80 or more. Accepts 2-, 3- and 4-byte forms;
// refuses stray continuation bytes, overlong forms, values above U+10FFFF and sequences cut short.
// Surrogate halves encoded one by one (as older peers wrote them) pass as single units and are joined
// by the caller. Returns the number of bytes consumed, 0 for invalid input.
size_t DecodeUtf8Sequence(const char* pText, size_t iAvailable, uint32_t& uiCode)
{
    const auto* p = reinterpret_cast<const unsigned char*>(pText);
    const uint32_t uiLead = p[0];
    size_t iLength;
    uint32_t uiMinimum;
    if (uiLead >= 0xC2 && uiLead <= 0xDF)
    {
        iLength = 2;
        uiCode = uiLead & 0x1F;
        uiMinimum = 0x80;
    }
    else if (uiLead >= 0xE0 && uiLead <= 0xEF)
    {
        iLength = 3;
        uiCode = uiLead & 0x0F;
        uiMinimum = 0x800;
    }
    else if (uiLead >= 0xF0 && uiLead <= 0xF4)
    {
        iLength = 4;
        uiCode = uiLead & 0x07;
        uiMinimum = 0x10000;
    }
    else
    {
        return 0;
    }
    if (iAvailable < iLength)
        return 0;
    for (size_t i = 1; i < iLength; ++i)
    {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        uiCode = (uiCode << 6) | (p[i] & 0x3F);
    }
    if (uiCode < uiMinimum || uiCode > 0x10FFFF)
        return 0;
    return iLength;
}

// Copies a run of wide source characters into an arena string in tree form; surrogate halves are joined.
// False when memory ran out.
bool AppendRun(CXmlArena& Arena, SXmlString& Target, const wchar_t* pText, size_t iLength, bool bPacked,
               const wchar_t* = nullptr)
{
    if (iLength == 0)
        return true;
    // At most 4 bytes per unit (3 for a unit below U+10000 or one kept as U+FFFD).
    size_t iBytes = 0;
    for (size_t i = 0; i < iLength; ++i)
    {
        const uint32_t uiCode = CodeOf(pText[i]);
        iBytes += uiCode < 0x80 ? 1 : (uiCode < 0x10000 || uiCode > 0x10FFFF) ? 3 : 4;
    }
    const size_t iCapacity = size_t(Target.m_uiLength) + iBytes;
    if (!(bPacked ? Target.ReservePacked(Arena, iCapacity) : Target.Reserve(Arena, iCapacity)))
        return false;
    size_t iOut = Target.m_uiLength;
    bool bPlain = Target.m_bPlain;
    for (size_t i = 0; i < iLength; ++i)
    {
        const uint32_t uiCode = CodeOf(pText[i]);
        if (uiCode < 0x80)
        {
            Target.m_pData[iOut++] = static_cast<char>(uiCode);
            bPlain = bPlain && XML_PLAIN_ASCII[uiCode];
            continue;
        }
        bPlain = false;
        if (uiCode >= 0xD800 && uiCode <= 0xDFFF)
            Target.m_bSurrogates = true;
        iOut = AppendXmlCodePoint(Target.m_pData, iOut, uiCode);
    }
    Target.m_uiLength = static_cast<uint32_t>(iOut);
    Target.m_bPlain = bPlain;
    return true;
}

#if defined(__SSE2__)
// Marks the bytes of a block that the writer may not copy as they are: below 0x20 (the signed compare
// also marks every byte of 0x80 or more), DEL and " & ' < >.
inline __m128i MarkSpecialBytes(__m128i Bytes)
{
    return _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(Bytes, _mm_set1_epi8(0x20)),
                                                  _mm_cmpeq_epi8(Bytes, _mm_set1_epi8(0x7F))),
                                     _mm_or_si128(_mm_cmpeq_epi8(Bytes, _mm_set1_epi8('"')),
                                                  _mm_cmpeq_epi8(Bytes, _mm_set1_epi8('&')))),
                        _mm_or_si128(_mm_cmpeq_epi8(Bytes, _mm_set1_epi8('\'')),
                                     _mm_or_si128(_mm_cmpeq_epi8(Bytes, _mm_set1_epi8('<')),
                                                  _mm_cmpeq_epi8(Bytes, _mm_set1_epi8('>')))));
}
#endif

// True when one of the eight bytes is one of the given byte.
inline bool HasByte(uint64_t uiWord, uint8_t uiByte)
{
    const uint64_t uiMatched = uiWord ^ (0x0101010101010101ull * uiByte);
    return ((uiMatched - 0x0101010101010101ull) & ~uiMatched & 0x8080808080808080ull) != 0;
}

// True when one of the eight bytes (all below 0x80) is a control character, DEL or " & ' < >: a byte
// the writer cannot copy as it is.
inline bool HasSpecialByte(uint64_t uiWord)
{
    const bool bControl = ((uiWord - 0x2020202020202020ull) & ~uiWord & 0x8080808080808080ull) != 0;
    return bControl || HasByte(uiWord, 0x7F) || HasByte(uiWord, '"') || HasByte(uiWord, '&') ||
           HasByte(uiWord, '\'') || HasByte(uiWord, '<') || HasByte(uiWord, '>');
}

// Copies a run of UTF-8 into an arena string, checking it: the tree form is UTF-8, so valid text is
// copied as it is, and surrogate halves encoded one by one (as older peers wrote them) are joined.
// False for invalid UTF-8 or when memory ran out. pReadableEnd, when given, is the end of the buffer
// around the run: words may be read up to it.
bool AppendRun(CXmlArena& Arena, SXmlString& Target, const char* pText, size_t iLength, bool bPacked,
               const char* pReadableEnd = nullptr)
{
    if (iLength == 0)
        return true;
    // The tree form of UTF-8 is never longer than the UTF-8.
    const size_t iCapacity = size_t(Target.m_uiLength) + iLength;
    if (!(bPacked ? Target.ReservePacked(Arena, iCapacity) : Target.Reserve(Arena, iCapacity)))
        return false;
    char* const pBegin = Target.m_pData;
    char* pOut = pBegin + Target.m_uiLength;
    bool bPlain = Target.m_bPlain;
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen ASCII bytes at a time for the longer texts.
    while (iLength - i >= 16)
    {
        const __m128i Bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pText + i));
        if (_mm_movemask_epi8(Bytes) != 0)
            break;
        if (bPlain)
        {
            // Below 0x20, DEL and " & ' < >: all that the writer cannot copy as it is.
            const __m128i Special = MarkSpecialBytes(Bytes);
            bPlain = _mm_movemask_epi8(Special) == 0;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut), Bytes);
        pOut += 16;
        i += 16;
    }
#endif
    while (i < iLength)
    {
        // Up to eight ASCII bytes at a time; most texts of the engine are ASCII and short. A word that
        // reaches past the run is read only inside the buffer, and its bytes past the run are replaced
        // by a plain letter before they are looked at.
        const size_t iLeft = iLength - i;
        if (std::endian::native == std::endian::little &&
            (iLeft >= 8 || (pReadableEnd != nullptr && pReadableEnd - (pText + i) >= 8)))
        {
            uint64_t uiWord;
            std::memcpy(&uiWord, pText + i, sizeof(uiWord));
            const size_t iTake = iLeft < 8 ? iLeft : 8;
            if (iTake < 8)
            {
                const uint64_t uiKeep = (uint64_t(1) << (iTake * 8)) - 1;
                uiWord = (uiWord & uiKeep) | (0x6161616161616161ull & ~uiKeep);
            }
            if ((uiWord & 0x8080808080808080ull) == 0)
            {
                std::memcpy(pOut, pText + i, iTake);
                pOut += iTake;
                i += iTake;
                bPlain = bPlain && !HasSpecialByte(uiWord);
                continue;
            }
        }
        const uint32_t uiByte = static_cast<unsigned char>(pText[i]);
        if (uiByte < 0x80)
        {
            *pOut++ = static_cast<char>(uiByte);
            bPlain = bPlain && XML_PLAIN_ASCII[uiByte];
            ++i;
            continue;
        }
        bPlain = false;
        uint32_t uiCode = 0;
        const size_t iUsed = DecodeUtf8Sequence(pText + i, iLength - i, uiCode);
        if (iUsed == 0)
        {
            Target.m_uiLength = static_cast<uint32_t>(pOut - pBegin);
            Target.m_bPlain = false;
            return false;
        }
        if (uiCode >= 0xD800 && uiCode <= 0xDFFF)
        {
            Target.m_bSurrogates = true;
            pOut = pBegin + AppendXmlCodePoint(pBegin, size_t(pOut - pBegin), uiCode);
        }
        else
        {
            std::memcpy(pOut, pText + i, iUsed);
            pOut += iUsed;
        }
        i += iUsed;
    }
    Target.m_uiLength = static_cast<uint32_t>(pOut - pBegin);
    Target.m_bPlain = bPlain;
    return true;
}

inline const wchar_t* FindCharacter(const wchar_t* pBegin, const wchar_t* pEnd, wchar_t wcCharacter)
{
    return static_cast<const wchar_t*>(std::wmemchr(pBegin, wcCharacter, size_t(pEnd - pBegin)));
}

inline const char* FindCharacter(const char* pBegin, const char* pEnd, char cCharacter)
{
    return static_cast<const char*>(std::memchr(pBegin, cCharacter, size_t(pEnd - pBegin)));
}

inline int HexDigitValue(uint32_t uiCharacter)
{
    if (uiCharacter >= '0' && uiCharacter <= '9')
        return int(uiCharacter - '0');
    if (uiCharacter >= 'A' && uiCharacter <= 'F')
        return int(uiCharacter - 'A' + 10);
    if (uiCharacter >= 'a' && uiCharacter <= 'f')
        return int(uiCharacter - 'a' + 10);
    return -1;
}

template <typename TChar>
bool MatchesAscii(const TChar* p, const TChar* pEnd, const char* szText)
{
    for (; *szText != 0; ++szText, ++p)
    {
        if (p == pEnd || CodeOf(*p) != static_cast<unsigned char>(*szText))
            return false;
    }
    return true;
}

// Decodes the entity at p (which points at '&'); returns the characters consumed and the character.
// A reference that names no valid character becomes U+FFFF, like one with a bad hex digit.
template <typename TChar>
size_t DecodeXmlEntity(const TChar* p, const TChar* pEnd, uint32_t& uiCode)
{
    const TChar* pAfter = p + 1;
    if (MatchesAscii(pAfter, pEnd, "gt;"))
        return uiCode = '>', 4;
    if (MatchesAscii(pAfter, pEnd, "lt;"))
        return uiCode = '<', 4;
    if (MatchesAscii(pAfter, pEnd, "amp;"))
        return uiCode = '&', 5;
    if (MatchesAscii(pAfter, pEnd, "quot;"))
        return uiCode = '"', 6;
    if (MatchesAscii(pAfter, pEnd, "apos;"))
        return uiCode = '\'', 6;
    if (MatchesAscii(pAfter, pEnd, "null;"))
        return uiCode = 0, 6;
    if (pAfter != pEnd && CodeOf(*pAfter) == '#')
    {
        const TChar* pSemicolon = FindCharacter(pAfter, pEnd, TChar(';'));
        if (pSemicolon != nullptr)
        {
            const TChar* pDigits = pAfter + 1;
            uint64_t uiValue = 0;
            bool bValid = true;
            if (pDigits != pSemicolon && (CodeOf(*pDigits) == 'x' || CodeOf(*pDigits) == 'X'))
            {
                for (const TChar* q = pDigits + 1; q != pSemicolon; ++q)
                {
                    const int iDigit = HexDigitValue(CodeOf(*q));
                    if (iDigit < 0)
                    {
                        bValid = false;
                        break;
                    }
                    if (uiValue <= 0x10FFFF)
                        uiValue = uiValue * 16 + uint64_t(iDigit);
                }
            }
            else
            {
                for (const TChar* q = pDigits; q != pSemicolon && CodeOf(*q) >= '0' && CodeOf(*q) <= '9'; ++q)
                {
                    if (uiValue <= 0x10FFFF)
                        uiValue = uiValue * 10 + (CodeOf(*q) - '0');
                }
            }
            uiCode = (bValid && uiValue <= 0x10FFFF) ? uint32_t(uiValue) : 0xFFFF;
            return size_t(pSemicolon - p) + 1;
        }
    }
    uiCode = '&';
    return 1;
}

// Appends the unescaped form of a text piece or attribute value to Target.
template <typename TChar>
bool UnescapeXmlText(CXmlArena& Arena, SXmlString& Target, const TChar* p, const TChar* pEnd, bool bPacked,
                     const TChar* pReadableEnd)
{
    while (p != pEnd)
    {
        const TChar* pAmpersand = FindCharacter(p, pEnd, TChar('&'));
        const TChar* pRunEnd = pAmpersand != nullptr ? pAmpersand : pEnd;
        if (!AppendRun(Arena, Target, p, size_t(pRunEnd - p), bPacked, pReadableEnd))
            return false;
        if (pAmpersand == nullptr)
            return true;
        uint32_t uiCode = 0;
        p = pAmpersand + DecodeXmlEntity(pAmpersand, pEnd, uiCode);
        if (!Target.AppendCodePoint(Arena, uiCode))
            return false;
    }
    return true;
}

// Makes a blank element in pMemory by copying a blank one: compilers clear a value-initialised element
// with a string instruction whose start-up costs more than the short parse of a whole element.
static_assert(std::is_trivially_copyable_v<SXMLNode>, "elements are made by copying a blank one");
inline SXMLNode* MakeBlankNode(void* pMemory)
{
    static const SXMLNode BLANK_NODE{};
    std::memcpy(pMemory, &BLANK_NODE, sizeof(SXMLNode));
    return static_cast<SXMLNode*>(pMemory);
}

// The padding after a document's own copy: 16-byte loads may start at any byte of the text.
constexpr size_t DOCUMENT_PADDING = 16;

// What a run of a padded document copy holds.
struct SRunScan
{
    bool m_bAscii = true;
    bool m_bPlain = true;
    bool m_bAmpersand = false;
};

#if defined(__SSE2__)
// The first byte in [p, pEnd) that StopMask marks (null when there is none), with Scan describing the
// bytes before it. The bytes after pEnd must be readable up to the next 16-byte step.
template <typename TStopMask>
inline const char* ScanUntil(const char* p, const char* pEnd, TStopMask&& StopMask, SRunScan& Scan)
{
    unsigned uiHigh = 0;
    unsigned uiSpecial = 0;
    unsigned uiAmpersand = 0;
    const char* pFound = nullptr;
    for (; p < pEnd; p += 16)
    {
        const __m128i Bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned uiStop = unsigned(_mm_movemask_epi8(StopMask(Bytes)));
        unsigned uiValid = pEnd - p >= 16 ? 0xFFFFu : (1u << (pEnd - p)) - 1;
        if (uiStop != 0)
            uiValid &= (uiStop & (~uiStop + 1)) - 1; // the bytes before the first stop
        const __m128i Ampersand = _mm_cmpeq_epi8(Bytes, _mm_set1_epi8('&'));
        const __m128i Special = MarkSpecialBytes(Bytes);
        uiHigh |= unsigned(_mm_movemask_epi8(Bytes)) & uiValid;
        uiSpecial |= unsigned(_mm_movemask_epi8(Special)) & uiValid;
        uiAmpersand |= unsigned(_mm_movemask_epi8(Ampersand)) & uiValid;
        if (uiStop != 0)
        {
            const char* pStop = p + std::countr_zero(uiStop);
            pFound = pStop < pEnd ? pStop : nullptr;
            break;
        }
    }
    Scan.m_bAscii = uiHigh == 0;
    Scan.m_bPlain = uiSpecial == 0;
    Scan.m_bAmpersand = uiAmpersand != 0;
    return pFound;
}

// The first byte from p on that ExtraMask marks or that is not plain ASCII (MarkSpecialBytes), found
// 16 bytes at a time; null when it lies at or beyond pEnd. Most runs of a document end at their stop
// character with nothing special before it, which this finds with one mask per block.
template <typename TExtraMask>
inline const char* FindFirstSpecial(const char* p, const char* pEnd, TExtraMask&& ExtraMask)
{
    for (; p < pEnd; p += 16)
    {
        const __m128i Bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned uiMarked =
            unsigned(_mm_movemask_epi8(_mm_or_si128(MarkSpecialBytes(Bytes), ExtraMask(Bytes))));
        if (uiMarked != 0)
        {
            const char* pFound = p + std::countr_zero(uiMarked);
            return pFound < pEnd ? pFound : nullptr;
        }
    }
    return nullptr;
}

inline __m128i MarkBlanks(__m128i Bytes)
{
    return _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(Bytes, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(Bytes, _mm_set1_epi8('\t'))),
        _mm_or_si128(_mm_cmpeq_epi8(Bytes, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(Bytes, _mm_set1_epi8('\n'))));
}
#endif

// The first cStop in [p, pEnd) (null when there is none), with
// Scan describing the bytes before it.
inline const char* ScanToByte(const char* p, const char* pEnd, char cStop, SRunScan& Scan)
{
#if defined(__SSE2__)
    const __m128i Stop = _mm_set1_epi8(cStop);
    const char* pFirst =
        FindFirstSpecial(p, pEnd, [Stop](__m128i Bytes) { return _mm_cmpeq_epi8(Bytes, Stop); });
    if (pFirst != nullptr && *pFirst == cStop)
    {
        Scan = SRunScan();
        return pFirst;
    }
    return ScanUntil(
        p, pEnd, [Stop](__m128i Bytes) { return _mm_cmpeq_epi8(Bytes, Stop); }, Scan);
#else
    const char* pFound = FindCharacter(p, pEnd, cStop);
    for (const char* q = p; q != (pFound != nullptr ? pFound : pEnd); ++q)
    {
        const uint32_t uiByte = CodeOf(*q);
        Scan.m_bAscii = Scan.m_bAscii && uiByte < 0x80;
        Scan.m_bPlain = Scan.m_bPlain && uiByte < 0x80 && XML_PLAIN_ASCII[uiByte];
        Scan.m_bAmpersand = Scan.m_bAmpersand || uiByte == '&';
    }
    return pFound;
#endif
}

// The end of a name in [p, pEnd): the first blank, '/' or '>' (a tag's name) or the first blank or '='
// (an attribute's name); pEnd when there is none. Scan describes the name.
template <bool bTagName>
inline const char* ScanName(const char* p, const char* pEnd, SRunScan& Scan)
{
#if defined(__SSE2__)
    // The other blanks are control characters, which MarkSpecialBytes marks already.
    const char* pFirst =
        FindFirstSpecial(p, pEnd,
                         [](__m128i Bytes)
                         {
                             return _mm_or_si128(_mm_cmpeq_epi8(Bytes, _mm_set1_epi8(' ')),
                                                 _mm_cmpeq_epi8(Bytes, _mm_set1_epi8(bTagName ? '/' : '=')));
                         });
    if (pFirst != nullptr)
    {
        const uint32_t uiFirst = CodeOf(*pFirst);
        if (IsBlank(uiFirst) || (bTagName ? (uiFirst == '/' || uiFirst == '>') : uiFirst == '='))
        {
            Scan = SRunScan();
            return pFirst;
        }
    }
    const char* pFound = ScanUntil(
        p, pEnd,
        [](__m128i Bytes)
        {
            const __m128i Blanks = MarkBlanks(Bytes);
            if constexpr (bTagName)
                return _mm_or_si128(Blanks, _mm_or_si128(_mm_cmpeq_epi8(Bytes, _mm_set1_epi8('/')),
                                                         _mm_cmpeq_epi8(Bytes, _mm_set1_epi8('>'))));
            else
                return _mm_or_si128(Blanks, _mm_cmpeq_epi8(Bytes, _mm_set1_epi8('=')));
        },
        Scan);
    return pFound != nullptr ? pFound : pEnd;
#else
    for (; p != pEnd; ++p)
    {
        const uint32_t uiCode = CodeOf(*p);
        if (IsBlank(uiCode) || (bTagName ? (uiCode == '/' || uiCode == '>') : uiCode == '='))
            break;
        Scan.m_bAscii = Scan.m_bAscii && uiCode < 0x80;
        Scan.m_bPlain = Scan.m_bPlain && uiCode < 0x80 && XML_PLAIN_ASCII[uiCode];
    }
    return p;
#endif
}

// Whether the iLength bytes at p and q are equal, for the short names of end tags without a library
// call.
inline bool SameBytes(const char* p, const char* q, size_t iLength)
{
    if (iLength >= 8 && iLength <= 16)
    {
        uint64_t a1, a2, b1, b2;
        std::memcpy(&a1, p, 8);
        std::memcpy(&b1, q, 8);
        std::memcpy(&a2, p + iLength - 8, 8);
        std::memcpy(&b2, q + iLength - 8, 8);
        return ((a1 ^ b1) | (a2 ^ b2)) == 0;
    }
    if (iLength < 8)
    {
        for (size_t i = 0; i < iLength; ++i)
        {
            if (p[i] != q[i])
                return false;
        }
        return true;
    }
    return std::memcmp(p, q, iLength) == 0;
}

// True for UTF-8 that the tree keeps as it is: no surrogate halves, nothing invalid.
bool IsTreeReadyUtf8(const char* p, size_t iLength)
{
    size_t i = 0;
    while (i < iLength)
    {
        if (CodeOf(p[i]) < 0x80)
        {
            ++i;
            continue;
        }
        uint32_t uiCode = 0;
        const size_t iUsed = DecodeUtf8Sequence(p + i, iLength - i, uiCode);
        if (iUsed == 0 || (uiCode >= 0xD800 && uiCode <= 0xDFFF))
            return false;
        i += iUsed;
    }
    return true;
}

} // namespace

// The parser of one text into the elements of a tree; see the header for what it accepts.
template <typename TChar>
class CXmlParser
{
public:
    // bPacked: strings get exactly sized buffers that live as long as the arena; for a whole document,
    // which is parsed into an arena of its own.
    // bInPlace (UTF-8 only): the text is the tree's own copy, followed by DOCUMENT_PADDING readable
    // bytes, and lives as long as the arena; strings that need no change point into it.
    CXmlParser(CXMLValueTree& Tree, const TChar* pText, size_t iLength, bool bPacked, bool bInPlace = false)
        : m_Tree(Tree)
        , m_Arena(Tree.GetArena())
        , m_pCursor(pText)
        , m_pEnd(pText + iLength)
        , m_bPacked(bPacked)
        , m_bInPlace(bInPlace)
    {
    }
    ~CXmlParser()
    {
        if (m_pPending != nullptr)
            m_Arena.Free(m_pPending, m_iPendingCapacity * sizeof(SXmlAttribute));
    }
    CXmlParser(const CXmlParser&) = delete;
    CXmlParser& operator=(const CXmlParser&) = delete;

    // The new root on success; null on failure, with everything built destroyed.
    SXMLNode* Parse()
    {
        if (ParseAll())
            return m_pNewRoot;
        if (m_pNewRoot != nullptr)
            m_Tree.FreeSubtree(m_pNewRoot);
        return nullptr;
    }

    // Parses an attribute list at the cursor into pNode; the cursor is left on the stop character. The
    // pairs are collected first and then sorted and merged once, so that a tag with many attributes
    // costs n log n and not n squared; of a repeated name the first value stays. When the list fails,
    // the whole pairs read before it stay.
    bool ParseAttributes(SXMLNode* pNode, uint32_t uiExtraStop)
    {
        m_iPendingCount = 0;
        const bool bParsed = CollectAttributes(uiExtraStop);
        SortPending();
        const bool bMerged = pNode->m_pAttributes == nullptr
                                 ? AdoptPending(pNode)
                                 : pNode->MergeAttributes(m_pPending, static_cast<uint32_t>(m_iPendingCount));
        m_iPendingCount = 0;
        return bParsed && bMerged;
    }

private:
    // A string of the document: in place when it can be, otherwise copied (and with bUnescape unescaped).
    bool TakeRun(SXmlString& Target, const TChar* p, const TChar* pEnd, bool bUnescape,
                 const SRunScan* pScan = nullptr)
    {
        if constexpr (sizeof(TChar) == 1)
        {
            if (m_bInPlace && pScan != nullptr && Target.m_pData == nullptr)
            {
                size_t iLength = size_t(pEnd - p);
                const SRunScan& Scan = *pScan;
                if (Scan.m_bAscii || IsTreeReadyUtf8(p, iLength))
                {
                    if (iLength == 0)
                        return true;
                    // The copy is the parser's own: entities are replaced where they stand.
                    char* pData = const_cast<char*>(p);
                    if (bUnescape && Scan.m_bAmpersand)
                        UnescapeInPlace(Target, pData, iLength);
                    else
                        Target.m_bPlain = Scan.m_bPlain;
                    Target.m_pData = pData;
                    Target.m_uiLength = static_cast<uint32_t>(iLength);
                    Target.m_uiCapacity = static_cast<uint32_t>(iLength);
                    Target.m_bPacked = true;
                    return true;
                }
            }
        }
        if (bUnescape)
            return UnescapeXmlText(m_Arena, Target, p, pEnd, m_bPacked, m_pEnd);
        return AppendRun(m_Arena, Target, p, size_t(pEnd - p), m_bPacked, m_pEnd);
    }

    // Unescapes the iLength bytes at pData (valid UTF-8 without surrogate halves) where they are, which
    // the result never outgrows, and sets the string's flags; iLength becomes the result's length.
    static void UnescapeInPlace(SXmlString& Target, char* pData, size_t& iLength)
    {
        const char* q = pData;
        const char* const pEnd = pData + iLength;
        size_t iOut = 0;
        while (q != pEnd)
        {
            const char* pAmpersand = FindCharacter(q, pEnd, '&');
            const char* pRunEnd = pAmpersand != nullptr ? pAmpersand : pEnd;
            if (pRunEnd != q)
            {
                std::memmove(pData + iOut, q, size_t(pRunEnd - q));
                iOut += size_t(pRunEnd - q);
            }
            if (pAmpersand == nullptr)
                break;
            uint32_t uiCode = 0;
            q = pAmpersand + DecodeXmlEntity(pAmpersand, pEnd, uiCode);
            if (uiCode >= 0xD800 && uiCode <= 0xDFFF)
                Target.m_bSurrogates = true;
            iOut = AppendXmlCodePoint(pData, iOut, uiCode);
        }
        bool bPlain = true;
        for (size_t i = 0; i < iOut && bPlain; ++i)
            bPlain = CodeOf(pData[i]) < 0x80 && XML_PLAIN_ASCII[CodeOf(pData[i])];
        Target.m_bPlain = bPlain;
        iLength = iOut;
    }

    // The first Wanted from p on, and in place also what the bytes before it hold (pScan set to Scan).
    const TChar* FindAndScan(const TChar* p, TChar Wanted, SRunScan& Scan, const SRunScan*& pScan) const
    {
        if constexpr (sizeof(TChar) == 1)
        {
            if (m_bInPlace)
            {
                pScan = &Scan;
                return ScanToByte(p, m_pEnd, Wanted, Scan);
            }
        }
        pScan = nullptr;
        return FindCharacter(p, m_pEnd, Wanted);
    }

    bool CollectAttributes(uint32_t uiExtraStop)
    {
        for (;;)
        {
            SkipBlanks();
            if (m_pCursor == m_pEnd)
                return false;
            const uint32_t uiCharacter = CodeOf(*m_pCursor);
            if (uiCharacter == '/' || uiCharacter == '>' || (uiExtraStop != 0 && uiCharacter == uiExtraStop))
                return true;
            const TChar* pNameStart = m_pCursor;
            const TChar* pNameEnd = pNameStart;
            const TChar* const pEnd = m_pEnd;
            // What the name holds is seen on the way, for a name that stays in place.
            SRunScan NameScan;
            if constexpr (sizeof(TChar) == 1)
            {
                if (m_bInPlace)
                    pNameEnd = ScanName<false>(pNameStart, pEnd, NameScan);
            }
            for (; pNameEnd != pEnd; ++pNameEnd)
            {
                const uint32_t uiCode = CodeOf(*pNameEnd);
                if (uiCode <= '=' && (uiCode == '=' || IsBlank(uiCode)))
                    break;
                NameScan.m_bAscii = NameScan.m_bAscii && uiCode < 0x80;
                NameScan.m_bPlain = NameScan.m_bPlain && uiCode < 0x80 && XML_PLAIN_ASCII[uiCode];
            }
            m_pCursor = pNameEnd;
            if (pNameEnd == pEnd)
                return false;
            SkipBlanks();
            if (m_pCursor == m_pEnd || CodeOf(*m_pCursor) != '=')
                return false;
            ++m_pCursor;
            SkipBlanks();
            if (m_pCursor == m_pEnd || (CodeOf(*m_pCursor) != '"' && CodeOf(*m_pCursor) != '\''))
                return false;
            const TChar Quote = *m_pCursor++;
            SRunScan ValueScan;
            const SRunScan* pValueScan = nullptr;
            const TChar* pValueEnd = FindAndScan(m_pCursor, Quote, ValueScan, pValueScan);
            if (pValueEnd == nullptr)
                return false;
            if (m_iPendingCount >= SXMLNode::MAX_ATTRIBUTE_COUNT || !MakeRoomForPending())
                return false;
            SXmlAttribute& Attribute = *new (m_pPending + m_iPendingCount) SXmlAttribute();
            ++m_iPendingCount;
            if (!TakeRun(Attribute.m_Name, pNameStart, pNameEnd, false, &NameScan) ||
                !TakeRun(Attribute.m_Value, m_pCursor, pValueEnd, true, pValueScan))
            {
                Attribute.m_Name.Release(m_Arena);
                Attribute.m_Value.Release(m_Arena);
                --m_iPendingCount;
                return false;
            }
            m_pCursor = pValueEnd + 1;
        }
    }

    // Sorts the collected pairs by name, keeping the first of equal names and releasing the others.
    void SortPending()
    {
        const auto Less = [](const SXmlAttribute& First, const SXmlAttribute& Second)
        { return CompareUtf16Ordinal(First.m_Name.View(), Second.m_Name.View()) < 0; };
        // Most tags list their attributes in order already, as the writer puts them.
        SXmlAttribute* const pPending = m_pPending;
        const size_t iCount = m_iPendingCount;
        size_t iOrdered = 1;
        while (iOrdered < iCount && CompareUtf16Ordinal(pPending[iOrdered - 1].m_Name.View(),
                                                        pPending[iOrdered].m_Name.View()) < 0)
            ++iOrdered;
        if (iOrdered >= iCount)
            return;
        std::stable_sort(pPending, pPending + iCount, Less);
        size_t iKept = 0;
        for (size_t i = 0; i < iCount; ++i)
        {
            if (iKept != 0 && pPending[iKept - 1].m_Name.View() == pPending[i].m_Name.View())
            {
                pPending[i].m_Name.Release(m_Arena);
                pPending[i].m_Value.Release(m_Arena);
                continue;
            }
            pPending[iKept++] = pPending[i];
        }
        m_iPendingCount = iKept;
    }

    // The sorted pending attributes become the table of an element that has none, as every element the
    // parser makes, where they stand: the next tag's attributes go to a new block.
    bool AdoptPending(SXMLNode* pNode)
    {
        if (m_iPendingCount == 0)
            return true;
        pNode->m_pAttributes = m_pPending;
        pNode->m_uiAttributeCount = static_cast<uint32_t>(m_iPendingCount);
        pNode->m_uiAttributeCapacity = static_cast<uint32_t>(m_iPendingCapacity);
        m_pPending = nullptr;
        m_iPendingCapacity = 0;
        return true;
    }

    // Room for one more pending attribute in the arena block, which is sized to fill its size class so
    // that an element's table wastes nothing more than one allocated for it would. False when memory ran
    // out.
    bool MakeRoomForPending()
    {
        if (m_iPendingCount < m_iPendingCapacity)
            return true;
        const size_t iWanted = m_iPendingCapacity == 0 ? 1 : m_iPendingCapacity * 2;
        const size_t iCapacity =
            CXmlArena::GetBlockSize(iWanted * sizeof(SXmlAttribute)) / sizeof(SXmlAttribute);
        auto* pBlock = static_cast<SXmlAttribute*>(m_Arena.Allocate(iCapacity * sizeof(SXmlAttribute)));
        if (pBlock == nullptr)
            return false;
        for (size_t i = 0; i < m_iPendingCount; ++i)
            pBlock[i] = m_pPending[i];
        if (m_pPending != nullptr)
            m_Arena.Free(m_pPending, m_iPendingCapacity * sizeof(SXmlAttribute));
        m_pPending = pBlock;
        m_iPendingCapacity = iCapacity;
        return true;
    }

    void SkipBlanks()
    {
        const TChar* pCursor = m_pCursor;
        const TChar* const pEnd = m_pEnd;
        while (pCursor != pEnd && IsBlank(CodeOf(*pCursor)))
            ++pCursor;
        m_pCursor = pCursor;
    }

    bool NameEquals(const TChar* pName, size_t iLength, std::string_view Expected)
    {
        if constexpr (sizeof(TChar) == 1)
        {
            if (iLength == Expected.size() && SameBytes(pName, Expected.data(), iLength))
                return true;
        }
        else
        {
            if (iLength == Expected.size())
            {
                size_t i = 0;
                while (i < iLength && CodeOf(pName[i]) < 0x80 && CodeOf(pName[i]) == CodeOf(Expected[i]))
                    ++i;
                if (i == iLength)
                    return true;
            }
        }
        // Other spellings of the same characters (joined surrogate halves, wide text) compare in tree form.
        SXmlString Scratch;
        const bool bEqual = AppendRun(m_Arena, Scratch, pName, iLength, false) && Scratch.View() == Expected;
        Scratch.Release(m_Arena);
        return bEqual;
    }

    bool ParseAll()
    {
        for (;;)
        {
            SkipBlanks();
            if (m_pCursor == m_pEnd)
                return m_pNewRoot != nullptr && m_pCurrent == nullptr;
            if (CodeOf(*m_pCursor) != '<')
            {
                if (m_pCurrent == nullptr)
                    return false;
                SRunScan TextScan;
                const SRunScan* pTextScan = nullptr;
                const TChar* pLess = FindAndScan(m_pCursor, TChar('<'), TextScan, pTextScan);
                if (pLess == nullptr)
                    return false;
                if (!TakeRun(m_pCurrent->m_Text, m_pCursor, pLess, true, pTextScan))
                    return false;
                m_pCursor = pLess;
                continue;
            }
            const TChar* pTagStart = m_pCursor + 1;
            const bool bEndTag = pTagStart != m_pEnd && CodeOf(*pTagStart) == '/';
            const TChar* pNameStart = bEndTag ? pTagStart + 1 : pTagStart;
            if constexpr (sizeof(TChar) == 1)
            {
                // The end tag of the open element, spelled as its name is kept, needs no scan: the name
                // holds none of the characters that end one.
                if (bEndTag && m_pCurrent != nullptr)
                {
                    const std::string_view Expected = m_pCurrent->m_Name.View();
                    const size_t iLength = Expected.size();
                    if (iLength != 0 && size_t(m_pEnd - pNameStart) > iLength && pNameStart[iLength] == '>' &&
                        SameBytes(pNameStart, Expected.data(), iLength))
                    {
                        m_pCursor = pNameStart + iLength + 1;
                        m_pCurrent = m_pCurrent->m_pParent;
                        --m_iDepth;
                        continue;
                    }
                }
            }
            const TChar* pNameEnd = pNameStart;
            SRunScan NameScan;
            if constexpr (sizeof(TChar) == 1)
            {
                if (m_bInPlace)
                    pNameEnd = ScanName<true>(pNameStart, m_pEnd, NameScan);
            }
            for (; pNameEnd < m_pEnd; ++pNameEnd)
            {
                const uint32_t uiCode = CodeOf(*pNameEnd);
                if (IsTagNameEnd(uiCode))
                    break;
                NameScan.m_bAscii = NameScan.m_bAscii && uiCode < 0x80;
                NameScan.m_bPlain = NameScan.m_bPlain && uiCode < 0x80 && XML_PLAIN_ASCII[uiCode];
            }
            if (pNameEnd >= m_pEnd || pNameEnd == pNameStart)
                return false;
            m_pCursor = pNameEnd;
            if (!bEndTag && CodeOf(*pNameStart) == '?')
            {
                if (!ParseProcessingInstruction())
                    return false;
                continue;
            }
            if (bEndTag)
            {
                if (m_pCurrent == nullptr || CodeOf(*m_pCursor) != '>' ||
                    !NameEquals(pNameStart, size_t(pNameEnd - pNameStart), m_pCurrent->m_Name.View()))
                    return false;
                ++m_pCursor;
                m_pCurrent = m_pCurrent->m_pParent;
                --m_iDepth;
                continue;
            }
            if (!ParseStartTag(pNameStart, pNameEnd, NameScan))
                return false;
        }
    }

    bool ParseProcessingInstruction()
    {
        // The attributes are checked and dropped; only the fact that a declaration was there is kept.
        SXMLNode Scratch;
        Scratch.m_pTree = &m_Tree;
        const bool bParsed = ParseAttributes(&Scratch, '?');
        for (uint32_t i = 0; i < Scratch.m_uiAttributeCount; ++i)
        {
            Scratch.m_pAttributes[i].m_Name.Release(m_Arena);
            Scratch.m_pAttributes[i].m_Value.Release(m_Arena);
        }
        if (Scratch.m_pAttributes != nullptr)
            m_Arena.Free(Scratch.m_pAttributes, Scratch.m_uiAttributeCapacity * sizeof(SXmlAttribute));
        if (!bParsed)
            return false;
        m_Tree.m_bDeclaration = true;
        if (m_pEnd - m_pCursor < 2 || CodeOf(m_pCursor[0]) != '?' || CodeOf(m_pCursor[1]) != '>')
            return false;
        m_pCursor += 2;
        return true;
    }

    bool ParseStartTag(const TChar* pNameStart, const TChar* pNameEnd, const SRunScan& NameScan)
    {
        if (m_pCurrent == nullptr && m_pNewRoot != nullptr)
            return false;
        if (m_iDepth >= MAX_XML_NESTING_DEPTH)
            return false;
        void* pMemory = m_Arena.Allocate(sizeof(SXMLNode));
        if (pMemory == nullptr)
            return false;
        SXMLNode* pNode = MakeBlankNode(pMemory);
        pNode->m_pTree = &m_Tree;
        pNode->m_pParent = m_pCurrent;
        if (m_pCurrent == nullptr)
        {
            m_pNewRoot = pNode;
        }
        else
        {
            pNode->m_pPreviousSibling = m_pCurrent->m_pLastChild;
            if (m_pCurrent->m_pLastChild != nullptr)
                m_pCurrent->m_pLastChild->m_pNextSibling = pNode;
            else
                m_pCurrent->m_pFirstChild = pNode;
            m_pCurrent->m_pLastChild = pNode;
        }
        if (!TakeRun(pNode->m_Name, pNameStart, pNameEnd, false, &NameScan))
            return false;
        if (!ParseAttributes(pNode, 0))
            return false;
        if (CodeOf(*m_pCursor) == '/')
        {
            if (m_pEnd - m_pCursor < 2 || CodeOf(m_pCursor[1]) != '>')
                return false;
            m_pCursor += 2;
            return true;
        }
        if (CodeOf(*m_pCursor) != '>')
            return false;
        ++m_pCursor;
        m_pCurrent = pNode;
        ++m_iDepth;
        return true;
    }

    CXMLValueTree& m_Tree;
    CXmlArena& m_Arena;
    const TChar* m_pCursor;
    const TChar* m_pEnd;
    SXMLNode* m_pCurrent = nullptr;
    SXMLNode* m_pNewRoot = nullptr;
    int m_iDepth = 0;
    bool m_bPacked;
    bool m_bInPlace;
    // The attributes of the tag being read, in a block of the arena that becomes the new element's table
    // (so they are not copied again); null until a tag has attributes and after a table took it. Entries
    // beyond the count are not initialised.
    SXmlAttribute* m_pPending = nullptr;
    size_t m_iPendingCount = 0;
    size_t m_iPendingCapacity = 0;
};

namespace
{

// Output policies of the writer: characters counted or stored, as wide text or as UTF-8. Runs are
// tree-form text without characters to escape; bSurrogates tells that a run may hold a lone surrogate
// half.
struct SWideCounter
{
    size_t m_iCount = 0;
    void Ascii(const char*, size_t iLength) { m_iCount += iLength; }
    void Run(std::string_view Text, bool)
    {
        // One unit per character: every byte that does not continue a sequence.
        for (const char cByte : Text)
            m_iCount += (static_cast<unsigned char>(cByte) & 0xC0) != 0x80;
    }
    void PlainRun(std::string_view Text) { m_iCount += Text.size(); }
};

struct SWideWriter
{
    wchar_t* m_pOut;
    void Ascii(const char* szText, size_t iLength)
    {
        for (size_t i = 0; i < iLength; ++i)
            *m_pOut++ = static_cast<wchar_t>(static_cast<unsigned char>(szText[i]));
    }
    void Run(std::string_view Text, bool)
    {
        size_t i = 0;
        while (i < Text.size())
        {
            size_t iBytes = 1;
            *m_pOut++ = static_cast<wchar_t>(DecodeXmlCharacter(Text.data() + i, Text.size() - i, iBytes));
            i += iBytes;
        }
    }
    void PlainRun(std::string_view Text) { Ascii(Text.data(), Text.size()); }
};

struct SUtf8Counter
{
    size_t m_iCount = 0;
    void Ascii(const char*, size_t iLength) { m_iCount += iLength; }
    // A lone surrogate half is written as U+FFFD, which takes as many bytes.
    void Run(std::string_view Text, bool) { m_iCount += Text.size(); }
    void PlainRun(std::string_view Text) { m_iCount += Text.size(); }
};

// Copies iLength bytes, at least one word's and at most two words' worth, by two words that may
// overlap.
template <typename TWord>
inline void CopyTwoWords(char* pOut, const char* pIn, size_t iLength)
{
    TWord First;
    TWord Last;
    std::memcpy(&First, pIn, sizeof(TWord));
    std::memcpy(&Last, pIn + iLength - sizeof(TWord), sizeof(TWord));
    std::memcpy(pOut, &First, sizeof(TWord));
    std::memcpy(pOut + iLength - sizeof(TWord), &Last, sizeof(TWord));
}

// Copies the short pieces a document is made of without a library call, reading and writing nothing
// outside the given bytes.
inline void CopyPiece(char* pOut, const char* pIn, size_t iLength)
{
    if (iLength > 16)
        std::memcpy(pOut, pIn, iLength);
    else if (iLength >= 8)
        CopyTwoWords<uint64_t>(pOut, pIn, iLength);
    else if (iLength >= 4)
        CopyTwoWords<uint32_t>(pOut, pIn, iLength);
    else
    {
        for (size_t i = 0; i < iLength; ++i)
            pOut[i] = pIn[i];
    }
}

struct SUtf8Writer
{
    char* m_pOut;
    void Ascii(const char* szText, size_t iLength)
    {
        CopyPiece(m_pOut, szText, iLength);
        m_pOut += iLength;
    }
    void Run(std::string_view Text, bool bSurrogates)
    {
        if (Text.empty())
            return;
        CopyPiece(m_pOut, Text.data(), Text.size());
        if (bSurrogates)
        {
            // A lone half has no UTF-8 form.
            for (size_t i = 0; i + 2 < Text.size(); ++i)
            {
                if (static_cast<unsigned char>(Text[i]) == 0xED &&
                    static_cast<unsigned char>(Text[i + 1]) >= 0xA0)
                {
                    m_pOut[i] = '\xEF';
                    m_pOut[i + 1] = '\xBF';
                    m_pOut[i + 2] = '\xBD';
                    i += 2;
                }
            }
        }
        m_pOut += Text.size();
    }
    void PlainRun(std::string_view Text) { Ascii(Text.data(), Text.size()); }
};

const char XML_DECLARATION[] = "<?xml version='1.0' encoding='UTF-8'?>";

inline const char* GetEntity(uint32_t uiCharacter, size_t& iLength)
{
    switch (uiCharacter)
    {
        case 0:
            return iLength = 6, "&null;";
        case '"':
            return iLength = 6, "&quot;";
        case '&':
            return iLength = 5, "&amp;";
        case '\'':
            return iLength = 6, "&apos;";
        case '<':
            return iLength = 4, "&lt;";
        case '>':
            return iLength = 4, "&gt;";
        default:
            return nullptr;
    }
}

// Where a value goes decides what must be written as a reference so that every XML parser reads the
// same characters back: in attributes a parser turns TAB, CR and LF into blanks, in text it turns CR
// into LF, and our own parser drops the blanks that begin a text piece. Control characters have no
// literal form. evpEntitiesOnly is the plain form of the page builders: the six characters only.
enum EValuePlace
{
    evpEntitiesOnly,
    evpAttribute,
    evpText,
};

// "&#N;" for a character that cannot stand as it is.
template <typename TSink>
void WriteReference(TSink& Sink, uint32_t uiCode)
{
    char szReference[16];
    size_t iLength = 0;
    char szDigits[12];
    size_t iDigits = 0;
    do
    {
        szDigits[iDigits++] = static_cast<char>('0' + uiCode % 10);
        uiCode /= 10;
    } while (uiCode != 0);
    szReference[iLength++] = '&';
    szReference[iLength++] = '#';
    while (iDigits != 0)
        szReference[iLength++] = szDigits[--iDigits];
    szReference[iLength++] = ';';
    Sink.Ascii(szReference, iLength);
}

template <typename TSink>
void WriteEscaped(TSink& Sink, std::string_view Text, EValuePlace evpPlace, bool bSurrogates)
{
    const char* p = Text.data();
    const char* pEnd = p + Text.size();
    if (evpPlace == evpText)
    {
        for (; p != pEnd && IsBlank(CodeOf(*p)); ++p)
            WriteReference(Sink, CodeOf(*p));
    }
    const char* pRun = p;
    for (; p != pEnd; ++p)
    {
#if defined(__SSE2__)
        // Sixteen bytes at a time past what cannot need a reference: printable ASCII but " & ' < >.
        while (pEnd - p >= 16)
        {
            const __m128i Bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i Maybe = MarkSpecialBytes(Bytes);
            const unsigned uiMask = unsigned(_mm_movemask_epi8(Maybe));
            if (uiMask != 0)
            {
                p += std::countr_zero(uiMask);
                break;
            }
            p += 16;
        }
        if (p == pEnd)
            break;
#endif
        const uint32_t uiCode = CodeOf(*p);
        // Every special character is below '?', DEL or a C1 control (C2 80 to C2 9F); one or two
        // compares pass most text.
        if (uiCode > '>' && uiCode < 0x7F)
            continue;
        if (uiCode >= 0x80)
        {
            if (uiCode != 0xC2 || evpPlace == evpEntitiesOnly || pEnd - p < 2 || CodeOf(p[1]) >= 0xA0)
                continue;
            Sink.Run(std::string_view(pRun, size_t(p - pRun)), bSurrogates);
            WriteReference(Sink, 0x80 + (CodeOf(p[1]) & 0x3F));
            ++p;
            pRun = p + 1;
            continue;
        }
        size_t iLength = 0;
        const char* szEntity = GetEntity(uiCode, iLength);
        if (szEntity == nullptr)
        {
            if (evpPlace == evpEntitiesOnly || (uiCode >= 0x20 && uiCode < 0x7F))
                continue;
            if (evpPlace == evpText && (uiCode == '\t' || uiCode == '\n'))
                continue;
        }
        Sink.Run(std::string_view(pRun, size_t(p - pRun)), bSurrogates);
        if (szEntity != nullptr)
            Sink.Ascii(szEntity, iLength);
        else
            WriteReference(Sink, uiCode);
        pRun = p + 1;
    }
    Sink.Run(std::string_view(pRun, size_t(pEnd - pRun)), bSurrogates);
}

template <typename TSink>
void WriteEscaped(TSink& Sink, const SXmlString& Text, EValuePlace evpPlace)
{
    // A plain string needs nothing but a leading blank of a text.
    if (Text.m_bPlain && (evpPlace != evpText || Text.IsEmpty() || Text.m_pData[0] != ' '))
        Sink.PlainRun(Text.View());
    else
        WriteEscaped(Sink, Text.View(), evpPlace, Text.m_bSurrogates);
}

// Names are written as they are.
template <typename TSink>
void WriteName(TSink& Sink, const SXmlString& Name)
{
    if (Name.m_bPlain)
        Sink.PlainRun(Name.View());
    else
        Sink.Run(Name.View(), Name.m_bSurrogates);
}

template <typename TView>
TView GetLocalName(TView Name)
{
    const size_t iColon = Name.rfind(':');
    return iColon == TView::npos ? Name : Name.substr(iColon + 1);
}

// Character by character: the writer asks this of every attribute, and the library's compares cost more
// than the test itself.
inline bool IsNamespaceDeclaration(std::string_view Name)
{
    if (Name.size() < 5 || Name[0] != 'x' || Name[1] != 'm' || Name[2] != 'l' || Name[3] != 'n' ||
        Name[4] != 's')
        return false;
    return Name.size() == 5 || (Name.size() >= 7 && Name[5] == ':');
}

// What a log sees of an element's values.
enum EMasking
{
    emNone,
    // Values of attributes with secret names.
    emSecretAttributes,
    // Every value of an element that holds a secret, but its "Name" and its namespace declarations.
    emWholeElement,
};

const char MASKED_VALUE[] = "***";

// An element holds a secret when its own name is a secret's, or when it is a name-and-value pair
// (a log record's parameter) whose "Name" attribute names a secret.
bool HoldsSecret(const SXMLNode* pNode)
{
    if (IsSecretXmlName(pNode->m_Name.View()))
        return true;
    for (uint32_t i = 0; i < pNode->m_uiAttributeCount; ++i)
    {
        const SXmlAttribute& Attribute = pNode->m_pAttributes[i];
        if (GetLocalName(Attribute.m_Name.View()) == "Name" && IsSecretXmlName(Attribute.m_Value.View()))
            return true;
    }
    return false;
}

template <typename TSink>
void WriteAttributes(TSink& Sink, const SXMLNode* pNode, bool bSkipNamespaces, EMasking emMasking = emNone)
{
    for (uint32_t i = 0; i < pNode->m_uiAttributeCount; ++i)
    {
        const SXmlAttribute& Attribute = pNode->m_pAttributes[i];
        const std::string_view Name = Attribute.m_Name.View();
        const bool bDeclaration =
            (bSkipNamespaces || emMasking == emWholeElement) && IsNamespaceDeclaration(Name);
        if (bSkipNamespaces && bDeclaration)
            continue;
        Sink.Ascii(" ", 1);
        WriteName(Sink, Attribute.m_Name);
        Sink.Ascii("=\"", 2);
        bool bMasked = false;
        if (emMasking == emSecretAttributes)
            bMasked = IsSecretXmlName(Name);
        else if (emMasking == emWholeElement)
            bMasked = !bDeclaration && GetLocalName(Name) != "Name";
        if (bMasked)
            Sink.Ascii(MASKED_VALUE, sizeof(MASKED_VALUE) - 1);
        else
            WriteEscaped(Sink, Attribute.m_Value, evpAttribute);
        Sink.Ascii("\"", 1);
    }
}

template <typename TSink>
void WriteClose(TSink& Sink, const SXMLNode* pNode, bool bMasked)
{
    if (bMasked && !pNode->m_Text.IsEmpty())
        Sink.Ascii(MASKED_VALUE, sizeof(MASKED_VALUE) - 1);
    else
        WriteEscaped(Sink, pNode->m_Text, evpText);
    Sink.Ascii("</", 2);
    WriteName(Sink, pNode->m_Name);
    Sink.Ascii(">", 1);
}

// Writes the whole tree depth first without recursion: down through first children, across through
// next siblings, up through parents. With bMaskSecrets (for logs) the values of secrets and everything
// inside an element that holds one are written as "***".
template <typename TSink>
void WriteTree(TSink& Sink, const SXMLNode* pRoot, bool bDeclaration, bool bMaskSecrets = false)
{
    if (bDeclaration)
        Sink.Ascii(XML_DECLARATION, sizeof(XML_DECLARATION) - 1);
    // The outermost element being written that holds a secret; null outside such an element.
    const SXMLNode* pSecret = nullptr;
    const auto Close = [&](const SXMLNode* pClosed)
    {
        WriteClose(Sink, pClosed, pSecret != nullptr);
        if (pClosed == pSecret)
            pSecret = nullptr;
    };
    const SXMLNode* pNode = pRoot;
    for (;;)
    {
        if (bMaskSecrets && pSecret == nullptr && HoldsSecret(pNode))
            pSecret = pNode;
        Sink.Ascii("<", 1);
        WriteName(Sink, pNode->m_Name);
        WriteAttributes(Sink, pNode, false,
                        !bMaskSecrets ? emNone : (pSecret != nullptr ? emWholeElement : emSecretAttributes));
        if (pNode->m_pFirstChild != nullptr)
        {
            Sink.Ascii(">", 1);
            pNode = pNode->m_pFirstChild;
            continue;
        }
        if (pNode->m_Text.IsEmpty())
        {
            Sink.Ascii("/>", 2);
            if (pNode == pSecret)
                pSecret = nullptr;
        }
        else
        {
            Sink.Ascii(">", 1);
            Close(pNode);
        }
        for (;;)
        {
            if (pNode == pRoot)
                return;
            if (pNode->m_pNextSibling != nullptr)
            {
                pNode = pNode->m_pNextSibling;
                break;
            }
            pNode = pNode->m_pParent;
            Close(pNode);
        }
    }
}

} // namespace

void CXMLValueTree::ReleaseReference()
{
    if (--m_iReferenceCount == 0)
        delete this;
}

SXMLNode* CXMLValueTree::CreateNode(const wchar_t* wszName, const wchar_t* wszNamespaceUri, SXMLNode* pParent)
{
    if (wszName == nullptr)
        return CreateNode(std::string_view(), wszNamespaceUri, pParent);
    const CXmlKey Name(wszName);
    return CreateNode(Name.View(), wszNamespaceUri, pParent);
}

SXMLNode* CXMLValueTree::CreateNode(std::string_view Name, const wchar_t* wszNamespaceUri, SXMLNode* pParent)
{
    void* pMemory = m_Arena.Allocate(sizeof(SXMLNode));
    if (pMemory == nullptr)
        return nullptr;
    SXMLNode* pNode = MakeBlankNode(pMemory);
    pNode->m_pTree = this;
    pNode->m_bChildNamesKept = true;
    if (!pNode->m_Name.Assign(m_Arena, Name))
    {
        m_Arena.Free(pNode, sizeof(SXMLNode));
        return nullptr;
    }
    if (pParent != nullptr)
    {
        pNode->m_pParent = pParent;
        pNode->m_pPreviousSibling = pParent->m_pLastChild;
        if (pParent->m_pLastChild != nullptr)
            pParent->m_pLastChild->m_pNextSibling = pNode;
        else
            pParent->m_pFirstChild = pNode;
        pParent->m_pLastChild = pNode;
        pParent->m_uiChildNameBits |= SXMLNode::GetChildNameBit(Name);
    }
    else
    {
        if (m_pRoot != nullptr)
            FreeSubtree(m_pRoot);
        m_pRoot = pNode;
    }
    if (wszNamespaceUri != nullptr && *wszNamespaceUri != 0)
        pNode->DeclareNamespace(pNode->m_Name.View(), wszNamespaceUri);
    return pNode;
}

void CXMLValueTree::DestroyNode(SXMLNode* pNode)
{
    if (pNode == nullptr)
        return;
    SXMLNode* pParent = pNode->m_pParent;
    if (pParent == nullptr)
    {
        if (pNode == m_pRoot)
            m_pRoot = nullptr;
    }
    else
    {
        if (pNode->m_pPreviousSibling != nullptr)
            pNode->m_pPreviousSibling->m_pNextSibling = pNode->m_pNextSibling;
        else
            pParent->m_pFirstChild = pNode->m_pNextSibling;
        if (pNode->m_pNextSibling != nullptr)
            pNode->m_pNextSibling->m_pPreviousSibling = pNode->m_pPreviousSibling;
        else
            pParent->m_pLastChild = pNode->m_pPreviousSibling;
    }
    FreeSubtree(pNode);
}

void CXMLValueTree::FreeSubtree(SXMLNode* pTop)
{
    // Leaves first: each freed element is cut from its parent, so the parent becomes a leaf in turn.
    SXMLNode* pNode = pTop;
    for (;;)
    {
        while (pNode->m_pFirstChild != nullptr)
            pNode = pNode->m_pFirstChild;
        SXMLNode* pParent = pNode == pTop ? nullptr : pNode->m_pParent;
        if (pParent != nullptr)
            pParent->m_pFirstChild = pNode->m_pNextSibling;
        pNode->m_Name.Release(m_Arena);
        pNode->m_Text.Release(m_Arena);
        for (uint32_t i = 0; i < pNode->m_uiAttributeCount; ++i)
        {
            pNode->m_pAttributes[i].m_Name.Release(m_Arena);
            pNode->m_pAttributes[i].m_Value.Release(m_Arena);
        }
        if (pNode->m_pAttributes != nullptr)
            m_Arena.Free(pNode->m_pAttributes, pNode->m_uiAttributeCapacity * sizeof(SXmlAttribute));
        m_Arena.Free(pNode, sizeof(SXMLNode));
        if (pParent == nullptr)
            return;
        pNode = pParent;
    }
}

bool CXMLValueTree::FromXML(const wchar_t* wszXML)
{
    TVX_STATE_SCOPE("VT::FXML");
    TVX_STATE_VARIABLE(wszXML, esvtWideText);
    if (wszXML == nullptr)
        return false;
    return ParseDocument(wszXML, std::wcslen(wszXML));
}

template <typename TChar>
bool CXMLValueTree::ParseDocument(const TChar* pText, size_t iLength)
{
    // The new document gets an arena of its own: on success the old one goes with the old root and
    // everything else it held, on failure the new one goes with the partial result.
    CXmlArena Previous;
    m_Arena.Swap(Previous);
    SXMLNode* pNewRoot = nullptr;
    if constexpr (sizeof(TChar) == 1)
    {
        // UTF-8 is parsed in a copy of its own, so that the strings that need no change stay where they
        // are: one copy of the document instead of one per string.
        auto* pCopy = iLength <= CXmlArena::MAX_BLOCK_SIZE - DOCUMENT_PADDING
                          ? static_cast<char*>(m_Arena.AllocatePacked(iLength + DOCUMENT_PADDING))
                          : nullptr;
        if (pCopy != nullptr)
        {
            std::memcpy(pCopy, pText, iLength);
            std::memset(pCopy + iLength, 0, DOCUMENT_PADDING);
            CXmlParser<TChar> Parser(*this, pCopy, iLength, true, true);
            pNewRoot = Parser.Parse();
        }
    }
    else
    {
        CXmlParser<TChar> Parser(*this, pText, iLength, true);
        pNewRoot = Parser.Parse();
    }
    if (pNewRoot == nullptr)
    {
        m_Arena.Swap(Previous);
        return false;
    }
    m_pRoot = pNewRoot;
    return true;
}

bool CXMLValueTree::FromUtf8(const char* pText, size_t iLength)
{
    if (pText == nullptr)
        return false;
    const void* pZero = std::memchr(pText, 0, iLength);
    if (pZero != nullptr)
        iLength = size_t(static_cast<const char*>(pZero) - pText);
    return ParseDocument(pText, iLength);
}

size_t CXMLValueTree::GetXMLLength() const
{
    TVX_STATE_SCOPE("VT::TXL");
    int64_t iTotalLength = 0;
    TVX_STATE_VARIABLE(iTotalLength, esvtInt64);
    if (m_pRoot == nullptr)
        return 0;
    SWideCounter Counter;
    WriteTree(Counter, m_pRoot, m_bDeclaration);
    iTotalLength = static_cast<int64_t>(Counter.m_iCount);
    return Counter.m_iCount;
}

bool CXMLValueTree::ToXML(std::wstring& wsXML) const
{
    TVX_STATE_SCOPE("VT::TXML");
    if (m_pRoot == nullptr)
        return false;
    const size_t iLength = GetXMLLength();
    wsXML.clear();
    wsXML.resize(iLength);
    SWideWriter Writer{wsXML.data()};
    WriteTree(Writer, m_pRoot, m_bDeclaration);
    return true;
}

bool CXMLValueTree::ToUtf8(std::string& sXML) const
{
    sXML.clear();
    return WriteUtf8(sXML, false);
}

bool CXMLValueTree::AppendUtf8(std::string& sXML) const
{
    return WriteUtf8(sXML, false);
}

bool CXMLValueTree::ToLoggableUtf8(std::string& sXML) const
{
    sXML.clear();
    return WriteUtf8(sXML, true);
}

bool CXMLValueTree::WriteUtf8(std::string& sXML, bool bMaskSecrets) const
{
    if (m_pRoot == nullptr)
        return false;
    SUtf8Counter Counter;
    WriteTree(Counter, m_pRoot, m_bDeclaration, bMaskSecrets);
    const size_t iStart = sXML.size();
    sXML.resize(iStart + Counter.m_iCount);
    SUtf8Writer Writer{sXML.data() + iStart};
    WriteTree(Writer, m_pRoot, m_bDeclaration, bMaskSecrets);
    return true;
}

namespace
{

std::string PathToUtf8(const wchar_t* wszPath)
{
    return wszPath == nullptr ? std::string() : WideToUtf8(std::wstring(wszPath));
}

} // namespace

bool CXMLValueTree::LoadFromFile(const wchar_t* wszPath)
{
    std::wstring wsText;
    if (wszPath == nullptr || !ReadTextFile(wszPath, wsText))
    {
        ILogger* pLogger = GetProcessLogger();
        if (IsLogLevelEnabled(pLogger, ellWarning))
            LogFormatted(pLogger, ellWarning, "Cannot read XML file \"%s\"", PathToUtf8(wszPath).c_str());
        return false;
    }
    for (wchar_t& wcCharacter : wsText)
    {
        if (wcCharacter == 0)
            wcCharacter = L' ';
    }
    if (FromXML(wsText.c_str()))
        return true;
    ILogger* pLogger = GetProcessLogger();
    if (IsLogLevelEnabled(pLogger, ellWarning))
    {
        // The file may hold passwords or keys, and text that does not parse cannot be told apart into
        // names and values: only its size is shown.
        // The size goes into the format itself: the same text, without a string built for it.
        LogFormatted(pLogger, ellWarning, "Invalid XML file \"%s\": \"(%zu characters not shown)\"",
                     PathToUtf8(wszPath).c_str(), wsText.size());
    }
    return false;
}

bool CXMLValueTree::SaveToFile(const wchar_t* wszPath) const
{
    std::string sText;
    if (wszPath == nullptr || !ToUtf8(sText))
        return false;
    if (sText.size() > size_t(INT32_MAX))
        return false;
    CFileAccess File;
    if (!File.Open(wszPath, efomCreateAlways, false))
        return false;
    if (!File.WriteUtf8ByteOrderMark())
        return false;
    const int32_t iLength = static_cast<int32_t>(sText.size());
    return File.Write(sText.data(), iLength) == iLength;
}

void EscapeXmlTextW(std::wstring& wsText)
{
    size_t iExtra = 0;
    for (const wchar_t wcCharacter : wsText)
    {
        size_t iLength = 0;
        if (GetEntity(CodeOf(wcCharacter), iLength) != nullptr)
            iExtra += iLength - 1;
    }
    if (iExtra == 0)
        return;
    std::wstring wsEscaped;
    wsEscaped.reserve(wsText.size() + iExtra);
    for (const wchar_t wcCharacter : wsText)
    {
        size_t iLength = 0;
        const char* szEntity = GetEntity(CodeOf(wcCharacter), iLength);
        if (szEntity == nullptr)
            wsEscaped.push_back(wcCharacter);
        else
            wsEscaped.append(szEntity, szEntity + iLength);
    }
    wsText.swap(wsEscaped);
}

void EscapeXmlTextUtf8(std::string& sText)
{
    size_t iExtra = 0;
    for (char cCharacter : sText)
    {
        size_t iLength = 0;
        if (GetEntity(CodeOf(cCharacter), iLength) != nullptr)
            iExtra += iLength - 1;
    }
    if (iExtra == 0)
        return;
    std::string sEscaped;
    sEscaped.reserve(sText.size() + iExtra);
    for (char cCharacter : sText)
    {
        size_t iLength = 0;
        const char* szEntity = GetEntity(CodeOf(cCharacter), iLength);
        if (szEntity != nullptr)
            sEscaped.append(szEntity, iLength);
        else
            sEscaped.push_back(cCharacter);
    }
    sText.swap(sEscaped);
}

namespace
{

void AppendAttributesTo(const SXMLNode* pNode, std::wstring& wsText, bool bSkipNamespaces)
{
    if (pNode == nullptr)
        return;
    SWideCounter Counter;
    WriteAttributes(Counter, pNode, bSkipNamespaces);
    const size_t iStart = wsText.size();
    wsText.resize(iStart + Counter.m_iCount);
    SWideWriter Writer{wsText.data() + iStart};
    WriteAttributes(Writer, pNode, bSkipNamespaces);
}

} // namespace

void AppendXmlAttributes(const SXMLNode* pNode, std::wstring& wsText)
{
    AppendAttributesTo(pNode, wsText, false);
}

void AppendXmlAttributesWithoutNamespaces(const SXMLNode* pNode, std::wstring& wsText)
{
    AppendAttributesTo(pNode, wsText, true);
}

bool ParseXmlAttributes(SXMLNode* pNode, const wchar_t* wszText, wchar_t wcExtraStop)
{
    if (pNode == nullptr || wszText == nullptr)
        return false;
    CXmlParser<wchar_t> Parser(*pNode->m_pTree, wszText, std::wcslen(wszText), false);
    return Parser.ParseAttributes(pNode, CodeOf(wcExtraStop));
}

namespace
{

// The words that end the name of a secret, as the engine's records and its peers name them (a
// password, a PIN, an authorisation code, a key, a token...). Compared without regard to ASCII case.
// Views, so that no comparison measures its word again: every name of every logged message is checked.
constexpr std::string_view SECRET_LAST_WORDS[] = {
    "password", "passwd",     "pwd",         "pass", "passphrase", "passcode", "pin",  "pincode",
    "secret",   "credential", "credentials", "key",  "token",      "authcode", "hash", "digest"};
// Endings that mark a secret also in a name written without word breaks ("smscommandauthcode").
constexpr std::string_view SECRET_ENDINGS[] = {
    "password",    "passwd", "passphrase", "passcode",   "authcode", "secret", "credential",
    "credentials", "apikey", "privatekey", "sessionkey", "authkey",  "token"};

inline bool IsAsciiUpper(uint32_t uiCode)
{
    return uiCode >= 'A' && uiCode <= 'Z';
}

inline bool IsAsciiLower(uint32_t uiCode)
{
    return (uiCode >= 'a' && uiCode <= 'z') || (uiCode >= '0' && uiCode <= '9');
}

// The longest word or ending of the lists: only the last this many letters and digits of a name matter.
constexpr size_t SECRET_TAIL = 11;

// Which pairs of lower-case letters or digits end a listed word or ending (every one has at least
// three letters): nearly every other name ends in none of them, and its last two letters are found
// without any other look at it. Letters and digits are numbered 0-35 without regard to case.
constexpr uint8_t NOT_A_LETTER = 0xFF;

struct SSecretFinalPairs
{
    uint8_t m_auiLetterIndexes[128] = {};
    // Per last letter, a bit per letter before it.
    uint64_t m_auiFinal[36] = {};
    constexpr SSecretFinalPairs()
    {
        for (uint32_t uiCode = 0; uiCode < 128; ++uiCode)
        {
            m_auiLetterIndexes[uiCode] =
                uiCode >= '0' && uiCode <= '9'   ? static_cast<uint8_t>(uiCode - '0')
                : uiCode >= 'a' && uiCode <= 'z' ? static_cast<uint8_t>(uiCode - 'a' + 10)
                : uiCode >= 'A' && uiCode <= 'Z' ? static_cast<uint8_t>(uiCode - 'A' + 10)
                                                 : NOT_A_LETTER;
        }
        for (const std::string_view Word : SECRET_LAST_WORDS)
            Add(Word);
        for (const std::string_view Ending : SECRET_ENDINGS)
            Add(Ending);
    }
    constexpr void Add(std::string_view Word)
    {
        m_auiFinal[m_auiLetterIndexes[static_cast<unsigned char>(Word.back())]] |=
            uint64_t{1} << m_auiLetterIndexes[static_cast<unsigned char>(Word[Word.size() - 2])];
    }
    template <typename TCharacter>
    uint32_t IndexOf(TCharacter cCharacter) const
    {
        const uint32_t uiCode = CodeOf(cCharacter);
        return uiCode < 128 ? m_auiLetterIndexes[uiCode] : NOT_A_LETTER;
    }
};
constexpr SSecretFinalPairs SECRET_FINAL_PAIRS;

// The last two letters or digits of a name decide for most names at once: false when no listed word
// or ending can end the name. Said of the whole name, prefix included: a local name with fewer than
// two letters is no secret anyway, and a longer one ends in the same two.
template <typename TView>
inline bool MayBeSecretName(TView Name)
{
    size_t i = Name.size();
    uint32_t uiLast = NOT_A_LETTER;
    while (i > 0 && (uiLast = SECRET_FINAL_PAIRS.IndexOf(Name[--i])) == NOT_A_LETTER)
    {
    }
    uint32_t uiBefore = NOT_A_LETTER;
    while (i > 0 && (uiBefore = SECRET_FINAL_PAIRS.IndexOf(Name[--i])) == NOT_A_LETTER)
    {
    }
    return uiBefore != NOT_A_LETTER && ((SECRET_FINAL_PAIRS.m_auiFinal[uiLast] >> uiBefore) & 1) != 0;
}

// The whole test, for the names that MayBeSecretName lets through.
template <typename TView>
__attribute__((noinline)) bool IsSecretName(TView Name)
{
    Name = GetLocalName(Name);
    // The name's letters and digits in lower case ("the letters") and its words: words break at
    // characters that are not ASCII letters or digits, before an upper-case letter that follows a
    // lower-case one ("AuthCode") and before the last capital of a run that a lower-case letter follows
    // ("SMSCommand"). A secret's name ends in one of the listed words (as its last word or its last two
    // words together) or in one of the listed endings, so only the last SECRET_TAIL letters are needed:
    // they are read backwards into the end of aTail, with where the last two words begin counted from
    // the end, and the scan stops once the letters are more than any word or ending can be. Every name
    // of every logged and every received message passes here.
    char aTail[SECRET_TAIL];
    size_t iLetters = 0;
    size_t iLastWord = 0;       // letters from the end to the start of the last word; 0: not yet seen
    size_t iWordBeforeLast = 0; // the same for the word before it
    for (size_t i = Name.size(); i-- > 0;)
    {
        const uint32_t uiCode = CodeOf(Name[i]);
        const bool bUpper = IsAsciiUpper(uiCode);
        if (!bUpper && !IsAsciiLower(uiCode))
            continue;
        if (++iLetters > SECRET_TAIL)
            break;
        aTail[SECRET_TAIL - iLetters] = static_cast<char>(bUpper ? uiCode - 'A' + 'a' : uiCode);
        const uint32_t uiPrevious = i > 0 ? CodeOf(Name[i - 1]) : 0;
        const bool bPreviousUpper = IsAsciiUpper(uiPrevious);
        const bool bPreviousLower = IsAsciiLower(uiPrevious);
        const uint32_t uiNext = i + 1 < Name.size() ? CodeOf(Name[i + 1]) : 0;
        const bool bBreak = (!bPreviousUpper && !bPreviousLower) || (bUpper && bPreviousLower) ||
                            (bUpper && bPreviousUpper && uiNext >= 'a' && uiNext <= 'z');
        if (!bBreak)
            continue;
        if (iLastWord == 0)
            iLastWord = iLetters;
        else if (iWordBeforeLast == 0)
            iWordBeforeLast = iLetters;
    }
    // With more letters than the tail holds, a word that begins before the tail is too long to match.
    const size_t iHeld = std::min(iLetters, SECRET_TAIL);
    if (iWordBeforeLast == 0 && iLetters <= SECRET_TAIL)
        iWordBeforeLast = iLetters; // one word: the last two words are the whole name
    // Compared from the last letter backwards, where nearly every name differs at once.
    const auto EndsWith = [&aTail, iHeld](std::string_view Word)
    {
        if (iHeld < Word.size())
            return false;
        for (size_t i = 1; i <= Word.size(); ++i)
        {
            if (aTail[SECRET_TAIL - i] != Word[Word.size() - i])
                return false;
        }
        return true;
    };
    for (const std::string_view Word : SECRET_LAST_WORDS)
    {
        if ((iLastWord == Word.size() || iWordBeforeLast == Word.size()) && EndsWith(Word))
            return true;
    }
    for (const std::string_view Ending : SECRET_ENDINGS)
    {
        if (EndsWith(Ending))
            return true;
    }
    return false;
}

} // namespace

namespace
{

inline bool IsSecretTreeName(std::string_view Name)
{
    return MayBeSecretName(Name) && IsSecretName(Name);
}

// GetLocalName(Name) == "Name", without searching the name for its prefix.
inline bool IsNameAttribute(std::string_view Name)
{
    const size_t iSize = Name.size();
    return iSize >= 4 && std::memcmp(Name.data() + iSize - 4, "Name", 4) == 0 &&
           (iSize == 4 || Name[iSize - 5] == ':');
}

} // namespace

bool CXMLValueTree::HoldsSecrets() const
{
    // Depth first without recursion, as the writer walks; the tests of HoldsSecret and of the
    // attributes' names that masking makes. Every name of every received message passes here:
    // nearly all are answered from their last two letters, without a call.
    const SXMLNode* pNode = m_pRoot;
    while (pNode != nullptr)
    {
        if (IsSecretTreeName(pNode->m_Name.View()))
            return true;
        for (uint32_t i = 0; i < pNode->m_uiAttributeCount; ++i)
        {
            const SXmlAttribute& Attribute = pNode->m_pAttributes[i];
            const std::string_view Name = Attribute.m_Name.View();
            if (IsSecretTreeName(Name) ||
                (IsNameAttribute(Name) && IsSecretTreeName(Attribute.m_Value.View())))
                return true;
        }
        if (pNode->m_pFirstChild != nullptr)
        {
            pNode = pNode->m_pFirstChild;
            continue;
        }
        while (pNode != m_pRoot && pNode->m_pNextSibling == nullptr)
            pNode = pNode->m_pParent;
        pNode = pNode == m_pRoot ? nullptr : pNode->m_pNextSibling;
    }
    return false;
}

bool IsSecretXmlName(std::wstring_view Name)
{
    return MayBeSecretName(Name) && IsSecretName(Name);
}

bool IsSecretXmlName(std::string_view Name)
{
    return IsSecretTreeName(Name);
}

} // namespace tvx
