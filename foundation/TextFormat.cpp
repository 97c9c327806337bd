/*
 * Formats printf-style text into a fixed buffer or a growing string, in 8-bit and wide form, and
 * turns errno values into text. The public functions end in FormatBounded or FormatUnbounded,
 * which pick a sink and hand it to one walker, FormatInto. The walker parses a directive into an
 * SDirective, fetches its argument and calls a writer template that pads into the sink. Finite
 * doubles go through std::to_chars first; floating-point forms it does not cover go to snprintf
 * with the thread in the "C" locale. All sinks offer Put, Write, Fill and IsFull, so the same
 * writers serve both outputs and the length count before padding.
 */
#include "foundation/TextFormat.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <locale.h>
#include <string.h>
#include <sys/types.h>

#include "foundation/Utf8.h"

namespace tvx
{

namespace
{

// Floating-point numbers are written by the C library under the "C" locale, whatever locale the
// process or the thread has chosen; everything else is written here and needs no locale.
locale_t GetCLocale()
{
    // Created once, on the first call, and kept for the life of the process; the language makes
    // this initialization safe between threads. A null result means newlocale failed, which Enter
    // checks for.
    static const locale_t CLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return CLocale;
}

// Switches the thread to the "C" locale at the first number that needs it and back at the end of the
// formatting call, so that a format without such numbers never touches the locale.
class CLazyCLocaleScope
{
public:
    // Constructing the scope costs nothing: the locale is looked up and switched in Enter.
    CLazyCLocaleScope() = default;
    ~CLazyCLocaleScope()
    {
        // uselocale gives a non-null handle even for a thread that follows the global locale, so
        // null here means that no switch took place and there is nothing to restore.
        if (m_Previous != static_cast<locale_t>(nullptr))
            uselocale(m_Previous);
    }
    // A copy would restore the previous locale a second time, possibly after the thread had moved
    // on to another one.
    CLazyCLocaleScope(const CLazyCLocaleScope&) = delete;
    CLazyCLocaleScope& operator=(const CLazyCLocaleScope&) = delete;

    void Enter()
    {
        // A second switch would store the "C" locale itself as the previous one, and the thread
        // would then never get its own locale back.
        if (m_bEntered)
            return;
        m_bEntered = true;
        const locale_t CLocale = GetCLocale();
        if (CLocale != static_cast<locale_t>(nullptr))
            m_Previous = uselocale(CLocale);
    }

private:
    bool m_bEntered = false;
    locale_t m_Previous = static_cast<locale_t>(nullptr);
};

// A width or precision of a format: digits are ours, but keep them sane.
constexpr int MAX_FORMAT_FIELD = 1 << 20;

// The length part of a directive. It decides the C type that va_arg must read; a wrong type would
// also misread the arguments after it.
enum ELengthModifier
{
    elmNone,
    elmChar,
    elmShort,
    elmLong,
    elmLongLong,
    elmIntMax,
    elmSize,
    elmPtrDiff,
    // From 'L': long double for floating-point conversions, but read as long long for integer
    // ones.
    elmLongDouble,
};

// Output into the caller's buffer: as much as fits before the terminator's place is kept, the rest
// is counted, and the first unit that did not fit is remembered so that the cut can avoid splitting a
// UTF-8 sequence.
template <typename TChar>
class CBoundedSink
{
public:
    using Char = TChar;

    // One unit is set aside for the terminator: a size of 4 gives room for 3 characters. Size 0
    // gives capacity 0 and Finish then leaves the buffer alone.
    CBoundedSink(TChar* pBuffer, size_t iSize)
        : m_pBuffer(pBuffer)
        , m_iCapacity(iSize > 0 ? iSize - 1 : 0)
    {
    }

    void Put(TChar Character)
    {
        if (m_iWritten < m_iCapacity)
            m_pBuffer[m_iWritten++] = Character;
        else
            Lose(Character);
    }
    void Write(const TChar* pText, size_t iCount)
    {
        // m_iWritten never exceeds m_iCapacity, so the subtraction cannot wrap. When the piece is
        // too long its head is still copied and the first unit left out goes to Lose.
        const size_t iFits = m_iCapacity - m_iWritten < iCount ? m_iCapacity - m_iWritten : iCount;
        std::memcpy(m_pBuffer + m_iWritten, pText, iFits * sizeof(TChar));
        m_iWritten += iFits;
        if (iFits < iCount)
            Lose(pText[iFits]);
    }
    void Fill(TChar Character, size_t iCount)
    {
        // Stopping at the first lost character keeps a width of up to a million from looping on
        // after the buffer is full.
        for (size_t i = 0; i < iCount && !m_bLost; ++i)
            Put(Character);
    }
    // Turns true when a unit is dropped, not when the buffer is exactly full; a text that just
    // fits is therefore a success.
    bool IsFull() const { return m_bLost; }

