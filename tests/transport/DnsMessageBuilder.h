// Builds DNS and NetBIOS name-service messages byte by byte for the resolver tests.
#pragma once

#include <cstdint>
#include <string>

namespace tvx::test
{

// Returns the value as two bytes in network order, high byte first, so 0x8180 becomes 81 80.
inline std::string Word(uint16_t uiValue)
{
    return std::string{static_cast<char>(uiValue >> 8), static_cast<char>(uiValue & 0xFF)};
}

// Turns dotted text into length-prefixed labels closed by a zero byte: "a.bc" gives 01 'a' 02 'b'
// 'c' 00. An empty name gives just the zero byte, and one trailing dot adds no extra label.
inline std::string EncodeName(const std::string& Name)
{
    std::string Result;
    size_t uiStart = 0;
    while (uiStart < Name.size())
    {
        size_t uiEnd = Name.find('.', uiStart);
        if (uiEnd == std::string::npos)
            uiEnd = Name.size();
        Result += static_cast<char>(uiEnd - uiStart);
        Result += Name.substr(uiStart, uiEnd - uiStart);
        uiStart = uiEnd + 1;
    }
    return Result + '\0';
}

inline std::string Header(uint16_t uiId, uint16_t uiFlags, uint16_t uiQuestions, uint16_t uiAnswers)
{
    // The closing zeros are the authority and additional counts, completing the 12-byte header.
    return Word(uiId) + Word(uiFlags) + Word(uiQuestions) + Word(uiAnswers) + Word(0) + Word(0);
}

inline std::string Record(const std::string& EncodedName, uint16_t uiType, uint16_t uiClass,
                          const std::string& Data)
{
    // The name goes in as is, so it must already be in wire form. Word(0) and Word(300) together
    // form the 32-bit TTL of 300 seconds.
    return EncodedName + Word(uiType) + Word(uiClass) + Word(0) + Word(300) +
           Word(static_cast<uint16_t>(Data.size())) + Data;
}

inline std::string Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                       static_cast<char>(d)};
}

// A response to an A question for Name with the given answer records.
inline std::string DnsResponse(uint16_t uiId, const std::string& Name, uint16_t uiAnswers,
                               const std::string& Records, uint16_t uiFlags = 0x8180)
{
    // uiAnswers is written without being checked against Records.
    return Header(uiId, uiFlags, 1, uiAnswers) + EncodeName(Name) + Word(1) + Word(1) + Records;
}

} // namespace tvx::test
