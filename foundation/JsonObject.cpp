/*
 * Holds JSON values as reference-counted objects behind handles, writes them as wide or UTF-8 text
 * and reads them back. Strings and member names are kept in tree form, which is UTF-8 that may
 * contain lone surrogate halves, and are converted where wide or strict UTF-8 text goes in or out.
 * Both writers share one recursive routine, and both reading entries end in ReadTreeText, which
 * runs a recursive reader over the bytes. Struct members stay sorted by name for binary search, so
 * members appended unsorted must be put in order before a lookup.
 */
#include "foundation/JsonObject.h"

#include <algorithm>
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

// Compares by UTF-16 units, which differs from byte order: U+10000 begins with unit 0xD800 and so
// sorts before U+E000, although its UTF-8 bytes are the larger ones.
bool SJSONNameLess::operator()(std::string_view First, std::string_view Second) const
{
    return CompareUtf16Ordinal(First, Second) < 0;
}

namespace
{

// Tree-form text of wide text.
void AssignTreeForm(std::string& sText, std::wstring_view Text)
{
    // Key owns the converted text, so the view is copied while Key still exists.
    const CXmlKey Key(Text);
    sText.assign(Key.View());
}

// Wide text of tree-form text.
void TreeFormToWide(std::string_view Text, std::wstring& wsText)
{
    // One unit per byte is the upper bound, as a character takes at least one byte. For the two
    // bytes C3 A9 the string is sized 2, one unit is written, and the last resize cuts it to 1.
    wsText.resize(Text.size());
    wchar_t* pOut = wsText.data();
    size_t iUnits = 0;
    for (size_t i = 0; i < Text.size();)
    {
        size_t iBytes = 1;
        pOut[iUnits++] = static_cast<wchar_t>(DecodeXmlCharacter(Text.data() + i, Text.size() - i, iBytes));
        i += iBytes;
    }
    wsText.resize(iUnits);
}

void TreeFormToUtf8(std::string_view Text, std::string& sText)
{
    // The replacement works in place and cannot change the length. That suffices because a
    // surrogate half and U+FFFD both take three bytes.
    sText.assign(Text);
    ReplaceLoneSurrogateForms(sText.data(), sText.size());
}

} // namespace

namespace
{

// Names are equal as their UTF-16 forms are, as the order has it.
bool IsSameName(std::string_view First, std::string_view Second)
{
    return CompareUtf16Ordinal(First, Second) == 0;
}

} // namespace

// Gives the first member whose name is not below Name. Among "a" and "c", a search for "b" gives
// "c", so callers must check both for the end and for an equal name. The members must be in order,
// which is not so between AppendInAnyOrder and RestoreOrder.
CJSONValueMap::CMembers::iterator CJSONValueMap::LowerBound(std::string_view Name)
{
    return std::lower_bound(m_Members.begin(), m_Members.end(), Name,
                            [](const CMember& Member, std::string_view Sought)
                            { return CompareUtf16Ordinal(Member.first, Sought) < 0; });
}

// Stores or replaces a member, and a null value removes it. An empty handle counts as null too,
// because its GetKind gives ejkNull.
void CJSONValueMap::Set(const std::wstring& wsName, const CJSONObjectPtr& Value)
{
    const CXmlKey Name(wsName);
    const auto Found = LowerBound(Name.View());
    const bool bHeld = Found != m_Members.end() && IsSameName(Found->first, Name.View());
    if (Value.GetKind() == ejkNull)
    {
        if (bHeld)
            m_Members.erase(Found);
        return;
    }
    // Found is where the name belongs, so inserting there keeps the order without sorting again.
    if (bHeld)
        Found->second = Value;
    else
        m_Members.emplace(Found, std::string(Name.View()), Value);
}

// Does the work of Set for a name already in tree form, taking over both arguments. With "a" and
// "c" held, "d" is appended after a single comparison, while "b" goes through the search.
void CJSONValueMap::SetTreeName(std::string&& sName, CJSONObjectPtr&& Value)
{
    // Text the engine wrote has its members in order, so most names go at the end.
    if (Value.GetKind() != ejkNull &&
        (m_Members.empty() || CompareUtf16Ordinal(m_Members.back().first, sName) < 0))
    {
        m_Members.emplace_back(std::move(sName), std::move(Value));
        return;
    }
    const auto Found = LowerBound(sName);
    const bool bHeld = Found != m_Members.end() && IsSameName(Found->first, sName);
    if (Value.GetKind() == ejkNull)
    {
        if (bHeld)
            m_Members.erase(Found);
        return;
    }
    // The name already stored stays and just the value is exchanged; the old value loses this
    // reference.
    if (bHeld)
        Found->second = std::move(Value);
    else
        m_Members.emplace(Found, std::move(sName), std::move(Value));
}

void CJSONValueMap::AppendInAnyOrder(std::string&& sName, CJSONObjectPtr&& Value)
{
    // The flag survives as long as names strictly ascend and no value is null. A repeated name
    // compares as 0 and clears it, since RestoreOrder must then drop a duplicate; a null clears it
    // because the entry has to be removed later.
    if (m_bOrdered && (Value.GetKind() == ejkNull ||
                       (!m_Members.empty() && CompareUtf16Ordinal(m_Members.back().first, sName) >= 0)))
        m_bOrdered = false;
    // Most structs have a few members: room for four at once saves the first growth steps.
    if (m_Members.capacity() == 0)
        m_Members.reserve(4);
    m_Members.emplace_back(std::move(sName), std::move(Value));
}

