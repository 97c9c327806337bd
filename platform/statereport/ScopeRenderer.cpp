/*
 * Renders a chain of state scopes as text, one line per tagged scope: the tag, then " name=value"
 * for each variable, then CR LF. RenderStateScopes follows the parent links and copies each frame,
 * variable and value through the safe memory functions before use, because the chain may be
 * damaged or changing. PutValue picks the text form by type code, and CBoundedWriter keeps the
 * output inside the caller's buffer. Room is checked ahead of each part, so a variable that does
 * not fit is rolled back and its line still ends whole.
 */
#include "platform/statereport/ScopeRenderer.h"

#include <cstddef>
#include <cstring>

#include "platform/statereport/SafeMemory.h"

namespace tvx
{

namespace
{

// A corrupt chain may loop through frames or variables that write nothing; these bound the walk.
constexpr int MAX_RENDERED_FRAMES = 4096;
constexpr int MAX_RENDERED_VARIABLES = 1024;

// Appends to a buffer it does not own. The position stays between 0 and the size because each Put
// writes its whole text or nothing; no terminating zero is added.
class CBoundedWriter
{
public:
    CBoundedWriter(char* pBuffer, int iSize)
        : m_pBuffer(pBuffer)
        , m_iSize(iSize)
    {
    }

    int Room() const { return m_iSize - m_iPosition; }
    int Position() const { return m_iPosition; }
    void RollBack(int iPosition) { m_iPosition = iPosition; }
    // For reads straight into the buffer: the caller limits them to Room and then calls Advance
    // with the count to keep. Bytes written without Advance are not part of the output.
    char* Cursor() { return m_pBuffer + m_iPosition; }
    void Advance(int iCount) { m_iPosition += iCount; }

