// The handle through which the engine holds, reads, builds, parses and writes JSON values.
//
// Contract: a handle holds one counted reference to a CJSONObject or nothing; an empty handle reads and
// writes as null. Copying takes a reference, destruction, Release and reassignment drop one. The
// writer's form is fixed: "{ " and " }" around members in ordinal order of their names, '"name":value'
// without blanks, ", " between items, "[ " and " ]" around elements, "%d" integers and "%g" doubles (a
// double that is not finite is written null). The reader takes standard JSON and some liberties: a
// trailing comma, bare values in any ASCII case, hexadecimal and octal integers. Nesting deeper than
// MAX_JSON_NESTING_DEPTH is refused by the reader and by the writer, which also stops a value that holds
// itself. Warnings of the reader go to the process logger at warning level.
//
// Threads: none; a value and its handles are used by one thread at a time (plain counts, no lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tvx
{

class CJSONObject;

// Reading and writing recurse once per level; this keeps them inside a 100,000-byte thread stack.
constexpr int MAX_JSON_NESTING_DEPTH = 64;

class CJSONObjectPtr
{
public:
    CJSONObjectPtr() = default;
    // Takes a reference on pObject (which may be null).
    explicit CJSONObjectPtr(CJSONObject* pObject);
    CJSONObjectPtr(const CJSONObjectPtr& Other);
    CJSONObjectPtr& operator=(const CJSONObjectPtr& Other);
    CJSONObjectPtr(CJSONObjectPtr&& Other) noexcept;
    CJSONObjectPtr& operator=(CJSONObjectPtr&& Other) noexcept;
    ~CJSONObjectPtr();

    // A handle to a new value of kind null.
    static CJSONObjectPtr Create();

    void Release();
    bool IsEmpty() const { return m_pObject == nullptr; }
    CJSONObject* Get() const { return m_pObject; }
    CJSONObject* operator->() const { return m_pObject; }

    // 0 null (also for an empty handle), 1 integer, 2 double, 3 boolean, 4 string, 5 struct, 6 array.
    int32_t GetKind() const;

    // The member of a struct; an empty handle when the value is no struct or has no such member.
    CJSONObjectPtr GetMember(const wchar_t* wszName) const;
    // True when the value is a struct and the member exists and is a string; the output is untouched
    // otherwise.
    bool GetMemberString(const wchar_t* wszName, std::wstring& wsValue) const;
    bool GetMemberUtf8(const wchar_t* wszName, std::string& sValue) const;

    // Creates the value when the handle is empty, makes it a struct and stores the other handle's value
    // under the name (shared, not copied); an empty handle or a null value removes the name.
    void SetMember(const wchar_t* wszName, const CJSONObjectPtr& Value);
    void SetMemberString(const wchar_t* wszName, const std::wstring& wsValue);
    void SetMemberText(const wchar_t* wszName, const wchar_t* wszValue);
    void SetMemberUtf8(const wchar_t* wszName, const std::string& sValue);

    // Clears the text and writes the value; false (text empty) when the nesting is too deep.
    bool ToText(std::wstring& wsText) const;
    bool ToUtf8Text(std::string& sText) const;

    // Creates the value when the handle is empty and parses the text into it; true on success. On
    // failure the value holds what was read before the failure.
    bool FromText(const wchar_t* wszText);
    // UTF-8 text of iLength bytes; a byte sequence that is not UTF-8 fails the parse.
    bool FromUtf8Text(const char* pText, size_t iLength);

private:
    friend class CJSONObject;
    // Gives the pointer up without dropping its reference.
    CJSONObject* Detach();
    // Parses text in the tree form of the value model (see JsonObject.h).
    bool ReadTreeText(const char* pText, size_t iLength);

    CJSONObject* m_pObject = nullptr;
};

} // namespace tvx