// Turns appended members into what repeated calls of SetTreeName would have left: sorted, one
// entry per name, no nulls. For a=1, b=2, a=null the sort gives a=1, a=null, b=2; the first a
// yields to the second, the second is null and goes, and b moves to the front.
void CJSONValueMap::RestoreOrder()
{
    if (m_bOrdered)
        return;
    m_bOrdered = true;
    // Stable, so that of equal names the last stored comes last and decides.
    std::stable_sort(m_Members.begin(), m_Members.end(),
                     [](const CMember& First, const CMember& Second)
                     { return CompareUtf16Ordinal(First.first, Second.first) < 0; });
    // Kept is the place for the next surviving member and is never ahead of Member, so moving down
    // does not disturb entries still to be looked at.
    auto Kept = m_Members.begin();
    for (auto Member = m_Members.begin(); Member != m_Members.end(); ++Member)
    {
        const auto Next = Member + 1;
        // A later entry of the same name decides, even when it is null: a null after a value
        // removes the member altogether.
        if (Next != m_Members.end() && IsSameName(Next->first, Member->first))
            continue;
        if (Member->second.GetKind() == ejkNull)
            continue;
        // Skips moving an entry onto itself, which could leave its name without its text.
        if (Kept != Member)
            *Kept = std::move(*Member);
        ++Kept;
    }
    m_Members.erase(Kept, m_Members.end());
}

// Returns a handle sharing the stored object, so changes made through it show in the struct. A
// missing name gives an empty handle.
CJSONObjectPtr CJSONValueMap::Find(const std::wstring& wsName) const
{
    const CXmlKey Name(wsName);
    // The cast just gives access to the non-const search; nothing is changed through the iterator.
    const auto Found = const_cast<CJSONValueMap*>(this)->LowerBound(Name.View());
    return Found != m_Members.end() && IsSameName(Found->first, Name.View()) ? Found->second
                                                                             : CJSONObjectPtr();
}

// False means that no such member was there.
bool CJSONValueMap::Remove(const std::wstring& wsName)
{
    const CXmlKey Name(wsName);
    const auto Found = LowerBound(Name.View());
    if (Found == m_Members.end() || !IsSameName(Found->first, Name.View()))
        return false;
    m_Members.erase(Found);
    return true;
}

// An index past the end gives an empty handle, which behaves as a null value.
CJSONObjectPtr CJSONArray::GetAt(size_t iIndex) const
{
    return iIndex < m_Elements.size() ? m_Elements[iIndex] : CJSONObjectPtr();
}

// When Destroy deletes an object, the handles in these containers have already been emptied, so
// deleting the containers does not descend into the children.
CJSONObject::~CJSONObject()
{
    delete m_pMembers;
    delete m_pElements;
}

// The object may be gone when this returns, so callers must not touch it afterwards.
void CJSONObject::ReleaseReference()
{
    if (--m_iReferenceCount == 0)
        Destroy(this);
}

// Deletes an object and whatever it alone kept alive, in a loop. For an array holding an array,
// the outer one is taken off the list, the inner one is linked in when its count reaches 0, the
// outer one is deleted, and the next round handles the inner one. The list runs through
// m_pNextPending, so it needs no memory of its own.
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
        // Detach empties the handle without lowering the count, so the count is lowered here by
        // hand. A child still referenced elsewhere loses one reference and lives on; otherwise it
        // joins the list.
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

// Deletes the containers that the new kind does not use. Each pointer is cleared before its
// container is deleted, so the object no longer shows a container whose contents are being
// released.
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

// Like the other setters for plain values, this drops both containers first. GetMember recognizes
// a struct by its member container, so one left behind would still answer lookups.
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

std::wstring CJSONObject::GetString() const
{
    std::wstring wsText;
    TreeFormToWide(m_sString, wsText);
    return wsText;
}

// Unlike GetTreeString, this gives text fit for strict UTF-8 readers, as lone surrogate halves are
// replaced in the copy; the stored string keeps them.
std::string CJSONObject::GetStringUtf8() const
{
    std::string sText;
    TreeFormToUtf8(m_sString, sText);
    return sText;
}

void CJSONObject::SetString(const std::wstring& wsValue)
{
    DropContainers(false, false);
    m_iKind = ejkString;
    AssignTreeForm(m_sString, wsValue);
}

// Strict UTF-8 is valid tree form and is copied unchanged. Other bytes are first converted to wide
// text and from there to tree form, so the stored string has the same form either way.
void CJSONObject::SetStringUtf8(std::string_view Value)
{
    DropContainers(false, false);
    m_iKind = ejkString;
    bool bAscii = false;
    if (IsStrictUtf8(Value, bAscii))
    {
        m_sString.assign(Value);
        return;
    }
    std::wstring wsText;
    Utf8ToWide(Value.data(), Value.size(), wsText);
    AssignTreeForm(m_sString, wsText);
}

// Takes the string over without checking or converting it; the caller must pass tree form. The
// reader uses this for strings it has already unescaped.
void CJSONObject::SetTreeString(std::string&& sValue)
{
    DropContainers(false, false);
    m_iKind = ejkString;
    m_sString = std::move(sValue);
}

// Turns the value into a struct but keeps members it already has, which lets SetMember add to an
// existing struct. A caller wanting an empty one clears it, as ReadStruct does. False means that
// the heap had no room for the container.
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

// The counterpart of MakeStruct: existing elements are kept, and ReadArray clears them itself.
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
    // A null object makes an empty handle, so the result of a failed allocation can be passed in
    // directly.
    if (m_pObject != nullptr)
        m_pObject->AddReference();
}

CJSONObjectPtr::CJSONObjectPtr(const CJSONObjectPtr& Other)
    : CJSONObjectPtr(Other.m_pObject)
{
}

// The new object is taken and counted before the old one is released. Other may be a handle inside
// the old value, and releasing first could destroy both it and the object it refers to.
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

// The reference passes from one handle to the other, so the count does not change.
CJSONObjectPtr::CJSONObjectPtr(CJSONObjectPtr&& Other) noexcept
    : m_pObject(Other.m_pObject)
{
    Other.m_pObject = nullptr;
}

