/*
 * Converts typed values to and from a byte form: one type byte, then a big-endian payload.
 * Containers recurse through EncodeAt and DecodeAt, passing along a position, where a negative one
 * means failure, and a nesting level that both directions check against the same limit. In memory
 * a value is a type tag plus a union, so the tag alone decides which member may be read and what
 * Destroy must free. Setters therefore release the old payload before they store a new tag and
 * payload.
 */
#include "protocol/conversations/AMF0Value.h"

#include <cstring>

#include "foundation/ByteOrder.h"

namespace tvx
{

// Defined here because the header needs only a pointer to it. Both parts are owned through raw
// pointers and there is no destructor, so AMF0Value::Destroy deletes them before the struct
// itself.
struct AMF0Value::SEcmaArray
{
    AMF0ValueList* m_pValues = nullptr;
    AMF0Object* m_pProperties = nullptr;
};

// The member defaults have already made this an undefined value, so the Destroy inside the
// assignment finds nothing to free.
AMF0Value::AMF0Value(AMF0Value&& Other) noexcept
{
    *this = std::move(Other);
}

AMF0Value& AMF0Value::operator=(AMF0Value&& Other) noexcept
{
    // Without this test a self-move would free the payload and then keep a pointer to it.
    if (this != &Other)
    {
        Destroy();
        m_iType = Other.m_iType;
        // The widest member carries every kind of payload.
        memcpy(static_cast<void*>(&m_dNumber), static_cast<const void*>(&Other.m_dNumber), sizeof(double));
        // The source still holds the same pointer bits; marking it undefined stops its destructor
        // from deleting the payload a second time.
        Other.m_iType = eamfUndefined;
    }
    return *this;
}

void AMF0Value::Destroy()
{
    switch (m_iType)
    {
        case eamfString:
            delete m_pString;
            break;
        case eamfObject:
            delete m_pObject;
            break;
        case eamfStrictArray:
            delete m_pList;
            break;
        case eamfEcmaArray:
            // Either part may be null, which delete accepts.
            delete m_pEcma->m_pValues;
            delete m_pEcma->m_pProperties;
            delete m_pEcma;
            break;
        default:
            break;
    }
    m_iType = eamfUndefined;
}

void AMF0Value::SetNumber(double dValue)
{
    // Must come before the union is overwritten, or the pointer to an owned string or container
    // would be lost.
    Destroy();
    m_iType = eamfNumber;
    m_dNumber = dValue;
}

void AMF0Value::SetBoolean(uint8_t byValue)
{
    Destroy();
    m_iType = eamfBoolean;
    m_byBoolean = byValue;
}

void AMF0Value::SetString(const char* szText)
{
    // Null becomes an empty string, not a null value.
    SetStringFromString(szText != nullptr ? std::string(szText) : std::string());
}

void AMF0Value::SetStringFromString(const std::string& sText)
{
    // Copied before Destroy because sText may be this value's own string, as returned by
    // GetString. It also leaves the old value intact if the allocation throws.
    std::string* pString = new std::string(sText);
    Destroy();
    m_iType = eamfString;
    m_pString = pString;
}

void AMF0Value::SetObject(AMF0Object&& Object)
{
    AMF0Object* pObject = new AMF0Object(std::move(Object));
    Destroy();
    m_iType = eamfObject;
    m_pObject = pObject;
}

void AMF0Value::SetStrictArray(AMF0ValueList&& List)
{
    AMF0ValueList* pList = new AMF0ValueList(std::move(List));
    Destroy();
    m_iType = eamfStrictArray;
    m_pList = pList;
}

void AMF0Value::SetEcmaArray(AMF0ValueList* pValues, AMF0Object* pProperties)
{
    SEcmaArray* pEcma = new SEcmaArray;
    if (pValues != nullptr)
    {
        pEcma->m_pValues = new AMF0ValueList(std::move(*pValues));
    }
    if (pProperties != nullptr)
    {
        pEcma->m_pProperties = new AMF0Object(std::move(*pProperties));
    }
    Destroy();
    m_iType = eamfEcmaArray;
    m_pEcma = pEcma;
}

void AMF0Value::SetNull()
{
    Destroy();
    m_iType = eamfNull;
}

void AMF0Value::SetUndefined()
{
    // Destroy already leaves the type as undefined, so nothing else has to be set.
    Destroy();
}

// Null has two meanings here: the value is not an ECMA array, or it is one that was set without
// this part.
const AMF0ValueList* AMF0Value::GetEcmaValues() const
{
    return m_iType == eamfEcmaArray ? m_pEcma->m_pValues : nullptr;
}

const AMF0Object* AMF0Value::GetEcmaProperties() const
{
    return m_iType == eamfEcmaArray ? m_pEcma->m_pProperties : nullptr;
}

// Starts at nesting level 0. A result of -1 does not undo bytes already written, so the buffer may
// hold the beginning of a value that did not fit.
int AMF0Value::Encode(uint8_t* pBuffer, int iPosition, int iSize) const
{
    return EncodeAt(pBuffer, iPosition, iSize, 0);
}

int AMF0Value::Decode(const uint8_t* pBytes, int iPosition, int iEnd)
{
    return DecodeAt(pBytes, iPosition, iEnd, 0);
}

int AMF0Value::EncodeAt(uint8_t* pBuffer, int iPosition, int iSize, int iDepth) const
{
    // Level 32 is still accepted and 33 is refused. Passing this test also means that at least one
    // byte is free, which is why the one-byte types and the object's type byte are written without
    // another check.
    if (pBuffer == nullptr || iPosition < 0 || iPosition >= iSize || iDepth > MAX_AMF0_NESTING_DEPTH)
    {
        return -1;
    }
    switch (m_iType)
    {
        case eamfNumber:
        {
            if (iSize - iPosition < 9)
            {
                return -1;
            }
            uint64_t uiBits = 0;
            // Copies the bit pattern of the double, so the byte order can be handled on an
            // integer.
            memcpy(&uiBits, &m_dNumber, sizeof(uiBits));
            pBuffer[iPosition] = static_cast<uint8_t>(m_iType);
            WriteUInt64BE(pBuffer + iPosition + 1, uiBits);
            return iPosition + 9;
        }
        case eamfBoolean:
            if (iSize - iPosition < 2)
            {
                return -1;
            }
            pBuffer[iPosition] = static_cast<uint8_t>(m_iType);
            pBuffer[iPosition + 1] = m_byBoolean;
            return iPosition + 2;
        case eamfString:
        {
            size_t uLength = m_pString->size();
            // The length field has 16 bits, so longer text fails and is not cut. For "abc" at
            // position 10, the type goes to 10, the length 00 03 to 11 and 12, the text to 13
            // through 15, and the result is 16.
            if (uLength > 0xFFFF || static_cast<size_t>(iSize - iPosition) < 3 + uLength)
            {
                return -1;
            }
            pBuffer[iPosition] = static_cast<uint8_t>(m_iType);
            WriteUInt16BE(pBuffer + iPosition + 1, static_cast<uint16_t>(uLength));
            memcpy(pBuffer + iPosition + 3, m_pString->data(), uLength);
            return iPosition + 3 + static_cast<int>(uLength);
        }
        case eamfObject:
            pBuffer[iPosition] = static_cast<uint8_t>(m_iType);
            return m_pObject->EncodeProperties(pBuffer, iPosition + 1, iSize, iDepth + 1);
        case eamfNull:
        case eamfUndefined:
        case eamfObjectEnd:
        case eamfUnsupported:
            pBuffer[iPosition] = static_cast<uint8_t>(m_iType);
            return iPosition + 1;
        case eamfEcmaArray:
        {
            if (iSize - iPosition < 5)
            {
                return -1;
            }
            const AMF0ValueList* pValues = m_pEcma->m_pValues;
            pBuffer[iPosition] = static_cast<uint8_t>(m_iType);
            // Counts the value list alone. Named properties follow uncounted and are closed by
            // their own end marker.
            WriteUInt32BE(pBuffer + iPosition + 1,
                          pValues != nullptr ? static_cast<uint32_t>(pValues->GetCount()) : 0);
            int iNext = iPosition + 5;
            if (pValues != nullptr)
            {
                iNext = pValues->EncodeAt(pBuffer, iNext, iSize, iDepth + 1);
            }
            if (iNext >= 0 && m_pEcma->m_pProperties != nullptr)
            {
                iNext = m_pEcma->m_pProperties->EncodeProperties(pBuffer, iNext, iSize, iDepth + 1);
            }
            return iNext;
        }
        case eamfStrictArray:
            if (iSize - iPosition < 5)
            {
                return -1;
            }
            pBuffer[iPosition] = static_cast<uint8_t>(m_iType);
            WriteUInt32BE(pBuffer + iPosition + 1, static_cast<uint32_t>(m_pList->GetCount()));
            return m_pList->EncodeAt(pBuffer, iPosition + 5, iSize, iDepth + 1);
        default:
            return -1;
    }
}

int AMF0Value::DecodeAt(const uint8_t* pBytes, int iPosition, int iEnd, int iDepth)
{
    // Clears the old content first, so the early failure returns below leave the value undefined.
    Destroy();
    if (pBytes == nullptr || iPosition < 0 || iPosition >= iEnd || iDepth > MAX_AMF0_NESTING_DEPTH)
    {
        return -1;
    }
    int32_t iType = pBytes[iPosition++];
    switch (iType)
    {
        case eamfNumber:
        {
            if (iEnd - iPosition < 8)
            {
                return -1;
            }
            uint64_t uiBits = ReadUInt64BE(pBytes + iPosition);
            double dValue = 0;
            memcpy(&dValue, &uiBits, sizeof(dValue));
            SetNumber(dValue);
            return iPosition + 8;
        }
        case eamfBoolean:
            if (iEnd - iPosition < 1)
            {
                return -1;
            }
            // Any non-zero byte is stored as 1, so encoding the value again may give a different
            // byte from the one read.
            SetBoolean(pBytes[iPosition] != 0 ? 1 : 0);
            return iPosition + 1;
        case eamfString:
        {
            if (iEnd - iPosition < 2)
            {
                return -1;
            }
            int iLength = ReadUInt16BE(pBytes + iPosition);
            iPosition += 2;
            // Comparing the remaining length, and not a sum of position and length, keeps the
            // arithmetic within int range.
            if (iEnd - iPosition < iLength)
            {
                return -1;
            }
            SetStringFromString(std::string(reinterpret_cast<const char*>(pBytes + iPosition), iLength));
            return iPosition + iLength;
        }
        case eamfObject:
        {
            AMF0Object Object;
            int iNext = Object.DecodeProperties(pBytes, iPosition, iEnd, iDepth + 1);
            // Runs even when iNext is negative: the value then keeps the properties read before
            // the failure, so callers must check the returned position and not only the type.
            SetObject(std::move(Object));
            return iNext;
        }
        case eamfNull:
        case eamfUndefined:
        case eamfObjectEnd:
        case eamfUnsupported:
            // These types have no payload, so the tag is enough. Accepting the object end as a
            // value is what lets DecodeProperties recognise the end of its list.
            m_iType = iType;
            return iPosition;
        case eamfEcmaArray:
        case eamfStrictArray:
        {
            if (iEnd - iPosition < 4)
            {
                return -1;
            }
            // The count comes from outside: every value takes at least one byte, so the loop ends
            // with the range whatever the count says, and nothing is reserved for it.
            uint32_t uiCount = ReadUInt32BE(pBytes + iPosition);
            iPosition += 4;
            AMF0ValueList Values;
            // Running out of bytes is not an error by itself: with a count of 5 and only two
            // one-byte nulls left, the list gets two elements and the result is iEnd.
            for (uint32_t i = 0; i < uiCount && iPosition >= 0 && iPosition < iEnd; ++i)
            {
                AMF0Value Element;
                iPosition = Element.DecodeAt(pBytes, iPosition, iEnd, iDepth + 1);
                Values.Add(std::move(Element));
            }
            if (iType == eamfStrictArray)
            {
                SetStrictArray(std::move(Values));
                return iPosition;
            }
            AMF0Object Properties;
            // DecodeProperties does not test for a negative position, so a failed element must not
            // get that far.
            if (iPosition >= 0)
            {
                iPosition = Properties.DecodeProperties(pBytes, iPosition, iEnd, iDepth + 1);
            }
            // Both pointers are set, so a decoded ECMA array has both parts, even if they are
            // empty.
            SetEcmaArray(&Values, &Properties);
            return iPosition;
        }
        default:
            return -1;
    }
}

void AMF0Object::AddProperty(const char* szName, AMF0Value&& Value)
{
    // A null name is stored as an empty one. Duplicates are kept, and each of them is encoded in
    // the order added.
    m_Properties.push_back(SProperty{szName != nullptr ? szName : "", std::move(Value)});
}

// Linear search; szName must not be null, as it is compared directly. The result points into the
// vector, so adding or clearing properties can invalidate it.
const AMF0Value* AMF0Object::Find(const char* szName) const
{
    for (const SProperty& Property : m_Properties)
    {
        if (Property.m_Name == szName)
        {
            return &Property.m_Value;
        }
    }
    return nullptr;
}

int AMF0Object::EncodeProperties(uint8_t* pBuffer, int iPosition, int iSize, int iDepth) const
{
    // Checked here as well as in EncodeAt so that an object without properties also counts: at
    // level 32 its properties would be at 33, and it is refused.
    if (iDepth > MAX_AMF0_NESTING_DEPTH)
    {
        return -1;
    }
    for (const SProperty& Property : m_Properties)
    {
        size_t uLength = Property.m_Name.size();
        if (iPosition < 0 || uLength > 0xFFFF || static_cast<size_t>(iSize - iPosition) < 2 + uLength)
        {
            return -1;
        }
        WriteUInt16BE(pBuffer + iPosition, static_cast<uint16_t>(uLength));
        memcpy(pBuffer + iPosition + 2, Property.m_Name.data(), uLength);
        // A failure is not tested here; the negative position is caught at the top of the next
        // round or by the check after the loop.
        iPosition =
            Property.m_Value.EncodeAt(pBuffer, iPosition + 2 + static_cast<int>(uLength), iSize, iDepth);
    }
    if (iPosition < 0 || iSize - iPosition < 3)
    {
        return -1;
    }
    // The end marker has the shape of a property: a name of length zero, then a value whose type
    // byte is the object end.
    pBuffer[iPosition] = 0;
    pBuffer[iPosition + 1] = 0;
    pBuffer[iPosition + 2] = eamfObjectEnd;
    return iPosition + 3;
}

int AMF0Object::DecodeProperties(const uint8_t* pBytes, int iPosition, int iEnd, int iDepth)
{
    if (iDepth > MAX_AMF0_NESTING_DEPTH)
    {
        return -1;
    }
    while (true)
    {
        if (iEnd - iPosition < 2)
        {
            // Ending inside a name or its length is not reported as a failure: the result is the
            // position where that property began. A name whose value is missing or broken gives a
            // negative result instead.
            return iPosition;
        }
        int iLength = ReadUInt16BE(pBytes + iPosition);
        if (iEnd - iPosition - 2 < iLength)
        {
            return iPosition;
        }
        std::string Name(reinterpret_cast<const char*>(pBytes + iPosition + 2), iLength);
        AMF0Value Value;
        iPosition = Value.DecodeAt(pBytes, iPosition + 2 + iLength, iEnd, iDepth);
        if (iPosition < 0)
        {
            return iPosition;
        }
        // Only the value's type ends the object; the name in front of it is not checked.
        if (Value.GetType() == eamfObjectEnd)
        {
            return iPosition;
        }
        // Reached only after the value was read successfully, so a failed property is left out,
        // while the lists keep a failed element.
        m_Properties.push_back(SProperty{std::move(Name), std::move(Value)});
    }
}

int AMF0ValueList::Encode(uint8_t* pBuffer, int iPosition, int iSize) const
{
    return EncodeAt(pBuffer, iPosition, iSize, 0);
}

int AMF0ValueList::EncodeAt(uint8_t* pBuffer, int iPosition, int iSize, int iDepth) const
{
    // The list adds no nesting level itself; an enclosing array has already raised iDepth. An
    // empty list returns the position unchanged.
    for (const AMF0Value& Value : m_Values)
    {
        iPosition = Value.EncodeAt(pBuffer, iPosition, iSize, iDepth);
        if (iPosition < 0)
        {
            return -1;
        }
    }
    return iPosition;
}

// Reads values up to iEnd with no count in front, each starting at level 0. Existing entries stay,
// so a list that is reused needs Clear first.
int AMF0ValueList::Decode(const uint8_t* pBytes, int iPosition, int iEnd)
{
    while (iPosition >= 0 && iPosition < iEnd)
    {
        AMF0Value Value;
        iPosition = Value.DecodeAt(pBytes, iPosition, iEnd, 0);
        Add(std::move(Value));
    }
    return iPosition;
}

} // namespace tvx
