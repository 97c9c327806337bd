// Decimal big integers as the secure packet session takes them from its peer (key requests and
// confirmations carry them as text), and the RSA text encoding over them. Arithmetic on numbers
// read from text must agree with OpenSSL's: text back, comparisons, sums, differences, products,
// quotients and remainders (truncating toward zero), powers and squares modulo a number, and the
// extended greatest common divisor. Bytes turned into a number and back, and encrypted and
// decrypted under a fixed key, come back unchanged; cipher text that passes the session's checks
// decrypts without a fault report.
//
// Input: a mode byte, then (modes 0 and 2) up to three numbers separated by blanks, each an
// optional sign and digits, or (mode 1) bytes to encode and encrypt.
#include <openssl/bn.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "platform/statereport/StateReport.h"
#include "security/BigInt.h"
#include "security/DecimalRsa.h"

namespace
{

using tvx::BigInt;

constexpr size_t MAX_DIGITS = 400;

struct SBignum
{
    BIGNUM* m_p = BN_new();
    SBignum() = default;
    SBignum(const SBignum&) = delete;
    SBignum& operator=(const SBignum&) = delete;
    ~SBignum() { BN_free(m_p); }
};

std::string Normalised(const std::string& Text)
{
    bool bNegative = false;
    size_t uStart = 0;
    if (!Text.empty() && (Text[0] == '-' || Text[0] == '+'))
    {
        bNegative = Text[0] == '-';
        uStart = 1;
    }
    while (uStart + 1 < Text.size() && Text[uStart] == '0')
    {
        ++uStart;
    }
    const std::string Digits = Text.substr(uStart);
    if (Digits == "0")
    {
        return Digits;
    }
    return bNegative ? "-" + Digits : Digits;
}

// Whether the text is an optional sign and decimal digits, as the session's checks let through.
bool IsNumberText(const std::string& Text)
{
    const size_t uStart = !Text.empty() && (Text[0] == '-' || Text[0] == '+') ? 1 : 0;
    return tvx::IsDecimalText(Text.data() + uStart, Text.size() - uStart, MAX_DIGITS);
}

std::string BignumText(const BIGNUM* p)
{
    char* sz = BN_bn2dec(p);
    TVX_FUZZ_CHECK(sz != nullptr);
    std::string Text = std::string(sz) == "-0" ? "0" : sz;
    OPENSSL_free(sz);
    return Text;
}

void SetBignum(SBignum& Number, const BigInt& Value)
{
    BIGNUM* p = Number.m_p;
    TVX_FUZZ_CHECK(BN_dec2bn(&p, Value.ToString().c_str()) > 0);
}

void CheckSame(const BigInt& Value, const SBignum& Expected)
{
    TVX_FUZZ_CHECK(Value.ToString() == BignumText(Expected.m_p));
    TVX_FUZZ_CHECK(Value.GetLength() >= 1 && Value.GetLength() <= Value.GetCapacity());
}

void CheckArithmetic(const std::vector<std::string>& Texts)
{
    std::vector<BigInt> Values;
    for (const std::string& Text : Texts)
    {
        Values.emplace_back(Text);
        TVX_FUZZ_CHECK(Values.back().ToString() == Normalised(Text));
    }
    const BigInt& a = Values[0];
    const BigInt& b = Values.size() > 1 ? Values[1] : Values[0];
    SBignum A, B, R, Q;
    BN_CTX* pContext = BN_CTX_new();
    SetBignum(A, a);
    SetBignum(B, b);
    TVX_FUZZ_CHECK((a == b) == (BN_cmp(A.m_p, B.m_p) == 0));
    TVX_FUZZ_CHECK((a < b) == (BN_cmp(A.m_p, B.m_p) < 0));
    TVX_FUZZ_CHECK((a > b) == (BN_cmp(A.m_p, B.m_p) > 0));
    TVX_FUZZ_CHECK((a >= b) == (BN_cmp(A.m_p, B.m_p) >= 0));
    uint64_t uiMagnitude = 0;
    TVX_FUZZ_CHECK(a.GetMagnitude(uiMagnitude) == (a.GetLength() <= 19));
    if (a.GetLength() <= 19)
    {
        TVX_FUZZ_CHECK(std::to_string(uiMagnitude) == a.Abs().ToString());
        TVX_FUZZ_CHECK(BigInt::FromUint64(uiMagnitude) == a.Abs());
    }

    TVX_FUZZ_CHECK(BN_add(R.m_p, A.m_p, B.m_p));
    CheckSame(a + b, R);
    BigInt Sum = a;
    Sum += b;
    CheckSame(Sum, R);
    TVX_FUZZ_CHECK(BN_sub(R.m_p, A.m_p, B.m_p));
    CheckSame(a - b, R);
    TVX_FUZZ_CHECK(BN_mul(R.m_p, A.m_p, B.m_p, pContext));
    CheckSame(a * b, R);
    TVX_FUZZ_CHECK((-a + a).IsZero() && (-a).IsNegative() == (!a.IsNegative() && !a.IsZero()));
    BigInt Less = a;
    --Less;
    TVX_FUZZ_CHECK(Less + BigInt(1u) == a);
    BigInt Shifted = a;
    Shifted.ShiftLeft(b.GetLength() % 40);
    TVX_FUZZ_CHECK(Shifted.ToString() ==
                   (a.IsZero() ? "0" : a.ToString() + std::string(b.GetLength() % 40, '0')));
    if (!b.IsZero())
    {
        TVX_FUZZ_CHECK(BN_div(Q.m_p, R.m_p, A.m_p, B.m_p, pContext));
        CheckSame(a / b, Q);
        CheckSame(a % b, R);
    }

    // Powers and squares modulo the third number (or b), as the key arithmetic uses them.
    const BigInt& m = Values.size() > 2 ? Values[2] : b;
    if (!a.IsNegative() && !b.IsNegative() && !m.IsNegative() && !m.IsZero() && b.GetLength() <= 100)
    {
        SBignum M;
        SetBignum(M, m);
        TVX_FUZZ_CHECK(BN_mod_exp(R.m_p, A.m_p, B.m_p, M.m_p, pContext));
        CheckSame(tvx::ModPow(a, b, m), R);
        TVX_FUZZ_CHECK(BN_mod_sqr(R.m_p, A.m_p, M.m_p, pContext));
        CheckSame(tvx::ModSquare(a, m), R);
    }
    if (!a.IsNegative() && !b.IsNegative())
    {
        BigInt G, X, Y;
        tvx::ExtendedGcd(a, b, G, X, Y);
        TVX_FUZZ_CHECK(BN_gcd(R.m_p, A.m_p, B.m_p, pContext));
        CheckSame(G, R);
        TVX_FUZZ_CHECK(a * X + b * Y == G);
    }
    const int iBits = tvx::GetBitCount(a.Abs());
    TVX_FUZZ_CHECK(iBits == BN_num_bits(A.m_p));
    BN_CTX_free(pContext);
}

const tvx::DecimalRsaKeyPair& FixedKeys()
{
    static const BigInt Modulus(
        "28231429996342892130886829993299211833485538128089915783216159358676009759166"
        "880520589709375103761317355054930328157");
    static const tvx::DecimalRsaKeyPair Pair{
        {Modulus, BigInt("3007211389054575735320825795859160440813014658470721914072320806849862434460535194"
                         "233894030601687168795210596922061")},
        {Modulus, BigInt(tvx::RSA_PUBLIC_EXPONENT)}};
    return Pair;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize < 1 || uSize > 4096)
    {
        return 0;
    }
    const int iMode = pData[0] % 3;
    const std::string Text(reinterpret_cast<const char*>(pData + 1), uSize - 1);
    if (iMode == 1)
    {
        const BigInt Encoded = tvx::BytesToBigInt(Text);
        TVX_FUZZ_CHECK(Encoded.GetLength() == 3 * Text.size() + 1);
        TVX_FUZZ_CHECK(tvx::BigIntToBytes(Encoded) == Text);
        if (Text.size() <= 512)
        {
            const std::string Cipher = tvx::RsaEncryptText(Text, FixedKeys().m_PublicKey);
            TVX_FUZZ_CHECK(tvx::RsaDecryptText(Cipher, FixedKeys().m_PrivateKey) == Text);
        }
        return 0;
    }
    if (iMode == 2)
    {
        // Cipher text from a peer, checked as the session checks it: every chunk digits below the
        // modulus, each followed by a blank.
        const BigInt& Modulus = FixedKeys().m_PrivateKey.m_Modulus;
        bool bValid = Text.find(' ') != std::string::npos && Text.size() <= 2048;
        for (size_t uStart = 0, uBlank = Text.find(' '); bValid && uBlank != std::string::npos;
             uStart = uBlank + 1, uBlank = Text.find(' ', uStart))
        {
            const std::string Chunk = Text.substr(uStart, uBlank - uStart);
            bValid = tvx::IsDecimalText(Chunk.data(), Chunk.size(), Modulus.GetLength()) &&
                     BigInt(Chunk) < Modulus;
        }
        if (bValid)
        {
            const int iReports = tvx::GetFatalProgramErrorCount();
            const std::string Plain = tvx::RsaDecryptText(Text, FixedKeys().m_PrivateKey);
            TVX_FUZZ_CHECK(tvx::GetFatalProgramErrorCount() == iReports);
            // Each chunk gives at most a third of the modulus's digits in bytes.
            const size_t uChunks = size_t(std::count(Text.begin(), Text.end(), ' '));
            TVX_FUZZ_CHECK(Plain.size() <= uChunks * (Modulus.GetLength() / 3));
        }
        return 0;
    }
    std::vector<std::string> Texts;
    size_t uStart = 0;
    while (Texts.size() < 3 && uStart <= Text.size())
    {
        size_t uBlank = Text.find(' ', uStart);
        if (uBlank == std::string::npos)
        {
            uBlank = Text.size();
        }
        Texts.push_back(Text.substr(uStart, uBlank - uStart));
        uStart = uBlank + 1;
    }
    for (const std::string& Number : Texts)
    {
        // Callers check text from outside first; anything else is a program fault.
        if (!IsNumberText(Number))
        {
            return 0;
        }
    }
    CheckArithmetic(Texts);
    return 0;
}
