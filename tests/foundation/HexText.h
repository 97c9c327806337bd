// The tests' one way to write bytes as lower-case hexadecimal text, two digits a byte, so that
// digests, encodings and packet bytes compare as readable text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tvx::test
{

inline std::string ToHex(const uint8_t* pBytes, size_t uLength)
{
    static const char s_szDigits[] = "0123456789abcdef";
    std::string sHex;
    sHex.reserve(2 * uLength);
    for (size_t i = 0; i < uLength; ++i)
    {
        sHex += s_szDigits[pBytes[i] >> 4];
        sHex += s_szDigits[pBytes[i] & 15];
    }
    return sHex;
}

inline std::string ToHex(const std::string& sBytes)
{
    return ToHex(reinterpret_cast<const uint8_t*>(sBytes.data()), sBytes.size());
}

} // namespace tvx::test
