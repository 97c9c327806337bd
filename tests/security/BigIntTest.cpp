// Decimal big integers: the four operations and the remainder against Python's int on random
// tables (all sign combinations, 1 to 400 digits, long quotients), the edge cases of parsing,
// signs and truncating division, the inline storage limit, and the error reports, after which
// values are 0 and nothing outside the digits is touched.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/statereport/StateReport.h"
#include "security/BigInt.h"
#include "tests/security/DecimalOracle.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Drives BigInt through decimal text: operands are built as strings, computed, printed with
// ToString and compared as strings, so parsing and printing are exercised along with the
// arithmetic. The random test sends its pairs to Python in one batch and matches pair and answer
// by index; the other tests carry their expected values in tables or literals. The count of fatal
// program errors is shared by the whole process, so a test that uses it reads it before the
// operations and compares it afterwards.
std::string RandomNumber(std::mt19937& Random, int iDigits)
{
    // iDigits must be at least 1, since the first character is overwritten below.
    std::string Text(static_cast<size_t>(iDigits), '0');
    for (char& c : Text)
        c = static_cast<char>('0' + Random() % 10);
    // A first digit of 1 to 9 gives the number exactly iDigits digits and keeps it from being
    // zero. With a leading zero it would also fail the text comparison, because ToString drops
    // such zeros.
    Text[0] = static_cast<char>('1' + Random() % 9);
    return (Random() % 2 != 0 ? "-" : "") + Text;
}

TEST(BigIntTest, TheOperationsMatchPythonsIntWithTruncatingDivision)
{
    // The fixed seed repeats the same sequence of draws on each run, so a failing pair can be
    // reproduced.
    std::mt19937 Random(20261215);
    std::vector<std::pair<std::string, std::string>> Pairs;
    // Both arguments draw from the same generator and C++ leaves their order open, so another
    // compiler may build other pairs from the same seed.
    for (int i = 0; i < 300; ++i)
        Pairs.emplace_back(RandomNumber(Random, 1 + static_cast<int>(Random() % 400)),
                           RandomNumber(Random, 1 + static_cast<int>(Random() % 400)));
    // Quotients of more than 9 digits: dividends 10 to 60 digits longer than their divisors.
    for (int i = 0; i < 100; ++i)
    {
        // The divisor's length is drawn first because the dividend's length builds on it. With a
        // divisor of 1 digit the dividend has at least 11, and even 10000000000 / 9 = 1111111111
        // has 10 digits.
        const int iDivisor = 1 + static_cast<int>(Random() % 60);
        Pairs.emplace_back(RandomNumber(Random, iDivisor + 10 + static_cast<int>(Random() % 50)),
                           RandomNumber(Random, iDivisor));
    }
    // Near-equal magnitudes, zeros and every sign combination of small values.
    for (const char* a : {"0", "7", "-7", "999999999", "1000000000", "-1000000000000000000000"})
        for (const char* b : {"0", "2", "-2", "7", "-7", "999999999", "1000000000000000000000"})
            Pairs.emplace_back(a, b);
    // All requests go out together, so Python is started once and not once per pair.
    std::vector<std::string> Requests;
    for (const auto& [a, b] : Pairs)
        Requests.push_back("arith " + a + " " + b);
    const std::vector<std::string> Answers = test::AskDecimalOracle(Requests);
    // The oracle returns an empty list when it fails. Stopping here keeps the loop below from
    // indexing answers that do not exist.
    ASSERT_EQ(Pairs.size(), Answers.size()) << "python3 did not answer";

    const int iReports = GetFatalProgramErrorCount();
    int iDivisions = 0;
    for (size_t i = 0; i < Pairs.size(); ++i)
    {
        const BigInt A(Pairs[i].first);
        const BigInt B(Pairs[i].second);
        // An answer line holds five numbers separated by blanks, in the order read here. A field
        // that is absent leaves its string empty, which no ToString result matches.
        std::istringstream Expected(Answers[i]);
        std::string Sum, Difference, Product, Quotient, Remainder;
        Expected >> Sum >> Difference >> Product >> Quotient >> Remainder;
        SCOPED_TRACE(Pairs[i].first + " and " + Pairs[i].second);
        EXPECT_EQ(Sum, (A + B).ToString());
        EXPECT_EQ(Difference, (A - B).ToString());
        EXPECT_EQ(Product, (A * B).ToString());
        // A is const, so += works on a copy and must agree with the sum of operator+.
        BigInt Accumulated = A;
        Accumulated += B;
        EXPECT_EQ(Sum, Accumulated.ToString());
        // Dividing by zero would raise an error report and upset the count checked after the loop.
        // For such pairs the last two fields of the answer are not compared.
        if (!B.IsZero())
        {
            ++iDivisions;
            EXPECT_EQ(Quotient, (A / B).ToString());
            EXPECT_EQ(Remainder, (A % B).ToString());
        }
        // The two operators must be exact opposites, also for equal operands such as 7 and 7.
        EXPECT_EQ(A >= B, !(B > A));
    }
    // The 400 random pairs have nonzero divisors, and the table adds 6 dividends times 6 nonzero
    // divisors, so 436 divisions are expected. The bound shows that the zero check did not skip
    // them.
    EXPECT_GT(iDivisions, 400);
    EXPECT_EQ(iReports, GetFatalProgramErrorCount());
}

