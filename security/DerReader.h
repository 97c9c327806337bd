// A cursor over one level of ASN.1 DER, and the readers of INTEGER elements.
//
// DER reaches the engine from the wire (the server's certificate), so every length is checked
// against what remains of its level before it is used, and the nesting a reader follows is bounded:
// DerEnter and DerInitNested count levels and refuse to go below the reader's depth limit, which a
// nested reader inherits from its parent, so that a recursive walk stops however deep the input goes.
//
// Contract: DerInit, DerInitNested, DerNext and DerEnter answer DER_END (3) when the level has no
// further element, DER_PRIMITIVE (1) or DER_CONSTRUCTED (2) for the element now current, and
// DER_ERROR (0) for an encoding error or a level past the depth limit. Only the shortest length
// forms are taken (1 to 4 length bytes), never indefinite lengths or high tag numbers. After
// DER_END or DER_ERROR no element is current. The tag code of the current element holds the class in
// bits 13-14, bit 12 for a constructed element and the tag number in bits 0-4. The reader points into
// the caller's bytes, which must outlive it.
//
// Threads: a reader belongs to its caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "security/MultiPrecisionInt.h"

namespace tvx
{

constexpr int DER_ERROR = 0;
constexpr int DER_PRIMITIVE = 1;
constexpr int DER_CONSTRUCTED = 2;
constexpr int DER_END = 3;

constexpr int DER_TAG_INTEGER = 0x0002;
constexpr int DER_TAG_BIT_STRING = 0x0003;
constexpr int DER_TAG_OBJECT_IDENTIFIER = 0x0006;
constexpr int DER_TAG_SEQUENCE = 0x1010;

// Levels below the top that a reader follows unless told otherwise; a certificate needs about eight.
constexpr uint32_t DER_DEFAULT_MAX_DEPTH = 24;

struct DerReader
{
    // Bytes of this level and its first byte.
    uint32_t m_uiSize;
    const uint8_t* m_pData;
    // Offset of the next element.
    uint32_t m_uiPosition;
    // The current element: tag code (-1 when none), content length and first content byte.
    int m_iTag;
    uint32_t m_uiLength;
    const uint8_t* m_pContent;
    // Levels below the top and the most that may be followed.
    uint32_t m_uiDepth;
    uint32_t m_uiMaxDepth;
};

int DerInit(DerReader* pReader, uint32_t uiSize, const uint8_t* pData,
            uint32_t uiMaxDepth = DER_DEFAULT_MAX_DEPTH);
// A level of its own (such as an element's content) one below pParent, with pParent's limit.
int DerInitNested(DerReader* pReader, const DerReader* pParent, uint32_t uiSize, const uint8_t* pData);
int DerNext(DerReader* pReader);
// Descends into the current element, which must be the last of its level.
int DerEnter(DerReader* pReader);

// The current INTEGER as a non-negative value of at most 32 bits (up to 5 content bytes, the fifth
// only as a leading 0x00); false otherwise.
bool DerGetSmallInt(const DerReader* pReader, uint32_t* puiValue);
// The current INTEGER (two's complement, shortest form) into x; with uiMaxBits not 0 a value of more
// than uiMaxBits bits is refused.
bool DerGetInteger(const DerReader* pReader, MultiPrecisionInt* x, uint32_t uiMaxBits);

} // namespace tvx
