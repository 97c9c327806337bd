/*
 * Keeps named values in a vector and turns them into lines of text and back. A value enters
 * through Write or, for a whole file, through Load, where ParseValue reads what FormatValue wrote.
 * Both ways apply the same checks to the name and the number of properties, so Save writes the
 * vector out without looking at it again. Lookups compare the names one by one, which the cap on
 * properties keeps short.
 */
#include "desktop/com/PropertyBagFile.h"

#include "desktop/com/PrivateFile.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/Utf8.h"

namespace tvx
{

namespace
{

const char szHeader[] = "TVXPropertyBag 1";

// Keeps a text on one line, since Load splits the file at line ends before it looks at values. The
// backslash itself is doubled so that Unescape can tell the two cases apart: a line end becomes
// \n, while a backslash followed by the letter n becomes \\n.
std::string Escape(const std::string& Text)
{
    std::string Result;
    Result.reserve(Text.size());
    for (char c : Text)
    {
        switch (c)
        {
            case '\\':
                Result += "\\\\";
                break;
            case '\n':
                Result += "\\n";
                break;
            case '\r':
                Result += "\\r";
                break;
            case '\t':
                Result += "\\t";
                break;
            default:
                Result += c;
        }
    }
    return Result;
}

// Accepts just what Escape writes: a backslash at the end of the text or before another character
// is a fault. On false, Result holds the part read so far and must not be used.
bool Unescape(const std::string& Text, std::string& Result)
{
    Result.clear();
    for (size_t i = 0; i < Text.size(); ++i)
    {
        if (Text[i] != '\\')
        {
            Result += Text[i];
            continue;
        }
        if (++i == Text.size())
            return false;
        switch (Text[i])
        {
            case '\\':
                Result += '\\';
                break;
            case 'n':
                Result += '\n';
                break;
            case 'r':
                Result += '\r';
                break;
            case 't':
                Result += '\t';
                break;
            default:
                return false;
        }
    }
    return true;
}

// Whole-text integer reading; false on anything else or out of range.
bool ParseInteger(const std::string& Text, int64_t iMinimum, int64_t iMaximum, int64_t& iValue)
{
    // The longest value, -9223372036854775808, has 20 characters.
    if (Text.empty() || Text.size() > 20)
        return false;
    // strtoll sets errno on overflow but does not reset it, so an older error would be taken for
    // one of this call.
    errno = 0;
    char* pEnd = nullptr;
    const long long llValue = std::strtoll(Text.c_str(), &pEnd, 10);
    // pEnd must reach the end of the text, which refuses 12x. The caller's range comes last:
    // 2147483648 fits a long long but is refused for I4.
    if (errno != 0 || pEnd != Text.c_str() + Text.size() || llValue < iMinimum || llValue > iMaximum)
        return false;
    iValue = llValue;
    return true;
}

void SetReason(std::string* pReason, const std::string& Reason)
{
    if (pReason != nullptr)
        *pReason = Reason;
}

} // namespace

// The bag owns its copies of the values; they are cleared here or when Load replaces them.
CPropertyBagFile::~CPropertyBagFile()
{
    for (auto& Item : m_Properties)
        VariantClear(Item.second);
}

HRESULT CPropertyBagFile::QueryInterface(const SGuid& InterfaceId, void** ppObject)
{
    if (ppObject == nullptr)
        return E_POINTER;
    if (InterfaceId == IID_IUnknown || InterfaceId == IID_IPropertyBag)
    {
        AddRef();
        *ppObject = static_cast<IPropertyBag*>(this);
        return S_OK;
    }
    *ppObject = nullptr;
    return E_NOINTERFACE;
}

uint32_t CPropertyBagFile::Release()
{
    // The new count is kept in a local because the member is gone after the delete.
    const uint32_t uiCount = --m_uiCount;
    if (uiCount == 0)
        delete this;
    return uiCount;
}

// Names are written to the file without escaping, so a name must not hold what ends it there. A
// colon is allowed, because Load looks for '=' first: a:b=I4:1 gives the name a:b.
bool CPropertyBagFile::IsValidName(const std::wstring& Name)
{
    if (Name.empty() || Name.size() > MAX_NAME_LENGTH)
        return false;
    for (wchar_t c : Name)
    {
        if (c == L'=' || c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

HRESULT CPropertyBagFile::Read(const wchar_t* wszName, SVariant* pValue)
{
    if (wszName == nullptr || pValue == nullptr)
        return E_POINTER;
    for (const auto& Item : m_Properties)
    {
        // Names match exactly, so upper and lower case are different names.
        if (Item.first == wszName)
            return VariantCopy(*pValue, Item.second);
    }
    return E_INVALIDARG;
}

HRESULT CPropertyBagFile::Write(const wchar_t* wszName, const SVariant& Value)
{
    if (wszName == nullptr)
        return E_POINTER;
    if (!IsValidName(wszName))
        return E_INVALIDARG;
    // These are the types that FormatValue can write. Another type would come out as an empty
    // text, which ParseValue refuses, and the saved file could then not be loaded.
    if (Value.m_eType != VT_I4 && Value.m_eType != VT_I8 && Value.m_eType != VT_R8 &&
        Value.m_eType != VT_BOOL && Value.m_eType != VT_BSTR)
        return DISP_E_TYPEMISMATCH;
    // Replacing comes before the limit check, so a full bag still takes new values for the names
    // it has. A replaced property keeps its place in the file.
    for (auto& Item : m_Properties)
    {
        if (Item.first == wszName)
            return VariantCopy(Item.second, Value);
    }
    if (m_Properties.size() >= MAX_PROPERTIES)
        return E_OUTOFMEMORY;
    SVariant Copy;
    const HRESULT hResult = VariantCopy(Copy, Value);
    if (!Succeeded(hResult))
        return hResult;
    // Copy passes to the bag with whatever it holds, so it is not cleared here.
    m_Properties.emplace_back(wszName, Copy);
    return S_OK;
}

// Makes the part of a line after '=', which ParseValue reads back: the 32-bit number 5 gives I4:5
// and the double 0.1 gives R8:0.10000000000000001.
std::string CPropertyBagFile::FormatValue(const SVariant& Value)
{
    char szNumber[40];
    switch (Value.m_eType)
    {
        case VT_I4:
            std::snprintf(szNumber, sizeof(szNumber), "I4:%" PRId32, Value.m_lVal);
            return szNumber;
        case VT_I8:
            std::snprintf(szNumber, sizeof(szNumber), "I8:%" PRId64, Value.m_llVal);
            return szNumber;
        case VT_R8:
            // Seventeen significant digits give the same double back.
            std::snprintf(szNumber, sizeof(szNumber), "R8:%.17g", Value.m_dblVal);
            return szNumber;
        case VT_BOOL:
            return Value.m_boolVal != 0 ? "BOOL:1" : "BOOL:0";
        case VT_BSTR:
        {
            std::wstring Text;
            VariantToText(Value, Text);
            return "BSTR:" + Escape(WideToUtf8(Text));
        }
        default:
            return "";
    }
}

// Splits at the first colon only, so BSTR:a:b is the text a:b. Type names must match exactly, and
// an unknown one is refused.
bool CPropertyBagFile::ParseValue(const std::string& Text, SVariant& Value)
{
    const size_t iColon = Text.find(':');
    if (iColon == std::string::npos)
        return false;
    const std::string Type = Text.substr(0, iColon);
    const std::string Body = Text.substr(iColon + 1);
    int64_t iNumber = 0;
    if (Type == "I4")
    {
        if (!ParseInteger(Body, INT32_MIN, INT32_MAX, iNumber))
            return false;
        Value = MakeVariantI4(static_cast<int32_t>(iNumber));
        return true;
    }
    if (Type == "I8")
    {
        if (!ParseInteger(Body, INT64_MIN, INT64_MAX, iNumber))
            return false;
        Value = MakeVariantI8(iNumber);
        return true;
    }
    if (Type == "BOOL")
    {
        if (Body != "0" && Body != "1")
            return false;
        Value = MakeVariantBool(Body == "1");
        return true;
    }
    if (Type == "R8")
    {
        // The empty body needs its own check: strtod would leave pEnd at the start, which is also
        // the end, and 0 would be accepted. Forty characters are ample for %.17g, whose longest
        // output is 24, as in -2.2250738585072014e-308.
        if (Body.empty() || Body.size() > 40)
            return false;
        char* pEnd = nullptr;
        const double dValue = std::strtod(Body.c_str(), &pEnd);
        if (pEnd != Body.c_str() + Body.size())
            return false;
        Value = MakeVariantR8(dValue);
        return true;
    }
    if (Type == "BSTR")
    {
        std::string Raw;
        std::wstring Wide;
        ptrdiff_t iBad = -1;
        if (!Unescape(Body, Raw))
            return false;
        // Escapes are undone before the bytes are converted; an iBad of 0 or more marks a text
        // that is not valid UTF-8.
        Utf8ToWideChecked(Raw.data(), Raw.size(), Wide, &iBad);
        if (iBad >= 0)
            return false;
        Value = MakeVariantText(Wide);
        return Value.m_eType == VT_BSTR;
    }
    return false;
}

bool CPropertyBagFile::Load(const std::string& Path, std::string* pReason)
{
    std::string Content;
    const EPrivateFileRead eRead = ReadPrivateFile(Path, MAX_FILE_SIZE, Content, pReason);
    if (eRead != epfrRead)
    {
        // ReadPrivateFile gives no reason for a missing file, so it is made here.
        if (eRead == epfrMissing)
            SetReason(pReason, "cannot open " + Path + ": " + std::strerror(ENOENT));
        return false;
    }

    // Properties are gathered apart and swapped in at the end. Once one has been read, a way out
    // with false must call Discard, or the values gathered so far are lost without being cleared.
    std::vector<std::pair<std::wstring, SVariant>> Properties;
    auto Discard = [&Properties]()
    {
        for (auto& Item : Properties)
            VariantClear(Item.second);
    };
    size_t iStart = 0;
    int iLine = 0;
    while (iStart < Content.size())
    {
        // The last line may lack its line end. When it has one, iStart arrives at Content.size()
        // and no empty line follows.
        size_t iEnd = Content.find('\n', iStart);
        if (iEnd == std::string::npos)
            iEnd = Content.size();
        const std::string Line = Content.substr(iStart, iEnd - iStart);
        iStart = iEnd + 1;
        ++iLine;
        if (iLine == 1)
        {
            if (Line != szHeader)
            {
                SetReason(pReason, "not a property bag file");
                return false;
            }
            continue;
        }
        const size_t iEquals = Line.find('=');
        std::wstring Name;
        ptrdiff_t iBad = -1;
        if (iEquals != std::string::npos)
            Utf8ToWideChecked(Line.data(), iEquals, Name, &iBad);
        SVariant Value;
        bool bDuplicate = false;
        for (const auto& Item : Properties)
            bDuplicate = bDuplicate || Item.first == Name;
        // The order matters: the missing '=' is tested before iEquals is used, and ParseValue runs
        // last, so a line refused for its name or for the limit has made no value that would need
        // clearing. An empty line is refused too, having no '='.
        if (iEquals == std::string::npos || iBad >= 0 || !IsValidName(Name) || bDuplicate ||
            Properties.size() >= MAX_PROPERTIES || !ParseValue(Line.substr(iEquals + 1), Value))
        {
            Discard();
            SetReason(pReason, "bad property at line " + std::to_string(iLine));
            return false;
        }
        Properties.emplace_back(std::move(Name), Value);
    }
    // An empty file never enters the loop, so the header check has not seen it.
    if (iLine == 0)
    {
        SetReason(pReason, "not a property bag file");
        return false;
    }
    // The old values must be cleared before the swap; afterwards m_Properties holds the new ones.
    for (auto& Item : m_Properties)
        VariantClear(Item.second);
    m_Properties.swap(Properties);
    return true;
}

bool CPropertyBagFile::Save(const std::string& Path, std::string* pReason) const
{
    std::string Content = std::string(szHeader) + "\n";
    // Each property stays one line: Write and Load have checked the names, and FormatValue escapes
    // the texts.
    for (const auto& Item : m_Properties)
        Content += WideToUtf8(Item.first) + "=" + FormatValue(Item.second) + "\n";
    return WritePrivateFile(Path, Content, pReason);
}

std::string CPropertyBagFile::GetStoredForm(const std::wstring& Name) const
{
    for (const auto& Item : m_Properties)
    {
        if (Item.first == Name)
            return FormatValue(Item.second);
    }
    return "";
}

} // namespace tvx