CJSONObjectPtr& CJSONObjectPtr::operator=(CJSONObjectPtr&& Other) noexcept
{
    // Other is read and emptied before the release, because it may lie inside the value being
    // released. When two different handles share one object, this drops one reference and the
    // object stays alive.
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

// An exhausted heap gives an empty handle instead of an exception, so callers check IsEmpty or a
// null object before use.
CJSONObjectPtr CJSONObjectPtr::Create()
{
    return CJSONObjectPtr(new (std::nothrow) CJSONObject());
}

// The handle is emptied before its reference is given up, so it no longer points to an object that
// may be destroyed by the call.
void CJSONObjectPtr::Release()
{
    CJSONObject* pObject = m_pObject;
    m_pObject = nullptr;
    if (pObject != nullptr)
        pObject->ReleaseReference();
}

// Hands the reference to the caller without lowering the count; the caller then owes the release.
// Destroy relies on this to count down by itself.
CJSONObject* CJSONObjectPtr::Detach()
{
    CJSONObject* pObject = m_pObject;
    m_pObject = nullptr;
    return pObject;
}

// An empty handle reports ejkNull, which lets callers test the kind without a check for emptiness
// first.
int32_t CJSONObjectPtr::GetKind() const
{
    return m_pObject == nullptr ? int32_t(ejkNull) : m_pObject->GetKind();
}

// A value that is not a struct has no member container, so asking it for a member gives an empty
// handle, as does a null name.
CJSONObjectPtr CJSONObjectPtr::GetMember(const wchar_t* wszName) const
{
    if (m_pObject == nullptr || wszName == nullptr || m_pObject->GetMembers() == nullptr)
        return CJSONObjectPtr();
    return m_pObject->GetMembers()->Find(wszName);
}

// Accepts string members alone; numbers and booleans are not converted. On false, wsValue keeps
// what it held. The kind test also rules out an empty handle, so the access through Member
// afterwards has an object.
bool CJSONObjectPtr::GetMemberString(const wchar_t* wszName, std::wstring& wsValue) const
{
    const CJSONObjectPtr Member = GetMember(wszName);
    if (Member.GetKind() != ejkString)
        return false;
    TreeFormToWide(Member->GetTreeString(), wsValue);
    return true;
}

bool CJSONObjectPtr::GetMemberUtf8(const wchar_t* wszName, std::string& sValue) const
{
    const CJSONObjectPtr Member = GetMember(wszName);
    if (Member.GetKind() != ejkString)
        return false;
    TreeFormToUtf8(Member->GetTreeString(), sValue);
    return true;
}

// Makes the value a struct if it is not one yet, dropping array elements but keeping existing
// members. The object is changed in place, so other handles sharing it see the new member. A null
// Value removes the member, and on an empty handle it still leaves an empty struct behind.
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

// The text goes into a new object, so handles obtained earlier for this member keep the old text.
// If that object cannot be allocated, the struct is left as it was.
void CJSONObjectPtr::SetMemberString(const wchar_t* wszName, const std::wstring& wsValue)
{
    CJSONObjectPtr Value = Create();
    if (Value.IsEmpty())
        return;
    Value->SetString(wsValue);
    SetMember(wszName, Value);
}

// Null text is stored as an empty string; it does not remove the member as a null value would.
void CJSONObjectPtr::SetMemberText(const wchar_t* wszName, const wchar_t* wszValue)
{
    SetMemberString(wszName, wszValue == nullptr ? std::wstring() : std::wstring(wszValue));
}

void CJSONObjectPtr::SetMemberUtf8(const wchar_t* wszName, const std::string& sValue)
{
    CJSONObjectPtr Value = Create();
    if (Value.IsEmpty())
        return;
    Value->SetStringUtf8(sValue);
    SetMember(wszName, Value);
}

// ---- Writing ----

namespace
{

// ASCII text into either kind of output string.
void AppendAscii(std::wstring& wsText, const char* pBegin, size_t iLength)
{
    // The string is grown once and then filled by index, as each ASCII byte becomes exactly one
    // wide unit.
    const size_t iStart = wsText.size();
    wsText.resize(iStart + iLength);
    for (size_t i = 0; i < iLength; ++i)
        wsText[iStart + i] = static_cast<wchar_t>(pBegin[i]);
}

// UTF-8 output written through a cursor into the string's own buffer, which grows by doubling: a
// value is written in many small pieces, each too small for a call of its own.
class CUtf8Output
{
public:
    // The string is sized to its full capacity so that memory it already owns can be written
    // directly. Writing starts at offset 0 over whatever was there, and until Finish the string's
    // size is the room available, not the length of the text.
    explicit CUtf8Output(std::string& sText)
        : m_sText(sText)
    {
        m_sText.resize(m_sText.capacity());
    }
    CUtf8Output(const CUtf8Output&) = delete;
    CUtf8Output& operator=(const CUtf8Output&) = delete;

    // Room for iBytes more bytes at the cursor.
    char* Room(size_t iBytes)
    {
        // Doubling keeps repeated small appends cheap, and the second bound covers one large
        // request: with size 15, cursor at 10 and 20 bytes wanted, the size becomes max(30, 94) =
        // 94. Growing may move the buffer, so a pointer from an earlier call must not be used
        // after a new one.
        if (m_sText.size() - m_iSize < iBytes)
            m_sText.resize(std::max(m_sText.size() * 2, m_iSize + iBytes + 64));
        return m_sText.data() + m_iSize;
    }
    // Moves the cursor over bytes the caller has already written; it must not exceed what Room was
    // asked for.
    void Advance(size_t iBytes) { m_iSize += iBytes; }
    void push_back(char cByte)
    {
        *Room(1) = cByte;
        ++m_iSize;
    }
    void Append(const char* pBegin, size_t iLength)
    {
        std::memcpy(Room(iLength), pBegin, iLength);
        m_iSize += iLength;
    }
    // Cuts the string to what was written.
    void Finish() { m_sText.resize(m_iSize); }

private:
    std::string& m_sText;
    // Bytes written so far, which never exceed the string's size because Room grows the string
    // first.
    size_t m_iSize = 0;
};

void AppendAscii(CUtf8Output& Text, const char* pBegin, size_t iLength)
{
    Text.Append(pBegin, iLength);
}

// N counts the terminating zero of the literal, so N - 1 characters are written.
template <typename TText, size_t N>
void AppendLiteral(TText& Text, const char (&szLiteral)[N])
{
    AppendAscii(Text, szLiteral, N - 1);
}

// A copy of known length is a few moves instead of a call.
template <size_t N>
void AppendLiteral(CUtf8Output& Text, const char (&szLiteral)[N])
{
    std::memcpy(Text.Room(N - 1), szLiteral, N - 1);
    Text.Advance(N - 1);
}

// How the writer treats each byte of tree-form text: 0 copied, 1 escaped, 2 the lead byte 0xED, which
// may begin a lone surrogate half.
constexpr uint8_t JSON_COPY = 0;
constexpr uint8_t JSON_ESCAPE = 1;
constexpr uint8_t JSON_SURROGATE_LEAD = 2;

// Built at compile time with one entry for each byte value, so classifying a byte is a single
// lookup with no range check. Entries not set stay 0, which is JSON_COPY.
struct SJsonByteClasses
{
    uint8_t m_Class[256] = {};
    constexpr SJsonByteClasses()
    {
        for (int i = 0; i < 32; ++i)
            m_Class[i] = JSON_ESCAPE;
        m_Class[uint8_t('"')] = JSON_ESCAPE;
        m_Class[uint8_t('\\')] = JSON_ESCAPE;
        // JSON permits a plain slash, but this writer escapes it: a/b comes out as a\/b. The
        // reader turns it back.
        m_Class[uint8_t('/')] = JSON_ESCAPE;
        m_Class[0xED] = JSON_SURROGATE_LEAD;
    }
};
constexpr SJsonByteClasses JSON_BYTE_CLASSES;

// A run of characters that need no escape: widened, or copied as UTF-8 with a lone surrogate half
// written as U+FFFD. Gives the bytes taken, which end before a byte to escape.
size_t AppendPlainRun(std::wstring& wsText, const char* pBegin, size_t iLength)
{
    size_t i = 0;
    while (i < iLength)
    {
        const auto uiByte = static_cast<unsigned char>(pBegin[i]);
        // Bytes to escape are all below 0x80, so this test cannot stop in the middle of a
        // multi-byte character.
        if (JSON_BYTE_CLASSES.m_Class[uiByte] == JSON_ESCAPE)
            break;
        size_t iBytes = 1;
        wsText.push_back(static_cast<wchar_t>(DecodeXmlCharacter(pBegin + i, iLength - i, iBytes)));
        i += iBytes;
    }
    return i;
}

// Alternates between runs of plain characters and single escaped bytes. For a"b the first run
// takes a, the quote becomes a backslash and a quote, and the second run takes b.
template <typename TText>
void AppendJsonString(TText& Text, std::string_view Value)
{
    static const char HEX_DIGITS[] = "0123456789abcdef";
    Text.push_back('"');
    const char* p = Value.data();
    const char* const pEnd = p + Value.size();
    while (p != pEnd)
    {
        // A run may be empty, as when two escaped bytes follow each other. If text remains after
        // it, the next byte is one to escape.
        p += AppendPlainRun(Text, p, size_t(pEnd - p));
        if (p == pEnd)
            break;
        const uint32_t uiCode = static_cast<unsigned char>(*p++);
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

// The same as UTF-8 in one pass over the bytes, with a lone surrogate half written as U+FFFD.
void AppendJsonString(CUtf8Output& Text, std::string_view Value)
{
    // An escape is at most six bytes for one.
    char* const pStart = Text.Room(2 + 6 * Value.size());
    // The room covers the worst case, two quotes and six bytes for each input byte: 20 bytes for a
    // value of 3. That is why the loop writes without further checks, and why nothing in it may
    // call Room, which could move the buffer.
    char* pOut = pStart;
    *pOut++ = '"';
    const auto* p = reinterpret_cast<const unsigned char*>(Value.data());
    const auto* const pEnd = p + Value.size();
    while (p != pEnd)
    {
        const unsigned char uiByte = *p;
        const uint8_t uiClass = JSON_BYTE_CLASSES.m_Class[uiByte];
        if (uiClass == JSON_COPY)
        {
            *pOut++ = static_cast<char>(uiByte);
            ++p;
            continue;
        }
        if (uiClass == JSON_SURROGATE_LEAD)
        {
            // After 0xED, a second byte from 0xA0 up means a surrogate half, and below that an
            // ordinary character: ED 9F BF is U+D7FF. The half's three bytes are replaced by the
            // three bytes of U+FFFD. For an ordinary character just the lead byte is copied here,
            // and the following bytes go through as plain ones.
            if (pEnd - p > 2 && p[1] >= 0xA0)
            {
                std::memcpy(pOut, "\xEF\xBF\xBD", 3);
                pOut += 3;
                p += 3;
            }
            else
            {
                *pOut++ = static_cast<char>(uiByte);
                ++p;
            }
            continue;
        }
        // The backslash is common to all escapes, so the cases below add just what follows it.
        ++p;
        *pOut++ = '\\';
        switch (uiByte)
        {
            case '"':
            case '\\':
            case '/':
                *pOut++ = static_cast<char>(uiByte);
                break;
            case '\b':
                *pOut++ = 'b';
                break;
            case '\t':
                *pOut++ = 't';
                break;
            case '\n':
                *pOut++ = 'n';
                break;
            case '\f':
                *pOut++ = 'f';
                break;
            case '\r':
                *pOut++ = 'r';
                break;
            default:
            {
                static const char HEX_DIGITS[] = "0123456789abcdef";
                // Five bytes follow the backslash, which makes the six that the reserved room
                // allows for each input byte.
                const char szEscape[] = {'u', '0', '0', HEX_DIGITS[(uiByte >> 4) & 0xF],
                                         HEX_DIGITS[uiByte & 0xF]};
                std::memcpy(pOut, szEscape, sizeof(szEscape));
                pOut += sizeof(szEscape);
                break;
            }
        }
    }
    *pOut++ = '"';
    // The cursor moves once for the whole string, by the bytes really used and not by the room
    // reserved.
    Text.Advance(size_t(pOut - pStart));
}

// Writes one value and, through recursion, what it contains, to either kind of output. False means
// that the nesting is too deep; the part written by then stays in the output, and ToText and
// ToUtf8Text clear it.
template <typename TText>
bool AppendJsonValue(TText& wsText, const CJSONObject* pObject, int iDepth)
{
    // The outermost value has depth 0 and each container adds 1. The limit bounds the recursion,
    // also for a value that contains itself.
    if (iDepth > MAX_JSON_NESTING_DEPTH)
        return false;
    // An empty handle is written as null, for example as an array element.
    if (pObject == nullptr)
    {
        AppendLiteral(wsText, "null");
        return true;
    }
    // Large enough for each number written here: a 32-bit integer takes at most 11 characters, and
    // a double with six digits is about as long as -1.23457e+308. The results of to_chars are
    // therefore used without an error check.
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
            // Six significant digits are kept, so 1234567.0 is written as 1.23457e+06. A whole
            // number such as 1.0 comes out as 1 and is read back as an integer.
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
            AppendJsonString(wsText, pObject->GetTreeString());
            return true;
        case ejkStruct:
        {
            TVX_STATE_SCOPE("JSONVM::ApTx");
            // The brackets carry their inner blanks, so a struct looks like { "a":1, "b":2 } and
            // an empty one has two blanks between the braces.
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

// Replaces the text. On failure it is left empty, so a caller never sees half a value.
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
    CUtf8Output Output(sText);
    const bool bWritten = AppendJsonValue(Output, m_pObject, 0);
    // Must run before the string is used, on failure too, because until now its size is that of
    // the buffer and not of the text.
    Output.Finish();
    if (!bWritten)
    {
        sText.clear();
        return false;
    }
    return true;
}

// ---- Reading ----

namespace
{

// The longest piece of an unrecognized value that a warning shows, in characters.
constexpr size_t MAX_LOGGED_JSON_VALUE = 64;

// How the reader treats each byte: blanks, the bytes that end a bare value, and the rest.
constexpr uint8_t JSON_BLANK = 1;
constexpr uint8_t JSON_ENDS_BARE_VALUE = 2;

// Classes are bits, so that one entry can carry both: a blank has both bits set, while a comma or
// bracket just ends a bare value. A colon is in neither class, so 1:2 is taken as a single token
// and then refused as unrecognizable.
struct SJsonReadClasses
{
    uint8_t m_Class[256] = {};
    constexpr SJsonReadClasses()
    {
        for (const char cBlank : {' ', '\t', '\r', '\n'})
            m_Class[uint8_t(cBlank)] = JSON_BLANK | JSON_ENDS_BARE_VALUE;
        for (const char cEnd : {'"', '\'', ',', ';', '{', '[', ']', '}'})
            m_Class[uint8_t(cEnd)] = JSON_ENDS_BARE_VALUE;
    }
};
constexpr SJsonReadClasses JSON_READ_CLASSES;

inline bool IsContinuationByte(char cByte)
{
    // Bytes that continue a UTF-8 sequence have the form 10xxxxxx; the mask keeps the two top
    // bits.
    return (static_cast<unsigned char>(cByte) & 0xC0) == 0x80;
}

// Characters (wide units) in tree-form text: one per byte that does not continue a sequence.
size_t CountCharacters(const char* pText, size_t iLength)
{
    size_t iCount = 0;
    for (size_t i = 0; i < iLength; ++i)
        iCount += IsContinuationByte(pText[i]) ? 0 : 1;
    return iCount;
}

// The first iMaxCharacters characters of tree-form text as UTF-8, for a warning; bCut tells that more
// followed.
std::string ShownText(const char* pText, size_t iLength, size_t iMaxCharacters, bool& bCut)
{
    size_t i = 0;
    size_t iCharacters = 0;
    // Whole characters are stepped over, so the cut cannot fall inside a multi-byte sequence.
    while (i < iLength && iCharacters < iMaxCharacters)
    {
        size_t iBytes = 1;
        DecodeXmlCharacter(pText + i, iLength - i, iBytes);
        i += iBytes;
        ++iCharacters;
    }
    bCut = i < iLength;
    std::string sShown;
    TreeFormToUtf8(std::string_view(pText, i), sShown);
    return sShown;
}

// The attribute lets the compiler check the arguments of each call against its format string.
void Warn(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

void Warn(const char* szFormat, ...)
{
    ILogger* pLogger = GetProcessLogger();
    // With warnings off, this returns before any formatting is done.
    if (!IsLogLevelEnabled(pLogger, ellWarning))
        return;
    va_list Arguments;
    va_start(Arguments, szFormat);
    LogFormattedV(pLogger, ellWarning, szFormat, Arguments);
    va_end(Arguments);
}

// Gives -1 for a character that is no hex digit. ReadWholeInteger uses it for all bases and
// compares the result with the base.
inline int JsonHexDigit(char cCharacter)
{
    if (cCharacter >= '0' && cCharacter <= '9')
        return int(cCharacter - '0');
    if (cCharacter >= 'A' && cCharacter <= 'F')
        return int(cCharacter - 'A' + 10);
    if (cCharacter >= 'a' && cCharacter <= 'f')
        return int(cCharacter - 'a' + 10);
    return -1;
}

// Just Token is folded, and just its ASCII letters, so szWord must be given in lower case.
bool EqualsNoCase(std::string_view Token, const char* szWord)
{
    const size_t iLength = std::strlen(szWord);
    if (Token.size() != iLength)
        return false;
    for (size_t i = 0; i < iLength; ++i)
    {
        char cCharacter = Token[i];
        if (cCharacter >= 'A' && cCharacter <= 'Z')
            cCharacter = static_cast<char>(cCharacter - 'A' + 'a');
        if (cCharacter != szWord[i])
            return false;
    }
    return true;
}

// Integer reading with the base taken from the prefix, like the C library's with base 0: true only
// when the whole token is consumed; values beyond 32 bits give the nearest limit.
bool ReadWholeInteger(std::string_view Token, int32_t& iValue)
{
    size_t i = 0;
    bool bNegative = false;
    if (i < Token.size() && (Token[i] == '+' || Token[i] == '-'))
        bNegative = Token[i++] == '-';
    int iBase = 10;
    // The prefix counts when a hex digit follows it. A bare 0x falls to the octal branch, where
    // the x is no valid digit and the token is refused.
    if (i + 1 < Token.size() && Token[i] == '0' && (Token[i + 1] == 'x' || Token[i + 1] == 'X') &&
        i + 2 < Token.size() && JsonHexDigit(Token[i + 2]) >= 0)
    {
        iBase = 16;
        i += 2;
    }
    else if (i < Token.size() && Token[i] == '0')
    {
        // The leading zero stays in the token as a digit, so 0 alone reads as 0 and 010 as 8. A
        // token such as 09 fails here and is then read by ReadWholeDouble as 9.
        iBase = 8;
    }
    // Refuses an empty token and one that is nothing but a sign.
    if (i == Token.size())
        return false;
    uint64_t uiMagnitude = 0;
    for (; i < Token.size(); ++i)
    {
        const int iDigit = JsonHexDigit(Token[i]);
        if (iDigit < 0 || iDigit >= iBase)
            return false;
        // Once the magnitude passes 32 bits it is left as it is, while the remaining digits are
        // still checked. The last step taken gives at most 0xFFFFFFFF * 16 + 15, far from
        // overflowing 64 bits.
        if (uiMagnitude <= 0xFFFFFFFFull)
            uiMagnitude = uiMagnitude * uint64_t(iBase) + uint64_t(iDigit);
    }
    // The limits are tested before the cast, as 0x80000000 does not fit a positive int32_t. So
    // -2147483648 gives INT32_MIN directly, and 3000000000 gives INT32_MAX.
    if (bNegative)
        iValue = uiMagnitude >= 0x80000000ull ? INT32_MIN : -static_cast<int32_t>(uiMagnitude);
    else
        iValue = uiMagnitude >= 0x7FFFFFFFull ? INT32_MAX : static_cast<int32_t>(uiMagnitude);
    return true;
}

// Floating-point reading that must consume the whole token, straight from the text; independent of
// the process locale.
bool ReadWholeDouble(std::string_view Token, double& dValue)
{
    const char* pBegin = Token.data();
    const char* pEnd = pBegin + Token.size();
    bool bNegative = false;
    if (pBegin != pEnd && (*pBegin == '+' || *pBegin == '-'))
        bNegative = *pBegin++ == '-';
    // The sign has been taken above, and from_chars accepts a minus of its own, so without this
    // test --5 would pass as a number.
    if (pBegin == pEnd || *pBegin == '+' || *pBegin == '-')
        return false;
    std::chars_format Format = std::chars_format::general;
    // The hex format of from_chars expects no prefix, so 0x is skipped: 0x1.8p1 reads as 3.
    if (pEnd - pBegin > 2 && pBegin[0] == '0' && (pBegin[1] == 'x' || pBegin[1] == 'X'))
    {
        Format = std::chars_format::hex;
        pBegin += 2;
    }
    double dRead = 0.0;
    const auto Result = std::from_chars(pBegin, pEnd, dRead, Format);
    // Leftover characters refuse the token, as in 1.5x. The words inf and nan, which from_chars
    // accepts in any letter case, do pass and become doubles; the writer later gives null for
    // them.
    if (Result.ptr != pEnd || (Result.ec != std::errc() && Result.ec != std::errc::result_out_of_range))
        return false;
    // from_chars reports out of range without storing a value, so the result is chosen from the
    // text: 1e999 has a nonzero digit and no minus in its exponent and gives infinity, while
    // 1e-999 gives zero.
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
    // The sign removed at the start is put back here, so a negative value that is too large
    // becomes negative infinity.
    dValue = bNegative ? -dRead : dRead;
    return true;
}

// Reads tree-form text (UTF-8 with lone surrogate halves); positions are bytes, and what the warnings
// show is counted in characters.
class CJSONReader
{
public:
    // The text is neither copied nor expected to end in a zero; it must stay in place while the
    // reader is used.
    CJSONReader(const char* pText, size_t iLength)
        : m_pText(pText)
        , m_iLength(iLength)
    {
    }

    // The position in characters.
    size_t GetCharacterPosition() const { return CountCharacters(m_pText, m_iPosition); }

    // The scans work on a copy of the position: a store through the position member would have to be
    // repeated for every byte read, as a char read may alias it.
    void SkipBlanks()
    {
        size_t i = m_iPosition;
        while (i < m_iLength &&
               (JSON_READ_CLASSES.m_Class[static_cast<unsigned char>(m_pText[i])] & JSON_BLANK) != 0)
            ++i;
        m_iPosition = i;
    }

    bool AtEnd() const { return m_iPosition >= m_iLength; }
    // Valid just when AtEnd is false, since the position may otherwise lie one past the text.
    char Current() const { return m_pText[m_iPosition]; }
    // The low 8 bits of the current character, as the warnings show it.
    char CurrentLowByte() const
    {
        size_t iBytes = 1;
        return static_cast<char>(DecodeXmlCharacter(m_pText + m_iPosition, m_iLength - m_iPosition, iBytes) &
                                 0xFF);
    }

    // Reads one value into pObject, choosing the routine by the first character after blanks. On
    // false the position stays near the trouble for the warning, and pObject may already hold part
    // of the value.
    bool ReadValue(CJSONObject* pObject, int iDepth)
    {
        SkipBlanks();
        if (AtEnd())
            return false;
        const char cFirst = Current();
        if (cFirst == '"')
        {
            std::string sValue;
            if (!ReadString(sValue))
                return false;
            pObject->SetTreeString(std::move(sValue));
            return true;
        }
        if (cFirst == '[' || cFirst == '{')
        {
            TVX_STATE_SCOPE("JSONOB::FrTx2");
            // Containers may open at depths 0 up to one below the limit, so what they hold is at
            // most at the limit, which AppendJsonValue still accepts. Text that can be read is
            // thus not too deep to write.
            if (iDepth >= MAX_JSON_NESTING_DEPTH)
                return false;
            return cFirst == '[' ? ReadArray(pObject, iDepth + 1) : ReadStruct(pObject, iDepth + 1);
        }
        return ReadBareValue(pObject);
    }

private:
    // At the opening quote; leaves the position after the closing one.
    bool ReadString(std::string& sValue)
    {
        TVX_STATE_SCOPE("JSONOB::RdSt");
        ++m_iPosition;
        for (;;)
        {
            // The bytes up to the next quote or backslash go in one piece.
            const char* const pText = m_pText;
            const size_t iLength = m_iLength;
            size_t iRunEnd = m_iPosition;
            while (iRunEnd < iLength && pText[iRunEnd] != '"' && pText[iRunEnd] != '\\')
                ++iRunEnd;
            // Bytes in a run are taken as they stand, so a raw line break or other control
            // character inside a string is accepted.
            if (iRunEnd != m_iPosition)
            {
                sValue.append(m_pText + m_iPosition, iRunEnd - m_iPosition);
                m_iPosition = iRunEnd;
            }
            if (AtEnd())
                return false;
            // Steps over the byte that ended the run. If it is not the closing quote it is a
            // backslash, and the character after it decides.
            if (m_pText[m_iPosition++] == '"')
                return true;
            if (AtEnd())
                return false;
            const char cEscaped = m_pText[m_iPosition++];
            switch (cEscaped)
            {
                case 'b':
                    sValue.push_back('\b');
                    break;
                case 'f':
                    sValue.push_back('\f');
                    break;
                case 'n':
                    sValue.push_back('\n');
                    break;
                case 'r':
                    sValue.push_back('\r');
                    break;
                case 't':
                    sValue.push_back('\t');
                    break;
                case 'u':
                {
                    uint32_t uiUnit = 0;
                    for (int i = 0; i < 4; ++i)
                    {
                        // The bound is checked for each digit, so an escape cut off by the end of
                        // the text is treated like one with a wrong digit.
                        const int iDigit =
                            m_iPosition + i < m_iLength ? JsonHexDigit(m_pText[m_iPosition + i]) : -1;
                        if (iDigit < 0)
                        {
                            bool bCut = false;
                            const std::string sShown =
                                ShownText(m_pText + m_iPosition, m_iLength - m_iPosition, 4, bCut);
                            Warn("Invalid JSON string hex char sequence: %.*s",
                                 static_cast<int>(sShown.size()), sShown.c_str());
                            return false;
                        }
                        uiUnit = (uiUnit << 4) | uint32_t(iDigit);
                    }
                    m_iPosition += 4;
                    // A surrogate pair written as two escapes is one character.
                    const size_t iWritten = sValue.size();
                    // Four bytes are the most one character takes in UTF-8. The second resize sets
                    // the length to what AppendXmlCodePoint reports as the end of the text.
                    sValue.resize(iWritten + 4);
                    sValue.resize(AppendXmlCodePoint(sValue.data(), iWritten, uiUnit));
                    break;
                }
                // The escaped quote, backslash and slash are handled here as well. An escape that
                // JSON does not define is not refused: \q gives q.
                default:
                    // Any other character stands for itself; the rest of a multi-byte one follows in
                    // the next run.
                    sValue.push_back(cEscaped);
                    break;
            }
        }
    }

    // Reads a value without quotes: a number, null, true or false. The token runs to the next
    // blank, quote, comma, semicolon or bracket, and that character is left for the caller.
    bool ReadBareValue(CJSONObject* pObject)
    {
        TVX_STATE_SCOPE("JSONOB::RNSV");
        const size_t iStart = m_iPosition;
        size_t i = iStart;
        while (i < m_iLength && (JSON_READ_CLASSES.m_Class[static_cast<unsigned char>(m_pText[i])] &
                                 JSON_ENDS_BARE_VALUE) == 0)
            ++i;
        m_iPosition = i;
        const std::string_view Token(m_pText + iStart, m_iPosition - iStart);
        // Happens when a value is missing, as in {"a":,} where the comma comes straight after the
        // colon.
        if (Token.empty())
        {
            Warn("Empty JSON value, ending with --> %c <--", AtEnd() ? ' ' : CurrentLowByte());
            return false;
        }
        int32_t iValue = 0;
        // Integers are tried first, because the double reader would take them too. A whole number
        // beyond 32 bits is therefore stored as the nearest integer limit and not as a double.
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
        if (EqualsNoCase(Token, "null"))
        {
            pObject->SetNull();
            return true;
        }
        if (EqualsNoCase(Token, "true") || EqualsNoCase(Token, "false"))
        {
            // The token is one of the two words by now, so its length tells them apart: four
            // letters is true.
            pObject->SetBoolean(Token.size() == 4);
            return true;
        }
        bool bCut = false;
        std::string sShown = ShownText(Token.data(), Token.size(), MAX_LOGGED_JSON_VALUE, bCut);
        if (bCut)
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
        CJSONValueMap* pMembers = pObject->GetMembers();
        // MakeStruct keeps members from an earlier use of the object, and they must not mix with
        // those being read.
        pMembers->Clear();
        // Members are taken as they come and put in order once, on every way out.
        const bool bRead = ReadMembers(pMembers, iDepth);
        // Needed after a failed read too: the object stays with its holder, and lookups by binary
        // search require the order.
        pMembers->RestoreOrder();
        return bRead;
    }

    // Reads name and value pairs up to the closing brace. On failure the members read so far
    // remain in pMembers.
    bool ReadMembers(CJSONValueMap* pMembers, int iDepth)
    {
        for (;;)
        {
            SkipBlanks();
            if (AtEnd())
            {
                Warn("JSON struct not terminated.");
                return false;
            }
            // This test also comes after a comma, so both an empty struct and a trailing comma, as
            // in {"a":1,}, are accepted.
            if (Current() == '}')
            {
                ++m_iPosition;
                return true;
            }
            if (Current() != '"')
                return false;
            std::string sName;
            if (!ReadString(sName))
                return false;
            SkipBlanks();
            if (AtEnd())
            {
                Warn("Missing colon after JSON variable name.");
                return false;
            }
            if (Current() != ':')
            {
                Warn("Expecting colon after JSON variable name, found %c.", CurrentLowByte());
                return false;
            }
            ++m_iPosition;
            // Each member is read into an object of its own and joins the struct once complete; if
            // reading fails, the handle releases it.
            CJSONObjectPtr Member = CJSONObjectPtr::Create();
            if (Member.IsEmpty() || !ReadValue(Member.Get(), iDepth))
                return false;
            pMembers->AppendInAnyOrder(std::move(sName), std::move(Member));
            SkipBlanks();
            if (AtEnd())
            {
                Warn("JSON struct not terminated after value.");
                return false;
            }
            const char cNext = Current();
            if (cNext == '}')
            {
                ++m_iPosition;
                return true;
            }
            if (cNext != ',')
            {
                Warn("Unexpected character after JSON struct variable: %c", CurrentLowByte());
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
        // Removes elements that the object held before, as MakeArray keeps them.
        pObject->GetElements()->Clear();
        for (;;)
        {
            SkipBlanks();
            if (AtEnd())
            {
                Warn("JSON array not terminated.");
                return false;
            }
            // As in a struct, this accepts a trailing comma: [1,] has one element.
            if (Current() == ']')
            {
                ++m_iPosition;
                return true;
            }
            CJSONObjectPtr Element = CJSONObjectPtr::Create();
            if (Element.IsEmpty() || !ReadValue(Element.Get(), iDepth))
                return false;
            // Null elements are appended like others, as positions matter in an array; in a struct
            // RestoreOrder drops null members.
            pObject->GetElements()->Append(std::move(Element));
            SkipBlanks();
            if (AtEnd())
                return false;
            const char cNext = Current();
            if (cNext == ']')
            {
                ++m_iPosition;
                return true;
            }
            if (cNext != ',')
            {
                Warn("Invalid char after JSON array element: %c", CurrentLowByte());
                return false;
            }
            ++m_iPosition;
        }
    }

    const char* m_pText;
    size_t m_iLength;
    // Byte offset of the next character to read, at most m_iLength. After a failure it shows how
    // far reading came, which GetCharacterPosition turns into characters.
    size_t m_iPosition = 0;
};

// Wide or UTF-8 text that cannot be read in place is converted into a buffer the thread keeps: a fresh
// one per message cost a large allocation, and with it a consolidation of the allocator's small
// blocks, every time. A buffer grown by an unusually large text is given back.
constexpr size_t KEPT_CAPACITY = 16384;

template <typename TText>
void TrimKeptBuffer(TText& Text)
{
    // Swapping with a temporary gives the memory back when the temporary goes; clearing the string
    // would keep its capacity. The limit counts units of the string type, so the wide buffer may
    // keep more bytes than the narrow one.
    if (Text.capacity() > KEPT_CAPACITY)
        TText().swap(Text);
}

} // namespace

bool CJSONObjectPtr::ReadTreeText(const char* pText, size_t iLength)
{
    TVX_STATE_SCOPE("JSONOB::FrTx1");
    // An object already held is filled in place, so other handles sharing it see the new content.
    // If reading fails, it may be left with part of it.
    if (m_pObject == nullptr)
        *this = Create();
    if (m_pObject == nullptr)
        return false;
    CJSONReader Reader(pText, iLength);
    Reader.SkipBlanks();
    // Text that is empty or all blanks fails without a warning.
    if (Reader.AtEnd())
        return false;
    if (!Reader.ReadValue(m_pObject, 0))
    {
        Warn("JSON parse failed at char #%d", static_cast<int>(Reader.GetCharacterPosition()));
        return false;
    }
    Reader.SkipBlanks();
    // Just blanks may follow the value. For 1 2 the result is false, although the object has been
    // set to 1 by then.
    if (!Reader.AtEnd())
    {
        Warn("Invalid char after JSON object: %c", Reader.CurrentLowByte());
        return false;
    }
    return true;
}

bool CJSONObjectPtr::FromText(const wchar_t* wszText)
{
    if (wszText == nullptr)
        return false;
    // Kept between calls on the same thread to reuse its memory. The reader copies what it stores,
    // so no value refers to this buffer once reading is done.
    thread_local std::string sText;
    AssignTreeForm(sText, std::wstring_view(wszText));
    const bool bRead = ReadTreeText(sText.data(), sText.size());
    // Comes after reading, because the reader works directly on this buffer.
    TrimKeptBuffer(sText);
    return bRead;
}

bool CJSONObjectPtr::FromUtf8Text(const char* pText, size_t iLength)
{
    if (pText == nullptr)
        return false;
    // Strict UTF-8 is already in tree form and is read in place. A zero byte ends the text, as it ends
    // the wide copy that anything else goes through.
    bool bAscii = false;
    if (std::memchr(pText, 0, iLength) == nullptr && IsStrictUtf8(std::string_view(pText, iLength), bAscii))
        return ReadTreeText(pText, iLength);
    thread_local std::wstring wsText;
    ptrdiff_t iBadPosition = -1;
    // iBadPosition starts at -1 and a value of 0 or more marks the first trouble found, in which
    // case the text is refused as a whole and the held value is not touched.
    Utf8ToWideChecked(pText, iLength, wsText, &iBadPosition);
    bool bRead = false;
    if (iBadPosition >= 0)
        Warn("Invalid UTF-8 in JSON text at byte #%d", static_cast<int>(iBadPosition));
    else
        bRead = FromText(wsText.c_str());
    // FromText has its own separate buffer, so this one stays valid during the call and is trimmed
    // here afterwards.
    TrimKeptBuffer(wsText);
    return bRead;
}

} // namespace tvx
