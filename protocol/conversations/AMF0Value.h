// AMF0 values: the typed values of RTMP command and data messages (numbers, booleans, strings,
// objects, ECMA and strict arrays, null, undefined), the ordered property object and the value
// list that holds a command's arguments, with their encoder and decoder.
//
// Contract: a value owns its string, object, array or list and frees it when destroyed or reset,
// leaving type undefined. Values are moved, never copied: moving one into a list or object makes
// that the owner. Encode writes only inside the given size and returns the position after what
// it wrote, or -1 when the value does not fit or its type is not supported. Decode reads only
// inside [position, end) and returns the position after the value, or a negative number on
// failure; nesting deeper than MAX_AMF0_NESTING_DEPTH fails, so hostile input cannot exhaust the
// thread stack.
//
// Threads: none; a value belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tvx
{

enum EAMF0Type : int32_t
{
    eamfNumber = 0,
    eamfBoolean = 1,
    eamfString = 2,
    eamfObject = 3,
    eamfNull = 5,
    eamfUndefined = 6,
    eamfEcmaArray = 8,
    eamfObjectEnd = 9,
    eamfStrictArray = 10,
    eamfUnsupported = 13,
};

// Objects and arrays inside each other deeper than this are refused by the decoder and encoder.
constexpr int MAX_AMF0_NESTING_DEPTH = 32;

class AMF0Object;
class AMF0ValueList;

class AMF0Value
{
public:
    AMF0Value() = default;
    ~AMF0Value() { Destroy(); }
    AMF0Value(const AMF0Value&) = delete;
    AMF0Value& operator=(const AMF0Value&) = delete;
    AMF0Value(AMF0Value&& Other) noexcept;
    AMF0Value& operator=(AMF0Value&& Other) noexcept;

    void SetNumber(double dValue);
    void SetNumberFromInt(int32_t iValue) { SetNumber(static_cast<double>(iValue)); }
    void SetBoolean(uint8_t byValue);
    void SetString(const char* szText);
    void SetStringFromString(const std::string& sText);
    // Takes the contents of the object or list.
    void SetObject(AMF0Object&& Object);
    void SetStrictArray(AMF0ValueList&& List);
    // Either part may be absent (null).
    void SetEcmaArray(AMF0ValueList* pValues, AMF0Object* pProperties);
    void SetNull();
    void SetUndefined();
    // Frees what the value owns; the value becomes undefined.
    void Destroy();

    int32_t GetType() const { return m_iType; }
    double GetNumber() const { return m_iType == eamfNumber ? m_dNumber : 0.0; }
    bool GetBoolean() const { return m_iType == eamfBoolean && m_byBoolean != 0; }
    // Null unless the value is of that type.
    const std::string* GetString() const { return m_iType == eamfString ? m_pString : nullptr; }
    const AMF0Object* GetObject() const { return m_iType == eamfObject ? m_pObject : nullptr; }
    const AMF0ValueList* GetStrictArray() const { return m_iType == eamfStrictArray ? m_pList : nullptr; }
    const AMF0ValueList* GetEcmaValues() const;
    const AMF0Object* GetEcmaProperties() const;

    int Encode(uint8_t* pBuffer, int iPosition, int iSize) const;
    int Decode(const uint8_t* pBytes, int iPosition, int iEnd);

    // With the nesting level of the value; used by the containers.
    int EncodeAt(uint8_t* pBuffer, int iPosition, int iSize, int iDepth) const;
    int DecodeAt(const uint8_t* pBytes, int iPosition, int iEnd, int iDepth);

private:
    struct SEcmaArray;

    int32_t m_iType = eamfUndefined;
    union
    {
        double m_dNumber = 0;
        uint8_t m_byBoolean;
        std::string* m_pString;
        AMF0Object* m_pObject;
        AMF0ValueList* m_pList;
        SEcmaArray* m_pEcma;
    };
};

class AMF0Object
{
public:
    struct SProperty
    {
        std::string m_Name;
        AMF0Value m_Value;
    };

    // Appends a property with a copy of the name; the value is moved in.
    void AddProperty(const char* szName, AMF0Value&& Value);
    const std::vector<SProperty>& GetProperties() const { return m_Properties; }
    // The first property of that name, or null.
    const AMF0Value* Find(const char* szName) const;
    void Clear() { m_Properties.clear(); }

    // The properties and the end marker (no type byte); -1 when they do not fit.
    int EncodeProperties(uint8_t* pBuffer, int iPosition, int iSize, int iDepth) const;
    // Properties up to the end marker; a truncated object ends at its last whole property.
    int DecodeProperties(const uint8_t* pBytes, int iPosition, int iEnd, int iDepth);

private:
    std::vector<SProperty> m_Properties;
};

class AMF0ValueList
{
public:
    void Add(AMF0Value&& Value) { m_Values.push_back(std::move(Value)); }
    void Clear() { m_Values.clear(); }
    size_t GetCount() const { return m_Values.size(); }
    const AMF0Value& operator[](size_t i) const { return m_Values[i]; }
    const std::vector<AMF0Value>& GetValues() const { return m_Values; }

    // Writes the values one after another; stops with -1 at the first that fails.
    int Encode(uint8_t* pBuffer, int iPosition, int iSize) const;
    // Appends values while the position is before the end; the value that fails is appended too.
    int Decode(const uint8_t* pBytes, int iPosition, int iEnd);

    int EncodeAt(uint8_t* pBuffer, int iPosition, int iSize, int iDepth) const;

private:
    std::vector<AMF0Value> m_Values;
};

} // namespace tvx