    // Terminates the buffer; gives the length, or -1 when the text did not fit (or bComplete is false).
    int Finish(bool bComplete, size_t iBufferSize)
    {
        // There is no room even for a terminator, so the buffer must not be touched.
        if (iBufferSize == 0)
            return -1;
        // The length is returned as int, so a longer text counts as a failure although it fitted.
        if (bComplete && !m_bLost && m_iWritten <= static_cast<size_t>(INT32_MAX))
        {
            m_pBuffer[m_iWritten] = 0;
            return static_cast<int>(m_iWritten);
        }
        // From here on the result is -1, but the caller still gets the beginning of the text,
        // terminated.
        size_t iCopy = m_iWritten;
        if constexpr (sizeof(TChar) == 1)
        {
            // A UTF-8 sequence is kept whole or not at all, so the cut text is still valid.
            if (m_bLost)
            {
                // Reads the stored text as if the first lost unit stood right after it. That unit
                // shows whether the last stored sequence was complete: a continuation byte there
                // means it was not.
                const auto At = [&](size_t i)
                { return static_cast<unsigned char>(i < m_iWritten ? m_pBuffer[i] : m_FirstLost); };
                // Steps back over continuation bytes (10xxxxxx) to the lead byte; three steps are
                // enough because a sequence has at most four bytes. With size 3 and the bytes 61
                // C3 A9, 61 and C3 are stored and A9 is lost: one step back finds C3, so iCopy
                // falls from 2 to 1 and only "a" remains.
                size_t iBack = 0;
                while (iBack < 3 && iCopy - iBack > 0 && (At(iCopy - iBack) & 0xC0) == 0x80)
                    ++iBack;
                // A lead byte (11xxxxxx) marks the start of the cut sequence. When the first lost
                // unit is itself a lead byte, iBack is 0 and nothing is removed; when the search
                // ends on another kind of byte, the text stays as it is.
                if ((At(iCopy - iBack) & 0xC0) == 0xC0)
                    iCopy -= iBack;
            }
        }
        m_pBuffer[iCopy] = 0;
        return -1;
    }

private:
    void Lose(TChar Character)
    {
        // Later losses are ignored: Finish needs the unit that directly follows the stored text.
        if (!m_bLost)
        {
            m_bLost = true;
            m_FirstLost = Character;
        }
    }

    TChar* m_pBuffer;
    // Characters that may be stored, without the terminator.
    size_t m_iCapacity;
    size_t m_iWritten = 0;
    // Once set, the buffer is full to m_iCapacity and later output changes nothing.
    bool m_bLost = false;
    TChar m_FirstLost = 0;
};

// Output appended to a string of any length.
template <typename TChar>
class CStringSink
{
public:
    using Char = TChar;

