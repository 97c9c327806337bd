// Helpers of the integer tests: an integer that frees itself, and integers as signed hexadecimal
// text ("-1f", "0") for comparing with OpenSSL's BIGNUM and the openssl program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "security/MultiPrecisionInt.h"
#include "tests/security/OpensslTool.h"

namespace tvx::test
{

// Lets tests hold integers without freeing them by hand and compare them as text. Text goes in
// through MpSetHex and comes out through MpHex, and both it and foreign hex text pass through
// StripLeadingZeros, so equal numbers give equal strings.
struct SMp
{
    MultiPrecisionInt m_X;
    SMp() { MpInit(&m_X); }
    ~SMp() { MpFree(&m_X); }
    // A copy would share the storage and free it a second time.
    SMp(const SMp&) = delete;
    SMp& operator=(const SMp&) = delete;
    // Lets &X be passed straight to functions that take a MultiPrecisionInt pointer.
    MultiPrecisionInt* operator&() { return &m_X; }
};

inline std::string StripLeadingZeros(const std::string& sHex)
{
    const bool bNegative = !sHex.empty() && sHex[0] == '-';
    std::string sDigits = bNegative ? sHex.substr(1) : sHex;
    const size_t uFirst = sDigits.find_first_not_of('0');
    sDigits = uFirst == std::string::npos ? "0" : sDigits.substr(uFirst);
    for (char& ch : sDigits)
    {
        if (ch >= 'A' && ch <= 'F')
            ch = static_cast<char>(ch - 'A' + 'a');
    }
    // A negative zero becomes plain 0.
    return bNegative && sDigits != "0" ? "-" + sDigits : sDigits;
}

inline std::string MpHex(const MultiPrecisionInt* x)
{
    std::string sHex;
    // Zero yields no digits here; StripLeadingZeros turns that into 0.
    for (int i = MpLimbCount(x) - 1; i >= 0; --i)
    {
        const uint8_t abLimb[2] = {static_cast<uint8_t>(MpGetLimb(x, i) >> 8),
                                   static_cast<uint8_t>(MpGetLimb(x, i))};
        sHex += ToHex(abLimb, 2);
    }
    return StripLeadingZeros((MpSign(x) < 0 ? "-" : "") + sHex);
}

// Signed hexadecimal text into x.
inline void MpSetHex(MultiPrecisionInt* x, const std::string& sHex)
{
    const bool bNegative = !sHex.empty() && sHex[0] == '-';
    std::string sDigits = bNegative ? sHex.substr(1) : sHex;
    if (sDigits.size() % 2 != 0)
        sDigits = "0" + sDigits;
    const std::vector<uint8_t> Bytes = FromHex(sDigits);
    MpFromBytes(x, Bytes.data(), Bytes.size());
    // The sign of m_iSize is the sign of the number.
    if (bNegative)
        x->m_iSize = -x->m_iSize;
}

} // namespace tvx::test