TEST(BigIntTest, TextSignsAndSmallCasesFollowTheRules)
{
    const BigInt Parsed("000123");
    EXPECT_EQ("123", Parsed.ToString());
    EXPECT_EQ(3u, Parsed.GetLength());
    // A sign without digits reads as zero, unlike the empty string, which is reported as an error.
    // Zero does not keep a minus sign.
    for (const char* szZero : {"-0", "+0", "+000", "0", "-"})
    {
        const BigInt Zero(szZero);
        EXPECT_TRUE(Zero.IsZero()) << szZero;
        EXPECT_FALSE(Zero.IsNegative()) << szZero;
        EXPECT_EQ("0", Zero.ToString()) << szZero;
    }
    EXPECT_EQ("-5", BigInt("-5").ToString());
    EXPECT_EQ("5", BigInt("+5").ToString());
    const BigInt Largest(4294967295u);
    EXPECT_EQ(10u, Largest.GetLength());
    EXPECT_EQ(17u, Largest.GetCapacity());
    EXPECT_EQ("0", BigInt(0u).ToString());
    // Zero counts as one digit, not as an empty number.
    EXPECT_EQ(1u, BigInt(0u).GetLength());
    EXPECT_EQ(10u, BigInt().GetCapacity());

    struct SCase
    {
        const char* m_szResult;
        // Computed while the table is built, so all the operations have run before the first
        // comparison.
        BigInt m_Value;
    };
    const BigInt Five(5u);
    // Division truncates toward zero and the remainder takes the sign of the dividend: -7 / 2 is
    // -3 with remainder -1, since -3 * 2 - 1 = -7. Rounding down would give -4 and 1.
    const SCase Cases[] = {
        {"0", Five - Five},
        {"4", BigInt("-3") - BigInt("-7")},
        {"-4", BigInt("3") - BigInt("7")},
        {"999", BigInt("1000") - BigInt("1")},
        {"0", BigInt("0") * BigInt("-5")},
        {"-20", BigInt("-4") * Five},
        {"-3", BigInt("-7") / BigInt("2")},
        {"-1", BigInt("-7") % BigInt("2")},
        {"-3", BigInt("7") / BigInt("-2")},
        {"1", BigInt("7") % BigInt("-2")},
        {"1", Five / Five},
        {"-1", BigInt("-5") / Five},
        {"0", BigInt("3") / Five},
        {"3", BigInt("3") % Five},
        {"-3", BigInt("-3") % Five},
        {"0", -BigInt("0")},
        {"7", BigInt("-7").Abs()},
    };
    for (const SCase& Case : Cases)
    {
        EXPECT_EQ(Case.m_szResult, Case.m_Value.ToString());
        // The sign flag is checked apart from the text, so a negative zero from 0 * -5 would be
        // noticed even if it printed as "0".
        EXPECT_EQ(Case.m_szResult[0] == '-', Case.m_Value.IsNegative()) << Case.m_szResult;
    }
    // Two decrements lead from 1 through 0 to -1, so the sign has to change on the way.
    BigInt Counter("1");
    --Counter;
    --Counter;
    EXPECT_EQ("-1", Counter.ToString());
    BigInt Shifted("12");
    // The shift counts decimal places: 12 shifted by 30 is 12 followed by 30 zeros.
    Shifted.ShiftLeft(30);
    EXPECT_EQ("12" + std::string(30, '0'), Shifted.ToString());
    BigInt Zero;
    // Zero stays a single digit; appending five zeros would break the rule of no leading zeros.
    Zero.ShiftLeft(5);
    EXPECT_EQ("0", Zero.ToString());
}

