// RSA on decimal big integers: key pairs, the one process-wide key pair of the secure packet
// sessions, the byte-to-number encoding, chunked encryption and decryption of byte strings as
// decimal text, modular exponentiation and squaring.
//
// Encoding: n bytes become the number written "1" followed, for the bytes from the last to the
// first, by each byte's three decimal digits in the order ones, tens, hundreds ("AB" is 1660560);
// the leading 1 keeps leading zero digits. Cipher text: for each chunk of (digits of n - 2) / 3
// bytes, the decimal text of its encrypted value and one blank.
//
// Contract: failures are reported through FatalProgramError with fixed texts and the operation
// carries on ("Error RSA01: Keys must be at least 8 digits long." for a short modulus, "Error
// RSA02: Chunk too large." for a chunk not below the modulus); a modulus of fewer than 5 digits
// (no whole byte fits a chunk) gives an empty result. The heavy arithmetic goes through OpenSSL's
// BIGNUM by way of decimal text; values that fit 32 bits are squared natively. Callers holding
// numbers from outside check them first: the reports are for program faults.
//
// Threads: GetProcessRsaKeyPair makes the pair once, and callers that arrive meanwhile wait for it;
// everything else works on the caller's own values.
#pragma once

#include <cstdint>
#include <string>

#include "security/BigInt.h"
#include "security/DecimalRsaKey.h"

namespace tvx
{

// The public exponent of generated keys and the size of the process key pair.
constexpr uint32_t RSA_PUBLIC_EXPONENT = 65537;
constexpr int PROCESS_RSA_KEY_BITS = 1024;
// The shortest modulus the text functions accept without a report, and the shortest that holds a
// whole byte per chunk.
constexpr uint32_t RSA_MIN_MODULUS_DIGITS = 8;
constexpr uint32_t RSA_MIN_CHUNK_MODULUS_DIGITS = 5;

// A prime of iBits bits from OpenSSL's generator (0, reported, when none can be made).
BigInt RandomPrime(int iBits);
// Base^Exponent mod Modulus (0 for a modulus of 0 or a negative exponent).
BigInt ModPow(BigInt Base, BigInt Exponent, BigInt Modulus);
// A x A mod M (0 for M of 0).
BigInt ModSquare(const BigInt& A, const BigInt& M);
// G = gcd(A, B) and A X + B Y = G.
void ExtendedGcd(const BigInt& A, const BigInt& B, BigInt& G, BigInt& X, BigInt& Y);
DecimalRsaKeyPair GenerateRsaKeyPair(int iBits);
const DecimalRsaKeyPair& GetProcessRsaKeyPair();

BigInt BytesToBigInt(const std::string& Bytes);
std::string BigIntToBytes(const BigInt& Value);
std::string RsaEncryptText(const std::string& Bytes, const DecimalRsaKey& Key);
std::string RsaDecryptText(const std::string& Text, const DecimalRsaKey& Key);

// The number of bits of a non-negative value (0 for 0).
int GetBitCount(const BigInt& Value);

} // namespace tvx
