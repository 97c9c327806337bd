// One JSON value (CJSONObject) with its struct members (CJSONValueMap) and array elements (CJSONArray).
//
// Contract: a value is of one kind: 0 null, 1 integer (signed 32-bit), 2 double, 3 boolean, 4 string,
// 5 struct, 6 array; a new value is null with count 0. A value that becomes a string, null, boolean or
// number loses its members and elements; one that becomes a struct loses its elements and keeps its
// members; one that becomes an array loses its members and keeps its elements. Struct members are kept
// in ordinal order of their names' UTF-16 code units and are never null: storing null removes the name.
// Array elements may be null. Values are shared by counted references (CJSONObjectPtr); the last one
// destroys the value, and destruction of nested values does not recurse.
//
// Strings and member names are kept in the tree form of the XML code (XmlNode.h): UTF-8, with a lone
// UTF-16 surrogate half in its 3-byte form, so that UTF-8 text is read and written by copying bytes and
// only callers that ask for wide text pay for widening. A high half followed by a low one is one
// character; a wide unit above U+10FFFF is kept as U+FFFD.
//
// Threads: none; a value and its handles are used by one thread at a time (plain counts, no lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/JsonObjectPtr.h"
#include "foundation/ThreadCachedAllocator.h"

namespace tvx
{

enum EJSONKind : int32_t
{
    ejkNull = 0,
    ejkInteger = 1,
    ejkDouble = 2,
    ejkBoolean = 3,
    ejkString = 4,
    ejkStruct = 5,
    ejkArray = 6,
};

// Orders tree-form names as their UTF-16 forms compare; a name can be looked up by a view.
struct SJSONNameLess
{
    using is_transparent = void;
    bool operator()(std::string_view First, std::string_view Second) const;
};

class CJSONValueMap
{
public:
    // The members in the order of their names, in one block from the thread's cache: a parse makes and
    // a destruction frees them by the hundred, and structs hold a handful of members, for which a
    // search of one block beats a tree of nodes.
    using CMember = std::pair<std::string, CJSONObjectPtr>;
    using CMembers = std::vector<CMember, CThreadCachedAllocator<CMember>>;

    static void* operator new(size_t iSize, const std::nothrow_t&) noexcept
    {
        return CThreadBlockCache::Allocate(iSize);
    }
    static void operator delete(void* pBlock, size_t iSize) noexcept
    {
        CThreadBlockCache::Free(pBlock, iSize);
    }

    // Stores the value under the name; an empty handle or a null value removes the name instead.
    void Set(const std::wstring& wsName, const CJSONObjectPtr& Value);
    // The same with a name in tree form.
    void SetTreeName(std::string&& sName, CJSONObjectPtr&& Value);
    CJSONObjectPtr Find(const std::wstring& wsName) const;
    bool Remove(const std::wstring& wsName);
    size_t GetCount() const { return m_Members.size(); }
    void Clear()
    {
        m_Members.clear();
        m_bOrdered = true;
    }
    const CMembers& GetMembers() const { return m_Members; }

    // For a reader that takes members as they come: AppendInAnyOrder stores like SetTreeName would but
    // defers the ordering, and RestoreOrder, which must follow before any other use, sorts once and
    // keeps for each name what the last store of it left (a null value removes it), so that a hostile
    // text of many names in reverse order costs N log N rather than N squared.
    void AppendInAnyOrder(std::string&& sName, CJSONObjectPtr&& Value);
    void RestoreOrder();

private:
    friend class CJSONObject;
    CMembers::iterator LowerBound(std::string_view Name);
    CMembers m_Members;
    bool m_bOrdered = true;
};

class CJSONArray
{
public:
    static void* operator new(size_t iSize, const std::nothrow_t&) noexcept
    {
        return CThreadBlockCache::Allocate(iSize);
    }
    static void operator delete(void* pBlock, size_t iSize) noexcept
    {
        CThreadBlockCache::Free(pBlock, iSize);
    }
    void Append(const CJSONObjectPtr& Value) { m_Elements.push_back(Value); }
    void Append(CJSONObjectPtr&& Value) { m_Elements.push_back(std::move(Value)); }
    size_t GetCount() const { return m_Elements.size(); }
    // An empty handle beyond the end.
    CJSONObjectPtr GetAt(size_t iIndex) const;
    void Clear() { m_Elements.clear(); }
    const std::vector<CJSONObjectPtr>& GetElements() const { return m_Elements; }

private:
    friend class CJSONObject;
    std::vector<CJSONObjectPtr> m_Elements;
};

class CJSONObject
{
public:
    CJSONObject() = default;
    CJSONObject(const CJSONObject&) = delete;
    // Values come from the thread's cache of small blocks.
    static void* operator new(size_t iSize, const std::nothrow_t&) noexcept
    {
        return CThreadBlockCache::Allocate(iSize);
    }
    static void operator delete(void* pBlock, size_t iSize) noexcept
    {
        CThreadBlockCache::Free(pBlock, iSize);
    }
    CJSONObject& operator=(const CJSONObject&) = delete;

    void AddReference() { ++m_iReferenceCount; }
    // Drops one reference; the last one destroys the value and what it holds.
    void ReleaseReference();

    int32_t GetKind() const { return m_iKind; }
    int32_t GetInteger() const { return m_iInteger; }
    double GetDouble() const { return m_dDouble; }
    bool GetBoolean() const { return m_bBoolean; }
    // The string widened, and as UTF-8 (a lone surrogate half as U+FFFD).
    std::wstring GetString() const;
    std::string GetStringUtf8() const;
    // The string in tree form.
    const std::string& GetTreeString() const { return m_sString; }
    // The members of a struct and the elements of an array; null for other kinds.
    CJSONValueMap* GetMembers() const { return m_iKind == ejkStruct ? m_pMembers : nullptr; }
    CJSONArray* GetElements() const { return m_iKind == ejkArray ? m_pElements : nullptr; }

    void SetNull();
    void SetInteger(int32_t iValue);
    void SetDouble(double dValue);
    void SetBoolean(bool bValue);
    void SetString(const std::wstring& wsValue);
    // UTF-8 from outside, read as Utf8ToWide reads it: what is not UTF-8 becomes U+FFFD.
    void SetStringUtf8(std::string_view Value);
    // Text already in tree form.
    void SetTreeString(std::string&& sValue);
    // Become a struct or an array; false when memory ran out.
    bool MakeStruct();
    bool MakeArray();

private:
    friend class CJSONObjectPtr;
    ~CJSONObject();
    void DropContainers(bool bKeepMembers, bool bKeepElements);
    static void Destroy(CJSONObject* pObject);

    int32_t m_iKind = ejkNull;
    int32_t m_iInteger = 0;
    double m_dDouble = 0.0;
    bool m_bBoolean = false;
    std::string m_sString;
    CJSONValueMap* m_pMembers = nullptr;
    CJSONArray* m_pElements = nullptr;
    int32_t m_iReferenceCount = 0;
    // Links the values that wait for destruction, so that destroying a deep value needs no recursion
    // and no list of its own.
    CJSONObject* m_pNextPending = nullptr;
};

} // namespace tvx
