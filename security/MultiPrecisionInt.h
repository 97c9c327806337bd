// Signed binary integers of any length in 16-bit limbs, their conversion to and from big-endian
// bytes, and modular exponentiation through OpenSSL's BIGNUM arithmetic.
//
// Contract: a MultiPrecisionInt is initialised (MpInit and the MpInit... forms) before any other use
// and freed with MpFree; it is never copied as a struct. Results of the arithmetic and the imports
// are trimmed (the top limb in use is not 0, so 0 has size 0). An output may be one of the operands.
// Every operation that can fail answers bool; on failure the output holds 0 when it has storage and
// is otherwise left alone. Failures of the program's own making are reported through
// FatalProgramError and go no further: "Out of memory" (an allocation failed, or asked for more than
// MP_MAX_LIMBS limbs), "Invalid base" (MpSizeInBase with a base other than 2), "Mismatch signs" and
// "May not be negative" (MpSub of operands it does not take). Limb storage is wiped before it is
// freed or moved, since these integers carry private keys.
//
// Threads: no shared state; each caller owns its integers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvx
{

// 16 million limbs (256 Mbit): far beyond any key; a request above it is a fault, not a big number.
constexpr int MP_MAX_LIMBS = 1 << 24;

struct MultiPrecisionInt
{
    // Limbs allocated.
    int m_iAlloc;
    // Limbs in use; negative for a negative value, 0 for the value 0.
    int m_iSize;
    // Least significant first; each holds 0 to 65535.
    int* m_piLimbs;
};

bool MpInit(MultiPrecisionInt* x);
void MpFree(MultiPrecisionInt* x);
bool MpGrow(MultiPrecisionInt* x, int n);
bool MpCopy(MultiPrecisionInt* pDestination, const MultiPrecisionInt* pSource);
bool MpInitCopy(MultiPrecisionInt* pDestination, const MultiPrecisionInt* pSource);
bool MpSetUInt(MultiPrecisionInt* x, uint32_t v);
bool MpInitSetUInt(MultiPrecisionInt* x, uint32_t v);

bool MpAdd(MultiPrecisionInt* pOut, const MultiPrecisionInt* a, const MultiPrecisionInt* b);
bool MpAddUInt(MultiPrecisionInt* pOut, const MultiPrecisionInt* a, uint32_t v);
// a - b for a >= 0 and b >= 0; negative when b is the larger.
bool MpSub(MultiPrecisionInt* pOut, const MultiPrecisionInt* a, const MultiPrecisionInt* b);
bool MpSubUInt(MultiPrecisionInt* pOut, const MultiPrecisionInt* a, uint32_t v);
bool MpMul(MultiPrecisionInt* pOut, const MultiPrecisionInt* a, const MultiPrecisionInt* b);
// pOut = x * 2^k, k >= 0.
bool MpShiftLeftBits(MultiPrecisionInt* pOut, const MultiPrecisionInt* x, int k);
// pOut = -x - 1.
bool MpNot(MultiPrecisionInt* pOut, const MultiPrecisionInt* x);

int MpSign(const MultiPrecisionInt* x);
// Base 2 only: the bit length of the magnitude, 1 for 0.
int MpSizeInBase(const MultiPrecisionInt* x, int iBase);
int MpByteLength(const MultiPrecisionInt* x);
int MpLimbCount(const MultiPrecisionInt* x);
// Limb i of the magnitude, 0 outside the value.
int MpGetLimb(const MultiPrecisionInt* x, int i);

// The unsigned big-endian number in the bytes.
bool MpInitImportUnsigned(MultiPrecisionInt* x, size_t nLength, const uint8_t* pBytes);
// Two's complement big-endian; no bytes give 0.
bool MpImportSigned(MultiPrecisionInt* x, size_t nLength, const uint8_t* pBytes);
// The unsigned big-endian number in the bytes, into an initialised x.
bool MpFromBytes(MultiPrecisionInt* x, const uint8_t* pBytes, size_t nLength);
// Exactly nLength bytes big-endian: a non-negative x zero-filled in front, a negative x in two's
// complement 0xFF-filled in front; limbs that do not fit are dropped.
bool MpToBytes(size_t nLength, uint8_t* pOutput, const MultiPrecisionInt* x);

// pOut = base^exponent mod modulus, for public values. False (pOut 0) for a negative exponent, a
// modulus below 1, or a failure of the arithmetic.
bool MpModExp(MultiPrecisionInt* pOut, const MultiPrecisionInt* pBase, const MultiPrecisionInt* pExponent,
              const MultiPrecisionInt* pModulus);
// The private key's exponentiation: base^exponent mod an odd modulus in time that does not depend on
// the exponent's bits, written straight from the arithmetic's result as exactly nLength bytes
// big-endian; no copy of the exponent or the result is left in freed memory. False (nothing
// written) when the result does not fit, the operands are out of range or the arithmetic fails.
bool MpModExpSecret(size_t nLength, uint8_t* pOutput, const MultiPrecisionInt* pBase,
                    const MultiPrecisionInt* pExponent, const MultiPrecisionInt* pModulus);

// The RSA private operation through the key's CRT values (p, q, dp, dq, qinv), for the same
// result as MpModExpSecret with d: the base is blinded by a random r^e before the exponentiations
// (constant time in the exponents) and the result is checked with the public exponent. False
// (nothing reliable written) when the base is not below n, the check fails or the arithmetic fails.
bool MpRsaPrivateCrt(size_t nLength, uint8_t* pOutput, const MultiPrecisionInt* pBase,
                     const MultiPrecisionInt* pN, const MultiPrecisionInt* pE, const MultiPrecisionInt* pP,
                     const MultiPrecisionInt* pQ, const MultiPrecisionInt* pDP, const MultiPrecisionInt* pDQ,
                     const MultiPrecisionInt* pQInv);

} // namespace tvx
