// Helpers of the security tests: hexadecimal text to bytes, and running the openssl program over
// files in a test's own directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/HexText.h"
#include "tests/foundation/ShellCommand.h"

namespace tvx::test
{

// Hex digits to bytes; blanks and colons between them are skipped.
inline std::vector<uint8_t> FromHex(const std::string& sHex)
{
    std::vector<uint8_t> Bytes;
    int iHigh = -1;
    for (char ch : sHex)
    {
        int iDigit;
        if (ch >= '0' && ch <= '9')
            iDigit = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            iDigit = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            iDigit = ch - 'A' + 10;
        else
            continue;
        if (iHigh < 0)
        {
            iHigh = iDigit;
        }
        else
        {
            Bytes.push_back(static_cast<uint8_t>(iHigh * 16 + iDigit));
            iHigh = -1;
        }
    }
    return Bytes;
}

inline std::string ToHex(const std::vector<uint8_t>& Bytes)
{
    return ToHex(Bytes.data(), Bytes.size());
}

// Runs "openssl <arguments>" (bounded by timeout(1)); the test fails with its output when it fails.
inline bool RunOpenssl(const std::string& sArguments, int iSeconds = 120)
{
    int iExit = 0;
    const std::string sOutput =
        RunShell("timeout " + std::to_string(iSeconds) + " openssl " + sArguments, &iExit);
    EXPECT_EQ(iExit, 0) << "openssl " << sArguments << "\n" << sOutput;
    return iExit == 0;
}

} // namespace tvx::test