    bool Put(char c)
    {
        if (Room() < 1)
        {
            return false;
        }
        m_pBuffer[m_iPosition++] = c;
        return true;
    }
    bool Put(const char* pText, int iLength)
    {
        if (iLength < 0 || Room() < iLength)
        {
            return false;
        }
        memcpy(m_pBuffer + m_iPosition, pText, static_cast<size_t>(iLength));
        m_iPosition += iLength;
        return true;
    }
    bool Put(const char* szText) { return Put(szText, static_cast<int>(strlen(szText))); }

private:
    char* m_pBuffer;
    int m_iSize;
    int m_iPosition = 0;
};

// Writes exactly iDigits digits, highest first, and at most 16 fit Text. With 4 digits, 0x2A is
// shifted by 12, 8, 4 and 0 bits and gives "0x002A".
bool PutHex(CBoundedWriter& Writer, uint64_t uiValue, int iDigits)
{
    char Text[2 + 16];
    Text[0] = '0';
    Text[1] = 'x';
    for (int i = 0; i < iDigits; ++i)
    {
        Text[2 + i] = NibbleToHexChar(static_cast<unsigned int>(uiValue >> (4 * (iDigits - 1 - i))));
    }
    return Writer.Put(Text, 2 + iDigits);
}

// Decimal with "-" and "," between groups of three digits.
bool PutGroupedDecimal(CBoundedWriter& Writer, int64_t iValue)
{
    // Filled from the end backwards, as the lowest digit comes first. The longest result has 19
    // digits, 6 commas and a sign, 26 characters in all.
    char Text[32];
    int iAt = sizeof(Text);
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude does
    // not fit the signed type.
    uint64_t uiMagnitude = iValue < 0 ? 0 - static_cast<uint64_t>(iValue) : static_cast<uint64_t>(iValue);
    int iDigits = 0;
    do
    {
        // For 1234 the digits 4, 3 and 2 are stored, then the comma, then 1, giving "1,234". The
        // loop body runs once even for zero, which gives "0".
        if (iDigits > 0 && iDigits % 3 == 0)
        {
            Text[--iAt] = ',';
        }
        Text[--iAt] = static_cast<char>('0' + uiMagnitude % 10);
        uiMagnitude /= 10;
        ++iDigits;
    } while (uiMagnitude != 0);
    if (iValue < 0)
    {
        Text[--iAt] = '-';
    }
    return Writer.Put(Text + iAt, static_cast<int>(sizeof(Text)) - iAt);
}

// The number of bytes to read from the variable's address. No size may exceed the 8-byte Value
// buffer in RenderStateScopes; type codes not listed count as 4 bytes.
size_t ValueSize(uint32_t uiTypeCode)
{
    switch (uiTypeCode)
    {
        case esvtPointer:
        case esvtText:
        case esvtWideText:
            return sizeof(void*);
        case esvtInt64:
            return 8;
        case esvtBoolean:
        case esvtByte:
            return 1;
        case esvtInt16:
        case esvtUInt16:
            return 2;
        default:
            return 4;
    }
}

// Appends one UTF-8 sequence of a code point; what is no code point becomes U+FFFD.
int EncodeUtf8(uint32_t uiCode, char* pOut)
{
    if (uiCode > 0x10FFFF || (uiCode >= 0xD800 && uiCode <= 0xDFFF))
    {
        uiCode = 0xFFFD;
    }
    if (uiCode < 0x80)
    {
        pOut[0] = static_cast<char>(uiCode);
        return 1;
    }
    if (uiCode < 0x800)
    {
        pOut[0] = static_cast<char>(0xC0 | (uiCode >> 6));
        pOut[1] = static_cast<char>(0x80 | (uiCode & 0x3F));
        return 2;
    }
    // Example: U+20AC splits into 2, 0x02 and 0x2C, which gives the bytes E2 82 AC.
    if (uiCode < 0x10000)
    {
        pOut[0] = static_cast<char>(0xE0 | (uiCode >> 12));
        pOut[1] = static_cast<char>(0x80 | ((uiCode >> 6) & 0x3F));
        pOut[2] = static_cast<char>(0x80 | (uiCode & 0x3F));
        return 3;
    }
    pOut[0] = static_cast<char>(0xF0 | (uiCode >> 18));
    pOut[1] = static_cast<char>(0x80 | ((uiCode >> 12) & 0x3F));
    pOut[2] = static_cast<char>(0x80 | ((uiCode >> 6) & 0x3F));
    pOut[3] = static_cast<char>(0x80 | (uiCode & 0x3F));
    return 4;
}

// Walks the wide text at pText in page-safe pieces. With a writer it appends the UTF-8 form,
// stopping before iLimit bytes; without it only measures. Returns the UTF-8 length, or -1 when
// the text is not readable to its end, or iLimit when it is at least that long.
int WalkWideText(const wchar_t* pText, int iLimit, CBoundedWriter* pWriter)
{
    wchar_t Piece[64];
    int iLength = 0;
    uintptr_t uiAt = reinterpret_cast<uintptr_t>(pText);
    for (;;)
    {
        // Bytes left in this page: an address ending in FF8 gives 8, so two units where wchar_t
        // has 4 bytes. A zero found there ends the walk before the next page is touched.
        size_t iBytes = 4096 - (uiAt & 4095);
        if (iBytes > sizeof(Piece))
        {
            iBytes = sizeof(Piece);
        }
        size_t iUnits = iBytes / sizeof(wchar_t);
        if (iUnits == 0)
        {
            // A unit that straddles a page end.
            iUnits = 1;
        }
        if (!SafeReadMemory(Piece, reinterpret_cast<const void*>(uiAt), iUnits * sizeof(wchar_t)))
        {
            return -1;
        }
        for (size_t i = 0; i < iUnits; ++i)
        {
            if (Piece[i] == 0)
            {
                return iLength;
            }
            char Encoded[4];
            const int iEncoded = EncodeUtf8(static_cast<uint32_t>(Piece[i]), Encoded);
            // The length returned for a complete text is thus below iLimit, and a result equal to
            // iLimit can only mean that the walk stopped early.
            if (iLength + iEncoded >= iLimit)
            {
                return iLimit;
            }
            if (pWriter != nullptr && !pWriter->Put(Encoded, iEncoded))
            {
                return iLimit;
            }
            iLength += iEncoded;
        }
        uiAt += iUnits * sizeof(wchar_t);
    }
}

// Writes the value of one variable; false when it did not fit whole.
bool PutValue(CBoundedWriter& Writer, uint32_t uiTypeCode, const unsigned char* pValue)
{
    // Reading four bytes is valid for the shorter types too, since the caller passes an 8-byte
    // buffer filled with zeros. The copies by memcpy need no alignment.
    uint32_t ui32;
    memcpy(&ui32, pValue, sizeof(ui32));
    switch (uiTypeCode)
    {
        case esvtPointer:
        {
            const void* pTarget;
            memcpy(&pTarget, pValue, sizeof(pTarget));
            if (pTarget == nullptr)
            {
                return Writer.Put("NULL");
            }
            // An unreadable target does not hide the pointer: the mark comes first and the address
            // follows, as in "(BAD)0x...".
            if (!IsReadableMemory(pTarget, 1) && !Writer.Put("(BAD)"))
            {
                return false;
            }
            return PutHex(Writer, reinterpret_cast<uintptr_t>(pTarget), 2 * sizeof(void*));
        }
        case esvtInt32:
            return PutGroupedDecimal(Writer, static_cast<int32_t>(ui32));
        case esvtBitSet32:
            // The text takes 34 characters. With less room the value is left out but true is
            // returned, so the variable stays as "name=" instead of being rolled back.
            if (Writer.Room() > 40)
            {
                char Text[2 + 32];
                Text[0] = '0';
                Text[1] = 'b';
                for (int i = 0; i < 32; ++i)
                {
                    Text[2 + i] = (ui32 >> (31 - i)) & 1 ? '1' : '0';
                }
                return Writer.Put(Text, sizeof(Text));
            }
            return true;
        case esvtText:
        {
            const char* szText;
            memcpy(&szText, pValue, sizeof(szText));
            if (szText == nullptr)
            {
                return Writer.Put("NULL");
            }
            if (!IsReadableMemory(szText, 1))
            {
                return Writer.Put("INVALID");
            }
            if (!Writer.Put('"'))
            {
                return false;
            }
            // Copied while at least 15 bytes of room are left; that leaves room for the quote.
            const int iCopyRoom = Writer.Room() - 14;
            // With 20 bytes of room after the opening quote, at most 6 are copied; a longer text
            // is cut there and still gets its closing quote.
            if (iCopyRoom > 0)
            {
                // Reads directly into the output; the bytes count only after the Advance below.
                // For -2 the buffer already holds iCopyRoom bytes, so that becomes the length.
                int iLength = SafeReadText(szText, Writer.Cursor(), iCopyRoom);
                if (iLength == -2)
                {
                    iLength = iCopyRoom;
                }
                else if (iLength < 0)
                {
                    // The text ends in unreadable memory: keep what could be read.
                    iLength = 0;
                    char c;
                    while (iLength < iCopyRoom && SafeReadMemory(&c, szText + iLength, 1) && c != 0)
                    {
                        Writer.Cursor()[iLength++] = c;
                    }
                }
                Writer.Advance(iLength);
            }
            return Writer.Put('"');
        }
        case esvtBoolean:
            return Writer.Put(pValue[0] != 0 ? "True" : "False");
        case esvtWideText:
        {
            const wchar_t* pText;
            memcpy(&pText, pValue, sizeof(pText));
            // An odd address cannot hold a wide text, so it is shown like a null pointer.
            if (pText == nullptr || (reinterpret_cast<uintptr_t>(pText) & 1) != 0)
            {
                return Writer.Put("NULL");
            }
            if (!IsReadableMemory(pText, sizeof(wchar_t)))
            {
                return Writer.Put("INVALID");
            }
            // Written only when the whole text fits with room to spare.
            const int iLimit = Writer.Room() - 15;
            if (iLimit <= 0)
            {
                return true;
            }
            // Measuring first means a long text leaves just "name=" rather than a cut value,
            // unlike the narrow text above.
            const int iLength = WalkWideText(pText, iLimit, nullptr);
            if (iLength < 0)
            {
                return Writer.Put("INVALID");
            }
            if (iLength >= iLimit)
            {
                return true;
            }
            const int iStart = Writer.Position();
            Writer.Put('"');
            // The text may have grown since it was measured, so the limit applies again; whatever
            // was written stays below it and the closing quote still fits.
            if (WalkWideText(pText, iLimit, &Writer) < 0)
            {
                // Changed or unmapped between the two walks.
                Writer.RollBack(iStart);
                return Writer.Put("INVALID");
            }
            return Writer.Put('"');
        }
        case esvtInt64:
        {
            int64_t iValue;
            memcpy(&iValue, pValue, sizeof(iValue));
            return PutGroupedDecimal(Writer, iValue);
        }
        case esvtByte:
            return PutHex(Writer, pValue[0], 2);
        case esvtInt16:
        {
            int16_t iValue;
            memcpy(&iValue, pValue, sizeof(iValue));
            return PutGroupedDecimal(Writer, iValue);
        }
        case esvtUInt16:
        {
            uint16_t uiValue;
            memcpy(&uiValue, pValue, sizeof(uiValue));
            return PutHex(Writer, uiValue, 4);
        }
        default:
            // Type codes without a case of their own are shown as the raw 32 bits in 8 hex digits.
            return PutHex(Writer, ui32, 8);
    }
}

} // namespace

// Only the low four bits count, so PutHex can pass a shifted value without masking it.
char NibbleToHexChar(unsigned int uiValue)
{
    return "0123456789ABCDEF"[uiValue & 0xF];
}

// Returns the number of bytes written, 0 for a missing or empty buffer; the text has no
// terminating zero. Damage in the chain ends the walk, and the lines finished before it are kept.
int RenderStateScopes(const SStateScope* pScope, char* pBuffer, int iSize)
{
    if (pBuffer == nullptr || iSize <= 0)
    {
        return 0;
    }
    CBoundedWriter Writer(pBuffer, iSize);
    int iFrames = 0;
    // An address that is not a multiple of 4 is taken as a damaged link and ends the walk. The
    // frame count includes untagged frames, so a loop made only of those ends too.
    while (pScope != nullptr && Writer.Room() > 10 && reinterpret_cast<uintptr_t>(pScope) % 4 == 0 &&
           iFrames++ < MAX_RENDERED_FRAMES)
    {
        SStateScope Frame;
        if (!SafeReadMemory(&Frame, pScope, sizeof(Frame)))
        {
            break;
        }
        // A frame without a tag gets no line and its variables are skipped, but its parents are
        // still shown.
        if (Frame.m_szTag == nullptr)
        {
            pScope = Frame.m_pParent;
            continue;
        }
        // The tag is read in place and becomes output only through Advance, so breaking off here
        // leaves no partial line.
        const int iTagLength = SafeReadText(Frame.m_szTag, Writer.Cursor(), Writer.Room());
        // Keeps space for the CR LF: with 20 bytes of room a tag of 17 is accepted and one of 18
        // ends the report.
        if (iTagLength < 0 || iTagLength + 2 >= Writer.Room())
        {
            break;
        }
        Writer.Advance(iTagLength);

        const SStateVariable* pVariable = Frame.m_pFirstVariable;
        for (int iVariables = 0; pVariable != nullptr && iVariables < MAX_RENDERED_VARIABLES; ++iVariables)
        {
            SStateVariable Variable;
            if (!SafeReadMemory(&Variable, pVariable, sizeof(Variable)))
            {
                break;
            }
            // Step on before any continue below, or a skipped variable would be visited again
            // until the count runs out.
            pVariable = Variable.m_pNext;
            const int iStart = Writer.Position();
            unsigned char Value[8] = {};
            // Only the bytes of the type are read, as those after the variable may not be
            // readable. A variable whose value cannot be read is left out, and the next one is
            // tried.
            if (Writer.Room() < 2 || Variable.m_pAddress == nullptr ||
                !SafeReadMemory(Value, Variable.m_pAddress, ValueSize(Variable.m_uiTypeCode)))
            {
                if (Writer.Room() < 2)
                {
                    break;
                }
                continue;
            }
            // The name is read one byte past the cursor, leaving a gap that Put(' ') fills once
            // the name is accepted; Advance then steps over the name without copying it again.
            const int iNameLength = SafeReadText(Variable.m_szName, Writer.Cursor() + 1, Writer.Room() - 1);
            if (iNameLength == -1)
            {
                continue;
            }
            // An unreadable name skips one variable, but a name that is too long ends the line's
            // variables. With 30 bytes of room a name may have 14; the space, name and '=' then
            // leave 14 for the value.
            if (iNameLength == -2 || iNameLength + 15 >= Writer.Room())
            {
                break;
            }
            Writer.Put(' ');
            Writer.Advance(iNameLength);
            Writer.Put('=');
            // A value keeps room for the line's CR LF, so that every line ends whole.
            if (!PutValue(Writer, Variable.m_uiTypeCode, Value) || Writer.Room() < 2)
            {
                // Drops the space, name and partial value together. The break ends only this
                // frame's variables: the line still gets its CR LF and the walk goes on to the
                // parent if room remains.
                Writer.RollBack(iStart);
                break;
            }
        }
        if (!Writer.Put("\r\n", 2))
        {
            break;
        }
        pScope = Frame.m_pParent;
    }
    return Writer.Position();
}

} // namespace tvx
