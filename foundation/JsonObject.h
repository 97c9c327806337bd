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
// Threads: none; a value and its handles are used by one thread at a time (plain counts, no lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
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

struct SJSONNameLess
{
    bool operator()(const std::wstring& First, const std::wstring& Second) const;
};

class CJSONValueMap
{
public:
    // The nodes come from the thread's cache: a parse makes and a destruction frees them by the hundred.
    using CMembers = std::map<std::wstring, CJSONObjectPtr, SJSONNameLess,
                              CThreadCachedAllocator<std::pair<const std::wstring, CJSONObjectPtr>>>;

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
    void Set(std::wstring&& wsName, CJSONObjectPtr&& Value);
    CJSONObjectPtr Find(const std::wstring& wsName) const;
    bool Remove(const std::wstring& wsName);
    size_t GetCount() const { return m_Members.size(); }
    void Clear() { m_Members.clear(); }
    const CMembers& GetMembers() const { return m_Members; }

private:
    friend class CJSONObject;
    CMembers m_Members;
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
    const std::wstring& GetString() const { return m_wsString; }
    // The members of a struct and the elements of an array; null for other kinds.
    CJSONValueMap* GetMembers() const { return m_iKind == ejkStruct ? m_pMembers : nullptr; }
    CJSONArray* GetElements() const { return m_iKind == ejkArray ? m_pElements : nullptr; }

    void SetNull();
    void SetInteger(int32_t iValue);
    void SetDouble(double dValue);
    void SetBoolean(bool bValue);
    void SetString(const std::wstring& wsValue);
    void SetString(std::wstring&& wsValue);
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
    std::wstring m_wsString;
    CJSONValueMap* m_pMembers = nullptr;
    CJSONArray* m_pElements = nullptr;
    int32_t m_iReferenceCount = 0;
    // Links the values that wait for destruction, so that destroying a deep value needs no recursion
    // and no list of its own.
    CJSONObject* m_pNextPending = nullptr;
};

} // namespace tvx
