#include "foundation/JsonObject.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <new>

#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "foundation/Utf8.h"
#include "foundation/XmlNode.h"

namespace tvx
{

bool SJSONNameLess::operator()(const std::wstring& First, const std::wstring& Second) const
{
    return CompareUtf16Ordinal(First, Second) < 0;
}

void CJSONValueMap::Set(const std::wstring& wsName, const CJSONObjectPtr& Value)
{
    if (Value.GetKind() == ejkNull)
    {
        m_Members.erase(wsName);
        return;
    }
    m_Members[wsName] = Value;
}

void CJSONValueMap::Set(std::wstring&& wsName, CJSONObjectPtr&& Value)
{
    if (Value.GetKind() == ejkNull)
    {
        m_Members.erase(wsName);
        return;
    }
    auto Inserted = m_Members.try_emplace(std::move(wsName), std::move(Value));
    if (!Inserted.second)
        Inserted.first->second = std::move(Value);
}

CJSONObjectPtr CJSONValueMap::Find(const std::wstring& wsName) const
{
    const auto Found = m_Members.find(wsName);
    return Found == m_Members.end() ? CJSONObjectPtr() : Found->second;
}

bool CJSONValueMap::Remove(const std::wstring& wsName)
{
    return m_Members.erase(wsName) != 0;
}

CJSONObjectPtr CJSONArray::GetAt(size_t iIndex) const
{
    return iIndex < m_Elements.size() ? m_Elements[iIndex] : CJSONObjectPtr();
}

CJSONObject::~CJSONObject()
{
    delete m_pMembers;
    delete m_pElements;
}

void CJSONObject::ReleaseReference()
{
    if (--m_iReferenceCount == 0)
        Destroy(this);
}

void CJSONObject::Destroy(CJSONObject* pFirst)
{
    // Values whose last reference goes are linked into a list instead of being released from inside
    // their container's destructor, so a deep value is destroyed without deep recursion.
    CJSONObject* pPending = pFirst;
    pFirst->m_pNextPending = nullptr;
    while (pPending != nullptr)
    {
        CJSONObject* pObject = pPending;
        pPending = pObject->m_pNextPending;
        auto Take = [&pPending](CJSONObjectPtr& Child)
        {
            CJSONObject* pChild = Child.Detach();
            if (pChild != nullptr && --pChild->m_iReferenceCount == 0)
            {
                pChild->m_pNextPending = pPending;
                pPending = pChild;
            }
        };
        if (pObject->m_pMembers != nullptr)
        {
            for (auto& Member : pObject->m_pMembers->m_Members)
                Take(Member.second);
        }
        if (pObject->m_pElements != nullptr)
        {
            for (CJSONObjectPtr& Element : pObject->m_pElements->m_Elements)
                Take(Element);
        }
        delete pObject;
    }
}

void CJSONObject::DropContainers(bool bKeepMembers, bool bKeepElements)
{
    if (!bKeepMembers && m_pMembers != nullptr)
    {
        CJSONValueMap* pMembers = m_pMembers;
        m_pMembers = nullptr;
        delete pMembers;
    }
    if (!bKeepElements && m_pElements != nullptr)
    {
        CJSONArray* pElements = m_pElements;
        m_pElements = nullptr;
        delete pElements;
    }
}

void CJSONObject::SetNull()
{
    DropContainers(false, false);
    m_iKind = ejkNull;
}

void CJSONObject::SetInteger(int32_t iValue)
{
    DropContainers(false, false);
    m_iKind = ejkInteger;
    m_iInteger = iValue;
}

void CJSONObject::SetDouble(double dValue)
{
    DropContainers(false, false);
    m_iKind = ejkDouble;
    m_dDouble = dValue;
}

void CJSONObject::SetBoolean(bool bValue)
{
    DropContainers(false, false);
    m_iKind = ejkBoolean;
    m_bBoolean = bValue;
}

void CJSONObject::SetString(const std::wstring& wsValue)
{
    DropContainers(false, false);
    m_iKind = ejkString;
    m_wsString = wsValue;
}

void CJSONObject::SetString(std::wstring&& wsValue)
{
    DropContainers(false, false);
    m_iKind = ejkString;
    m_wsString = std::move(wsValue);
}

bool CJSONObject::MakeStruct()
{
    DropContainers(true, false);
    if (m_pMembers == nullptr)
    {
        m_pMembers = new (std::nothrow) CJSONValueMap();
        if (m_pMembers == nullptr)
            return false;
    }
    m_iKind = ejkStruct;
    return true;
}

bool CJSONObject::MakeArray()
{
    DropContainers(false, true);
    if (m_pElements == nullptr)
    {
        m_pElements = new (std::nothrow) CJSONArray();
        if (m_pElements == nullptr)
            return false;
    }
    m_iKind = ejkArray;
    return true;
}

// ---- The handle ----

CJSONObjectPtr::CJSONObjectPtr(CJSONObject* pObject)
    : m_pObject(pObject)
{
    if (m_pObject != nullptr)
        m_pObject->AddReference();
}

CJSONObjectPtr::CJSONObjectPtr(const CJSONObjectPtr& Other)
    : CJSONObjectPtr(Other.m_pObject)
{
}

CJSONObjectPtr& CJSONObjectPtr::operator=(const CJSONObjectPtr& Other)
{
    if (m_pObject == Other.m_pObject)
        return *this;
    CJSONObject* pOld = m_pObject;
    m_pObject = Other.m_pObject;
    if (m_pObject != nullptr)
        m_pObject->AddReference();
    if (pOld != nullptr)
        pOld->ReleaseReference();
    return *this;
}

CJSONObjectPtr::CJSONObjectPtr(CJSONObjectPtr&& Other) noexcept
    : m_pObject(Other.m_pObject)
{
    Other.m_pObject = nullptr;
}

CJSONObjectPtr& CJSONObjectPtr::operator=(CJSONObjectPtr&& Other) noexcept
{
    if (this != &Other)
    {
        CJSONObject* pOld = m_pObject;
        m_pObject = Other.m_pObject;
        Other.m_pObject = nullptr;
        if (pOld != nullptr)
            pOld->ReleaseReference();
    }
    return *this;
}

CJSONObjectPtr::~CJSONObjectPtr()
{
    Release();
}

CJSONObjectPtr CJSONObjectPtr::Create()
{
    return CJSONObjectPtr(new (std::nothrow) CJSONObject());
}

void CJSONObjectPtr::Release()
{
    CJSONObject* pObject = m_pObject;
    m_pObject = nullptr;
    if (pObject != nullptr)
        pObject->ReleaseReference();
}

CJSONObject* CJSONObjectPtr::Detach()
{
    CJSONObject* pObject = m_pObject;
    m_pObject = nullptr;
    return pObject;
}

int32_t CJSONObjectPtr::GetKind() const
{
    return m_pObject == nullptr ? int32_t(ejkNull) : m_pObject->GetKind();
}

CJSONObjectPtr CJSONObjectPtr::GetMember(const wchar_t* wszName) const
{
    if (m_pObject == nullptr || wszName == nullptr || m_pObject->GetMembers() == nullptr)
        return CJSONObjectPtr();
    return m_pObject->GetMembers()->Find(wszName);
}

bool CJSONObjectPtr::GetMemberString(const wchar_t* wszName, std::wstring& wsValue) const
{
    const CJSONObjectPtr Member = GetMember(wszName);
    if (Member.GetKind() != ejkString)
        return false;
    wsValue = Member->GetString();
    return true;
}

bool CJSONObjectPtr::GetMemberUtf8(const wchar_t* wszName, std::string& sValue) const
{
    const CJSONObjectPtr Member = GetMember(wszName);
    if (Member.GetKind() != ejkString)
        return false;
    sValue = WideToUtf8(Member->GetString());
    return true;
}

void CJSONObjectPtr::SetMember(const wchar_t* wszName, const CJSONObjectPtr& Value)
{
    if (wszName == nullptr)
        return;
    // Held first: Value may be this very handle.
    const CJSONObjectPtr Stored(Value);
    if (m_pObject == nullptr)
        *this = Create();
    if (m_pObject == nullptr || !m_pObject->MakeStruct())
        return;
    m_pObject->GetMembers()->Set(wszName, Stored);
}

void CJSONObjectPtr::SetMemberString(const wchar_t* wszName, const std::wstring& wsValue)
{
    CJSONObjectPtr Value = Create();
    if (Value.IsEmpty())
        return;
    Value->SetString(wsValue);
    SetMember(wszName, Value);
}

void CJSONObjectPtr::SetMemberText(const wchar_t* wszName, const wchar_t* wszValue)
{
    SetMemberString(wszName, wszValue == nullptr ? std::wstring() : std::wstring(wszValue));
}

void CJSONObjectPtr::SetMemberUtf8(const wchar_t* wszName, const std::string& sValue)
{
    SetMemberString(wszName, Utf8ToWide(sValue));
}

// ---- Writing ----

namespace
{

// ASCII text into either kind of output string.
void AppendAscii(std::wstring& wsText, const char* pBegin, size_t iLength)
{
    const size_t iStart = wsText.size();
    wsText.resize(iStart + iLength);
    for (size_t i = 0; i < iLength; ++i)
        wsText[iStart + i] = static_cast<wchar_t>(pBegin[i]);
}

void AppendAscii(std::string& sText, const char* pBegin, size_t iLength)
{
    sText.append(pBegin, iLength);
}

template <typename TText, size_t N>
void AppendLiteral(TText& Text, const char (&szLiteral)[N])
{
    AppendAscii(Text, szLiteral, N - 1);
}

// A run of characters that need no escape: copied as they are, or encoded as UTF-8.
void AppendPlainRun(std::wstring& wsText, const wchar_t* pBegin, size_t iLength)
{
    wsText.append(pBegin, iLength);
}

void AppendPlainRun(std::string& sText, const wchar_t* pBegin, size_t iLength)
{
    size_t i = 0;
    while (i < iLength)
    {
        // ASCII goes in stretches; anything else one code point at a time, surrogate pairs joined.
        size_t iAscii = i;
        while (iAscii < iLength && static_cast<uint32_t>(pBegin[iAscii]) < 0x80)
            ++iAscii;
        if (iAscii != i)
        {
            const size_t iStart = sText.size();
            sText.resize(iStart + (iAscii - i));
            for (size_t k = i; k < iAscii; ++k)
                sText[iStart + (k - i)] = static_cast<char>(pBegin[k]);
            i = iAscii;
            continue;
        }
        size_t iUnits = 0;
        char Sequence[4];
        sText.append(Sequence,
                     EncodeUtf8Sequence(TakeWideCodePoint(pBegin + i, iLength - i, iUnits), Sequence));
        i += iUnits;
    }
}

inline bool NeedsJsonEscape(wchar_t wcCharacter)
{
    return static_cast<uint32_t>(wcCharacter) < 32 || wcCharacter == L'"' || wcCharacter == L'\\' ||
           wcCharacter == L'/';
}

template <typename TText>
void AppendJsonString(TText& Text, const std::wstring& wsValue)
{
    static const char HEX_DIGITS[] = "0123456789abcdef";
    Text.push_back('"');
    const wchar_t* p = wsValue.data();
    const wchar_t* const pEnd = p + wsValue.size();
    while (p != pEnd)
    {
        const wchar_t* pRun = p;
        while (p != pEnd && !NeedsJsonEscape(*p))
            ++p;
        if (p != pRun)
            AppendPlainRun(Text, pRun, size_t(p - pRun));
        if (p == pEnd)
            break;
        const uint32_t uiCode = static_cast<uint32_t>(*p++);
        switch (uiCode)
        {
            case '"':
                AppendLiteral(Text, "\\\"");
                break;
            case '\\':
                AppendLiteral(Text, "\\\\");
                break;
            case '/':
                AppendLiteral(Text, "\\/");
                break;
            case '\b':
                AppendLiteral(Text, "\\b");
                break;
            case '\t':
                AppendLiteral(Text, "\\t");
                break;
            case '\n':
                AppendLiteral(Text, "\\n");
                break;
            case '\f':
                AppendLiteral(Text, "\\f");
                break;
            case '\r':
                AppendLiteral(Text, "\\r");
                break;
            default:
            {
                const char szEscape[] = {
                    '\\', 'u', '0', '0', HEX_DIGITS[(uiCode >> 4) & 0xF], HEX_DIGITS[uiCode & 0xF]};
                AppendAscii(Text, szEscape, sizeof(szEscape));
                break;
            }
        }
    }
    Text.push_back('"');
}

template <typename TText>
bool AppendJsonValue(TText& wsText, const CJSONObject* pObject, int iDepth)
{
    if (iDepth > MAX_JSON_NESTING_DEPTH)
        return false;
    if (pObject == nullptr)
    {
        AppendLiteral(wsText, "null");
        return true;
    }
    char szNumber[64];
    switch (pObject->GetKind())
    {
        case ejkInteger:
        {
            const auto Result = std::to_chars(szNumber, szNumber + sizeof(szNumber), pObject->GetInteger());
            AppendAscii(wsText, szNumber, size_t(Result.ptr - szNumber));
            return true;
        }
        case ejkDouble:
        {
            // JSON has no form for infinities and NaN.
            if (!std::isfinite(pObject->GetDouble()))
            {
                AppendLiteral(wsText, "null");
                return true;
            }
            const auto Result = std::to_chars(szNumber, szNumber + sizeof(szNumber), pObject->GetDouble(),
                                              std::chars_format::general, 6);
            AppendAscii(wsText, szNumber, size_t(Result.ptr - szNumber));
            return true;
        }
        case ejkBoolean:
            if (pObject->GetBoolean())
                AppendLiteral(wsText, "true");
            else
                AppendLiteral(wsText, "false");
            return true;
        case ejkString:
            AppendJsonString(wsText, pObject->GetString());
            return true;
        case ejkStruct:
        {
            TVX_STATE_SCOPE("JSONVM::ApTx");
            AppendLiteral(wsText, "{ ");
            bool bFirst = true;
            for (const auto& Member : pObject->GetMembers()->GetMembers())
            {
                if (!bFirst)
                    AppendLiteral(wsText, ", ");
                bFirst = false;
                AppendJsonString(wsText, Member.first);
                wsText.push_back(':');
                if (!AppendJsonValue(wsText, Member.second.Get(), iDepth + 1))
                    return false;
            }
            AppendLiteral(wsText, " }");
            return true;
        }
        case ejkArray:
        {
            TVX_STATE_SCOPE("JSONAR::ApTx");
            AppendLiteral(wsText, "[ ");
            bool bFirst = true;
            for (const CJSONObjectPtr& Element : pObject->GetElements()->GetElements())
            {
                if (!bFirst)
                    AppendLiteral(wsText, ", ");
                bFirst = false;
                if (!AppendJsonValue(wsText, Element.Get(), iDepth + 1))
                    return false;
            }
            AppendLiteral(wsText, " ]");
            return true;
        }
        default:
            AppendLiteral(wsText, "null");
            return true;
    }
}

} // namespace

bool CJSONObjectPtr::ToText(std::wstring& wsText) const
{
    wsText.clear();
    if (!AppendJsonValue(wsText, m_pObject, 0))
    {
        wsText.clear();
        return false;
    }
    return true;
}

bool CJSONObjectPtr::ToUtf8Text(std::string& sText) const
{
    // Written as UTF-8 directly: the same text as ToText, without the wide copy.
    sText.clear();
    if (!AppendJsonValue(sText, m_pObject, 0))
    {
        sText.clear();
        return false;
    }
    return true;
}

// ---- Reading ----

namespace
{

constexpr size_t MAX_LOGGED_JSON_VALUE = 64;

inline bool IsJsonBlank(wchar_t wcCharacter)
{
    return wcCharacter == L' ' || wcCharacter == L'\t' || wcCharacter == L'\r' || wcCharacter == L'\n';
}

inline char LowByte(wchar_t wcCharacter)
{
    return static_cast<char>(static_cast<uint32_t>(wcCharacter) & 0xFF);
}

void Warn(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

void Warn(const char* szFormat, ...)
{
    ILogger* pLogger = GetProcessLogger();
    if (!IsLogLevelEnabled(pLogger, ellWarning))
        return;
    va_list Arguments;
    va_start(Arguments, szFormat);
    LogFormattedV(pLogger, ellWarning, szFormat, Arguments);
    va_end(Arguments);
}

inline int JsonHexDigit(wchar_t wcCharacter)
{
    if (wcCharacter >= L'0' && wcCharacter <= L'9')
        return int(wcCharacter - L'0');
    if (wcCharacter >= L'A' && wcCharacter <= L'F')
        return int(wcCharacter - L'A' + 10);
    if (wcCharacter >= L'a' && wcCharacter <= L'f')
        return int(wcCharacter - L'a' + 10);
    return -1;
}

bool EqualsNoCase(std::wstring_view Token, const char* szWord)
{
    const size_t iLength = std::strlen(szWord);
    if (Token.size() != iLength)
        return false;
    for (size_t i = 0; i < iLength; ++i)
    {
        wchar_t wcCharacter = Token[i];
        if (wcCharacter >= L'A' && wcCharacter <= L'Z')
            wcCharacter = static_cast<wchar_t>(wcCharacter - L'A' + L'a');
        if (wcCharacter != static_cast<wchar_t>(szWord[i]))
            return false;
    }
    return true;
}

// Integer reading with the base taken from the prefix, like the C library's with base 0: true only
// when the whole token is consumed; values beyond 32 bits give the nearest limit.
bool ReadWholeInteger(std::wstring_view Token, int32_t& iValue)
{
    size_t i = 0;
    bool bNegative = false;
    if (i < Token.size() && (Token[i] == L'+' || Token[i] == L'-'))
        bNegative = Token[i++] == L'-';
    int iBase = 10;
    if (i + 1 < Token.size() && Token[i] == L'0' && (Token[i + 1] == L'x' || Token[i + 1] == L'X') &&
        i + 2 < Token.size() && JsonHexDigit(Token[i + 2]) >= 0)
    {
        iBase = 16;
        i += 2;
    }
    else if (i < Token.size() && Token[i] == L'0')
    {
        iBase = 8;
    }
    if (i == Token.size())
        return false;
    uint64_t uiMagnitude = 0;
    for (; i < Token.size(); ++i)
    {
        const int iDigit = JsonHexDigit(Token[i]);
        if (iDigit < 0 || iDigit >= iBase)
            return false;
        if (uiMagnitude <= 0xFFFFFFFFull)
            uiMagnitude = uiMagnitude * uint64_t(iBase) + uint64_t(iDigit);
    }
    if (bNegative)
        iValue = uiMagnitude >= 0x80000000ull ? INT32_MIN : -static_cast<int32_t>(uiMagnitude);
    else
        iValue = uiMagnitude >= 0x7FFFFFFFull ? INT32_MAX : static_cast<int32_t>(uiMagnitude);
    return true;
}

// Floating-point reading that must consume the whole token; independent of the process locale.
bool ReadWholeDouble(std::wstring_view Token, double& dValue)
{
    // The narrow copy lives on the stack; a token longer than any number the engine writes is read
    // from a heap copy.
    char Narrow[128];
    std::string sLong;
    char* pNarrow = Narrow;
    if (Token.size() > sizeof(Narrow))
    {
        sLong.resize(Token.size());
        pNarrow = sLong.data();
    }
    for (size_t i = 0; i < Token.size(); ++i)
    {
        if (static_cast<uint32_t>(Token[i]) >= 0x80)
            return false;
        pNarrow[i] = static_cast<char>(Token[i]);
    }
    const char* pBegin = pNarrow;
    const char* pEnd = pBegin + Token.size();
    bool bNegative = false;
    if (pBegin != pEnd && (*pBegin == '+' || *pBegin == '-'))
        bNegative = *pBegin++ == '-';
    if (pBegin == pEnd || *pBegin == '+' || *pBegin == '-')
        return false;
    std::chars_format Format = std::chars_format::general;
    if (pEnd - pBegin > 2 && pBegin[0] == '0' && (pBegin[1] == 'x' || pBegin[1] == 'X'))
    {
        Format = std::chars_format::hex;
        pBegin += 2;
    }
    double dRead = 0.0;
    const auto Result = std::from_chars(pBegin, pEnd, dRead, Format);
    if (Result.ptr != pEnd || (Result.ec != std::errc() && Result.ec != std::errc::result_out_of_range))
        return false;
    if (Result.ec == std::errc::result_out_of_range)
    {
        // The C library gives the nearest representable value: infinity or zero.
        bool bLarge = false;
        for (const char* p = pBegin; p != pEnd && *p != 'e' && *p != 'E' && *p != 'p' && *p != 'P'; ++p)
        {
            if (*p >= '1' && *p <= '9')
                bLarge = true;
        }
        const char* pExponent = pBegin;
        while (pExponent != pEnd && *pExponent != 'e' && *pExponent != 'E' && *pExponent != 'p' &&
               *pExponent != 'P')
            ++pExponent;
        const bool bNegativeExponent = pExponent + 1 < pEnd && pExponent[1] == '-';
        dRead = (bLarge && !bNegativeExponent) ? HUGE_VAL : 0.0;
    }
    dValue = bNegative ? -dRead : dRead;
    return true;
}

class CJSONReader
{
public:
    CJSONReader(const wchar_t* pText, size_t iLength)
        : m_pText(pText)
        , m_iLength(iLength)
    {
    }

    size_t GetPosition() const { return m_iPosition; }

    void SkipBlanks()
    {
        while (m_iPosition < m_iLength && IsJsonBlank(m_pText[m_iPosition]))
            ++m_iPosition;
    }

    bool AtEnd() const { return m_iPosition >= m_iLength; }
    wchar_t Current() const { return m_pText[m_iPosition]; }

    bool ReadValue(CJSONObject* pObject, int iDepth)
    {
        SkipBlanks();
        if (AtEnd())
            return false;
        const wchar_t wcFirst = Current();
        if (wcFirst == L'"')
        {
            std::wstring wsValue;
            if (!ReadString(wsValue))
                return false;
            pObject->SetString(std::move(wsValue));
            return true;
        }
        if (wcFirst == L'[' || wcFirst == L'{')
        {
            TVX_STATE_SCOPE("JSONOB::FrTx2");
            if (iDepth >= MAX_JSON_NESTING_DEPTH)
                return false;
            return wcFirst == L'[' ? ReadArray(pObject, iDepth + 1) : ReadStruct(pObject, iDepth + 1);
        }
        return ReadBareValue(pObject);
    }

private:
    // At the opening quote; leaves the position after the closing one.
    bool ReadString(std::wstring& wsValue)
    {
        TVX_STATE_SCOPE("JSONOB::RdSt");
        ++m_iPosition;
        for (;;)
        {
            if (AtEnd())
                return false;
            // The characters up to the next quote or backslash go in one piece.
            size_t iRunEnd = m_iPosition;
            while (iRunEnd < m_iLength && m_pText[iRunEnd] != L'"' && m_pText[iRunEnd] != L'\\')
                ++iRunEnd;
            if (iRunEnd != m_iPosition)
            {
                wsValue.append(m_pText + m_iPosition, iRunEnd - m_iPosition);
                m_iPosition = iRunEnd;
                continue;
            }
            const wchar_t wcCharacter = m_pText[m_iPosition++];
            if (wcCharacter == L'"')
                return true;
            if (AtEnd())
                return false;
            const wchar_t wcEscaped = m_pText[m_iPosition++];
            switch (wcEscaped)
            {
                case L'b':
                    wsValue.push_back(L'\b');
                    break;
                case L'f':
                    wsValue.push_back(L'\f');
                    break;
                case L'n':
                    wsValue.push_back(L'\n');
                    break;
                case L'r':
                    wsValue.push_back(L'\r');
                    break;
                case L't':
                    wsValue.push_back(L'\t');
                    break;
                case L'u':
                {
                    uint32_t uiUnit = 0;
                    for (int i = 0; i < 4; ++i)
                    {
                        const int iDigit =
                            m_iPosition + i < m_iLength ? JsonHexDigit(m_pText[m_iPosition + i]) : -1;
                        if (iDigit < 0)
                        {
                            const size_t iShown = m_iLength - m_iPosition < 4 ? m_iLength - m_iPosition : 4;
                            const std::string sShown = WideToUtf8(
                                std::wstring(m_pText + m_iPosition, m_pText + m_iPosition + iShown));
                            Warn("Invalid JSON string hex char sequence: %.*s",
                                 static_cast<int>(sShown.size()), sShown.c_str());
                            return false;
                        }
                        uiUnit = (uiUnit << 4) | uint32_t(iDigit);
                    }
                    m_iPosition += 4;
                    // A surrogate pair written as two escapes is one character.
                    if (uiUnit >= 0xDC00 && uiUnit <= 0xDFFF && !wsValue.empty())
                    {
                        const uint32_t uiLast = static_cast<uint32_t>(wsValue.back());
                        if (uiLast >= 0xD800 && uiLast <= 0xDBFF)
                        {
                            wsValue.back() =
                                static_cast<wchar_t>(0x10000 + ((uiLast - 0xD800) << 10) + (uiUnit - 0xDC00));
                            break;
                        }
                    }
                    wsValue.push_back(static_cast<wchar_t>(uiUnit));
                    break;
                }
                default:
                    wsValue.push_back(wcEscaped);
                    break;
            }
        }
    }

    bool ReadBareValue(CJSONObject* pObject)
    {
        TVX_STATE_SCOPE("JSONOB::RNSV");
        const size_t iStart = m_iPosition;
        while (m_iPosition < m_iLength)
        {
            const wchar_t wcCharacter = m_pText[m_iPosition];
            if (wcCharacter == L'"' || wcCharacter == L'\'' || wcCharacter == L',' || wcCharacter == L';' ||
                wcCharacter == L'{' || wcCharacter == L'[' || wcCharacter == L']' || wcCharacter == L'}' ||
                IsJsonBlank(wcCharacter))
                break;
            ++m_iPosition;
        }
        const std::wstring_view Token(m_pText + iStart, m_iPosition - iStart);
        if (Token.empty())
        {
            Warn("Empty JSON value, ending with --> %c <--", AtEnd() ? ' ' : LowByte(Current()));
            return false;
        }
        if (EqualsNoCase(Token, "null"))
        {
            pObject->SetNull();
            return true;
        }
        if (EqualsNoCase(Token, "true") || EqualsNoCase(Token, "false"))
        {
            pObject->SetBoolean(Token.size() == 4);
            return true;
        }
        int32_t iValue = 0;
        if (ReadWholeInteger(Token, iValue))
        {
            pObject->SetInteger(iValue);
            return true;
        }
        double dValue = 0.0;
        if (ReadWholeDouble(Token, dValue))
        {
            pObject->SetDouble(dValue);
            return true;
        }
        std::string sShown = WideToUtf8(std::wstring(Token.substr(0, MAX_LOGGED_JSON_VALUE)));
        if (Token.size() > MAX_LOGGED_JSON_VALUE)
            sShown.append("...");
        Warn("Unrecognizable JSON object value: %s", sShown.c_str());
        return false;
    }

    bool ReadStruct(CJSONObject* pObject, int iDepth)
    {
        TVX_STATE_SCOPE("JSONVM::RdSt");
        ++m_iPosition;
        if (!pObject->MakeStruct())
            return false;
        pObject->GetMembers()->Clear();
        for (;;)
        {
            SkipBlanks();
            if (AtEnd())
            {
                Warn("JSON struct not terminated.");
                return false;
            }
            if (Current() == L'}')
            {
                ++m_iPosition;
                return true;
            }
            if (Current() != L'"')
                return false;
            std::wstring wsName;
            if (!ReadString(wsName))
                return false;
            SkipBlanks();
            if (AtEnd())
            {
                Warn("Missing colon after JSON variable name.");
                return false;
            }
            if (Current() != L':')
            {
                Warn("Expecting colon after JSON variable name, found %c.", LowByte(Current()));
                return false;
            }
            ++m_iPosition;
            CJSONObjectPtr Member = CJSONObjectPtr::Create();
            if (Member.IsEmpty() || !ReadValue(Member.Get(), iDepth))
                return false;
            pObject->GetMembers()->Set(std::move(wsName), std::move(Member));
            SkipBlanks();
            if (AtEnd())
            {
                Warn("JSON struct not terminated after value.");
                return false;
            }
            const wchar_t wcNext = Current();
            if (wcNext == L'}')
            {
                ++m_iPosition;
                return true;
            }
            if (wcNext != L',')
            {
                Warn("Unexpected character after JSON struct variable: %c", LowByte(wcNext));
                return false;
            }
            ++m_iPosition;
        }
    }

    bool ReadArray(CJSONObject* pObject, int iDepth)
    {
        TVX_STATE_SCOPE("JSONAR::RdAr");
        ++m_iPosition;
        if (!pObject->MakeArray())
            return false;
        pObject->GetElements()->Clear();
        for (;;)
        {
            SkipBlanks();
            if (AtEnd())
            {
                Warn("JSON array not terminated.");
                return false;
            }
            if (Current() == L']')
            {
                ++m_iPosition;
                return true;
            }
            CJSONObjectPtr Element = CJSONObjectPtr::Create();
            if (Element.IsEmpty() || !ReadValue(Element.Get(), iDepth))
                return false;
            pObject->GetElements()->Append(Element);
            SkipBlanks();
            if (AtEnd())
                return false;
            const wchar_t wcNext = Current();
            if (wcNext == L']')
            {
                ++m_iPosition;
                return true;
            }
            if (wcNext != L',')
            {
                Warn("Invalid char after JSON array element: %c", LowByte(wcNext));
                return false;
            }
            ++m_iPosition;
        }
    }

    const wchar_t* m_pText;
    size_t m_iLength;
    size_t m_iPosition = 0;
};

} // namespace

bool CJSONObjectPtr::FromText(const wchar_t* wszText)
{
    TVX_STATE_SCOPE("JSONOB::FrTx1");
    if (wszText == nullptr)
        return false;
    if (m_pObject == nullptr)
        *this = Create();
    if (m_pObject == nullptr)
        return false;
    CJSONReader Reader(wszText, std::wcslen(wszText));
    Reader.SkipBlanks();
    if (Reader.AtEnd())
        return false;
    if (!Reader.ReadValue(m_pObject, 0))
    {
        Warn("JSON parse failed at char #%d", static_cast<int>(Reader.GetPosition()));
        return false;
    }
    Reader.SkipBlanks();
    if (!Reader.AtEnd())
    {
        Warn("Invalid char after JSON object: %c", LowByte(Reader.Current()));
        return false;
    }
    return true;
}

bool CJSONObjectPtr::FromUtf8Text(const char* pText, size_t iLength)
{
    if (pText == nullptr)
        return false;
    // The wide copy goes into a buffer the thread keeps: a fresh one per message cost a large
    // allocation, and with it a consolidation of the allocator's small blocks, every time. A buffer
    // grown by an unusually large text is given back.
    constexpr size_t KEPT_CAPACITY = 16384;
    thread_local std::wstring wsText;
    ptrdiff_t iBadPosition = -1;
    Utf8ToWideChecked(pText, iLength, wsText, &iBadPosition);
    bool bRead = false;
    if (iBadPosition >= 0)
        Warn("Invalid UTF-8 in JSON text at byte #%d", static_cast<int>(iBadPosition));
    else
        bRead = FromText(wsText.c_str());
    if (wsText.capacity() > KEPT_CAPACITY)
        std::wstring().swap(wsText);
    return bRead;
}

} // namespace tvx