    // Keeps a reference, so the string must outlive the sink; existing content is kept and
    // appended to.
    explicit CStringSink(std::basic_string<TChar>& Text)
        : m_Text(Text)
    {
    }
    void Put(TChar Character) { m_Text.push_back(Character); }
    void Write(const TChar* pText, size_t iCount) { m_Text.append(pText, iCount); }
    void Fill(TChar Character, size_t iCount) { m_Text.append(iCount, Character); }
    // Never full, so FormatInto walks the format to its end unless a conversion fails.
    bool IsFull() const { return false; }

private:
    std::basic_string<TChar>& m_Text;
};

// Only counts, to learn the length of a converted text before it is padded.
template <typename TChar>
struct SCountingSink
{
    using Char = TChar;
    // Counts units of the output type: bytes for 8-bit output, wchar_t for wide output.
    size_t m_iCount = 0;
    void Put(TChar) { ++m_iCount; }
    void Write(const TChar*, size_t iCount) { m_iCount += iCount; }
    void Fill(TChar, size_t iCount) { m_iCount += iCount; }
    bool IsFull() const { return false; }
};

// For text known to be ASCII, such as digits, signs and prefixes, which widens unit by unit
// without decoding.
template <typename TSink>
void WriteAscii(TSink& Sink, const char* pText, size_t iCount)
{
    using TChar = typename TSink::Char;
    if constexpr (sizeof(TChar) == 1)
    {
        Sink.Write(pText, iCount);
    }
    else
    {
        // The step through unsigned char prevents sign extension when a char is widened.
        for (size_t i = 0; i < iCount; ++i)
            Sink.Put(static_cast<TChar>(static_cast<unsigned char>(pText[i])));
    }
}

// A text argument of the other width: wide text becomes UTF-8, UTF-8 text becomes wide.
template <typename TSink>
void WriteWideText(TSink& Sink, const wchar_t* pText, size_t iCount)
{
    using TChar = typename TSink::Char;
    if constexpr (sizeof(TChar) == sizeof(wchar_t))
    {
        Sink.Write(pText, iCount);
    }
    else
    {
        // Converts one code point at a time and needs no temporary string. TakeWideCodePoint
        // reports in iUnits how many wide units it used. A bounded sink may take only part of a
        // sequence; Finish then removes the part.
        size_t i = 0;
        while (i < iCount && !Sink.IsFull())
        {
            size_t iUnits = 0;
            char Sequence[4];
            const size_t iLength =
                EncodeUtf8Sequence(TakeWideCodePoint(pText + i, iCount - i, iUnits), Sequence);
            Sink.Write(Sequence, iLength);
            i += iUnits;
        }
    }
}

// Writes 8-bit text to either kind of sink. For wide output the whole piece is converted first and
// then written in one go.
template <typename TSink>
void WriteNarrowText(TSink& Sink, const char* pText, size_t iCount)
{
    using TChar = typename TSink::Char;
    if constexpr (sizeof(TChar) == 1)
    {
        Sink.Write(pText, iCount);
    }
    else
    {
        std::wstring wsText;
        Utf8ToWide(pText, iCount, wsText);
        Sink.Write(wsText.data(), wsText.size());
    }
}

// Writes a single character given as a code point: up to four bytes in 8-bit output, one unit in
// wide output.
template <typename TSink>
void WriteCodePoint(TSink& Sink, char32_t uiCodePoint)
{
    using TChar = typename TSink::Char;
    if constexpr (sizeof(TChar) == 1)
    {
        char Sequence[4];
        Sink.Write(Sequence, EncodeUtf8Sequence(ToEncodableCodePoint(uiCodePoint), Sequence));
    }
    else
    {
        Sink.Put(static_cast<TChar>(uiCodePoint));
    }
}

// Writes a piece padded with blanks to the width; Write(Sink) writes it into any sink, and iLength is
// its length when known (SIZE_MAX: counted first).
template <typename TSink, typename FWrite>
void WritePadded(TSink& Sink, int iWidth, bool bLeft, size_t iLength, FWrite&& Write)
{
    using TChar = typename TSink::Char;
    // Without a width the length does not matter, so the counting pass is saved.
    if (iWidth <= 0)
    {
        Write(Sink);
        return;
    }
    if (iLength == SIZE_MAX)
    {
        // Write runs twice here, once into the counter and once into the real sink, so it must
        // produce the same text each time and must not fetch arguments itself.
        SCountingSink<TChar> Counter;
        Write(Counter);
        iLength = Counter.m_iCount;
    }
    // The width counts output units. In 8-bit output "%4lc" with U+20AC writes three bytes and so
    // gets one blank.
    const size_t iPad = iLength < static_cast<size_t>(iWidth) ? static_cast<size_t>(iWidth) - iLength : 0;
    if (!bLeft)
        Sink.Fill(TChar(' '), iPad);
    Write(Sink);
    if (bLeft)
        Sink.Fill(TChar(' '), iPad);
}

// The parsed flags, width and precision of one directive. Length modifier and conversion character
// are passed separately, since the writers treat them differently.
struct SDirective
{
    bool bLeft = false;
    bool bPlus = false;
    bool bSpace = false;
    bool bAlternate = false;
    bool bZero = false;
    // -1 means not given. For the precision this differs from 0: "%.0f" asks for no decimals,
    // while "%f" gets the default of 6.
    int iWidth = -1;
    int iPrecision = -1;
};

// A number as printf pads it: blanks, the sign or prefix, zeros (those of the precision, and those of
// the width when bZeroPad), the digits, and blanks for a left-aligned one.
template <typename TSink>
void WriteNumberParts(TSink& Sink, const SDirective& Directive, bool bZeroPad, const char* pPrefix,
                      size_t iPrefix, size_t iZeros, const char* pDigits, size_t iDigits)
{
    using TChar = typename TSink::Char;
    // Prefix, precision zeros and digits all count towards the width. "%+08.2f" with 3.14159 has
    // "+" and "3.14", length 5, so three zeros fill it up to "+0003.14".
    const size_t iLength = iPrefix + iZeros + iDigits;
    const size_t iPad = Directive.iWidth > 0 && static_cast<size_t>(Directive.iWidth) > iLength
                            ? static_cast<size_t>(Directive.iWidth) - iLength
                            : 0;
    // Left alignment overrides the '0' flag, since zeros added after the digits would change the
    // number.
    bZeroPad = bZeroPad && !Directive.bLeft;
    if (!Directive.bLeft && !bZeroPad)
        Sink.Fill(TChar(' '), iPad);
    WriteAscii(Sink, pPrefix, iPrefix);
    // Width zeros go after the sign or "0x", never before it.
    Sink.Fill(TChar('0'), iZeros + (bZeroPad ? iPad : 0));
    WriteAscii(Sink, pDigits, iDigits);
    if (Directive.bLeft)
        Sink.Fill(TChar(' '), iPad);
}

// An integer conversion as printf writes it: sign or "0x" prefix, zeros to the precision (or to the
// width with the '0' flag), blanks to the width.
template <typename TSink>
void WriteInteger(TSink& Sink, const SDirective& Directive, char cConversion, uint64_t uiMagnitude,
                  bool bNegative)
{
    // Filled from the end backwards, as the lowest digit comes out first. The longest case, 64
    // bits in octal, takes 22 digits; no terminator is stored.
    char Digits[24];
    char* pEnd = Digits + sizeof(Digits);
    char* pDigits = pEnd;
    const unsigned uiBase = cConversion == 'o' ? 8 : (cConversion == 'x' || cConversion == 'X') ? 16 : 10;
    const char* szDigitSet = cConversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    if (uiBase == 10)
    {
        while (uiMagnitude >= 10)
        {
            *--pDigits = static_cast<char>('0' + uiMagnitude % 10);
            uiMagnitude /= 10;
        }
        *--pDigits = static_cast<char>('0' + uiMagnitude);
    }
    else
    {
        // Octal digits hold 3 bits and hexadecimal ones 4, so a mask and a shift replace the
        // division. The do loop makes sure that zero still yields one "0".
        const unsigned uiShift = uiBase == 8 ? 3 : 4;
        do
        {
            *--pDigits = szDigitSet[uiMagnitude & (uiBase - 1)];
            uiMagnitude >>= uiShift;
        } while (uiMagnitude != 0);
    }
    // Determined before the digits may be dropped below, because the prefix test further down
    // still needs it.
    const bool bZeroValue = pEnd - pDigits == 1 && *pDigits == '0';
    // As in printf, value 0 with precision 0 has no digits at all: "%.0d" writes nothing, and
    // "%3.0d" writes three blanks.
    if (Directive.iPrecision == 0 && bZeroValue)
        pDigits = pEnd;
    size_t iDigits = static_cast<size_t>(pEnd - pDigits);
    // The precision is a minimum digit count. "%8.5d" with -42 gets three zeros, then "-" makes
    // the length 6 and two blanks go in front: "  -00042".
    size_t iZeros = Directive.iPrecision > 0 && static_cast<size_t>(Directive.iPrecision) > iDigits
                        ? static_cast<size_t>(Directive.iPrecision) - iDigits
                        : 0;
    // The '#' flag for octal guarantees a leading zero, but adds none when the precision or the
    // digits already supply it. With "%#.0o" and value 0 the digits were dropped, and this brings
    // back the single "0".
    if (cConversion == 'o' && Directive.bAlternate && iZeros == 0 && (iDigits == 0 || *pDigits != '0'))
        iZeros = 1;
    char Prefix[2];
    size_t iPrefix = 0;
    // Signs belong to the signed conversions only; '+' and ' ' have no effect on u, o, x and X.
    // '+' wins over ' '.
    if (cConversion == 'd' || cConversion == 'i')
    {
        if (bNegative)
            Prefix[iPrefix++] = '-';
        else if (Directive.bPlus)
            Prefix[iPrefix++] = '+';
        else if (Directive.bSpace)
            Prefix[iPrefix++] = ' ';
    }
    else if ((cConversion == 'x' || cConversion == 'X') && Directive.bAlternate && !bZeroValue)
    {
        // Zero gets no prefix. The second character is the conversion itself, so 'X' gives "0X":
        // "%#06x" with 255 becomes "0x00ff".
        Prefix[iPrefix++] = '0';
        Prefix[iPrefix++] = cConversion;
    }
    // A given precision switches off the '0' flag for integers, as in printf; the rest of the
    // width is then filled with blanks.
    WriteNumberParts(Sink, Directive, Directive.bZero && Directive.iPrecision < 0, Prefix, iPrefix, iZeros,
                     pDigits, iDigits);
}

// A finite double in the forms f, F, e, E, g and G as printf writes them in the "C" locale, without
// the C library (the shortest-round-trip code of std::to_chars gives the same digits). False for a
// form it does not cover, which then goes to the C library.
template <typename TSink>
bool WriteDouble(TSink& Sink, const SDirective& Directive, char cConversion, double dValue)
{
    // Infinity and NaN are left to the library because they must be padded with blanks even under
    // the '0' flag; the '#' form has no counterpart in std::to_chars.
    if (Directive.bAlternate || !std::isfinite(dValue))
        return false;
    std::chars_format Format;
    switch (cConversion)
    {
        case 'f':
        case 'F':
            Format = std::chars_format::fixed;
            break;
        case 'e':
        case 'E':
            Format = std::chars_format::scientific;
            break;
        case 'g':
        case 'G':
            Format = std::chars_format::general;
            break;
        default:
            return false;
    }
    // The longest finite double in fixed form has a sign, 309 digits and a point, which leaves 89
    // decimals. When the text does not fit, to_chars reports an error and the caller falls back to
    // the library.
    char Buffer[400];
    const int iPrecision = Directive.iPrecision >= 0 ? Directive.iPrecision : 6;
    const std::to_chars_result Result =
        std::to_chars(Buffer, Buffer + sizeof(Buffer), dValue, Format, iPrecision);
    if (Result.ec != std::errc())
        return false;
    char* pDigits = Buffer;
    // The sign is taken off the digits so that zero padding can go between the two. Testing the
    // text instead of the value also catches negative zero.
    const bool bNegative = *pDigits == '-';
    if (bNegative)
        ++pDigits;
    if (cConversion == 'E' || cConversion == 'G')
    {
        // std::to_chars writes a lowercase exponent mark. In a finite number the letter occurs
        // nowhere else.
        for (char* p = pDigits; p != Result.ptr; ++p)
        {
            if (*p == 'e')
                *p = 'E';
        }
    }
    char Prefix[1];
    size_t iPrefix = 0;
    if (bNegative)
        Prefix[iPrefix++] = '-';
    else if (Directive.bPlus)
        Prefix[iPrefix++] = '+';
    else if (Directive.bSpace)
        Prefix[iPrefix++] = ' ';
    // The precision is already part of the digits, so no extra zeros are passed and, unlike for
    // integers, the '0' flag stays in force when a precision is given.
    WriteNumberParts(Sink, Directive, Directive.bZero, Prefix, iPrefix, 0, pDigits,
                     static_cast<size_t>(Result.ptr - pDigits));
    return true;
}

// A directive for the C library rebuilt from its parts: "%", flags, width, precision, length, conversion.
struct SLibraryDirective
{
    // The longest content is '%', five flags, two numbers of up to seven digits, a point, one
    // length letter and the conversion: 23 characters and the terminator. This relies on
    // MAX_FORMAT_FIELD limiting both numbers.
    char m_Text[48];
    size_t m_iLength = 0;

