// A small DER writer for the tests: an element of any tag around its content, with the shortest
// length form, so that tests build keys and malformed variants byte by byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvx::test
{

using CBytes = std::vector<uint8_t>;

inline CBytes DerElement(uint8_t uiIdentifier, const CBytes& Content)
{
    CBytes Element{uiIdentifier};
    const size_t n = Content.size();
    if (n < 0x80)
    {
        Element.push_back(static_cast<uint8_t>(n));
    }
    else
    {
        CBytes Length;
        for (size_t v = n; v != 0; v >>= 8)
            Length.insert(Length.begin(), static_cast<uint8_t>(v));
        Element.push_back(static_cast<uint8_t>(0x80 | Length.size()));
        Element.insert(Element.end(), Length.begin(), Length.end());
    }
    Element.insert(Element.end(), Content.begin(), Content.end());
    return Element;
}

inline CBytes DerSequence(const std::vector<CBytes>& Elements)
{
    CBytes Content;
    for (const CBytes& Element : Elements)
        Content.insert(Content.end(), Element.begin(), Element.end());
    return DerElement(0x30, Content);
}

// An INTEGER of the given two's complement content bytes.
inline CBytes DerInteger(const CBytes& Content)
{
    return DerElement(0x02, Content);
}

// A positive INTEGER of nBytes bytes whose top byte is uiTop (a 0x00 sign byte added when needed).
inline CBytes DerPositive(size_t nBytes, uint8_t uiTop = 0xC5)
{
    CBytes Content(nBytes, 0x5B);
    Content[0] = uiTop;
    if (uiTop >= 0x80)
        Content.insert(Content.begin(), 0x00);
    return DerInteger(Content);
}

} // namespace tvx::test
