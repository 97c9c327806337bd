/*
 * Makes RSA key pairs and turns byte strings into encrypted decimal text and back. Numbers live as
 * BigInt; the large operations convert them to OpenSSL's BIGNUM through decimal text, compute
 * there and convert back. Encryption cuts the bytes into chunks sized from the modulus, encodes
 * each chunk as a number and raises it to the key's exponent; decryption splits the text at the
 * blanks and runs the same steps backwards. Key generation draws two primes and takes the private
 * exponent from the extended Euclidean algorithm. The only shared state is the process-wide key
 * pair, built on first use.
 */
#include "security/DecimalRsa.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "platform/statereport/StateReport.h"
#include "security/OpenSslThreadStateRelease.h"

namespace tvx
{

namespace
{

// Attempts at a key pair before giving up (each needs two primes whose totient is prime to e).
constexpr int MAX_KEY_ATTEMPTS = 64;

// The caller owns the result and must free it; null means that the conversion failed.
BIGNUM* ToBignum(const BigInt& Value)
{
    // Has to start as null: BN_dec2bn then allocates the number itself instead of writing into an
    // existing one.
    BIGNUM* pBignum = nullptr;
    const std::string Text = Value.ToString();
    if (BN_dec2bn(&pBignum, Text.c_str()) == 0)
    {
        BN_free(pBignum);
        return nullptr;
    }
    return pBignum;
}

// Gives 0 for a null input or a failed conversion, so callers cannot tell a failure from a real
// zero.
BigInt FromBignum(const BIGNUM* pBignum)
{
    char* szText = pBignum != nullptr ? BN_bn2dec(pBignum) : nullptr;
    if (szText == nullptr)
    {
        return BigInt();
    }
    BigInt Value(szText);
    // The text was allocated by OpenSSL and must go back through its own deallocator.
    OPENSSL_free(szText);
    return Value;
}

// Chunk size in bytes for a modulus, or 0 when none fits (reported below 8 digits).
uint32_t ChunkBytes(const DecimalRsaKey& Key)
{
    const uint32_t uiDigits = Key.m_Modulus.GetLength();
    if (uiDigits < RSA_MIN_MODULUS_DIGITS)
    {
        FatalProgramError("Error RSA01: Keys must be at least 8 digits long.");
    }
    // A chunk of k bytes becomes a number of 3k + 1 digits, which must stay below the modulus.
    // With k = (digits - 2) / 3 it has at least one digit less: a modulus of 309 digits gives 102
    // bytes, encoded in 307 digits.
    return uiDigits < RSA_MIN_CHUNK_MODULUS_DIGITS ? 0 : (uiDigits - 2) / 3;
}

} // namespace

BigInt RandomPrime(int iBits)
{
    const SOpenSslThreadStateRelease Release;
    BIGNUM* pPrime = BN_new();
    if (pPrime == nullptr || BN_generate_prime_ex(pPrime, iBits, 0, nullptr, nullptr, nullptr) != 1)
    {
        FatalProgramError("BN couldnt generate a prime");
        BN_free(pPrime);
        return BigInt();
    }
    BigInt Prime = FromBignum(pPrime);
    BN_clear_free(pPrime);
    return Prime;
}

BigInt ModPow(BigInt Base, BigInt Exponent, BigInt Modulus)
{
    if (Modulus.IsZero() || Exponent.IsNegative())
    {
        return BigInt();
    }
    BIGNUM* pBase = ToBignum(Base);
    BIGNUM* pExponent = ToBignum(Exponent);
    BIGNUM* pModulus = ToBignum(Modulus);
    BIGNUM* pResult = BN_new();
    BN_CTX* pContext = BN_CTX_new();
    BigInt Result;
    // The conversions and allocations above are checked together here, so one cleanup path serves
    // success and failure; the OpenSSL free functions accept null. On failure Result keeps its
    // default value.
    if (pBase != nullptr && pExponent != nullptr && pModulus != nullptr && pResult != nullptr &&
        pContext != nullptr && BN_mod_exp(pResult, pBase, pExponent, pModulus, pContext) == 1)
    {
        Result = FromBignum(pResult);
    }
    BN_CTX_free(pContext);
    BN_clear_free(pResult);
    BN_clear_free(pModulus);
    BN_clear_free(pExponent);
    BN_clear_free(pBase);
    return Result;
}

BigInt ModSquare(const BigInt& A, const BigInt& M)
{
    if (M.IsZero())
    {
        return BigInt();
    }
    // The key stream's values are small: square them natively, with the same truncated remainder.
    uint64_t ui64A;
    uint64_t ui64M;
    // Two factors of at most 2^32 - 1 have a product below 2^64, so the square cannot overflow.
    // The zero test above keeps the remainder defined.
    if (A.GetMagnitude(ui64A) && M.GetMagnitude(ui64M) && ui64A <= UINT32_MAX && ui64M <= UINT32_MAX)
    {
        return BigInt::FromUint64((ui64A * ui64A) % ui64M);
    }
    BIGNUM* pA = ToBignum(A);
    BIGNUM* pM = ToBignum(M);
    BIGNUM* pSquare = BN_new();
    BIGNUM* pRemainder = BN_new();
    BN_CTX* pContext = BN_CTX_new();
    BigInt Result;
    // BN_div with a null quotient delivers only the remainder.
    if (pA != nullptr && pM != nullptr && pSquare != nullptr && pRemainder != nullptr &&
        pContext != nullptr && BN_mul(pSquare, pA, pA, pContext) == 1 &&
        BN_div(nullptr, pRemainder, pSquare, pM, pContext) == 1)
    {
        Result = FromBignum(pRemainder);
    }
    BN_CTX_free(pContext);
    BN_clear_free(pRemainder);
    BN_clear_free(pSquare);
    BN_clear_free(pM);
    BN_clear_free(pA);
    return Result;
}

void ExtendedGcd(const BigInt& A, const BigInt& B, BigInt& G, BigInt& X, BigInt& Y)
{
    // The iterative form of the recursion (g, x, y) = (g', y', x' - (a / b) y'), with the same
    // coefficients; a recursion as deep as the remainder sequence would not fit a worker's stack.
    BigInt R0 = A;
    BigInt R1 = B;
    BigInt X0(1u);
    BigInt X1;
    BigInt Y0;
    BigInt Y1(1u);
    // Each pass keeps R0 = A X0 + B Y0 and R1 = A X1 + B Y1. For A = 3 and B = 20 the quotients
    // are 0, 6, 1 and 2, ending with G = 1, X = 7, Y = -1, and 3 * 7 - 20 = 1.
    while (!R1.IsZero())
    {
        const BigInt Q = R0 / R1;
        BigInt Next = R0 - Q * R1;
        R0 = R1;
        R1 = Next;
        Next = X0 - Q * X1;
        X0 = X1;
        X1 = Next;
        Next = Y0 - Q * Y1;
        Y0 = Y1;
        Y1 = Next;
    }
    // The outputs are written only after the loop, when A and B are no longer read.
    G = R0;
    X = X0;
    Y = Y0;
}

DecimalRsaKeyPair GenerateRsaKeyPair(int iBits)
{
    const BigInt E(RSA_PUBLIC_EXPONENT);
    const BigInt One(1u);
    // For an odd bit count P gets the extra bit; 1024 splits into 512 and 512.
    const int iPBits = (iBits + 1) / 2;
    const int iQBits = iBits - iPBits;
    DecimalRsaKeyPair Pair;
    for (int iAttempt = 0; iAttempt < MAX_KEY_ATTEMPTS; ++iAttempt)
    {
        const BigInt P = RandomPrime(iPBits);
        const BigInt Q = RandomPrime(iQBits);
        // Equal primes are refused because (P - 1)(Q - 1) is the totient of P * Q only when the
        // two differ. Zero is RandomPrime's failure value.
        if (P.IsZero() || Q.IsZero() || P == Q)
        {
            continue;
        }
        const BigInt N = P * Q;
        const BigInt Phi = (P - One) * (Q - One);
        BigInt G;
        BigInt D;
        BigInt Y;
        // With G = 1 this gives E * D + Phi * Y = 1, so D is the inverse of E modulo Phi. Y is not
        // needed.
        ExtendedGcd(E, Phi, G, D, Y);
        if (G != One)
        {
            continue;
        }
        // The coefficient may come out negative; adding Phi once gives the same residue as a
        // positive exponent.
        if (D.IsNegative())
        {
            D += Phi;
        }
        if (D.IsNegative())
        {
            FatalProgramError("Cant get positive d, WTF !!!??");
        }
        Pair.m_PrivateKey = DecimalRsaKey(N, D);
        Pair.m_PublicKey = DecimalRsaKey(N, E);
        return Pair;
    }
    // Reached when no attempt succeeded: both keys are then still default-constructed.
    return Pair;
}

const DecimalRsaKeyPair& GetProcessRsaKeyPair()
{
    // Made once; threads that ask meanwhile wait for it.
    static const DecimalRsaKeyPair Pair = GenerateRsaKeyPair(PROCESS_RSA_KEY_BITS);
    return Pair;
}

BigInt BytesToBigInt(const std::string& Bytes)
{
    std::string Text;
    Text.reserve(3 * Bytes.size() + 1);
    Text.push_back('1');
    // Runs from the last byte to the first, so the first byte's hundreds digit ends up as the
    // lowest digit of the number.
    for (size_t i = Bytes.size(); i-- > 0;)
    {
        const uint8_t byValue = static_cast<uint8_t>(Bytes[i]);
        Text.push_back(static_cast<char>('0' + byValue % 10));
        Text.push_back(static_cast<char>('0' + byValue / 10 % 10));
        Text.push_back(static_cast<char>('0' + byValue / 100));
    }
    return BigInt(Text);
}

std::string BigIntToBytes(const BigInt& Value)
{
    // The division drops the leading 1: 1660560 has 7 digits and gives 2 bytes.
    const uint32_t uiCount = Value.GetLength() / 3;
    std::string Bytes(uiCount, '\0');
    for (uint32_t i = 0; i < uiCount; ++i)
    {
        // Reads upwards from the lowest digit, undoing the order of BytesToBigInt. In 1660560 the
        // digits 0, 6, 5 give 65 and 0, 6, 6 give 66.
        const int iByte =
            100 * Value.DigitAt(3 * i) + 10 * Value.DigitAt(3 * i + 1) + Value.DigitAt(3 * i + 2);
        Bytes[i] = static_cast<char>(static_cast<uint8_t>(iByte));
    }
    return Bytes;
}

std::string RsaEncryptText(const std::string& Bytes, const DecimalRsaKey& Key)
{
    const uint32_t uiChunk = ChunkBytes(Key);
    std::string Text;
    if (uiChunk == 0)
    {
        return Text;
    }
    for (size_t nOffset = 0; nOffset < Bytes.size(); nOffset += uiChunk)
    {
        // substr shortens the last chunk by itself; the leading 1 of the encoding lets decryption
        // recover its length.
        const BigInt Value =
            ModPow(BytesToBigInt(Bytes.substr(nOffset, uiChunk)), Key.m_Exponent, Key.m_Modulus);
        Text += Value.ToString();
        Text.push_back(' ');
    }
    return Text;
}

std::string RsaDecryptText(const std::string& Text, const DecimalRsaKey& Key)
{
    std::string Bytes;
    if (ChunkBytes(Key) == 0)
    {
        return Bytes;
    }
    size_t nStart = 0;
    // A number counts only once its closing blank is found, so text after the last blank is
    // ignored.
    for (size_t nBlank = Text.find(' '); nBlank != std::string::npos; nBlank = Text.find(' ', nStart))
    {
        const BigInt Chunk(Text.substr(nStart, nBlank - nStart));
        nStart = nBlank + 1;
        // Encryption yields remainders below the modulus, so a larger number cannot have come from
        // this key.
        if (Chunk >= Key.m_Modulus)
        {
            FatalProgramError("Error RSA02: Chunk too large.");
        }
        Bytes += BigIntToBytes(ModPow(Chunk, Key.m_Exponent, Key.m_Modulus));
    }
    return Bytes;
}

int GetBitCount(const BigInt& Value)
{
    uint64_t ui64Value;
    if (Value.GetMagnitude(ui64Value))
    {
        int iBits = 0;
        // Counts the shifts until nothing is left: 5 is binary 101 and gives 3.
        for (; ui64Value != 0; ui64Value >>= 1)
        {
            ++iBits;
        }
        return iBits;
    }
    BIGNUM* pBignum = ToBignum(Value);
    const int iBits = pBignum != nullptr ? BN_num_bits(pBignum) : 0;
    BN_free(pBignum);
    return iBits;
}

} // namespace tvx