    void Add(char cCharacter) { m_Text[m_iLength++] = cCharacter; }
    void AddNumber(int iValue)
    {
        // The value must not be negative; the constructor calls this only for a width or precision
        // that was given. Digits come out in reverse order and are added back to front.
        char Digits[12];
        int i = 0;
        do
        {
            Digits[i++] = static_cast<char>('0' + iValue % 10);
            iValue /= 10;
        } while (iValue != 0);
        while (i > 0)
            Add(Digits[--i]);
    }
    // The order matters to the C library: flags have to precede the width, or a '0' flag would be
    // read as one of its digits.
    SLibraryDirective(const SDirective& Directive, const char* szLength, char cConversion)
    {
        Add('%');
        if (Directive.bLeft)
            Add('-');
        if (Directive.bPlus)
            Add('+');
        if (Directive.bSpace)
            Add(' ');
        if (Directive.bAlternate)
            Add('#');
        if (Directive.bZero)
            Add('0');
        if (Directive.iWidth >= 0)
            AddNumber(Directive.iWidth);
        if (Directive.iPrecision >= 0)
        {
            Add('.');
            AddNumber(Directive.iPrecision);
        }
        for (; *szLength != 0; ++szLength)
            Add(*szLength);
        Add(cConversion);
        m_Text[m_iLength] = 0;
    }
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// One conversion through the C library (floating point and pointers); false when it refuses it.
template <typename TSink, typename TValue>
bool WriteLibraryConversion(TSink& Sink, const SLibraryDirective& Directive, TValue Value)
{
    // snprintf returns the full length even when the buffer is too small, so the first call also
    // tells how much the second one needs.
    char Buffer[128];
    const int iLength = snprintf(Buffer, sizeof(Buffer), Directive.m_Text, Value);
    if (iLength < 0)
        return false;
    if (static_cast<size_t>(iLength) < sizeof(Buffer))
    {
        WriteAscii(Sink, Buffer, static_cast<size_t>(iLength));
        return true;
    }
    // Only a huge width or precision gets here.
    std::string sLarge(static_cast<size_t>(iLength) + 1, '\0');
    // The same directive and value must give the same length again; anything else counts as
    // failure. The string has one character more for the terminator.
    if (snprintf(sLarge.data(), sLarge.size(), Directive.m_Text, Value) != iLength)
        return false;
    WriteAscii(Sink, sLarge.data(), static_cast<size_t>(iLength));
    return true;
}
#pragma GCC diagnostic pop

// Works on both character types and does not depend on the locale, unlike isdigit and iswdigit.
template <typename TChar>
bool IsDigit(TChar c)
{
    return c >= '0' && c <= '9';
}

// Moves p past all digits, including those of a number that is too large, so that parsing goes on
// at the right place. Without any digit the result is 0, which makes "%.f" mean precision 0.
template <typename TChar>
int ReadNumber(const TChar*& p)
{
    int iValue = 0;
    while (IsDigit(*p))
    {
        // Adding digits stops once the limit is reached, so int cannot overflow: 99999999 stops
        // growing at 9999999 and is returned as 1048576.
        if (iValue < MAX_FORMAT_FIELD)
            iValue = iValue * 10 + static_cast<int>(*p - '0');
        ++p;
    }
    return iValue < MAX_FORMAT_FIELD ? iValue : MAX_FORMAT_FIELD;
}

// The format walker shared by the 8-bit and the wide forms; false when a conversion failed. It stops
// early once a bounded sink is full.
template <typename TChar, typename TSink>
bool FormatInto(TSink& Sink, const TChar* pFormat, va_list* pArguments)
{
    // Lives for the whole walk, so the thread's locale comes back on every way out, including a
    // failed conversion.
    CLazyCLocaleScope LocaleScope;
    const TChar* p = pFormat;
    while (*p != 0)
    {
        // Still true, because no conversion failed; the sink itself remembers the loss and Finish
        // turns it into -1. Arguments not yet read are simply left.
        if (Sink.IsFull())
            return true;
        if (*p != '%')
        {
            // Plain text up to the next '%' is written as one piece.
            const TChar* pRun = p;
            while (*p != 0 && *p != '%')
                ++p;
            Sink.Write(pRun, static_cast<size_t>(p - pRun));
            continue;
        }
        // Kept so that an incomplete or unknown directive can be written out as it stands.
        const TChar* pStart = p;
        ++p;
        if (*p == '%')
        {
            Sink.Put(TChar('%'));
            ++p;
            continue;
        }
        SDirective Directive;
        // Flags may come in any order and repeat. A '0' here is a flag; the width starts at the
        // first other digit, as in "%-08d".
        for (;; ++p)
        {
            if (*p == '-')
                Directive.bLeft = true;
            else if (*p == '+')
                Directive.bPlus = true;
            else if (*p == ' ')
                Directive.bSpace = true;
            else if (*p == '#')
                Directive.bAlternate = true;
            else if (*p == '0')
                Directive.bZero = true;
            else if (*p != '\'') // digit grouping: none in the "C" locale
                break;
        }
        if (*p == '*')
        {
            ++p;
            int iValue = va_arg(*pArguments, int);
            // A negative width from the arguments means left alignment with its absolute value, so
            // -5 acts like "%-5". Comparing before negating keeps INT_MIN from overflowing.
            if (iValue < 0)
            {
                Directive.bLeft = true;
                iValue = iValue < -MAX_FORMAT_FIELD ? MAX_FORMAT_FIELD : -iValue;
            }
            Directive.iWidth = iValue < MAX_FORMAT_FIELD ? iValue : MAX_FORMAT_FIELD;
        }
        else if (IsDigit(*p))
        {
            Directive.iWidth = ReadNumber(p);
        }
        if (*p == '.')
        {
            ++p;
            if (*p == '*')
            {
                ++p;
                const int iValue = va_arg(*pArguments, int);
                // A negative precision from the arguments counts as not given, so iPrecision stays
                // -1.
                if (iValue >= 0)
                    Directive.iPrecision = iValue < MAX_FORMAT_FIELD ? iValue : MAX_FORMAT_FIELD;
            }
            else
            {
                Directive.iPrecision = ReadNumber(p);
            }
        }
        ELengthModifier eLength = elmNone;
        // A letter that is no length modifier is not consumed; it is taken as the conversion
        // below.
        switch (*p)
        {
            case 'h':
                ++p;
                eLength = elmShort;
                if (*p == 'h')
                {
                    ++p;
                    eLength = elmChar;
                }
                break;
            case 'l':
                ++p;
                eLength = elmLong;
                if (*p == 'l')
                {
                    ++p;
                    eLength = elmLongLong;
                }
                break;
            case 'q':
                ++p;
                eLength = elmLongLong;
                break;
            case 'j':
                ++p;
                eLength = elmIntMax;
                break;
            case 'z':
                ++p;
                eLength = elmSize;
                break;
            case 't':
                ++p;
                eLength = elmPtrDiff;
                break;
            case 'L':
                ++p;
                eLength = elmLongDouble;
                break;
            default:
                break;
        }
        const TChar cConversion = *p;
        if (cConversion == 0)
        {
            // The format ended inside a directive, as in "100%": what was read of it is written
            // unchanged and the walk ends successfully.
            Sink.Write(pStart, static_cast<size_t>(p - pStart));
            break;
        }
        ++p;
        bool bDone = true;
        switch (cConversion)
        {
            case 'd':
            case 'i':
            {
                int64_t iValue;
                switch (eLength)
                {
                    case elmChar:
                        // Arguments shorter than int are promoted when passed, so they are read as
                        // int and cut afterwards: "%hhd" with 300 gives 44.
                        iValue = static_cast<signed char>(va_arg(*pArguments, int));
                        break;
                    case elmShort:
                        iValue = static_cast<short>(va_arg(*pArguments, int));
                        break;
                    case elmLong:
                        iValue = va_arg(*pArguments, long);
                        break;
                    case elmLongLong:
                    case elmLongDouble:
                        iValue = va_arg(*pArguments, long long);
                        break;
                    case elmIntMax:
                        iValue = va_arg(*pArguments, intmax_t);
                        break;
                    case elmSize:
                        iValue = va_arg(*pArguments, ssize_t);
                        break;
                    case elmPtrDiff:
                        iValue = va_arg(*pArguments, ptrdiff_t);
                        break;
                    default:
                        iValue = va_arg(*pArguments, int);
                        break;
                }
                // Negating in unsigned arithmetic also works for the lowest int64_t, whose
                // magnitude 9223372036854775808 does not fit the signed type.
                const uint64_t uiMagnitude =
                    iValue < 0 ? uint64_t(0) - static_cast<uint64_t>(iValue) : static_cast<uint64_t>(iValue);
                WriteInteger(Sink, Directive, static_cast<char>(cConversion), uiMagnitude, iValue < 0);
                break;
            }
            case 'u':
            case 'o':
            case 'x':
            case 'X':
            {
                uint64_t uiValue;
                switch (eLength)
                {
                    case elmChar:
                        // Cutting to the named type drops the bits that promotion added: "%hhu"
                        // with -1 gives 255, not 4294967295.
                        uiValue = static_cast<unsigned char>(va_arg(*pArguments, unsigned));
                        break;
                    case elmShort:
                        uiValue = static_cast<unsigned short>(va_arg(*pArguments, unsigned));
                        break;
                    case elmLong:
                        uiValue = va_arg(*pArguments, unsigned long);
                        break;
                    case elmLongLong:
                    case elmLongDouble:
                        uiValue = va_arg(*pArguments, unsigned long long);
                        break;
                    case elmIntMax:
                        uiValue = va_arg(*pArguments, uintmax_t);
                        break;
                    case elmSize:
                        uiValue = va_arg(*pArguments, size_t);
                        break;
                    case elmPtrDiff:
                        uiValue = static_cast<uint64_t>(va_arg(*pArguments, ptrdiff_t));
                        break;
                    default:
                        uiValue = va_arg(*pArguments, unsigned);
                        break;
                }
                WriteInteger(Sink, Directive, static_cast<char>(cConversion), uiValue, false);
                break;
            }
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (eLength == elmLongDouble)
                {
                    LocaleScope.Enter();
                    bDone = WriteLibraryConversion(
                        Sink, SLibraryDirective(Directive, "L", static_cast<char>(cConversion)),
                        va_arg(*pArguments, long double));
                }
                else
                {
                    // Fetched once and kept, since va_arg moves on to the next argument and the
                    // library fallback needs the same value.
                    const double dValue = va_arg(*pArguments, double);
                    if (WriteDouble(Sink, Directive, static_cast<char>(cConversion), dValue))
                        break;
                    // Reached for a and A, the '#' flag, infinity, NaN and numbers too long for
                    // WriteDouble. The library would otherwise use the decimal point of the
                    // thread's locale.
                    LocaleScope.Enter();
                    bDone = WriteLibraryConversion(
                        Sink, SLibraryDirective(Directive, "", static_cast<char>(cConversion)), dValue);
                }
                break;
            case 'p':
                bDone = WriteLibraryConversion(Sink, SLibraryDirective(Directive, "", 'p'),
                                               va_arg(*pArguments, void*));
                break;
            // Nothing is stored, but the pointer is still taken from the list so that later
            // conversions read their own arguments.
            case 'n':
                // Writing through a pointer from a format is never wanted here.
                (void)va_arg(*pArguments, void*);
                break;
            case 'c':
            case 'C':
                // 'C' is the same as "lc": the argument is a wide character, whatever the width of
                // the format.
                if (cConversion == 'C' || eLength == elmLong)
                {
                    const char32_t uiCodePoint = static_cast<char32_t>(va_arg(*pArguments, wint_t));
                    WritePadded(Sink, Directive.iWidth, Directive.bLeft, SIZE_MAX,
                                [&](auto& Out) { WriteCodePoint(Out, uiCodePoint); });
                }
                else
                {
                    // A plain "%c" is one output unit taken over unchanged, so its length is known
                    // to be 1.
                    const unsigned char ucValue = static_cast<unsigned char>(va_arg(*pArguments, int));
                    WritePadded(Sink, Directive.iWidth, Directive.bLeft, 1,
                                [&](auto& Out) { Out.Put(static_cast<TChar>(ucValue)); });
                }
                break;
            case 's':
            case 'S':
                // The argument type depends on the directive alone: 'S' and "ls" take wide text
                // and "s" takes 8-bit text, in both the 8-bit and the wide functions.
                if (cConversion == 'S' || eLength == elmLong)
                {
                    const wchar_t* pText = va_arg(*pArguments, const wchar_t*);
                    if (pText == nullptr)
                        pText = L"(null)";
                    // The precision counts units of the source text, the width those of the
                    // output. With a precision, wcsnlen reads no further than that many
                    // characters, so the text then needs no terminator.
                    const size_t iLength = Directive.iPrecision >= 0
                                               ? wcsnlen(pText, static_cast<size_t>(Directive.iPrecision))
                                               : wcslen(pText);
                    // The length is known in advance only when no conversion is needed; otherwise
                    // WritePadded counts the converted text first. In 8-bit output "%6ls" with one
                    // two-byte character gets four blanks.
                    WritePadded(Sink, Directive.iWidth, Directive.bLeft,
                                sizeof(TChar) == sizeof(wchar_t) ? iLength : SIZE_MAX,
                                [&](auto& Out) { WriteWideText(Out, pText, iLength); });
                }
                else
                {
                    const char* pText = va_arg(*pArguments, const char*);
                    if (pText == nullptr)
                        pText = "(null)";
                    const size_t iLength = Directive.iPrecision >= 0
                                               ? strnlen(pText, static_cast<size_t>(Directive.iPrecision))
                                               : strlen(pText);
                    WritePadded(Sink, Directive.iWidth, Directive.bLeft,
                                sizeof(TChar) == 1 ? iLength : SIZE_MAX,
                                [&](auto& Out) { WriteNarrowText(Out, pText, iLength); });
                }
                break;
            default:
                // Unknown conversion: written as it stands, and no argument is taken.
                Sink.Write(pStart, static_cast<size_t>(p - pStart));
                break;
        }
        // Ends the walk at a conversion the library refused; text written before it stays in the
        // sink.
        if (!bDone)
            return false;
    }
    return true;
}

template <typename TChar>
int FormatBounded(TChar* pBuffer, size_t iSize, const TChar* pFormat, va_list Arguments)
{
    CBoundedSink<TChar> Sink(pBuffer, iSize);
    // Works on a copy, so the caller's list is not advanced. The copy is also needed to take its
    // address: where va_list is an array type, a parameter of that type is really a pointer and
    // its address would have the wrong type.
    va_list Copy;
    va_copy(Copy, Arguments);
    const bool bFormatted = FormatInto(Sink, pFormat, &Copy);
    va_end(Copy);
    return Sink.Finish(bFormatted, iSize);
}

// Returns the whole text at any length. When a conversion fails, the text written up to that point
// is returned, without a sign of the failure.
template <typename TChar>
std::basic_string<TChar> FormatUnbounded(const TChar* pFormat, va_list Arguments)
{
    std::basic_string<TChar> Text;
    CStringSink<TChar> Sink(Text);
    va_list Copy;
    va_copy(Copy, Arguments);
    FormatInto(Sink, pFormat, &Copy);
    va_end(Copy);
    return Text;
}

} // namespace

// Gives the length without the terminator, or -1 when the text was cut or a conversion failed. The
// buffer is terminated in either case, except with size 0.
int FormatStringV(char* pBuffer, size_t iSize, const char* szFormat, va_list Arguments)
{
    return FormatBounded(pBuffer, iSize, szFormat, Arguments);
}

int FormatString(char* pBuffer, size_t iSize, const char* szFormat, ...)
{
    va_list Arguments;
    va_start(Arguments, szFormat);
    const int iResult = FormatStringV(pBuffer, iSize, szFormat, Arguments);
    va_end(Arguments);
    return iResult;
}

// Sizes and results count wchar_t units, not bytes.
int FormatStringWV(wchar_t* pBuffer, size_t iSize, const wchar_t* wszFormat, va_list Arguments)
{
    return FormatBounded(pBuffer, iSize, wszFormat, Arguments);
}

int FormatStringW(wchar_t* pBuffer, size_t iSize, const wchar_t* wszFormat, ...)
{
    va_list Arguments;
    va_start(Arguments, wszFormat);
    const int iResult = FormatStringWV(pBuffer, iSize, wszFormat, Arguments);
    va_end(Arguments);
    return iResult;
}

std::string FormatTextV(const char* szFormat, va_list Arguments)
{
    return FormatUnbounded(szFormat, Arguments);
}

std::string FormatText(const char* szFormat, ...)
{
    va_list Arguments;
    va_start(Arguments, szFormat);
    std::string sText = FormatTextV(szFormat, Arguments);
    va_end(Arguments);
    return sText;
}

std::wstring FormatTextWV(const wchar_t* wszFormat, va_list Arguments)
{
    return FormatUnbounded(wszFormat, Arguments);
}

std::wstring FormatTextW(const wchar_t* wszFormat, ...)
{
    va_list Arguments;
    va_start(Arguments, wszFormat);
    std::wstring wsText = FormatTextWV(wszFormat, Arguments);
    va_end(Arguments);
    return wsText;
}

namespace
{

// strerror_r has two forms; either gives the text or null.
[[maybe_unused]] const char* ErrorTextOf(const char* pResult, const char*)
{
    return pResult;
}
// For the form of strerror_r that returns a status and fills the buffer. Overload resolution on
// the result type picks the right function at compile time, and the other one stays unused.
[[maybe_unused]] const char* ErrorTextOf(int iResult, const char* pBuffer)
{
    return iResult == 0 ? pBuffer : nullptr;
}

} // namespace

// Gives one line of text for an errno value. The text is copied before use, because strerror_r may
// return a pointer to a string other than Buffer.
std::wstring FormatSystemErrorText(int iErrorCode)
{
    char Buffer[256] = {};
    const char* pText = ErrorTextOf(strerror_r(iErrorCode, Buffer, sizeof(Buffer)), Buffer);
    // A null or empty text is replaced by one that carries the number, so a log line still shows
    // which error it was.
    std::string sText = pText != nullptr && pText[0] != '\0' ? std::string(pText)
                                                             : FormatText("Unknown error %d", iErrorCode);
    // Keeps the part before the first line break, so the text can stand inside a single log line.
    const size_t iBreak = sText.find_first_of("\r\n");
    if (iBreak != std::string::npos)
    {
        sText.resize(iBreak);
    }
    return Utf8ToWide(sText);
}

} // namespace tvx
