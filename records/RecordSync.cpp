/*
 * Gives records one call per field that either writes it to XML or reads it back, depending on
 * bWrite. Child exchanges first obtain the child element, creating it only when writing; attribute
 * exchanges work on the given element directly. Enumerations pass through here as names, with the
 * table lookup left to the caller. Lists are replaced as a whole in both directions, and reading
 * stops at a caller-given limit. Failure is reported by a bool, or for lists by doing nothing or
 * leaving the list short.
 */
#include "records/RecordSync.h"

#include <charconv>
#include <cwchar>

#include "foundation/Logger.h"
#include "foundation/Utf8.h"

namespace tvx
{

namespace
{

// The child to write into (created when missing) or to read from (null when missing).
XmlElement TakeChild(const XmlElement& Element, const wchar_t* wszName, const wchar_t* wszNamespaceUri,
                     bool bWrite)
{
    // The direction doubles as the create flag, so reading never adds elements to the document.
    return Element.GetChild(wszName, wszNamespaceUri, bWrite);
}

} // namespace

// Ask before appending, with the current count. With a limit of 3, counts 0 to 2 give false and
// the fourth item gives true. Callers leave their loop on true, so a list is reported once however
// many items remain.
bool IsListFull(size_t iCount, size_t iMaxItems, const wchar_t* wszItemName)
{
    if (iCount < iMaxItems)
        return false;
    ILogger* pLogger = GetProcessLogger();
    // Checking the level first avoids converting the item name for a message nobody would see.
    if (IsLogLevelEnabled(pLogger, ellWarning))
        LogFormatted(pLogger, ellWarning, "A list holds more than %d \"%s\" items: the rest is ignored",
                     static_cast<int>(iMaxItems), WideToUtf8(std::wstring(wszItemName)).c_str());
    return true;
}

bool IsElementNamed(const XmlElement& Element, const wchar_t* wszName)
{
    std::wstring wsName;
    // The null test comes first because comparing a std::wstring with a null pointer is undefined.
    // An element whose name cannot be obtained matches nothing.
    return wszName != nullptr && Element.GetName(wsName) && wsName == wszName;
}

// On writing, false means only that there was no child to write to. On reading it means a missing
// child, which leaves iValue alone, or content that GetInt did not accept. The other child
// exchanges below follow the same pattern.
bool SyncChildInt(const XmlElement& Element, const wchar_t* wszName, const wchar_t* wszNamespaceUri,
                  bool bWrite, int32_t& iValue)
{
    const XmlElement Child = TakeChild(Element, wszName, wszNamespaceUri, bWrite);
    if (!Child.IsValid())
        return false;
    if (bWrite)
    {
        Child.SetInt(iValue);
        return true;
    }
    return Child.GetInt(iValue);
}

bool SyncChildInt64(const XmlElement& Element, const wchar_t* wszName, const wchar_t* wszNamespaceUri,
                    bool bWrite, int64_t& iValue)
{
    const XmlElement Child = TakeChild(Element, wszName, wszNamespaceUri, bWrite);
    if (!Child.IsValid())
        return false;
    if (bWrite)
    {
        Child.SetInt64(iValue);
        return true;
    }
    return Child.GetInt64(iValue);
}

bool SyncChildDouble(const XmlElement& Element, const wchar_t* wszName, const wchar_t* wszNamespaceUri,
                     bool bWrite, double& dValue)
{
    const XmlElement Child = TakeChild(Element, wszName, wszNamespaceUri, bWrite);
    if (!Child.IsValid())
        return false;
    if (bWrite)
    {
        Child.SetDouble(dValue);
        return true;
    }
    return Child.GetDouble(dValue);
}

bool SyncChildBool(const XmlElement& Element, const wchar_t* wszName, const wchar_t* wszNamespaceUri,
                   bool bWrite, bool& bValue)
{
    const XmlElement Child = TakeChild(Element, wszName, wszNamespaceUri, bWrite);
    if (!Child.IsValid())
        return false;
    if (bWrite)
    {
        Child.SetBool(bValue);
        return true;
    }
    return Child.GetBool(bValue);
}

bool SyncChildText(const XmlElement& Element, const wchar_t* wszName, const wchar_t* wszNamespaceUri,
                   bool bWrite, std::wstring& wsValue)
{
    const XmlElement Child = TakeChild(Element, wszName, wszNamespaceUri, bWrite);
    if (!Child.IsValid())
        return false;
    if (bWrite)
    {
        Child.SetText(wsValue);
        return true;
    }
    return Child.GetText(wsValue);
}

// For fields already held as UTF-8: the text passes as it is, without a wide string in between.
bool SyncChildUtf8(const XmlElement& Element, const wchar_t* wszName, const wchar_t* wszNamespaceUri,
                   bool bWrite, std::string& sValue)
{
    const XmlElement Child = TakeChild(Element, wszName, wszNamespaceUri, bWrite);
    if (!Child.IsValid())
        return false;
    if (bWrite)
    {
        Child.SetTextUtf8(sValue);
        return true;
    }
    return Child.GetTextUtf8(sValue);
}

// Writing gives the namespace along with the prefixed name, while reading looks the attribute up
// by that name alone. The attribute exchanges below do the same.
bool SyncAttributeInt(const XmlElement& Element, const wchar_t* wszName, bool bWrite, int32_t& iValue)
{
    if (!Element.IsValid())
        return false;
    if (bWrite)
    {
        Element.SetAttributeInt(wszName, TVX_NAMESPACE_URI, iValue);
        return true;
    }
    return Element.GetAttributeInt(wszName, iValue);
}

bool SyncAttributeInt64(const XmlElement& Element, const wchar_t* wszName, bool bWrite, int64_t& iValue)
{
    if (!Element.IsValid())
        return false;
    if (bWrite)
    {
        Element.SetAttributeInt64(wszName, TVX_NAMESPACE_URI, iValue);
        return true;
    }
    return Element.GetAttributeInt64(wszName, iValue);
}

bool SyncAttributeDouble(const XmlElement& Element, const wchar_t* wszName, bool bWrite, double& dValue)
{
    if (!Element.IsValid())
        return false;
    if (bWrite)
    {
        Element.SetAttributeDouble(wszName, TVX_NAMESPACE_URI, dValue);
        return true;
    }
    return Element.GetAttributeDouble(wszName, dValue);
}

bool SyncAttributeExactDouble(const XmlElement& Element, const wchar_t* wszName, bool bWrite, double& dValue)
{
    if (!Element.IsValid())
        return false;
    if (!bWrite)
        return Element.GetAttributeDouble(wszName, dValue);
    // std::to_chars without a precision gives the shortest text that reads back to the same double, in
    // the "C" form whatever the locale.
    char szText[64];
    // The buffer cannot run out, so the error code is not examined: the shortest form of a double
    // takes at most 24 characters, as in -1.7976931348623157e+308.
    const std::to_chars_result Result = std::to_chars(szText, szText + sizeof(szText), dValue);
    // std::to_chars writes no terminating null, so the end must come from Result.ptr. Its output
    // is plain ASCII, which makes widening character by character correct.
    const std::wstring wsText(szText, Result.ptr);
    Element.SetAttribute(wszName, TVX_NAMESPACE_URI, wsText);
    return true;
}

bool SyncAttributeBool(const XmlElement& Element, const wchar_t* wszName, bool bWrite, bool& bValue)
{
    if (!Element.IsValid())
        return false;
    if (bWrite)
    {
        Element.SetAttributeBool(wszName, TVX_NAMESPACE_URI, bValue);
        return true;
    }
    return Element.GetAttributeBool(wszName, bValue);
}

bool SyncAttributeText(const XmlElement& Element, const wchar_t* wszName, bool bWrite, std::wstring& wsValue)
{
    if (!Element.IsValid())
        return false;
    if (bWrite)
    {
        Element.SetAttribute(wszName, TVX_NAMESPACE_URI, wsValue);
        return true;
    }
    return Element.GetAttribute(wszName, wsValue);
}

// Each direction uses its own argument: writing takes wszRowName, which may be null, and reading
// fills wsReadName for the caller to look up in its table.
bool SyncEnumNameElement(const XmlElement& Element, const wchar_t* wszName, const wchar_t* wszNamespaceUri,
                         bool bWrite, const wchar_t* wszRowName, std::wstring& wsReadName)
{
    if (!Element.IsValid())
        return false;
    if (bWrite)
    {
        // A value without a name leaves no trace, not even an empty element.
        if (wszRowName == nullptr)
            return false;
        Element.GetChild(wszName, wszNamespaceUri, true).SetTextFromCString(wszRowName);
        return true;
    }
    // There is no check of the child here; a missing one is left to GetText to report.
    return Element.GetChild(wszName, wszNamespaceUri, false).GetText(wsReadName);
}

bool SyncEnumNameAttribute(const XmlElement& Element, const wchar_t* wszName, bool bWrite,
                           const wchar_t* wszRowName, std::wstring& wsReadName)
{
    if (!Element.IsValid())
        return false;
    if (bWrite)
    {
        // As with elements, a value without a name writes no attribute and gives false.
        if (wszRowName == nullptr)
            return false;
        Element.SetAttributeFromCString(wszName, TVX_NAMESPACE_URI, wszRowName);
        return true;
    }
    return Element.GetAttribute(wszName, wsReadName);
}

void SyncIntList(const XmlElement& Container, const wchar_t* wszItemName, const wchar_t* wszNamespaceUri,
                 bool bWrite, std::vector<int32_t>& List, size_t iMaxItems)
{
    if (bWrite)
    {
        if (!Container.IsValid())
            return;
        // Old items go first, so writing twice into the same container replaces the list instead
        // of doubling it. Children with other names stay.
        Container.RemoveChildren(wszItemName);
        for (const int32_t iValue : List)
            Container.AddChild(wszItemName, wszNamespaceUri).SetInt(iValue);
        return;
    }
    // Unlike a single field, a list does not keep its old content when nothing is found: it is
    // emptied before the first child is looked at.
    List.clear();
    for (XmlElement Child = Container.GetFirstChild(); Child.IsValid(); Child = Child.GetNextSibling())
    {
        int32_t iValue = 0;
        // Unsuitable children are skipped before the limit is tested, so they neither use up room
        // nor cause a warning. With a limit of 2, children 5, a foreign element and 7 give {5, 7}
        // and no message.
        if (!IsElementNamed(Child, wszItemName) || !Child.GetInt(iValue))
            continue;
        if (IsListFull(List.size(), iMaxItems, wszItemName))
            break;
        List.push_back(iValue);
    }
}

void SyncTextAttributeList(const XmlElement& Container, const wchar_t* wszItemName,
                           const wchar_t* wszNamespaceUri, const wchar_t* wszAttributeName, bool bWrite,
                           std::vector<std::wstring>& List, size_t iMaxItems)
{
    if (bWrite)
    {
        if (!Container.IsValid())
            return;
        Container.RemoveChildren(wszItemName);
        // The item and its attribute share the namespace passed in, whereas the single attribute
        // exchanges above use the fixed one.
        for (const std::wstring& wsValue : List)
            Container.AddChild(wszItemName, wszNamespaceUri)
                .SetAttribute(wszAttributeName, wszNamespaceUri, wsValue);
        return;
    }
    List.clear();
    for (XmlElement Child = Container.GetFirstChild(); Child.IsValid(); Child = Child.GetNextSibling())
    {
        if (!IsElementNamed(Child, wszItemName))
            continue;
        // Tested only for a matching item, so other elements after an exactly full list raise no
        // warning.
        if (IsListFull(List.size(), iMaxItems, wszItemName))
            break;
        // An item without the attribute still counts: the list keeps its length and order.
        std::wstring wsValue;
        Child.GetAttribute(wszAttributeName, wsValue);
        List.push_back(std::move(wsValue));
    }
}

} // namespace tvx
