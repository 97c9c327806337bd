// The multiprecision integers: arithmetic against OpenSSL's BIGNUM on random operands, the byte
// conversions' edge cases, and the fatal reports that stop an operation.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <random>
#include <string>
#include <vector>

#include "platform/statereport/StateReport.h"
#include "security/MultiPrecisionInt.h"
#include "tests/security/MpTestSupport.h"

namespace TVX_FILE_LOCAL
{

using namespace tvx;
using test::FromHex;
using test::MpHex;
using test::MpSetHex;
using test::SMp;
using test::StripLeadingZeros;
using test::ToHex;

// Gives the same operands as hex text to the integers under test and to BIGNUM, runs the matching
// operation on both, and compares the results as text in one common form. Random operands cover
// the arithmetic, fixed ones the conversions and the modular powers. The last test provokes fatal
// reports and checks the report counter, the report text and what is left in the output.
std::string BnHex(const BIGNUM* pNumber)
{
    char* szHex = BN_bn2hex(pNumber);
    // BN_bn2hex returns capital letters and may add a leading zero, which this evens out. The text
    // is copied here, before its buffer is freed.
    std::string sHex = StripLeadingZeros(szHex);
    OPENSSL_free(szHex);
    return sHex;
}

std::string RandomHex(std::mt19937& Random, bool bSigned)
{
    static const char s_szDigits[] = "0123456789abcdef";
    // Up to 89 hex digits are 356 bits, or 23 limbs of 16 bits. A count of 0 makes the operand
    // zero.
    const int nDigits = static_cast<int>(Random() % 90);
    std::string sHex = bSigned && Random() % 2 == 0 ? "-" : "";
    for (int i = 0; i < nDigits; ++i)
    {
        // Runs of f and 0 reach the carries and borrows.
        const uint32_t uiKind = Random() % 4;
        // A quarter of the digits are forced to f and a quarter to 0; the other half are drawn
        // from the full range.
        sHex += uiKind == 0 ? 'f' : uiKind == 1 ? '0' : s_szDigits[Random() % 16];
    }
    // A sign without digits would be no number, so it becomes 0 as well.
    return StripLeadingZeros(sHex.empty() || sHex == "-" ? "0" : sHex);
}

TEST(MultiPrecisionInt, ArithmeticAgreesWithBignum)
{
    // The seed is fixed, so a failing case comes back with the same operands on the next run.
    std::mt19937 Random(1215);
    BN_CTX* pContext = BN_CTX_new();
    BIGNUM* pA = BN_new();
    BIGNUM* pB = BN_new();
    BIGNUM* pR = BN_new();
    for (int iCase = 0; iCase < 400; ++iCase)
    {
        const bool bSigned = iCase % 2 == 0;
        const std::string sA = RandomHex(Random, bSigned);
        const std::string sB = RandomHex(Random, bSigned);
        BN_hex2bn(&pA, sA.c_str());
        BN_hex2bn(&pB, sB.c_str());
        SMp A, B, Out;
        MpSetHex(&A, sA);
        MpSetHex(&B, sB);
        // The later checks compare text, so reading and writing an operand must first agree.
        ASSERT_EQ(MpHex(&A), sA);

        ASSERT_TRUE(MpAdd(&Out, &A, &B));
        BN_add(pR, pA, pB);
        EXPECT_EQ(MpHex(&Out), BnHex(pR)) << sA << " + " << sB;
        ASSERT_TRUE(MpMul(&Out, &A, &B));
        BN_mul(pR, pA, pB, pContext);
        EXPECT_EQ(MpHex(&Out), BnHex(pR)) << sA << " * " << sB;
        // Shifts from 0 to 69 mix whole limbs and single bits: 69 is four limbs and 5 bits.
        const int k = static_cast<int>(Random() % 70);
        ASSERT_TRUE(MpShiftLeftBits(&Out, &A, k));
        BN_lshift(pR, pA, k);
        EXPECT_EQ(MpHex(&Out), BnHex(pR)) << sA << " << " << k;
        ASSERT_TRUE(MpNot(&Out, &A));
        // The complement of x is -x - 1, so 5 becomes -6. It is worked out on a copy because pA is
        // needed again below.
        BN_copy(pR, pA);
        BN_set_negative(pR, !BN_is_negative(pR));
        BN_sub_word(pR, 1);
        EXPECT_EQ(MpHex(&Out), BnHex(pR)) << "not " << sA;
        // BIGNUM counts 0 bits for zero, while MpSizeInBase gives at least one digit.
        EXPECT_EQ(MpSizeInBase(&A, 2), BN_is_zero(pA) ? 1 : BN_num_bits(pA)) << sA;
        // MpSub reports a fatal error for operands of different signs, so it is compared only in
        // the rounds without negative operands.
        if (!bSigned)
        {
            ASSERT_TRUE(MpSub(&Out, &A, &B));
            BN_sub(pR, pA, pB);
            EXPECT_EQ(MpHex(&Out), BnHex(pR)) << sA << " - " << sB;
        }
        // The output may be an operand.
        ASSERT_TRUE(MpAdd(&A, &A, &A));
        // This step closes the round because it overwrites A; pA still holds the old operand.
        BN_add(pR, pA, pA);
        EXPECT_EQ(MpHex(&A), BnHex(pR)) << sA << " doubled in place";
    }
    BN_free(pR);
    BN_free(pB);
    BN_free(pA);
    BN_CTX_free(pContext);
}

TEST(MultiPrecisionInt, BytesBothWays)
{
    SMp X;
    // The bytes are two's complement, so a single ff is -1.
    ASSERT_TRUE(MpImportSigned(&X, 1, FromHex("ff").data()));
    EXPECT_EQ(MpHex(&X), "-1");
    uint8_t abFour[4];
    // A wider output is filled with the sign: -1 gives four bytes of ff, and 0xff below gives
    // three zero bytes first.
    MpToBytes(4, abFour, &X);
    EXPECT_EQ(ToHex(abFour, 4), "ffffffff");
    ASSERT_TRUE(MpImportSigned(&X, 2, FromHex("00ff").data()));
    EXPECT_EQ(MpHex(&X), "ff");
    MpToBytes(4, abFour, &X);
    EXPECT_EQ(ToHex(abFour, 4), "000000ff");
    // No bytes at all mean zero, and the pointer may then be null. Zero still counts as one byte
    // and one binary digit.
    ASSERT_TRUE(MpImportSigned(&X, 0, nullptr));
    EXPECT_EQ(MpSign(&X), 0);
    EXPECT_EQ(MpByteLength(&X), 1);
    EXPECT_EQ(MpSizeInBase(&X, 2), 1);
    ASSERT_TRUE(MpSetUInt(&X, 0x10203));
    uint8_t abTwo[2];
    // A buffer that is too short receives the lowest bytes: 0x010203 loses its 01.
    MpToBytes(2, abTwo, &X);
    EXPECT_EQ(ToHex(abTwo, 2), "0203");
    EXPECT_EQ(MpByteLength(&X), 3);
    // 0xff7fff - 0x1000000 is -0x8001.
    ASSERT_TRUE(MpImportSigned(&X, 3, FromHex("ff7fff").data()));
    EXPECT_EQ(MpHex(&X), "-8001");

    // Any bytes come back as they went in, through both imports.
    std::mt19937 Random(99);
    for (int iCase = 0; iCase < 200; ++iCase)
    {
        // Lengths from 1 to 40 include odd ones, where the top limb is only half filled.
        std::vector<uint8_t> Bytes(1 + Random() % 40);
        for (uint8_t& b : Bytes)
        {
            // About a third of the bytes are 00 or ff, which makes runs at the sign end likely.
            b = static_cast<uint8_t>(Random() % 3 == 0 ? (Random() % 2 ? 0xFF : 0x00) : Random());
        }
        SMp Signed, Unsigned;
        ASSERT_TRUE(MpImportSigned(&Signed, Bytes.size(), Bytes.data()));
        std::vector<uint8_t> Back(Bytes.size());
        MpToBytes(Back.size(), Back.data(), &Signed);
        EXPECT_EQ(ToHex(Back), ToHex(Bytes));
        // A plain integer is used because MpInitImportUnsigned does the initialising itself, so it
        // has to be freed by hand below.
        MultiPrecisionInt Imported;
        ASSERT_TRUE(MpInitImportUnsigned(&Imported, Bytes.size(), Bytes.data()));
        ASSERT_TRUE(MpFromBytes(&Unsigned, Bytes.data(), Bytes.size()));
        EXPECT_EQ(MpHex(&Imported), MpHex(&Unsigned));
        EXPECT_EQ(MpSign(&Unsigned) >= 0, true);
        MpToBytes(Back.size(), Back.data(), &Unsigned);
        EXPECT_EQ(ToHex(Back), ToHex(Bytes));
        MpFree(&Imported);
    }
}

TEST(MultiPrecisionInt, ModularExponentiation)
{
    SMp Base, Exponent, Modulus, Out;
    MpSetHex(&Base, "123456789abcdef0123456789");
    MpSetHex(&Exponent, "10001");
    MpSetHex(&Modulus, "f123456789abcdef0123456789abcdef1");
    ASSERT_TRUE(MpModExp(&Out, &Base, &Exponent, &Modulus));
    BN_CTX* pContext = BN_CTX_new();
    // With a null pointer BN_hex2bn creates the number itself, and it is freed at the end like the
    // others.
    BIGNUM* pB = nullptr;
    BIGNUM* pE = nullptr;
    BIGNUM* pM = nullptr;
    BN_hex2bn(&pB, "123456789abcdef0123456789");
    BN_hex2bn(&pE, "10001");
    BN_hex2bn(&pM, "f123456789abcdef0123456789abcdef1");
    BIGNUM* pR = BN_new();
    BN_mod_exp(pR, pB, pE, pM, pContext);
    EXPECT_EQ(MpHex(&Out), BnHex(pR));
    // The modulus has 33 hex digits, which need 17 bytes.
    std::vector<uint8_t> Secret(17);
    ASSERT_TRUE(MpModExpSecret(Secret.size(), Secret.data(), &Base, &Exponent, &Modulus));
    std::vector<uint8_t> Expected(17);
    // MpModExpSecret fills the whole output, so the expected value is padded to the same 17 bytes.
    BN_bn2binpad(pR, Expected.data(), 17);
    EXPECT_EQ(ToHex(Secret), ToHex(Expected));
    // Too short an output is refused and left alone; an even or zero modulus is refused.
    std::vector<uint8_t> Short(4, 0xAA);
    // Four bytes cannot hold a remainder of a 17-byte modulus.
    EXPECT_FALSE(MpModExpSecret(Short.size(), Short.data(), &Base, &Exponent, &Modulus));
    EXPECT_EQ(ToHex(Short), "aaaaaaaa");
    SMp Even, Zero;
    MpSetHex(&Even, "1000");
    EXPECT_FALSE(MpModExpSecret(Secret.size(), Secret.data(), &Base, &Exponent, &Even));
    EXPECT_FALSE(MpModExp(&Out, &Base, &Exponent, &Zero));
    // Out held the earlier result; the refused call must set it to 0.
    EXPECT_EQ(MpSign(&Out), 0);
    BN_free(pR);
    BN_free(pM);
    BN_free(pE);
    BN_free(pB);
    BN_CTX_free(pContext);
}

// Each report stops its operation: the output is 0 and nothing is written past the storage.
TEST(MultiPrecisionInt, FatalReportsGoNoFurther)
{
    struct SCase
    {
        const char* szText;
        bool (*pfnRun)(MultiPrecisionInt* pOut);
        // The output afterwards: 0 from a stopped operation, unchanged when nothing was started.
        const char* szAfter;
    };
    // MpSub takes two operands that are not negative; different signs and two negative ones have
    // separate reports. A 1 shifted by 16 x MP_MAX_LIMBS bits would need one limb more than the
    // maximum. MpGrow and MpSizeInBase refuse before they touch the number, so 77 stays.
    const SCase aCases[] = {
        {"Mismatch signs",
         [](MultiPrecisionInt* pOut)
         {
             SMp A, B;
             MpSetHex(&A, "5");
             MpSetHex(&B, "-3");
             return MpSub(pOut, &A, &B);
         },
         "0"},
        {"May not be negative",
         [](MultiPrecisionInt* pOut)
         {
             SMp A, B;
             MpSetHex(&A, "-5");
             MpSetHex(&B, "-3");
             return MpSub(pOut, &A, &B);
         },
         "0"},
        {"Out of memory",
         [](MultiPrecisionInt* pOut)
         {
             SMp A;
             MpSetHex(&A, "1");
             return MpShiftLeftBits(pOut, &A, 16 * MP_MAX_LIMBS);
         },
         "0"},
        {"Out of memory", [](MultiPrecisionInt* pOut) { return MpGrow(pOut, MP_MAX_LIMBS + 1); }, "77"},
        {"Invalid base", [](MultiPrecisionInt* pOut) { return MpSizeInBase(pOut, 10) != 0; }, "77"},
    };
    for (const SCase& Case : aCases)
    {
        SMp Out;
        // Starting from 77 tells an output set to 0 from one that was left alone.
        MpSetHex(&Out, "77");
        const int iErrors = GetFatalProgramErrorCount();
        EXPECT_FALSE(Case.pfnRun(&Out)) << Case.szText;
        // Exactly one report: the operation must not go on and fail a second time.
        EXPECT_EQ(GetFatalProgramErrorCount(), iErrors + 1) << Case.szText;
        EXPECT_NE(GetLastFatalReportText().find(Case.szText), std::string::npos) << Case.szText;
        EXPECT_EQ(MpHex(&Out), Case.szAfter) << Case.szText;
        // The integer is still whole.
        ASSERT_TRUE(MpAddUInt(&Out, &Out, 1));
    }
}

} // namespace TVX_FILE_LOCAL