TEST(BigIntTest, ValuesUpTo319DigitsStayInlineAnd320GoToTheHeap)
{
    const std::string Digits319 = "1" + std::string(318, '7');
    const BigInt Inline(Digits319);
    EXPECT_EQ(511u, Inline.GetCapacity());
    EXPECT_TRUE(Inline.IsInline());
    // The appended digit makes 320, the first length that no longer fits inline.
    const BigInt Heap(Digits319 + "3");
    EXPECT_EQ(513u, Heap.GetCapacity());
    EXPECT_FALSE(Heap.IsInline());
    // Copies own their digits; a value that grows past its block moves without losing digits.
    BigInt Copy = Heap;
    EXPECT_EQ(Heap, Copy);
    // A short value replaces a longer one held on the heap; none of the old digits may remain.
    Copy = Inline;
    EXPECT_EQ(Digits319, Copy.ToString());
    BigInt Grown(std::string(100, '9'));
    // Each round squares a value just below a power of ten, so the length doubles: 100, 200, 400,
    // 800. The second round passes the inline limit.
    for (int i = 0; i < 3; ++i)
        Grown = Grown * Grown + BigInt(1u);
    EXPECT_EQ(800u, Grown.GetLength());
    EXPECT_FALSE(Grown.IsInline());
    Grown = BigInt("42");
    EXPECT_EQ("42", Grown.ToString());
    const BigInt& Same = Grown; // self-assignment, past the compiler's notice
    // Assignment must not release or clear the digits before it has read them, since source and
    // target are one object.
    Grown = Same;
    EXPECT_EQ("42", Grown.ToString());
    EXPECT_TRUE(Grown.Reserve(2000));
    EXPECT_EQ(2000u, Grown.GetCapacity());
    EXPECT_EQ("42", Grown.ToString());
}

TEST(BigIntTest, ErrorsAreReportedAndLeaveZeroWithoutStrayAccess)
{
    struct SCase
    {
        const char* m_szReport;
        // A function instead of a value, so that the error is raised inside the loop, after the
        // count has been read.
        std::string (*m_pfnRun)();
    };
    const SCase Cases[] = {
        {"Error BIGINT03: Input string empty.", [] { return BigInt("").ToString(); }},
        {"Error BIGINT03: Input string empty.", [] { return BigInt(std::string()).ToString(); }},
        {"Error BIGINT04: Input string contains characters other than digits.",
         [] { return BigInt("12a4").ToString(); }},
        {"Error BIGINT04: Input string contains characters other than digits.",
         []
         {
             // The explicit length 4 carries the zero byte into the string, where it counts as a
             // character that is not a digit. The literal is split because "\03" would be read as
             // one octal escape.
             return BigInt(std::string("12\0"
                                       "3",
                                       4))
                 .ToString();
         }},
        {"Error BIGINT11: Attempt to divide by zero.",
         [] { return (BigInt("123") / BigInt("-0")).ToString(); }},
        {"Error BIGINT12: Attempt to divide by zero.", [] { return (BigInt("-123") % BigInt()).ToString(); }},
        {"Error BIGINT15: Index out of range.", [] { return std::to_string(BigInt("987").DigitAt(3)); }},
        {"Error BIGINT15: Index out of range.",
         [] { return std::to_string(BigInt("987").DigitAt(4000000000u)); }},
    };
    for (const SCase& Case : Cases)
    {
        // Read anew for each case, so exactly one report per error is required, with no second one
        // following from the first.
        const int iReports = GetFatalProgramErrorCount();
        EXPECT_EQ("0", Case.m_pfnRun()) << Case.m_szReport;
        EXPECT_EQ(iReports + 1, GetFatalProgramErrorCount()) << Case.m_szReport;
        EXPECT_EQ(Case.m_szReport, GetLastFatalReportText());
    }
    // Index 0 is the last digit, so 987 has the valid indexes 0 to 2, and 3 in the table above is
    // the first one outside.
    EXPECT_EQ(7, BigInt("987").DigitAt(0));
    EXPECT_EQ(9, BigInt("987").DigitAt(2));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
